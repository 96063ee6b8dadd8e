// The entity tree: `Entity` (everything that carries buffs, cooldowns and value modifiers),
// `CharacterBase` (adds position, health, attitude, threat and combat state) and `Character_t`
// (the common part of NPCs and players). Concrete classes (NPC_t, Player_t, vehicles, space
// objects) build these bases and implement the pure operations.
//
// Locking: every entity has one default mutex taken from `Entity::Mutexes` (bank x 128 +
// (identifier & 127); players bank 1 by client identifier, NPCs bank 2 or their master's,
// ships bank 4, everything else entry 640). The members below, the buff map and the attached
// packets are read and changed only under the owner's default mutex; several entities are
// taken together with one MULTILOCK. Lock order: a column's character stripe, then entity
// default mutexes (one MULTILOCK), then `Entity::BuffUniqueMutex` innermost. Buff operations
// never send: packets and work on other entities are collected and run after the unlock.
// `m_OperationCounter` and `CurrentUniqueCastID` change atomically without a lock.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/crossplatform.h"
#include "common/math.h"
#include "common/mutex.h"
#include "content/achievement.h"
#include "quests/quest.h"
#include "terrain/terrainmodelposition.h"

class Ability;
class Alliance;
class AtomicPlayerActionPart;
class Buff;
class BuffTrigger;
class CharacterBuff;
class LuaVariableStored;
class InventoryItem_t;
class LootTable;
class NetworkPacket;
class NetworkPacketBuff;
class NPC_t;
class Party;
class Player_t;
class Terrain;
class TerrainEffect;
struct ModifyValueTalentBuffDesc_t;
struct AbilityDamage_DamageDesc_t;
struct UniversePositionHighPrecision_t;
class AbilityDamage;
class TerrainEffectType;

// Entity kinds (`Entity::GetEntityType`), also the kind half of a buff causer key.
enum EBuffCauser : int32_t
{
    EBuffCauser_NPC = 0,
    EBuffCauser_Player = 1,
    EBuffCauser_SpaceShip = 2,
    EBuffCauser_Vehicle = 3,
    EBuffCauser_Other = 255,
};

// Character types (`CharacterBase::GetType`); note that a vehicle is entity kind 3 but type 2.
enum ECharacterType : uint32_t
{
    ECharacterType_NPC = 0,
    ECharacterType_Player = 1,
    ECharacterType_Vehicle = 2,
};

// (causer kind, causer identifier); kinds compare as signed 32-bit, identifiers unsigned.
using BuffCauserID_t = std::pair<EBuffCauser, unsigned long>;
using BuffMap_t = std::map<BuffCauserID_t, std::map<unsigned long, SharedPointer<CharacterBuff>>>;
// The default quest identifier (all ones) means "no quest".
inline constexpr QuestID_t NO_QUEST_ID{};
using AtomicParts_t = std::vector<std::unique_ptr<AtomicPlayerActionPart>>;
using DeferredActions_t = std::vector<std::function<void()>>;

// 64-bit xorshift (13 left, 7 right, 17 left). A plain value: each job, tick or request makes
// its own, so a generator is never shared between threads.
class XOrShift_RNG_64
{
public:
    using result_type = uint64_t;
    // State = seed (1 when 0), then 20 steps are discarded.
    explicit XOrShift_RNG_64(uint64_t seed = 1);
    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return ~0ull; }
    // One step; the new state is the output.
    uint64_t operator()();
    // One step as a double in [0, 1): state x 2^-64, 0.9999999999999999 when that rounds to 1.
    // Every real draw goes through this: a canonical-real adaptor over this engine could
    // return 1.0.
    double GetDouble();
    uint64_t GetState() const { return m_State; }
    void SetState(uint64_t state) { m_State = state; }

private:
    uint64_t m_State;
};

// A generator seeded from the monotonic clock.
XOrShift_RNG_64 GetGoodFastRandomNumberGenerator();

class Entity;

// One loot group of a tagged character: the party's members and its loot rules.
struct LootGroupDesc_t
{
    std::set<uint64_t> m_Members;
    uint32_t m_LootMethod = 0;
    uint32_t m_LootQuality = 0;
    uint64_t m_LootMaster = ~0ull;
};

// The entities whose default mutexes the calling thread holds, handed down to modifier lookups
// and plug-in hooks.
struct LockedEntities_t
{
    std::set<SharedPointer<Entity>> Entities;
    bool ScriptCallsAllowed = true;
    bool ScriptCallRequested = false;

    // The calling thread's own record (created on its first use, gone with the thread).
    static thread_local LockedEntities_t Empty;
    // Empties the calling thread's `Empty` (releasing what it held), allows plug-in hooks again
    // and returns it; valid on this thread until its next call.
    static LockedEntities_t& None();
};

