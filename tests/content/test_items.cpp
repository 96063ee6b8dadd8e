// Item definition classes, registry lookups, block numbers, text decoders, upgrade slots and the
// equipment formulas.
#include <gtest/gtest.h>

#include "characters/character.h"
#include "characters/player.h"
#include "content/inventory.h"
#include "content/talentmanager.h"
#include "content_fixture.h"

using contenttest::ContentTest;

namespace {

template <class T>
SharedPointer<Item const> Make(unsigned long id, T* item) {
  item->m_ID = id;
  return MakeShared<T const>(item);
}

}  // namespace

TEST(ItemClasses, KindCodesStackSizesAndDropActions) {
  auto* food = new ItemFood();
  food->m_StackSize = 20;
  auto* quest = new ItemQuest();
  quest->m_StackSize = 7;
  auto* model = new ItemModel();
  model->m_StackSize = 3;
  struct Row {
    SharedPointer<Item const> item;
    Item::EType type;
    unsigned short stack;
  };
  const Row rows[] = {
      {Make(1, new ItemBlockSolid()), Item::TYPE_BLOCK, 1024},
      {Make(2, new ItemBlockLiquid()), Item::TYPE_BLOCK, 1024},
      {Make(3, new ItemPlant()), Item::TYPE_PLANT, 1024},
      {Make(4, new ItemDefault()), Item::TYPE_DEFAULT, 1024},
      {Make(5, food), Item::TYPE_FOOD, 20},
      {Make(6, new ItemBag()), Item::TYPE_BAG, 1},
      {Make(7, model), Item::TYPE_MODEL, 3},
      {Make(8, new ItemRecipe()), Item::TYPE_RECIPE, 64},
      {Make(9, new ItemOre()), Item::TYPE_ORE, 1024},
      {Make(10, new ItemMatterManipulator()), Item::TYPE_MATTER_MANIPULATOR, 1},
      {Make(11, quest), Item::TYPE_QUEST, 7},
      {Make(12, new ItemHangGlider()), Item::TYPE_HANG_GLIDER, 1},
      {Make(13, new ItemFlashlight()), Item::TYPE_FLASHLIGHT, 1},
      {Make(14, new ItemPotion()), Item::TYPE_POTION, 64},
      {Make(15, new ItemSpaceshipModule()), Item::TYPE_SPACESHIP_MODULE, 64},
      {Make(16, new ItemSpaceship()), Item::TYPE_SPACESHIP, 1},
      {Make(17, new ItemUpgrade()), Item::TYPE_ITEM_UPGRADE, 1024},
      {Make(18, new ItemAbilityBook()), Item::TYPE_ABILITY_BOOK, 64},
      {Make(19, new ItemBook()), Item::TYPE_BOOK, 64},
      {Make(20, new ItemVehicle()), Item::TYPE_VEHICLE, 64},
      {Make(21, new ItemArmor()), Item::TYPE_ARMOR, 1},
      {Make(22, new ItemWeapon()), Item::TYPE_WEAPON, 1},
  };
  Player_t player;
  for (Row const& row : rows) {
    SCOPED_TRACE(row.item->GetID());
    EXPECT_EQ(row.item->GetType(), row.type);
    EXPECT_EQ(row.item->GetMaxStackSize(), row.stack);
    InventoryItem_t stack(row.item->GetID(), {}, 0, 1, row.item);
    const unsigned int expected = row.type == Item::TYPE_QUEST ? Item::DROP_ACTION_DESTROY_ONLY : Item::DROP_ACTION_DROP_ONLY;
    EXPECT_EQ(row.item->GetActionOnDrop(player, stack), expected);
  }
  EXPECT_TRUE(rows[15].item->ForceFullVendorRefund());
  EXPECT_FALSE(rows[3].item->ForceFullVendorRefund());
}

