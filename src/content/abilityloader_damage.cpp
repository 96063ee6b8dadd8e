// How a damage component resolves into hits on characters: the amount and delay draws, the
// value queries, the shapes, the filter and limit, line of sight, and the small questions the
// NPC AI and the movement rules ask of components and abilities.
#include <algorithm>
#include <cmath>
#include <limits>

#include "characters/player.h"
#include "common/saturating.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "formula/compiled_formula.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"
#include "universe/spaceobject.h"
#if __has_include("characters/collision.h")
#include "characters/collision.h"
#include "common/angles.h"
#define VS_HAVE_COLLISION 1
#endif

namespace
{
using Vec3 = VECTOR3<double, double, double>;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Height of the apex of cones and beams above a character's position, in half-widths: 29/30 of
// its height.
constexpr double ApexHeightFactor = 1.9333333333333333;
constexpr uint32_t StepMs = 50;

Vec3 Between(SharedPointer<Terrain> const& terrain, Vec3 const& from, Vec3 const& to)
{
    return terrain ? terrain->GetVectorBetweenPositions(from, to) : to - from;
}

double LengthSquared(Vec3 const& v) { return v.x * v.x + v.y * v.y + v.z * v.z; }

Vec3 HalfWidths(SharedPointer<CharacterBase> const& c)
{
    return c ? c->GetHalfWidthsInternal() : Vec3(0, 0, 0);
}

// acos that keeps a rounding overshoot of the dot product in range.

// One uniform draw in [0, 1).
double Uniform(XOrShift_RNG_64& rng) { return rng.GetDouble(); }
} // namespace

AbilityDamage_DamageDesc_t::AbilityDamage_DamageDesc_t(SharedPointer<CharacterBase> const& target, double amount,
                                                       std::string const& damageType, uint64_t scaling,
                                                       double criticalChance, bool directTarget, bool buffOnly,
                                                       double buffDamageFactor, uint64_t threat,
                                                       std::vector<TerrainEffect_t> const& effects, bool taunt,
                                                       bool interrupt, double reviveFraction, bool aiFlag,
                                                       uint64_t triggerFlags)
    : m_Target(target), m_DamageType(damageType), m_Scaling(scaling), m_CriticalChance(criticalChance),
      m_DirectTarget(directTarget), m_BuffOnly(buffOnly), m_BuffDamageFactor(buffDamageFactor), m_Threat(threat),
      m_TerrainEffects(effects), m_Taunt(taunt), m_Interrupt(interrupt), m_ReviveFraction(reviveFraction),
      m_AIFlag(aiFlag), m_TriggerFlags(triggerFlags), m_Amount(amount)
{
}

AbilityDamage::AbilityDamage() = default;
AbilityDamage::~AbilityDamage() = default;

uint32_t AbilityDamage::DelayFromFormula(double value)
{
    // Truncation toward zero, then the low 32 bits: 2.9 gives 2 and -1 gives 4294967295. NaN
    // gives 0 and values beyond 64 bits saturate before the bits are cut.
    return static_cast<uint32_t>(static_cast<uint64_t>(SaturatingCast<int64_t>(value)));
}

uint32_t AbilityDamage::GetDelay(Context_t& context, SharedPointer<CharacterBase> const& hitTarget) const
{
    if (!m_DelayFormula)
        return 0;
    context.HitTarget = hitTarget;
    double const value = (*m_DelayFormula)(&context, nullptr);
    context.HitTarget = SharedPointer<CharacterBase>();
    return DelayFromFormula(value);
}

uint32_t AbilityDamage::GetDelay(Context_t& context, SharedPointer<SpaceShip> const& hitTarget) const
{
    if (!m_DelayFormula)
        return 0;
    context.HitTargetShip = hitTarget;
    double const value = (*m_DelayFormula)(&context, nullptr);
    context.HitTargetShip = SharedPointer<SpaceShip>();
    return DelayFromFormula(value);
}

