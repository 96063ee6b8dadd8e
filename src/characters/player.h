// A connected client and its character. This is the part the server core relies on: the
// global game mode, the hand-over counter saved with the world globals, the registry save,
// and the player's serial job queue; and the least of the character record that the entity,
// buff, combat and ability code reads (position, stats, level, casts and cooldowns).
//
// Serial job queue: `AddJobToQueue` appends under the player's job-queue lock and queues a
// `CharacterQueueJob` on queue 0; `ProcessJobQueue` drains the queue one job at a time with
// the lock released while a job runs, and a draining flag keeps a second drain out. So the
// jobs of one player run one after another, in the order they were added. A job that
// throws is logged by the job system and the drain goes on.
//
// Locks: the character record is guarded by the player's default (edit) mutex, entry
// 128 + (client identifier & 127) of `Entity::Mutexes`; the job queue by its own MUTEX.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "characters/character.h"
#include "common/crossplatform.h"
#include "common/mutex.h"
#include "quests/quest.h"

class Client_t;
class QueueJob;
class TickEvent;

class Player_t : public Character_t
{
public:
    enum EPlayerMutex : uint32_t
    {
        EPlayerMutex_JobQueue = 0,
        EPlayerMutex_Edit = 1,
    };

    // The player's cast record: the end of the cast in progress.
    struct Cast_t
    {
        TIME m_End{};
    };
    // One cooldown with its charges, kept sorted by end time.
    struct Cooldown_t
    {
        struct Charge_t
        {
            TIME m_End{};
            uint32_t m_DurationMs = 0;
            bool operator==(Charge_t const&) const = default;
        };
        std::vector<Charge_t> m_Charges;
    };
    struct Stats_t
    {
        uint32_t m_MaxHealth = 100;
        uint32_t m_Health = 100;
        uint32_t m_Mana = 100;
        uint32_t m_Food = 100;
        uint32_t m_Breath = 100;
    };

    // The connection's client state, the player's identifier on a server link (-1 for a
    // direct connection), a second identifier and a related player.
    Player_t(SharedPointer<Client_t> const& client, uint64_t linkId, uint64_t secondId,
             SharedPointer<Player_t> const& related);
    // A player without a connection.
    Player_t();
    ~Player_t() override;

    // Stores the hand-over counter, then loads the player start-up data.
    static void Initialize(uint64_t serverIdCounter);
    // Saves every registered player.
    static void ForceSave();

    static void AddJobToQueue(SharedPointer<Player_t> const& player, SharedPointer<QueueJob> const& job);
    void ProcessJobQueue();
    // Releases every job of the serial queue.
    void ClearJobQueue();

    static std::atomic<int32_t> DefaultGameMode;
    static std::atomic<uint64_t> ServerIdCounter;
    // Source of client identifiers (fetch-and-add per constructed player).
    static std::atomic<uint64_t> AtomicClientID;

    // ---- registry of playing characters ----
    static SharedPointer<Player_t> GetPlayer(unsigned long long id);
    static void AddPlayer(SharedPointer<Player_t> const& player);
    static void RemovePlayer(unsigned long long id);

    // ---- locks ----
    // Bank `kind` stripe of the client identifier: kind x 128 + (client identifier AND 127).
    SharedMutex* GetEditMutex(EPlayerMutex kind) const;
    static SharedMutex* GetEditMutex(EPlayerMutex kind, uint64_t clientId);
    uint64_t GetEditMutexIndex() const { return GetEditMutexIndex(m_ClientID); }
    static uint64_t GetEditMutexIndex(uint64_t clientId) { return clientId & 127; }
    SharedMutex* GetDefaultMutex() const override { return GetEditMutex(EPlayerMutex_Edit); }