class Entity
{
public:
    using Mutexes_t = EntityMutexTable;
    using ModifierMap_t = std::unordered_map<std::string, std::pair<unsigned char, float>>;
    using ModifierList_t = std::vector<std::pair<unsigned char, float>>;
    // (modifiers of a definition, the buff's ability identifier, the value) -> modifiers that apply.
    using ModifierSelector_t = std::function<ModifierList_t(ModifierMap_t const&, unsigned long, double)>;
    using LimitedFunction_t = std::function<double(double)>;

    enum ECooldownType : uint32_t
    {
        ECooldownType_Global = 0,
        ECooldownType_Ability = 1,
        ECooldownType_Item = 2,
    };

    // Cast information of `GetCastProgress` / `GetCurrentCast`: the ability (0 none), its kind
    // (0 a plain cast, 4 channelled), milliseconds left and the fraction done (0..1; NaN when
    // nothing is cast). The default value is "no cast".
    struct CastProgress_t
    {
        uint64_t AbilityID = 0;
        uint32_t Kind = 0;
        int32_t RemainingMs = 0;
        double Progress = std::numeric_limits<double>::quiet_NaN();
    };

    // Modifier flag bits of buff definitions.
    static constexpr unsigned char MODIFIER_IS_PERCENT = 0x01;
    static constexpr unsigned char MODIFIER_IS_STACKABLE = 0x10;
    static constexpr unsigned char MODIFIER_LIMIT_TO_STORED_VALUE = 0x20;
    static constexpr unsigned char MODIFIER_LIMIT_TO_CAUSER = 0x40;

    Entity() = default;
    Entity(Entity const&) = delete;
    Entity& operator=(Entity const&) = delete;
    virtual ~Entity();

