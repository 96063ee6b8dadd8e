// One client move request: its preparation and dispatch over the positions, the core move that
// merges, swaps or splits two slots, the bag bar, binding on equip, upgrade slots, splitting a
// stack, the trade offer, and the closing step that mirrors the changes to a home server.
#include <algorithm>

#include "characters/player.h"
#include "characters/player_inventory_move.h"
#include "content/items.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"

namespace
{
using Pos_t = Player_t::InventoryPosition_t;
constexpr uint8_t MoveVendorBag = 106;
constexpr uint8_t MoveStorageBag = 107;
constexpr uint8_t MoveSplitBag = 108;
constexpr uint8_t MoveShipBag = 109;
constexpr uint8_t MoveStorageAnywhereBag = 110;
constexpr uint8_t MoveUpgradeBag = 112;
constexpr uint8_t MoveTradeBag = 150;
constexpr uint8_t MovePartnerOfferBag = 102;
constexpr uint16_t MoveBoundFlag = 0x8000;
constexpr uint32_t MoveInCombat = 1200;

bool MoveIsBag(Item const* definition)
{
    return definition != nullptr && definition->GetType() == Item::TYPE_BAG;
}

bool MoveIsArmorOrWeapon(Item const* definition)
{
    return definition != nullptr &&
           (definition->GetType() == Item::TYPE_ARMOR || definition->GetType() == Item::TYPE_WEAPON);
}

void MoveExchange(InventoryItem_t& a, InventoryItem_t& b)
{
    InventoryItem_t const first = a;
    a = b;
    b = first;
}

// Same identifier and flags, fewer than `cap` items and (after dropping stale records) equal data.
bool MoveCanTake(Player_t const& player, InventoryItem_t& destination, InventoryItem_t& source, uint16_t cap)
{
    if (destination.IsEmpty())
        return true;
    if (destination.GetID() != source.GetID() || destination.GetFlags() != source.GetFlags() ||
        destination.GetCount() >= cap)
        return false;
    destination.Update(player);
    source.Update(player);
    return destination.GetData() == source.GetData();
}
} // namespace

bool InventoryMove_t::IsBagSlot(uint8_t bag, uint16_t slot) const
{
    return bag <= Player_t::Inventory_t::ActionBar && slot < Inventory().m_Bags[bag].m_SlotCount &&
           slot < Player_t::Inventory_t::BagSlots;
}

bool InventoryMove_t::IsContainerSlot(uint8_t bag, uint16_t slot) const
{
    return bag >= Player_t::Inventory_t::FirstContainer &&
           bag < Player_t::Inventory_t::FirstContainer + Inventory().m_ContainerCount &&
           slot < Player_t::Inventory_t::ContainerSlots;
}

InventoryItem_t* InventoryMove_t::Slot(uint8_t bag, uint16_t slot) const
{
    if (IsBagSlot(bag, slot))
        return &Inventory().m_Bags[bag].m_Slots[slot];
    if (IsContainerSlot(bag, slot))
        return &Inventory().m_Containers[bag - Player_t::Inventory_t::FirstContainer][slot];
    return nullptr;
}

