// A character's inventory: which item may stand where, storing, removing and counting, the
// change-set packets, moves (core cases, bags, binding, upgrades, splits, trade offer), currency,
// destroying, and trading with a vendor.
#include "character_fixture.h"

#include "characters/ai.h"
#include "content/items.h"
#include "terrain/flat_terrain.h"

using namespace CharacterTest;

namespace
{
using Pos = Player_t::InventoryPosition_t;

class InventoryTest : public CharacterTestBase
{
protected:
    void TearDown() override
    {
        for (unsigned long id : m_Items)
            ItemManager::Items.erase(id);
        AI_Base::Elements.erase(InvVendorAI);
        CharacterTestBase::TearDown();
    }

    static constexpr uint64_t InvVendorAI = 7700;

    template <class T>
    SharedPointer<Item const> Register(T* item, unsigned long id)
    {
        item->m_ID = id;
        SharedPointer<Item const> shared(MakeShared<Item>(item));
        ItemManager::Items[id] = shared;
        m_Items.push_back(id);
        return shared;
    }
    SharedPointer<Item const> Stackable(unsigned long id, unsigned short max, unsigned long price = 0)
    {
        auto* food = new ItemFood();
        food->m_StackSize = max;
        food->m_SellPrice = price;
        return Register(food, id);
    }
    SharedPointer<Item const> Bag(unsigned long id, unsigned int slots)
    {
        auto* bag = new ItemBag();
        bag->m_MaxItems = slots;
        return Register(bag, id);
    }
    SharedPointer<Item const> Armor(unsigned long id, ItemArmor::EArmorType slot, Item::EQuality quality)
    {
        auto* armor = new ItemArmor();
        armor->m_Slot = slot;
        armor->m_Quality = quality;
        if (quality != Item::QUALITY_DEFAULT)
            armor->m_Stats["Stamina"] = 1; // an item without stats reads as quality 1
        return Register(armor, id);
    }
    SharedPointer<Item const> Weapon(unsigned long id, ItemWeapon::WeaponType_t const* type,
                                     Item::EQuality quality = Item::QUALITY_DEFAULT)
    {
        auto* weapon = new ItemWeapon();
        weapon->m_WeaponType = type;
        weapon->m_Quality = quality;
        if (quality != Item::QUALITY_DEFAULT)
            weapon->m_Stats["Stamina"] = 1;
        return Register(weapon, id);
    }

    // A player in the world with the fixed bags set up and bag 0 of `bagSlots` slots.
    TestPlayer Ready(unsigned long id, uint8_t bagSlots = 8)
    {
        TestPlayer t = MakePlayer(id);
        Player_t::Inventory_t& inventory = *t.Player->m_Inventory;
        for (auto const& [bag, slots] : std::vector<std::pair<uint8_t, uint8_t>>{{5, 5}, {6, 13}, {7, 10}, {8, 32}})
            inventory.m_Bags[bag].m_SlotCount = slots;
        inventory.m_Bags[0].m_SlotCount = bagSlots;
        return t;
    }
    static InventoryItem_t& At(TestPlayer const& t, uint8_t bag, uint16_t slot)
    {
        return t.Player->m_Inventory->m_Bags[bag].m_Slots[slot];
    }
    static InventoryItem_t Stack(SharedPointer<Item const> const& item, uint16_t count, uint16_t flags = 0)
    {
        return InventoryItem_t(item->GetID(), {}, flags, count, item);
    }

    std::vector<unsigned long> m_Items;
    ItemWeapon::WeaponType_t m_MainHand, m_OffHand, m_OneHanded, m_TwoHanded;
};

// Item packets (bag, slot, count) and error codes, in the order sent.
struct InvSent_t
{
    uint32_t Type;
    uint8_t Bag;
    uint16_t Slot;
    uint16_t Count;
    uint32_t Code;
    size_t Size;
    bool operator==(InvSent_t const&) const = default;
};

std::vector<InvSent_t> InvDecode(std::vector<Sent_t> const& sent)
{
    std::vector<InvSent_t> out;
    for (Sent_t const& s : sent)
    {
        InvSent_t d{s.Type, 0, 0, 0, 0, s.Payload.size()};
        size_t const n = s.Payload.size();
        if (s.Type == 20 && n >= 23)
        {
            d.Bag = s.Payload[n - 1];
            d.Slot = static_cast<uint16_t>(s.Payload[n - 3] << 8 | s.Payload[n - 2]);
            d.Count = static_cast<uint16_t>(s.Payload[n - 5] << 8 | s.Payload[n - 4]);
        }
        else if (s.Type == 13)
            d.Code = LoadBig32(s.Payload, 0);
        out.push_back(d);
    }
    return out;
}
} // namespace