std::pair<uint64_t, double> AbilityDamage::GetDamage(Context_t& context, XOrShift_RNG_64& rng) const
{
    if (!m_MinAmountFormula)
        return {AbilityDamage_DamageDesc_t::EDamageScaling_All, 0.0};
    context.Flag = false;
    double const p = (*m_MinAmountFormula)(&context, nullptr);
    bool buffRead = context.Flag;
    context.Flag = false;
    double amount = p;
    double q = p;
    bool draw = std::isnan(p);
    if (m_MaxAmountFormula)
    {
        q = (*m_MaxAmountFormula)(&context, nullptr);
        buffRead = buffRead || context.Flag;
        context.Flag = false;
        draw = !(p == q);
    }
    if (draw)
    {
        double const lo = std::min(p, q);
        double const hi = std::max(p, q);
        amount = lo + Uniform(rng) * (hi - lo);
    }
    return {buffRead ? AbilityDamage_DamageDesc_t::EDamageScaling_Target : AbilityDamage_DamageDesc_t::EDamageScaling_All,
            amount};
}

double AbilityDamage::GetValue(Context_t& context, std::string const& key, double value, DeferredActions_t& deferred,
                               LockedEntities_t& locked) const
{
    if (!context.Caster || !m_Ability)
        return value;
    std::string const full = "Ability:" + m_Ability->m_Name + ":Damage[" + std::to_string(m_Index) + "]:" + key;
    XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
    std::vector<ModifyValueTalentBuffDesc_t> talentBuffs;
    SharedPointer<Entity> const caster = context.Caster;
    SharedPointer<Entity> const target = context.Target;
    double v = context.Caster->ModifyValueEquipment(caster, caster, target, full, value, m_Ability->m_ID, context.Time,
                                                    random, talentBuffs, deferred, locked);
    v = context.Caster->ModifyValueBuffAndTalent(caster, caster, target, full, v, m_Ability->m_ID, context.Time, random,
                                                 talentBuffs, deferred, locked);
    for (ModifyValueTalentBuffDesc_t const& record : talentBuffs)
        deferred.push_back(record.ToFunction(context.Caster));
    return v;
}

bool AbilityDamage::Roll(XOrShift_RNG_64& rng) const
{
    double const r = std::clamp(Uniform(rng), 0.0, 1.0);
    return !(r > m_Probability);
}

AbilityDamage_DamageDesc_t AbilityDamage::MakeDescription(SharedPointer<CharacterBase> const& victim,
                                                          Context_t const& context, bool directTarget, uint64_t threat,
                                                          bool doNotFlag) const
{
    return AbilityDamage_DamageDesc_t(victim, 0.0, m_DamageType, AbilityDamage_DamageDesc_t::EDamageScaling_All,
                                      context.Caster ? context.Caster->GetCriticalHitChance() : 0.0, directTarget,
                                      m_ApplyToBuffOnly, m_BuffDamageFactor, threat, m_TerrainEffects, m_Taunt,
                                      m_InterruptCast, m_ReviveHealthFraction, doNotFlag, m_TriggerFlags);
}

double AbilityDamage::GetChannelingMovementSpeedFactor(SharedPointer<Entity> const& entity, TIME time) const
{
    std::vector<std::string> speedKeys{"Abilities:GetCastWhileMovingSpeed"};
    std::vector<std::string> minKeys{"Abilities:GetCastWhileMovingMinSpeed"};
    if (m_Ability)
    {
        speedKeys.push_back("Ability:" + m_Ability->m_Name + ":GetCastWhileMovingSpeed");
        minKeys.push_back("Ability:" + m_Ability->m_Name + ":GetCastWhileMovingMinSpeed");
        if (Player_t const* player = dynamic_cast<Player_t const*>(entity.Get()))
        {
            std::string weaponType;
            bool offHand = false;
            if (player->AbilityIsLearned(*m_Ability, weaponType, offHand) && !weaponType.empty())
            {
                speedKeys.push_back("WeaponType:" + weaponType + ":Abilities:GetCastWhileMovingSpeed");
                minKeys.push_back("WeaponType:" + weaponType + ":Abilities:GetCastWhileMovingMinSpeed");
            }
        }
    }
    double const minimum =
        entity->ModifyValueBuffAndTalent(entity, entity, minKeys, entity->ModifyValueEquipment(minKeys, 0.0), time);
    double const speed = entity->ModifyValueBuffAndTalent(
        entity, entity, speedKeys, entity->ModifyValueEquipment(speedKeys, m_ChannelingMovementSpeed), time);
    return minimum > speed ? minimum : speed;
}

