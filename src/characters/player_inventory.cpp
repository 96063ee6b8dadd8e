// The inventory record of a character: which item may stand at which position, the read access
// to single slots, and the set-up of the bags when a character enters the world (fixed slot
// counts, the bags opened by the bag bar, the handlers each slot keeps).
#include <algorithm>
#include <array>

#include "characters/player.h"
#include "content/items.h"
#include "database/database.h"

namespace
{
// Armour slot value that each equipment slot accepts (-1: no armour there).
constexpr std::array<int, 13> InvEquipmentArmorSlot{0, 1, 2, 3, -1, -1, 5, 4, 4, 6, 6, -1, -1};
constexpr uint16_t InvMainHandSlot = 4;
constexpr uint16_t InvOffHandSlot = 5;
constexpr uint8_t InvUpgradeBag = 112;
constexpr uint8_t InvStorageBag = 107;
constexpr uint8_t InvShipModuleBag = 109;

uint32_t InvWeaponHand(Item const* definition)
{
    if (definition == nullptr || definition->GetType() != Item::TYPE_WEAPON)
        return ItemWeapon::WeaponType_t::HAND_NONE;
    ItemWeapon const* weapon = static_cast<ItemWeapon const*>(definition);
    return weapon->m_WeaponType ? weapon->m_WeaponType->m_Hand : ItemWeapon::WeaponType_t::HAND_NONE;
}

uint8_t InvBagSlotsOf(InventoryItem_t const& held)
{
    SharedPointer<Item const> const& definition = held.GetItem();
    if (held.IsEmpty() || !definition || definition->GetType() != Item::TYPE_BAG)
        return 0;
    unsigned int const slots = static_cast<ItemBag const&>(*definition).m_MaxItems;
    return static_cast<uint8_t>(std::min<unsigned int>(slots, Player_t::Inventory_t::BagSlots));
}
} // namespace

InventoryItem_t Player_t::GetItem(unsigned char bag, unsigned short slot)
{
    LOCK lock(*GetDefaultMutex(), INFINITE);
    if (bag > Inventory_t::ActionBar || slot >= Inventory_t::BagSlots || slot >= m_Inventory->m_Bags[bag].m_SlotCount)
        return InventoryItem_t();
    return m_Inventory->m_Bags[bag].m_Slots[slot];
}