TEST_F(InventoryTest, ItemAllowedAtPositionFollowsTheEquipmentTable)
{
    m_MainHand.m_Hand = ItemWeapon::WeaponType_t::HAND_MAIN;
    m_OffHand.m_Hand = ItemWeapon::WeaponType_t::HAND_OFF;
    m_OneHanded.m_Hand = ItemWeapon::WeaponType_t::HAND_ONE;
    m_TwoHanded.m_Hand = ItemWeapon::WeaponType_t::HAND_TWO;
    auto const main = Weapon(9001, &m_MainHand), off = Weapon(9002, &m_OffHand), one = Weapon(9003, &m_OneHanded),
               two = Weapon(9004, &m_TwoHanded);
    auto const head = Armor(9005, ItemArmor::ARMOR_HEAD, Item::QUALITY_COMMON);
    auto const ring = Armor(9006, ItemArmor::ARMOR_FINGER, Item::QUALITY_COMMON);
    auto* manipulator = new ItemMatterManipulator();
    auto const tool = Register(manipulator, 9007);
    auto* light = new ItemFlashlight();
    auto const lamp = Register(light, 9008);
    auto const bag = Bag(9009, 10);
    auto const plain = Stackable(9010, 10);
    TestPlayer t = Ready(1);
    Player_t& p = *t.Player;
    InventoryItem_t none;
    constexpr uint16_t Level10 = 9 << 6;
    struct Case
    {
        SharedPointer<Item const> Definition;
        uint16_t Flags;
        uint8_t Bag;
        uint16_t Slot;
        SharedPointer<Item const> MainHeld, OffHeld;
        bool Expected;
    };
    std::vector<Case> const cases{
        {main, 0, 6, 4, {}, {}, true},    {main, 0, 6, 5, {}, {}, false},  {off, 0, 6, 4, {}, {}, false},
        {off, 0, 6, 5, {}, {}, true},     {one, 0, 6, 4, {}, {}, true},    {one, 0, 6, 5, {}, {}, true},
        {two, 0, 6, 4, {}, {}, true},     {two, 0, 6, 4, {}, off, false},  {off, 0, 6, 5, two, {}, false},
        {off, 0, 6, 5, one, {}, true},    {head, 0, 6, 0, {}, {}, true},   {head, 0, 6, 1, {}, {}, false},
        {ring, 0, 6, 7, {}, {}, true},    {ring, 0, 6, 8, {}, {}, true},   {ring, 0, 6, 6, {}, {}, false},
        {tool, 0, 6, 11, {}, {}, true},   {tool, 0, 6, 12, {}, {}, false}, {lamp, 0, 6, 12, {}, {}, true},
        {head, Level10, 6, 0, {}, {}, false}, {plain, 0, 6, 11, {}, {}, false}, {bag, 0, 5, 0, {}, {}, true},
        {plain, 0, 5, 0, {}, {}, false},  {plain, 0, 0, 7, {}, {}, true},  {plain, 0, 0, 8, {}, {}, false},
        {plain, 0, 8, 0, {}, {}, false},  {plain, 0, 150, 0, {}, {}, false}, {plain, 0, 200, 0, {}, {}, false},
        {head, 0, 107, 0, {}, {}, true},  {head, 0x8000, 107, 0, {}, {}, false}, {plain, 0, 109, 3, {}, {}, true},
    };
    for (Case const& c : cases)
    {
        At(t, 6, 4) = c.MainHeld ? Stack(c.MainHeld, 1) : InventoryItem_t();
        At(t, 6, 5) = c.OffHeld ? Stack(c.OffHeld, 1) : InventoryItem_t();
        InventoryItem_t item = Stack(c.Definition, 1, c.Flags);
        EXPECT_EQ(p.ItemAllowedAtPosition(c.Definition.Get(), c.Bag, c.Slot, item, none), c.Expected)
            << "item " << c.Definition->GetID() << " at (" << int(c.Bag) << ", " << c.Slot << ")";
    }
    // Raising the level admits the higher item, also at the tool slots.
    p.m_Level->m_Value = 10;
    InventoryItem_t high = Stack(head, 1, Level10);
    EXPECT_TRUE(p.ItemAllowedAtPosition(head.Get(), 6, 0, high, none));
}

TEST_F(InventoryTest, UpgradeSlotsAreCountedAmongTheHostsUpgradeRecords)
{
    auto* upgrade = new ItemUpgrade();
    upgrade->m_Slots["Gem"] = {0, 50};
    auto const gem = Register(upgrade, 9101);
    auto const helm = Armor(9102, ItemArmor::ARMOR_HEAD, Item::QUALITY_COMMON);
    TestPlayer t = Ready(1);
    InventoryItem_t::DataList_t records;
    records.push_back(std::make_unique<InventoryItemDurability>(10));
    records.push_back(std::make_unique<InventoryItemUpgrade>("Gem", InventoryItem_t()));
    records.push_back(std::make_unique<InventoryItemUpgrade>("Rune", InventoryItem_t()));
    InventoryItem_t host(helm->GetID(), InventoryItem_t::SerializeData(records), 0, 1, helm);
    InventoryItem_t item = Stack(gem, 1);
    EXPECT_TRUE(t.Player->ItemAllowedAtPosition(gem.Get(), 112, 0, item, host));
    EXPECT_FALSE(t.Player->ItemAllowedAtPosition(gem.Get(), 112, 1, item, host)); // "Rune" is not listed
    EXPECT_FALSE(t.Player->ItemAllowedAtPosition(gem.Get(), 112, 2, item, host)); // beyond the records
    InventoryItem_t highHost(helm->GetID(), InventoryItem_t::SerializeData(records), 49 << 6, 1, helm);
    EXPECT_FALSE(t.Player->ItemAllowedAtPosition(gem.Get(), 112, 0, item, highHost)); // host level 50
}

TEST_F(InventoryTest, StoringTopsUpTheFullestStacksThenFillsFreeSlots)
{
    auto const ore = Stackable(9201, 20);
    TestPlayer t = Ready(1, 6);
    At(t, 0, 1) = Stack(ore, 15);
    At(t, 0, 3) = Stack(ore, 18);
    At(t, 0, 4) = Stack(ore, 5, 1); // other flags: never topped up
    for (uint16_t s = 0; s < 10; ++s)
        At(t, 7, s) = Stack(Stackable(9210 + s, 1), 1);
    InventoryItem_t item = Stack(ore, 30 + 43);
    Player_t::ChangedSlots_t changed;
    t.Player->StoreItem(item, changed);
    EXPECT_EQ(At(t, 0, 3).GetCount(), 20);
    EXPECT_EQ(At(t, 0, 1).GetCount(), 20);
    EXPECT_EQ(At(t, 0, 0).GetCount(), 20);
    EXPECT_EQ(At(t, 0, 2).GetCount(), 20);
    EXPECT_EQ(At(t, 0, 5).GetCount(), 20);
    EXPECT_EQ(At(t, 0, 4).GetCount(), 5);
    EXPECT_EQ(item.GetCount(), 73 - 2 - 5 - 60);
    EXPECT_EQ(changed, (Player_t::ChangedSlots_t{Pos(0, 0), Pos(0, 1), Pos(0, 2), Pos(0, 3), Pos(0, 5)}));

    // The action bar is searched first; an equal stack there wins a tie.
    TestPlayer u = Ready(2, 4);
    At(u, 7, 4) = Stack(ore, 10);
    At(u, 0, 0) = Stack(ore, 10);
    InventoryItem_t five = Stack(ore, 5);
    changed.clear();
    u.Player->StoreItem(five, changed);
    EXPECT_EQ(At(u, 7, 4).GetCount(), 15);
    EXPECT_EQ(changed, Player_t::ChangedSlots_t{Pos(7, 4)});
    // An offered slot is never a target.
    u.Player->m_Inventory->m_TradeOffer[0] = &At(u, 7, 4);
    InventoryItem_t more = Stack(ore, 1);
    u.Player->StoreItem(more, changed);
    EXPECT_EQ(At(u, 0, 0).GetCount(), 11);
}

