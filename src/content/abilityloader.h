// Ability definitions ("data/abilities.xml"), their damage components and how a component
// resolves into hits, and the cast event that ability use creates.
//
// A definition is read-only once registered; the registry is guarded by one shared mutex and
// hands out shared references, so lookups may come from any thread. Damage components live as
// long as their ability; resolving one changes nothing but the caller's context and outputs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "characters/character.h"
#include "content/species.h"
#include "server/tick.h"
#include "universe/universeposition.h"

class Buff;
class SpaceShip;
class Terrain;
class TerrainEffectAI;

template <class R, class Ctx, class... Args>
class CompiledFormula;
class Player_t;
class TerrainEffect;
class TerrainEffectType;
namespace pugi
{
class xml_node;
}

// One hit of a damage element on one target, as the ability, buff, terrain-effect and NPC entry
// points hand it to `CharacterBase::ApplyDamage`. A plain value built on the calling thread.
struct AbilityDamage_DamageDesc_t
{
    // Which scaling and modifier steps a hit goes through (`CharacterBase::ApplyDamage` tests the
    // bits). Ability damage uses `All`, or `Target` when its amount came from a buff.
    enum EDamageScaling : uint64_t
    {
        EDamageScaling_None = 0,
        EDamageScaling_Level = 0x01,
        EDamageScaling_CauserStats = 0x02,
        EDamageScaling_DamageFactor = EDamageScaling_CauserStats,
        EDamageScaling_CauserBuffs = 0x04,
        EDamageScaling_CauserTalents = 0x08,
        EDamageScaling_Causer = 0x0E,
        EDamageScaling_TargetStats = 0x10,
        EDamageScaling_TargetReduction = EDamageScaling_TargetStats,
        EDamageScaling_TargetTalents = 0x40,
        EDamageScaling_TargetUnlimitedBuffs = 0x80,
        EDamageScaling_TargetLimitedBuffs = 0x100,
        EDamageScaling_TargetAllBuffs = 0x180,
        EDamageScaling_Target = 0x1D0,
        EDamageScaling_All = ~0ull,
    };

    // A terrain effect placed at the hit point plus an offset.
    struct TerrainEffect_t
    {
        uint64_t m_ID = ~0ull;
        VECTOR3<double, double, double> m_Offset{0, 0, 0};
    };

    AbilityDamage_DamageDesc_t() = default;
    AbilityDamage_DamageDesc_t(SharedPointer<CharacterBase> const& target, double amount, std::string const& damageType,
                               uint64_t scaling, double criticalChance, bool directTarget, bool buffOnly,
                               double buffDamageFactor, uint64_t threat, std::vector<TerrainEffect_t> const& effects,
                               bool taunt, bool interrupt, double reviveFraction, bool aiFlag, uint64_t triggerFlags);

    SharedPointer<CharacterBase> m_Target;
    std::string m_DamageType;
    uint64_t m_Scaling = EDamageScaling_All;
    double m_CriticalChance = 0.0;      // fraction: 0.05 is 5 %
    bool m_DirectTarget = false;
    bool m_BuffOnly = false;            // "ApplyToBuffOnly": feeds buffs and triggers only
    double m_BuffDamageFactor = 1.0;    // "BuffDamageFactor"
    uint64_t m_Threat = 0;              // the causer's threat of the target when the hit was chosen
    std::vector<TerrainEffect_t> m_TerrainEffects;
    bool m_Taunt = false;               // "Taunt"
    bool m_Interrupt = false;           // "InterruptCast"
    double m_ReviveFraction = 0.0;      // "ReviveHealthPercent" as a fraction; 0 for ordinary hits
    bool m_AIFlag = false;              // the victim carries a do-not-attack / do-not-heal mark
    uint64_t m_TriggerFlags = ~0ull;    // "TriggerFlags"
    double m_Amount = 0.0;              // > 0 damage, < 0 healing, +infinity kills
    bool m_Deferred = false;            // handed to a delayed-damage event (amount 0)
};

// One hit of a damage element on one space ship. A plain value, like the character form.
struct AbilityDamage_SpaceShipDamageDesc_t
{
    SharedPointer<SpaceShip> m_Target;
    double m_Amount = 0.0;
    std::string m_DamageType;
    uint64_t m_Scaling = AbilityDamage_DamageDesc_t::EDamageScaling_All;
    double m_CriticalChance = 0.0;
    bool m_DirectTarget = false;
    bool m_BuffOnly = false;
    double m_BuffDamageFactor = 1.0;
};