bool InventoryMove_t::Core(InventoryItem_t& source, Pos_t from, InventoryItem_t& destination, Pos_t requested,
                           Pos_t reported)
{
    Player_t& player = *Player;
    Player_t::Inventory_t& inventory = Inventory();
    if (inventory.IsReferenced(&source) || inventory.IsReferenced(&destination) || from == requested)
        return false;
    if (!source.IsEmpty() && !source.GetItem())
        return false;
    SharedPointer<Item const> const destinationItem = ItemManager::GetItem(destination.GetID());
    if (!destination.IsEmpty() && !destinationItem)
        return false;
    auto resend = [&] {
        Changed.insert(from);
        Changed.insert(reported);
        return true;
    };
    if (!source.IsEmpty() && !player.ItemAllowedAtPosition(source.GetItem().Get(), requested.x, requested.z, source, destination))
        return resend();
    if (!destination.IsEmpty() &&
        !player.ItemAllowedAtPosition(destinationItem.Get(), from.x, from.z, destination, source))
        return resend();

    if (from.x == Player_t::Inventory_t::BagBar && requested.x == Player_t::Inventory_t::BagBar)
    {
        // Two held bags change places with all their contents.
        for (uint16_t s = 0; s < Player_t::Inventory_t::BagSlots; ++s)
        {
            MoveExchange(inventory.m_Bags[from.z].m_Slots[s], inventory.m_Bags[requested.z].m_Slots[s]);
            Changed.insert(Pos_t(static_cast<uint8_t>(from.z), s));
            Changed.insert(Pos_t(static_cast<uint8_t>(requested.z), s));
        }
        MoveExchange(source, destination);
        return resend();
    }
    if (from.x == Player_t::Inventory_t::BagBar)
    {
        if ((requested.x != from.z || MoveIsBag(destinationItem.Get())) && !source.IsEmpty() &&
            MoveIsBag(source.GetItem().Get()))
            player.MoveBagToNonBagSlot(source, destination, source.GetItem(), destinationItem, from.z, Changed);
        return resend();
    }
    if (requested.x == Player_t::Inventory_t::BagBar)
    {
        if (source.GetItem() && (requested.z != from.x || MoveIsBag(source.GetItem().Get())) && !source.IsEmpty() &&
            MoveIsBag(source.GetItem().Get()))
            player.MoveBagToNonBagSlot(source, destination, source.GetItem(), source.GetItem(), requested.z, Changed);
        return resend();
    }

    if (Count == 0xFFFF || Count == source.GetCount())
    {
        if (source.IsEmpty())
            return false;
        SharedPointer<Item const> const moved = source.GetItem();
        uint16_t const cap = std::min<uint16_t>(moved->GetMaxStackSize(), Cap);
        if (MoveCanTake(player, destination, source, cap))
        {
            if (destination.GetCount() >= cap)
                return false;
            destination.StackWith(source, cap);
        }
        else
        {
            MoveExchange(source, destination);
        }
        resend();
        if (requested.x == Player_t::Inventory_t::EquipmentBag && MoveIsArmorOrWeapon(moved.Get()))
        {
            destination.SetFlags(destination.GetFlags() | MoveBoundFlag);
            destination.HandleItemChanged();
        }
        return true;
    }
    if (Count == 0 || Count >= source.GetCount())
        return false;
    uint16_t const cap = std::min<uint16_t>(source.GetItem()->GetMaxStackSize(), Cap);
    if (!MoveCanTake(player, destination, source, cap) || destination.GetCount() >= cap ||
        cap - destination.GetCount() < Count)
        return false;
    destination.StackWith(source, static_cast<unsigned short>(destination.GetCount() + Count));
    return resend();
}