TEST_F(InventoryTest, StoringEquipsWhatDoesNotBindOnEquipAndOpensHeldBags)
{
    m_MainHand.m_Hand = ItemWeapon::WeaponType_t::HAND_MAIN;
    auto* bound = new ItemWeapon();
    bound->m_WeaponType = &m_MainHand;
    bound->m_BindOnPickup = true; // not tradeable
    auto const plainSword = Register(bound, 9301);
    auto const boeSword = Weapon(9302, &m_MainHand, Item::QUALITY_COMMON);
    auto const bag = Bag(9303, 20);
    TestPlayer t = Ready(1, 4);
    Player_t::InitializeInventory(t.Player, true);
    t.Player->m_Inventory->m_Bags[0].m_SlotCount = 4;
    Player_t::ChangedSlots_t changed;
    InventoryItem_t boe = Stack(boeSword, 1);
    t.Player->StoreItem(boe, changed);
    EXPECT_EQ(changed, Player_t::ChangedSlots_t{Pos(7, 0)});
    InventoryItem_t plain = Stack(plainSword, 1);
    changed.clear();
    t.Player->StoreItem(plain, changed);
    EXPECT_EQ(changed, Player_t::ChangedSlots_t{Pos(6, 4)});
    EXPECT_EQ(At(t, 6, 4).GetID(), plainSword->GetID());

    InventoryItem_t held = Stack(bag, 1);
    changed.clear();
    t.Player->StoreItem(held, changed);
    EXPECT_EQ(changed, Player_t::ChangedSlots_t{Pos(5, 0)});
    EXPECT_EQ(t.Player->m_Inventory->m_Bags[0].m_SlotCount, 20);
    At(t, 5, 0) = InventoryItem_t();
    EXPECT_EQ(t.Player->m_Inventory->m_Bags[0].m_SlotCount, 0);
}

TEST_F(InventoryTest, RemovingRefusesWhatItMayNotTakeAndClaimsEquippedItems)
{
    auto const ore = Stackable(9401, 50);
    auto const helm = Armor(9402, ItemArmor::ARMOR_HEAD, Item::QUALITY_COMMON);
    TestPlayer t = Ready(1, 4);
    At(t, 0, 0) = Stack(ore, 10);
    At(t, 6, 0) = Stack(helm, 1);
    Player_t& p = *t.Player;
    Player_t::ChangedSlots_t changed;
    EXPECT_TRUE(p.RemoveItem(0, 0, 11, changed, nullptr).IsEmpty());
    EXPECT_TRUE(p.RemoveItem(6, 0, 1, changed, nullptr).IsEmpty());
    EXPECT_TRUE(p.RemoveItem(0, 4, 1, changed, nullptr).IsEmpty());
    p.m_Inventory->m_TradeOffer[3] = &At(t, 0, 0);
    EXPECT_TRUE(p.RemoveItem(0, 0, 1, changed, nullptr).IsEmpty());
    EXPECT_TRUE(changed.empty());
    p.m_Inventory->m_TradeOffer[3] = nullptr;

    Player_t::InventoryUndo_t undo;
    EXPECT_EQ(p.RemoveItem(0, 0, 4, changed, &undo).GetCount(), 4);
    EXPECT_EQ(p.RemoveItem(0, 0, -1, changed, &undo).GetCount(), 6);
    EXPECT_TRUE(At(t, 0, 0).IsEmpty());
    p.UndoInventoryChanges(undo);
    EXPECT_EQ(At(t, 0, 0).GetCount(), 10); // the first recorded content stays

    // By identifier: 3 in the bags, 2 equipped helms claimed but left in place.
    At(t, 0, 1) = Stack(helm, 1);
    At(t, 0, 2) = Stack(helm, 1);
    At(t, 0, 3) = Stack(helm, 1);
    At(t, 6, 0) = Stack(helm, 1);
    changed.clear();
    std::vector<InventoryItem_t> const removed = p.RemoveItem(helm->GetID(), 5, changed, nullptr);
    ASSERT_EQ(removed.size(), 4u);
    EXPECT_EQ(removed[3].GetCount(), 0); // the equipment position
    EXPECT_EQ(changed, (Player_t::ChangedSlots_t{Pos(0, 1), Pos(0, 2), Pos(0, 3)}));
    EXPECT_FALSE(At(t, 6, 0).IsEmpty());
}

TEST_F(InventoryTest, CarryLimitCountsEveryHeldStackOfTheKind)
{
    auto* unique = new ItemDefault();
    unique->m_Unique = 1;
    auto const relic = Register(unique, 9501);
    TestPlayer t = Ready(1, 4);
    InventoryItem_t offered = Stack(relic, 1);
    EXPECT_EQ(Player_t::GetNumItemsToBeStored(t.Player, offered), 0x10001u);
    At(t, 0, 2) = Stack(relic, 1);
    EXPECT_EQ(Player_t::GetNumItemsToBeStored(t.Player, offered), 0x10000u);
    InventoryItem_t plain = Stack(Stackable(9502, 5), 1);
    EXPECT_EQ(Player_t::GetNumItemsToBeStored(t.Player, plain), 0xFFFFu);
}

