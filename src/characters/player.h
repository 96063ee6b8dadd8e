// A connected client and its character: one object per accepted connection (also while it
// logs in or waits for a place), per temporary player carried by a server link, and per server
// link. Created in connection state 0, registered under its character identifiers by
// `AddPlayer`, driven through the connection states, destroyed with its last reference.
//
// Per-character records are `MultipleCharacter_t<T>`: `Current` points at `Main` or at the
// scenario substitute; code always goes through `Current` and never keeps a pointer to `Main`
// or `Scenario` across a switch.
//
// Locks: stripes of `Entity::Mutexes` chosen by `ClientID`: bank 0 (`GetEditMutex(0)`) guards
// only the serial job queue; bank 1 (`GetDefaultMutex`) guards the character record, the
// connection fields (account type, waiting mark, held packets) and the loading and playing
// counters. `ConnectionState` is written by atomic exchange and read without a lock.
// `MapMutex` guards both registry maps (shared for look-ups and the broadcast). Lock order:
// `Database::OfflinePlayerEditMutex`, then `MapMutex`; a player's edit stripe before its
// party's mutex; the job-queue stripe may be held while the job system's queue mutex is taken.
//
// Serial job queue: `AddJobToQueue` appends under the job-queue stripe and queues a
// `CharacterQueueJob` on queue 0; `ProcessJobQueue` drains the queue one job at a time with
// the stripe released while a job runs, and a draining flag keeps a second drain out. So the
// jobs of one player run one after another, in the order they were added.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "characters/character.h"
#include "characters/currentloot.h"
#include "characters/physicsstate.h"
#include "characters/playermovement.h"
#include "common/crossplatform.h"
#include "common/mutex.h"
#include "content/inventory.h"
#include "network/networkpackets_atomic.h"
#include "quests/quest.h"
#include "server/jobmanager.h"
#include "universe/universeposition.h"

#include "network/networkpriority.h"
class Client_t;
class DatabaseWriteTransaction;
class FriendList;
class IgnoreList;
class NetworkPacket;
class NetworkPacketAtomicPlayerAction;
class NetworkPacketItemPosition;
class Item;
class NetworkPacketPlayerPositionReceive;
class QueueJob;
class SpaceShip;
class NetworkPacketPlayerUniversePositionReceive;
class TickEvent;

class Player_t : public Character_t, public AtomicPlayerActionHome, public AtomicPlayerActionTarget
{
public:
    enum EPlayerMutex : uint32_t
    {
        EPlayerMutex_JobQueue = 0,
        EPlayerMutex_Edit = 1,
    };

    // Connection states; written only by atomic exchange.
    enum EConnectionState : int32_t
    {
        ECS_Connected = 0,
        ECS_AccountLoggedIn = 1,
        ECS_AddingCharacter = 2,
        ECS_InWorld = 3,
        ECS_LoggingOut = 4,
        ECS_Disconnected = 5,
        ECS_ServerLink = 6,
        ECS_MovedToOtherServer = 7,
    };

    // Registration results (sent on as error codes of the login).
    enum EAddPlayerResult : uint32_t
    {
        EAddPlayer_NotLoadable = 1,
        EAddPlayer_AlreadyOnline = 51,
        EAddPlayer_WrongState = 52,
        EAddPlayer_Success = 54,
        EAddPlayer_BeingRemoved = 57,
    };

    // One per-character record and, while a scenario lends a substitute character, its
    // substitute. Not copyable: `Current` points into the object.
    template <class T> struct MultipleCharacter_t
    {
        T* Current;
        T Main;
        std::optional<T> Scenario;

        MultipleCharacter_t() : Current(&Main) {}
        MultipleCharacter_t(MultipleCharacter_t const&) = delete;
        MultipleCharacter_t& operator=(MultipleCharacter_t const&) = delete;
        // Engages a fresh substitute and makes it current.
        T& EngageScenario()
        {
            Scenario.emplace();
            Current = &*Scenario;
            return *Current;
        }
        // Back to the own character; the substitute is dropped.
        void ResetToMain()
        {
            Current = &Main;
            Scenario.reset();
        }
        bool IsScenario() const { return Current != &Main; }
        T* operator->() const { return Current; }
        T& operator*() const { return *Current; }
    };

