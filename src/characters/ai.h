// NPC behaviour definitions ("data/ai.xml") and the movement strategies they own.
//
// `AI_Base::Initialize` fills the registries once on the start-up thread; afterwards they and
// every definition are read-only and may be read from any thread without a lock. Definitions are
// shared through `SharedPointer`; `AI_Base::Get` always answers a definition once initialized
// (unregistered identifiers resolve to `DefaultAI`). The movement strategies are stateless,
// const decision functions that NPC tick workers call concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/crossplatform.h"
#include "common/math.h"
#include "content/inventory.h"
#include "content/species.h"

class Character_t;
class Terrain;

// ---- movement strategies ----

class AI_Movement_Base
{
public:
    // Fixed tuning of the strategies (world units, units per second, milliseconds).
    static constexpr double BaseWalkingSpeed = static_cast<double>(0.8f);
    static constexpr double BaseStepLength = static_cast<double>(0.8f) / 20.0;
    static constexpr double FollowNoMoveDistanceSquared = 25.0;
    static constexpr double FollowFarDistanceSquared = 100.0;
    static constexpr double FollowNearSpeed = 3.5;
    static constexpr double FollowNearStep = 0.175;
    static constexpr double FollowFarSpeed = 6.0;
    static constexpr double FollowFarStep = 0.3;
    static constexpr double FollowArrivalDistance = 3.0;
    static constexpr double RushHomeSpeed = 8.0;
    static constexpr double RushHomeStep = 0.4;
    static constexpr double RushHomeMargin = 10.0;
    static constexpr double HomeArrivalDistance = 0.36;
    static constexpr double AtHomeDistance = 0.01;
    static constexpr double ShortApproachDistance = 0.5;
    static constexpr uint32_t LongDurationMs = 1000000;
    static constexpr uint32_t RecheckDurationMs = 1000;
    static constexpr uint32_t ShortApproachDurationMs = 50;

    virtual ~AI_Movement_Base();

    // Decides the next movement. The caller sets `durationMs` to 0 and `avoidOccupied` to true
    // before the call; outputs not named by a strategy keep what the caller put in them.
    virtual void GetMovement(double& speed, double& speedOverride, bool& moveToDestination,
                             VECTOR3<double, double, double>& destination, uint32_t& durationMs,
                             SharedPointer<Terrain> const& terrain, VECTOR3<double, double, double>& step,
                             double& arrivalDistance, bool& avoidOccupied, double wanderRadius,
                             VECTOR3<double, double, double> const& position,
                             VECTOR3<double, double, double> const& home, SharedPointer<Character_t> const& target,
                             bool verticalMovement) const = 0;
    // The facing (only the angle about the vertical axis is computed).
    virtual VECTOR3<float, float, float> GetRotation(VECTOR3<double, double, double> const& movement,
                                                     VECTOR3<double, double, double> const& fallback,
                                                     VECTOR3<float, float, float> const& current,
                                                     VECTOR3<float, float, float> const& rest,
                                                     SharedPointer<Character_t> const& target) const = 0;
};

// Follows a target; without one strolls at random around home and walks back from beyond the
// wander radius.
class AI_Movement_Default : public AI_Movement_Base
{
public:
    void GetMovement(double& speed, double& speedOverride, bool& moveToDestination,
                     VECTOR3<double, double, double>& destination, uint32_t& durationMs,
                     SharedPointer<Terrain> const& terrain, VECTOR3<double, double, double>& step,
                     double& arrivalDistance, bool& avoidOccupied, double wanderRadius,
                     VECTOR3<double, double, double> const& position, VECTOR3<double, double, double> const& home,
                     SharedPointer<Character_t> const& target, bool verticalMovement) const override;
    VECTOR3<float, float, float> GetRotation(VECTOR3<double, double, double> const& movement,
                                             VECTOR3<double, double, double> const& fallback,
                                             VECTOR3<float, float, float> const& current,
                                             VECTOR3<float, float, float> const& rest,
                                             SharedPointer<Character_t> const& target) const override;

    // Where a stroll's generator comes from: a fresh one seeded from the monotonic clock per
    // call. Tests put a seeded source here; set only while no NPC tick runs.
    static XOrShift_RNG_64 (*MakeGenerator)();
};

