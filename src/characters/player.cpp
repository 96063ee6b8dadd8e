#include "characters/player.h"

#include <cmath>

#include <algorithm>

#include "characters/characterbuff.h"
#include "characters/chat.h"
#include "characters/friendlist.h"
#include "characters/party.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "content/items.h"
#include "content/species.h"
#include "content/talentmanager.h"
#include "database/database.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "server/jobmanager.h"
#include "terrain/terrain.h"
#include "universe/spaceobject.h"

std::atomic<int32_t> Player_t::DefaultGameMode{0};
std::atomic<uint64_t> Player_t::ServerIdCounter{0};
std::atomic<uint64_t> Player_t::AtomicClientID{0};
std::map<unsigned long, SharedPointer<Player_t>> Player_t::PlayerIDMap;
std::map<std::array<unsigned long, 8>, SharedPointer<Player_t>> Player_t::PlayerGlobalIDMap;
SharedMutex Player_t::MapMutex;

namespace
{
// The registry waits this long for the edit stripe of a player found online before it calls
// the character online (51) rather than being removed (57).
constexpr unsigned int FoundPlayerLockMs = 10;
constexpr uint32_t BaseBreath = 60;
constexpr uint8_t CharacterEventNotInWorld = 20;
constexpr uint8_t CharacterEventPlayTime = 15;
constexpr uint32_t ErrorStartedPlaying = 502;
constexpr uint32_t ErrorStoppedPlaying = 501;
} // namespace

Player_t::PlayerInfo_t::PlayerInfo_t(SharedPointer<NetworkPacket> const& info) : m_Info(info), m_Packets{info} {}
Player_t::PlayerInfo_t::PlayerInfo_t(PlayerInfo_t const& other) = default;
Player_t::PlayerInfo_t::~PlayerInfo_t() = default;

SharedPointer<Client_t> Player_t::GetClient() const
{
    return m_Client;
}

Player_t::Position_t::Position_t() : m_LastMoveTrigger(GetHighPrecisionTime() - TIME::FromSeconds(100)) {}

Player_t::Player_t(SharedPointer<Client_t> const& client, uint64_t linkPlayerId, uint64_t linkRequestId,
                   SharedPointer<Player_t> const& linkPlayer)
    : Character_t(1.0, {}, {}, {}), m_LinkPlayerID(linkPlayerId), m_LinkRequestID(linkRequestId), m_Client(client),
      m_ClientID(AtomicClientID.fetch_add(1)), m_LinkPlayer(linkPlayer)
{
    // A temporary player counts as a client of the thread that serves its link; direct
    // connections and links are counted by the client threads themselves.
    if (m_LinkPlayerID != ~0ull)
    {
        if (client)
            if (SharedPointer<NetworkClass> owner = client->m_Owner.GetShared())
                owner->ChangeClientCount(1);
        ++NetworkClass::OverallClientCount;
    }
}

Player_t::Player_t() : Player_t(SharedPointer<Client_t>(), ~0ull, ~0ull, SharedPointer<Player_t>()) {}

Player_t::~Player_t()
{
    if (m_LinkPlayerID != ~0ull)
    {
        if (m_Client)
            if (SharedPointer<NetworkClass> owner = m_Client->m_Owner.GetShared())
                owner->ChangeClientCount(-1);
        --NetworkClass::OverallClientCount;
    }
    if (m_IsInWaitList)
        ++NetworkClass::OverallClientCount;
    Destruct(m_Buffs.Main);
    if (m_Buffs.Scenario)
        Destruct(*m_Buffs.Scenario);
}

// ---------------------------------------------------------------------------------------
// Registry

SharedPointer<Player_t> Player_t::GetPlayer(unsigned long characterId)
{
    SHAREDLOCK lock(MapMutex);
    auto found = PlayerIDMap.find(characterId);
    return found == PlayerIDMap.end() ? SharedPointer<Player_t>() : found->second;
}

SharedPointer<Player_t> Player_t::GetPlayer(std::array<unsigned long, 8> const& globalId)
{
    SHAREDLOCK lock(MapMutex);
    auto found = PlayerGlobalIDMap.find(globalId);
    return found == PlayerGlobalIDMap.end() ? SharedPointer<Player_t>() : found->second;
}

uint32_t Player_t::GetPlayerInfo(SharedPointer<Player_t> const& player, unsigned long characterId)
{
    if (!player || player->m_ConnectionState.load() != ECS_AccountLoggedIn)
        return EAddPlayer_WrongState;
    return AddPlayer(player, characterId, std::array<unsigned long, 8>{}, false);
}

uint32_t Player_t::GetPlayerInfo(SharedPointer<Player_t> const& player, std::array<unsigned long, 8> const& globalId)
{
    if (!player || player->m_ConnectionState.load() != ECS_AccountLoggedIn)
        return EAddPlayer_WrongState;
    return AddPlayer(player, ~0ul, globalId, true);
}

