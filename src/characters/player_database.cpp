// A character's life in the world database from the player's side: the character data record
// (buffs, cooldowns, breath, remembered servers, client settings) read in two passes, what a new
// character receives, the save of a player with its departure, and play time.
//
// The character data comes from players.db and from other game servers: every count in it is
// bounded by the bytes that remain before anything is sized by it, and the first read that
// fails ends the reading (the fields after it keep their defaults).
#include "characters/player.h"

#include "characters/characterbuff.h"
#include "characters/party.h"
#include "characters/vehicles.h"
#include "common/logger.h"
#include "content/buffmanager.h"
#include "content/items.h"
#include "database/database.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "server/system.h"
#include "server/tickevents.h"
#include "terrain/terrain.h"
#include "universe/spaceobject.h"

#include <pugixml.hpp>

#include <algorithm>
#include <limits>

std::vector<Player_t::StartItem_t> Player_t::StartItems;

namespace
{
constexpr uint8_t CauserSelf = 254;
constexpr uint8_t CauserNumbered = 253;
constexpr uint64_t MaxClientSettings = 65536;
constexpr uint8_t StartItemBagLimit = 8;
constexpr uint8_t CharacterEventLeftWorld = 2;
// A stored remaining time beyond this is damaged data; it is clamped so that no time sum can
// overflow.
constexpr int64_t MaxStoredTimeTicks = int64_t(10) * 365 * 24 * 3600 * TIME::TicksPerSecond;

// Bytes a field needs at the least, for the count bounds.
constexpr uint64_t GroupHeaderBytes = 1 + 8 + 8;
constexpr uint64_t ServerEntryBytes = 8 + 1 + 2;

// A read cursor that stops for good at the first value that does not fit.
class Reader
{
public:
    explicit Reader(std::vector<uint8_t> const& bytes) : m_Cursor(bytes) {}