    // ---- the virtual interface, in slot order ------------------------------------------
    virtual EBuffCauser GetEntityType() const { return EBuffCauser_Other; }
    virtual bool CountAsPlayerForBuffDuration() const { return false; }
    virtual bool CountAsPlayerForAttackable() const { return false; }
    virtual bool IsImmuneToBuff(SharedPointer<Buff const> const&) const { return false; }
    virtual BuffMap_t const& GetBuffs() const = 0;
    virtual uint8_t GetLevelAsCauser(Entity const*) const { return 1; }
    virtual uint8_t GetLevelAsTarget(Entity const*) const { return 1; }
    virtual Entity* GetMasterOrSelf() const { return const_cast<Entity*>(this); }
    virtual double ModifyValueEquipment(SharedPointer<Entity> const& self, SharedPointer<Entity> const& causer,
                                        SharedPointer<Entity> const& target, std::string const& key, double value,
                                        unsigned long abilityID, TIME time, XOrShift_RNG_64& random,
                                        std::vector<ModifyValueTalentBuffDesc_t>& talentBuffs,
                                        DeferredActions_t& deferred, LockedEntities_t& locked);
    virtual double ModifyValueEquipment(SharedPointer<Entity> const& self, SharedPointer<Entity> const& causer,
                                        SharedPointer<Entity> const& target, std::vector<std::string> const& keys,
                                        double value, unsigned long abilityID, TIME time, XOrShift_RNG_64& random,
                                        std::vector<ModifyValueTalentBuffDesc_t>& talentBuffs,
                                        DeferredActions_t& deferred, LockedEntities_t& locked);
    virtual double ModifyValueEquipment(std::string const& key, double value);
    virtual double ModifyValueEquipment(std::vector<std::string> const& keys, double value);
    virtual double ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& other,
                                            std::string const& key, double value, TIME time) const;
    virtual double ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& other,
                                            std::vector<std::string> const& keys, double value, TIME time) const;
    virtual double ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& causer,
                                            SharedPointer<Entity> const& target, std::string const& key, double value,
                                            unsigned long abilityID, TIME time, XOrShift_RNG_64& random,
                                            std::vector<ModifyValueTalentBuffDesc_t>& talentBuffs,
                                            DeferredActions_t& deferred, LockedEntities_t& locked) const;
    virtual double ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& causer,
                                            SharedPointer<Entity> const& target, std::vector<std::string> const& keys,
                                            double value, unsigned long abilityID, TIME time, XOrShift_RNG_64& random,
                                            std::vector<ModifyValueTalentBuffDesc_t>& talentBuffs,
                                            DeferredActions_t& deferred, LockedEntities_t& locked) const;
    virtual SharedMutex* GetDefaultMutex() const { return &Mutexes.GetDefault(); }
    virtual CastProgress_t GetCastProgress(unsigned long, unsigned char, TIME const&) const { return CastProgress_t(); }
    virtual CastProgress_t GetCurrentCast(TIME const&) const { return CastProgress_t(); }
    virtual uint32_t GetCooldown(unsigned long, ECooldownType, TIME const&) const { return 0; }
    virtual unsigned long GetEntityID() const = 0;
    virtual void RecalculateStatsAndMaxHealthAndSend(SharedPointer<Entity> const&) {}
    virtual bool GetAIDoNotAttack() const;
    virtual bool GetAIDoNotHeal() const;
    virtual BuffMap_t& GetBuffs() = 0;
    virtual bool SetCooldownInternal(SharedPointer<Entity> const&, unsigned long, ECooldownType, TIME const&,
                                     uint32_t, unsigned long)
    {
        return false;
    }

    // ---- statics ----------------------------------------------------------------------
    static Mutexes_t Mutexes;
    static std::atomic<uint64_t> CurrentUniqueCastID;
    static BuffCauserID_t const INVALID_BUFF_CAUSER_ID;
    // (causer key, "MaxTargetsShareID") -> (target, definition id), oldest first. Guarded by
    // BuffUniqueMutex, which is taken inside an owner's default mutex and is innermost.
    using BuffUniqueMap_t =
        std::map<std::pair<BuffCauserID_t, std::string>, std::vector<std::pair<WeakPointer<Entity>, unsigned long>>>;
    static BuffUniqueMap_t BuffUniqueMap;
    static MUTEX BuffUniqueMutex;

    // ---- attached packets (the caller of Attach holds the entity's default mutex) -------
    static void AttachNetworkPacket(SharedPointer<NetworkPacket> const& packet, SharedPointer<Entity> const& entity);
    // Takes the entity's default mutex and sends to its audience (NPC: the column's
    // subscribers; player: itself, its party and nearby players; others: nobody).
    static void SendNetworkPacket(SharedPointer<NetworkPacket> const& packet, SharedPointer<Entity> const& entity);
    // Sends every attached packet to one new observer in attachment order (priority 3).
    void ReplayAttachedPackets(SharedPointer<Player_t> const& player) const;

    // ---- buff bookkeeping (owner's default mutex held) --------------------------------
    static BuffCauserID_t GetBuffCauserID(SharedPointer<Entity> const& causer, SharedPointer<Buff const> const& definition);
    static BuffCauserID_t GetOwnCauserID(Entity const& entity) { return {entity.GetEntityType(), entity.GetEntityID()}; }
    SharedPointer<CharacterBuff> GetBuff(BuffCauserID_t const& key, unsigned long id);
    SharedPointer<CharacterBuff> GetBuff(SharedPointer<Entity> const& causer, SharedPointer<Buff const> const& definition);
    bool HasBuff(SharedPointer<Buff const> const& definition);
    static void AddBuff(SharedPointer<Entity> const& owner, BuffCauserID_t const& key, SharedPointer<CharacterBuff> const& buff);
    static void AddBuff(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& causer,
                        SharedPointer<CharacterBuff> const& buff);
    void RemoveBuff(BuffCauserID_t const& key, unsigned long id);
    uint32_t RemoveBuffStacks(BuffCauserID_t const& key, unsigned long id, uint32_t n, TIME time);
    void RemoveUniqueBuff(BuffCauserID_t const& key, SharedPointer<CharacterBuff> const& buff) const;
    // Drops the unique registrations of every buff of a map that is being discarded.
    void Destruct(BuffMap_t const& buffs) const;
    SharedPointer<NetworkPacketBuff> GetBuffPacketSelf(AtomicParts_t& parts);
    SharedPointer<NetworkPacketBuff> GetRemoveBuffPacket(BuffCauserID_t const& key, unsigned long id, TIME time,
                                                         AtomicParts_t& parts);
    // Fills one element of a buff packet about this entity and, for linked players, the part.
    void WriteBuffElement(NetworkPacketBuff& packet, TIME time, BuffCauserID_t const& key, unsigned long buffID,
                          CharacterBuff const* buff, AtomicParts_t& parts);

    // ---- triggers ---------------------------------------------------------------------
    using BuffRemovals_t = std::map<std::pair<BuffCauserID_t, unsigned long>, unsigned long>;
    static SharedPointer<NetworkPacketBuff>
    TriggerBuffs(SharedPointer<Entity> const& causer, SharedPointer<Entity> const& owner, std::string const& event,
                 double amount, double factor, uint8_t level, unsigned long abilityID, uint64_t mask, TIME now,
                 XOrShift_RNG_64& random, AtomicParts_t& parts, std::set<CharacterBuff const*> const& excluded,
                 std::vector<std::pair<BuffCauserID_t, SharedPointer<CharacterBuff>>> const& extra);
    bool CheckBuffRequirements(SharedPointer<Entity> const& causer, SharedPointer<Buff const> const& definition,
                               BuffTrigger const& trigger, unsigned long abilityID, TIME now,
                               BuffRemovals_t& removals) const;

    // ---- value modifiers (owner's default mutex held) ---------------------------------
    static double ModifyValueBuff(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                  ModifierSelector_t const& selector, double value, TIME time, LimitedFunction_t& limited);
    static double ModifyValueBuff(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                  std::string const& key, double value, TIME time, LimitedFunction_t& limited);
    static double ModifyValueBuff(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                  std::vector<std::string> const& keys, double value, TIME time,
                                  LimitedFunction_t& limited);
    // The buff pass, then its limited modifiers (which draw on the buffs' stored values).
    static double ModifyValueBuffIncludeLimited(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                                ModifierSelector_t const& selector, double value, TIME time);
    static double ModifyValueBuffIncludeLimited(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                                std::string const& key, double value, TIME time);
    static double ModifyValueBuffIncludeLimited(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                                std::vector<std::string> const& keys, double value, TIME time);
    static double ModifyValueBuffOnlyUnlimited(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                               ModifierSelector_t const& selector, double value, TIME time);
    static double ModifyValueBuffOnlyLimited(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                             ModifierSelector_t const& selector, double value, TIME time);
    // Equipment, then talents, then buffs (unlimited, then limited) applied to the value.
    static double ModifyValueAll(SharedPointer<Entity> const& self, SharedPointer<Entity> const& causer,
                                 SharedPointer<Entity> const& target, std::vector<std::string> const& keys, double value,
                                 unsigned long abilityID, TIME time, XOrShift_RNG_64& random,
                                 std::vector<ModifyValueTalentBuffDesc_t>& talentBuffs, DeferredActions_t& deferred,
                                 LockedEntities_t& locked);
    // "Immortality" over equipment, talents and buffs is not 0 (NaN counts as immortal).
    static bool IsImmortal(SharedPointer<Entity> const& entity, TIME time);
    static double GetLevelScaling(std::string const& name);

    // ---- data ---------------------------------------------------------------------------
    std::map<std::string, SharedPointer<LuaVariableStored>> m_Data;
    std::map<std::string, SharedPointer<LuaVariableStored>> m_TemporaryData;
    std::vector<SharedPointer<NetworkPacket>> m_AttachedPackets;
};