namespace
{
// One item of the source goes into upgrade slot `index` of the host. The minimum level of an
// equipped host is tried on a copy first: a refusal takes nothing and resends both positions.
bool MoveIntoUpgradeSlot(InventoryMove_t& move, InventoryItem_t& source, InventoryItem_t& host)
{
    Player_t& player = *move.Player;
    Pos_t const from(move.FromBag, move.FromSlot);
    Pos_t const hostAt(move.EffBag, move.EffSlot);
    Player_t::Inventory_t& inventory = move.Inventory();
    if (inventory.IsReferenced(&source) || inventory.IsReferenced(&host) || source.IsEmpty() || !source.GetItem() ||
        host.IsEmpty() || !host.GetItem())
        return false;
    InventoryItem_t::DataList_t records = host.ParseData();
    InventoryItemUpgrade const* slot = nullptr;
    size_t recordIndex = 0;
    uint16_t n = 0;
    for (size_t i = 0; i < records.size() && !slot; ++i)
        if (records[i]->GetType() == InventoryItem_t::DATA_UPGRADE && n++ == move.ToSlot)
        {
            slot = static_cast<InventoryItemUpgrade const*>(records[i].get());
            recordIndex = i;
        }
    if (!slot)
        return false;
    auto resend = [&] {
        move.Changed.insert(from);
        move.Changed.insert(hostAt);
        return true;
    };
    if (!player.ItemAllowedAtPosition(source.GetItem().Get(), MoveUpgradeBag, move.ToSlot, source, host))
        return resend();
    InventoryItem_t upgrade(source.GetID(), source.GetData(), source.GetFlags(), 1, source.GetItem());
    bool const soulbound = upgrade.GetItem()->IsSoulbound(upgrade.GetFlags());
    Item const& hostItem = *host.GetItem();
    bool const binds = soulbound && MoveIsArmorOrWeapon(&hostItem) &&
                       (hostItem.GetQuality(host.GetFlags()) != Item::QUALITY_DEFAULT || hostItem.IsSoulbound(host.GetFlags()));
    records[recordIndex] = std::make_unique<InventoryItemUpgrade>(slot->m_Name, upgrade);
    std::vector<unsigned char> const data = InventoryItem_t::SerializeData(records);
    if (move.EffBag == Player_t::Inventory_t::EquipmentBag)
    {
        InventoryItem_t trial(host.GetID(), data, host.GetFlags(), host.GetCount(), host.GetItem());
        if (binds)
            trial.SetFlags(trial.GetFlags() | MoveBoundFlag);
        if (trial.GetItem()->GetMinLevel(trial) > player.m_Level->m_Value)
            return resend();
    }
    source.RemoveItems(1);
    if (binds)
        host.SetFlags(host.GetFlags() | MoveBoundFlag);
    if (data != host.GetData())
        host.SetData(data);
    host.HandleItemChanged();
    return resend();
}

// The stack is split: a bag slot keeps `count`, a container keeps the rest; the part taken is
// stored wherever it fits and what does not fit goes back.
bool MoveSplit(InventoryMove_t& move, InventoryItem_t& source)
{
    uint16_t const n = move.Count;
    uint16_t const c = source.GetCount();
    if (c <= 1 || n >= c || n == 0 || move.Inventory().IsReferenced(&source))
        return false;
    bool const bagSlot = move.IsBagSlot(move.FromBag, move.FromSlot);
    InventoryItem_t part = source.RemoveItems(static_cast<unsigned short>(bagSlot ? c - n : n));
    move.Player->StoreItem(part, move.Changed, nullptr, &source);
    if (part.GetCount() > 0)
        source.StackWith(part, 0xFFFF);
    move.Changed.insert(Pos_t(move.FromBag, move.FromSlot));
    return true;
}

// The trade offer: references to the player's own slots, shown to the partner as bag 102.
bool MoveTradeOffer(InventoryMove_t& move)
{
    SharedPointer<Player_t> const& player = move.Player;
    uint64_t partnerId = 0;
    {
        LOCK lock(*player->GetDefaultMutex(), INFINITE);
        partnerId = player->m_Inventory->m_TradePartner;
    }
    SharedPointer<Player_t> const partner = Player_t::GetPlayer(partnerId);
    if (!partner || partner == player)
        return false;
    MutexBase* const mutexes[] = {player->GetDefaultMutex(), partner->GetDefaultMutex()};
    move.Lock = std::make_unique<MULTILOCK>(mutexes, INFINITE);
    Player_t::Inventory_t& own = *player->m_Inventory;
    Player_t::Inventory_t& other = *partner->m_Inventory;
    if (own.m_TradePartner != partnerId || other.m_TradePartner != player->m_CharacterID)
        return false;
    std::vector<uint16_t> reported;
    if (move.FromBag == MoveTradeBag && move.FromSlot < Player_t::Inventory_t::TradeOfferSlots && move.ToBag == MoveTradeBag)
    {
        if (move.ToSlot >= Player_t::Inventory_t::TradeOfferSlots)
            return false;
        std::swap(own.m_TradeOffer[move.FromSlot], own.m_TradeOffer[move.ToSlot]);
        reported = {move.FromSlot, move.ToSlot};
    }
    else if (move.FromBag == MoveTradeBag && move.FromSlot < Player_t::Inventory_t::TradeOfferSlots)
    {
        own.m_TradeOffer[move.FromSlot] = nullptr;
        own.m_TradeConfirmed = other.m_TradeConfirmed = 0;
        reported = {move.FromSlot};
    }
    else
    {
        bool const sourceBag = move.FromBag <= Player_t::Inventory_t::ActionBar && move.FromBag != Player_t::Inventory_t::BagBar;
        if (move.EffBag != MoveTradeBag || move.EffSlot >= Player_t::Inventory_t::TradeOfferSlots || !sourceBag ||
            !move.IsBagSlot(move.FromBag, move.FromSlot))
            return false;
        own.m_TradeOffer[move.EffSlot] = &own.m_Bags[move.FromBag].m_Slots[move.FromSlot];
        own.m_TradeConfirmed = other.m_TradeConfirmed = 0;
        reported = {move.EffSlot};
    }
    for (uint16_t const slot : reported)
    {
        move.Changed.insert(Pos_t(MoveTradeBag, slot));
        InventoryItem_t const shown = own.m_TradeOffer[slot] ? *own.m_TradeOffer[slot] : InventoryItem_t();
        NetworkClass::SendPacket(SharedPointer<NetworkPacket>(MakeShared(new NetworkPacketItem(
                                     partner, shown.GetID(), shown.GetData(), shown.GetFlags(), shown.GetCount(), slot,
                                     MovePartnerOfferBag, 0xFFFFFFFFu))),
                                 ENetworkPriority_2);
    }
    return true;
}

// Moves between the player's own bags and containers.
bool MoveOwnPlaces(InventoryMove_t& move)
{
    InventoryItem_t* source = move.Slot(move.FromBag, move.FromSlot);
    if (!source)
        return false;
    if (move.EffBag == MoveSplitBag)
        return MoveSplit(move, *source);
    bool const toContainer = move.EffBag >= Player_t::Inventory_t::FirstContainer &&
                             move.EffBag < Player_t::Inventory_t::FirstContainer + move.Inventory().m_ContainerCount &&
                             move.EffSlot < Player_t::Inventory_t::ContainerSlots;
    if (toContainer && !move.Player->m_ContainerAccess)
        return false;
    InventoryItem_t* destination = move.Slot(move.EffBag, move.EffSlot);
    if (!destination || (!toContainer && !move.IsBagSlot(move.EffBag, move.EffSlot)))
        return false;
    if (move.ToBag == MoveUpgradeBag)
        return MoveIntoUpgradeSlot(move, *source, *destination);
    return move.Core(*source, Pos_t(move.FromBag, move.FromSlot), *destination, Pos_t(move.ToBag, move.ToSlot),
                     Pos_t(move.EffBag, move.EffSlot));
}

bool MoveDispatch(InventoryMove_t& move)
{
    if (move.FromBag == MoveTradeBag || move.EffBag == MoveTradeBag)
        return MoveTradeOffer(move);
    if (move.FromBag == MoveVendorBag)
        return move.Count != 0 && InventoryVendorBuy(move);
    Player_t& player = *move.Player;
    move.Lock = std::make_unique<LOCK>(*player.GetDefaultMutex(), INFINITE);
    if ((move.FromBag == Player_t::Inventory_t::EquipmentBag || move.EffBag == Player_t::Inventory_t::EquipmentBag) &&
        player.IsInCombat())
    {
        NetworkClass::SendError(move.Player, MoveInCombat, ENetworkPriority_2);
        return false;
    }
    if (move.IsContainerSlot(move.FromBag, move.FromSlot) && !player.m_ContainerAccess)
        return false;
    if (move.FromBag == Player_t::Inventory_t::Buyback)
        return InventoryVendorBuyBack(move);
    if (move.EffBag == MoveVendorBag)
        return InventoryVendorSell(move);
    // Model storage and ship modules are not reachable through moves yet.
    if (move.FromBag == MoveStorageBag || move.EffBag == MoveStorageBag ||
        (move.EffBag == MoveStorageAnywhereBag && player.m_OpenStoragePosition != Player_t::INVALID_INTERACTED_MODEL_POSITION) ||
        move.FromBag == MoveShipBag || move.EffBag == MoveShipBag)
        return false;
    return MoveOwnPlaces(move);
}
} // namespace