uint32_t Player_t::AddPlayer(SharedPointer<Player_t> const& player, unsigned long characterId,
                             std::array<unsigned long, 8> const& globalId, bool byGlobalId)
{
    if (!player)
        return EAddPlayer_NotLoadable;
    LOCK offline(Database::OfflinePlayerEditMutex);
    SharedPointer<Player_t> const found = byGlobalId ? GetPlayer(globalId) : GetPlayer(characterId);
    if (found)
    {
        offline.Unlock();
        LOCK edit(*found->GetDefaultMutex(), FoundPlayerLockMs);
        return edit.IsHeld() && found->IsBeingRemoved() ? EAddPlayer_BeingRemoved : EAddPlayer_AlreadyOnline;
    }
    if (byGlobalId)
        player->m_GlobalID = globalId;
    else
        player->m_CharacterID = characterId;
    player->m_GameMode = DefaultGameMode.load();
    if (!Database::LoadPlayer(player, !byGlobalId))
    {
        player->m_CharacterID = ~0ul;
        return EAddPlayer_NotLoadable;
    }
    {
        LOCK map(MapMutex);
        auto const [byId, idInserted] = PlayerIDMap.try_emplace(player->m_CharacterID, player);
        auto const [byGlobal, globalInserted] = PlayerGlobalIDMap.try_emplace(player->m_GlobalID, player);
        if (!idInserted || !globalInserted)
        {
            // One key was taken: withdraw the entry that did go in, so that a refused player
            // never stays findable.
            if (idInserted)
                PlayerIDMap.erase(byId);
            if (globalInserted)
                PlayerGlobalIDMap.erase(byGlobal);
            map.Unlock();
            offline.Unlock();
            player->m_CharacterID = ~0ul;
            return EAddPlayer_AlreadyOnline;
        }
    }
    offline.Unlock();

    InitializeInventory(player, false);
    LOCK edit(*player->GetDefaultMutex());
    Position_t& position = *player->m_Position;
    if (position.m_ObjectAddress.second <= 0xFFFFFFFFull)
        position.m_PlaceKind = 2;
    // Without a playable species there is no faction.
    if (Species::IdMap.find(player->m_Appearance->m_SpeciesID) == Species::IdMap.end())
        player->m_Appearance->m_FactionID = 0;
    uint8_t const level = player->m_Level->m_Value;
    Stats_t& stats = *player->m_Stats;
    stats.m_MaxHealth = GetBaseHealth(level);
    stats.m_MaxHunger = GetBaseHunger();
    stats.m_MaxBreath = BaseBreath;
    stats.m_MaxMana = GetBaseMana(level);
    stats.m_Mana = std::min(stats.m_Mana, stats.m_MaxMana);
    stats.m_Hunger = std::min(stats.m_Hunger, GetBaseHunger());
    int32_t expected = ECS_AccountLoggedIn;
    player->m_ConnectionState.compare_exchange_strong(expected, ECS_AddingCharacter);
    return EAddPlayer_Success;
}

void Player_t::RemovePlayer()
{
    LOCK map(MapMutex);
    auto byId = PlayerIDMap.find(m_CharacterID);
    if (byId != PlayerIDMap.end() && byId->second.Get() == this)
        PlayerIDMap.erase(byId);
    auto byGlobal = PlayerGlobalIDMap.find(m_GlobalID);
    if (byGlobal != PlayerGlobalIDMap.end() && byGlobal->second.Get() == this)
        PlayerGlobalIDMap.erase(byGlobal);
}

void Player_t::BroadcastPacket(SharedPointer<NetworkPacket> const& packet, ENetworkPriority priority)
{
    SHAREDLOCK map(MapMutex);
    for (auto const& [id, player] : PlayerIDMap)
        NetworkClass::SendPacketToClient(packet, player, priority);
}

namespace
{
SharedPointer<NetworkPacket> NotInWorldEvent(unsigned long characterId)
{
    SharedPointer<NetworkPacketCharacterEvent> packet =
        MakeShared(new NetworkPacketCharacterEvent(SharedPointer<Player_t>(), CharacterEventNotInWorld, 1));
    packet->m_Element = characterId;
    packet->Write();
    return packet;
}
} // namespace