    struct Name_t
    {
        std::string m_Text;
        uint8_t m_Flag = 0;
    };
    struct Appearance_t
    {
        uint64_t m_SpeciesID = 0;
        uint64_t m_FactionID = 0;
        std::pair<uint64_t, uint64_t> m_Variation{0, 0};
    };
    struct Position_t
    {
        Position_t();
        TIME m_LastMoveTrigger;
        VECTOR3<double, double, double> m_Position{};
        VECTOR3<float, float, float> m_ActualMovement{};
        VECTOR3<float, float, float> m_Rotation{};
        float m_CarriedSpeed = 0.0f;
        unsigned long m_VehicleID = ~0ul;
        uint8_t m_InteractedModelSpot = 0;
        TerrainModelPosition_t m_InteractedModelPosition = INVALID_INTERACTED_MODEL_POSITION;
        SharedPointer<Terrain> m_Terrain;
        uint64_t m_InstanceID = ~0ull;
        // Sector coordinates and the space object's identifier.
        std::pair<VECTOR3<int64_t, int64_t, int64_t>, uint64_t> m_ObjectAddress{};
        int32_t m_PlaceKind = 0;
        SharedPointer<SpaceShip> m_Ship;
        float m_VerticalSpeed = 0.0f;
        VECTOR2<long, long> m_ChunkPosition{-1, -1};
        // Forced movements still to run, the first one stepping.
        std::list<PlayerMovement> m_Movements;
        PhysicsState_t m_PhysicsState;
    };
    struct Stats_t
    {
        uint32_t m_MaxHunger = 0;
        uint32_t m_MaxMana = 0;
        uint32_t m_MaxHealth = 0;
        uint32_t m_MaxBreath = 0;
        uint32_t m_Mana = 0;
        uint32_t m_Hunger = 0;
        uint32_t m_Health = 0;
        uint32_t m_Breath = 0;
        uint32_t m_MainStat = 0;
        std::map<std::string, uint32_t> m_StatValues;
    };
    struct Level_t
    {
        uint8_t m_Value = 0;
        uint32_t m_Experience = 0;
        uint32_t m_RestedExperience = 0;
    };
    // Nine bags (0 to 8) of up to 32 slots and five storage containers (200 to 204) of 120.
    struct Inventory_t
    {
        static constexpr uint8_t BagCount = 9;
        static constexpr uint16_t BagSlots = 32;
        static constexpr uint8_t FirstContainer = 200;
        static constexpr uint8_t ContainerCount = 5;
        static constexpr uint16_t ContainerSlots = 120;
        static constexpr uint8_t EquipmentBag = 6;
        struct Bag_t
        {
            uint8_t m_SlotCount = 0;
            std::array<InventoryItem_t, BagSlots> m_Slots;
        };
        static constexpr uint8_t BagBar = 5;
        static constexpr uint8_t ActionBar = 7;
        static constexpr uint8_t Buyback = 8;
        static constexpr uint8_t TradeOfferSlots = 6;
        std::array<Bag_t, BagCount> m_Bags;
        std::array<std::array<InventoryItem_t, ContainerSlots>, ContainerCount> m_Containers;
        // Usable containers (0 to 5); nothing raises it yet.
        uint8_t m_ContainerCount = 0;
        // Slots of this inventory pinned in place: the offered slots of a trade and the slot a
        // quest-item use holds. Null when unused.
        std::array<InventoryItem_t*, TradeOfferSlots> m_TradeOffer{};
        InventoryItem_t* m_ReservedSlot = nullptr;
        uint64_t m_OfferedMoney = 0;
        uint8_t m_TradeConfirmed = 0;
        uint64_t m_TradePartner = 0;
        std::map<std::string, uint64_t> m_Currencies;
        // Whether the slot is offered in the trade, or offered or held by a quest-item use.
        bool IsOffered(InventoryItem_t const* slot) const
        {
            return slot && std::find(m_TradeOffer.begin(), m_TradeOffer.end(), slot) != m_TradeOffer.end();
        }
        bool IsReferenced(InventoryItem_t const* slot) const { return IsOffered(slot) || (slot && slot == m_ReservedSlot); }
    };
    // A quest the player accepted; its status value's low byte is the quest's state (0 or 4: in
    // progress).
    struct AcceptedQuest_t
    {
        uint64_t m_State = 0;
        // The quest's progress buffer, as its objectives record it.
        std::vector<uint8_t> m_Progress;
        // The generated quest's stored bytes (a 32-bit data version, then the quest), kept as read.
        std::vector<uint8_t> m_GeneratedQuestData;
    };
    struct QuestData_t
    {
        std::set<uint64_t> m_CurrentPhases;
        std::map<QuestID_t, AcceptedQuest_t> m_AcceptedQuests;
        // Accepted quests added, changed or removed since the last save; the save empties it.
        std::set<QuestID_t> m_ChangedQuests;
    };
    struct Reputation_t
    {
        SharedPointer<std::map<uint64_t, std::pair<uint8_t, uint64_t>>> m_Values;
        std::vector<std::function<void()>> m_Callbacks;
    };
    struct WeaponExperienceInfo
    {
        uint8_t m_Level = 0;
        uint32_t m_Experience = 0;
        bool m_Flag = false;
        uint16_t m_Value = 0;
    };
    struct WeaponAbilitiesInfo
    {
        // Ability slot -> (ability identifier, flag).
        std::map<uint8_t, std::pair<uint64_t, bool>> m_Slots;
    };
    struct AbilitiesAndTalents_t
    {
        std::unordered_set<unsigned long> m_LearnedAbilities;
        // Weapon type name -> talent -> points.
        std::map<std::string, std::map<uint64_t, uint8_t>> m_TalentPoints;
        std::unordered_map<std::string, WeaponExperienceInfo> m_WeaponExperience;
        // (first weapon type, second weapon type) -> assigned abilities.
        std::map<std::pair<std::string, std::string>, WeaponAbilitiesInfo> m_WeaponAbilities;
    };
    struct Professions_t
    {
        std::unordered_map<uint64_t, std::pair<uint16_t, uint16_t>> m_Skills;
        std::unordered_set<uint64_t> m_LearnedRecipes;
    };

    // The answer of an information request: the main packet and every packet to send, it first.
    struct PlayerInfo_t
    {
        explicit PlayerInfo_t(SharedPointer<NetworkPacket> const& info);
        PlayerInfo_t(PlayerInfo_t const& other);
        ~PlayerInfo_t();
        SharedPointer<NetworkPacket> m_Info;
        std::vector<SharedPointer<NetworkPacket>> m_Packets;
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

    // The connection's client (empty for a temporary player's own object), the identifier on
    // the link and the link's request identifier (both -1 for a direct connection or a server
    // link), and the link's own player object (empty unless temporary).
    Player_t(SharedPointer<Client_t> const& client, uint64_t linkPlayerId, uint64_t linkRequestId,
             SharedPointer<Player_t> const& linkPlayer);
    // A player without a connection.
    Player_t();
    ~Player_t() override;

    // Stores the hand-over counter, then loads the player start-up data.
    static void Initialize(uint64_t serverIdCounter);
    // Saves every registered player.
    static void ForceSave();

    // ---- serial job queue ----
    static void AddJobToQueue(SharedPointer<Player_t> const& player, SharedPointer<QueueJob> const& job);
    void ProcessJobQueue();
    // Releases every job of the serial queue without running it.
    void ClearJobQueue();

    static std::atomic<int32_t> DefaultGameMode;
    static std::atomic<uint64_t> ServerIdCounter;
    // Source of client identifiers (fetch-and-add per constructed player).
    static std::atomic<uint64_t> AtomicClientID;

    // ---- registry ----
    static std::map<unsigned long, SharedPointer<Player_t>> PlayerIDMap;              // guarded by MapMutex
    static std::map<std::array<unsigned long, 8>, SharedPointer<Player_t>> PlayerGlobalIDMap; // guarded by MapMutex
    static SharedMutex MapMutex;

