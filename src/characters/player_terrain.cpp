// What terrain streaming and edit requests need of a player: the inventory calls of an edit and
// the cache of terrains the player may ask columns of.
#include <algorithm>
#include <cstdlib>

#include "characters/player.h"
#include "content/items.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"
#include "universe/universe.h"

std::atomic<uint32_t> Player_t::MaxColumnRequestsInFlight{64};

namespace
{
// The bags an edit stores into: the ordinary bags (0 to 5) and the building bag (7).
constexpr uint8_t StoreBags[] = {7, 0, 1, 2, 3, 4, 5};
} // namespace

InventoryItem_t Player_t::RemoveItem(uint8_t bag, uint16_t slot, uint16_t count, ChangedSlots_t& changed,
                                     InventoryUndo_t* undo)
{
    InventoryItem_t* item = GetItemPointer(bag, slot);
    if (item == nullptr || item->IsEmpty() || count == 0)
        return InventoryItem_t();
    InventoryPosition_t const at(bag, slot);
    if (undo != nullptr &&
        std::none_of(undo->m_Slots.begin(), undo->m_Slots.end(), [&](auto const& s) { return s.first == at; }))
        undo->m_Slots.emplace_back(at, *item);
    changed.insert(at);
    unsigned short const n = std::min<unsigned short>(count, item->GetCount());
    if (n == item->GetCount())
    {
        InventoryItem_t taken = *item;
        *item = InventoryItem_t();
        return taken;
    }
    return item->RemoveItems(n);
}

void Player_t::StoreEditedItem(InventoryItem_t& stack, ChangedSlots_t& changed)
{
    // Onto equal stacks first, then into empty slots, the building bag before the others.
    for (bool const emptyOnly : {false, true})
        for (uint8_t const bag : StoreBags)
            for (uint16_t slot = 0; slot < Inventory_t::BagSlots && !stack.IsEmpty(); ++slot)
            {
                InventoryItem_t const* item = GetItemPointer(bag, slot);
                if (item != nullptr && item->IsEmpty() == emptyOnly)
                    StoreItem(stack, changed, bag, slot);
            }
}

void Player_t::UndoInventoryChanges(InventoryUndo_t const& undo)
{
    for (auto const& [position, content] : undo.m_Slots)
        if (InventoryItem_t* item = GetItemPointer(position.x, position.z))
            *item = content;
}

uint64_t Player_t::GetNumItems(std::function<bool(InventoryItem_t const&)> const& predicate) const
{
    uint64_t n = 0;
    for (Inventory_t::Bag_t const& bag : m_Inventory->m_Bags)
        for (uint16_t slot = 0; slot < bag.m_SlotCount && slot < Inventory_t::BagSlots; ++slot)
            if (!bag.m_Slots[slot].IsEmpty() && predicate(bag.m_Slots[slot]))
                n += bag.m_Slots[slot].GetCount();
    return n;
}

void Player_t::SendInventoryChanges(SharedPointer<Player_t> const& player, ChangedSlots_t const& changed)
{
    if (!player || changed.empty())
        return;
    std::vector<SharedPointer<NetworkPacket>> packets;
    {
        LOCK lock(*player->GetEditMutex(EPlayerMutex_Edit));
        for (InventoryPosition_t const& at : changed)
        {
            InventoryItem_t const* item = player->GetItemPointer(at.x, at.z);
            if (item == nullptr)
                continue;
            packets.push_back(SharedPointer<NetworkPacket>(MakeShared(new NetworkPacketItem(
                player, item->GetID(), item->GetData(), item->GetFlags(), item->GetCount(), at.z, at.x, 0xFFFFFFFFu))));
        }
    }
    for (SharedPointer<NetworkPacket> const& packet : packets)
        NetworkClass::SendPacket(packet, ENetworkPriority_3);
}

SharedPointer<Terrain> Player_t::AddCachedTerrain(SharedPointer<Player_t> const& player,
                                                  VECTOR3<long, long, long> const& sector, uint64_t objectId)
{
    if (!player)
        return SharedPointer<Terrain>();
    VECTOR3<long, long, long> own;
    {
        LOCK lock(*player->GetEditMutex(EPlayerMutex_Edit));
        SharedPointer<Terrain> const& current = player->m_Position->m_Terrain;
        if (current && current->GetSector() == sector && current->GetObjectID() == objectId)
            return current;
        for (SharedPointer<Terrain> const& cached : player->m_CachedTerrains)
            if (cached->GetSector() == sector && cached->GetObjectID() == objectId)
                return cached;
        if (current)
            own = current->GetSector();
        else
        {
            // In space the player's own sector is where its craft flies or orbits.
            std::optional<VECTOR3<long, long, long>> const inSpace = player->GetUniverseSectorPosition();
            if (!inSpace)
                return SharedPointer<Terrain>();
            own = *inSpace;
        }
    }
    // Ship terrains are found wherever the ship is; other terrains only in the player's own or a
    // neighbouring sector, so that a client cannot make the server build terrains far away.
    bool const ship = objectId >= (uint64_t(1) << 32);
    if (!ship && (std::labs(sector.x - own.x) > 1 || std::labs(sector.y - own.y) > 1 || std::labs(sector.z - own.z) > 1))
        return SharedPointer<Terrain>();
    SharedPointer<Terrain> found = Universe::GetTerrainIfExists(TerrainAddress_t(sector, objectId));
    if (!found)
        return found;
    LOCK lock(*player->GetEditMutex(EPlayerMutex_Edit));
    if (player->m_CachedTerrains.size() >= MaxCachedTerrains)
        player->m_CachedTerrains.erase(player->m_CachedTerrains.begin());
    player->m_CachedTerrains.push_back(found);
    return found;
}

void Player_t::ClearCachedTerrains(SharedPointer<Player_t> const& player, SharedPointer<Terrain> const& keep)
{
    if (!player)
        return;
    std::vector<SharedPointer<Terrain>> dropped;
    LOCK lock(*player->GetEditMutex(EPlayerMutex_Edit));
    for (SharedPointer<Terrain>& cached : player->m_CachedTerrains)
        if (cached != keep)
            dropped.push_back(std::move(cached));
    std::erase_if(player->m_CachedTerrains, [](SharedPointer<Terrain> const& t) { return !t; });
    lock.Unlock();
    // The dropped terrains forget the player and its column subscriptions.
    for (SharedPointer<Terrain> const& terrain : dropped)
        Terrain::RemovePlayer(terrain, player);
}