Player_t::PlayerInfo_t Player_t::GetPlayerInfo(bool full)
{
    if (m_ConnectionState.load() != ECS_InWorld)
        return PlayerInfo_t(NotInWorldEvent(m_CharacterID));
    SharedPointer<NetworkPacketPlayerInfo> info =
        MakeShared(new NetworkPacketPlayerInfo(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>()));
    Position_t const& position = *m_Position;
    if (position.m_Terrain)
    {
        VECTOR3<long, long, long> const& sector = position.m_Terrain->GetSector();
        info->m_Terrain = TerrainAddress_t(sector, position.m_Terrain->GetObjectID());
    }
    else
        info->m_Terrain = SpaceObject::INVALID_ID;
    info->m_CharacterID = m_CharacterID;
    Stats_t const& stats = *m_Stats;
    info->m_Health = stats.m_Health;
    info->m_FullHealth = stats.m_MaxHealth;
    info->m_StatWords = {stats.m_Mana, stats.m_MaxMana};
    info->m_StatHalves = {static_cast<uint16_t>(std::min<uint32_t>(stats.m_Hunger, 0xFFFF)),
                          static_cast<uint16_t>(std::min<uint32_t>(stats.m_Breath, 0xFFFF)),
                          static_cast<uint16_t>(std::min<uint32_t>(stats.m_MaxBreath, 0xFFFF))};
    info->m_Name = m_Name->m_Text;
    info->m_SecondName = m_Name.Main.m_Text;
    info->m_SpeciesID = m_Appearance->m_SpeciesID;
    info->m_SpeciesWord = m_Appearance->m_FactionID;
    info->m_Level = m_Level->m_Value;
    uint8_t flags = (m_AccountType == 2 || m_AccountType == 4) ? 2 : 0;
    flags = static_cast<uint8_t>(flags + (m_Name->m_Flag << 2));
    if (m_Level.IsScenario() || m_Name.IsScenario() || m_Appearance.IsScenario() || m_Position.IsScenario())
        flags = static_cast<uint8_t>(flags + 8);
    info->m_PlayerFlags = flags;
    info->m_StateByte = static_cast<uint8_t>(m_GameMode & 0xFF);
    // Slots 0 to 5, then 7 to 10, then 6.
    static constexpr uint16_t Order[NetworkPacketPlayerInfo::EquipmentSlots] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 6};
    Inventory_t::Bag_t const& equipment = m_Inventory->m_Bags[Inventory_t::EquipmentBag];
    for (size_t i = 0; i < NetworkPacketPlayerInfo::EquipmentSlots; ++i)
    {
        InventoryItem_t const& item = equipment.m_Slots[Order[i]];
        info->m_Equipment[i].ItemID = item.GetID();
        info->m_Equipment[i].Count = item.GetCount();
        info->m_Equipment[i].Data = item.GetData();
    }
    info->m_Variation = {m_Appearance->m_Variation.first, m_Appearance->m_Variation.second};
    info->m_Model = position.m_InteractedModelPosition;
    info->m_ModelSpot = position.m_InteractedModelSpot;
    info->m_InstanceID = position.m_InstanceID;
    auto const talents = m_AbilitiesAndTalents->m_TalentPoints.find(m_MainHandWeaponType);
    if (!m_MainHandWeaponType.empty() && talents != m_AbilitiesAndTalents->m_TalentPoints.end())
        for (auto const& [talent, points] : talents->second)
            info->m_AbilityEntries.push_back({talent, points});
    PlayerInfo_t result(info);
    if (full)
    {
        AtomicParts_t discarded;
        if (SharedPointer<NetworkPacketBuff> buffs = GetBuffPacketSelf(discarded))
            result.m_Packets.push_back(buffs);
        for (SharedPointer<NetworkPacket> const& extra : m_AttachedPackets)
            result.m_Packets.push_back(extra);
    }
    return result;
}

Player_t::PlayerInfo_t Player_t::GetPlayerInfo(unsigned long characterId, bool full)
{
    if (SharedPointer<Player_t> online = GetPlayer(characterId))
    {
        LOCK edit(*online->GetDefaultMutex());
        return online->GetPlayerInfo(full);
    }
    if (SharedPointer<NetworkPacket> stored = Database::LoadPlayer(characterId))
        return PlayerInfo_t(stored);
    return PlayerInfo_t(NotInWorldEvent(characterId));
}

void Player_t::SendPlayerInfo(SharedPointer<Player_t> const& player, unsigned long characterId)
{
    if (!player)
        return;
    PlayerInfo_t const info = GetPlayerInfo(characterId, true);
    for (SharedPointer<NetworkPacket> const& packet : info.m_Packets)
        NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_3);
    LOCK edit(*player->GetDefaultMutex());
    if (characterId == player->m_CharacterID && player->m_SendLoginDataPending)
    {
        // The login data is sent by the world entry, which lands with the request handlers.
        player->m_SendLoginDataPending = 0;
    }
}

// ---------------------------------------------------------------------------------------
// Connection states

bool Player_t::IsBeingRemoved() const
{
    int32_t const state = m_ConnectionState.load();
    return state == ECS_LoggingOut || state == ECS_Disconnected;
}

bool Player_t::IsOnline() const
{
    if (IsBeingRemoved() || m_OtherServerPlayerID != -1)
        return false;
    return m_ConnectionState.load() == ECS_InWorld;
}

bool Player_t::IsValidPacketTypeForCurrentState(uint32_t type) const
{
    SHAREDLOCK edit(*GetDefaultMutex());
    switch (m_ConnectionState.load())
    {
    case ECS_Connected:
        // Types 100 and 101 are only read and dropped until the server links land: nothing
        // before a verified login may turn a connection into a link.
        return type == 0 || type == 1 || type == 11 || type == 100 || type == 101;
    case ECS_AccountLoggedIn:
        if (m_AccountType == 2 || m_AccountType == 4)
            return true;
        return m_AccountType == 0 && !(m_Client && m_Client->m_Administration);
    default:
        return true;
    }
}

void Player_t::EnterLoadingScreen(SharedPointer<Player_t> const& player, bool flag)
{
    if (player->m_LoadingScreenCount++ != 0)
        return;
    player->m_LoadingScreenFlag = flag;
    EndPlaying(player);
}

void Player_t::LeaveLoadingScreen(SharedPointer<Player_t> const& player)
{
    if (player->m_LoadingScreenCount == 0)
        return;
    if (--player->m_LoadingScreenCount != 0)
        return;
    StartPlaying(player);
    if (player->m_OtherServerPlayerID != -1)
        return;
    bool const hadData = !player->m_DatabaseBlob.empty();
    // The second pass: the stored buffs and cooldowns start against the clock from now on.
    LoadedBuffs_t restored;
    DeserializeDataFromDatabase(player, true, restored);
    AutoAtomicPlayerAction collector{SharedPointer<AtomicPlayerActionHome>(player)};
    XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
    AtomicParts_t parts;
    TriggerBuffs(SharedPointer<Entity>(), player, "Player.Spawn", 0.0, std::numeric_limits<double>::infinity(),
                 player->GetLevelAsCauser(nullptr), 0, ~0ull, GetHighPrecisionTime(), random, parts, {}, {});
    for (auto& part : parts)
        collector.Add(std::move(part));
    Stats_t& stats = *player->m_Stats;
    Stats_t const before = stats;
    player->RecalculateStatsAndMaxHealthAndSend(player);
    if (hadData)
    {
        stats.m_Mana = std::min(before.m_Mana, stats.m_MaxMana);
        stats.m_Hunger = std::min(before.m_Hunger, stats.m_MaxHunger);
        stats.m_Health = std::min(before.m_Health, stats.m_MaxHealth);
        stats.m_Breath = std::min(before.m_Breath, stats.m_MaxBreath);
    }
}