class CharacterBase : public Entity
{
public:
    // How an NPC treats one particular character, overriding its usual view: `Attitude`
    // applies when `AttitudeSet` is non-zero, `Attackable` when `AttackableSet` is.
    struct AttitudeTowardsIndividual_t
    {
        uint32_t Attitude = 0;
        bool Attackable = true;
        int32_t AttitudeSet = 0;
        int32_t AttackableSet = 0;
    };
    // Per-character overrides of one NPC: the other character -> (it, (key text, override)
    // in the order they were added; only the last one counts).
    using IndividualAttitudeMap_t =
        std::map<CharacterBase const*, std::pair<WeakPointer<CharacterBase>,
                                                 std::vector<std::pair<std::string, AttitudeTowardsIndividual_t>>>>;
    using IndividualAttitudes_t = std::pair<SharedPointer<IndividualAttitudeMap_t>, SharedMutex*>;

    // Attitude snapshot of one character; two snapshots decide attitude and attackability.
    // Attitudes: 0 friendly, 1 neutral, 2 hostile. Kinds: 0 NPC, 1 player, anything else other.
    // A plain value once built, except the override map, read under its mutex held shared.
    struct AttitudeInfo_t
    {
        uint32_t CharacterKind = 2;
        uint64_t FactionID = 0;
        bool IsPlayer = false;
        uint64_t AttitudeFlags = 0;
        SharedPointer<std::map<uint64_t, std::pair<uint8_t, uint64_t>>> Reputation;
        uint32_t BaseAttitude = 0;
        CharacterBase const* Character = nullptr;
        SharedPointer<IndividualAttitudes_t> IndividualAttitudes;

        // The NPC view of this snapshot toward another: (attitude, attackable).
        std::pair<uint32_t, bool> GetNPCAttitude(AttitudeInfo_t const& other) const;
    };

    // Record of one non-friendly combat partner.
    struct InCombatWith_t
    {
        SharedPointer<CharacterBase> Character;
        uint64_t Threat = 0;
        bool ThreatCleared = false;
        TIME ThreatClearedTime{};
        std::vector<Achievement::EventInfo_t> Events;

        void OnEvent(std::string const& name) const;
        void OnEvent(std::string const& name, std::vector<uint8_t> const& data) const;
        void DefeatNPC(uint64_t speciesID) const;
    };

    // One row of the movement table.
    struct GetMaxSpeedAndAccelerationData_t
    {
        double Acceleration = 40.0;
        double SpeedFactor = 1.0;
        double AirSpeedFactor = 0.0;
        double SpeedOffset = 0.0;
    };

