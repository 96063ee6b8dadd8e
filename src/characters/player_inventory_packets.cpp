// What leaves the server when an inventory changes: the item packets of the whole inventory and
// of a change set (followed by code 1600), the mirror of the changes to the home server of a
// player hosted here, currencies (packet 75), and the destroy and drop requests.
#include <cmath>

#include "characters/party.h"
#include "characters/player.h"
#include "content/items.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"

namespace
{
constexpr uint8_t PacketsTradeOfferBag = 150;
constexpr uint16_t PacketsVisibleEquipmentEnd = 11; // slots 0 to 10 show on the character
constexpr uint32_t PacketsEndOfChanges = 1600;

SharedPointer<NetworkPacket> PacketsItemPacket(SharedPointer<Player_t> const& player, InventoryItem_t const& item,
                                               uint16_t slot, uint8_t bag)
{
    return SharedPointer<NetworkPacket>(MakeShared(new NetworkPacketItem(
        player, item.GetID(), item.GetData(), item.GetFlags(), item.GetCount(), slot, bag, 0xFFFFFFFFu)));
}
} // namespace

void Player_t::SendInventory(SharedPointer<Player_t> const& player)
{
    if (!player)
        return;
    LOCK lock(*player->GetDefaultMutex(), INFINITE);
    for (uint8_t bag = 0; bag < Inventory_t::BagCount; ++bag)
        for (uint16_t slot = 0; slot < Inventory_t::BagSlots; ++slot)
        {
            InventoryItem_t const& item = player->m_Inventory->m_Bags[bag].m_Slots[slot];
            if (item.GetID() != 0)
                NetworkClass::SendPacket(PacketsItemPacket(player, item, slot, bag), ENetworkPriority_2);
        }
}

void Player_t::SendInventoryChanges(SharedPointer<Player_t> const& player, ChangedSlots_t const& changed, bool visible)
{
    if (!player || changed.empty())
        return;
    LOCK lock(*player->GetDefaultMutex(), INFINITE);
    if (!player->IsOnline())
        return;
    bool shown = false;
    if (visible)
        for (uint16_t slot = 0; slot < PacketsVisibleEquipmentEnd && !shown; ++slot)
            shown = changed.count(InventoryPosition_t(Inventory_t::EquipmentBag, slot)) != 0;
    Inventory_t& inventory = *player->m_Inventory;
    // Only positions inside their area are read; anything else in a set is skipped.
    for (InventoryPosition_t const& at : changed)
    {
        InventoryItem_t copy;
        if (at.x < Inventory_t::BagCount && at.z < Inventory_t::BagSlots)
            copy = inventory.m_Bags[at.x].m_Slots[at.z];
        else if (at.x >= Inventory_t::FirstContainer && at.x < Inventory_t::FirstContainer + Inventory_t::ContainerCount &&
                 at.z < Inventory_t::ContainerSlots)
            copy = inventory.m_Containers[at.x - Inventory_t::FirstContainer][at.z];
        else if (at.x == PacketsTradeOfferBag && at.z < Inventory_t::TradeOfferSlots)
        {
            if (InventoryItem_t const* offered = inventory.m_TradeOffer[at.z])
                copy = *offered;
        }
        else
            continue;
        NetworkClass::SendPacket(PacketsItemPacket(player, copy, at.z, at.x), ENetworkPriority_2);
    }
    // The stat recalculation comes with the character's progress; until then only a visible
    // equipment change is shown to the others.
    SharedPointer<Terrain> const terrain = player->m_Position->m_Terrain;
    if (shown)
    {
        SharedPointer<Party> const party = player->m_Party;
        unsigned long const id = player->m_CharacterID;
        lock.Unlock();
        SendInfoToPlayers(player, id, party);
    }
    NetworkClass::SendError(player, PacketsEndOfChanges, ENetworkPriority_2);
}

AtomicParts_t Player_t::CreateAtomicActionsForInventory(ChangedSlots_t const& changed)
{
    AtomicParts_t parts;
    Inventory_t& inventory = *m_Inventory;
    for (InventoryPosition_t const& at : changed)
    {
        InventoryItem_t const* item = nullptr;
        if (at.x < Inventory_t::BagCount && at.z < inventory.m_Bags[at.x].m_SlotCount && at.z < Inventory_t::BagSlots)
            item = &inventory.m_Bags[at.x].m_Slots[at.z];
        else if (at.x >= Inventory_t::FirstContainer && at.x < Inventory_t::FirstContainer + Inventory_t::ContainerCount &&
                 at.z < Inventory_t::ContainerSlots)
            item = &inventory.m_Containers[at.x - Inventory_t::FirstContainer][at.z];
        if (!item)
            continue;
        auto part = std::make_unique<PlayerActionSetItem>();
        part->m_Bag = at.x;
        part->m_Slot = at.z;
        part->m_ItemID = item->GetID();
        part->m_Flags = item->GetFlags();
        part->m_ItemData = item->GetData();
        part->m_Count = item->GetCount();
        parts.push_back(std::move(part));
    }
    return parts;
}

void Player_t::MirrorInventoryChanges(SharedPointer<Player_t> const& player, ChangedSlots_t const& changed)
{
    MirrorInventoryChanges(player, changed, AtomicParts_t{});
}

void Player_t::MirrorInventoryChanges(SharedPointer<Player_t> const& player, ChangedSlots_t const& changed,
                                      AtomicParts_t&& first)
{
    if (!player || !player->IsFirstServerLinkIDSet())
        return;
    AtomicParts_t parts = std::move(first);
    for (auto& part : player->CreateAtomicActionsForInventory(changed))
        parts.push_back(std::move(part));
    if (!parts.empty())
        SendAtomicPlayerAction(player, std::move(parts));
}

