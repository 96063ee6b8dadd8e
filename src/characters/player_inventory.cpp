// What loot needs of a player's inventory: the carry allowance of an item and storing a stack
// into the carried bags. The inventory requests complete this with their own rules.
#include <algorithm>

#include "characters/player.h"
#include "content/items.h"

uint32_t Player_t::GetNumItemsToBeStored(SharedPointer<Player_t> const& player, InventoryItem_t& item)
{
    SharedPointer<Item const> const& definition = item.GetItem();
    if (!player || !definition || definition->m_Unique == 0)
        return 0xFFFFu;
    // A carry limit counts the stacks of that item in every bag, the equipped ones included.
    uint64_t held = 0;
    for (Inventory_t::Bag_t const& bag : player->m_Inventory->m_Bags)
        for (uint16_t slot = 0; slot < bag.m_SlotCount && slot < Inventory_t::BagSlots; ++slot)
            if (bag.m_Slots[slot].GetID() == item.GetID())
                held += bag.m_Slots[slot].GetCount();
    uint64_t const left = held >= definition->m_Unique ? 0 : definition->m_Unique - held;
    return 0x10000u | static_cast<uint32_t>(std::min<uint64_t>(left, 0xFFFEu));
}

bool Player_t::StoreItem(InventoryItem_t& item, std::set<VECTOR2<uint8_t, uint16_t>>& changed, uint8_t bag,
                         uint16_t slot, bool, std::map<VECTOR2<uint8_t, uint16_t>, InventoryItem_t>* undo)
{
    if (item.IsEmpty() || item.GetCount() == 0)
        return false;
    unsigned short const max =
        item.GetItem() ? std::max<unsigned short>(1, item.GetItem()->GetMaxStackSize()) : 1;
    unsigned short const before = item.GetCount();
    auto put = [&](uint8_t b, uint16_t s, bool emptyOnly) {
        InventoryItem_t* target = GetItemPointer(b, s);
        if (!target || item.GetCount() == 0 || target->IsEmpty() != emptyOnly)
            return;
        if (!emptyOnly && (target->GetID() != item.GetID() || target->GetFlags() != item.GetFlags() ||
                           target->GetData() != item.GetData()))
            return;
        InventoryItem_t const copy = *target;
        if (target->StackWith(item, max))
        {
            changed.insert({b, s});
            if (undo)
                undo->emplace(VECTOR2<uint8_t, uint16_t>{b, s}, copy);
        }
    };
    if (bag != NO_BAG && slot != NO_SLOT)
    {
        put(bag, slot, false);
        put(bag, slot, true);
    }
    else
    {
        // Carried bags only (those before the equipment); equal stacks first, then empty slots.
        for (bool emptyOnly : {false, true})
            for (uint8_t b = 0; b < Inventory_t::EquipmentBag && item.GetCount() > 0; ++b)
                for (uint16_t s = 0; s < Inventory_t::BagSlots && item.GetCount() > 0; ++s)
                    put(b, s, emptyOnly);
    }
    return item.GetCount() < before;
}