    // (first block, sizes in blocks, terrain, recorded value).
    using CombatObjectBox_t = std::tuple<VECTOR3<long, long, long>, VECTOR3<uint64_t, uint64_t, uint64_t>,
                                         WeakPointer<Terrain>, uint64_t>;
    using CombatObjects_t = std::map<std::string, std::map<uint64_t, std::vector<CombatObjectBox_t>>>;
    using QuestAreaLimits_t = std::map<uint64_t, std::vector<std::pair<uint16_t, VECTOR2<uint16_t, uint16_t>>>>;
    using LootGroupDesc_t = ::LootGroupDesc_t;
    // One item of loot offered to a player (characters/currentloot.h).
    struct CurrentLoot_t;

    CharacterBase(double scale, std::set<std::pair<unsigned long, unsigned short>>&& pairs,
                  std::map<unsigned long, unsigned long>&& taggers, std::map<unsigned long, LootGroupDesc_t>&& lootGroups);
    ~CharacterBase() override;

    unsigned long GetEntityID() const override { return GetID(); }

    // ---- virtual interface added here, in slot order -----------------------------------
    virtual SharedPointer<Terrain> GetTerrain() const = 0;
    virtual AttitudeInfo_t GetAttitudeInfo() = 0;
    virtual bool IsDead() const = 0;
    virtual VECTOR3<double, double, double> GetPositionDouble() const = 0;
    virtual VECTOR3<double, double, double> GetRotation() const = 0;
    virtual unsigned long const& GetID() const = 0;
    virtual uint64_t GetModel() const = 0;
    virtual VECTOR3<double, double, double> GetModelSizeInBlocks() const = 0;
    virtual std::set<uint64_t> const& GetCurrentPhases() const = 0;
    virtual bool ExistsInAllPhases() const = 0;
    virtual double GetDamageFactor(bool, unsigned long) = 0;
    virtual double GetDamageReductionFactor() const = 0;
    virtual double GetCriticalHitChance() const = 0;
    virtual double GetDamageGrowthFactor() const = 0;
    virtual uint64_t GetThreat(CharacterBase const* other) const;
    virtual double GetHealthRelative() const = 0;
    virtual ECharacterType GetType() const = 0;
    virtual double GetNpcHealthScalingByNumPlayersAttacking() = 0;
    virtual bool IsBeingRemoved() const = 0;
    virtual bool IsOnline() const { return !IsBeingRemoved(); }
    virtual SharedPointer<CharacterBase> GetCurrentTarget() const = 0;
    virtual bool IsInVehicle() const = 0;
    virtual unsigned long GetVehicleID() const = 0;
    virtual bool IsInteractingWithObject() const { return false; }
    virtual TerrainModelPosition_t GetInteractedModelPosition() const { return INVALID_INTERACTED_MODEL_POSITION; }
    virtual unsigned char GetInteractedModelSpot() const { return 0; }
    virtual bool SetInteractingWithObject(TerrainModelPosition_t const&, unsigned char) { return false; }
    virtual void SetNotInteractingWithObject() {}
    virtual uint64_t GetInstanceID() const = 0;
    virtual bool IsInCombat() const = 0;
    virtual void SetRotation(VECTOR3<double, double, double> const&, uint32_t) = 0;
    virtual bool CanBeInCombat() const = 0;
    virtual VECTOR3<double, double, double> GetHalfWidthsInternal() const = 0;
    virtual std::vector<SharedPointer<TerrainEffect>> GetCurrentAttackEffectsInternal(SharedPointer<CharacterBase> const& self,
                                                                                   TIME const& time) const;
    virtual void InterruptCast(SharedPointer<CharacterBase> const& self, TIME const& time) = 0;
    virtual void InCombatWithChanged() {}

    // ---- statics ------------------------------------------------------------------------
    static constexpr uint32_t InterruptCastMinCooldownMs = 8000;
    // Every field -1: no model.
    static constexpr TerrainModelPosition_t INVALID_INTERACTED_MODEL_POSITION = TerrainModelPosition_t::None();

    // Attitude of this character toward another: (0 friendly / 1 neutral / 2 hostile, may act).
    std::pair<uint32_t, bool> GetAttitude(CharacterBase* other);
    static std::pair<uint32_t, bool> GetAttitude(AttitudeInfo_t const& a, AttitudeInfo_t const& b);

    // ---- combat state (both characters' default mutexes held) ---------------------------
    static void AddInCombatWith(SharedPointer<CharacterBase> const& a, SharedPointer<CharacterBase> const& b);
    static std::pair<std::map<CharacterBase const*, InCombatWith_t>::iterator, bool>
    AddInCombatWith(NPC_t& npc, SharedPointer<CharacterBase> const& c);
    static bool WillStartCombat(SharedPointer<CharacterBase> const& actor, SharedPointer<CharacterBase> const& target);
    void ReplaceInCombatWith(std::map<CharacterBase const*, InCombatWith_t>&& replacement);
    static void EndCombatWith(SharedPointer<CharacterBase> const& a, SharedPointer<CharacterBase> const& b);
    // Entered with `lock` holding self; leaves it released.
    static void UpdateAlliesInCombat(SharedPointer<CharacterBase> const& self, Lockable& lock);