    template <typename T>
    bool Get(T& value)
    {
        if (!m_Good)
            return false;
        Network::CBuffer_t const next = Network::Deserialize(m_Cursor, value);
        m_Good = next.m_Size < m_Cursor.m_Size;
        m_Cursor = next;
        return m_Good;
    }
    // A count of entries of at least `entryBytes` each; fails when the bytes left cannot hold it.
    bool GetCount(uint64_t& count, uint64_t entryBytes)
    {
        if (!Get(count))
            return false;
        m_Good = count <= Left() / entryBytes;
        return m_Good;
    }
    template <typename T>
    bool GetCount32(T& count, uint64_t entryBytes)
    {
        if (!Get(count))
            return false;
        m_Good = count <= Left() / entryBytes;
        return m_Good;
    }
    bool Skip(uint64_t bytes)
    {
        if (!m_Good || bytes > Left())
            return m_Good = false;
        m_Cursor = Network::CBuffer_t(m_Cursor.m_Data + bytes, m_Cursor.m_Size - bytes);
        return true;
    }
    uint64_t Left() const { return m_Cursor.m_Size; }
    bool Good() const { return m_Good; }
    Network::CBuffer_t const& Cursor() const { return m_Cursor; }

private:
    Network::CBuffer_t m_Cursor;
    bool m_Good = true;
};

uint64_t BuffEntryBytes(uint32_t version)
{
    return version >= 4 ? 16 : 8;
}

uint64_t ChargeBytes(uint32_t version)
{
    return 16 + (version >= 2 ? 1 : 0) + (version >= 6 ? 4 : 0);
}

struct StoredCharge_t
{
    uint64_t Id = 0;
    int64_t Remaining = 0;
    uint8_t Kind = 1;
    uint32_t DurationMs = 0;
};

// The buff groups and the cooldown charges. With `player` null the buff states are only stepped
// over; otherwise buffs are re-created (apply) or stepped over and causer numbers noted.
// False when the section is damaged.
bool ReadBuffsAndCooldowns(Reader& in, uint32_t version, SharedPointer<Player_t> const& owner, bool apply, TIME loadTime,
                           Player_t::LoadedBuffs_t* buffs, std::vector<StoredCharge_t>& charges)
{
    Player_t* const player = owner.Get();
    uint64_t groups = 0;
    if (!in.GetCount(groups, GroupHeaderBytes))
        return false;
    for (uint64_t g = 0; g < groups; ++g)
    {
        uint8_t kind = 0;
        uint64_t causer = 0;
        uint64_t count = 0;
        if (!in.Get(kind) || !in.Get(causer) || !in.GetCount(count, BuffEntryBytes(version)))
            return false;
        if (player && kind == CauserSelf)
        {
            kind = EBuffCauser_Player;
            causer = player->m_CharacterID;
        }
        else if (player && kind == CauserNumbered)
            player->m_LastCauserNumber = std::max(player->m_LastCauserNumber, causer);
        BuffCauserID_t const key{static_cast<EBuffCauser>(kind), causer};
        for (uint64_t b = 0; b < count; ++b)
        {
            uint64_t id = 0;
            uint64_t length = 0;
            if (!in.Get(id) || (version >= 4 && !in.Get(length)) || length > in.Left())
                return false;
            SharedPointer<Buff const> const definition = player && apply ? Buff::GetBuff(id) : SharedPointer<Buff const>();
            if (!definition)
            {
                // Before version 4 a state has no length: nothing is stepped over.
                in.Skip(length);
                continue;
            }
            // The buff reads its state from a cursor that ends with it; the record goes on at its
            // start plus its length, whatever the buff read.
            Network::CBuffer_t state = version >= 4 ? Network::CBuffer_t(in.Cursor().m_Data, length) : in.Cursor();
            uint64_t const before = state.m_Size;
            SharedPointer<CharacterBuff> buff =
                Buff::CreateBuff(owner, key, definition, loadTime, state, version);
            in.Skip(version >= 4 ? length : before - state.m_Size);
            if (!buff)
                continue;
            buffs->emplace_back(key, buff);
            Entity::AddBuff(owner, key, buff);
        }
    }
    uint64_t count = 0;
    if (!in.GetCount(count, ChargeBytes(version)))
        return false;
    for (uint64_t i = 0; i < count; ++i)
    {
        StoredCharge_t charge;
        if (!in.Get(charge.Id) || !in.Get(charge.Remaining) || (version >= 2 && !in.Get(charge.Kind)) ||
            (version >= 6 && !in.Get(charge.DurationMs)))
            return false;
        charge.Remaining = std::clamp(charge.Remaining, -MaxStoredTimeTicks, MaxStoredTimeTicks);
        charges.push_back(charge);
    }
    return true;
}

// Breath, remembered servers and client settings.
void ReadTail(Reader& in, uint32_t version, Player_t& player)
{
    if (version >= 3)
    {
        uint32_t breath = 0;
        if (!in.Get(breath))
            return;
        player.m_Stats->m_Breath = breath;
    }
    if (version >= 5)
    {
        uint32_t count = 0;
        if (!in.GetCount32(count, ServerEntryBytes))
            return;
        for (uint32_t i = 0; i < count; ++i)
        {
            uint64_t id = 0;
            std::string host;
            uint16_t port = 0;
            if (!in.Get(id) || !in.Get(host) || !in.Get(port))
                return;
            player.m_RememberedServers.try_emplace(id, std::move(host), port);
        }
    }
    if (version >= 7)
    {
        uint64_t size = 0;
        if (!in.Get(size) || size > in.Left())
            return;
        player.m_ClientSettings.clear();
        if (size > MaxClientSettings)
        {
            std::vector<uint8_t>().swap(player.m_ClientSettings);
            in.Skip(size);
            return;
        }
        player.m_ClientSettings.assign(in.Cursor().m_Data, in.Cursor().m_Data + size);
        in.Skip(size);
    }
}

// Restores the stored charges and tells the client.
void ApplyCharges(SharedPointer<Player_t> const& player, std::vector<StoredCharge_t> const& charges, TIME loadTime)
{
    if (charges.empty())
        return;
    SharedPointer<NetworkPacketAbilityCooldown> packet = MakeShared(new NetworkPacketAbilityCooldown(
        NetworkPacketID(player, ~0ul), player, static_cast<uint32_t>(charges.size())));
    for (StoredCharge_t const& charge : charges)
    {
        // On the wire: identifier, remaining milliseconds (0 when negative), duration, kind.
        int64_t const remainingMs = std::max<int64_t>(0, TIME(charge.Remaining).GetTimeInMs());
        packet->m_Element.CooldownID = charge.Id;
        packet->m_Element.Total = static_cast<uint32_t>(std::min<int64_t>(remainingMs, std::numeric_limits<uint32_t>::max()));
        packet->m_Element.Remaining = charge.DurationMs;
        packet->m_Element.CooldownType = charge.Kind;
        packet->Write();

        Player_t::Cooldown_t::Charge_t const restored{loadTime + TIME(charge.Remaining), charge.DurationMs};
        auto const key = std::make_pair(static_cast<Entity::ECooldownType>(charge.Kind), static_cast<unsigned long>(charge.Id));
        auto& cooldown = player->m_Cooldowns[key];
        // Each stored charge adds one charge, kept in ready-time order.
        cooldown.m_Charges.push_back(restored);
        std::stable_sort(cooldown.m_Charges.begin(), cooldown.m_Charges.end(),
                         [](auto const& a, auto const& b) { return a.m_End < b.m_End; });
    }
    NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_2);
}
}  // namespace