    static SharedPointer<Player_t> GetPlayer(unsigned long characterId);
    static SharedPointer<Player_t> GetPlayer(std::array<unsigned long, 8> const& globalId);
    // Registration by character or by global identifier; 52 outside state 1.
    static uint32_t GetPlayerInfo(SharedPointer<Player_t> const& player, unsigned long characterId);
    static uint32_t GetPlayerInfo(SharedPointer<Player_t> const& player, std::array<unsigned long, 8> const& globalId);
    // Registers the player (54), or refuses it: 51 online already, 57 its old object is being
    // removed, 52 wrong state, 1 not loadable. A refused player holds no registry entry.
    static uint32_t AddPlayer(SharedPointer<Player_t> const& player, unsigned long characterId,
                              std::array<unsigned long, 8> const& globalId, bool byGlobalId);
    // Sets up the bags: the fixed slot counts, and (for the own character, keepContents false)
    // the emptied slots filled from the database; a bag of the bag bar (bag 5, slots 0 to 4)
    // opens as many slots of its bag as the held bag item allows. Takes the default mutex.
    static void InitializeInventory(SharedPointer<Player_t> const& player, bool keepContents);
    // Removes this player's entries (the global one only when it maps to this object).
    void RemovePlayer();
    static void BroadcastPacket(SharedPointer<NetworkPacket> const& packet, ENetworkPriority priority);
    // The information about this player (edit stripe held by the caller).
    PlayerInfo_t GetPlayerInfo(bool full);
    // The information about any character: online, stored, or the "not in the world" event.
    static PlayerInfo_t GetPlayerInfo(unsigned long characterId, bool full);
    // Answers a client's information request about a character.
    static void SendPlayerInfo(SharedPointer<Player_t> const& player, unsigned long characterId);

    // ---- connection states ----
    // Whether the receive side may build a packet of this type for this player.
    bool IsValidPacketTypeForCurrentState(uint32_t type) const;
    // A space position report (type 82): the craft's step, the acceptance or the correction, and
    // the neighbourhood told. Runs on the player's job queue.
    static void SetPlayerPosition(NetworkPacketPlayerUniversePositionReceive* packet);

    // ---- place in space (default mutex held by the caller) ----
    // Sector coordinates and an object's identifier in it; INVALID_ID of SpaceObject: open space.
    using ObjectAddress_t = VECTOR2<VECTOR3<long, long, long>, unsigned long>;
    // Whether the player belongs in the space lists, and where: not present with the zero
    // position and open space.
    struct UniverseAddPosition_t
    {
        bool m_Present = false;
        UniversePositionHighPrecision_t m_Position{};
        ObjectAddress_t m_Address;
    };
    // The object the player is at: its ship's place at the universe time now, else the record's.
    ObjectAddress_t GetOrbittedObject() const;
    UniverseAddPosition_t GetUniverseAddPosition() const;
    // The sector the player is in space; none while on a terrain without a ship.
    std::optional<VECTOR3<long, long, long>> GetUniverseSectorPosition() const;
    // Advances every ship the player owns, but `excludedShip`, to universe time `time`: moves
    // it along its course, lets it arrive and moves it in the space lists. Only the player's own
    // ship (`Position_t::m_Ship`) takes the player out of, or back into, the space lists.
    static void UpdatePlayerShips(SharedPointer<Player_t> const& player, double time,
                                  SharedPointer<SpaceShip> const& excludedShip);
    static void EnterLoadingScreen(SharedPointer<Player_t> const& player, bool flag);
    static void LeaveLoadingScreen(SharedPointer<Player_t> const& player);
    static void StartPlaying(SharedPointer<Player_t> const& player);
    static void EndPlaying(SharedPointer<Player_t> const& player);
    // First step of the two removal roads: the state change and the wake-up of the client thread.
    void LogoutCharacter();
    void Disconnect();
    // The whole logout or disconnect; `lock` holds the edit stripe and may be released.
    static void LogoutCharacter(SharedPointer<Player_t> const& player, LOCK& lock);
    static void Disconnect(SharedPointer<Player_t> const& player, LOCK& lock);
    void RemoveAllNpcReferences();
    static void DisconnectFromOtherServer(SharedPointer<Player_t> const& player);
    // Offers a client packet to the server the player was handed to; false: handle it here.
    static bool SendPacketToOtherServer(SharedPointer<Player_t> const& player, SharedPointer<NetworkPacket> const& packet);
    void SetIsInWaitList();
    void SetIsNotInWaitList();
    uint64_t GetPlayTime() const;

    // ---- atomic actions: no home link, so nothing is ever sent ----
    uint64_t GetHomeLinkID() const override { return ~0ull; }
    uint32_t GetNextPacketID() override;
    std::atomic<uint64_t>& AtomicPlayerActionsInFlight() override { return m_PendingChanges; }
    void SendAtomicPlayerActionPacket(SharedPointer<NetworkPacketAtomicPlayerAction> const&) override {}
    bool AcceptsAtomicPlayerActions() const override { return m_OtherServerPlayerID != -1 && !m_AtomicActionFailed; }
    void OnAtomicPlayerActionFailed() override;
    bool ApplyAtomicPlayerActionPart(AtomicPlayerActionPart&) override { return false; }

    // ---- phases and sending ----
    static void ChangePhase(SharedPointer<Player_t> const& player, unsigned long oldPhase, unsigned long newPhase,
                            unsigned int delayMs);
    // Sends to the player, its party members and the players near it, each packet once per
    // receiver; `lock` (the caller's lock of the edit stripe) is unlocked on return.
    static void SendPacketsToGroupAndNearby(SharedPointer<Player_t> const& player, SharedPointer<NetworkPacket> const* packets,
                                            unsigned long count, Lockable* lock, SharedPointer<Terrain> const& terrain,
                                            uint32_t priority);
    static void SendInfoToPlayers(SharedPointer<Player_t> const& player, unsigned long characterId,
                                  SharedPointer<Party> const& party);

    // ---- locks ----
    // Bank `kind` stripe of the client identifier: kind x 128 + (client identifier AND 127).
    SharedMutex* GetEditMutex(EPlayerMutex kind) const;
    static SharedMutex* GetEditMutex(EPlayerMutex kind, uint64_t clientId);
    uint64_t GetEditMutexIndex() const { return GetEditMutexIndex(m_ClientID); }
    static uint64_t GetEditMutexIndex(uint64_t clientId) { return clientId & 127; }
    SharedMutex* GetDefaultMutex() const override { return GetEditMutex(EPlayerMutex_Edit); }