// One damage component of an ability, a buff or a terrain effect. Built by
// `AbilityLoader::LoadDamage`, never changed afterwards: every operation is const and may run on
// any thread at once. The resolving caller holds the characters' locks (see GetDamage).
class AbilityDamage
{
public:
    // What an ability's damage formulas read about one hit: who (characters or ships), where
    // and when. A plain value: built for one resolution on the resolving thread; every
    // operation leaves it as it found it (no hit target, distance NaN, one target hit).
    struct Context_t
    {
        Context_t();
        // A hit between characters: caster, ability target, terrain, time, the caster's and
        // the target's positions and the aiming direction.
        Context_t(SharedPointer<CharacterBase> const& caster, SharedPointer<CharacterBase> const& target,
                  SharedPointer<Terrain> const& terrain, TIME time, UniversePositionHighPrecision_t const& casterPosition,
                  UniversePositionHighPrecision_t const& targetPosition, VECTOR3<double, double, double> const& direction);
        // A hit between two ships at a universe time: the ships (first, second), the three
        // positions and two directions of the hit, and the terrain address it happens at.
        Context_t(SharedPointer<SpaceShip> const& first, SharedPointer<SpaceShip> const& second, double universeTime,
                  UniversePositionHighPrecision_t const& position1, UniversePositionHighPrecision_t const& position2,
                  VECTOR3<double, double, double> const& direction1, UniversePositionHighPrecision_t const& position3,
                  VECTOR3<double, double, double> const& direction2,
                  VECTOR2<VECTOR3<long, long, long>, unsigned long> const& address);
        Context_t(Context_t const&);
        Context_t& operator=(Context_t const&);
        ~Context_t();

        SharedPointer<CharacterBase> Caster;       // "Self"
        SharedPointer<CharacterBase> Target;       // "AbilityTarget"
        SharedPointer<SpaceShip> FirstShip;        // the casting ship
        SharedPointer<SpaceShip> SecondShip;       // the target ship
        SharedPointer<CharacterBase> HitTarget;    // "HitTarget": only while one victim is evaluated
        SharedPointer<SpaceShip> HitTargetShip;
        SharedPointer<Terrain> TerrainReference;
        TIME Time{};
        double UniverseTime = 0.0;
        double FurtherValue = 0.0;                 // cached hit distance; NaN: measure it
        UniversePositionHighPrecision_t Position1; // the caster's position
        UniversePositionHighPrecision_t Position2; // the target position: centre, origin, reference
        UniversePositionHighPrecision_t Position3; // where a shot comes from
        VECTOR3<double, double, double> Direction1; // aim of cones and beams
        VECTOR3<double, double, double> Direction2; // the shot's direction at its origin
        VECTOR2<VECTOR3<long, long, long>, unsigned long> Address; // block aimed at
        bool Flag = false;                         // a formula read a buff's damage or stored value
        unsigned long Counter = 1;                 // "NumTargetsHit()"
    };

    using Formula_t = CompiledFormula<double, Context_t, unsigned long, std::string>;
    using DamageList_t = std::vector<AbilityDamage_DamageDesc_t>;
    using HitSet_t = std::set<CharacterBase*>;
    using ShipDamageList_t = std::vector<AbilityDamage_SpaceShipDamageDesc_t>;
    using ShipHitSet_t = std::set<SpaceShip*>;

    enum EAttitude : uint32_t { EAttitude_Friendly = 0, EAttitude_Hostile = 1, EAttitude_Other = 2 };
    using ETargetAttitude = EAttitude;
    enum EType : uint32_t
    {
        EType_Single = 0,
        EType_Surrounding = 1,
        EType_Chain = 2,
        EType_Star = 3,
        EType_Cone = 4,
        EType_Self = 5,
        EType_Beam = 6,
    };
    enum ETime : uint32_t { ETime_Instant = 0, ETime_Channeled = 1, ETime_Other = 2 };

    AbilityDamage();
    virtual ~AbilityDamage();
    AbilityDamage(AbilityDamage const&) = delete;
    AbilityDamage& operator=(AbilityDamage const&) = delete;

