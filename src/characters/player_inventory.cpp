// What loot needs of a player's inventory: the carry allowance of an item and storing a stack
// into the carried bags, and the set-up of the bags when a character enters the world. The
// inventory requests complete this with their own rules.
#include <algorithm>
#include <array>

#include "characters/player.h"
#include "content/items.h"
#include "database/database.h"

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

void Player_t::InitializeInventory(SharedPointer<Player_t> const& player, bool keepContents)
{
    if (!player)
        return;
    // Fixed bags: the bag bar, the equipment, and the two bags that need no bag item.
    constexpr uint8_t BagBar = 5;
    constexpr uint8_t BagBarSlots = 5;
    constexpr std::array<std::pair<uint8_t, uint8_t>, 4> FixedBagSlots{
        {{BagBar, BagBarSlots}, {Inventory_t::EquipmentBag, 13}, {7, 10}, {8, 32}}};
    LOCK lock(*player->GetDefaultMutex());
    Inventory_t& inventory = *player->m_Inventory;
    bool const ownCharacter = player->m_LinkPlayerID == ~0ull && !keepContents;
    for (Inventory_t::Bag_t& bag : inventory.m_Bags)
    {
        bag.m_SlotCount = 0;
        if (ownCharacter)
            for (InventoryItem_t& slot : bag.m_Slots)
                slot = InventoryItem_t();
    }
    for (auto const& [bag, slots] : FixedBagSlots)
        inventory.m_Bags[bag].m_SlotCount = slots;
    if (ownCharacter)
        Database::LoadBagsAndItems(player.Get());
    // Each bag of the bag bar opens the bag of its number as far as the held bag allows.
    for (uint8_t i = 0; i < BagBarSlots; ++i)
    {
        InventoryItem_t const& held = inventory.m_Bags[BagBar].m_Slots[i];
        uint8_t slots = 0;
        if (!held.IsEmpty())
            if (SharedPointer<ItemBag const> const bag = ItemManager::GetItemBag(held.GetID()))
                slots = static_cast<uint8_t>(std::min<unsigned int>(bag->m_MaxItems, Inventory_t::BagSlots));
        inventory.m_Bags[i].m_SlotCount = slots;
    }
}