void Player_t::DeserializeDataFromDatabase(SharedPointer<Player_t> const& player, bool apply, LoadedBuffs_t& buffs)
{
    DeserializeDataFromDatabase(player, apply, buffs, GetHighPrecisionTime());
}

void Player_t::DeserializeDataFromDatabase(SharedPointer<Player_t> const& player, bool apply, LoadedBuffs_t& buffs,
                                           TIME const loadTime)
{
    if (!player || player->m_DatabaseBlob.empty())
        return;
    Reader in(player->m_DatabaseBlob);
    uint32_t version = 0;
    in.Get(version);
    if (!apply && version < 5)
        return;
    if (in.Good() && version != 0)
    {
        std::vector<StoredCharge_t> charges;
        if (ReadBuffsAndCooldowns(in, version, player, apply, loadTime, &buffs, charges))
        {
            if (apply)
                ApplyCharges(player, charges, loadTime);
            ReadTail(in, version, *player);
        }
    }
    if (apply)
        player->m_DatabaseBlob.clear();
}

bool Player_t::FindCharacterDataSection(std::vector<uint8_t> const& data, uint32_t& version, uint64_t& sectionEnd)
{
    Reader in(data);
    version = 0;
    if (!in.Get(version))
        return false;
    if (version == 0)
    {
        sectionEnd = sizeof(uint32_t);
        return true;
    }
    std::vector<StoredCharge_t> charges;
    if (!ReadBuffsAndCooldowns(in, version, SharedPointer<Player_t>(), false, TIME(), nullptr, charges))
        return false;
    sectionEnd = data.size() - in.Left();
    return true;
}

void Player_t::InitializeCreatedCharacter(std::array<uint64_t, 6>& equipment)
{
    for (StartItem_t const& item : StartItems)
        if (item.m_BagNumber == Inventory_t::EquipmentBag && item.m_PositionInBag < 4)
            equipment[item.m_PositionInBag] = item.m_ItemID;
}

void Player_t::CreateInventory(DatabaseWriteTransaction& transaction, uint64_t characterID)
{
    for (StartItem_t const& item : StartItems)
        Database::StoreInventoryItem(transaction, item.m_ItemID, item.m_Count, characterID, item.m_BagNumber,
                                     item.m_PositionInBag, {}, item.m_Flags);
}

bool Player_t::LoadStartItems(std::string const& path)
{
    StartItems.clear();
    pugi::xml_document document;
    if (!document.load_file(path.c_str()))
    {
        Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_ERROR, "Could not read the start items \"" + path + "\".");
        return false;
    }
    for (pugi::xml_node const child : document.document_element().children())
    {
        if (child.type() != pugi::node_element)
            continue;
        StartItem_t item;
        item.m_ItemID = child.attribute("ID").as_ullong(0);
        unsigned const count = child.attribute("Count").as_uint(1);
        unsigned const flags = child.attribute("Flags").as_uint(0);
        unsigned const position = child.attribute("PositionInBag").as_uint(0);
        unsigned const bag = child.attribute("BagNumber").as_uint(0);
        SharedPointer<Item const> const definition = ItemManager::GetItem(item.m_ItemID);
        if (!definition || item.m_ItemID == 0 || count > definition->GetMaxStackSize() || bag >= StartItemBagLimit ||
            position >= Inventory_t::BagSlots || flags > std::numeric_limits<uint16_t>::max())
            continue;
        item.m_Count = static_cast<uint16_t>(count);
        item.m_Flags = static_cast<uint16_t>(flags);
        item.m_PositionInBag = static_cast<uint8_t>(position);
        item.m_BagNumber = static_cast<uint8_t>(bag);
        StartItems.push_back(item);
    }
    return true;
}

void Player_t::ResetToDefaultCharacter()
{
    m_Stats.ResetToMain();
    m_Level.ResetToMain();
    m_AbilitiesAndTalents.ResetToMain();
    m_Inventory.ResetToMain();
    m_Professions.ResetToMain();
    m_Appearance.ResetToMain();
    m_QuestData.ResetToMain();
    m_Reputation.ResetToMain();
}