    // ---- the virtual interface, in slot order ----------------------------------------------
    virtual uint32_t GetDelay(Context_t& context, SharedPointer<CharacterBase> const& hitTarget) const;
    virtual uint32_t GetDelay(Context_t& context, SharedPointer<SpaceShip> const& hitTarget) const;
    // Chooses the hits due now. Empty optional: the "Probability" roll failed. `next` is 0 when
    // the component is done, else the milliseconds until it wants to be resolved again with
    // `elapsed` grown by that much and the same `hitSet`. `lock`, when given, holds the caller's
    // characters and is released only around terrain ray tests; without it those tests are
    // skipped and `needsLineOfSight` is raised.
    virtual std::optional<DamageList_t> GetDamage(Context_t& context, XOrShift_RNG_64& rng,
                                                  SharedPointer<CharacterBase> const& caster,
                                                  SharedPointer<CharacterBase> const& abilityTarget,
                                                  std::vector<SharedPointer<CharacterBase>> const& candidates,
                                                  uint32_t elapsed, uint32_t& next, HitSet_t& hitSet,
                                                  DeferredActions_t& deferred, LockedEntities_t& locked,
                                                  uint32_t& reachDelay, Lockable* lock, bool* needsLineOfSight) const = 0;
    // The ship form: ships near the target (`candidates`, positions at the context's universe
    // time) instead of characters; no terrain, no line of sight, no probability roll, so the
    // result is always engaged. `elapsed`, `next` and `hitSet` work as for characters; the
    // last argument is left as it is.
    virtual std::optional<ShipDamageList_t> GetDamage(Context_t& context, XOrShift_RNG_64& rng,
                                                      SharedPointer<SpaceShip> const& casterShip,
                                                      SharedPointer<SpaceShip> const& abilityTargetShip,
                                                      std::vector<SharedPointer<SpaceShip>> const& candidates,
                                                      uint32_t elapsed, uint32_t& next, ShipHitSet_t& hitSet,
                                                      DeferredActions_t& deferred, LockedEntities_t& locked,
                                                      uint32_t& unused) const = 0;
    virtual double GetMinDistanceToTargetForAI() const = 0;
    // The reach of the shape after the caster's modifiers.
    virtual double GetRadius(Context_t& context, DeferredActions_t& deferred, LockedEntities_t& locked) const = 0;
    // Whether this component lets the cast pick the player's current target.
    virtual bool UseForPlayerTargetSelection() const { return false; }
    virtual bool CheckTargetInRangeForAI(VECTOR3<double, double, double> const& ownPosition,
                                         VECTOR3<double, double, double> const& otherPosition,
                                         VECTOR3<double, double, double> const& aimDirection,
                                         VECTOR3<double, double, double> const& ownHalfWidths,
                                         VECTOR3<double, double, double> const& otherHalfWidths) const = 0;
    virtual bool IsDirectional() const = 0;
    // The area of the component as a terrain effect that NPCs can react to; empty for shapes
    // without an area (single targets, beams).
    virtual SharedPointer<TerrainEffect> GetEffect(uint64_t identifier, SharedPointer<CharacterBase> const& causer,
                                                   VECTOR3<double, double, double> const& position,
                                                   VECTOR3<double, double, double> const& rotation, uint64_t tag,
                                                   TIME time) const = 0;
    virtual bool AIIgnoreDoNotAttackOrHeal() const { return false; }
    virtual bool RequireDirectTargetToBeDead() const { return false; }

    // ---- plain operations --------------------------------------------------------------------
    // The amount draw for the context's current hit members: (scaling, amount).
    std::pair<uint64_t, double> GetDamage(Context_t& context, XOrShift_RNG_64& rng) const;
    // `value` after the caster's equipment, buff and talent modifiers for
    // "Ability:<name>:Damage[<index>]:<key>"; unchanged without caster or owning ability.
    double GetValue(Context_t& context, std::string const& key, double value, DeferredActions_t& deferred,
                    LockedEntities_t& locked) const;
    // The share of its speed the entity keeps while channelling this component (0 forbids moving).
    double GetChannelingMovementSpeedFactor(SharedPointer<Entity> const& entity, TIME time) const;
    // Whether the component's buff, put on the target, would interrupt its cast.
    bool BuffInterruptsCast(SharedPointer<CharacterBase> const& target) const;

    // The delay as the formulas give it: truncated toward zero, low 32 bits kept; NaN gives 0.
    static uint32_t DelayFromFormula(double value);

