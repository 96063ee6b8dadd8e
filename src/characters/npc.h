// Non-player characters. Start-up hands the next free NPC identifier to `Initialize`; the
// world globals save reads `IdCounter` (it also numbers vehicles).
//
// So far the least of an NPC that the entity, buff, combat and follower code needs: its
// identity, master, flags, species, position, attitude and buff map, and the identifier
// registry. The NPC's state is guarded by its default mutex (entry 256 + (id & 127) of
// `Entity::Mutexes`, or its master's); the registry by its own shared mutex, taken inside.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "characters/character.h"
#include "terrain/terrain.h"

class AnimatedModel;
class Species;
class FileBase_t;
class TerrainInstance;
class ReadOnlyFileBase_t;

class NPC_t : public Character_t
{
public:
    static constexpr uint64_t FLAG_ATTITUDE_MASK = 0x3;
    static constexpr uint64_t FLAG_ATTITUDE_FRIENDLY = 0;
    static constexpr uint64_t FLAG_ATTITUDE_NEUTRAL = 1;
    static constexpr uint64_t FLAG_ATTITUDE_HOSTILE = 2;
    static constexpr uint64_t FLAG_TYPE_MASK = 0xC;
    static constexpr uint64_t FLAG_TYPE_NORMAL = 0;
    static constexpr uint64_t FLAG_TYPE_ELITE = 4;
    static constexpr uint64_t FLAG_TYPE_BOSS = 8;
    static constexpr uint64_t FLAG_TYPE_WEAK = 12;
    static constexpr uint64_t FLAG_IS_RARE = 0x10;
    static constexpr uint64_t FLAG_HAS_SPECIAL_NAME = 0x20;
    static constexpr uint64_t FLAG_IS_VENDOR = 0x40;
    static constexpr uint64_t FLAG_IS_IN_DUNGEON = 0x80;
    static constexpr uint64_t NetworkFlagHasLoot = 0x100;
    static constexpr uint64_t NetworkFlagMasterIsPlayer = 0x400;
    static constexpr uint64_t NetworkFlagIsInCombat = 0x800;
    static constexpr uint64_t NetworkFlagShowInHUD = 0x1000;
    static constexpr uint64_t FLAG_HELP_INSTANCE_GROUP_ACTIVE = 0x10000;
    static constexpr uint64_t FLAG_HELP_INSTANCE_GROUP_PASSIVE = 0x20000;
    static constexpr uint64_t FLAG_HELP_INSTANCE_GROUP = 0x30000;
    static constexpr uint64_t FLAG_UNATTACKABLE_ALL = 0x40000;
    static constexpr uint64_t FLAG_CLONE_MASTER_LOOK = 0x80000;
    static constexpr uint64_t FLAG_DESPAWN_AFTER_TIME = 0x100000;
    static constexpr uint64_t FLAG_ALLOW_NPC_ATTACK = 0x1000000;
    static constexpr uint64_t FLAG_TEMPORARY_CHANGE = 0x2000000;
    static constexpr uint64_t FLAG_UNATTACKABLE_BY_PLAYER = 0x8000000;
    // The bits of the flag word that clients see as attitude.
    static constexpr uint64_t NPC_ATTITUDE_FLAGS_MASK = 0x8040003;

    static constexpr uint8_t MASTER_FLAG_DESPAWN_ON_MASTER_DEATH = 1;
    static constexpr uint8_t MASTER_FLAG_DESPAWN_ON_MASTER_OUT_OF_COMBAT = 2;
    static constexpr uint8_t MASTER_FLAG_FOLLOW_MASTER_STATE = 4;
    static constexpr uint8_t MASTER_FLAG_OWN_COMBAT_STATE = 8;

    static constexpr uint64_t TEMPORARY_NPC_ID_OFFSET = 0x8000000000000000ull;
    static constexpr uint64_t DEFAULT_QUEST_PHASE = ~0ull;
    static constexpr int32_t NO_ELAPSED_COUNTER = std::numeric_limits<int32_t>::min();

    using CurrencyAmounts_t = std::map<uint64_t, std::unordered_map<std::string, unsigned long>>;