double Ability::GetCastMovementSpeedFactor(SharedPointer<Entity> const& entity, TIME time) const
{
    std::vector<std::string> speedKeys{"Abilities:GetCastWhileMovingSpeed", "Ability:" + m_Name + ":GetCastWhileMovingSpeed"};
    std::vector<std::string> minKeys{"Abilities:GetCastWhileMovingMinSpeed",
                                     "Ability:" + m_Name + ":GetCastWhileMovingMinSpeed"};
    if (Player_t const* player = dynamic_cast<Player_t const*>(entity.Get()))
    {
        std::string weaponType;
        bool offHand = false;
        if (player->AbilityIsLearned(*this, weaponType, offHand) && !weaponType.empty())
        {
            speedKeys.push_back("WeaponType:" + weaponType + ":Abilities:GetCastWhileMovingSpeed");
            minKeys.push_back("WeaponType:" + weaponType + ":Abilities:GetCastWhileMovingMinSpeed");
        }
    }
    double const minimum =
        entity->ModifyValueBuffAndTalent(entity, entity, minKeys, entity->ModifyValueEquipment(minKeys, 0.0), time);
    double const speed = entity->ModifyValueBuffAndTalent(
        entity, entity, speedKeys, entity->ModifyValueEquipment(speedKeys, m_CastingMovementSpeed), time);
    return minimum > speed ? minimum : speed;
}

bool AbilityDamage::BuffInterruptsCast(SharedPointer<CharacterBase> const& target) const
{
    SharedPointer<Buff const> const buff = m_Buff.GetShared();
    if (!buff || target->IsImmuneToBuff(buff))
        return false;
    auto const ignoring = buff->m_Modifiers.find("Silence_IgnoreImmunity");
    if (ignoring != buff->m_Modifiers.end() && (ignoring->second.first & Entity::MODIFIER_IS_PERCENT) == 0 &&
        ignoring->second.second > 0.0f)
        return true;
    auto const silence = buff->m_Modifiers.find("Silence");
    return silence != buff->m_Modifiers.end() && (silence->second.first & Entity::MODIFIER_IS_PERCENT) == 0 &&
           silence->second.second > 0.0f;
}

// ---- single target -----------------------------------------------------------------------------

std::optional<AbilityDamage::DamageList_t>
AbilityDamageSingle::GetDamage(Context_t& context, XOrShift_RNG_64& rng, SharedPointer<CharacterBase> const& caster,
                               SharedPointer<CharacterBase> const& abilityTarget,
                               std::vector<SharedPointer<CharacterBase>> const&, uint32_t, uint32_t& next, HitSet_t&,
                               DeferredActions_t&, LockedEntities_t&, uint32_t&, Lockable*, bool*) const
{
    if (!Roll(rng))
        return std::nullopt;
    next = 0;
    auto const [scaling, amount] = AbilityDamage::GetDamage(context, rng);
    SharedPointer<CharacterBase> const& victim = m_Type == EType_Self ? caster : abilityTarget;
    AbilityDamage_DamageDesc_t d =
        MakeDescription(victim, context, true, caster && abilityTarget ? caster->GetThreat(abilityTarget.Get()) : 0, false);
    d.m_Scaling = scaling;
    d.m_Amount = amount;
    return DamageList_t{std::move(d)};
}

double AbilityDamageSingle::GetMinDistanceToTargetForAI() const { return std::numeric_limits<double>::infinity(); }

// ---- area shapes -------------------------------------------------------------------------------

AbilityDamageMultiTarget::AbilityDamageMultiTarget() = default;
AbilityDamageMultiTarget::~AbilityDamageMultiTarget() = default;

uint64_t AbilityDamageMultiTarget::GetMaxTargets(Context_t& context, DeferredActions_t& deferred,
                                                 LockedEntities_t& locked) const
{
    // A NaN or negative limit is no limit (0); huge values saturate.
    return SaturatingCast<uint64_t>(GetValue(context, "GetMaxNumTargets", static_cast<double>(m_MaxTargets), deferred, locked));
}