    // ---- record helpers ----
    // Base health and mana of a level: 1,000 (1,500) x 1.1f^(level - 1) in double precision,
    // truncated (saturating far beyond the game's range).
    static uint32_t GetBaseHealth(int32_t level);
    static uint32_t GetBaseMana(int32_t level);
    static uint32_t GetBaseHunger() { return 4000; }
    double GetMainStatDamageFactor() const;
    // The slot of the current inventory, or null outside the bag's count or the containers.
    InventoryItem_t* GetItemPointer(uint8_t bag, uint16_t slot);
    Position_t const& GetPositionOutsideOfInstance() const;
    SharedPointer<Client_t> GetClient() const;

    // Atomic player actions go out only for players with a server link.
    bool IsFirstServerLinkIDSet() const { return m_LinkPlayerID != ~0ull; }
    static void SendAtomicPlayerAction(SharedPointer<Player_t> const& player, AtomicParts_t&& parts);

    // ---- abilities and cooldowns (default mutex held) ----
    bool AbilityIsLearned(Ability const& ability, std::string& weaponType, bool& offHand) const;
    std::string GetMainHandWeaponType() const { return m_MainHandWeaponType; }
    double GetHasteFactor() const { return m_HasteFactor; }
    // The damage components of the ability that the talents learned for the main-hand weapon
    // type switch on ("TalentOnly" components are used only when listed here).
    std::set<uint16_t> GetEnabledDamageIndices(unsigned long abilityId) const;
    // When the cast record, the global cooldown and the cooldown of (type, id) allow a cast at
    // `castStart`, clears the retry mark and calls `start`; keeps the global cooldown when it
    // returns true. Otherwise returns at once while a retry is pending, else calls `retry`
    // with the remaining milliseconds.
    void CheckForCooldowns(TIME const& castStart, ECooldownType type, unsigned long id, unsigned long offHand,
                           std::function<bool(Cast_t&, Cooldown_t&)> const& start,
                           std::function<void(unsigned int)> const& retry, unsigned int globalCooldownMs,
                           unsigned long charges);

    // The value passed through the modifiers of the learned talents for the keys, as a buff
    // pass does it: (value + added) x max(product of percentages, 0); an amount flagged
    // stackable counts once per point learned. A talent learned for several weapon types
    // counts with its highest points. Caller holds the default mutex.
    double ModifyValueTalent(std::string const& key, double value) const;
    double ModifyValueTalent(std::vector<std::string> const& keys, double value) const;

    // ---- combat and achievements ----
    std::vector<Achievement::EventInfo_t> GetAchievementEventsOnNpcCombat(uint64_t speciesID) const;
    static void SendAchievementChanges(SharedPointer<Player_t> const& player, std::vector<Achievement::Change_t> const& changes,
                                       AtomicParts_t* parts);

    // ---- damage resolution (characters/character_damage*.cpp; default mutex held) ----
    // Calls `credit` once per objective that is active for each accepted quest the registry
    // knows, with that quest's progress buffer; true when any call advanced an objective.
    static bool AddQuestProgress(SharedPointer<Player_t> const& player,
                                 std::function<bool(std::vector<uint8_t>&, uint64_t, Quest const&, QuestObjective const&)> const& credit,
                                 AtomicParts_t& parts);
    // Kill experience (least form: added to the level record, saturating).
    static void AddExperience(SharedPointer<Player_t> const& player, uint64_t sourceID, std::string const& text,
                              uint64_t amount, uint8_t flags, AtomicParts_t& parts);
    // The value after the player's talents for the keys (least form: talents change nothing yet).
    static double ModifyValueTalent(SharedPointer<Player_t> const& player, SharedPointer<Entity> const& causer,
                                    SharedPointer<Entity> const& target, std::vector<std::string> const& keys, double value,
                                    TIME time, uint64_t abilityID, XOrShift_RNG_64& random,
                                    std::vector<ModifyValueTalentBuffDesc_t>& talentBuffs, DeferredActions_t& deferred,
                                    LockedEntities_t& locked);