    // A bare NPC with every member at its default (tests and helpers that need no species).
    explicit NPC_t(unsigned long id, double scale = 1.0);
    // The NPC as the creation paths build it. Maps and sets are taken by move. elapsedCounter
    // NO_ELAPSED_COUNTER and lastTick 0 mean none; the despawn delay is capped at 0x7FFFFFFF.
    NPC_t(unsigned long id, SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
          std::string const& name, unsigned long species, AnimatedModel const& model,
          std::pair<unsigned long, unsigned long> const& variation, unsigned long faction, double healthRelative,
          double healthFactor, unsigned int displayValue, VECTOR3<double, double, double> const& position,
          VECTOR3<double, double, double> const& homePosition, double yaw, SharedPointer<Character_t> const& master,
          unsigned char masterFlags, unsigned char minLevel, unsigned char maxLevel, signed char levelOffset,
          unsigned long flags, TerrainQuestSpawnInfo::NpcQuestInfoMap_t&& questInfo, PersonalLoot_t&& personalLoot,
          GroupLoot_t&& groupLoot, CurrencyAmounts_t&& currencies, std::map<unsigned long, unsigned long>&& lootRights,
          std::map<unsigned long, LootGroupDesc_t>&& lootGroups, int elapsedCounter, unsigned int despawnDelay,
          unsigned int respawnThreshold, std::set<unsigned long>&& defaultPhases,
          std::set<unsigned long>&& currentPhases, unsigned long aiId, unsigned long instance,
          unsigned long encounterIndex, std::set<std::pair<unsigned long, unsigned short>>&& pairs, double scale,
          unsigned long lastTick);
    ~NPC_t() override;

    static void Initialize(uint64_t nextId) { IdCounter.exchange(nextId); }
    // The last permanent identifier handed out (creation takes the incremented value).
    static std::atomic<uint64_t> IdCounter;
    static std::atomic<uint64_t> TemporaryIdCounter;
    // Raises IdCounter to at least `id` (a loaded permanent NPC), never lowering it.
    static void RaiseIdCounter(uint64_t id);

    // ---- registry ----
    static SharedPointer<NPC_t> GetNpcByID(uint64_t id);
    // Inserts the NPC unless its identifier is registered already (the entry there stays);
    // true when inserted.
    static bool AddToIdMap(SharedPointer<NPC_t> const& npc);
    // Erases the registry entry of the NPC's identifier when it holds this NPC.
    void RemoveFromIdMap() const;
    static std::size_t GetIdMapSize();
    // Takes the NPC's default mutex and deletes it at once: leaves its master's followers and
    // the registry.
    static void ForceDeletion(SharedPointer<NPC_t> const& npc, bool);
    // An evading NPC forgets its fight: script data, taggers, loot groups and attached packets.
    // The caller holds the NPC's default mutex.
    static void ClearOnEvade(SharedPointer<NPC_t> const& npc);
    // The players that see the NPC (the subscribers of its column) and the description that a
    // new observer receives, followed by the attached packets.
    std::vector<SharedPointer<Player_t>> GetSubscribedPlayers() const;
    void SendNpcInfo(SharedPointer<Player_t> const& player) const;

    SharedMutex* GetMutex() const { return GetDefaultMutex(); }
    static SharedMutex* GetMutex(unsigned long npcId) { return &Mutexes.Get(LockStripes::EntityBankNPCs, npcId); }
    SharedPointer<CharacterBase> GetMaster() const { return m_Master.GetShared(); }
    void SetMaster(SharedPointer<CharacterBase> const& master) { m_Master = master; }