    // ---- sending ----
    // Atomic player actions go out only for players with a server link.
    bool IsFirstServerLinkIDSet() const { return m_FirstServerLinkID != ~0ull; }
    static void SendAtomicPlayerAction(SharedPointer<Player_t> const& player, AtomicParts_t&& parts);
    // Sends to the player, its party members and the players near it.
    static void SendPacketsToGroupAndNearby(SharedPointer<Player_t> const& player, SharedPointer<NetworkPacket> const* packets,
                                            unsigned long count, Lockable* held, SharedPointer<Terrain> const& terrain,
                                            uint32_t priority);

    // ---- abilities and cooldowns (default mutex held) ----
    bool AbilityIsLearned(Ability const& ability, std::string& weaponType, bool& offHand) const;
    std::string GetMainHandWeaponType() const { return m_MainHandWeaponType; }
    double GetHasteFactor() const { return m_HasteFactor; }
    // When the cast record, the global cooldown and the cooldown of (type, id) allow a cast at
    // `castStart`, clears the retry mark and calls `start`; keeps the global cooldown when it
    // returns true. Otherwise returns at once while a retry is pending, else calls `retry`
    // with the remaining milliseconds.
    void CheckForCooldowns(TIME const& castStart, ECooldownType type, unsigned long id, unsigned long offHand,
                           std::function<bool(Cast_t&, Cooldown_t&)> const& start,
                           std::function<void(unsigned int)> const& retry, unsigned int globalCooldownMs,
                           unsigned long charges);

    // ---- combat and achievements ----
    std::vector<Achievement::EventInfo_t> GetAchievementEventsOnNpcCombat(uint64_t speciesID) const;
    static void SendAchievementChanges(SharedPointer<Player_t> const& player, std::vector<Achievement::Change_t> const& changes,
                                       AtomicParts_t* parts);

    // ---- the entity interface ----
    EBuffCauser GetEntityType() const override { return EBuffCauser_Player; }
    bool CountAsPlayerForBuffDuration() const override { return true; }
    bool CountAsPlayerForAttackable() const override { return true; }
    BuffMap_t const& GetBuffs() const override { return m_Buffs; }
    BuffMap_t& GetBuffs() override { return m_Buffs; }
    uint8_t GetLevelAsCauser(Entity const*) const override { return m_Level; }
    uint8_t GetLevelAsTarget(Entity const*) const override { return m_Level; }
    uint32_t GetCooldown(unsigned long id, ECooldownType type, TIME const& now) const override;
    SharedPointer<Terrain> GetTerrain() const override;
    AttitudeInfo_t GetAttitudeInfo() override;
    bool IsDead() const override { return m_Dead; }
    VECTOR3<double, double, double> GetPositionDouble() const override { return m_Position; }
    VECTOR3<double, double, double> GetRotation() const override { return m_Rotation; }
    unsigned long const& GetID() const override { return m_ID; }
    uint64_t GetModel() const override { return 0; }
    VECTOR3<double, double, double> GetModelSizeInBlocks() const override { return {1.0, 4.0, 1.0}; }
    std::set<uint64_t> const& GetCurrentPhases() const override { return m_Phases; }
    bool ExistsInAllPhases() const override { return false; }
    double GetDamageFactor(bool, unsigned long) override { return 1.0; }
    double GetDamageReductionFactor() const override { return 1.0; }
    double GetCriticalHitChance() const override { return 0.0; }
    double GetDamageGrowthFactor() const override { return 1.0; }
    double GetHealthRelative() const override;
    ECharacterType GetType() const override { return ECharacterType_Player; }
    double GetNpcHealthScalingByNumPlayersAttacking() override { return 1.0; }
    bool IsBeingRemoved() const override { return m_BeingRemoved.load(); }
    SharedPointer<CharacterBase> GetCurrentTarget() const override { return m_CurrentTarget.GetShared(); }
    bool IsInVehicle() const override { return m_VehicleID != ~0ul; }
    unsigned long GetVehicleID() const override { return m_VehicleID; }
    uint64_t GetInstanceID() const override { return m_InstanceID; }
    bool IsInCombat() const override { return !m_InCombatWith.empty() || !m_AlliesInCombat.empty(); }
    void SetRotation(VECTOR3<double, double, double> const& rotation, uint32_t) override { m_Rotation = rotation; }
    bool CanBeInCombat() const override { return !m_Dead; }
    VECTOR3<double, double, double> GetHalfWidthsInternal() const override { return {0.4, 0.9, 0.4}; }
    void InterruptCast(SharedPointer<CharacterBase> const&, TIME const&) override {}
    void InCombatWithChanged() override;
    uint64_t GetSpeciesID() const override { return m_SpeciesID; }
    std::pair<uint64_t, uint64_t> GetVariation() const override { return {0, 0}; }
    SharedPointer<Party> GetParty() const override;
    void SetActualMovement(VECTOR3<float, float, float> const& movement) override { m_Movement = movement; }
    VECTOR3<double, double, double> const& GetPosition() const override { return m_Position; }
    void SetPosition(VECTOR3<double, double, double> const& position) override { m_Position = position; }
    void SetVehicle(unsigned long vehicleID, uint8_t) override { m_VehicleID = vehicleID; }
    VECTOR3<float, float, float> const& GetActualMovement() const override { return m_Movement; }
    uint64_t GetMaxNumFollowers(std::string const& category) const override;
    // Seconds played by the character.
    uint64_t GetPlayTime() const { return m_PlayTime; }