    // ---- loot rights (character_loot.cpp) ------------------------------------------------
    // Makes the player and the members of its party among `characters` taggers of `target`
    // (group key: the party identifier, all ones without party); the first key of a player
    // stays. Called with target's default mutex held; loot groups change under the party's mutex.
    static void TagCharacterForLoot(SharedPointer<CharacterBase> const& target, SharedPointer<Player_t> const& player,
                                    uint64_t groupKey, std::vector<SharedPointer<CharacterBase>> const& characters);

    // ---- buff effects, movement, quest areas ------------------------------------------
    static std::vector<SharedPointer<TerrainEffect>> GetCurrentBuffEffects(SharedPointer<CharacterBase> const& character,
                                                                          TIME time);
    static std::vector<GetMaxSpeedAndAccelerationData_t>
    GetMaxSpeedAndAccelerationData(SharedPointer<CharacterBase> const& character, TIME time);
    static std::pair<double, double> GetMaxAccelerationAndSpeed(uint64_t groundType, double speed, double airSpeed,
                                                                std::vector<GetMaxSpeedAndAccelerationData_t> const& table);
    static bool CheckLimitToQuestArea(SharedPointer<CharacterBase> const& character, TIME time);

    // ---- damage resolution (characters/character_damage*.cpp) ---------------------------
    // One record per description that a resolution applied (characters/character_damage.h).
    struct TargetDesc_t;
    // Work a resolution leaves to its caller: run in order after the caller's locks are released.
    struct ApplyDamageNoLock_t
    {
        DeferredActions_t Functions;
        // A plug-in hook was reached while running without locks: the caller repeats the whole
        // application later with locks.
        bool ScriptCallSkipped = false;
        // Go on although a hook was skipped (else the application stops and reports failure).
        bool AcceptSkippedScripts = false;
        void Run();
    };
    // Applies a batch of damage and healing descriptions. The caller holds the default mutexes
    // of every target, the causer, the subject and of the characters of `nearby`, `locked` and
    // `lockedPlayers`, and passes either the MULTILOCK that holds them (unlocked here, then the
    // after-effects run on this thread before the return) or a collector that receives the
    // after-effects job and the deferred functions. Inside, only an instance stripe and the
    // quest registry's shared lock are taken.
    static void ApplyDamage(std::vector<AbilityDamage_DamageDesc_t> const& descriptions,
                            std::vector<SharedPointer<CharacterBase>> const& nearby,
                            std::vector<SharedPointer<CharacterBase>> const& locked,
                            std::map<uint64_t, SharedPointer<Player_t>> const& lockedPlayers,
                            SharedPointer<CharacterBase> const& causer, SharedPointer<CharacterBase> const& subject,
                            MULTILOCK* lock, unsigned long sourceID, unsigned short damageFlags,
                            SharedPointer<Terrain> const& terrain, TIME time, SharedPointer<Buff const> const& targetBuff,
                            unsigned int targetBuffStacks, SharedPointer<Buff const> const& selfBuff,
                            unsigned int selfBuffStacks, unsigned short damageIndex, unsigned long instanceID,
                            short levelOffset, SharedPointer<CharacterBase> const& damageFactorCharacter,
                            ApplyDamageNoLock_t* collector, bool alsoDead);