    // ---- loaded fields -------------------------------------------------------------------------
    std::string m_DamageType;
    EAttitude m_Attitude = EAttitude_Other;
    uint32_t m_Type = EType_Single;
    uint32_t m_Time = ETime_Other;
    std::unique_ptr<Formula_t> m_DurationFormula;
    std::unique_ptr<Formula_t> m_NumTicksFormula;
    bool m_ApplyToBuffOnly = false;
    bool m_TalentOnly = false;
    bool m_Taunt = false;
    bool m_InterruptCast = false;
    double m_BuffDamageFactor = 1.0;
    double m_ReviveHealthFraction = 0.0;
    std::unique_ptr<Formula_t> m_MinAmountFormula;
    std::unique_ptr<Formula_t> m_MaxAmountFormula;
    std::unique_ptr<Formula_t> m_DelayFormula;
    WeakPointer<Buff const> m_Buff;
    WeakPointer<Buff const> m_SelfBuff;
    uint32_t m_BuffStacks = 1;
    uint32_t m_SelfBuffStacks = 1;
    std::vector<AbilityDamage_DamageDesc_t::TerrainEffect_t> m_TerrainEffects;
    bool m_NeedsToSeeTarget = true;
    uint64_t m_TriggerFlags = ~0ull;
    Ability const* m_Ability = nullptr; // the owning ability (not owned); null for buffs and effects
    uint64_t m_Index = 0;               // position in the owning ability's list
    double m_Probability = 1.0;
    double m_ChannelingMovementSpeed = 0.0;

protected:
    // The hit description of a victim as the component's fields make it (amount 0, scaling All).
    AbilityDamage_DamageDesc_t MakeDescription(SharedPointer<CharacterBase> const& victim, Context_t const& context,
                                               bool directTarget, uint64_t threat, bool doNotFlag) const;
    // One uniform draw in [0, 1] compared with "Probability".
    bool Roll(XOrShift_RNG_64& rng) const;
    // A ship victim's description (amount and scaling drawn by the caller).
    AbilityDamage_SpaceShipDamageDesc_t MakeShipDescription(SharedPointer<SpaceShip> const& victim, uint64_t scaling,
                                                            double amount, bool directTarget) const;
};

class AbilityDamageSingle : public AbilityDamage
{
public:
    std::optional<DamageList_t> GetDamage(Context_t& context, XOrShift_RNG_64& rng, SharedPointer<CharacterBase> const& caster,
                                          SharedPointer<CharacterBase> const& abilityTarget,
                                          std::vector<SharedPointer<CharacterBase>> const& candidates, uint32_t elapsed,
                                          uint32_t& next, HitSet_t& hitSet, DeferredActions_t& deferred,
                                          LockedEntities_t& locked, uint32_t& reachDelay, Lockable* lock,
                                          bool* needsLineOfSight) const override;
    std::optional<ShipDamageList_t> GetDamage(Context_t& context, XOrShift_RNG_64& rng,
                                              SharedPointer<SpaceShip> const& casterShip,
                                              SharedPointer<SpaceShip> const& abilityTargetShip,
                                              std::vector<SharedPointer<SpaceShip>> const& candidates, uint32_t elapsed,
                                              uint32_t& next, ShipHitSet_t& hitSet, DeferredActions_t& deferred,
                                              LockedEntities_t& locked, uint32_t& unused) const override;
    using AbilityDamage::GetDamage;
    double GetMinDistanceToTargetForAI() const override;
    double GetRadius(Context_t&, DeferredActions_t&, LockedEntities_t&) const override { return 0.0; }
    SharedPointer<TerrainEffect> GetEffect(uint64_t, SharedPointer<CharacterBase> const&, VECTOR3<double, double, double> const&,
                                           VECTOR3<double, double, double> const&, uint64_t, TIME) const override;
    bool UseForPlayerTargetSelection() const override { return true; }
    bool CheckTargetInRangeForAI(VECTOR3<double, double, double> const&, VECTOR3<double, double, double> const&,
                                 VECTOR3<double, double, double> const&, VECTOR3<double, double, double> const&,
                                 VECTOR3<double, double, double> const&) const override
    {
        return false;
    }
    bool IsDirectional() const override { return m_Type != EType_Self; }
    bool RequireDirectTargetToBeDead() const override { return m_ReviveHealthFraction != 0.0; }
};