TEST_F(InventoryTest, ExchangingAHeldBagPacksItsContentsIntoTheSmallerBag)
{
    auto const big = Bag(9601, 16), small = Bag(9602, 8);
    auto const x = Stackable(9603, 5), a = Stackable(9604, 5), b = Stackable(9605, 5);
    TestPlayer t = Ready(1, 0);
    Player_t::InitializeInventory(t.Player, true);
    At(t, 5, 0) = Stack(big, 1);
    At(t, 7, 0) = Stack(small, 1);
    At(t, 0, 0) = Stack(x, 1);
    At(t, 0, 5) = Stack(a, 1);
    At(t, 0, 9) = Stack(b, 1);
    Player_t::ChangedSlots_t changed;
    EXPECT_TRUE(t.Player->MoveBagToNonBagSlot(At(t, 5, 0), At(t, 7, 0), big, small, 0, changed));
    EXPECT_EQ(At(t, 5, 0).GetID(), small->GetID());
    EXPECT_EQ(t.Player->m_Inventory->m_Bags[0].m_SlotCount, 8);
    EXPECT_EQ(At(t, 0, 0).GetID(), x->GetID());
    EXPECT_EQ(At(t, 0, 1).GetID(), b->GetID());
    EXPECT_EQ(At(t, 0, 2).GetID(), a->GetID());
    EXPECT_EQ(changed, (Player_t::ChangedSlots_t{Pos(0, 1), Pos(0, 2), Pos(0, 5), Pos(0, 9)}));
    // For an empty slot only once the bag is empty.
    changed.clear();
    EXPECT_FALSE(t.Player->MoveBagToNonBagSlot(At(t, 5, 0), At(t, 7, 1), small, nullptr, 0, changed));
    EXPECT_EQ(At(t, 5, 0).GetID(), small->GetID());
    for (uint16_t s = 0; s < 3; ++s)
        At(t, 0, s) = InventoryItem_t();
    EXPECT_TRUE(t.Player->MoveBagToNonBagSlot(At(t, 5, 0), At(t, 7, 1), small, nullptr, 0, changed));
    EXPECT_EQ(t.Player->m_Inventory->m_Bags[0].m_SlotCount, 0);
}

TEST_F(InventoryTest, CoreMovesMergeSwapOrRefuseWhole)
{
    auto const ore = Stackable(9701, 100);
    struct Case
    {
        char const* Name;
        uint16_t From, To; // counts in (0,0) and (0,1); 0 = empty
        uint16_t ToFlags;
        uint16_t Count;
        bool Result;
        uint16_t FromAfter, ToAfter;
    };
    std::vector<Case> const cases{
        {"merge 30 onto 90", 30, 90, 0, 0xFFFF, true, 20, 100},
        {"other flags swap", 30, 90, 1, 0xFFFF, true, 90, 30},
        {"whole onto a full stack swaps", 30, 100, 0, 0xFFFF, true, 100, 30},
        {"part onto a full stack", 30, 100, 0, 5, false, 30, 100},
        {"5 of 5 is whole", 5, 0, 0, 5, true, 0, 5},
        {"6 of 5", 5, 0, 0, 6, false, 5, 0},
        {"0 of 5", 5, 0, 0, 0, false, 5, 0},
        {"part into too little room", 30, 95, 0, 10, false, 30, 95},
        {"part into room", 30, 90, 0, 10, true, 20, 100},
        {"empty onto empty", 0, 0, 0, 0xFFFF, false, 0, 0},
    };
    for (Case const& c : cases)
    {
        TestPlayer t = Ready(1, 4);
        At(t, 0, 0) = c.From ? Stack(ore, c.From) : InventoryItem_t();
        At(t, 0, 1) = c.To ? Stack(ore, c.To, c.ToFlags) : InventoryItem_t();
        Player_t::ChangedSlots_t changed;
        EXPECT_EQ(Player_t::MoveItem(t.Player, 0, 0, 0, 1, 0, 0, changed, c.Count), c.Result) << c.Name;
        EXPECT_EQ(At(t, 0, 0).GetCount(), c.FromAfter) << c.Name;
        EXPECT_EQ(At(t, 0, 1).GetCount(), c.ToAfter) << c.Name;
        EXPECT_EQ(changed.empty(), !c.Result) << c.Name;
        CharacterTestBase::Reset();
    }
}

TEST_F(InventoryTest, MovesRefuseReferencedSlotsAndBindEquippedArmour)
{
    auto const ore = Stackable(9801, 100);
    auto const helm = Armor(9802, ItemArmor::ARMOR_HEAD, Item::QUALITY_COMMON);
    auto* manipulator = new ItemMatterManipulator();
    auto const tool = Register(manipulator, 9803);
    TestPlayer t = Ready(1, 4);
    Player_t::ChangedSlots_t changed;
    At(t, 0, 0) = Stack(ore, 3);
    EXPECT_FALSE(Player_t::MoveItem(t.Player, 0, 0, 0, 0, 0, 0, changed, 0xFFFF)); // onto itself
    t.Player->m_Inventory->m_TradeOffer[2] = &At(t, 0, 0);
    EXPECT_FALSE(Player_t::MoveItem(t.Player, 0, 0, 0, 1, 0, 0, changed, 0xFFFF));
    t.Player->m_Inventory->m_TradeOffer[2] = nullptr;
    t.Player->m_Inventory->m_ReservedSlot = &At(t, 0, 1);
    EXPECT_FALSE(Player_t::MoveItem(t.Player, 0, 0, 0, 1, 0, 0, changed, 0xFFFF));
    t.Player->m_Inventory->m_ReservedSlot = nullptr;

    At(t, 0, 2) = Stack(helm, 1);
    At(t, 0, 3) = Stack(tool, 1);
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 0, 2, 6, 0, 0, 0, changed, 0xFFFF));
    EXPECT_EQ(At(t, 6, 0).GetFlags() & 0x8000, 0x8000);
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 0, 3, 6, 11, 0, 0, changed, 0xFFFF));
    EXPECT_EQ(At(t, 6, 11).GetFlags() & 0x8000, 0);
    // A move the placement rules forbid resends both positions.
    changed.clear();
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 0, 0, 6, 1, 0, 0, changed, 0xFFFF));
    EXPECT_EQ(changed, (Player_t::ChangedSlots_t{Pos(0, 0), Pos(6, 1)}));
    EXPECT_EQ(At(t, 0, 0).GetCount(), 3);

    // In combat the equipment stays as it is.
    SharedPointer<NPC_t> const foe = MakeNPC(50);
    t.Player->m_InCombatWith[foe.Get()];
    t.TakeSent();
    changed.clear();
    EXPECT_FALSE(Player_t::MoveItem(t.Player, 6, 0, 0, 2, 0, 0, changed, 0xFFFF));
    std::vector<InvSent_t> const sent = InvDecode(t.TakeSent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Code, 1200u);
}