void Player_t::StartPlaying(SharedPointer<Player_t> const& player)
{
    if (player->m_PlayingCount++ != 0)
        return;
    player->m_PlayStartTime = GetHighPrecisionTime();
    if (player->m_OtherServerPlayerID == -1)
    {
        SharedPointer<NetworkPacketCharacterEvent> packet =
            MakeShared(new NetworkPacketCharacterEvent(player, CharacterEventPlayTime, 1));
        packet->m_Element = player->GetPlayTime();
        packet->Write();
        NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_0);
    }
    if (player->m_LinkPlayerID != ~0ull)
        NetworkClass::SendError(player, ErrorStartedPlaying, ENetworkPriority_3);
}

void Player_t::EndPlaying(SharedPointer<Player_t> const& player)
{
    if (player->m_PlayingCount == 0)
        return;
    if (player->m_PlayingCount > 1)
    {
        --player->m_PlayingCount;
        return;
    }
    if (!player->m_IsForeignCharacter)
        player->m_PlayTime += static_cast<uint64_t>((GetHighPrecisionTime() - player->m_PlayStartTime).GetTimeInSeconds());
    if (player->m_LinkPlayerID != ~0ull)
        NetworkClass::SendError(player, ErrorStoppedPlaying, ENetworkPriority_3);
    player->m_PlayingCount = 0;
}

uint64_t Player_t::GetPlayTime() const
{
    uint64_t time = m_PlayTime;
    if (m_PlayingCount != 0 && !m_IsForeignCharacter)
        time += static_cast<uint64_t>((GetHighPrecisionTime() - m_PlayStartTime).GetTimeInSeconds());
    return time;
}

namespace
{
void WakeClientThread(SharedPointer<Client_t> const& client)
{
    if (!client)
        return;
    if (SharedPointer<NetworkClass> owner = client->m_Owner.GetShared())
        owner->Wake();
}
} // namespace

void Player_t::LogoutCharacter()
{
    int32_t state = m_ConnectionState.load();
    while (state == ECS_InWorld || state == ECS_MovedToOtherServer)
        if (m_ConnectionState.compare_exchange_weak(state, ECS_LoggingOut))
        {
            WakeClientThread(NetworkClass::GetClient(this));
            return;
        }
}

void Player_t::Disconnect()
{
    m_ConnectionState.exchange(ECS_Disconnected);
    WakeClientThread(NetworkClass::GetClient(this));
}

namespace
{
// The part of logout and disconnect after the first removal step (steps 4 to 7).
void ReleaseWorldHold(SharedPointer<Player_t> const& player, LOCK& lock)
{
    Player_t::DisconnectFromOtherServer(player);
    // Friend lists log out with the social features.
    player->m_FriendList = SharedPointer<FriendList>();
    Player_t::Position_t& position = *player->m_Position;
    // The instance the player stood in, taken before it is cleared: a model used inside an
    // instance is released in that instance.
    uint64_t const instance = position.m_InstanceID;
    position.m_InstanceID = ~0ull;
    if (player->IsInteractingWithObject() && position.m_Terrain)
    {
        // The terrain releases the model it was used through once model interaction lands;
        // until then the player's side of the interaction ends here.
        (void)instance;
        player->SetNotInteractingWithObject();
    }
    (void)lock;
}
} // namespace

void Player_t::LogoutCharacter(SharedPointer<Player_t> const& player, LOCK& lock)
{
    player->RemoveAllNpcReferences();
    EndPlaying(player);
    player->LogoutCharacter();
    ReleaseWorldHold(player, lock);
}

void Player_t::Disconnect(SharedPointer<Player_t> const& player, LOCK& lock)
{
    if (player->m_IsServerLink && player->m_Client)
    {
        // The temporary players of a link go with it, each under its own stripe.
        SharedPointer<Client_t> const client = player->m_Client;
        JobManager::AddNewJob(QUEUE_PRIORITY_2, MakeShared<QueueJob>(new QueueJobLambda([client]() {
            std::map<uint64_t, SharedPointer<Player_t>> carried;
            {
                LOCK links(client->m_LinkPlayersMutex);
                carried.swap(client->m_LinkPlayers);
            }
            for (auto const& [id, temporary] : carried)
            {
                LOCK edit(*temporary->GetDefaultMutex());
                Disconnect(temporary, edit);
                edit.Unlock();
                Chat::RemovePlayer(temporary);
            }
        })));
    }
    player->RemoveAllNpcReferences();
    EndPlaying(player);
    player->Disconnect();
    ReleaseWorldHold(player, lock);
}