// The area shapes: victims are chosen among the characters near the target, filtered, ordered
// and limited by the target filter.
class AbilityDamageMultiTarget : public AbilityDamage
{
public:
    AbilityDamageMultiTarget();
    ~AbilityDamageMultiTarget() override;
    std::optional<DamageList_t> GetDamage(Context_t& context, XOrShift_RNG_64& rng, SharedPointer<CharacterBase> const& caster,
                                          SharedPointer<CharacterBase> const& abilityTarget,
                                          std::vector<SharedPointer<CharacterBase>> const& candidates, uint32_t elapsed,
                                          uint32_t& next, HitSet_t& hitSet, DeferredActions_t& deferred,
                                          LockedEntities_t& locked, uint32_t& reachDelay, Lockable* lock,
                                          bool* needsLineOfSight) const override;
    using AbilityDamage::GetDamage;
    bool AIIgnoreDoNotAttackOrHeal() const override { return m_TargetFilter.m_FilterDoNot || m_TargetFilter.m_SortByDoNot; }

    // Removes, orders and limits the victims.
    void FilterDamage(Context_t& context, VECTOR3<double, double, double> const& centre, DamageList_t& descriptions,
                      uint64_t alreadyHit, DeferredActions_t& deferred, LockedEntities_t& locked, bool& limitReached,
                      Lockable* lock) const;
    // Orders and limits ship victims (ships have no filter rules and no line of sight). The
    // modes "Random" and "Threat" neither order nor limit.
    void FilterDamage(Context_t& context, UniversePositionHighPrecision_t const& centre, ShipDamageList_t& descriptions,
                      uint64_t alreadyHit, DeferredActions_t& deferred, LockedEntities_t& locked,
                      bool& limitReached) const;
    // Whether the victim can be hit from the context's target position (facing, then terrain).
    bool TestLineOfSight(Context_t& context, SharedPointer<CharacterBase> const& victim, Lockable* lock,
                         bool ignoreCollision) const;
    // 15 rays (five heights, three columns) from the source box to the victim; true at the
    // first free ray.
    static bool TestLineOfSight(SharedPointer<Terrain> const& terrain, SharedPointer<CharacterBase> const& caster,
                                VECTOR3<double, double, double> const& victimPosition,
                                VECTOR3<double, double, double> const& victimHalfWidths,
                                VECTOR3<double, double, double> const& fromPosition,
                                VECTOR3<double, double, double> const& fromHalfWidths, TIME time,
                                std::set<uint64_t> const& phases, uint64_t instance, bool flag);
    // The distance from `origin` along the unit `direction` at which the terrain stops a ray
    // (exactly `length` when nothing does).
    static double TerrainRay(SharedPointer<Terrain> const& terrain, SharedPointer<CharacterBase> const& caster,
                             VECTOR3<double, double, double> const& origin, VECTOR3<double, double, double> const& direction,
                             double length, TIME time, std::set<uint64_t> const& phases, uint64_t instance, bool flag);
    // The victim limit: "GetMaxNumTargets" after modifiers; NaN or negative is 0, no limit.
    uint64_t GetMaxTargets(Context_t& context, DeferredActions_t& deferred, LockedEntities_t& locked) const;

    TargetFilter_t m_TargetFilter;
    uint64_t m_MaxTargets = 0;
    bool m_HitWhenTargetFacesAway = true;
    bool m_AllowDirectTargetHit = true;
    bool m_IgnoreCollision = false;
    SharedPointer<TerrainEffectAI const> m_TerrainEffectAI;

protected:
    // What a shape prepares once per resolution, then tests per candidate.
    struct Shape_t
    {
        VECTOR3<double, double, double> Origin{0, 0, 0};
        VECTOR3<double, double, double> Direction{0, 0, 0};
        double Reach = 0.0;       // R
        double Clipped = 0.0;     // beams: the length the terrain leaves
        bool HasClip = false;
    };
    virtual void PrepareShape(Context_t& context, Shape_t& shape, Lockable* lock, bool* needsLineOfSight) const = 0;
    virtual bool InShape(Context_t const& context, Shape_t const& shape, VECTOR3<double, double, double> const& centre,
                         SharedPointer<CharacterBase> const& candidate, bool isTarget) const = 0;
    // The window of delays around the stepping is 50 ms wider for cones.
    virtual uint32_t DelayWindowMargin() const { return 0; }
    // Whether a living candidate ship of the right attitude towards the casting ship.
    bool ShipCandidate(SpaceShip const& candidate, SpaceShip const* casterShip) const;
    // Cuts the victims to the limit "GetMaxNumTargets" (0: none) counting `alreadyHit` earlier
    // ones; true when the limit is reached exactly.
    template <class List>
    bool CutToLimit(Context_t& context, List& descriptions, uint64_t alreadyHit, DeferredActions_t& deferred,
                    LockedEntities_t& locked) const
    {
        uint64_t const limit = GetMaxTargets(context, deferred, locked);
        if (limit == 0)
            return false;
        while (!descriptions.empty() && descriptions.size() + alreadyHit > limit)
            descriptions.pop_back();
        return limit == descriptions.size() + alreadyHit;
    }
    // Filters, records in `hitSet` and returns the ship victims of one resolution.
    ShipDamageList_t FinishShips(Context_t& context, UniversePositionHighPrecision_t const& centre,
                                 ShipDamageList_t descriptions, uint32_t& next, ShipHitSet_t& hitSet,
                                 DeferredActions_t& deferred, LockedEntities_t& locked) const;
};