    // ---- the entity interface ----
    EBuffCauser GetEntityType() const override { return EBuffCauser_NPC; }
    bool CountAsPlayerForBuffDuration() const override;
    bool CountAsPlayerForAttackable() const override;
    BuffMap_t const& GetBuffs() const override { return m_Buffs; }
    BuffMap_t& GetBuffs() override { return m_Buffs; }
    // The level shown: a follower's master's, else the other side's (50 without one), held in
    // [m_MinLevel, m_MaxLevel], moved by m_LevelOffset and kept within 1..255.
    uint8_t GetLevelAsCauser(Entity const* target) const override;
    uint8_t GetLevelAsTarget(Entity const* causer) const override;
    Entity* GetMasterOrSelf() const override;
    SharedMutex* GetDefaultMutex() const override;
    SharedPointer<Terrain> GetTerrain() const override;
    AttitudeInfo_t GetAttitudeInfo() override;
    bool IsDead() const override { return m_Dead; }
    VECTOR3<double, double, double> GetPositionDouble() const override { return m_Position; }
    VECTOR3<double, double, double> GetRotation() const override { return m_Rotation; }
    unsigned long const& GetID() const override { return m_ID; }
    uint64_t GetModel() const override { return 0; }
    VECTOR3<double, double, double> GetModelSizeInBlocks() const override { return {1.0, 2.0, 1.0}; }
    std::set<uint64_t> const& GetCurrentPhases() const override { return m_Phases; }
    bool ExistsInAllPhases() const override { return false; }
    double GetDamageFactor(bool, unsigned long) override { return 1.0; }
    double GetDamageReductionFactor() const override { return 1.0; }
    double GetCriticalHitChance() const override { return 0.0; }
    double GetDamageGrowthFactor() const override { return 1.0; }
    double GetHealthRelative() const override { return m_HealthRelative; }
    ECharacterType GetType() const override { return ECharacterType_NPC; }
    double GetNpcHealthScalingByNumPlayersAttacking() override { return 1.0; }
    bool IsBeingRemoved() const override { return m_BeingRemoved.load(); }
    SharedPointer<CharacterBase> GetCurrentTarget() const override { return SharedPointer<CharacterBase>(); }
    bool IsInVehicle() const override { return false; }
    unsigned long GetVehicleID() const override { return ~0ul; }
    uint64_t GetInstanceID() const override { return m_InstanceID; }
    bool IsInCombat() const override;
    // The character that taunted the NPC has the largest threat.
    uint64_t GetThreat(CharacterBase const* other) const override;
    void SetRotation(VECTOR3<double, double, double> const& rotation, uint32_t) override { m_Rotation = rotation; }
    bool CanBeInCombat() const override { return !m_Dead; }
    VECTOR3<double, double, double> GetHalfWidthsInternal() const override { return m_HalfWidths; }
    void InterruptCast(SharedPointer<CharacterBase> const&, TIME const&) override {}
    uint64_t GetSpeciesID() const override { return m_SpeciesID; }
    std::pair<uint64_t, uint64_t> GetVariation() const override { return {0, 0}; }
    void SetActualMovement(VECTOR3<float, float, float> const& movement) override { m_Movement = movement; }
    VECTOR3<double, double, double> const& GetPosition() const override { return m_Position; }
    void SetPosition(VECTOR3<double, double, double> const& position) override { m_Position = position; }
    void SetVehicle(unsigned long, uint8_t) override {}
    VECTOR3<float, float, float> const& GetActualMovement() const override { return m_Movement; }
    // The behaviour definition's limit for the category, else the species', else 0.
    uint64_t GetMaxNumFollowers(std::string const& category) const override;
    // Loot hand-out: accessors to one entry of the NPC's personal loot (of the player who calls
    // it) or of a group's loot, doing nothing once the loot counter moved on (the loot was
    // cleared). The accessor takes the NPC's and the player's default mutexes together.
    static std::function<LootStore_t(uint64_t)> GetPersonalLootAccessorFactory(SharedPointer<NPC_t> const& npc);
    static std::function<LootStore_t(uint64_t, uint64_t)> GetGroupLootAccessorFactory(SharedPointer<NPC_t> const& npc);