TEST_F(InventoryTest, SplittingKeepsTheCountInABagSlotAndTheRestInAContainer)
{
    auto const ore = Stackable(9901, 100);
    TestPlayer t = Ready(1, 4);
    t.Player->m_Inventory->m_Bags[7].m_SlotCount = 0;
    At(t, 0, 0) = Stack(ore, 10);
    Player_t::ChangedSlots_t changed;
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 0, 0, 108, 0, 0, 0, changed, 3));
    EXPECT_EQ(At(t, 0, 0).GetCount(), 3);
    EXPECT_EQ(At(t, 0, 1).GetCount(), 7);
    EXPECT_FALSE(Player_t::MoveItem(t.Player, 0, 0, 108, 0, 0, 0, changed, 3)); // count not below the stack

    t.Player->m_Inventory->m_ContainerCount = 1;
    t.Player->m_ContainerAccess = true;
    t.Player->m_Inventory->m_Containers[0][4] = Stack(ore, 10);
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 200, 4, 108, 0, 0, 0, changed, 3));
    EXPECT_EQ(t.Player->m_Inventory->m_Containers[0][4].GetCount(), 7);
    EXPECT_EQ(At(t, 0, 1).GetCount(), 10);
    t.Player->m_ContainerAccess = false;
    EXPECT_FALSE(Player_t::MoveItem(t.Player, 200, 4, 0, 2, 0, 0, changed, 0xFFFF));
}

TEST_F(InventoryTest, SwappingTwoHeldBagsSwapsAllTheirSlots)
{
    auto const a = Bag(10001, 10), b = Bag(10002, 20);
    auto const ore = Stackable(10003, 100);
    TestPlayer t = Ready(1, 0);
    Player_t::InitializeInventory(t.Player, true);
    At(t, 5, 1) = Stack(a, 1);
    At(t, 5, 3) = Stack(b, 1);
    At(t, 1, 2) = Stack(ore, 4);
    At(t, 3, 15) = Stack(ore, 9);
    Player_t::ChangedSlots_t changed;
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 5, 1, 5, 3, 0, 0, changed, 0xFFFF));
    EXPECT_EQ(changed.size(), 66u);
    EXPECT_EQ(t.Player->m_Inventory->m_Bags[1].m_SlotCount, 20);
    EXPECT_EQ(t.Player->m_Inventory->m_Bags[3].m_SlotCount, 10);
    EXPECT_EQ(At(t, 1, 15).GetCount(), 9);
    EXPECT_EQ(At(t, 3, 2).GetCount(), 4);
}

TEST_F(InventoryTest, AnUpgradeRefusedByTheEquippedHostsLevelTakesNothing)
{
    auto* upgrade = new ItemUpgrade();
    upgrade->m_Slots["Gem"] = {20, 60};
    auto const gem = Register(upgrade, 10101);
    auto const helm = Armor(10102, ItemArmor::ARMOR_HEAD, Item::QUALITY_COMMON);
    TestPlayer t = Ready(1, 4);
    InventoryItem_t::DataList_t records;
    records.push_back(std::make_unique<InventoryItemUpgrade>("Gem", InventoryItem_t()));
    At(t, 6, 0) = InventoryItem_t(helm->GetID(), InventoryItem_t::SerializeData(records), 0, 1, helm);
    At(t, 0, 0) = Stack(gem, 3);
    std::vector<uint8_t> const before = At(t, 6, 0).GetData();
    Player_t::ChangedSlots_t changed;
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 0, 0, 112, 0, 6, 0, changed, 0xFFFF));
    EXPECT_EQ(At(t, 0, 0).GetCount(), 3);
    EXPECT_EQ(At(t, 6, 0).GetData(), before);
    EXPECT_EQ(changed, (Player_t::ChangedSlots_t{Pos(0, 0), Pos(6, 0)}));
    // At level 20 exactly one gem goes in.
    t.Player->m_Level->m_Value = 20;
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 0, 0, 112, 0, 6, 0, changed, 0xFFFF));
    EXPECT_EQ(At(t, 0, 0).GetCount(), 2);
    EXPECT_EQ(At(t, 6, 0).GetItem()->GetMinLevel(At(t, 6, 0)), 20u);
    EXPECT_FALSE(Player_t::MoveItem(t.Player, 0, 0, 112, 1, 6, 0, changed, 0xFFFF)); // no such upgrade slot
}

TEST_F(InventoryTest, ChangeSetsSkipPositionsOutsideTheirAreaAndEndWith1600)
{
    auto const ore = Stackable(10201, 100);
    TestPlayer t = Ready(1, 4);
    std::vector<uint8_t> data{1, 2, 3};
    At(t, 0, 1) = InventoryItem_t(ore->GetID(), data, 0, 7, ore);
    t.TakeSent();
    Player_t::ChangedSlots_t const changed{Pos(0, 1),   Pos(0, 32),  Pos(9, 0),   Pos(107, 3), Pos(150, 2),
                                           Pos(150, 6), Pos(200, 5), Pos(200, 120), Pos(255, 0xFFFF)};
    Player_t::SendInventoryChanges(t.Player, changed, true);
    std::vector<InvSent_t> const sent = InvDecode(t.TakeSent());
    std::vector<InvSent_t> const expected{{20, 0, 1, 7, 0, 3 + 23}, {20, 150, 2, 0, 0, 23}, {20, 200, 5, 0, 0, 23},
                                          {13, 0, 0, 0, 1600, 4}};
    EXPECT_EQ(sent, expected);
    Player_t::SendInventoryChanges(t.Player, {}, true);
    EXPECT_TRUE(t.TakeSent().empty());
}