class AbilityDamageSurrounding : public AbilityDamageMultiTarget
{
public:
    double GetMinDistanceToTargetForAI() const override;
    double GetRadius(Context_t& context, DeferredActions_t& deferred, LockedEntities_t& locked) const override;
    bool CheckTargetInRangeForAI(VECTOR3<double, double, double> const& ownPosition,
                                 VECTOR3<double, double, double> const& otherPosition,
                                 VECTOR3<double, double, double> const&, VECTOR3<double, double, double> const&,
                                 VECTOR3<double, double, double> const&) const override;
    bool IsDirectional() const override { return false; }
    std::optional<ShipDamageList_t> GetDamage(Context_t& context, XOrShift_RNG_64& rng,
                                              SharedPointer<SpaceShip> const& casterShip,
                                              SharedPointer<SpaceShip> const& abilityTargetShip,
                                              std::vector<SharedPointer<SpaceShip>> const& candidates, uint32_t elapsed,
                                              uint32_t& next, ShipHitSet_t& hitSet, DeferredActions_t& deferred,
                                              LockedEntities_t& locked, uint32_t& unused) const override;
    using AbilityDamageMultiTarget::GetDamage;
    SharedPointer<TerrainEffect> GetEffect(uint64_t identifier, SharedPointer<CharacterBase> const& causer,
                                           VECTOR3<double, double, double> const& position,
                                           VECTOR3<double, double, double> const& rotation, uint64_t tag,
                                           TIME time) const override;

    double m_Radius = 2.5;
    double m_MinRadius = 0.0;
    bool m_Cylindrical = false;

protected:
    void PrepareShape(Context_t& context, Shape_t& shape, Lockable* lock, bool* needsLineOfSight) const override;
    bool InShape(Context_t const& context, Shape_t const& shape, VECTOR3<double, double, double> const& centre,
                 SharedPointer<CharacterBase> const& candidate, bool isTarget) const override;
};

class AbilityDamageCone : public AbilityDamageMultiTarget
{
public:
    double GetMinDistanceToTargetForAI() const override;
    double GetRadius(Context_t& context, DeferredActions_t& deferred, LockedEntities_t& locked) const override;
    bool CheckTargetInRangeForAI(VECTOR3<double, double, double> const& ownPosition,
                                 VECTOR3<double, double, double> const& otherPosition,
                                 VECTOR3<double, double, double> const& aimDirection,
                                 VECTOR3<double, double, double> const&, VECTOR3<double, double, double> const&) const override;
    bool IsDirectional() const override { return true; }
    std::optional<ShipDamageList_t> GetDamage(Context_t& context, XOrShift_RNG_64& rng,
                                              SharedPointer<SpaceShip> const& casterShip,
                                              SharedPointer<SpaceShip> const& abilityTargetShip,
                                              std::vector<SharedPointer<SpaceShip>> const& candidates, uint32_t elapsed,
                                              uint32_t& next, ShipHitSet_t& hitSet, DeferredActions_t& deferred,
                                              LockedEntities_t& locked, uint32_t& unused) const override;
    using AbilityDamageMultiTarget::GetDamage;
    SharedPointer<TerrainEffect> GetEffect(uint64_t identifier, SharedPointer<CharacterBase> const& causer,
                                           VECTOR3<double, double, double> const& position,
                                           VECTOR3<double, double, double> const& rotation, uint64_t tag,
                                           TIME time) const override;