    // ---- applying ability, buff and terrain-effect damage (characters/character_abilitydamage.cpp)
    // One component of an ability: checks caster and target, locks everything the hit may
    // touch (caster and target; then the nearby characters and players in combat; then again
    // after the deferred work), lets the component choose its hits unless `descs` holds hits
    // chosen earlier, splits off delayed hits and travelling damage into tick events and hands
    // the rest to ApplyDamage. A collector (`noLock`) means the caller holds the locks: nothing
    // is locked and the work that needs other locks is appended to it. False when refused.
    static bool ApplyAbilityDamage(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& caster,
                                   SharedPointer<Ability const> const& ability, uint16_t damageIndex,
                                   std::vector<AbilityDamage_DamageDesc_t> const& descs, TIME time, bool allowStartCombat,
                                   bool checkAI, int16_t levelOffset, bool ignoreStats, bool allowDeadCauser,
                                   bool allowDeadTarget, ApplyDamageNoLock_t* noLock, bool interactionCast);
    // One step of travelling damage, from the stored positions and the characters hit so far.
    static bool ApplyAbilityDamage(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& caster,
                                   SharedPointer<Ability const> const& ability, uint16_t damageIndex, TIME time,
                                   uint32_t elapsedMs, UniversePositionHighPrecision_t const& casterPosition,
                                   UniversePositionHighPrecision_t const& targetPosition,
                                   VECTOR3<double, double, double> const& direction,
                                   std::set<CharacterBase*> const& hitCharacters, uint64_t damageID, bool allowStartCombat,
                                   int16_t levelOffset, bool ignoreStats, bool interactionCast);
    // One amount on behalf of a buff; with `requireActiveBuff` only while the buff is still on
    // the target from that causer.
    static bool ApplyBuffDamage(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& causer,
                                double amount, uint64_t scaling, std::string const& damageType,
                                SharedPointer<Buff const> const& buff, bool requireActiveBuff);
    // A terrain effect's plain damage on one character (causer may be empty: no owner).
    static bool ApplyTerrainEffectDamage(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& causer,
                                         double amount, uint64_t scaling, std::string const& damageType,
                                         uint64_t effectID, VECTOR3<double, double, double> const& position,
                                         VECTOR3<double, double, double> const& direction, uint32_t attitude,
                                         SharedPointer<Buff const> const& buff, uint32_t buffStacks,
                                         SharedPointer<Buff const> const& selfBuff, uint32_t selfBuffStacks,
                                         uint16_t damageIndex, std::function<bool()> const& condition);
    // A terrain effect's damage component around the effect, its owner as caster.
    static bool ApplyTerrainEffectDamage(SharedPointer<TerrainEffectType const> const& effectType, uint64_t effectID,
                                         VECTOR3<double, double, double> const& position,
                                         VECTOR3<double, double, double> const& direction,
                                         SharedPointer<CharacterBase> const& causer, AbilityDamage const* component,
                                         std::vector<AbilityDamage_DamageDesc_t> const& descs, TIME time);
    // One step of a terrain effect's travelling component.
    static bool ApplyTerrainEffectDamage(SharedPointer<TerrainEffectType const> const& effectType, uint64_t effectID,
                                         VECTOR3<double, double, double> const& position,
                                         VECTOR3<double, double, double> const& direction,
                                         SharedPointer<CharacterBase> const& causer, AbilityDamage const* component,
                                         TIME time, uint32_t elapsedMs, UniversePositionHighPrecision_t const& origin,
                                         std::set<CharacterBase*> const& hitCharacters, uint64_t damageID);
    // Whether a terrain effect of `attitude` (0 friendly, 1 hostile) may touch the target: the
    // attitude toward the owner and the protection of followers, or without owner the side
    // against the players. Both default mutexes held.
    static bool TerrainEffectMayHit(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& causer,
                                    uint32_t attitude);

    // ---- data (declaration order fixed) ------------------------------------------------
    CombatObjects_t m_CombatObjects;
    std::map<uint64_t, std::vector<SharedPointer<TerrainEffect>>> m_CombatEffects;
    double m_Scale;
    QuestAreaLimits_t m_LimitToQuestAreas;
    std::set<std::pair<unsigned long, unsigned short>> m_QuestSpawnPairs;
    std::map<CharacterBase const*, InCombatWith_t> m_InCombatWith;
    std::map<CharacterBase const*, WeakPointer<CharacterBase>> m_AlliesInCombat;
    std::map<unsigned long, unsigned long> m_Taggers;
    std::map<unsigned long, LootGroupDesc_t> m_LootGroups;
    unsigned long m_DamagePacketCounter = 0;
};

class Character_t;

// Marks a character as in use by a running operation; move-only.
class CharacterOperation_t
{
public:
    CharacterOperation_t() = default;
    CharacterOperation_t(CharacterOperation_t const&) = delete;
    CharacterOperation_t& operator=(CharacterOperation_t const&) = delete;
    CharacterOperation_t(CharacterOperation_t&& other) noexcept;
    CharacterOperation_t& operator=(CharacterOperation_t&& other) noexcept;
    ~CharacterOperation_t();

    SharedPointer<Character_t> const& GetCharacter() const { return m_Character; }

private:
    friend class Character_t;
    void End() noexcept;
    SharedPointer<Character_t> m_Character;
};

class Character_t : public CharacterBase
{
public:
    enum ETargetOfAbilityTargetType : uint32_t
    {
        ETargetOfAbilityTargetType_NPC = 0,
        ETargetOfAbilityTargetType_Player = 1,
        ETargetOfAbilityTargetType_None = 2,
    };

    using CharacterBase::CharacterBase;
    ~Character_t() override;

    virtual uint64_t GetSpeciesID() const = 0;
    virtual std::pair<uint64_t, uint64_t> GetVariation() const = 0;
    virtual SharedPointer<Party> GetParty() const;
    virtual SharedPointer<Alliance> GetAlliance() const;
    virtual void SetActualMovement(VECTOR3<float, float, float> const&) = 0;
    virtual VECTOR3<double, double, double> const& GetPosition() const = 0;
    virtual void SetPosition(VECTOR3<double, double, double> const&) = 0;
    virtual void SetVehicle(unsigned long vehicleID, uint8_t seat) = 0;
    virtual VECTOR3<float, float, float> const& GetActualMovement() const = 0;
    virtual uint64_t GetMaxNumFollowers(std::string const& category) const = 0;