void Player_t::RemoveAllNpcReferences()
{
    m_CurrentLoot.clear();
    auto dropCauserBuffs = [this](CharacterBase const& other) {
        BuffCauserID_t const key{other.GetEntityType(), other.GetEntityID()};
        BuffMap_t& buffs = GetBuffs();
        auto found = buffs.find(key);
        if (found == buffs.end())
            return;
        std::vector<unsigned long> tied;
        for (auto const& [id, buff] : found->second)
            if (buff && buff->Definition && buff->Definition->m_LimitToCombat)
                tied.push_back(id);
        for (unsigned long id : tied)
            RemoveBuff(key, id);
    };
    for (auto const& [key, record] : m_InCombatWith)
        if (record.Character)
            dropCauserBuffs(*record.Character);
    m_InCombatWith.clear();
    InCombatWithChanged();
    for (auto const& [key, weak] : m_AlliesInCombat)
        if (SharedPointer<CharacterBase> ally = weak.GetShared())
            dropCauserBuffs(*ally);
    m_AlliesInCombat.clear();
    InCombatWithChanged();
}

void Player_t::DisconnectFromOtherServer(SharedPointer<Player_t> const&)
{
    // Hand-overs to other game servers land with the online services; no player is ever
    // connected to another server before then.
}

bool Player_t::SendPacketToOtherServer(SharedPointer<Player_t> const&, SharedPointer<NetworkPacket> const&)
{
    // No player is handed to another server before the online services land: every packet is
    // handled here.
    return false;
}

void Player_t::SetIsInWaitList()
{
    if (m_IsInWaitList)
        return;
    m_IsInWaitList = 1;
    --NetworkClass::OverallClientCount;
}

void Player_t::SetIsNotInWaitList()
{
    if (!m_IsInWaitList)
        return;
    m_IsInWaitList = 0;
    ++NetworkClass::OverallClientCount;
}

uint32_t Player_t::GetNextPacketID()
{
    uint32_t id = m_NextAtomicPacketID.fetch_add(1);
    if (id == 0xFFFFFFFFu)
        id = m_NextAtomicPacketID.fetch_add(1);
    return id;
}

void Player_t::OnAtomicPlayerActionFailed()
{
    m_AtomicActionFailed = 1;
    Disconnect();
}

// ---------------------------------------------------------------------------------------
// Phases and sending

void Player_t::ChangePhase(SharedPointer<Player_t> const& player, unsigned long oldPhase, unsigned long newPhase,
                           unsigned int delayMs)
{
    if (!player || oldPhase == newPhase)
        return;
    std::set<uint64_t>& phases = player->m_QuestData->m_CurrentPhases;
    auto found = phases.find(oldPhase);
    if (found == phases.end())
        return;
    phases.erase(found);
    phases.insert(newPhase);
    // What the client sees of the phases follows on the player's own queue, in order with its
    // other jobs: the terrain shows and hides the NPCs around it.
    JobManager::AddNewJob(QUEUE_PRIORITY_0,
                          MakeShared<QueueJob>(new PlayerJobLambda(
                              player, [oldPhase, newPhase, delayMs](SharedPointer<Player_t> const& self) {
                                  Terrain::ChangePlayerPhase(self, oldPhase, newPhase, delayMs);
                              })),
                          0);
}

void Player_t::SendPacketsToGroupAndNearby(SharedPointer<Player_t> const& player, SharedPointer<NetworkPacket> const* packets,
                                           unsigned long count, Lockable* lock, SharedPointer<Terrain> const& terrain,
                                           uint32_t priority)
{
    if (!lock)
        return;
    if (!player)
    {
        lock->Unlock();
        return;
    }
    lock->Lock(INFINITE);
    ENetworkPriority const sendPriority = static_cast<ENetworkPriority>(priority);
    for (unsigned long i = 0; i < count; ++i)
        NetworkClass::SendPacketToClient(packets[i], player, sendPriority);
    std::unordered_set<Player_t*> reached{player.Get()};
    if (SharedPointer<Party> party = player->m_Party)
    {
        LOCK partyLock(Party::GetMutex(party->m_ID));
        for (auto const& [id, member] : party->m_Members)
        {
            if (!member.m_Player)
                continue;
            if (id != player->m_CharacterID)
                for (unsigned long i = 0; i < count; ++i)
                    NetworkClass::SendPacketToClient(packets[i], member.m_Player, sendPriority);
            reached.insert(member.m_Player.Get());
        }
    }
    VECTOR3<double, double, double> const position = player->m_Position->m_Position;
    uint64_t const instance = player->m_Position->m_InstanceID;
    lock->Unlock();
    if (terrain)
        terrain->SendPacketsToNearbyPlayers(position, instance, packets, count, sendPriority, reached);
}

void Player_t::SendInfoToPlayers(SharedPointer<Player_t> const& player, unsigned long characterId,
                                 SharedPointer<Party> const& party)
{
    if (!player)
        return;
    PlayerInfo_t const info = GetPlayerInfo(characterId, false);
    NetworkClass::SendPacketToClient(info.m_Info, player, ENetworkPriority_2);
    if (party)
    {
        LOCK partyLock(Party::GetMutex(party->m_ID));
        for (auto const& [id, member] : party->m_Members)
            if (member.m_Player && id != characterId)
                NetworkClass::SendPacketToClient(info.m_Info, member.m_Player, ENetworkPriority_3);
    }
    SharedPointer<Terrain> terrain;
    VECTOR3<double, double, double> position;
    uint64_t instance = ~0ull;
    {
        SHAREDLOCK edit(*player->GetDefaultMutex());
        terrain = player->m_Position->m_Terrain;
        position = player->m_Position->m_Position;
        instance = player->m_Position->m_InstanceID;
    }
    if (terrain)
        terrain->SendPacketsToNearbyPlayers(position, instance, &info.m_Info, 1, ENetworkPriority_3, {player.Get()});
}

