// Storing, removing and counting items in a character's inventory, the carry limit of an item
// and the exchange of a held bag. Nothing here sends: the caller sends the change set.
#include <algorithm>
#include <limits>

#include "characters/player.h"
#include "content/items.h"

namespace
{
constexpr uint8_t StoreEquipmentSlots = 13;
// The bags an edit gives back into: the building bag (7) first, then the bags 0 to 5.
constexpr uint8_t StoreEditBags[] = {7, 0, 1, 2, 3, 4, 5};

// Same identifier, flags and (after dropping stale records) data bytes.
bool StoreStacksMatch(Player_t const& player, InventoryItem_t& slot, InventoryItem_t& item)
{
    if (slot.IsEmpty() || slot.GetID() != item.GetID() || slot.GetFlags() != item.GetFlags())
        return false;
    slot.Update(player);
    item.Update(player);
    return slot.GetData() == item.GetData();
}
// A stack named by identifier only takes its definition from the registry.
void StoreResolveDefinition(InventoryItem_t& item)
{
    if (item.GetCount() > 0 && !item.GetItem())
        if (SharedPointer<Item const> const definition = ItemManager::GetItem(item.GetID()))
            item = InventoryItem_t(item.GetID(), item.GetData(), item.GetFlags(), item.GetCount(), definition);
}
} // namespace

void Player_t::StoreItem(InventoryItem_t& item, ChangedSlots_t& changed, InventoryUndo_t* undo,
                         InventoryItem_t const* excluded)
{
    StoreResolveDefinition(item);
    if (item.GetCount() == 0 || !item.GetItem())
        return;
    LOCK lock(*GetDefaultMutex(), INFINITE);
    Inventory_t& inventory = *m_Inventory;
    SharedPointer<Item const> const definition = item.GetItem();
    unsigned short const max = definition->GetMaxStackSize();
    auto record = [&](uint8_t bag, uint16_t slot, InventoryItem_t const& content) {
        if (undo)
            undo->emplace(InventoryPosition_t(bag, slot), content);
    };
    // Each round fills one target; it repeats while items are left and a target is found.
    while (item.GetCount() > 0)
    {
        if (definition->GetType() == Item::TYPE_BAG)
            for (uint8_t i = 0; i < 5; ++i)
            {
                InventoryItem_t& slot = inventory.m_Bags[Inventory_t::BagBar].m_Slots[i];
                record(Inventory_t::BagBar, i, slot);
                if (&slot != excluded && slot.StackWith(item, max))
                {
                    changed.insert(InventoryPosition_t(Inventory_t::BagBar, i));
                    return;
                }
            }
        InventoryItem_t* target = nullptr;
        InventoryPosition_t at;
        bool const bindsOnEquip =
            definition->IsTradeable(item.GetFlags(), item.GetParsedData(), ~0ul) && definition->BindOnEquip(item.GetFlags());
        if (!bindsOnEquip)
        {
            auto& equipment = inventory.m_Bags[Inventory_t::EquipmentBag].m_Slots;
            for (uint8_t i = 0; i < StoreEquipmentSlots && !target; ++i)
                if (&equipment[i] != excluded && equipment[i].IsEmpty() && !inventory.IsOffered(&equipment[i]) &&
                    ItemAllowedAtPosition(definition.Get(), Inventory_t::EquipmentBag, i, item, equipment[i]))
                {
                    target = &equipment[i];
                    at = InventoryPosition_t(Inventory_t::EquipmentBag, i);
                }
        }
        // Topping up the fullest matching stack, then the first free slot.
        for (bool const freeSlots : {false, true})
        {
            if (target)
                break;
            for (uint8_t const bag : StorageBagIDs)
            {
                if (freeSlots && target)
                    break;
                Inventory_t::Bag_t& content = inventory.m_Bags[bag];
                for (uint16_t s = 0; s < content.m_SlotCount && s < Inventory_t::BagSlots; ++s)
                {
                    InventoryItem_t& slot = content.m_Slots[s];
                    if (&slot == excluded || inventory.IsOffered(&slot))
                        continue;
                    if (freeSlots)
                    {
                        if (slot.IsEmpty())
                        {
                            target = &slot;
                            at = InventoryPosition_t(bag, s);
                            break;
                        }
                    }
                    else if (slot.GetCount() < max && StoreStacksMatch(*this, slot, item) &&
                             (!target || slot.GetCount() > target->GetCount()))
                    {
                        target = &slot;
                        at = InventoryPosition_t(bag, s);
                    }
                }
            }
        }
        if (!target)
            return;
        record(at.x, at.z, *target);
        if (!target->StackWith(item, max))
            return;
        changed.insert(at);
    }
}