namespace
{
void PacketsSetCurrency(SharedPointer<Player_t> const& player, std::string const& name, uint64_t amount,
                        AtomicParts_t& parts)
{
    player->m_Inventory->m_Currencies[name] = amount;
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(MakeShared(new NetworkPacketCurrency(player, name, amount))),
                             ENetworkPriority_2);
    if (player->IsFirstServerLinkIDSet())
    {
        auto part = std::make_unique<PlayerActionSetCurrencyAmount>();
        part->m_Currency = name;
        part->m_Amount = amount;
        parts.push_back(std::move(part));
    }
}
} // namespace

void Player_t::AddCurrency(SharedPointer<Player_t> const& player, std::string const& name, unsigned long amount,
                           AtomicParts_t& parts)
{
    if (!player || amount == 0)
        return;
    LOCK lock(*player->GetDefaultMutex(), INFINITE);
    uint64_t const held = player->m_Inventory->m_Currencies[name];
    // Saturates: an amount never wraps round to a small one.
    uint64_t const sum = held > std::numeric_limits<uint64_t>::max() - amount ? std::numeric_limits<uint64_t>::max()
                                                                             : held + amount;
    PacketsSetCurrency(player, name, sum, parts);
}

void Player_t::TakeCurrency(SharedPointer<Player_t> const& player, std::string const& name, unsigned long amount,
                            AtomicParts_t& parts)
{
    if (!player || amount == 0)
        return;
    LOCK lock(*player->GetDefaultMutex(), INFINITE);
    uint64_t const held = player->m_Inventory->m_Currencies[name];
    PacketsSetCurrency(player, name, held > amount ? held - amount : 0, parts);
}

namespace
{
// Empties the slot a destroy or drop names when its action on discarding is `wanted`; a
// bag-bar bag must be empty first, and an offered or reserved slot stays. The taken stack is
// returned (empty when nothing was taken).
InventoryItem_t PacketsDiscard(Player_t& player, NetworkPacketItemPosition const& packet, uint32_t wanted,
                               Player_t::ChangedSlots_t& changed)
{
    using Inventory_t = Player_t::Inventory_t;
    if (packet.m_Bag > Inventory_t::ActionBar || packet.m_Slot >= Inventory_t::BagSlots)
        return InventoryItem_t();
    Inventory_t& inventory = *player.m_Inventory;
    InventoryItem_t& slot = inventory.m_Bags[packet.m_Bag].m_Slots[packet.m_Slot];
    if (!slot.GetItem() || slot.GetItem()->GetActionOnDrop(player, slot) != wanted || inventory.IsReferenced(&slot))
        return InventoryItem_t();
    if (packet.m_Bag == Inventory_t::BagBar && packet.m_Slot < 5)
    {
        Inventory_t::Bag_t const& bag = inventory.m_Bags[packet.m_Slot];
        for (uint16_t s = 0; s < bag.m_SlotCount && s < Inventory_t::BagSlots; ++s)
            if (!bag.m_Slots[s].IsEmpty())
                return InventoryItem_t();
    }
    InventoryItem_t taken = slot;
    slot = InventoryItem_t();
    changed.insert(Player_t::InventoryPosition_t(packet.m_Bag, packet.m_Slot));
    return taken;
}
} // namespace

void Player_t::DestroyItem(NetworkPacketItemPosition* packet)
{
    SharedPointer<Player_t> const player = packet ? packet->GetClient() : SharedPointer<Player_t>();
    if (!player)
        return;
    ChangedSlots_t changed;
    {
        LOCK lock(*player->GetDefaultMutex(), INFINITE);
        if (player->m_ConnectionState.load() != ECS_InWorld)
            return;
        PacketsDiscard(*player, *packet, Item::DROP_ACTION_DESTROY_ONLY, changed);
        MirrorInventoryChanges(player, changed);
    }
    SendInventoryChanges(player, changed, true);
}

void Player_t::DropItem(NetworkPacketItemPosition* packet)
{
    SharedPointer<Player_t> const player = packet ? packet->GetClient() : SharedPointer<Player_t>();
    if (!player)
        return;
    ChangedSlots_t changed;
    InventoryItem_t dropped;
    SharedPointer<Terrain> terrain;
    std::set<uint64_t> phases;
    uint64_t instance = ~0ull;
    VECTOR3<double, double, double> position;
    float yaw = 0;
    {
        LOCK lock(*player->GetDefaultMutex(), INFINITE);
        if (player->m_ConnectionState.load() != ECS_InWorld)
            return;
        terrain = player->m_Position->m_Terrain;
        if (!terrain)
            return;
        phases = player->GetCurrentPhases();
        instance = player->GetInstanceID();
        position = player->GetPositionDouble();
        yaw = player->m_Position->m_Rotation.y;
        dropped = PacketsDiscard(*player, *packet, Item::DROP_ACTION_DROP_ONLY, changed);
    }
    if (!dropped.IsEmpty())
    {
        VECTOR3<float, float, float> const velocity(5.0f * std::sin(yaw), 0.0f, 5.0f * std::cos(yaw));
        position.y += 0.9375;
        if (!terrain->DropItem(dropped, position, velocity, phases, instance))
        {
            // Nothing was placed: the stack goes back where it was (the slot is still free, the
            // player's queue runs one request at a time).
            LOCK lock(*player->GetDefaultMutex(), INFINITE);
            player->m_Inventory->m_Bags[packet->m_Bag].m_Slots[packet->m_Slot] = dropped;
        }
    }
    {
        LOCK lock(*player->GetDefaultMutex(), INFINITE);
        MirrorInventoryChanges(player, changed);
    }
    SendInventoryChanges(player, changed, true);
}