void Player_t::SendAtomicPlayerAction(SharedPointer<Player_t> const& player, AtomicParts_t&& parts)
{
    // The batch goes over the player's home link, which lands with the server links; until
    // then the parts are consumed here.
    (void)player;
    parts.clear();
}

// ---------------------------------------------------------------------------------------
// Locks and the serial job queue

SharedMutex* Player_t::GetEditMutex(EPlayerMutex kind) const
{
    return GetEditMutex(kind, m_ClientID);
}

SharedMutex* Player_t::GetEditMutex(EPlayerMutex kind, uint64_t clientId)
{
    return &Mutexes.Get(kind, clientId);
}

void Player_t::AddJobToQueue(SharedPointer<Player_t> const& player, SharedPointer<QueueJob> const& job)
{
    if (!player || !job)
        return;
    LOCK lock(*player->GetEditMutex(EPlayerMutex_JobQueue), INFINITE);
    player->m_JobQueue.push_back(job);
    JobManager::AddNewJob(QUEUE_PRIORITY_0, MakeShared<QueueJob>(new CharacterQueueJob(player)), 0);
}

void Player_t::ProcessJobQueue()
{
    LOCK lock(*GetEditMutex(EPlayerMutex_JobQueue), INFINITE);
    if (m_JobQueueBusy)
        return;
    m_JobQueueBusy = 1;
    while (!m_JobQueue.empty())
    {
        SharedPointer<QueueJob> job = std::move(m_JobQueue.front());
        m_JobQueue.pop_front();
        lock.Unlock();
        // Never throws: the job system logs what a job throws and counts the run as done.
        QueueJob::ClaimAndRun(*job);
        lock.Lock(INFINITE);
        job.Reset();
    }
    m_JobQueueBusy = 0;
}

void Player_t::ClearJobQueue()
{
    std::deque<SharedPointer<QueueJob>> dropped;
    {
        LOCK lock(*GetEditMutex(EPlayerMutex_JobQueue), INFINITE);
        dropped.swap(m_JobQueue);
    }
    // Released outside the stripe: a job's destructor may queue work for another player.
}

// ---------------------------------------------------------------------------------------
// The record

namespace
{
// 1.1 as a float, widened: the factor the game's level curve uses.
uint32_t BaseValueOfLevel(double base, int32_t level)
{
    double const value = base * std::pow(static_cast<double>(1.1f), static_cast<double>(level) - 1.0);
    if (!(value < 4294967295.0))
        return value > 0 ? 0xFFFFFFFFu : 0;
    return static_cast<uint32_t>(value);
}
} // namespace

uint32_t Player_t::GetBaseHealth(int32_t level)
{
    return BaseValueOfLevel(1000.0, level);
}

uint32_t Player_t::GetBaseMana(int32_t level)
{
    return BaseValueOfLevel(1500.0, level);
}

double Player_t::GetMainStatDamageFactor() const
{
    double const scale = std::pow(1.015, 5.0 * m_Level->m_Value - 1.0) * 100.0;
    uint32_t const r = scale >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(scale);
    return r == 0 ? 1.0 : 1.0 + m_Stats->m_MainStat * 0.5 / r;
}

InventoryItem_t* Player_t::GetItemPointer(uint8_t bag, uint16_t slot)
{
    Inventory_t& inventory = *m_Inventory;
    if (bag < Inventory_t::BagCount)
    {
        Inventory_t::Bag_t& content = inventory.m_Bags[bag];
        return slot < content.m_SlotCount && slot < Inventory_t::BagSlots ? &content.m_Slots[slot] : nullptr;
    }
    if (bag >= Inventory_t::FirstContainer && bag < Inventory_t::FirstContainer + Inventory_t::ContainerCount)
        return slot < Inventory_t::ContainerSlots ? &inventory.m_Containers[bag - Inventory_t::FirstContainer][slot]
                                                  : nullptr;
    return nullptr;
}

Player_t::Position_t const& Player_t::GetPositionOutsideOfInstance() const
{
    if (m_Position->m_InstanceID != ~0ull && m_CharacterMode == 1)
        return m_Position.Main;
    return *m_Position;
}

VECTOR3<double, double, double> Player_t::GetRotation() const
{
    VECTOR3<float, float, float> const& r = m_Position->m_Rotation;
    return {r.x, r.y, r.z};
}

void Player_t::SetRotation(VECTOR3<double, double, double> const& rotation, uint32_t)
{
    m_Position->m_Rotation = {static_cast<float>(rotation.x), static_cast<float>(rotation.y),
                              static_cast<float>(rotation.z)};
}

void Player_t::SetActualMovement(VECTOR3<float, float, float> const& movement)
{
    Position_t& position = *m_Position;
    position.m_VerticalSpeed += movement.y - position.m_ActualMovement.y;
    position.m_ActualMovement.x = movement.x;
    position.m_ActualMovement.z = movement.z;
    position.m_CarriedSpeed = std::sqrt(movement.x * movement.x + movement.z * movement.z);
}