std::optional<AbilityDamage::DamageList_t> AbilityDamageMultiTarget::GetDamage(
    Context_t& context, XOrShift_RNG_64& rng, SharedPointer<CharacterBase> const& caster,
    SharedPointer<CharacterBase> const& abilityTarget, std::vector<SharedPointer<CharacterBase>> const& candidates,
    uint32_t elapsed, uint32_t& next, HitSet_t& hitSet, DeferredActions_t& deferred, LockedEntities_t& locked,
    uint32_t& reachDelay, Lockable* lock, bool* needsLineOfSight) const
{
    if (elapsed == 0 && !Roll(rng))
        return std::nullopt;
    next = 0;
    Vec3 const centre = static_cast<Vec3>(context.Position2);
    Shape_t shape;
    shape.Reach = GetRadius(context, deferred, locked);
    bool const beam = m_Type == EType_Beam;
    if (beam)
        PrepareShape(context, shape, lock, needsLineOfSight);

    // The delays at the centre, at the reach and (beams) at the clipped length.
    SharedPointer<CharacterBase> const none;
    context.FurtherValue = 0.0;
    uint32_t minDelay = GetDelay(context, none);
    uint32_t maxDelay = minDelay;
    context.FurtherValue = shape.Reach;
    uint32_t const atReach = GetDelay(context, none);
    minDelay = std::min(minDelay, atReach);
    maxDelay = std::max(maxDelay, atReach);
    uint32_t atClip = atReach;
    if (beam)
    {
        context.FurtherValue = shape.Clipped;
        atClip = GetDelay(context, none);
        minDelay = std::min(minDelay, atClip);
        maxDelay = std::max(maxDelay, atClip);
    }
    context.FurtherValue = NaN;
    if (elapsed == 0 && minDelay != 0)
    {
        next = minDelay;
        return DamageList_t();
    }
    if (elapsed < maxDelay &&
        (m_TargetFilter.m_SelectionMode == TargetFilter_t::ESelectionMode_ClosestDistance ||
         GetMaxTargets(context, deferred, locked) == 0))
        next = StepMs;
    if (!beam)
        PrepareShape(context, shape, lock, needsLineOfSight);

    DamageList_t descriptions;
    uint32_t const margin = DelayWindowMargin();
    for (SharedPointer<CharacterBase> const& candidate : candidates)
    {
        if (!candidate)
            continue;
        auto const [attitude, inForce] = candidate->GetAttitude(caster.Get());
        if (!inForce)
            continue;
        if (candidate->IsDead() != (m_ReviveHealthFraction != 0.0))
            continue;
        bool const friendly = attitude == 0;
        if (!(friendly ? m_Attitude == EAttitude_Friendly : m_Attitude == EAttitude_Hostile))
            continue;
        bool const isTarget = candidate == abilityTarget;
        if (isTarget && !m_AllowDirectTargetHit)
            continue;
        if (!InShape(context, shape, centre, candidate, isTarget))
            continue;
        if (hitSet.count(candidate.Get()) != 0)
            continue;
        if (next != 0)
        {
            uint32_t const d = GetDelay(context, candidate);
            uint64_t const low = elapsed > margin ? uint64_t(elapsed) - margin : 0;
            bool const due = (d >= low && uint64_t(d) < uint64_t(elapsed) + next + margin) || d > maxDelay || d < minDelay;
            if (!due)
                continue;
        }
        descriptions.push_back(MakeDescription(candidate, context, isTarget, caster ? caster->GetThreat(candidate.Get()) : 0,
                                               friendly ? candidate->GetAIDoNotHeal() : candidate->GetAIDoNotAttack()));
    }

    bool limitReached = false;
    FilterDamage(context, centre, descriptions, hitSet.size(), deferred, locked, limitReached, beam ? nullptr : lock);
    if (!beam)
    {
        if (!lock && needsLineOfSight && context.TerrainReference && !m_IgnoreCollision)
            *needsLineOfSight = true;
        if (limitReached)
            next = 0;
    }
    else
    {
        if (limitReached || uint64_t(elapsed) + next > atClip)
            next = 0;
        uint32_t largest = 0;
        for (AbilityDamage_DamageDesc_t const& d : descriptions)
            largest = std::max(largest, GetDelay(context, d.m_Target));
        reachDelay = descriptions.empty() ? atClip : std::min(atClip, largest);
    }

    for (AbilityDamage_DamageDesc_t const& d : descriptions)
        hitSet.insert(d.m_Target.Get());
    context.Counter = hitSet.size();
    for (AbilityDamage_DamageDesc_t& d : descriptions)
    {
        context.HitTarget = d.m_Target;
        auto const [scaling, amount] = AbilityDamage::GetDamage(context, rng);
        d.m_Scaling = scaling;
        d.m_Amount = amount;
    }
    context.HitTarget = SharedPointer<CharacterBase>();
    context.Counter = 1;
    return descriptions;
}