TEST(ItemClasses, SoulboundAndTradeable) {
  auto* bound = new ItemDefault();
  bound->m_BindOnPickup = true;
  SharedPointer<Item const> boundItem = Make(1, bound);
  SharedPointer<Item const> quest = Make(2, new ItemQuest());
  SharedPointer<Item const> plain = Make(3, new ItemDefault());
  InventoryItem_t::DataList_t none;
  EXPECT_FALSE(boundItem->IsTradeable(0, none, ~0UL));
  EXPECT_FALSE(quest->IsTradeable(0, none, ~0UL));
  EXPECT_TRUE(plain->IsTradeable(0, none, ~0UL));
  EXPECT_EQ(quest->GetQuality(0), Item::QUALITY_QUEST);
}

TEST(ItemClasses, QuestItemDropFollowsTheQuestState) {
  SharedPointer<Item const> quest = Make(5, new ItemQuest());
  QuestID_t accepted{40, 1};
  InventoryItem_t::DataList_t records;
  records.emplace_back(new InventoryItemQuestIDAndObjective(accepted, 2));
  InventoryItem_t stack(5, InventoryItem_t::SerializeData(records), 0, 1, quest);
  Player_t player;
  EXPECT_EQ(quest->GetActionOnDrop(player, stack), Item::DROP_ACTION_DESTROY_ONLY);  // not accepted
  for (auto const& [state, action] : {std::pair<unsigned char, unsigned int>{0, Item::DROP_ACTION_NONE},
                                      {4, Item::DROP_ACTION_NONE},
                                      {1, Item::DROP_ACTION_DESTROY_ONLY}}) {
    player.m_QuestData->m_AcceptedQuests[accepted].m_State = state;
    EXPECT_EQ(quest->GetActionOnDrop(player, stack), action) << int(state);
  }
}

TEST(ItemClasses, FoodAndPotionAmounts) {
  ItemFood food;
  food.m_HealthType = ItemFood::REGENERATION_PERCENT;
  food.m_Health = 10.0f;
  food.m_ManaType = ItemFood::REGENERATION_ABSOLUTE;
  food.m_Mana = 7.9f;
  food.m_HungerType = ItemFood::REGENERATION_PERCENT;
  food.m_Hunger = 50.0f;
  EXPECT_EQ(food.GetRestoredHealthPerTick(1, 0), 100u);  // 10 % of 1,000
  EXPECT_EQ(food.GetRestoredManaPerTick(1, 0), 7u);
  EXPECT_EQ(food.GetRestoredHungerPerTick(), 2000u);
  food.m_HealthType = ItemFood::REGENERATION_NONE;
  EXPECT_EQ(food.GetRestoredHealthPerTick(1, 0), 0u);

  ItemPotion potion;
  potion.m_HealthType = ItemPotion::REGENERATION_PERCENT;
  potion.m_Health = 100.0f;
  potion.m_MaxLevel = 20;
  EXPECT_EQ(potion.GetRestoredHealth(35), static_cast<unsigned long>(Player_t::GetBaseHealth(20)));
  EXPECT_EQ(potion.GetRestoredHealth(10), static_cast<unsigned long>(Player_t::GetBaseHealth(10)));
}

TEST(ItemClasses, PlantHeight) {
  ItemPlant plant;
  EXPECT_EQ(plant.GetHeight(0.5), 1);
  plant.m_HeightDistribution = {{0.25, 2}, {0.5, 3}, {0.25, 4}};
  EXPECT_EQ(plant.GetHeight(0.1), 2);
  EXPECT_EQ(plant.GetHeight(0.3), 3);
  EXPECT_EQ(plant.GetHeight(0.8), 4);
  plant.m_HeightDistribution = {{0.25, 2}, {0.5, 3}, {0.2, 4}};  // weights short of 1
  EXPECT_EQ(plant.GetHeight(0.99), 4);
}

TEST(ItemClasses, TypeAndQualityTexts) {
  EXPECT_EQ(Item::GetTypeAsString(Item::TYPE_BLOCK), "Block");
  EXPECT_EQ(Item::GetTypeAsString(Item::TYPE_ITEM_UPGRADE), "ItemUpgrade");
  for (auto type : {Item::TYPE_ABILITY_BOOK, Item::TYPE_BOOK, Item::TYPE_VEHICLE, Item::EType(99)})
    EXPECT_EQ(Item::GetTypeAsString(type), "");
  EXPECT_EQ(Item::GetQualityAsString(Item::QUALITY_TRASH), "Trash");
  EXPECT_EQ(Item::GetQualityAsString(Item::QUALITY_QUEST), "Quest");
  EXPECT_EQ(Item::GetQualityAsString(Item::EQuality(7)), "");
}

