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
#include <limits>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "characters/character.h"
#include "terrain/terrain.h"

class FileBase_t;
class TerrainInstance;
class ReadOnlyFileBase_t;

class NPC_t : public Character_t
{
public:
    static constexpr uint64_t FLAG_HELP_INSTANCE_GROUP_ACTIVE = 0x10000;
    static constexpr uint64_t FLAG_HELP_INSTANCE_GROUP_PASSIVE = 0x20000;
    static constexpr uint64_t FLAG_HELP_INSTANCE_GROUP = 0x30000;

    explicit NPC_t(unsigned long id, double scale = 1.0);
    ~NPC_t() override;

    static void Initialize(uint64_t nextId) { IdCounter.exchange(nextId); }
    static std::atomic<uint64_t> IdCounter;

    // ---- registry ----
    static SharedPointer<NPC_t> GetNpcByID(uint64_t id);
    static void AddToIdMap(SharedPointer<NPC_t> const& npc);
    void RemoveFromIdMap() const;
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
    uint64_t GetMaxNumFollowers(std::string const& category) const override;

    // ---- columns: creation and the ".npcs" record ----
    // A record: fixed-part length L (u32, at most MAX_RECORD_LENGTH), then L bytes: identifier,
    // species, variation (2 x u64), position (3 doubles), facing (double), flags (u64), minimum,
    // maximum level (u8 each), level offset (i8), relative health (double), movement kind (u8),
    // behaviour identifier (u64), name length (u16) and name, phase count (u32) and phases (u64
    // each). Fields past L keep their defaults.
    static constexpr uint32_t MAX_RECORD_LENGTH = 0x10000;
    // Builds and registers a spawned NPC in the column (an empty phase set becomes the default
    // quest phase); empty on failure.
    static SharedPointer<NPC_t> CreateNPC(SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
                                          std::string const& name, uint64_t speciesId,
                                          std::pair<uint64_t, uint64_t> const& variation, uint8_t level,
                                          uint8_t levelRange, VECTOR3<double, double, double> const& position,
                                          double facing, uint8_t movementKind, uint64_t instance,
                                          TerrainQuestSpawnInfo::NpcQuestInfoMap_t const& questInfo, uint64_t aiId,
                                          std::set<uint64_t> const& phases);
    // Reads one record at the file's position and registers the NPC; empty when it is cut.
    static SharedPointer<NPC_t> CreateNPC(SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
                                          ReadOnlyFileBase_t& file, unsigned version, uint64_t instance);
    // Writes the record; false when a write fails or is short. Caller holds GetMutex().
    bool WriteToFile(FileBase_t& file) const;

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
    std::map<std::string, uint64_t> m_FollowerLimits;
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

    // Stand-in for the subscribers of the NPC's column until columns land.
    std::vector<WeakPointer<Player_t>> m_Viewers;
};