void Player_t::SetVehicle(unsigned long vehicleID, uint8_t spot)
{
    m_Position->m_VehicleID = vehicleID;
    m_Position->m_InteractedModelSpot = spot;
}

bool Player_t::IsInteractingWithObject() const
{
    TerrainModelPosition_t const& p = m_Position->m_InteractedModelPosition;
    return !(p == INVALID_INTERACTED_MODEL_POSITION);
}

bool Player_t::SetInteractingWithObject(TerrainModelPosition_t const& position, unsigned char spot)
{
    m_Position->m_InteractedModelPosition = position;
    m_Position->m_InteractedModelSpot = spot;
    return true;
}

void Player_t::SetNotInteractingWithObject()
{
    m_Position->m_InteractedModelPosition = INVALID_INTERACTED_MODEL_POSITION;
    m_Position->m_InteractedModelSpot = 0;
}

SharedPointer<CharacterBase> Player_t::GetCurrentTarget() const
{
    if (m_InCombatWith.empty())
        return SharedPointer<CharacterBase>();
    auto found = m_CurrentTarget ? m_InCombatWith.find(m_CurrentTarget) : m_InCombatWith.end();
    if (found == m_InCombatWith.end())
        found = m_InCombatWith.begin();
    return found->second.Character;
}

// ---------------------------------------------------------------------------------------
// Abilities, cooldowns, combat

bool Player_t::AbilityIsLearned(Ability const& ability, std::string& weaponType, bool& offHand) const
{
    offHand = false;
    weaponType.clear();
    return m_AbilitiesAndTalents->m_LearnedAbilities.count(ability.GetID()) != 0;
}

void Player_t::CheckForCooldowns(TIME const& castStart, ECooldownType type, unsigned long id, unsigned long,
                                 std::function<bool(Cast_t&, Cooldown_t&)> const& start,
                                 std::function<void(unsigned int)> const& retry, unsigned int globalCooldownMs,
                                 unsigned long charges)
{
    Cooldown_t& cooldown = m_Cooldowns[{type, id}];
    unsigned long const wanted = std::max<unsigned long>(charges, 1);
    while (cooldown.m_Charges.size() < wanted)
        cooldown.m_Charges.insert(cooldown.m_Charges.begin(), Cooldown_t::Charge_t{});
    std::sort(cooldown.m_Charges.begin(), cooldown.m_Charges.end(),
              [](auto const& a, auto const& b) { return a.m_End < b.m_End; });
    TIME const readyAt = std::max({m_Cast.m_End, m_GlobalCooldownEnd, cooldown.m_Charges.front().m_End});
    if (readyAt <= castStart)
    {
        m_RetryPending = false;
        if (start(m_Cast, cooldown))
            m_GlobalCooldownEnd = castStart + TIME::FromMs(globalCooldownMs);
        return;
    }
    if (m_RetryPending)
        return;
    int64_t const remaining = (readyAt - castStart).m_Ticks;
    retry(static_cast<unsigned int>((remaining + TIME::TicksPerMs - 1) / TIME::TicksPerMs));
}

double Player_t::ModifyValueTalent(std::vector<std::string> const& keys, double value) const
{
    // Highest points per talent over the weapon types.
    std::map<uint64_t, uint8_t> points;
    for (auto const& [weaponType, talents] : m_AbilitiesAndTalents->m_TalentPoints)
        for (auto const& [talent, learned] : talents)
            if (learned != 0)
                points[talent] = std::max(points[talent], learned);
    double added = 0.0, factor = 100.0;
    bool any = false;
    for (auto const& [talentId, learned] : points)
    {
        auto const talent = Talent_t::TalentMap.find(talentId);
        if (talent == Talent_t::TalentMap.end() || !talent->second)
            continue;
        for (std::string const& key : keys)
        {
            auto const modifier = talent->second->m_Modifiers.find(key);
            if (modifier == talent->second->m_Modifiers.end())
                continue;
            auto const [flags, amount] = modifier->second;
            double const m = (flags & MODIFIER_IS_STACKABLE) ? learned : 1.0;
            if (flags & MODIFIER_IS_PERCENT)
                factor *= (100.0 + amount * m) / 100.0;
            else
                added += amount * m;
            any = true;
        }
    }
    return any ? (value + added) * std::max(factor, 0.0) / 100.0 : value;
}

std::set<uint16_t> Player_t::GetEnabledDamageIndices(unsigned long abilityId) const
{
    std::set<uint16_t> enabled;
    if (m_MainHandWeaponType.empty())
        return enabled;
    auto const weapon = ItemWeapon::WeaponTypes.find(m_MainHandWeaponType);
    auto const& talentPoints = m_AbilitiesAndTalents->m_TalentPoints;
    auto const ranks = talentPoints.find(m_MainHandWeaponType);
    if (weapon == ItemWeapon::WeaponTypes.end() || ranks == talentPoints.end())
        return enabled;
    for (SharedPointer<Talent_t const> const& talent : weapon->second.m_Talents)
    {
        if (!talent)
            continue;
        auto const rank = ranks->second.find(talent->m_ID);
        if (rank == ranks->second.end() || rank->second == 0)
            continue;
        auto const indices = talent->m_EnabledAbilityDamage.find(abilityId);
        if (indices != talent->m_EnabledAbilityDamage.end())
            enabled.insert(indices->second.begin(), indices->second.end());
    }
    return enabled;
}