// ---- Registry ----------------------------------------------------------------------------------

TEST_F(ContentTest, LookupsAnswerEmptyForUnknownAndWrongKinds) {
  ItemManager::Items.emplace(7, Make(7, new ItemFood()));
  ItemManager::Items.emplace(8, Make(8, new ItemBag()));
  EXPECT_FALSE(ItemManager::GetItem(0));
  EXPECT_FALSE(ItemManager::GetItem(9));
  EXPECT_TRUE(ItemManager::GetItem(7));
  EXPECT_FALSE(ItemManager::GetItemBlock(7));
  EXPECT_FALSE(ItemManager::GetItemBag(7));
  EXPECT_TRUE(ItemManager::GetItemBag(8));
}

TEST_F(ContentTest, BlockNumbers) {
  EXPECT_EQ(GetBlockID(ItemManager::SolidBlocks, 1030, 1, "Block"), 6);
  for (int i = 0; i < 5; ++i) ItemManager::SolidBlocks[i] = MakeShared<ItemBlockSolid const>(new ItemBlockSolid());
  EXPECT_EQ(GetBlockID(ItemManager::SolidBlocks, 65535, 1204, "Block"), 5);
  EXPECT_NE(InitializationLog().find("[INFO]: Block ID for item 1204: 5\n"), std::string::npos);

  // A full table gives no slot and says so, instead of handing out the last slot again.
  for (auto& slot : ItemManager::CoverBlocks) slot = MakeShared<ItemBlockCover const>(new ItemBlockCover());
  EXPECT_EQ(GetBlockID(ItemManager::CoverBlocks, 65535, 77, "Block"), NO_BLOCK_ID);
  EXPECT_NE(InitializationLog().find("[ERROR]: Block ID for item 77: no free slot"), std::string::npos);
}

TEST_F(ContentTest, GroundTypes) {
  EXPECT_EQ(ItemManager::AddGroundType(""), 0u);
  EXPECT_EQ(ItemManager::AddGroundType("ice"), 1u);
  EXPECT_EQ(ItemManager::AddGroundType("ice"), 1u);
  EXPECT_EQ(ItemManager::AddGroundType("Ice"), 2u);
  EXPECT_EQ(ItemManager::GroundTypeNames[1].m_SpeedFactorKey, "Movement.GroundType.Ice.SpeedFactor");
  EXPECT_EQ(ItemManager::GroundTypeNames[2].m_AccelerationKey, ItemManager::GroundTypeNames[1].m_AccelerationKey);
  EXPECT_EQ(ItemManager::GroundTypeNames[0].m_AirSpeedFactorKey, "Movement.GroundType..AirSpeedFactor");
}

TEST(ItemLoaderDecoders, VectorTexts) {
  struct Row {
    char const* text;
    float x, y, z;
  };
  const Row rows[] = {{"1.5, 2,3", 1.5f, 2, 3}, {"7", 7, 7, 7}, {"1,2", 1, 2, 2}, {"1,", 1, 0, 0}, {"", 0, 0, 0},
                      {"  4 ,  5 , 6  ", 4, 5, 6}, {"x,2,3", 0, 2, 3}};
  for (Row const& row : rows) {
    const auto v = ItemLoader::DecodeFloat3(row.text);
    EXPECT_EQ(v, (VECTOR3<float, float, float>(row.x, row.y, row.z))) << row.text;
  }
  EXPECT_EQ(ItemLoader::DecodeLong3("-5,6,70000000000"), (VECTOR3<long, long, long>(-5, 6, 70000000000)));
  EXPECT_EQ(ItemLoader::DecodeUchar3("256,2,3"), (VECTOR3<unsigned char, unsigned char, unsigned char>(0, 2, 3)));
  auto color = ItemLoader::DecodeColor("255,128,0");
  EXPECT_FLOAT_EQ(color.x, 1.0f);
  EXPECT_NEAR(color.y, 0.50196f, 1e-5);
  EXPECT_FLOAT_EQ(color.z, 0.0f);
  color = ItemLoader::DecodeColor("256,-1,0");
  EXPECT_EQ(color, (VECTOR3<float, float, float>(0.0f, 1.0f, 0.0f)));
}