    // ---- creation (characters/npc_create.cpp) ----
    // Each path looks the species and its model up (none: empty result, no identifier drawn),
    // builds the NPC, applies the species' and behaviour's buffs, queues the plug-in hook and
    // registers the NPC in the identifier map. Placing it in its column is the caller's step.
    // A new permanent NPC from a spawn description: both phase sets are `phases`, or
    // {DEFAULT_QUEST_PHASE} when it is empty; FLAG_DESPAWN_AFTER_TIME is cleared.
    static SharedPointer<NPC_t> CreateNPC(SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
                                          std::string const& name, unsigned long species,
                                          std::pair<unsigned long, unsigned long> const& variation,
                                          unsigned long faction, double relativeHealth, double healthFactor,
                                          unsigned int displayValue, VECTOR3<double, double, double> const& position,
                                          double yaw, unsigned char minLevel, unsigned char maxLevel,
                                          signed char levelOffset, unsigned long flags,
                                          TerrainQuestSpawnInfo::NpcQuestInfoMap_t const& questInfo,
                                          std::set<unsigned long> const& phases, unsigned long aiId,
                                          unsigned long instanceId, unsigned long encounterIndex);
    enum ENPCMasterDependency : uint32_t
    {
        ENPCMasterDependency_Full = 0,
        ENPCMasterDependency_State = 1,
        ENPCMasterDependency_None = 2,
    };
    // A temporary NPC (never saved): identifier TemporaryIdCounter + 1 + TEMPORARY_NPC_ID_OFFSET;
    // despawnMs / 50 ticks of life when that is not 0 (FLAG_DESPAWN_AFTER_TIME set), else 1200.
    static SharedPointer<NPC_t> CreateTemporaryNPC(
        SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column, std::string const& name,
        unsigned long species, std::pair<unsigned long, unsigned long> const& variation, unsigned long faction,
        double relativeHealth, double healthFactor, unsigned int displayValue,
        VECTOR3<double, double, double> const& position, double yaw, SharedPointer<Character_t> const& master,
        bool despawnOnMasterDeath, unsigned long flags, TerrainQuestSpawnInfo::NpcQuestInfoMap_t const& questInfo,
        unsigned long aiId, unsigned long instanceId, unsigned long encounterIndex, bool despawnOnMasterOutOfCombat,
        unsigned long despawnMs, ENPCMasterDependency dependency, QuestAreaLimits_t&& characterMap,
        std::set<std::pair<unsigned long, unsigned short>>&& pairSet);
    // Reads one record at the file's position (see WriteToFile) and builds the NPC; empty when
    // the record is bad or its species or model is missing. `status` tells the two apart: a bad
    // record leaves the file position undefined, a missing species leaves it after the record.
    enum ERecordStatus : uint32_t
    {
        ERecordStatus_Loaded = 0,
        ERecordStatus_Skipped = 1, // read whole, but its species or model is missing
        ERecordStatus_Bad = 2,     // cut, or a count or length that cannot fit
    };
    static SharedPointer<NPC_t> CreateNPC(SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
                                          ReadOnlyFileBase_t& file, unsigned version, unsigned long instanceId,
                                          ERecordStatus* status = nullptr);
    // Writes the NPC's record (file version 10); false when a write fails or is short. Script
    // variables too long to store are left out. Caller holds GetMutex().
    bool WriteToFile(FileBase_t& file) const;
    static constexpr uint64_t MAX_VARIABLE_NAME_LENGTH = 1024;
    static constexpr uint64_t MAX_VARIABLE_VALUE_LENGTH = 1048576;
    static constexpr uint32_t MAX_CURRENCY_NAME_LENGTH = 512;
    // The steps after construction shared by every path: the species' and behaviour's buffs.
    static void FinishCreation(SharedPointer<NPC_t> const& npc, Species const& species);

    std::string m_Name;
    std::pair<uint64_t, uint64_t> m_Variation{0, 0};
    uint8_t m_MovementKind = 0;
    uint64_t m_AIID = ~0ull;
    Terrain::ChunkContainer_t* m_Column = nullptr;
    TerrainQuestSpawnInfo::NpcQuestInfoMap_t m_QuestInfo;

    // ---- per-character attitude overrides (guarded by ReplaceAttitudeMutexes[id & 127]) ----
    static NPCReplaceAttitudeMutexTable ReplaceAttitudeMutexes;
    SharedMutex& GetReplaceAttitudeMutex() const { return ReplaceAttitudeMutexes.ForId(m_ID); }
    // Adds an override toward one character under a key text; the latest added counts.
    void ReplaceForPlayer(SharedPointer<CharacterBase> const& character, std::string const& key,
                          AttitudeTowardsIndividual_t const& attitude);
    // Removes the overrides of that key text toward the character.
    void UndoReplaceForPlayer(CharacterBase const* character, std::string const& key);