// Follows a target; without one walks straight back to its exact home point and stays.
class AI_Movement_StandStill : public AI_Movement_Base
{
public:
    void GetMovement(double& speed, double& speedOverride, bool& moveToDestination,
                     VECTOR3<double, double, double>& destination, uint32_t& durationMs,
                     SharedPointer<Terrain> const& terrain, VECTOR3<double, double, double>& step,
                     double& arrivalDistance, bool& avoidOccupied, double wanderRadius,
                     VECTOR3<double, double, double> const& position, VECTOR3<double, double, double> const& home,
                     SharedPointer<Character_t> const& target, bool verticalMovement) const override;
    VECTOR3<float, float, float> GetRotation(VECTOR3<double, double, double> const& movement,
                                             VECTOR3<double, double, double> const& fallback,
                                             VECTOR3<float, float, float> const& current,
                                             VECTOR3<float, float, float> const& rest,
                                             SharedPointer<Character_t> const& target) const override;
};

// Never moves and keeps its rest rotation.
class AI_Movement_Corpse : public AI_Movement_Base
{
public:
    void GetMovement(double& speed, double& speedOverride, bool& moveToDestination,
                     VECTOR3<double, double, double>& destination, uint32_t& durationMs,
                     SharedPointer<Terrain> const& terrain, VECTOR3<double, double, double>& step,
                     double& arrivalDistance, bool& avoidOccupied, double wanderRadius,
                     VECTOR3<double, double, double> const& position, VECTOR3<double, double, double> const& home,
                     SharedPointer<Character_t> const& target, bool verticalMovement) const override;
    VECTOR3<float, float, float> GetRotation(VECTOR3<double, double, double> const& movement,
                                             VECTOR3<double, double, double> const& fallback,
                                             VECTOR3<float, float, float> const& current,
                                             VECTOR3<float, float, float> const& rest,
                                             SharedPointer<Character_t> const& target) const override;
};

// ---- behaviour definitions ----

struct AIDialog_t
{
    struct DialogOption_t
    {
        bool m_StartEncounter = false;
        std::string m_Lua; // empty: no script call
    };
    std::map<std::string, std::vector<DialogOption_t>> m_Options; // text id -> options in file order
    std::string m_Start;
};

class AI_Base
{
public:
    // The built-in stand-still definition; the file cannot replace it.
    static constexpr uint64_t BUILTIN_STAND_STILL_ID = 4294967295ull;

    struct SoldItem_t
    {
        InventoryItem_t m_OfferedItem;
        std::vector<std::pair<uint64_t, uint16_t>> m_Requires; // (item, count), both non-zero
    };

    AI_Base(uint64_t id, std::unique_ptr<AI_Movement_Base> movementStrategy, std::vector<SoldItem_t> soldItems,
            std::set<uint64_t> taughtProfessions, std::set<std::string> repairTypes,
            std::vector<NPCAbilityInfo> abilities, std::vector<uint64_t> buffs,
            std::map<std::string, unsigned long> followerLimits, std::string role, bool ranged,
            std::unordered_set<std::string> questRumorTypes, bool disableSpeciesAbilities, bool disableSpeciesBuffs,
            Species::Immunity_t immunity, double defaultHealth, double healToEndCombatAt, AIDialog_t dialog,
            std::string getPhase, std::optional<PossibleLoot_t> loot);
    virtual ~AI_Base();

    // Builds `DefaultAI` and the built-in definition, then loads the file. False only when the
    // file cannot be read or parsed (the built-in definition stays registered).
    static bool Initialize(std::string const& path = "data/ai.xml");
    // The registered definition, else `DefaultAI` (empty before `Initialize`). The reference
    // stays valid for the run.
    static SharedPointer<AI_Base const> const& Get(unsigned long id);

    uint64_t m_ID = 0;
    std::unique_ptr<AI_Movement_Base> m_MovementStrategy;
    std::vector<SoldItem_t> m_SoldItems;
    std::set<uint64_t> m_TaughtProfessions;
    std::set<std::string> m_RepairTypes;
    std::vector<NPCAbilityInfo> m_Abilities;
    std::vector<uint64_t> m_Buffs;
    std::string m_Role;
    bool m_Ranged = false;
    bool m_DisableSpeciesAbilities = false;
    bool m_DisableSpeciesBuffs = false;
    std::unordered_set<std::string> m_QuestRumorTypes;
    std::map<std::string, unsigned long> m_FollowerLimits;
    Species::Immunity_t m_Immunity;
    double m_DefaultHealth = 1.0;
    double m_HealToEndCombatAt;
    AIDialog_t m_Dialog;
    std::string m_GetPhase;
    std::optional<PossibleLoot_t> m_Loot; // present: replaces the species' possible loot

    static std::map<uint64_t, SharedPointer<AI_Base const>> Elements;
    static SharedPointer<AI_Base const> DefaultAI;
    // Role -> (definitions, melee ones first; number of melee definitions).
    static std::map<std::string, std::pair<std::vector<SharedPointer<AI_Base const>>, uint64_t>> DungeonRoles;
};
