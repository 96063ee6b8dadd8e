// How a damage component resolves against space ships, and the terrain effects that mark the
// area of an attack for NPCs. Ships have no terrain, no line of sight and no probability roll;
// their positions are taken at the context's universe time, so every candidate of one resolution
// is compared at the same moment.
#include <algorithm>
#include <cmath>
#include <limits>

#include "characters/collision.h"
#include "content/abilityloader.h"
#include "formula/compiled_formula.h"
#include "server/system.h"
#include "terrain/terraineffect.h"
#include "universe/spaceobject.h"

namespace
{
using Vec3 = VECTOR3<double, double, double>;
constexpr double ShipNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint32_t ShipStepMs = 50;
// Every ship counts as a sphere this much wider than the beam.
constexpr double ShipMargin = 20.0;
// A ship in a beam's path is warned this long before the shot would reach it.
constexpr uint32_t AvoidanceDelayMs = 1500;

double SquaredDistance(SpaceShip const& ship, double universeTime, UniversePositionHighPrecision_t const& centre)
{
    return (ship.GetPositionHighPrecision(universeTime) - centre).SquaredLength();
}

// Tells `ship` on the next tick that a shot is on its way.
void ScheduleAvoidance(AbilityDamage::Context_t const& context, SharedPointer<SpaceShip> const& ship)
{
    UniversePositionHighPrecision_t const origin = context.Position3;
    Vec3 const direction = context.Direction2;
    VECTOR2<VECTOR3<long, long, long>, unsigned long> const target = context.Address;
    SharedPointer<TickEvent> event = MakeShared<TickEvent>(new TickEventLambda(
        false, AvoidanceDelayMs, 1,
        [ship, origin, direction, target](TickEvent const&, TIME) {
            ship->AvoidDamage(origin, direction, target);
            return false;
        },
        TickEventLambda::CompletionFunction()));
    System::AddTickEvent(event, System::TickEvent::Fast, &context.Time, 0);
}
} // namespace

// ---- single target -----------------------------------------------------------------------------

std::optional<AbilityDamage::ShipDamageList_t>
AbilityDamageSingle::GetDamage(Context_t& context, XOrShift_RNG_64& rng, SharedPointer<SpaceShip> const& casterShip,
                               SharedPointer<SpaceShip> const& abilityTargetShip,
                               std::vector<SharedPointer<SpaceShip>> const&, uint32_t, uint32_t& next, ShipHitSet_t&,
                               DeferredActions_t&, LockedEntities_t&, uint32_t&) const
{
    next = 0;
    auto const [scaling, amount] = AbilityDamage::GetDamage(context, rng);
    return ShipDamageList_t{MakeShipDescription(m_Type == EType_Self ? casterShip : abilityTargetShip, scaling, amount, true)};
}

// ---- shared by the area shapes -----------------------------------------------------------------

bool AbilityDamageMultiTarget::ShipCandidate(SpaceShip const& candidate, SpaceShip const* casterShip) const
{
    if (candidate.GetHealth() == 0.0)
        return false;
    if (!casterShip)
        return false;
    bool const friendly = candidate.GetAttitude(*casterShip) == 0;
    return friendly ? m_Attitude == EAttitude_Friendly : m_Attitude == EAttitude_Hostile;
}

AbilityDamage_SpaceShipDamageDesc_t AbilityDamage::MakeShipDescription(SharedPointer<SpaceShip> const& victim,
                                                                       uint64_t scaling, double amount,
                                                                       bool directTarget) const
{
    AbilityDamage_SpaceShipDamageDesc_t d;
    d.m_Target = victim;
    d.m_Amount = amount;
    d.m_DamageType = m_DamageType;
    d.m_Scaling = scaling;
    d.m_DirectTarget = directTarget;
    d.m_BuffOnly = m_ApplyToBuffOnly;
    d.m_BuffDamageFactor = m_BuffDamageFactor;
    return d;
}

AbilityDamage::ShipDamageList_t AbilityDamageMultiTarget::FinishShips(Context_t& context,
                                                                      UniversePositionHighPrecision_t const& centre,
                                                                      ShipDamageList_t descriptions, uint32_t& next,
                                                                      ShipHitSet_t& hitSet, DeferredActions_t& deferred,
                                                                      LockedEntities_t& locked) const
{
    bool limitReached = false;
    FilterDamage(context, centre, descriptions, hitSet.size(), deferred, locked, limitReached);
    if (limitReached)
        next = 0;
    for (AbilityDamage_SpaceShipDamageDesc_t const& d : descriptions)
        hitSet.insert(d.m_Target.Get());
    return descriptions;
}