// ---------------------------------------------------------------------------------------
// Saving and play time

void Player_t::UpdatePlayTime()
{
    TIME const now = GetHighPrecisionTime();
    if (!m_IsForeignCharacter)
    {
        if (m_PlayingCount != 0)
            m_PlayTime += static_cast<uint64_t>(std::max<int64_t>(0, (now - m_PlayStartTime).GetTimeInSeconds()));
        m_AccountPlayTimes[m_CharacterID] = m_PlayTime;
    }
    m_PlayStartTime = now;
}

uint64_t Player_t::GetTotalPlayTime() const
{
    uint64_t total = GetPlayTime();
    for (auto const& [character, seconds] : m_AccountPlayTimes)
        if (character != m_CharacterID)
            total += seconds;
    return total;
}

namespace
{
// Takes the player off its terrain and vehicle and drops its cached terrains. The caller's lock
// of the default mutex is released on the way.
void LeaveWorld(SharedPointer<Player_t> const& player, LOCK& lock)
{
    Player_t::Position_t& position = *player->m_Position;
    VECTOR3<double, double, double> const place = position.m_Position;
    uint64_t const vehicleId = position.m_VehicleID;
    uint64_t const instance = position.m_InstanceID;
    SharedPointer<Terrain> const terrain = position.m_Terrain;
    if (terrain)
    {
        position.m_Terrain = SharedPointer<Terrain>();
        SharedPointer<NetworkPacketCharacterEvent> left =
            MakeShared(new NetworkPacketCharacterEvent(SharedPointer<Player_t>(), CharacterEventLeftWorld, 1));
        left->m_Element = player->m_CharacterID;
        left->Write();
        lock.Unlock();
        SharedPointer<NetworkPacket> const packets[] = {left};
        terrain->SendPacketsToNearbyPlayers(place, instance, packets, 1, ENetworkPriority_3, {player.Get()});
        if (lock.IsHeld())
            lock.Unlock();
        Terrain::RemovePlayer(terrain, player);
    }
    if (lock.IsHeld())
        lock.Unlock();
    // The vehicle lets its driver go with the vehicles' own logout; its row was saved already.
    (void)vehicleId;
    Player_t::ClearCachedTerrains(player, SharedPointer<Terrain>());
}
}  // namespace

bool Player_t::Save(SharedPointer<Player_t> const& player)
{
    if (!player)
        return false;
    LOCK lock(*player->GetDefaultMutex());
    uint64_t const character = player->m_CharacterID;
    if (character == ~0ul)
    {
        LeaveWorld(player, lock);
        return false;
    }
    bool const departing = player->IsBeingRemoved() && player->m_PendingChanges.load() == 0;
    if (SharedPointer<Party> const party = player->m_Party)
    {
        // The party's row goes first; its stripe comes after the player's lock.
        LOCK partyLock(Party::GetMutex(party->m_ID));
        if (departing)
        {
            auto const member = party->m_Members.find(character);
            if (member != party->m_Members.end())
                member->second.m_Desc.m_Online = false;
        }
        Database::UpdateParty(party.Get());
    }
    player->UpdatePlayTime();
    Database::UpdatePlayer(player.Get());
    uint64_t const vehicleId = player->m_Position->m_VehicleID;
    if (vehicleId != ~0ul)
        if (SharedPointer<Vehicle> vehicle = Vehicle::GetVehicle(vehicleId))
            vehicle->Save();
    if (!departing)
        return true;
    // The character's ships keep the place they had when it left.
    SpaceShip::SavePlayerShips(character);
    LeaveWorld(player, lock);
    player->RemovePlayer();
    if (player->m_LinkPlayerID != ~0ull && player->m_Client)
    {
        LOCK links(player->m_Client->m_LinkPlayersMutex);
        player->m_Client->m_LinkPlayers.erase(player->m_LinkPlayerID);
    }
    return false;
}

void Player_t::ForceSave()
{
    std::map<unsigned long, SharedPointer<Player_t>> players;
    {
        SHAREDLOCK map(MapMutex);
        players = PlayerIDMap;
    }
    for (auto const& [id, player] : players)
        Save(player);
}

void Player_t::AddToSaveQueue(SharedPointer<Player_t> const& player)
{
    System::AddTickEvent(MakeShared<::TickEvent>(new TickEventSavePlayer(player)), System::TickEvent::Slow, nullptr, 0);
}