bool Player_t::MoveItem(SharedPointer<Player_t> const& player, uint8_t fromBag, uint16_t fromSlot, uint8_t toBag,
                        uint16_t toSlot, uint8_t hostBag, uint16_t hostSlot, ChangedSlots_t& changed, uint16_t count)
{
    if (!player || fromBag == MoveUpgradeBag)
        return false;
    InventoryMove_t move(changed);
    move.Player = player;
    move.FromBag = fromBag;
    move.FromSlot = fromSlot;
    move.ToBag = move.EffBag = toBag;
    move.ToSlot = move.EffSlot = toSlot;
    move.Count = count;
    if (toBag == MoveUpgradeBag)
    {
        bool const hostAllowed = hostBag <= Inventory_t::ActionBar && hostBag != Inventory_t::BagBar;
        bool const hostContainer = hostBag >= Inventory_t::FirstContainer &&
                                   hostBag < Inventory_t::FirstContainer + Inventory_t::ContainerCount;
        if (!hostAllowed && !hostContainer && hostBag != MoveStorageBag && hostBag != MoveShipBag)
            return false;
        move.EffBag = hostBag;
        move.EffSlot = hostSlot;
    }
    if (toBag == MoveUpgradeBag || toBag == MoveShipBag)
        move.Count = move.Cap = 1;
    bool const result = MoveDispatch(move);
    // Closing step: the change set follows the actions collected so far to the home server.
    if (move.Lock && player->IsFirstServerLinkIDSet())
        MirrorInventoryChanges(player, changed, std::move(move.Actions));
    return result;
}