    double m_Radius = 2.5;
    double m_Angle = 0.0;       // half-opening, radians
    double m_AngleOffset = 0.0; // radians
    bool m_IgnoreHeight = false;

protected:
    void PrepareShape(Context_t& context, Shape_t& shape, Lockable* lock, bool* needsLineOfSight) const override;
    bool InShape(Context_t const& context, Shape_t const& shape, VECTOR3<double, double, double> const& centre,
                 SharedPointer<CharacterBase> const& candidate, bool isTarget) const override;
    uint32_t DelayWindowMargin() const override { return 50; }
};

class AbilityDamageBeam : public AbilityDamageMultiTarget
{
public:
    std::optional<DamageList_t> GetDamage(Context_t& context, XOrShift_RNG_64& rng, SharedPointer<CharacterBase> const& caster,
                                          SharedPointer<CharacterBase> const& abilityTarget,
                                          std::vector<SharedPointer<CharacterBase>> const& candidates, uint32_t elapsed,
                                          uint32_t& next, HitSet_t& hitSet, DeferredActions_t& deferred,
                                          LockedEntities_t& locked, uint32_t& reachDelay, Lockable* lock,
                                          bool* needsLineOfSight) const override;
    using AbilityDamage::GetDamage;
    double GetMinDistanceToTargetForAI() const override;
    double GetRadius(Context_t& context, DeferredActions_t& deferred, LockedEntities_t& locked) const override;
    bool UseForPlayerTargetSelection() const override { return true; }
    bool CheckTargetInRangeForAI(VECTOR3<double, double, double> const& ownPosition,
                                 VECTOR3<double, double, double> const& otherPosition,
                                 VECTOR3<double, double, double> const& aimDirection,
                                 VECTOR3<double, double, double> const& ownHalfWidths,
                                 VECTOR3<double, double, double> const& otherHalfWidths) const override;
    bool IsDirectional() const override { return true; }
    std::optional<ShipDamageList_t> GetDamage(Context_t& context, XOrShift_RNG_64& rng,
                                              SharedPointer<SpaceShip> const& casterShip,
                                              SharedPointer<SpaceShip> const& abilityTargetShip,
                                              std::vector<SharedPointer<SpaceShip>> const& candidates, uint32_t elapsed,
                                              uint32_t& next, ShipHitSet_t& hitSet, DeferredActions_t& deferred,
                                              LockedEntities_t& locked, uint32_t& unused) const override;
    SharedPointer<TerrainEffect> GetEffect(uint64_t, SharedPointer<CharacterBase> const&, VECTOR3<double, double, double> const&,
                                           VECTOR3<double, double, double> const&, uint64_t, TIME) const override;

    double m_BeamLength = 2.5;
    double m_BeamRadius = 0.25;

protected:
    void PrepareShape(Context_t& context, Shape_t& shape, Lockable* lock, bool* needsLineOfSight) const override;
    bool InShape(Context_t const& context, Shape_t const& shape, VECTOR3<double, double, double> const& centre,
                 SharedPointer<CharacterBase> const& candidate, bool isTarget) const override;
};

class Ability
{
public:
    enum ETargetType : uint32_t
    {
        ETargetType_Hostile = 0,
        ETargetType_Friendly = 1,
        ETargetType_Self = 2,
        ETargetType_Position = 3,
        ETargetType_None = 4,
    };
    enum EKind : uint32_t { EKind_Character = 0, EKind_SpaceShip = 1, EKind_Profession = 2 };
    enum EAIType : uint32_t { EAIType_Damage = 0, EAIType_Healing = 1, EAIType_None = 2 };

    struct RequiredBuff_t
    {
        bool m_OnCaster = false;
        uint32_t m_Stacks = 1;
        SharedPointer<Buff const> m_Buff;
    };

    // One "lua" child: plug-in functions as "plugin::function".
    struct Script_t
    {
        std::string m_Function;
        std::string m_TestFunction;
        std::string m_Args;
        std::string m_TestArgs;
    };

    // One "spawn" child. Flag bits 2-3: strength (1 elite, 2 boss, 3 weak); 0x1000 shown in the
    // HUD; 0x80000 look cloned from the caster.
    struct SpawnNpc_t
    {
        uint64_t m_NpcID = ~0ull;
        uint64_t m_Count = 1;
        uint64_t m_Flags = 0;
        uint64_t m_Duration = 0;
        uint64_t m_AI = 0;
        double m_HealthFactor = 1.0;
        double m_MinDistance = 0.0;
        bool m_ReuseSpawnpoints = true;
        std::string m_CloneName;
        std::vector<std::string> m_Categories;
        std::vector<std::string> m_Spawnpoints;
        std::string m_Lua;
        uint32_t m_Dependency = 2; // 0 none, 1 combat, 2 threat
    };