bool Player_t::StoreItem(InventoryItem_t& item, ChangedSlots_t& changed, uint8_t bag, uint16_t slot, bool rest,
                         InventoryUndo_t* undo)
{
    StoreResolveDefinition(item);
    if (item.GetCount() == 0 || !item.GetItem())
        return false;
    LOCK lock(*GetDefaultMutex(), INFINITE);
    bool stored = false;
    if (bag <= Inventory_t::ActionBar && slot < Inventory_t::BagSlots && slot < m_Inventory->m_Bags[bag].m_SlotCount)
    {
        InventoryItem_t& target = m_Inventory->m_Bags[bag].m_Slots[slot];
        if (!m_Inventory->IsOffered(&target) && ItemAllowedAtPosition(item.GetItem().Get(), bag, slot, item, target))
        {
            if (undo)
                undo->emplace(InventoryPosition_t(bag, slot), target);
            if (target.StackWith(item, item.GetItem()->GetMaxStackSize()))
            {
                changed.insert(InventoryPosition_t(bag, slot));
                stored = true;
            }
        }
    }
    if (rest)
        StoreItem(item, changed, undo, nullptr);
    return stored;
}

InventoryItem_t Player_t::RemoveItem(uint8_t bag, uint16_t slot, int count, ChangedSlots_t& changed, InventoryUndo_t* undo)
{
    if (count == 0)
        return InventoryItem_t();
    InventoryItem_t removed;
    {
        LOCK lock(*GetDefaultMutex(), INFINITE);
        if (bag > Inventory_t::Buyback || slot >= Inventory_t::BagSlots || bag == Inventory_t::BagBar ||
            bag == Inventory_t::EquipmentBag || slot >= m_Inventory->m_Bags[bag].m_SlotCount)
            return InventoryItem_t();
        InventoryItem_t& item = m_Inventory->m_Bags[bag].m_Slots[slot];
        if (m_Inventory->IsOffered(&item))
            return InventoryItem_t();
        if (undo)
            undo->emplace(InventoryPosition_t(bag, slot), item);
        if (count > 0xFFFF)
            return InventoryItem_t();
        // -1 (and its 16-bit form) takes the whole stack; RemoveItems runs the slot's handlers.
        unsigned short const n = count < 0 || count == 0xFFFF ? item.GetCount() : static_cast<unsigned short>(count);
        removed = item.RemoveItems(n);
    }
    if (removed.GetCount() > 0)
        changed.insert(InventoryPosition_t(bag, slot));
    return removed;
}

std::vector<InventoryItem_t> Player_t::RemoveItem(unsigned long id, unsigned short count, ChangedSlots_t& changed,
                                                  InventoryUndo_t* undo)
{
    LOCK lock(*GetDefaultMutex(), INFINITE);
    FoundItems_t found;
    GetNumItems([id](InventoryItem_t& item) { return item.GetID() == id && id != 0; }, count, found, ~0ul, 0, {}, {});
    std::vector<InventoryItem_t> removed;
    for (auto const& [at, claims] : found)
        for (auto const& [key, claimed] : claims)
            if (claimed > 0)
                removed.push_back(RemoveItem(at.x, at.z, claimed, changed, undo));
    return removed;
}