TEST_F(InventoryTest, CurrencySaturatesAndDestroyingSparesOfferedSlots)
{
    TestPlayer t = Ready(1, 4);
    AtomicParts_t parts;
    Player_t::AddCurrency(t.Player, "", 0, parts);
    EXPECT_TRUE(t.TakeSent().empty());
    Player_t::AddCurrency(t.Player, "Gold", 5, parts);
    Player_t::AddCurrency(t.Player, "Gold", ~0ul, parts);
    EXPECT_EQ(t.Player->m_Inventory->m_Currencies["Gold"], ~0ull);
    EXPECT_EQ(InvDecode(t.TakeSent()).size(), 2u);

    m_MainHand.m_Hand = ItemWeapon::WeaponType_t::HAND_MAIN;
    auto const sword = Weapon(10301, &m_MainHand, Item::QUALITY_COMMON);
    At(t, 0, 0) = Stack(sword, 1, 0x8000);
    At(t, 0, 1) = Stack(sword, 1, 0x8000);
    At(t, 0, 2) = Stack(sword, 1, 0);
    t.Player->m_Inventory->m_TradeOffer[0] = &At(t, 0, 0);
    t.Player->m_Inventory->m_ReservedSlot = &At(t, 0, 1);
    auto destroy = [&](uint16_t slot) {
        NetworkPacketItemPosition packet(t.Player, NetworkPacketHeader());
        packet.m_Bag = 0;
        packet.m_Slot = slot;
        Player_t::DestroyItem(&packet);
    };
    destroy(0);
    destroy(1);
    destroy(2); // unbound: may be dropped, not destroyed
    EXPECT_FALSE(At(t, 0, 0).IsEmpty());
    EXPECT_FALSE(At(t, 0, 1).IsEmpty());
    EXPECT_FALSE(At(t, 0, 2).IsEmpty());
    t.Player->m_Inventory->m_ReservedSlot = nullptr;
    destroy(1);
    EXPECT_TRUE(At(t, 0, 1).IsEmpty());
}

namespace
{
// A vendor within reach of the player on one terrain, selling `goods`.
struct InvVendor_t
{
    SharedPointer<Terrain> Ground;
    SharedPointer<NPC_t> Npc;
};

InvVendor_t InvOpenVendor(TestPlayer const& t, uint64_t aiId, std::vector<AI_Base::SoldItem_t> goods)
{
    InvVendor_t v;
    v.Ground = SharedPointer<Terrain>(MakeShared<Terrain>(new FlatTerrain()));
    AI_Base::Elements[aiId] = SharedPointer<AI_Base const>(MakeShared(new AI_Base(
        aiId, nullptr, std::move(goods), {}, {}, {}, {}, {}, "", false, {}, false, false, Species::Immunity_t{}, 0.0, 0.0,
        AIDialog_t{}, "", std::nullopt)));
    v.Npc = MakeNPC(60);
    v.Npc->m_AIID = aiId;
    v.Npc->m_Terrain = v.Ground;
    v.Npc->m_Position = {10, 65, 10};
    t.Player->m_Position->m_Terrain = v.Ground;
    t.Player->m_Position->m_Position = {12, 65, 10};
    t.Player->m_TalkingToNpcID = 60;
    return v;
}
} // namespace

TEST_F(InventoryTest, BuyingChargesTwiceTheSellPriceAndBarterCarriesRefunds)
{
    auto const ore = Stackable(10401, 100, 10);
    auto const iron = Stackable(10402, 100, 1);
    auto const relic = Stackable(10403, 1, 6);
    TestPlayer t = Ready(1, 4);
    std::vector<AI_Base::SoldItem_t> goods(2);
    goods[0].m_OfferedItem = Stack(ore, 1);
    goods[1].m_OfferedItem = Stack(relic, 1);
    goods[1].m_Requires = {{iron->GetID(), 4}};
    InvVendor_t const vendor = InvOpenVendor(t, InvVendorAI, std::move(goods));
    Player_t::Inventory_t& inventory = *t.Player->m_Inventory;
    inventory.m_Bags[7].m_SlotCount = 0;
    inventory.m_Currencies[""] = 100;
    Player_t::ChangedSlots_t changed;
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 106, 0, 0, 0, 0, 0, changed, 3));
    EXPECT_EQ(inventory.m_Currencies[""], 40u);
    EXPECT_EQ(At(t, 0, 0).GetCount(), 3);
    EXPECT_TRUE(At(t, 0, 0).GetData().empty());
    // Entry 3 with destination bag 1 addresses entry 3 + 256.
    EXPECT_FALSE(Player_t::MoveItem(t.Player, 106, 3, 1, 0, 0, 0, changed, 1));
    EXPECT_FALSE(Player_t::MoveItem(t.Player, 106, 0, 0, 0, 0, 0, changed, 0));

    // Two relics for 4 iron each: single items with refund records.
    At(t, 0, 1) = Stack(iron, 9);
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 106, 1, 0, 0, 0, 0, changed, 2));
    EXPECT_EQ(At(t, 0, 1).GetCount(), 1);
    EXPECT_EQ(inventory.m_Currencies[""], 16u);
    ASSERT_EQ(At(t, 0, 2).GetID(), relic->GetID());
    EXPECT_EQ(At(t, 0, 2).GetCount(), 1);
    EXPECT_EQ(At(t, 0, 3).GetCount(), 1);
    // Selling one back within the time returns the iron and half the price; no buyback entry.
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 0, 2, 106, 0, 0, 0, changed, 1));
    EXPECT_EQ(At(t, 0, 1).GetCount(), 5);
    EXPECT_EQ(inventory.m_Currencies[""], 28u);
    EXPECT_TRUE(At(t, 8, 0).IsEmpty());
    // After the expiry it sells at its price onto the buyback list.
    t.Player->m_PlayTime = 7201;
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 0, 3, 106, 0, 0, 0, changed, 1));
    EXPECT_EQ(inventory.m_Currencies[""], 34u);
    EXPECT_EQ(At(t, 8, 0).GetID(), relic->GetID());

    // Not enough money: 450 and nothing changes; no room: 1100 and the iron is back.
    inventory.m_Currencies[""] = 5;
    t.TakeSent();
    EXPECT_FALSE(Player_t::MoveItem(t.Player, 106, 0, 0, 0, 0, 0, changed, 1));
    EXPECT_EQ(InvDecode(t.TakeSent()).at(0).Code, 450u);
    inventory.m_Currencies[""] = 1000;
    for (uint16_t s = 0; s < 4; ++s)
        At(t, 0, s) = s == 0 ? Stack(iron, 8) : Stack(ore, 100);
    EXPECT_FALSE(Player_t::MoveItem(t.Player, 106, 1, 0, 0, 0, 0, changed, 2));
    EXPECT_EQ(InvDecode(t.TakeSent()).back().Code, 1100u);
    EXPECT_EQ(At(t, 0, 0).GetCount(), 8);
    EXPECT_EQ(inventory.m_Currencies[""], 1000u);
}