    // ---- state (guarded by the default mutex) ----
    unsigned long const m_ID;
    WeakPointer<CharacterBase> m_Master;
    uint64_t m_Flags = 0;
    // Flag byte of the NPC record: bit 7 keeps the NPC out of encounter member lists.
    uint8_t m_FlagByte = 0;
    uint64_t m_SpeciesID = 0;
    uint64_t m_FactionID = 0;
    uint32_t m_BaseAttitude = 2; // toward players: 0 friendly, 1 neutral, 2 or 3 hostile
    int64_t m_EncounterIndex = -1;   // its encounter in its instance, -1 none
    WeakPointer<CharacterBase> m_Taunter;
    uint8_t m_MinLevel = 1;
    uint8_t m_MaxLevel = 255;
    int8_t m_LevelOffset = 0;
    double m_HealthRelative = 1.0;
    // Health threshold of the current behaviour rule (set with the rule by the behaviour
    // tick); NaN while the rule has none. At or above it nobody may attack the NPC.
    double m_BehaviourHealthThreshold = std::numeric_limits<double>::quiet_NaN();
    bool m_Dead = false;
    std::atomic<bool> m_BeingRemoved{false};
    VECTOR3<double, double, double> m_Position{};
    VECTOR3<double, double, double> m_Rotation{};
    VECTOR3<float, float, float> m_Movement{};
    VECTOR3<double, double, double> m_HalfWidths{0.5, 1.0, 0.5};
    SharedPointer<Terrain> m_Terrain;
    uint64_t m_InstanceID = ~0ull;
    std::set<uint64_t> m_Phases;
    BuffMap_t m_Buffs;
    SharedPointer<IndividualAttitudeMap_t> const m_IndividualAttitudes;
    // ---- damage resolution (characters/character_damage*.cpp; default mutex held) ----
    static constexpr uint64_t FLAG_ENCOUNTER_MEMBER = 0x80;
    static constexpr uint64_t FLAG_COUNTS_AS_PLAYER = 0x10000;
    enum EStrength : uint32_t
    {
        EStrength_Normal = 0,
        EStrength_Elite = 1,
        EStrength_Boss = 2,
        EStrength_Weak = 3,
    };
    // Bits 2 and 3 of the flag word.
    EStrength GetStrength() const { return static_cast<EStrength>((m_Flags >> 2) & 3); }
    bool IsEncounterMemberOfInstance() const
    {
        return m_InstanceID != ~0ull && (m_Flags & FLAG_ENCOUNTER_MEMBER) != 0 && m_EncounterIndex != -1;
    }
    // The NPC's instance, looked up once and kept.
    SharedPointer<TerrainInstance> GetCachedInstance();
    // Health before multipliers: floor(500 x 1.1^(level - 1) x k), k = (level + 9) x 0.05 up to
    // level 10, else 1.
    static double GetBaseMaxHealth(uint8_t level);
    // The maximum health against `causer`: the base of its level as target, times the health
    // multiplier, the strength factor (1, Elite 4, Boss 24, Weak 0.5) and the scaling by
    // attackers, through the NPC's "Health" buff modifiers.
    static double GetMaxHealth(SharedPointer<NPC_t> const& npc, SharedPointer<CharacterBase> const& causer, TIME time);

    double m_HealthMultiplier = 1.0;
    // The encounter description's health goal (a relative health); negative: none.
    double m_EncounterHealthGoal = -1.0;
    SharedPointer<TerrainInstance> m_CachedInstance;
    // The 32-bit value the damage packets carry about the NPC.
    uint32_t m_DamagePacketValue = 0;
    uint32_t m_PositionSequence = 0;
    // Loot rolled at the kill and not yet taken: per player its personal items and its named
    // values (texts to counts), per group key the group's items with their owners.
    Character_t::PersonalLoot_t m_PersonalLoot;
    Character_t::GroupLoot_t m_GroupLoot;
    std::map<uint64_t, std::unordered_map<std::string, unsigned long>> m_NamedValues;
    // The encounter description's own loot tables (used instead of the species' when set).
    Character_t::LootTables_t m_EncounterLoot;
    bool m_HasEncounterLoot = false;

    // ---- route (path-search jobs, characters/npc_path.*; guarded by the default mutex) ----
    struct GetShortestPathData_t; // the payload of the NPC's searches (characters/npc_path.h)
    // The reserved cell, all -1 when none, and the column layer it was reserved under.
    VECTOR3<long, long, long> m_OccupiedCell{-1, -1, -1};
    uint64_t m_OccupiedCellColumnPhase = ~0ull;
    std::list<VECTOR3<double, double, double>> m_Waypoints;
    bool m_PathRequested = false;
    int32_t m_PathBudget = 0;
    uint64_t m_EmptyRoutesInCombat = 0;

    // ---- creation and saved state (guarded by the default mutex) ----
    uint64_t m_DefaultSpeciesID = 0;
    std::pair<uint64_t, uint64_t> m_DefaultVariation{0, 0};
    uint64_t m_DefaultAIID = 0;
    std::set<uint64_t> m_DefaultPhases;
    double m_HealthFactor = 1.0;
    uint32_t m_DisplayValue = 1000;
    VECTOR3<double, double, double> m_HomePosition{};
    float m_HomeYaw = 0.0f;
    VECTOR3<long, long, long> m_SizeInBlocks{2, 4, 2};
    uint8_t m_MasterFlags = 0;
    std::optional<int32_t> m_ElapsedCounter;
    uint32_t m_DespawnDelay = 1200;      // NPC ticks
    uint32_t m_RespawnThreshold = 2400;  // NPC ticks
    std::optional<uint64_t> m_LastTickNumber;
    uint64_t m_LootCounter = 0;
    bool m_CombatLockout = false;
    bool m_DeletionRequested = false;

    // Stand-in for the subscribers of the NPC's column until columns land.
    std::vector<WeakPointer<Player_t>> m_Viewers;
};