uint64_t Player_t::GetNumItems(std::function<bool(InventoryItem_t&)> const& predicate, unsigned long needed,
                               FoundItems_t& found, unsigned long areas, unsigned long key,
                               std::vector<InventoryPosition_t> const& extra, std::set<InventoryPosition_t> const& excluded)
{
    uint64_t total = 0;
    auto count = [&](uint8_t bag, uint16_t s, InventoryItem_t& slot) {
        InventoryPosition_t const at(bag, s);
        if (!predicate(slot) || excluded.count(at) != 0)
            return;
        auto& claims = found[at];
        uint64_t claimed = 0;
        for (auto const& [k, n] : claims)
            claimed += n;
        uint64_t const available = slot.GetCount() > claimed ? slot.GetCount() - claimed : 0;
        uint64_t const missing = needed > total ? needed - total : 0;
        uint64_t const take = missing < 0xFFFF ? std::min(available, missing) : available;
        claims.emplace(key, static_cast<unsigned short>(take));
        total += take;
    };
    Inventory_t& inventory = *m_Inventory;
    if ((areas & 1) != 0)
        for (uint8_t const bag : StorageBagIDs)
            for (uint16_t s = 0; s < inventory.m_Bags[bag].m_SlotCount && s < Inventory_t::BagSlots && total < needed; ++s)
                count(bag, s, inventory.m_Bags[bag].m_Slots[s]);
    if ((areas & 2) != 0)
        for (uint16_t s = 0; s < StoreEquipmentSlots && total < needed; ++s)
            count(Inventory_t::EquipmentBag, s, inventory.m_Bags[Inventory_t::EquipmentBag].m_Slots[s]);
    for (InventoryPosition_t const& at : extra)
    {
        if (total >= needed)
            break;
        if (at.x > Inventory_t::ActionBar || at.z >= inventory.m_Bags[at.x].m_SlotCount || at.z >= Inventory_t::BagSlots)
            continue;
        count(at.x, at.z, inventory.m_Bags[at.x].m_Slots[at.z]);
    }
    return total;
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

uint32_t Player_t::GetNumItemsToBeStored(SharedPointer<Player_t> const& player, InventoryItem_t& item)
{
    if (!player)
        return 0xFFFFu;
    // Quest items answer through the quest records (no limit until quests are counted here).
    for (auto const& record : item.GetParsedData())
        if (record->GetType() == InventoryItem_t::DATA_QUEST_ID ||
            record->GetType() == InventoryItem_t::DATA_QUEST_ID_AND_OBJECTIVE)
            return 0xFFFFu;
    SharedPointer<Item const> const definition = item.GetItem();
    if (!definition || definition->m_Unique == 0)
        return 0xFFFFu;
    FoundItems_t found;
    unsigned long const uniqueId = definition->m_UniqueID;
    uint64_t const held = player->GetNumItems(
        [&](InventoryItem_t& slot) {
            return slot.GetItem() && (slot.GetID() == item.GetID() ||
                                      (uniqueId != 0 && slot.GetItem()->m_UniqueID == uniqueId));
        },
        definition->m_Unique, found, ~0ul, 0, {}, {});
    uint64_t const left = held >= definition->m_Unique ? 0 : definition->m_Unique - held;
    return 0x10000u + static_cast<uint32_t>(std::min<uint64_t>(left, 0xFFFFu));
}

bool Player_t::MoveBagToNonBagSlot(InventoryItem_t& bagSlot, InventoryItem_t& other, SharedPointer<Item const> const& bagItem,
                                   SharedPointer<Item const> const& otherItem, unsigned short bag, ChangedSlots_t& changed)
{
    if (bagSlot.GetCount() == 0 || !bagItem || bagItem->GetType() != Item::TYPE_BAG || bag >= 5)
        return false;
    unsigned int const room =
        otherItem && otherItem->GetType() == Item::TYPE_BAG ? static_cast<ItemBag const&>(*otherItem).m_MaxItems & 0xFF : 0;
    Inventory_t::Bag_t& content = m_Inventory->m_Bags[bag];
    uint8_t const held = content.m_SlotCount;
    auto exchange = [](InventoryItem_t& a, InventoryItem_t& b) {
        InventoryItem_t const first = a;
        a = b;
        b = first;
    };
    exchange(bagSlot, other);
    if (held <= room)
        return true;
    unsigned int occupied = 0;
    for (uint8_t s = 0; s < held; ++s)
        occupied += content.m_Slots[s].IsEmpty() ? 0 : 1;
    if (occupied > room)
    {
        exchange(bagSlot, other);
        return false;
    }
    for (uint8_t d = 0; d < held; ++d)
        if (content.m_Slots[d].IsEmpty())
            for (uint8_t i = d + 1; i < held; ++i)
                if (!content.m_Slots[i].IsEmpty())
                {
                    exchange(content.m_Slots[d], content.m_Slots[i]);
                    changed.insert(InventoryPosition_t(static_cast<uint8_t>(bag), d));
                    changed.insert(InventoryPosition_t(static_cast<uint8_t>(bag), i));
                }
    return true;
}

void Player_t::UndoInventoryChanges(InventoryUndo_t const& undo)
{
    for (auto const& [at, content] : undo)
        if (at.x < Inventory_t::BagCount && at.z < Inventory_t::BagSlots)
            m_Inventory->m_Bags[at.x].m_Slots[at.z] = content;
}

void Player_t::StoreEditedItem(InventoryItem_t& stack, ChangedSlots_t& changed)
{
    // Onto equal stacks first, then into empty slots, the building bag before the others.
    for (bool const emptyOnly : {false, true})
        for (uint8_t const bag : StoreEditBags)
            for (uint16_t slot = 0; slot < Inventory_t::BagSlots && !stack.IsEmpty(); ++slot)
            {
                InventoryItem_t const* item = GetItemPointer(bag, slot);
                if (item != nullptr && item->IsEmpty() == emptyOnly)
                    StoreItem(stack, changed, bag, slot);
            }
}