TEST_F(InventoryTest, BuyingBackClosesTheGapAndEmptiesTheLastSlot)
{
    auto const ore = Stackable(10501, 100, 2);
    TestPlayer t = Ready(1, 4);
    InvVendor_t const vendor = InvOpenVendor(t, InvVendorAI, {});
    Player_t::Inventory_t& inventory = *t.Player->m_Inventory;
    inventory.m_Bags[7].m_SlotCount = 0;
    for (uint16_t s = 0; s < 32; ++s)
        At(t, 8, s) = Stack(ore, static_cast<uint16_t>(s + 1));
    inventory.m_Currencies[""] = 100;
    Player_t::ChangedSlots_t changed;
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 8, 4, 0, 0, 0, 0, changed, 0xFFFF));
    EXPECT_EQ(inventory.m_Currencies[""], 90u);
    EXPECT_EQ(At(t, 0, 0).GetCount(), 5);
    EXPECT_EQ(At(t, 8, 4).GetCount(), 6);
    EXPECT_EQ(At(t, 8, 30).GetCount(), 32);
    EXPECT_TRUE(At(t, 8, 31).IsEmpty());
    Player_t::ChangedSlots_t expected{Pos(0, 0)};
    for (uint16_t s = 4; s < 32; ++s)
        expected.insert(Pos(8, s));
    EXPECT_EQ(changed, expected);

    // A full list drops its oldest entry when something is sold.
    At(t, 8, 31) = Stack(ore, 99);
    At(t, 0, 1) = Stack(ore, 7);
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 0, 1, 106, 0, 0, 0, changed, 0xFFFF));
    EXPECT_EQ(At(t, 8, 0).GetCount(), 7);
    EXPECT_EQ(At(t, 8, 31).GetCount(), 32);
    EXPECT_EQ(inventory.m_Currencies[""], 104u);

    // A vendor beyond reach trades nothing.
    vendor.Npc->m_Position = {10 + Terrain::EditReach.load() + 5.0, 65, 10};
    At(t, 0, 2) = Stack(ore, 3);
    EXPECT_TRUE(Player_t::MoveItem(t.Player, 0, 2, 106, 0, 0, 0, changed, 0xFFFF));
    EXPECT_EQ(At(t, 0, 2).GetCount(), 3);
    EXPECT_EQ(inventory.m_Currencies[""], 104u);
}

TEST_F(InventoryTest, TradeOfferSlotsShowThePartnerBag102)
{
    auto const ore = Stackable(10601, 100);
    TestPlayer a = Ready(1, 4), b = Ready(2, 4);
    At(a, 0, 1) = Stack(ore, 8);
    a.Player->m_Inventory->m_TradePartner = 2;
    b.Player->m_Inventory->m_TradePartner = 1;
    a.Player->m_Inventory->m_TradeConfirmed = b.Player->m_Inventory->m_TradeConfirmed = 1;
    b.TakeSent();
    Player_t::ChangedSlots_t changed;
    EXPECT_TRUE(Player_t::MoveItem(a.Player, 0, 1, 150, 2, 0, 0, changed, 0xFFFF));
    EXPECT_EQ(changed, Player_t::ChangedSlots_t{Pos(150, 2)});
    EXPECT_EQ(a.Player->m_Inventory->m_TradeConfirmed + b.Player->m_Inventory->m_TradeConfirmed, 0);
    EXPECT_EQ(InvDecode(b.TakeSent()), (std::vector<InvSent_t>{{20, 102, 2, 8, 0, 23}}));
    // The offered stack stays pinned.
    EXPECT_FALSE(Player_t::MoveItem(a.Player, 0, 1, 0, 2, 0, 0, changed, 0xFFFF));
    // Exchanging two offer slots keeps the confirmations and shows both.
    a.Player->m_Inventory->m_TradeConfirmed = 1;
    EXPECT_TRUE(Player_t::MoveItem(a.Player, 150, 2, 150, 4, 0, 0, changed, 0xFFFF));
    EXPECT_EQ(a.Player->m_Inventory->m_TradeConfirmed, 1);
    EXPECT_EQ(InvDecode(b.TakeSent()), (std::vector<InvSent_t>{{20, 102, 2, 0, 0, 23}, {20, 102, 4, 8, 0, 23}}));
    // Refused: the bag bar, slot 6, or a partner trading with somebody else.
    EXPECT_FALSE(Player_t::MoveItem(a.Player, 5, 0, 150, 1, 0, 0, changed, 0xFFFF));
    EXPECT_FALSE(Player_t::MoveItem(a.Player, 0, 0, 150, 6, 0, 0, changed, 0xFFFF));
    b.Player->m_Inventory->m_TradePartner = 3;
    EXPECT_FALSE(Player_t::MoveItem(a.Player, 0, 0, 150, 1, 0, 0, changed, 0xFFFF));
}