double Player_t::ModifyValueTalent(std::string const& key, double value) const
{
    return ModifyValueTalent(std::vector<std::string>{key}, value);
}

double Player_t::ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& other,
                                          std::string const& key, double value, TIME time) const
{
    return ModifyValueBuffIncludeLimited(self, other, key, ModifyValueTalent(key, value), time);
}

double Player_t::ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& other,
                                          std::vector<std::string> const& keys, double value, TIME time) const
{
    return ModifyValueBuffIncludeLimited(self, other, keys, ModifyValueTalent(keys, value), time);
}

uint32_t Player_t::GetCooldown(unsigned long id, ECooldownType type, TIME const& now) const
{
    TIME end = type == ECooldownType_Global ? m_GlobalCooldownEnd : TIME();
    auto found = m_Cooldowns.find({type, id});
    if (found != m_Cooldowns.end() && !found->second.m_Charges.empty())
        end = found->second.m_Charges.front().m_End;
    return end <= now ? 0 : static_cast<uint32_t>((end - now).GetTimeInMs());
}

CharacterBase::AttitudeInfo_t Player_t::GetAttitudeInfo()
{
    AttitudeInfo_t info;
    info.CharacterKind = 1;
    info.FactionID = m_Appearance->m_FactionID;
    info.IsPlayer = true;
    uint64_t flags = static_cast<uint64_t>(m_GameMode) & 15;
    if (m_GameMode == 2 || m_GameMode == 4 || m_GameMode == 5)
        flags |= 16;
    if (m_GameMode == 4)
        flags |= 32;
    info.AttitudeFlags = flags;
    info.Reputation = m_Reputation->m_Values;
    info.BaseAttitude = 0;
    info.Character = this;
    return info;
}

double Player_t::GetHealthRelative() const
{
    Stats_t const& stats = *m_Stats;
    return stats.m_MaxHealth == 0 ? 0.0 : static_cast<double>(stats.m_Health) / stats.m_MaxHealth;
}

void Player_t::InCombatWithChanged()
{
    if (m_CurrentTarget && m_InCombatWith.count(m_CurrentTarget) == 0 && m_AlliesInCombat.count(m_CurrentTarget) == 0)
        m_CurrentTarget = nullptr;
}

uint64_t Player_t::GetMaxNumFollowers(std::string const& category) const
{
    auto found = m_FollowerLimits.find(category);
    return found == m_FollowerLimits.end() ? 0 : found->second;
}

std::vector<Achievement::EventInfo_t> Player_t::GetAchievementEventsOnNpcCombat(uint64_t speciesID) const
{
    auto found = m_AchievementEventsOnNpcCombat.find(speciesID);
    return found == m_AchievementEventsOnNpcCombat.end() ? std::vector<Achievement::EventInfo_t>() : found->second;
}

void Player_t::SendAchievementChanges(SharedPointer<Player_t> const&, std::vector<Achievement::Change_t> const&,
                                      AtomicParts_t*)
{
    // Progress packets land with the achievement code.
}

void Player_t::Initialize(uint64_t serverIdCounter)
{
    ServerIdCounter.exchange(serverIdCounter);
    LoadStartItems("data/player_start_items.xml");
}

SharedPointer<Terrain> Player_t::GetTerrain() const
{
    return m_Position->m_Terrain;
}

SharedPointer<Party> Player_t::GetParty() const
{
    return m_Party;
}

SharedPointer<Alliance> Player_t::GetAlliance() const
{
    return m_Alliance;
}

bool Player_t::AddDamage(SharedPointer<Player_t> const& player, int64_t health, int64_t mana, int64_t hunger,
                         uint64_t itemID, uint64_t const*)
{
    if (!player)
        return false;
    SharedPointer<NetworkPacketDamage> packet;
    {
        LOCK lock(*player->GetDefaultMutex());
        if (!player->IsOnline() || player->IsDead())
            return false;
        Stats_t& stats = *player->m_Stats;
        // The gain is bounded by the room to the maximum; a loss stops at 0.
        auto const grow = [](uint32_t& value, uint32_t maximum, int64_t amount) {
            int64_t const room = int64_t(maximum) - int64_t(value);
            int64_t const gain = std::max(std::min(amount, room), -int64_t(value));
            value = uint32_t(int64_t(value) + gain);
            return gain;
        };
        int64_t const healthGain = grow(stats.m_Health, stats.m_MaxHealth, health);
        grow(stats.m_Mana, stats.m_MaxMana, mana);
        grow(stats.m_Hunger, stats.m_MaxHunger, hunger);

        packet = MakeShared(new NetworkPacketDamage(player, 1));
        NetworkPacketDamage::Element_t& e = packet->m_Element;
        e.TargetID = player->GetEntityID();
        e.SourceID = player->GetEntityID();
        e.SourceDetail = itemID;
        e.Health = double(stats.m_Health);
        e.Amount = -healthGain;
        e.StatB = stats.m_Mana;
        e.StatC = uint16_t(std::min<uint32_t>(stats.m_Hunger, 0xFFFF));
        e.StatD = uint16_t(std::min<uint32_t>(stats.m_Breath, 0xFFFF));
        e.KindWord = 1u | (uint32_t(player->m_Level->m_Value) << 24);
        e.DamageSequence = player->m_DamagePacketCounter++;
        packet->Write();
    }
    NetworkClass::SendPacket(packet, ENetworkPriority_2);
    return true;
}