    // ---- the entity interface ----
    EBuffCauser GetEntityType() const override { return EBuffCauser_Player; }
    bool CountAsPlayerForBuffDuration() const override { return true; }
    bool CountAsPlayerForAttackable() const override { return true; }
    BuffMap_t const& GetBuffs() const override { return *m_Buffs.Current; }
    BuffMap_t& GetBuffs() override { return *m_Buffs.Current; }
    uint8_t GetLevelAsCauser(Entity const*) const override { return m_Level->m_Value; }
    uint8_t GetLevelAsTarget(Entity const*) const override { return m_Level->m_Value; }
    // Talents first, then the buffs (limited modifiers included). The full-context forms of
    // `Entity` reach these; the talent pass raises no talent events yet.
    double ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& other,
                                    std::string const& key, double value, TIME time) const override;
    double ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& other,
                                    std::vector<std::string> const& keys, double value, TIME time) const override;
    using Entity::ModifyValueBuffAndTalent;
    uint32_t GetCooldown(unsigned long id, ECooldownType type, TIME const& now) const override;
    SharedPointer<Terrain> GetTerrain() const override;
    AttitudeInfo_t GetAttitudeInfo() override;
    bool IsDead() const override { return m_Stats->m_Health == 0; }
    VECTOR3<double, double, double> GetPositionDouble() const override { return m_Position->m_Position; }
    VECTOR3<double, double, double> GetRotation() const override;
    unsigned long const& GetID() const override { return m_CharacterID; }
    uint64_t GetModel() const override { return 0; }
    VECTOR3<double, double, double> GetModelSizeInBlocks() const override { return {1.0, 4.0, 1.0}; }
    std::set<uint64_t> const& GetCurrentPhases() const override { return m_QuestData->m_CurrentPhases; }
    bool ExistsInAllPhases() const override { return false; }
    double GetDamageFactor(bool, unsigned long) override { return 1.0; }
    double GetDamageReductionFactor() const override { return 1.0; }
    double GetCriticalHitChance() const override { return 0.0; }
    double GetDamageGrowthFactor() const override { return 1.09; }
    double GetHealthRelative() const override;
    ECharacterType GetType() const override { return ECharacterType_Player; }
    double GetNpcHealthScalingByNumPlayersAttacking() override { return 1.0; }
    bool IsBeingRemoved() const override;
    bool IsOnline() const override;
    SharedPointer<CharacterBase> GetCurrentTarget() const override;
    bool IsInVehicle() const override { return m_Position->m_VehicleID != ~0ul; }
    unsigned long GetVehicleID() const override { return m_Position->m_VehicleID; }
    bool IsInteractingWithObject() const override;
    TerrainModelPosition_t GetInteractedModelPosition() const override { return m_Position->m_InteractedModelPosition; }
    unsigned char GetInteractedModelSpot() const override { return m_Position->m_InteractedModelSpot; }
    bool SetInteractingWithObject(TerrainModelPosition_t const& position, unsigned char spot) override;
    void SetNotInteractingWithObject() override;
    uint64_t GetInstanceID() const override { return m_Position->m_InstanceID; }
    bool IsInCombat() const override { return !m_InCombatWith.empty() || !m_AlliesInCombat.empty(); }
    void SetRotation(VECTOR3<double, double, double> const& rotation, uint32_t) override;
    bool CanBeInCombat() const override { return !IsDead(); }
    VECTOR3<double, double, double> GetHalfWidthsInternal() const override { return {0.21875, 0.9375, 0.21875}; }
    void InterruptCast(SharedPointer<CharacterBase> const&, TIME const&) override {}
    void InCombatWithChanged() override;
    uint64_t GetSpeciesID() const override { return m_Appearance->m_SpeciesID; }
    std::pair<uint64_t, uint64_t> GetVariation() const override { return m_Appearance->m_Variation; }
    SharedPointer<Party> GetParty() const override;
    SharedPointer<Alliance> GetAlliance() const override;
    void SetActualMovement(VECTOR3<float, float, float> const& movement) override;
    VECTOR3<double, double, double> const& GetPosition() const override { return m_Position->m_Position; }
    void SetPosition(VECTOR3<double, double, double> const& position) override { m_Position->m_Position = position; }
    void SetVehicle(unsigned long vehicleID, uint8_t spot) override;
    VECTOR3<float, float, float> const& GetActualMovement() const override { return m_Position->m_ActualMovement; }
    uint64_t GetMaxNumFollowers(std::string const& category) const override;

    // ---- the record (guarded by the edit stripe unless noted) ----
    uint64_t const m_LinkPlayerID;
    uint64_t const m_LinkRequestID;
    int64_t m_OtherServerPlayerID = -1;
    std::string m_Language;
    MultipleCharacter_t<Name_t> m_Name;
    unsigned long m_CharacterID = ~0ul;
    std::array<unsigned long, 8> m_GlobalID{};
    uint32_t m_MovementSequence = 0;
    uint32_t m_PositionUpdateCounter = 0;
    MultipleCharacter_t<Appearance_t> m_Appearance;
    MultipleCharacter_t<Position_t> m_Position;
    SharedPointer<Party> m_Party;
    SharedPointer<Alliance> m_Alliance;
    MultipleCharacter_t<Stats_t> m_Stats;
    MultipleCharacter_t<Inventory_t> m_Inventory;
    MultipleCharacter_t<Level_t> m_Level;
    SharedPointer<TickEvent> m_RegenerationEvent;
    SharedPointer<TickEvent> m_HungerEvent;
    uint8_t m_SendLoginDataPending = 0;
    uint64_t m_AccountID = 0;
    uint64_t m_SocialClientID = 0;
    std::string m_AccountName;
    SharedPointer<Client_t> const m_Client;
    // Complete packets parked while the player is held (waiting for a place, hand-over), with
    // the queue each goes to.
    std::vector<std::pair<SharedPointer<QueueJob>, EQueuePriority>> m_HeldPackets;
    uint64_t const m_ClientID;
    uint8_t m_HasEnteredWorld = 0;
    std::vector<CurrentLoot_t> m_CurrentLoot;
    MultipleCharacter_t<Reputation_t> m_Reputation;
    unsigned long m_TalkingToNpcID = ~0ul;
    std::vector<uint8_t> m_DatabaseBlob;
    TerrainModelPosition_t m_OpenStoragePosition = INVALID_INTERACTED_MODEL_POSITION;
    TerrainModelPosition_t m_ActiveModelPosition = INVALID_INTERACTED_MODEL_POSITION;
    int32_t m_GameMode = 0;
    std::map<uint64_t, uint64_t> m_AccountPlayTimes;
    WeakPointer<Player_t> const m_LinkPlayer;
    uint8_t m_AtomicActionFailed = 0;
    std::vector<uint8_t> m_ClientSettings;
    uint8_t m_LoadingScreenFlag = 0;
    SharedPointer<FriendList> m_FriendList;
    MultipleCharacter_t<BuffMap_t> m_Buffs;
    uint8_t m_IsForeignCharacter = 0;
    uint64_t m_Latency = 0; // last reported by the client, at most 500 ms
    uint8_t m_IsInWaitList = 0;
    uint8_t m_IsServerLink = 0;
    std::atomic<int32_t> m_ConnectionState{ECS_Connected}; // atomic exchange only
    // 0 ordinary; 2 and 4 game masters.
    int32_t m_AccountType = 0;
    MultipleCharacter_t<QuestData_t> m_QuestData;
    uint32_t m_LoadingScreenCount = 0;
    uint32_t m_PlayingCount = 0;
    uint64_t m_PlayTime = 0; // seconds
    TIME m_PlayStartTime{};
    MultipleCharacter_t<AbilitiesAndTalents_t> m_AbilitiesAndTalents;
    MultipleCharacter_t<Professions_t> m_Professions;
    uint32_t m_CharacterMode = 0;
    // Changes to the character under way outside its lock (atomic-action packets in flight).
    std::atomic<uint64_t> m_PendingChanges{0};

    // State of other parts of the game kept with the record.
    std::string m_MainHandWeaponType;
    double m_HasteFactor = 1.0;
    std::map<std::string, uint64_t> m_FollowerLimits;
    std::map<uint64_t, AchievementData> m_AchievementData;
    // Pending achievement events per NPC species (what combat with that species completes).
    std::map<uint64_t, std::vector<Achievement::EventInfo_t>> m_AchievementEventsOnNpcCombat;
    SharedPointer<TickEvent> m_CurrentCastEvent;
    WeakPointer<TickEvent> m_CastBeingStarted;
    std::vector<SharedPointer<TickEvent>> m_ChannelledCasts;
    // The running food effect (also in m_ChannelledCasts); emptied when it ends. Default mutex held.
    SharedPointer<TickEvent> m_ItemEffect;
    // An item effect's health, mana and hunger, each capped at its maximum (and never below 0),
    // reported to the player. False, changing nothing, when the player is offline or dead.
    // Takes the default mutex itself. `runs`: the calling channel's run count, or null.
    static bool AddDamage(SharedPointer<Player_t> const& player, int64_t health, int64_t mana, int64_t hunger,
                          uint64_t itemID, uint64_t const* runs);
    // Key of the current target in the in-combat map.
    CharacterBase const* m_CurrentTarget = nullptr;
    bool m_RetryPending = false;
    Cast_t m_Cast;
    TIME m_GlobalCooldownEnd{};
    std::map<std::pair<ECooldownType, unsigned long>, Cooldown_t> m_Cooldowns;

    // ---- movement (player_movement.cpp, player_position.cpp; edit stripe held unless noted) ----
    // A server-decided move to `position` on the current terrain: the client gets a numbered
    // movement packet (its older position reports become void), the others the new position,
    // the column subscriptions follow. Leaving an instance while a scenario character is played
    // gives the player its own character back. Nothing happens offline, without a terrain or in
    // a vehicle. The caller holds no lock of the player.
    static void Move(SharedPointer<Player_t> const& player, VECTOR3<double, double, double> const& position,
                     VECTOR3<float, float, float> const& rotation, uint64_t instanceID, bool teleport,
                     bool characterChanged);
    // Sends the packet to the party members that stand on the terrain or keep it cached. Takes
    // the player's stripe, the party's mutex and each member's stripe, one at a time.
    static void SendToPartyOnTerrain(SharedPointer<Player_t> const& player, Terrain const& terrain,
                                     SharedPointer<NetworkPacket> const& packet);
    // The cached terrain of that address, or empty.
    SharedPointer<Terrain> GetCachedTerrain(VECTOR3<long, long, long> const& sector, uint64_t objectId) const;
    // Items in use (a hang glider among them): definition, extra data and a value.
    using UsedItem_t = std::tuple<SharedPointer<Item const>, std::vector<unsigned char>, unsigned short>;
    void RemoveUsedItem(std::function<bool(UsedItem_t const&)> const& predicate);
    std::vector<UsedItem_t> m_UsedItems;
    // Drops every scenario substitute; the player plays its own character again.
    void SwitchToOwnCharacter();

    // Validates one position report on a terrain (client packet type 9): re-runs the step from
    // the last accepted state with the server's speed limit, adopts or corrects the result,
    // imposes stun and fear, broadcasts every third step and applies the step's consequences.
    // Runs on the player's serial job queue; takes and releases the player's stripe itself.
    static void SetPlayerPosition(NetworkPacketPlayerPositionReceive* packet);
    // The largest speed a client may claim for itself (units per second); a report's own limit
    // is clamped to [0, this].
    static constexpr float MaxReportedSpeed = 1000.0f;
    // Velocity change and glider acceleration queued for the next step (consumed by it).
    VECTOR3<double, double, double> m_PendingPush{};
    double m_PendingAcceleration = std::numeric_limits<double>::quiet_NaN();
    // Recent speed factors (value, time), oldest first from the start index.
    static constexpr std::size_t SpeedFactorHistorySize = 64;
    std::array<std::pair<double, TIME>, SpeedFactorHistorySize> m_SpeedFactorHistory{};
    uint64_t m_SpeedFactorHistoryStart = 0;
    uint64_t m_SpeedFactorHistoryCount = 0;
    // Consecutive steps whose result differed from the client's report.
    uint64_t m_PositionMismatchCount = 0;
    uint8_t m_IsSteering = 0;
    // State of the step's consequences (player_stepconsequences.cpp).
    uint8_t m_IsHighAboveTerrain = 0;
    uint32_t m_LiquidDamageCounter = 0;
    uint8_t m_IsSprinting = 0;
    uint8_t m_IsLosingBreath = 0;
    struct TimeSinceTerrainEffectFirstSeen_t
    {
        TIME m_FirstContact{};
        TIME m_EffectTime{};
        bool m_SeenByClient = false;
    };
    std::map<uint64_t, TimeSinceTerrainEffectFirstSeen_t> m_TerrainEffectStates;
    // Health lost to falls, liquids and lethal areas (saturating at 0). Default mutex held.
    void AddDamage(uint64_t amount, uint64_t source, uint8_t kind, uint64_t shownAmount);
    // ---- end of movement ----

    // ---- terrain streaming and edits (player_terrain.cpp; edit stripe held unless noted) ----
    // ---- inventory (player_inventory*.cpp, player_vendor.cpp) ----
    // Positions are (bag, slot), ordered by bag then slot. A change set lists the positions an
    // operation touched, for the client to be sent again; an undo map keeps each touched slot
    // as it was before its first change. Everything here runs under the default mutex (the
    // store and remove calls take it themselves; the others expect the caller to hold it).
    using InventoryPosition_t = VECTOR2<unsigned char, unsigned short>;
    using ChangedSlots_t = std::set<InventoryPosition_t>;
    using InventoryUndo_t = std::map<InventoryPosition_t, InventoryItem_t>;
    using FoundItems_t = std::map<InventoryPosition_t, std::map<unsigned long, unsigned short>>;
    static constexpr uint8_t NO_BAG = 0xFF;
    static constexpr uint16_t NO_SLOT = 0xFFFF;
    // The search order of storing and counting: the action bar, then the bags 0 to 4.
    static constexpr std::array<uint8_t, 6> StorageBagIDs{7, 0, 1, 2, 3, 4};
    // A copy of a slot of bags 0 to 7 inside the bag's slot count; empty otherwise.
    InventoryItem_t GetItem(unsigned char bag, unsigned short slot);
    // Whether the item (with this definition) may stand at the position; `current` is what
    // stands there now (for bag 112: the host item of the upgrade slots).
    bool ItemAllowedAtPosition(Item const* definition, unsigned char bag, unsigned short slot, InventoryItem_t& item,
                               InventoryItem_t& current);
    // Stores what fits of the stack anywhere (bag bar for bags, then the equipment, then equal
    // stacks, then empty slots); the stack keeps what did not fit. `excluded` is never chosen.
    void StoreItem(InventoryItem_t& item, ChangedSlots_t& changed, InventoryUndo_t* undo = nullptr,
                   InventoryItem_t const* excluded = nullptr);
    // Stores at one position; with `rest` true what did not fit there is stored anywhere.
    // True when anything went into the position.
    bool StoreItem(InventoryItem_t& item, ChangedSlots_t& changed, uint8_t bag, uint16_t slot, bool rest = false,
                   InventoryUndo_t* undo = nullptr);
    // Takes `count` items (-1: the whole stack) out of a slot of bags 0 to 4, 7 or 8; an empty
    // item when refused (bag bar, equipment, offered slot, count above the stack).
    InventoryItem_t RemoveItem(uint8_t bag, uint16_t slot, int count, ChangedSlots_t& changed, InventoryUndo_t* undo);
    // Takes up to `count` items of an identifier wherever they lie; one element per position
    // claimed (equipped items are claimed but stay: their element is empty).
    std::vector<InventoryItem_t> RemoveItem(unsigned long id, unsigned short count, ChangedSlots_t& changed,
                                            InventoryUndo_t* undo);
    // Counts accepted items up to `needed`, claiming them in `found` under `key`; area bit 0 the
    // storage bags, bit 1 the equipment; then the extra positions.
    uint64_t GetNumItems(std::function<bool(InventoryItem_t&)> const& predicate, unsigned long needed, FoundItems_t& found,
                         unsigned long areas, unsigned long key, std::vector<InventoryPosition_t> const& extra,
                         std::set<InventoryPosition_t> const& excluded);
    // Items in the bags and slots that match.
    uint64_t GetNumItems(std::function<bool(InventoryItem_t const&)> const& predicate) const;
    // How many of the item the player may still take: 65535 no limit, else 0x10000 + n.
    static uint32_t GetNumItemsToBeStored(SharedPointer<Player_t> const& player, InventoryItem_t& item);
    // Exchanges the bag held in a bag-bar slot with another slot's item, keeping the bag's
    // contents inside the smaller room (packed to the front); false when they would not fit.
    bool MoveBagToNonBagSlot(InventoryItem_t& bagSlot, InventoryItem_t& other, SharedPointer<Item const> const& bagItem,
                             SharedPointer<Item const> const& otherItem, unsigned short bag, ChangedSlots_t& changed);
    // Puts the recorded slots of bags 0 to 8 back.
    void UndoInventoryChanges(InventoryUndo_t const& undo);
    // Stores what an edit gives back anywhere in the building bag (7) and the bags 0 to 5, onto
    // equal stacks first, then into empty slots; what does not fit stays in `stack`.
    void StoreEditedItem(InventoryItem_t& stack, ChangedSlots_t& changed);
    // Every occupied slot of bags 0 to 8 as item packets (entering the world).
    static void SendInventory(SharedPointer<Player_t> const& player);
    // The changed slots as item packets, then code 1600; positions outside their area are
    // skipped. With `visible` an equipment change is shown to the players around.
    static void SendInventoryChanges(SharedPointer<Player_t> const& player, ChangedSlots_t const& changed,
                                     bool visible = true);
    // One set-item action per position of bags 0 to 8 (inside the slot count) and containers.
    AtomicParts_t CreateAtomicActionsForInventory(ChangedSlots_t const& changed);
    // Mirrors the change set to the home server when the player is hosted for one.
    static void MirrorInventoryChanges(SharedPointer<Player_t> const& player, ChangedSlots_t const& changed,
                                       AtomicParts_t&& first);
    static void MirrorInventoryChanges(SharedPointer<Player_t> const& player, ChangedSlots_t const& changed);
    // Adds to a named currency (saturating), sends packet 75 and collects the mirror action.
    static void AddCurrency(SharedPointer<Player_t> const& player, std::string const& name, unsigned long amount,
                            AtomicParts_t& parts);
    // Lowers a currency (never below 0) with the same packet and action.
    static void TakeCurrency(SharedPointer<Player_t> const& player, std::string const& name, unsigned long amount,
                             AtomicParts_t& parts);
    static void ConfirmTrade(SharedPointer<Player_t> const& player);
    static void DestroyItem(NetworkPacketItemPosition* packet);
    static void DropItem(NetworkPacketItemPosition* packet);
    // One client move request; false when refused (the handler answers 1101).
    static bool MoveItem(SharedPointer<Player_t> const& player, uint8_t fromBag, uint16_t fromSlot, uint8_t toBag,
                         uint16_t toSlot, uint8_t hostBag, uint16_t hostSlot, ChangedSlots_t& changed, uint16_t count);
    // Lets moves take from and put into the containers (200 to 204); nothing sets it yet.
    bool m_ContainerAccess = false;
    // ---- end of inventory ----
    // Ends the player's combat with every character that no longer qualifies (other terrain or
    // instance, beyond 50, dead or gone, no longer hostile, an NPC sharing no phase); locks the
    // player itself and each pair together. Returns true.
    static bool UpdateCombatWithOtherPlayers(SharedPointer<Player_t> const& player);

    // ---- places visited and what a step leaves behind (player_visits.cpp) ----
    // The player leaves its terrain: a storage still open there is closed and the model window
    // forgotten. The terrain itself is the caller's to clear. Default mutex held.
    void LeaveTerrain();
    // The player arrived at a planet or a space station: quest objectives asking for the visit
    // advance, and the visit counts for achievements. A visit to a station is not recorded while
    // the player sits in a vehicle. Default mutex held.
    static void VisitsPlanet(SharedPointer<Player_t> const& player, VECTOR3<long, long, long> const& sector,
                             uint64_t index);
    static void VisitsSpaceStation(SharedPointer<Player_t> const& player, VECTOR3<long, long, long> const& sector,
                                   uint64_t index);
    // Arriving on a planet's or a space station's terrain is a visit there; other terrains are not.
    static void VisitsTerrain(SharedPointer<Player_t> const& player, Terrain const& terrain);
    // The player entered an area of a generated quest (least form: area objectives record
    // nothing yet). Default mutex held.
    static void AcceptQuestProgressOnly(SharedPointer<Player_t> const& player, GeneratedQuest const& quest,
                                        uint64_t linkID, Quest const& definition, AtomicParts_t& parts);
    // Ends the running cast; returns the packet that tells the players nearby, or empty when no
    // cast ran. Default mutex held.
    static SharedPointer<NetworkPacket> AbortCast(SharedPointer<Player_t> const& player, bool silently);
    // A death wears the equipment (least form: nothing wears yet). Default mutex held.
    void RemoveDurabilityOnDeath(ChangedSlots_t& changed);
    // The terrain at an address for a request of this player: its current terrain when the address
    // is its own, else an existing terrain in its own or a neighbouring sector (kept in a small
    // cache); empty otherwise. Takes the edit stripe.
    static SharedPointer<Terrain> AddCachedTerrain(SharedPointer<Player_t> const& player,
                                                   VECTOR3<long, long, long> const& sector, uint64_t objectId);
    static void ClearCachedTerrains(SharedPointer<Player_t> const& player, SharedPointer<Terrain> const& keep);
    static constexpr std::size_t MaxCachedTerrains = 8;
    std::vector<SharedPointer<Terrain>> m_CachedTerrains;
    // Columns asked for while a loading screen waits for them (at most MaxAwaitedColumns).
    std::set<VECTOR2<long, long>> m_AwaitedColumns;
    static constexpr std::size_t MaxAwaitedColumns = 256;
    // Column requests queued or running for this player (no lock; bounded by
    // MaxColumnRequestsInFlight at reception).
    std::atomic<uint32_t> m_ColumnRequestsInFlight{0};
    static std::atomic<uint32_t> MaxColumnRequestsInFlight;
    // Teleporters the player knows: (sector, object identifier, block position).
    std::set<std::tuple<VECTOR3<long, long, long>, uint64_t, VECTOR3<long, long, long>>> m_KnownTeleporters;
    // ---- end of terrain streaming and edits ----

    // ---- character loading, creation, saving and play time (player_database.cpp) ----
    // One entry of "data/player_start_items.xml"; filled once by Initialize, read-only after.
    struct StartItem_t
    {
        uint64_t m_ItemID = 0;
        uint16_t m_Count = 1;
        uint16_t m_Flags = 0;
        uint8_t m_PositionInBag = 0;
        uint8_t m_BagNumber = 0;
    };
    static std::vector<StartItem_t> StartItems;
    // Reads the start items from the file; false (list left empty) when it cannot be read.
    static bool LoadStartItems(std::string const& path);
    using LoadedBuffs_t = std::vector<std::pair<BuffCauserID_t, SharedPointer<CharacterBuff>>>;
    // Reads the character data in `m_DatabaseBlob`: with `apply` false only the values after the
    // cooldowns (blob kept); with `apply` true also the buffs and cooldowns, then the blob is
    // emptied. Every count is bounded by the bytes left; a read that fails ends the reading.
    // Caller holds the offline edit mutex (first pass) or the default mutex (second pass).
    static void DeserializeDataFromDatabase(SharedPointer<Player_t> const& player, bool apply, LoadedBuffs_t& buffs);
    // The same with the moment of loading given: stored remaining times count from it.
    static void DeserializeDataFromDatabase(SharedPointer<Player_t> const& player, bool apply, LoadedBuffs_t& buffs,
                                            TIME loadTime);
    // The byte offset in a character data record where its breath field starts (the end of the
    // buff and cooldown section), and its version; false when the record is empty or damaged.
    static bool FindCharacterDataSection(std::vector<uint8_t> const& data, uint32_t& version, uint64_t& sectionEnd);
    // The equipment of a new character's selection entry (bag 6, positions 0 to 3).
    static void InitializeCreatedCharacter(std::array<uint64_t, 6>& equipment);
    // Stores every start item of a new character in the caller's write transaction.
    static void CreateInventory(DatabaseWriteTransaction& transaction, uint64_t characterID);
    static bool CheckRaceClassMatch(uint8_t, uint8_t) { return true; }
    // Points the per-character records back at the own character. Default mutex held.
    void ResetToDefaultCharacter();
    // One save (and, for a departing player, its removal); false when the save event shall end.
    static bool Save(SharedPointer<Player_t> const& player);
    // Starts the player's save event (every 5 s; a save every 24 runs or at departure).
    static void AddToSaveQueue(SharedPointer<Player_t> const& player);
    // Folds the running playing period into the play time. Default mutex held.
    void UpdatePlayTime();
    uint64_t GetTotalPlayTime() const;

    // Other game servers by the identifier each gave the character: (host, port).
    std::map<uint64_t, std::pair<std::string, uint16_t>> m_RememberedServers;
    // Buff causer numbering for saving and atomic buff updates.
    std::map<BuffCauserID_t, uint64_t> m_CauserNumbers;
    uint64_t m_LastCauserNumber = 0;
    std::map<uint64_t, BuffCauserID_t> m_NumberedCausers;
    std::unique_ptr<IgnoreList> m_IgnoreList;
    // The planets of interest once the marker manager loaded them (saved with the character).
    std::unique_ptr<std::map<TerrainAddress_t, std::tuple<uint64_t, uint8_t, std::string>>> m_PlanetsOfInterest;
    // ---- end of character loading, creation, saving and play time ----

private:
    std::deque<SharedPointer<QueueJob>> m_JobQueue; // guarded by the job-queue stripe
    uint8_t m_JobQueueBusy = 0;                     // guarded by the job-queue stripe
    std::atomic<uint32_t> m_NextAtomicPacketID{0};
};