void AbilityDamageMultiTarget::FilterDamage(Context_t& context, UniversePositionHighPrecision_t const& centre,
                                            ShipDamageList_t& descriptions, uint64_t alreadyHit,
                                            DeferredActions_t& deferred, LockedEntities_t& locked,
                                            bool& limitReached) const
{
    limitReached = false;
    uint32_t const mode = m_TargetFilter.m_SelectionMode;
    double sign = 1.0;
    bool byHealth = true;
    switch (mode)
    {
    case TargetFilter_t::ESelectionMode_MinHealth: break;
    case TargetFilter_t::ESelectionMode_MaxHealth: sign = -1.0; break;
    case TargetFilter_t::ESelectionMode_ClosestDistance: byHealth = false; break;
    case TargetFilter_t::ESelectionMode_FarthestDistance: byHealth = false, sign = -1.0; break;
    default: return; // "Random" and "Threat" leave ships as found, without a limit
    }
    std::vector<std::pair<double, AbilityDamage_SpaceShipDamageDesc_t>> keyed;
    keyed.reserve(descriptions.size());
    for (AbilityDamage_SpaceShipDamageDesc_t& d : descriptions)
    {
        double const key = byHealth ? d.m_Target->GetHealth() : SquaredDistance(*d.m_Target, context.UniverseTime, centre);
        keyed.emplace_back(sign * key, std::move(d));
    }
    std::sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    descriptions.clear();
    for (auto& k : keyed)
        descriptions.push_back(std::move(k.second));

    limitReached = CutToLimit(context, descriptions, alreadyHit, deferred, locked);
}

// ---- surrounding: hits no ship -----------------------------------------------------------------

std::optional<AbilityDamage::ShipDamageList_t>
AbilityDamageSurrounding::GetDamage(Context_t& context, XOrShift_RNG_64&, SharedPointer<SpaceShip> const&,
                                    SharedPointer<SpaceShip> const&, std::vector<SharedPointer<SpaceShip>> const&,
                                    uint32_t, uint32_t& next, ShipHitSet_t&, DeferredActions_t& deferred,
                                    LockedEntities_t& locked, uint32_t&) const
{
    // The radius is still asked so that its value modifiers run, as for the other shapes.
    next = 0;
    GetRadius(context, deferred, locked);
    ShipDamageList_t none;
    bool limitReached = false;
    FilterDamage(context, context.Position2, none, 0, deferred, locked, limitReached);
    return none;
}

// ---- cone ----------------------------------------------------------------------------------------

std::optional<AbilityDamage::ShipDamageList_t>
AbilityDamageCone::GetDamage(Context_t& context, XOrShift_RNG_64& rng, SharedPointer<SpaceShip> const& casterShip,
                             SharedPointer<SpaceShip> const& abilityTargetShip,
                             std::vector<SharedPointer<SpaceShip>> const& candidates, uint32_t, uint32_t& next,
                             ShipHitSet_t& hitSet, DeferredActions_t& deferred, LockedEntities_t& locked,
                             uint32_t&) const
{
    next = 0; // a ship cone hits everything it finds at once
    UniversePositionHighPrecision_t const centre = context.Position2;
    double const r = GetRadius(context, deferred, locked);
    ShipDamageList_t descriptions;
    for (SharedPointer<SpaceShip> const& candidate : candidates)
    {
        if (!candidate || !ShipCandidate(*candidate, casterShip.Get()))
            continue;
        bool const isTarget = candidate == abilityTargetShip;
        if (isTarget && !m_AllowDirectTargetHit)
            continue;
        UniversePositionHighPrecision_t const d = candidate->GetPositionHighPrecision(context.UniverseTime) - centre;
        if (!(d.SquaredLength() <= r * r))
            continue;
        if (!isTarget)
        {
            Vec3 n = static_cast<Vec3>(d);
            double const length = n.Length();
            if (length != 0.0)
                n = n * (1.0 / length);
            double const dot = std::clamp(n.DotProduct(context.Direction1), -1.0, 1.0);
            if (!(std::fmod(std::acos(dot) + m_AngleOffset + 2 * M_PI, 2 * M_PI) < m_Angle))
                continue;
        }
        // The draw comes before the hit-set test: a ship already hit still advances the generator.
        context.HitTargetShip = candidate;
        auto const [scaling, amount] = AbilityDamage::GetDamage(context, rng);
        context.HitTargetShip = SharedPointer<SpaceShip>();
        if (hitSet.count(candidate.Get()) != 0)
            continue;
        descriptions.push_back(MakeShipDescription(candidate, scaling, amount, isTarget));
    }
    return FinishShips(context, centre, std::move(descriptions), next, hitSet, deferred, locked);
}

// ---- beam ----------------------------------------------------------------------------------------