// ---- Upgrade slots -----------------------------------------------------------------------------

namespace {

// The tests drive the roll through probabilities 0 and 1 and through the levels, so any seed works.
std::vector<std::string> UpgradeNames(InventoryItem_t& copy) {
  std::vector<std::string> names;
  for (auto const& record : copy.GetParsedData())
    if (record->GetType() == InventoryItem_t::DATA_UPGRADE)
      names.push_back(static_cast<InventoryItemUpgrade const&>(*record).m_Name);
  return names;
}

}  // namespace

TEST(UpgradeSlots, RollFollowsLevelsAndProbabilities) {
  auto* item = new ItemDefault();
  Item::UpgradeSlotDesc_t low;
  low.m_Name = "low";
  low.m_MaxLevel = 20;
  Item::UpgradeSlotDesc_t high;
  high.m_Name = "high";
  high.m_Probability = 3;
  high.m_MinLevel = 21;
  Item::UpgradeSlotDesc_t never;
  never.m_Name = "never";
  never.m_MinItemLevel = 1000;
  item->m_UpgradeSlots = {{1.0, {low, high}}, {0.0, {low}}, {1.0, {}}, {1.0, {never}}, {1.0, {low, high}}};
  SharedPointer<Item const> definition = Make(3, item);

  for (unsigned int level : {10u, 30u}) {
    item->m_MinLevel = level;
    XOrShift_RNG_64 rng(12345);
    InventoryItem_t::DataList_t existing;
    existing.emplace_back(new InventoryItemDurability(5));
    InventoryItem_t copy(3, InventoryItem_t::SerializeData(existing), 0, 1, definition);
    definition->GetUpgradeSlots(copy, rng);
    const std::string name = level == 10 ? "low" : "high";
    EXPECT_EQ(UpgradeNames(copy), (std::vector<std::string>{name, name}));
    EXPECT_EQ(copy.GetParsedData().front()->GetType(), InventoryItem_t::DATA_DURABILITY);
  }

  // No slots: neither the copy nor the generator changes.
  SharedPointer<Item const> plain = Make(4, new ItemDefault());
  XOrShift_RNG_64 rng(99);
  const uint64_t state = rng.GetState();
  InventoryItem_t copy(4, {1, 2}, 0, 1, plain);
  plain->GetUpgradeSlots(copy, rng);
  EXPECT_EQ(rng.GetState(), state);
  EXPECT_EQ(copy.GetData(), (std::vector<unsigned char>{1, 2}));
}

// ---- Equipment ---------------------------------------------------------------------------------

namespace {

ItemArmor::ArmorMaterial_t const& Plate() {
  static ItemArmor::ArmorMaterial_t material{"Plate", "Strength", 1.0, {}, true, true};
  return material;
}
ItemWeapon::WeaponType_t const& Type(uint32_t hand) {
  static ItemWeapon::WeaponType_t types[4];
  types[hand].m_Hand = hand;
  types[hand].m_MainStat = "Strength";
  return types[hand];
}

unsigned short Flags(unsigned int levelIndex, unsigned int enhancement = 0, unsigned int bonus = 0,
                     unsigned int source = 0, bool bound = false) {
  return static_cast<unsigned short>(enhancement | (bonus << 3) | (levelIndex << 6) | (source << 13) |
                                     (bound ? 0x8000 : 0));
}

}  // namespace