std::optional<AbilityDamage::DamageList_t> AbilityDamageBeam::GetDamage(
    Context_t& context, XOrShift_RNG_64& rng, SharedPointer<CharacterBase> const& caster,
    SharedPointer<CharacterBase> const& abilityTarget, std::vector<SharedPointer<CharacterBase>> const& candidates,
    uint32_t elapsed, uint32_t& next, HitSet_t& hitSet, DeferredActions_t& deferred, LockedEntities_t& locked,
    uint32_t& reachDelay, Lockable* lock, bool* needsLineOfSight) const
{
    return AbilityDamageMultiTarget::GetDamage(context, rng, caster, abilityTarget, candidates, elapsed, next, hitSet,
                                               deferred, locked, reachDelay, lock, needsLineOfSight);
}

void AbilityDamageSurrounding::PrepareShape(Context_t&, Shape_t&, Lockable*, bool*) const {}

bool AbilityDamageSurrounding::InShape(Context_t const& context, Shape_t const& shape, Vec3 const& centre,
                                       SharedPointer<CharacterBase> const& candidate, bool) const
{
    Vec3 const v = Between(context.TerrainReference, centre, candidate->GetPositionDouble());
    double const horizontal = v.x * v.x + v.z * v.z;
    double const d2 = m_Cylindrical ? horizontal : horizontal + v.y * v.y;
    double const r = shape.Reach;
    return d2 <= r * r && d2 >= m_MinRadius * m_MinRadius && (!m_Cylindrical || std::fabs(v.y) < r);
}

double AbilityDamageSurrounding::GetRadius(Context_t& context, DeferredActions_t& deferred, LockedEntities_t& locked) const
{
    return GetValue(context, "GetRadius", m_Radius, deferred, locked);
}

double AbilityDamageSurrounding::GetMinDistanceToTargetForAI() const
{
    double const d = m_Radius - 0.05;
    return d > 0.0 ? d : 0.0;
}

bool AbilityDamageSurrounding::CheckTargetInRangeForAI(Vec3 const& ownPosition, Vec3 const& otherPosition, Vec3 const&,
                                                       Vec3 const&, Vec3 const&) const
{
    return LengthSquared(ownPosition - otherPosition) < m_Radius * m_Radius;
}

void AbilityDamageCone::PrepareShape(Context_t& context, Shape_t& shape, Lockable*, bool*) const
{
    shape.Origin = static_cast<Vec3>(context.Position2) +
                   Vec3(0, ApexHeightFactor * HalfWidths(context.Target).y, 0);
    shape.Direction = context.Direction1;
    if (m_IgnoreHeight)
    {
        shape.Direction.y = 0;
        shape.Direction = shape.Direction.NormalizeSafe();
    }
}

bool AbilityDamageCone::InShape(Context_t const& context, Shape_t const& shape, Vec3 const&,
                                SharedPointer<CharacterBase> const& candidate, bool isTarget) const
{
    Vec3 const aim = candidate->GetPositionDouble() + Vec3(0, candidate->GetHalfWidthsInternal().y, 0);
    Vec3 v = Between(context.TerrainReference, shape.Origin, aim);
    if (!(LengthSquared(v) <= shape.Reach * shape.Reach))
        return false;
    if (isTarget)
        return true;
    if (m_IgnoreHeight)
        v.y = 0;
    Vec3 const n = v.NormalizeSafe();
    double const angle = std::fmod(SafeAcos(n.DotProduct(shape.Direction)) + m_AngleOffset + 2 * M_PI, 2 * M_PI);
    return angle < m_Angle;
}

