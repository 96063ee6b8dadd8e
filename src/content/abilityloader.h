// Ability definitions ("data/abilities.xml") and the cast event that ability use creates.
//
// A definition is read-only once registered; the registry is guarded by one shared mutex and
// hands out shared references, so lookups may come from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "characters/character.h"
#include "server/tick.h"
#include "universe/universeposition.h"

class Buff;
class SpaceShip;
class Terrain;

// One damage component of an ability.
class AbilityDamage
{
public:
    // What an ability's damage formulas read about one hit: who (characters or ships), where
    // and when. A plain value: built for one evaluation on the evaluating thread.
    struct Context_t
    {
        Context_t();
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

        SharedPointer<CharacterBase> Caster;
        SharedPointer<CharacterBase> Target;
        SharedPointer<SpaceShip> FirstShip;
        SharedPointer<SpaceShip> SecondShip;
        SharedPointer<Entity> FurtherReference1;
        SharedPointer<Entity> FurtherReference2;
        SharedPointer<Terrain> TerrainReference;
        TIME Time{};
        double UniverseTime = 0.0;
        double FurtherValue = 0.0;
        UniversePositionHighPrecision_t Position1;
        UniversePositionHighPrecision_t Position2;
        UniversePositionHighPrecision_t Position3;
        VECTOR3<double, double, double> Direction1;
        VECTOR3<double, double, double> Direction2;
        VECTOR2<VECTOR3<long, long, long>, unsigned long> Address;
        bool Flag = false;
        unsigned long Counter = 1;
    };

    enum EAttitude : uint32_t { EAttitude_Friendly = 0, EAttitude_Hostile = 1, EAttitude_Other = 2 };

    virtual ~AbilityDamage() = default;
    // Whether this component lets the cast pick the player's current target.
    virtual bool UseForPlayerTargetSelection() const { return m_UseForPlayerTargetSelection; }
    // The radius of the damage for the hit described by the context; may append functions the
    // caller runs after it (least form: the fixed radius of the component).
    virtual double GetRadius(Context_t const&, std::vector<std::function<void()>>&, LockedEntities_t&) const
    {
        return m_Radius;
    }

    EAttitude m_Attitude = EAttitude_Other;
    WeakPointer<Buff const> m_Buff;
    bool m_UseForPlayerTargetSelection = true;
    double m_Radius = 0.0;
};

// One hit of a damage element on one target, as the ability, buff, terrain-effect and NPC entry
// points hand it to `CharacterBase::ApplyDamage`. A plain value built on the calling thread.
struct AbilityDamage_DamageDesc_t
{
    // Which scaling and modifier steps a hit goes through; ability damage passes all of them.
    enum EDamageScaling : uint32_t
    {
        EDamageScaling_None = 0,
        EDamageScaling_Level = 0x01,
        EDamageScaling_DamageFactor = 0x02,
        EDamageScaling_CauserBuffs = 0x04,
        EDamageScaling_CauserTalents = 0x08,
        EDamageScaling_TargetReduction = 0x10,
        EDamageScaling_TargetTalents = 0x40,
        EDamageScaling_TargetUnlimitedBuffs = 0x80,
        EDamageScaling_TargetLimitedBuffs = 0x100,
        EDamageScaling_All = 0x1DF,
    };

    SharedPointer<CharacterBase> m_Target;
    std::string m_DamageType;
    uint32_t m_Scaling = EDamageScaling_All;
    double m_CriticalChance = 0.0;      // fraction: 0.05 is 5 %
    bool m_DirectTarget = false;
    bool m_BuffOnly = false;            // "ApplyToBuffOnly": feeds buffs and triggers only
    double m_BuffDamageFactor = 1.0;    // "BuffDamageFactor"
    uint64_t m_Threat = 0;              // not read by damage resolution
    std::vector<std::pair<uint64_t, VECTOR3<double, double, double>>> m_TerrainEffects;
    bool m_Taunt = false;               // "Taunt"
    bool m_Interrupt = false;           // "InterruptCast"
    double m_ReviveFraction = 0.0;      // "ReviveHealthPercent" as a fraction; 0 for ordinary hits
    bool m_AIFlag = false;              // not read by damage resolution
    uint64_t m_TriggerFlags = 0;        // "TriggerFlags"
    double m_Amount = 0.0;              // > 0 damage, < 0 healing, +infinity kills
    bool m_Deferred = false;            // handed to a delayed-damage event (amount 0)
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

    struct RequiredBuff_t
    {
        bool m_OnCaster = false;
        uint32_t m_Stacks = 1;
        SharedPointer<Buff const> m_Buff;
    };

    struct Script_t
    {
        std::string m_Function;
        std::string m_TestFunction;
    };

    virtual ~Ability() = default;
    unsigned long GetID() const { return m_ID; }
    // Plug-in of the ability's scripts: the identifier with its lower 32 bits cleared.
    unsigned long GetPluginID() const { return m_ID & ~0xFFFFFFFFul; }

    unsigned long m_ID = 0;
    std::string m_Name;
    uint32_t m_Cooldown = 0;
    uint32_t m_GlobalCooldown = 0;
    uint32_t m_CastTime = 0;
    uint32_t m_Charges = 1;
    double m_Mana = 0.0;
    ETargetType m_TargetType = ETargetType_None;
    double m_MinHealth = 0.0;
    double m_MaxHealth = 1.0;
    bool m_Dead = false;
    bool m_AllowUseInVehicle = false;
    bool m_GlobalCooldownAfterCast = false;
    bool m_AllowUseInCombat = true;
    bool m_AllowUseInInstance = true;
    bool m_AllowClientPrediction = false;
    bool m_FixedCastTime = false;
    std::vector<RequiredBuff_t> m_RequiredBuffs;
    std::vector<SharedPointer<AbilityDamage>> m_Damages;
    std::vector<Script_t> m_Scripts;
};

class AbilityLoader
{
public:
    // Loads "data/abilities.xml" into the ability registry; the result is not examined.
    static void Initialize();

    // The definition, empty when there is none.
    static SharedPointer<Ability const> GetAbility(unsigned long id);
    static SharedPointer<Ability const> GetAbility(std::string const& name);
    // Adds or replaces a definition.
    static void Register(SharedPointer<Ability const> const& ability);
    static void ClearRegistry();
};

// The cast event of an ability use: one run, due after the cast time. Applying the cast's
// effects belongs to the ability code; until it lands a due cast only ends.
class TickEventCastAbility : public TickEvent
{
public:
    TickEventCastAbility(uint32_t castTimeMs, SharedPointer<Ability const> const& ability, SharedPointer<Player_t> const& caster,
                         SharedPointer<CharacterBase> const& target, uint32_t requestNumber);
    void OnCompleted() override {}
    void DoTickAction() override {}
    uint32_t GetType() const override { return 0; }

    SharedPointer<Ability const> m_Ability;
    WeakPointer<Player_t> m_Caster;
    WeakPointer<CharacterBase> m_Target;
    uint32_t m_RequestNumber;
    bool m_Immediate;
};