TEST(Equipment, ItemLevelQualityAndMinimumLevel) {
  ItemWeapon weapon;
  weapon.m_WeaponType = &Type(ItemWeapon::WeaponType_t::HAND_ONE);
  struct Row {
    unsigned short flags;
    unsigned int itemLevel;
    Item::EQuality quality;
  };
  const Row rows[] = {
      {0, 5, Item::QUALITY_COMMON},
      {ItemEquipment::FLAG_LEVEL50, 250, Item::QUALITY_COMMON},
      {Flags(9, 2, 6), 75, Item::QUALITY_EPIC},
      {Flags(9, 0, 0, 2), 80, Item::QUALITY_EPIC},
      {Flags(0, 0, 0, 2), 35, Item::QUALITY_EPIC},
      {static_cast<unsigned short>(ItemEquipment::FLAG_LEVEL50 | (2u << 13)), 280, Item::QUALITY_EPIC},
      {Flags(0, 1), 10, Item::QUALITY_RARE},
      {Flags(0, 5, 7, 3), 90, Item::QUALITY_LEGENDARY},
  };
  for (Row const& row : rows) {
    EXPECT_EQ(weapon.GetItemLevel(row.flags), row.itemLevel) << row.flags;
    EXPECT_EQ(weapon.GetQuality(row.flags), row.quality) << row.flags;
  }
  InventoryItem_t level50(1, {}, ItemEquipment::FLAG_LEVEL50, 1, {});
  EXPECT_EQ(weapon.GetMinLevel(level50), 50u);
  EXPECT_FALSE(weapon.IsEnhanced(0));
  EXPECT_TRUE(weapon.IsEnhanced(Flags(0, 3)));
}

TEST(Equipment, InsertedUpgradeRaisesTheMinimumLevel) {
  auto* upgrade = new ItemUpgrade();
  upgrade->m_Slots["Socket"] = {40, 60};
  SharedPointer<Item const> gem = Make(90, upgrade);
  ItemArmor armor;
  armor.m_Material = &Plate();
  for (auto const& [flags, expected] :
       {std::pair<unsigned short, unsigned int>{Flags(19), 40u}, {ItemEquipment::FLAG_LEVEL50, 50u}}) {
    InventoryItem_t::DataList_t records;
    records.emplace_back(new InventoryItemUpgrade("Socket", InventoryItem_t(90, {}, 0, 1, gem)));
    records.emplace_back(new InventoryItemUpgrade("Other", InventoryItem_t(90, {}, 0, 1, gem)));
    records.emplace_back(new InventoryItemUpgrade("Socket", InventoryItem_t()));
    InventoryItem_t copy(1, InventoryItem_t::SerializeData(records), flags, 1, {});
    // The parsed upgrade must resolve its item through the registry.
    ItemManager::Items.emplace(90, gem);
    EXPECT_EQ(armor.GetMinLevel(copy), expected);
    ItemManager::Items.clear();
  }
}

TEST(Equipment, ArmourAndWeaponValues) {
  EXPECT_EQ(ItemEquipment::GetBaseValue(100), 436u);
  EXPECT_EQ(ItemEquipment::GetDurabilityBase(250), 200u);
  EXPECT_EQ(ItemEquipment::GetDurabilityBase(10), 200u);

  // Item level 100: normal form, level index 19 (5 x 20).
  const unsigned short flags = Flags(19);
  ItemWeapon one;
  one.m_WeaponType = &Type(ItemWeapon::WeaponType_t::HAND_ONE);
  ItemWeapon two;
  two.m_WeaponType = &Type(ItemWeapon::WeaponType_t::HAND_TWO);
  ASSERT_EQ(one.GetItemLevel(flags), 100u);
  EXPECT_EQ(one.GetSellPrice(flags), 436u);
  EXPECT_EQ(one.GetMainStatAmount(flags), 52u);
  EXPECT_EQ(one.GetStamina(flags), 65u);
  EXPECT_EQ(one.GetSecondStatAmount(flags), 44u);
  EXPECT_EQ(one.GetDurability(flags), 100u);
  EXPECT_EQ(two.GetSellPrice(flags), 872u);
  EXPECT_EQ(two.GetMainStatAmount(flags), 104u);
  EXPECT_EQ(two.GetDurability(flags), 200u);

  ItemArmor chest;
  chest.m_Slot = ItemArmor::ARMOR_CHEST;
  chest.m_Material = &Plate();
  EXPECT_EQ(chest.GetSellPrice(flags), 87u);
  EXPECT_EQ(chest.GetDurability(flags), 40u);
  EXPECT_TRUE(chest.HasMainStat("Strength"));
  EXPECT_FALSE(chest.HasMainStat("Intellect"));
  chest.m_Slot = ItemArmor::ARMOR_NECK;
  EXPECT_TRUE(chest.HasMainStat("Intellect"));
  EXPECT_EQ(chest.GetStamina(flags), 0u);
  chest.m_Slot = static_cast<ItemArmor::EArmorType>(9);
  EXPECT_EQ(chest.GetSellPrice(flags), 0u);
  EXPECT_EQ(chest.GetMainStatAmount(flags), 0u);

  chest.m_Slot = ItemArmor::ARMOR_HEAD;
  chest.m_Stats["Haste"] = 0.5;
  EXPECT_EQ(chest.GetSecondStatAmount("Haste", flags), static_cast<unsigned long>(chest.GetSecondStatAmount(flags) * 0.5));
  EXPECT_EQ(chest.GetSecondStatAmount("Dexterity", flags), 0u);
}