TEST_F(InventoryTest, ACompletedTradeMovesMoneyAndCannotBeReplayed)
{
    auto const ore = Stackable(10701, 100);
    auto const gem = Stackable(10702, 100);
    TestPlayer a = Ready(1, 4), b = Ready(2, 4);
    At(a, 0, 0) = Stack(ore, 8);
    At(b, 0, 3) = Stack(gem, 2);
    Player_t::Inventory_t& ai = *a.Player->m_Inventory;
    Player_t::Inventory_t& bi = *b.Player->m_Inventory;
    ai.m_TradePartner = 2;
    bi.m_TradePartner = 1;
    ai.m_TradeOffer[0] = &At(a, 0, 0);
    bi.m_TradeOffer[1] = &At(b, 0, 3);
    ai.m_Currencies[""] = 50;
    ai.m_OfferedMoney = 30;
    bi.m_Currencies[""] = 5;
    a.TakeSent();
    b.TakeSent();
    Player_t::ConfirmTrade(a.Player);
    EXPECT_EQ(InvDecode(a.TakeSent()).at(0).Code, 404u);
    EXPECT_EQ(InvDecode(b.TakeSent()).at(0).Code, 405u);
    Player_t::ConfirmTrade(b.Player);
    EXPECT_EQ(At(b, 7, 0).GetID(), ore->GetID());
    EXPECT_EQ(At(a, 7, 0).GetID(), gem->GetID());
    EXPECT_TRUE(At(a, 0, 0).IsEmpty());
    EXPECT_EQ(ai.m_Currencies[""], 20u);
    EXPECT_EQ(bi.m_Currencies[""], 35u);
    EXPECT_EQ(ai.m_TradePartner + bi.m_TradePartner, 0u);
    EXPECT_EQ(ai.m_TradeOffer[0], nullptr);
    EXPECT_EQ(InvDecode(a.TakeSent()).back().Code, 1600u);
    EXPECT_EQ(InvDecode(b.TakeSent()).back().Code, 1600u);
    Player_t::ConfirmTrade(b.Player);
    EXPECT_TRUE(a.TakeSent().empty());
    EXPECT_EQ(bi.m_Currencies[""], 35u);

    // An exchange that does not fit is undone whole.
    TestPlayer c = Ready(3, 1), d = Ready(4, 1);
    c.Player->m_Inventory->m_Bags[7].m_SlotCount = 0;
    d.Player->m_Inventory->m_Bags[7].m_SlotCount = 0;
    At(c, 0, 0) = Stack(ore, 8);
    At(d, 0, 0) = Stack(gem, 1);
    c.Player->m_Inventory->m_TradePartner = 4;
    d.Player->m_Inventory->m_TradePartner = 3;
    c.Player->m_Inventory->m_TradeOffer[0] = &At(c, 0, 0);
    c.Player->m_Inventory->m_TradeConfirmed = 1;
    c.TakeSent();
    Player_t::ConfirmTrade(d.Player);
    EXPECT_EQ(At(c, 0, 0).GetCount(), 8);
    EXPECT_EQ(At(d, 0, 0).GetID(), gem->GetID());
    EXPECT_EQ(InvDecode(c.TakeSent()).at(0).Code, 401u);
    EXPECT_EQ(InvDecode(d.TakeSent()).at(0).Code, 400u);
}

TEST_F(InventoryTest, MirroredPositionsLieInsideTheirBags)
{
    auto const ore = Stackable(10801, 100);
    TestPlayer t = Ready(1, 4);
    At(t, 0, 2) = Stack(ore, 6);
    t.Player->m_Inventory->m_Containers[1][119] = Stack(ore, 2);
    AtomicParts_t const parts = t.Player->CreateAtomicActionsForInventory(
        {Pos(0, 2), Pos(0, 4), Pos(8, 31), Pos(107, 0), Pos(150, 1), Pos(201, 119), Pos(201, 120)});
    ASSERT_EQ(parts.size(), 3u);
    auto const& first = static_cast<PlayerActionSetItem const&>(*parts[0]);
    EXPECT_EQ(first.m_Bag, 0);
    EXPECT_EQ(first.m_Slot, 2);
    EXPECT_EQ(first.m_Count, 6);
    EXPECT_EQ(static_cast<PlayerActionSetItem const&>(*parts[1]).m_Bag, 8);
    EXPECT_EQ(static_cast<PlayerActionSetItem const&>(*parts[2]).m_Count, 2);
}

TEST_F(InventoryTest, RandomOperationsKeepTheItemsAndTheirPositions)
{
    auto const ore = Stackable(10901, 20);
    auto const gem = Stackable(10902, 7);
    auto const bag = Bag(10903, 12);
    TestPlayer t = Ready(1, 0);
    Player_t::InitializeInventory(t.Player, true);
    Player_t& p = *t.Player;
    XOrShift_RNG_64 random(0x5eed1234);
    auto draw = [&](uint64_t n) { return random() % n; };
    At(t, 5, 0) = Stack(bag, 1);
    At(t, 5, 1) = Stack(bag, 1);
    auto total = [&] {
        uint64_t n = 0;
        for (auto const& b : p.m_Inventory->m_Bags)
            for (InventoryItem_t const& s : b.m_Slots)
                n += s.GetID() == bag->GetID() ? 0 : s.GetCount();
        return n;
    };
    auto inArea = [](Pos const& at) {
        return (at.x < 9 && at.z < 32) || (at.x >= 200 && at.x < 205 && at.z < 120) || (at.x == 150 && at.z < 6);
    };
    uint8_t const bags[] = {0, 1, 2, 5, 6, 7, 8, 9, 106, 108, 112, 150, 200, 255};
    uint64_t expected = 0;
    for (int step = 0; step < 3000; ++step)
    {
        Player_t::ChangedSlots_t changed;
        uint64_t const kind = draw(4);
        if (kind == 0)
        {
            InventoryItem_t stack = Stack(draw(2) ? ore : gem, static_cast<uint16_t>(1 + draw(30)));
            uint16_t const before = stack.GetCount();
            p.StoreItem(stack, changed);
            expected += before - stack.GetCount();
        }
        else if (kind == 1)
        {
            Player_t::InventoryUndo_t undo;
            std::vector<std::vector<InventoryItem_t>> snapshot;
            for (auto const& b : p.m_Inventory->m_Bags)
                snapshot.emplace_back(b.m_Slots.begin(), b.m_Slots.end());
            InventoryItem_t const taken = p.RemoveItem(bags[draw(std::size(bags))], static_cast<uint16_t>(draw(40)),
                                                       static_cast<int>(draw(25)) - 1, changed, &undo);
            if (draw(2))
            {
                p.UndoInventoryChanges(undo);
                for (size_t b = 0; b < snapshot.size(); ++b)
                    for (size_t s = 0; s < 32; ++s)
                    {
                        InventoryItem_t const& now = p.m_Inventory->m_Bags[b].m_Slots[s];
                        ASSERT_EQ(now.GetID(), snapshot[b][s].GetID());
                        ASSERT_EQ(now.GetCount(), snapshot[b][s].GetCount());
                    }
            }
            else
                expected -= taken.GetCount();
        }
        else
        {
            uint16_t const counts[] = {0, 1, 2, 3, 5, 0xFFFF, 30};
            Player_t::MoveItem(t.Player, bags[draw(std::size(bags))], static_cast<uint16_t>(draw(34)),
                               bags[draw(std::size(bags))], static_cast<uint16_t>(draw(34)), bags[draw(std::size(bags))],
                               static_cast<uint16_t>(draw(34)), changed, counts[draw(std::size(counts))]);
        }
        for (Pos const& at : changed)
            ASSERT_TRUE(inArea(at)) << int(at.x) << ", " << at.z << " at step " << step;
        ASSERT_EQ(total(), expected) << "step " << step;
    }
}