double AbilityDamageCone::GetRadius(Context_t& context, DeferredActions_t& deferred, LockedEntities_t& locked) const
{
    return GetValue(context, "GetRadius", m_Radius, deferred, locked);
}

double AbilityDamageCone::GetMinDistanceToTargetForAI() const
{
    double const d = m_Radius - 0.05;
    return d > 0.0 ? d : 0.0;
}

bool AbilityDamageCone::CheckTargetInRangeForAI(Vec3 const& ownPosition, Vec3 const& otherPosition,
                                                Vec3 const& aimDirection, Vec3 const&, Vec3 const&) const
{
    Vec3 const diff = otherPosition - ownPosition;
    if (!(diff.Length() < m_Radius))
        return false;
    if (ownPosition == otherPosition)
        return true;
    return SafeAcos(diff.NormalizeSafe().DotProduct(aimDirection)) < m_Angle;
}

void AbilityDamageBeam::PrepareShape(Context_t& context, Shape_t& shape, Lockable* lock, bool* needsLineOfSight) const
{
    shape.Origin = static_cast<Vec3>(context.Position2) +
                   Vec3(0, ApexHeightFactor * HalfWidths(context.Target).y, 0);
    shape.Direction = context.Direction1;
    shape.Clipped = shape.Reach;
    shape.HasClip = true;
    if (!context.TerrainReference || m_IgnoreCollision)
        return;
    if (!lock)
    {
        if (needsLineOfSight)
            *needsLineOfSight = true;
        return;
    }
    std::set<uint64_t> phases;
    uint64_t instance = ~0ull;
    if (context.Target)
    {
        phases = context.Target->GetCurrentPhases();
        instance = context.Target->GetInstanceID();
    }
    lock->Unlock();
    shape.Clipped = TerrainRay(context.TerrainReference, context.Caster, shape.Origin, shape.Direction, shape.Reach,
                               context.Time, phases, instance, true);
    lock->Lock(INFINITE);
}

bool AbilityDamageBeam::InShape(Context_t const& context, Shape_t const& shape, Vec3 const& centre,
                                SharedPointer<CharacterBase> const& candidate, bool) const
{
    Vec3 const position = candidate->GetPositionDouble();
    Vec3 const v = Between(context.TerrainReference, centre, position);
    if (!(LengthSquared(v) <= shape.Clipped * shape.Clipped))
        return false;
#ifdef VS_HAVE_COLLISION
    Vec3 const half = candidate->GetHalfWidthsInternal();
    CollisionAABB const box{position + Vec3(0, half.y, 0), half};
    CollisionRay<double> const ray = CollisionRay<double>::Make(shape.Origin, shape.Direction);
    double distance = 0;
    unsigned char face = 0;
    return Collision::Test(box, ray, 0.0, 1.5 * shape.Reach, m_BeamRadius, distance, face);
#else
    (void)shape;
    return false;
#endif
}

double AbilityDamageBeam::GetRadius(Context_t& context, DeferredActions_t& deferred, LockedEntities_t& locked) const
{
    return GetValue(context, "GetRadius", m_BeamLength, deferred, locked);
}

double AbilityDamageBeam::GetMinDistanceToTargetForAI() const
{
    double const d = m_BeamLength - 0.05;
    return d > 0.0 ? d : 0.0;
}