TEST(Equipment, PlainArmourIsDefaultQualityAndBindingFollowsQuality) {
  static ItemArmor::ArmorMaterial_t cloth{"Cloth", "", 1.0, {}, false, false};
  ItemArmor plain;
  plain.m_Material = &cloth;
  const unsigned short bound = Flags(0, 0, 0, 0, true);
  EXPECT_EQ(plain.GetQuality(bound), Item::QUALITY_DEFAULT);
  EXPECT_FALSE(plain.BindOnEquip(bound));
  EXPECT_EQ(plain.GetDurability(bound), 0u);
  EXPECT_FALSE(plain.IsSoulbound(bound));

  ItemArmor real;
  real.m_Material = &Plate();
  EXPECT_TRUE(real.BindOnEquip(0));
  EXPECT_TRUE(real.IsSoulbound(bound));
  EXPECT_FALSE(real.IsTradeable(bound, {}, ~0UL));
  Player_t player;
  InventoryItem_t stack(1, {}, bound, 1, {});
  EXPECT_EQ(real.GetActionOnDrop(player, stack), Item::DROP_ACTION_DESTROY_ONLY);
}

TEST(Equipment, EnhancementThresholds) {
  struct Row {
    double x;
    unsigned char bonus;
    unsigned char level;
  };
  const Row rows[] = {{0.05, 0, 1}, {0.12, 0, 2}, {0.12, 1, 1}, {0.99, 0, 0}, {0.0, 0, 1},
                      {0.1 + 0.05 + 0.01, 0, 3}, {0.1 + 0.05 + 0.025 + 0.01, 0, 4},
                      {0.1 + 0.05 + 0.025 + 0.0125 + 0.005, 0, 5}, {0.3, 0, 0}, {0.95, 1, 0}, {0.59, 1, 1}};
  for (Row const& row : rows)
    EXPECT_EQ(ItemEquipment::GetEnhancementLevel(row.x, row.bonus), row.level) << row.x << " " << int(row.bonus);
}

TEST(Equipment, WeaponAbilitiesLearned) {
  AbilityInfoLearnedByLevel byLevel(1, 5);
  AbilityInfoLearnedByTalent noTalent(2, {});
  auto* talent = new Talent_t();
  talent->m_ID = 7;
  AbilityInfoLearnedByTalent byTalent(3, MakeShared<Talent_t const>(talent));
  AbilityInfoLearnedByTeacher byTeacher(4, 2);
  const std::map<unsigned long, unsigned char> points{{7, 1}};
  const std::unordered_set<unsigned long> learned{4};
  EXPECT_TRUE(byLevel.IsLearned(5, {}, {}));
  EXPECT_FALSE(byLevel.IsLearned(4, {}, {}));
  EXPECT_FALSE(noTalent.IsLearned(99, points, learned));
  EXPECT_TRUE(byTalent.IsLearned(0, points, learned));
  EXPECT_FALSE(byTalent.IsLearned(0, {{7, 0}}, learned));
  EXPECT_TRUE(byTeacher.IsLearned(2, {}, learned));
  EXPECT_FALSE(byTeacher.IsLearned(2, {}, {}));
  EXPECT_TRUE(byTeacher.CanBeTaught());
  EXPECT_FALSE(byLevel.CanBeTaught());
}