std::optional<AbilityDamage::ShipDamageList_t>
AbilityDamageBeam::GetDamage(Context_t& context, XOrShift_RNG_64& rng, SharedPointer<SpaceShip> const& casterShip,
                             SharedPointer<SpaceShip> const& abilityTargetShip,
                             std::vector<SharedPointer<SpaceShip>> const& candidates, uint32_t elapsed, uint32_t& next,
                             ShipHitSet_t& hitSet, DeferredActions_t& deferred, LockedEntities_t& locked,
                             uint32_t&) const
{
    next = 0;
    UniversePositionHighPrecision_t const centre = context.Position2;
    double const length = GetRadius(context, deferred, locked);

    SharedPointer<SpaceShip> const none;
    context.FurtherValue = 0.0;
    uint32_t const atCentre = GetDelay(context, none);
    context.FurtherValue = length;
    uint32_t const atEnd = GetDelay(context, none);
    context.FurtherValue = ShipNaN;
    uint32_t const minDelay = std::min(atCentre, atEnd);
    uint32_t const maxDelay = std::max(atCentre, atEnd);
    if (elapsed == 0 && minDelay != 0)
    {
        next = minDelay;
        return ShipDamageList_t();
    }
    if (elapsed < maxDelay &&
        (m_TargetFilter.m_SelectionMode == TargetFilter_t::ESelectionMode_ClosestDistance ||
         GetMaxTargets(context, deferred, locked) == 0))
        next = ShipStepMs;

    CollisionRay<double> const ray = CollisionRay<double>::Make(Vec3(0, 0, 0), context.Direction1);
    ShipDamageList_t descriptions;
    for (SharedPointer<SpaceShip> const& candidate : candidates)
    {
        if (!candidate || !ShipCandidate(*candidate, casterShip.Get()))
            continue;
        UniversePositionHighPrecision_t const d = candidate->GetPositionHighPrecision(context.UniverseTime) - centre;
        if (!(d.SquaredLength() <= length * length))
            continue;
        CollisionSphere const sphere{static_cast<Vec3>(d), ShipMargin + m_BeamRadius};
        double hit = 0.0;
        if (!Collision::Test(sphere, ray, 0.0, 1.5 * length, hit))
            continue;
        context.HitTargetShip = candidate;
        auto const [scaling, amount] = AbilityDamage::GetDamage(context, rng);
        uint32_t const delay = GetDelay(context, candidate);
        context.HitTargetShip = SharedPointer<SpaceShip>();
        bool const due = next == 0 || (delay >= elapsed && uint64_t(delay) < uint64_t(elapsed) + next) ||
                         delay > maxDelay || delay < minDelay;
        if (hitSet.count(candidate.Get()) == 0 && due)
            descriptions.push_back(MakeShipDescription(candidate, scaling, amount, candidate == abilityTargetShip));
        // Every ship in the path is warned once, when the earliest hits land, hit before or not.
        if (elapsed == minDelay)
            ScheduleAvoidance(context, candidate);
    }
    return FinishShips(context, centre, std::move(descriptions), next, hitSet, deferred, locked);
}

// ---- terrain effects of the areas ----------------------------------------------------------------

// Single targets and beams mark no area.
SharedPointer<TerrainEffect> AbilityDamageSingle::GetEffect(uint64_t, SharedPointer<CharacterBase> const&, Vec3 const&,
                                                            Vec3 const&, uint64_t, TIME) const
{
    return SharedPointer<TerrainEffect>();
}

SharedPointer<TerrainEffect> AbilityDamageBeam::GetEffect(uint64_t, SharedPointer<CharacterBase> const&, Vec3 const&,
                                                          Vec3 const&, uint64_t, TIME) const
{
    return SharedPointer<TerrainEffect>();
}

SharedPointer<TerrainEffect> AbilityDamageSurrounding::GetEffect(uint64_t identifier,
                                                                 SharedPointer<CharacterBase> const& causer,
                                                                 Vec3 const& position, Vec3 const&, uint64_t tag,
                                                                 TIME time) const
{
    double const d = 2 * m_Radius;
    Vec3 outer(d, d, d), inner(d, d, d);
    // A caster that may move while channelling widens the warning and narrows the sure area.
    if (causer && GetChannelingMovementSpeedFactor(causer, time) != 0.0)
    {
        double const m = std::min(2.0, 0.25 * m_Radius);
        outer = Vec3(d + 2, d + 2, d + 2);
        inner = Vec3(d - m, d - m, d - m);
    }
    TerrainEffectAI const ai = m_TerrainEffectAI ? *m_TerrainEffectAI : TerrainEffectAI();
    return MakeShared<TerrainEffect>(new TerrainEffectAttack(identifier, position, outer, inner, Vec3(0, 0, 0), {}, causer,
                                                             TIME(0), ~0ul, tag, 0.0, m_MinRadius, !m_IgnoreCollision,
                                                             m_Cylindrical, ai));
}

SharedPointer<TerrainEffect> AbilityDamageCone::GetEffect(uint64_t identifier, SharedPointer<CharacterBase> const& causer,
                                                          Vec3 const& position, Vec3 const& rotation, uint64_t tag,
                                                          TIME) const
{
    double const d = 2 * m_Radius;
    Vec3 const facing(std::sin(rotation.y), -0.0, std::cos(rotation.y));
    TerrainEffectAI const ai = m_TerrainEffectAI ? *m_TerrainEffectAI : TerrainEffectAI();
    return MakeShared<TerrainEffect>(new TerrainEffectAttack(identifier, position, Vec3(d, d, d), Vec3(d, d, d), facing, {},
                                                             causer, TIME(0), ~0ul, tag, m_Angle, -1.0,
                                                             !m_IgnoreCollision, false, ai));
}