    struct SpawnTerrainEffect_t
    {
        uint64_t m_ID = ~0ull;
        uint64_t m_Count = 1;
        std::vector<std::string> m_Arguments;
    };

    struct CallForHelp_t
    {
        uint64_t m_NpcID = 0;
        double m_Radius = 5.0;
        bool m_LineOfSight = false;
        uint32_t m_Count = 0xFFFFFFFF;
    };

    // Run when a cast is carried out (caster, target, time); the returned callable runs once the
    // cast's locks are released.
    using DeferredUse_t = std::function<void(SharedPointer<Terrain> const&, Lockable*)>;
    using OnUse_t =
        std::function<DeferredUse_t(SharedPointer<CharacterBase> const&, SharedPointer<CharacterBase> const&, TIME const&)>;

    Ability();
    virtual ~Ability();
    unsigned long GetID() const { return m_ID; }
    // Plug-in of the ability's scripts: the identifier with its lower 32 bits cleared.
    unsigned long GetPluginID() const { return m_ID & ~0xFFFFFFFFul; }
    // The share of its speed the caster keeps while casting (0: moving breaks the cast).
    double GetCastMovementSpeedFactor(SharedPointer<Entity> const& entity, TIME time) const;

    unsigned long m_ID = 0;
    uint32_t m_Kind = EKind_Character;
    std::string m_Name;
    uint32_t m_Cooldown = 0;
    uint32_t m_GlobalCooldown = 0;
    uint32_t m_CastTime = 0;
    uint32_t m_Charges = 1;
    double m_Mana = 0.0;
    ETargetType m_TargetType = ETargetType_None;
    double m_MinHealth = 0.0;
    double m_MaxHealth = 1.0;
    double m_Range = 0.0;
    bool m_TurnWhileCasting = true;
    bool m_Interruptable = true;
    bool m_AIInterrupt = false;
    bool m_NeedsToSeeTarget = true;
    uint32_t m_AIType = EAIType_None;
    bool m_Dead = false; // the direct target must be dead
    bool m_AllowUseInVehicle = false;
    bool m_GlobalCooldownAfterCast = false;
    bool m_AllowUseInCombat = true;
    bool m_AllowUseInInstance = true;
    bool m_AllowClientPrediction = false;
    bool m_FixedCastTime = false;
    double m_CastingMovementSpeed = 0.0;
    std::vector<SpawnNpc_t> m_SpawnNpcs;
    std::vector<SpawnTerrainEffect_t> m_SpawnTerrainEffects;
    std::vector<CallForHelp_t> m_CallsForHelp;
    std::vector<OnUse_t> m_OnUse;
    std::vector<RequiredBuff_t> m_RequiredBuffs;
    std::vector<SharedPointer<AbilityDamage>> m_Damages;
    std::vector<Script_t> m_Scripts;
};

class AbilityLoader
{
public:
    // Loads `Path` ("data/abilities.xml") into the registry: false when the file cannot be read.
    // Start-up thread only, before the workers start.
    static bool Initialize();
    // Reads one damage element into `out`; leaves `out` alone when the element makes no
    // component. `ownerName` names the owner in the messages.
    static void LoadDamage(pugi::xml_node const& node, std::unique_ptr<AbilityDamage>& out, std::string const& ownerName);

    // The definition, empty when there is none.
    static SharedPointer<Ability const> GetAbility(unsigned long id);
    static SharedPointer<Ability const> GetAbility(std::string const& name);
    // Adds or replaces a definition.
    static void Register(SharedPointer<Ability const> const& ability);
    static void ClearRegistry();

    static std::string Path;
};

// Domain functions of ability formulas: (bound key, bound text) and the evaluator, or an empty
// evaluator when the call is not one of them. The "Damage" form also knows "NumTargetsHit()".
using AbilityFunctionHandlerResult_t =
    std::pair<std::tuple<unsigned long, std::string>,
              double (*)(AbilityDamage::Context_t*, std::tuple<unsigned long, std::string> const&)>;
AbilityFunctionHandlerResult_t GetAbilityFunctionHandler(std::string const& call);
AbilityFunctionHandlerResult_t GetAbilityFunctionHandlerDamage(std::string const& call);