bool AbilityDamageBeam::CheckTargetInRangeForAI(Vec3 const& ownPosition, Vec3 const& otherPosition,
                                                Vec3 const& aimDirection, Vec3 const& ownHalfWidths,
                                                Vec3 const& otherHalfWidths) const
{
    if (!(LengthSquared(otherPosition - ownPosition) <= m_BeamLength * m_BeamLength))
        return false;
#ifdef VS_HAVE_COLLISION
    CollisionRay<double> const ray =
        CollisionRay<double>::Make(ownPosition + Vec3(0, ApexHeightFactor * ownHalfWidths.y, 0), aimDirection);
    CollisionAABB const box{otherPosition + Vec3(0, otherHalfWidths.y, 0), otherHalfWidths};
    double distance = 0;
    unsigned char face = 0;
    return Collision::Test(box, ray, 0.0, m_BeamLength, m_BeamRadius, distance, face);
#else
    (void)aimDirection;
    (void)ownHalfWidths;
    (void)otherHalfWidths;
    return false;
#endif
}

// ---- filter, order, limit ----------------------------------------------------------------------

void AbilityDamageMultiTarget::FilterDamage(Context_t& context, Vec3 const& centre, DamageList_t& descriptions,
                                            uint64_t alreadyHit, DeferredActions_t& deferred, LockedEntities_t& locked,
                                            bool& limitReached, Lockable* lock) const
{
    limitReached = false;
    std::erase_if(descriptions, [&](AbilityDamage_DamageDesc_t const& d) {
        return !m_TargetFilter.FilterDamageCharacter(context.Caster, d.m_Target, d.m_AIFlag, context.Time) ||
               !TestLineOfSight(context, d.m_Target, lock, m_IgnoreCollision);
    });

    uint32_t const mode = m_TargetFilter.m_SelectionMode;
    if (mode <= TargetFilter_t::ESelectionMode_Threat)
    {
        struct Keyed_t
        {
            AbilityDamage_DamageDesc_t Desc;
            bool DoNot;
            uint32_t Preferred;
            double Key;
        };
        std::vector<Keyed_t> keyed;
        keyed.reserve(descriptions.size());
        if (mode == TargetFilter_t::ESelectionMode_Random)
        {
            // Lemire's bounded draw: an index in [0, n) without modulo bias.
            XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
            DamageList_t shuffled;
            while (!descriptions.empty())
            {
                uint64_t const n = descriptions.size();
                unsigned __int128 m = static_cast<unsigned __int128>(random()) * n;
                if (static_cast<uint64_t>(m) < n)
                {
                    uint64_t const threshold = (0 - n) % n;
                    while (static_cast<uint64_t>(m) < threshold)
                        m = static_cast<unsigned __int128>(random()) * n;
                }
                size_t const i = static_cast<size_t>(m >> 64);
                shuffled.push_back(std::move(descriptions[i]));
                if (i + 1 != descriptions.size())
                    descriptions[i] = std::move(descriptions.back());
                descriptions.pop_back();
            }
            descriptions = std::move(shuffled);
        }
        for (AbilityDamage_DamageDesc_t& d : descriptions)
        {
            double key = 0.0;
            switch (mode)
            {
            case TargetFilter_t::ESelectionMode_MinHealth: key = d.m_Target->GetHealthRelative(); break;
            case TargetFilter_t::ESelectionMode_MaxHealth: key = -d.m_Target->GetHealthRelative(); break;
            case TargetFilter_t::ESelectionMode_ClosestDistance:
                key = LengthSquared(Between(context.TerrainReference, centre, d.m_Target->GetPositionDouble()));
                break;
            case TargetFilter_t::ESelectionMode_FarthestDistance:
                key = -LengthSquared(Between(context.TerrainReference, centre, d.m_Target->GetPositionDouble()));
                break;
            case TargetFilter_t::ESelectionMode_Threat: key = -static_cast<double>(d.m_Threat); break;
            default: break;
            }
            uint32_t const preferred = m_TargetFilter.GetPreferredOrder(d.m_Target);
            bool const doNot = d.m_AIFlag;
            keyed.push_back({std::move(d), doNot, preferred, key});
        }
        bool const sortByDoNot = m_TargetFilter.m_SortByDoNot;
        auto less = [&](Keyed_t const& a, Keyed_t const& b) {
            if (sortByDoNot && a.DoNot != b.DoNot)
                return !a.DoNot;
            if (a.Preferred != b.Preferred)
                return a.Preferred > b.Preferred;
            return mode != TargetFilter_t::ESelectionMode_Random && a.Key < b.Key;
        };
        if (mode == TargetFilter_t::ESelectionMode_Random)
            std::stable_sort(keyed.begin(), keyed.end(), less);
        else
            std::sort(keyed.begin(), keyed.end(), less);
        descriptions.clear();
        for (Keyed_t& k : keyed)
            descriptions.push_back(std::move(k.Desc));
    }

    limitReached = CutToLimit(context, descriptions, alreadyHit, deferred, locked);
}