    // ---- What item definitions read of a player ----
    // A quest the player accepted; its first byte is the quest's state (0 or 4: in progress).
    struct AcceptedQuest_t
    {
        unsigned char m_State = 0;
    };
    // Base health and mana of a level: 1,000 (1,500) x 1.1f^(level - 1), truncated.
    static int64_t GetBaseHealth(int32_t level);
    static int64_t GetBaseMana(int32_t level);
    std::map<QuestID_t, AcceptedQuest_t> m_AcceptedQuests;

    // ---- the character record (guarded by the default mutex) ----
    uint64_t const m_ClientID;
    uint64_t const m_FirstServerLinkID;
    unsigned long m_ID = 0;
    uint64_t m_PlayTime = 0;
    uint64_t m_SpeciesID = 0;
    uint64_t m_FactionID = 0;
    int32_t m_GameMode = 0;
    uint8_t m_Level = 1;
    Stats_t m_Stats;
    bool m_Dead = false;
    std::atomic<bool> m_BeingRemoved{false};
    VECTOR3<double, double, double> m_Position{};
    VECTOR3<double, double, double> m_Rotation{};
    VECTOR3<float, float, float> m_Movement{};
    SharedPointer<Terrain> m_Terrain;
    uint64_t m_InstanceID = ~0ull;
    std::set<uint64_t> m_Phases;
    unsigned long m_VehicleID = ~0ul;
    SharedPointer<Party> m_Party;
    BuffMap_t m_Buffs;
    uint32_t m_Latency = 0; // last reported by the client, at most 500 ms
    std::set<unsigned long> m_LearnedAbilities;
    std::string m_MainHandWeaponType;
    double m_HasteFactor = 1.0;
    std::map<std::string, uint64_t> m_FollowerLimits;
    std::map<uint64_t, AchievementData> m_AchievementData;
    // Pending achievement events per NPC species (what combat with that species completes).
    std::map<uint64_t, std::vector<Achievement::EventInfo_t>> m_AchievementEventsOnNpcCombat;

    SharedPointer<TickEvent> m_CurrentCastEvent;
    WeakPointer<TickEvent> m_CastBeingStarted;
    std::vector<SharedPointer<TickEvent>> m_ChannelledCasts;
    WeakPointer<CharacterBase> m_CurrentTarget;
    bool m_RetryPending = false;
    Cast_t m_Cast;
    TIME m_GlobalCooldownEnd{};
    std::map<std::pair<ECooldownType, unsigned long>, Cooldown_t> m_Cooldowns;

private:
    MUTEX m_JobQueueMutex;                      // guards the two members below
    std::deque<SharedPointer<QueueJob>> m_JobQueue;
    bool m_ProcessingJobQueue = false;
};