    static CharacterOperation_t BeginOperation(SharedPointer<Character_t> const& character);

    // ---- loot rolls and hand-out (character_loot.cpp) -------------------------------------
    // None of these takes a lock: rolls run under the locks of the kill, the hand-out while the
    // holder's loot request holds the holder and the player's edit mutex.
    using LootTables_t = std::vector<std::pair<SharedPointer<LootTable const>, std::vector<std::pair<unsigned short, double>>>>;
    using PersonalLoot_t = std::map<uint64_t, std::vector<InventoryItem_t>>;
    using GroupItems_t = std::vector<std::pair<InventoryItem_t, uint64_t>>;
    using GroupLoot_t = std::map<uint64_t, GroupItems_t>;
    using ChangedSlots_t = std::set<VECTOR2<uint8_t, uint16_t>>;
    // Takes one window entry's item out of its holder's list (made by the holder).
    using LootStore_t = std::function<void(SharedPointer<Player_t> const&, std::function<void(InventoryItem_t&)> const&)>;
    // Loot states: the bag number of the item packets of a loot window.
    static constexpr uint8_t LOOT_STATE_OWN = 101;
    static constexpr uint8_t LOOT_STATE_UNASSIGNED = 103;
    static constexpr uint8_t LOOT_STATE_UNASSIGNED_MASTER = 104;
    static constexpr uint8_t LOOT_STATE_RECEIVED = 105;
    static constexpr uint32_t LOOT_ERROR_NOT_ALL_STORED = 1100;

    // The data word of rolled equipment; advances `rng` once. `source` is an
    // `ItemEquipment::EItemSource`.
    static uint16_t RollEquipmentData(std::string const& encounterName, uint8_t lootLevel, uint8_t lootGrade,
                                      XOrShift_RNG_64& rng, uint32_t source);
    // Rolls every table once for the player; appends to `personal` and (owner all ones) `groupItems`.
    static void CreateLoot(LootTables_t const& tables, SharedPointer<Player_t> const& player, uint8_t lootLevel,
                           uint8_t lootGrade, uint32_t source, std::string const& encounterName,
                           LootGroupDesc_t const* group, XOrShift_RNG_64& rng, std::vector<InventoryItem_t>& personal,
                           GroupItems_t& groupItems);
    // Stores what fits of `item` in the player's bags; the item keeps the rest (less what a
    // carry limit forbids). What was stored is merged into `stored`.
    static void StoreLootFunc(ChangedSlots_t& changed, std::vector<InventoryItem_t>& stored,
                              SharedPointer<Player_t> const& player, InventoryItem_t& item);
    static void GetLoot(SharedPointer<Player_t> const& player, PersonalLoot_t& lists, bool takeAll,
                        std::function<LootStore_t(uint64_t)> const& factory, ChangedSlots_t& changed,
                        std::vector<InventoryItem_t>& stored, std::vector<CurrentLoot_t>& window, bool& hasLoot,
                        bool& itemsLeft);
    static void GetLoot(SharedPointer<Player_t> const& player, GroupLoot_t& lists, bool takeAll,
                        std::function<LootStore_t(uint64_t, uint64_t)> const& factory,
                        std::map<unsigned long, unsigned long> const& taggers,
                        std::map<unsigned long, LootGroupDesc_t> const& groups, ChangedSlots_t& changed,
                        std::vector<InventoryItem_t>& stored, std::vector<CurrentLoot_t>& window, bool& hasLoot,
                        bool& itemsLeft);
    // Installs the window on the player and sends it (at most 256 entries), error 1100 when
    // take-all left items, then the received notices.
    static void GetLootFinalize(SharedPointer<Player_t> const& player, bool takeAll,
                                std::vector<InventoryItem_t> const& stored, std::vector<CurrentLoot_t>& window,
                                uint32_t replyNumber);

    // Followers (AddFollower / CheckFollowerCount take the default mutex themselves).
    bool AddFollower(uint64_t id, std::vector<std::string> const& categories);
    bool RemoveFollower(uint64_t id);
    void CheckFollowerCount();
    uint64_t GetAvailableFollowerCount(std::string const& category);
    uint64_t GetAvailableFollowerCount(std::vector<std::string> const& categories);

    // The answer to a player's request to use an ability.
    static void TargetOfAbility(SharedPointer<Player_t> const& player, unsigned long targetId,
                                ETargetOfAbilityTargetType targetKind, unsigned long abilityId, unsigned int requestNumber,
                                bool allowRetry);

    std::atomic<int64_t> m_OperationCounter{0};
    std::map<std::string, std::set<uint64_t>> m_Followers;
};