// ---- line of sight -----------------------------------------------------------------------------

bool AbilityDamageMultiTarget::TestLineOfSight(Context_t& context, SharedPointer<CharacterBase> const& victim,
                                               Lockable* lock, bool ignoreCollision) const
{
    if (!m_HitWhenTargetFacesAway)
    {
        Vec3 const v = Between(context.TerrainReference, static_cast<Vec3>(context.Position2), victim->GetPositionDouble())
                           .NormalizeSafe();
        Vec3 const r = victim->GetRotation();
        Vec3 const facing(std::cos(r.x) * std::sin(r.y), -std::sin(r.x), std::cos(r.x) * std::cos(r.y));
        if (SafeAcos(facing.DotProduct(v)) < 0.6 * M_PI)
            return false;
    }
    if (!context.TerrainReference || !lock || ignoreCollision)
        return true;
    Vec3 const victimHalf = victim->GetHalfWidthsInternal();
    Vec3 const targetHalf = HalfWidths(context.Target);
    CharacterBase const* const source = context.Target ? context.Target.Get() : victim.Get();
    std::set<uint64_t> const phases = source->GetCurrentPhases();
    uint64_t const instance = source->GetInstanceID();
    Vec3 const victimPosition = victim->GetPositionDouble();
    lock->Unlock();
    bool const seen = TestLineOfSight(context.TerrainReference, context.Caster, victimPosition, victimHalf,
                                      static_cast<Vec3>(context.Position2), targetHalf, context.Time, phases, instance, true);
    lock->Lock(INFINITE);
    return seen;
}

bool AbilityDamageMultiTarget::TestLineOfSight(SharedPointer<Terrain> const& terrain,
                                               SharedPointer<CharacterBase> const& caster, Vec3 const& victimPosition,
                                               Vec3 const& victimHalfWidths, Vec3 const& fromPosition,
                                               Vec3 const& fromHalfWidths, TIME time, std::set<uint64_t> const& phases,
                                               uint64_t instance, bool flag)
{
    for (int j = 0; j < 5; ++j)
        for (int i = -1; i <= 1; ++i)
        {
            Vec3 const from = fromPosition + Vec3(i * fromHalfWidths.x, 0.5 * j * fromHalfWidths.y, 0);
            Vec3 const to = victimPosition + Vec3(0, 0.5 * j * victimHalfWidths.y, 0);
            Vec3 const v = Between(terrain, from, to);
            double const d = v.Length();
            if (d == 0)
                return true;
            if (TerrainRay(terrain, caster, from, v * (1.0 / d), d, time, phases, instance, flag) == d)
                return true;
        }
    return false;
}

double AbilityDamageMultiTarget::TerrainRay(SharedPointer<Terrain> const& terrain, SharedPointer<CharacterBase> const& caster,
                                            Vec3 const& origin, Vec3 const& direction, double length, TIME time,
                                            std::set<uint64_t> const& phases, uint64_t instance, bool flag)
{
#ifdef VS_HAVE_COLLISION
    CollisionRay<double> const ray = CollisionRay<double>::Make(origin, direction);
    Collision::BlockPosition_t block;
    unsigned char face = 0;
    Terrain::BlockDataType data{};
    Collision::TerrainTestRepeat_t repeat;
    return Collision::TerrainTest(terrain.Get(), ray, 0.0, length, &Collision::DefaultBlockCollisionBoxFunctionTerrainTest,
                                  block, face, data, caster.DynamicCast<Player_t>(), time, phases, instance, flag, repeat);
#else
    // Until the terrain ray test lands, nothing stops a ray.
    (void)terrain, (void)caster, (void)origin, (void)direction, (void)time, (void)phases, (void)instance, (void)flag;
    return length;
#endif
}