bool Player_t::ItemAllowedAtPosition(Item const* definition, unsigned char bag, unsigned short slot,
                                     InventoryItem_t& item, InventoryItem_t& current)
{
    LOCK lock(*GetDefaultMutex(), INFINITE);
    if (bag <= Inventory_t::ActionBar)
    {
        if (slot >= Inventory_t::BagSlots || slot >= m_Inventory->m_Bags[bag].m_SlotCount)
            return false;
        if (bag == Inventory_t::BagBar)
            return definition != nullptr && definition->GetType() == Item::TYPE_BAG;
        if (bag != Inventory_t::EquipmentBag)
            return true;
        if (definition == nullptr || definition->GetMinLevel(item) > m_Level->m_Value)
            return false;
        auto& equipment = m_Inventory->m_Bags[Inventory_t::EquipmentBag].m_Slots;
        uint32_t const hand = InvWeaponHand(definition);
        if (slot == InvMainHandSlot && definition->GetType() == Item::TYPE_WEAPON &&
            hand != ItemWeapon::WeaponType_t::HAND_OFF)
            return hand != ItemWeapon::WeaponType_t::HAND_TWO || equipment[InvOffHandSlot].GetCount() == 0;
        if (slot == InvOffHandSlot)
        {
            if (hand != ItemWeapon::WeaponType_t::HAND_OFF && hand != ItemWeapon::WeaponType_t::HAND_ONE)
                return false;
            InventoryItem_t const& main = equipment[InvMainHandSlot];
            return main.GetCount() == 0 || !main.GetItem() ||
                   InvWeaponHand(main.GetItem().Get()) != ItemWeapon::WeaponType_t::HAND_TWO;
        }
        if (definition->GetType() == Item::TYPE_ARMOR)
            return slot < InvEquipmentArmorSlot.size() &&
                   InvEquipmentArmorSlot[slot] == static_cast<int>(static_cast<ItemArmor const*>(definition)->m_Slot);
        return (slot == 11 && definition->GetType() == Item::TYPE_MATTER_MANIPULATOR) ||
               (slot == 12 && definition->GetType() == Item::TYPE_FLASHLIGHT);
    }
    if (bag == InvStorageBag)
        return definition != nullptr && !definition->IsSoulbound(item.GetFlags());
    if (bag == InvShipModuleBag)
        return true;
    if (bag != InvUpgradeBag || definition == nullptr || definition->GetType() != Item::TYPE_ITEM_UPGRADE)
        return false;
    // The n-th upgrade record of the host names the slot type the upgrade must fit.
    std::string slotType;
    unsigned short index = 0;
    bool found = false;
    for (auto const& record : current.GetParsedData())
        if (record->GetType() == InventoryItem_t::DATA_UPGRADE && index++ == slot)
        {
            slotType = static_cast<InventoryItemUpgrade const&>(*record).m_Name;
            found = true;
            break;
        }
    if (!found)
        return false;
    auto const& fits = static_cast<ItemUpgrade const*>(definition)->m_Slots;
    auto const fit = fits.find(slotType);
    if (fit == fits.end() || !current.GetItem())
        return false;
    return fit->second.m_MaxLevel > current.GetItem()->GetMinLevel(current);
}

void Player_t::InitializeInventory(SharedPointer<Player_t> const& player, bool keepContents)
{
    if (!player)
        return;
    constexpr std::array<std::pair<uint8_t, uint8_t>, 4> FixedBagSlots{
        {{Inventory_t::BagBar, 5}, {Inventory_t::EquipmentBag, 13}, {Inventory_t::ActionBar, 10}, {Inventory_t::Buyback, 32}}};
    LOCK lock(*player->GetDefaultMutex(), INFINITE);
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
    // Each bag of the bag bar opens the bag of its number; the slot keeps that rule as its
    // handler, so the count follows every later change of the held bag.
    Player_t* const self = player.Get();
    for (uint8_t i = 0; i < 5; ++i)
    {
        InventoryItem_t& held = inventory.m_Bags[Inventory_t::BagBar].m_Slots[i];
        inventory.m_Bags[i].m_SlotCount = InvBagSlotsOf(held);
        held.AddEventHandler(0, [self, i](InventoryItem_t& slot) {
            self->m_Inventory->m_Bags[i].m_SlotCount = InvBagSlotsOf(slot);
        });
    }
    // The hands keep the main-hand weapon type current for the abilities.
    WeakPointer<Player_t> const weak(player);
    auto weaponChanged = [weak](InventoryItem_t&) {
        SharedPointer<Player_t> const owner = weak.GetShared();
        if (!owner)
            return;
        InventoryItem_t const& main = owner->m_Inventory->m_Bags[Inventory_t::EquipmentBag].m_Slots[InvMainHandSlot];
        std::string type;
        if (!main.IsEmpty() && main.GetItem() && main.GetItem()->GetType() == Item::TYPE_WEAPON)
            if (ItemWeapon::WeaponType_t const* weaponType = static_cast<ItemWeapon const&>(*main.GetItem()).m_WeaponType)
                type = weaponType->m_Name;
        owner->m_MainHandWeaponType = type;
    };
    inventory.m_Bags[Inventory_t::EquipmentBag].m_Slots[InvMainHandSlot].AddEventHandler(0, weaponChanged);
    inventory.m_Bags[Inventory_t::EquipmentBag].m_Slots[InvOffHandSlot].AddEventHandler(0, weaponChanged);
}
