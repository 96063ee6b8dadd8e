// The item data files end to end: "items.xml" with every kind, weapon types, armour materials,
// deferred block numbers, the second pass, the messages in both logs, and "modify.xml" applied to
// the documents before they are read.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "content/species.h"
#include "scripting/pluginmanager.h"
#include "content_fixture.h"

using contenttest::ContentTest;

namespace {

template <class T>
T const* As(unsigned long id) {
  SharedPointer<Item const> item = ItemManager::GetItem(id);
  return dynamic_cast<T const*>(item.Get());
}

char const* const WeaponTypes = R"(<weaponTypes>
  <type Name="Sword" MainStat="Strength" Hand="OneHanded"><repairWith Type="Metal"/>
    <ability Name="NoSuchAbility" MinWeaponLevel="300"/>
    <ability Talent="X" LearnedBy="Teacher"/><ability LearnedBy="Teacher" Talent="X"/>
    <followerLimit Name="Wolf" Count="2"/></type>
  <type Name="NoHand" MainStat="Strength"/>
  <type Name="Axe" MainStat="Strength" Hand="TwoHanded"/>
  <type Name="Sword" MainStat="Agility" Hand="MainHand"/>
</weaponTypes>)";

char const* const ArmorTypes = R"(<armorTypes>
  <material Name="Plate" MainStat="Strength" ArmorFactor="2"><repairWith Type="Metal"/></material>
  <material Name="Broken" ArmorFactor="-0.5"/>
  <material Name="Cloth" ArmorFactor="0" HasStamina="false" HasMainStat="false"/>
</armorTypes>)";

char const* const Items = R"(<items>
  <item Name="Apple" ID="10" Type="food" Quality="common" SellPrice="100" SellPriceScalingLevel="2" Cooldown="Eat">
    <healthRegeneration Type="Percent">10</healthRegeneration>
    <manaRegeneration>50</manaRegeneration>
    <hungerRegeneration>30</hungerRegeneration>
    <stackSize>0</stackSize>
    <onUse Ability="Nothing"/>
  </item>
  <cooldown ID="3" Name="Eat" Cooldown="1500"/>
  <cooldown ID="3" Name="Drink" Cooldown="9"/>
  <item Name="Tonic" ID="11" Type="potion" Cooldown="Drink" SellPriceScalingLevel="0">
    <healthRegeneration Type="Absolute">25</healthRegeneration><maxLevel>0</maxLevel>
    <onUse Buff="Nope" NumStacks="0"/>
  </item>
  <item Name="Stone" ID="20" Type="block"><blockType>solid</blockType><blockID>auto</blockID><canContainOre/></item>
  <item Name="Granite" ID="21" Type="block"><blockType>solid</blockType><blockID>1030</blockID></item>
  <item Name="Dirt" ID="22" Type="block"><blockType>solid</blockType></item>
  <item Name="Water" ID="23" Type="block"><blockType>liquid</blockType><blockID>auto</blockID>
    <damage Amount="2.5" Type="Cold"/><freezing ItemID="24" Temperature="70000"/></item>
  <item Name="Glass" ID="24" Type="block"><blockType>semiTransparent</blockType><blockID>300</blockID></item>
  <item Name="Nothing" ID="25" Type="block"><blockID>4</blockID></item>
  <item Name="Leaves" ID="26" Type="block"><blockType>transparent</blockType><transparentBlockType>leaves</transparentBlockType><blockID>2</blockID></item>
  <item Name="Grass" ID="30" Type="plant"><plantID>auto</plantID><flags AllowOverlap="false"/>
    <height Min="2" Max="4" Distribution="Bell"/></item>
  <item Name="Copper" ID="40" Type="ore" ItemLevel="12"><oreID>3</oreID></item>
  <item Name="Overflow" ID="41" Type="ore"><oreID>256</oreID></item>
  <item Name="Pouch" ID="50" Type="bag"><maxItems>8</maxItems><type>blocks</type></item>
  <item Name="Sack" ID="51" Type="bag"><maxItems>33</maxItems></item>
  <item Name="Blade" ID="60" Type="weapon" BindOnPickup="true"><weapon Type="Sword"/>
    <stat Name="Haste" Factor="0.5"/><stat Name="Haste" Factor="0.9"/><ability Name="Slash"/>
    <modifier Name="OnHit" Value="3" IsPercent="true" LevelScaling="Stat"><name>OnCrit</name></modifier>
    <durability Amount="7"><repairWith Type="Wood"/></durability></item>
  <item Name="Ghost" ID="61" Type="weapon"><weapon Type="Spear"/></item>
  <item Name="Helm" ID="62" Type="armor"><armor Type="Plate" Slot="Chest"/><durability><repairWith Type="Leather"/></durability></item>
  <item Name="Cap" ID="63" Type="armor"><armor Type="Silk"/></item>
  <item Name="Apple" ID="10" Type="item"/>
  <item Name="" ID="70" Type="item"/>
  <item Name="Thing" ID="71" Type="stuff"/>
  <item Name="Coin" ID="72" Type="item" Unique="1" SellPrice="5">
    <repairs Type="Metal" Amount="0"/><repairs Amount="4"/><repairs Type="Wood"/>
    <upgradeSlot Probability="0.5"><option Name="Gem" MaxLevel="10"/></upgradeSlot><upgradeSlot/></item>
  <item Name="Glider" ID="73" Type="hangGlider"><maxFallingSpeed>4.5</maxFallingSpeed></item>
  <item Name="Ship" ID="74" Type="spaceship"/>
  <item Name="Car" ID="75" Type="vehicle"/>
  <item Name="Letter" ID="76" Type="quest"/>
  <item Name="Socket" ID="77" Type="itemUpgrade"><slot Name="Gem" MinLevel="5"/><slot Name="Gem" MinLevel="9"/></item>
  <item Name="Chest" ID="80" Type="model"><fileName>models/none.vmod</fileName><stackSize>0</stackSize>
    <canBeActivated SystemOnly="true"/><randomStates Count="3" ChangeByActivation="true"/>
    <growth Count="4"/><harvestingLoot Seeds="2.5"><item ID="40"><a Num="2" Probability="0.5"/><b Num="0" Probability="1"/></item><item ID="41"/></harvestingLoot>
    <npcSpawn NpcID="5" Rotation="3.14159" Strength="Weak" Attackable="false"/>
    <npcSpawn Rotation="-1.5708" Strength="Elite"/>
    <includeVariations Name="lid"/></item>
  <variationData Name="lid"><variations SlotName="lid" Bits="1"/></variationData>
  <item Name="Sapling" ID="81" Type="model"><growth Duration="60" Count="3"/></item>
  <item Name="Seed" ID="82" Type="model"><growth Count="1" Duration="5"/></item>
  <modelInteraction Type="Gate" InteractionType="Teleporter" StartLua="a.b"/>
  <modelInteraction Type="Gate" InteractionType="Spaceship"/>
</items>)";

}  // namespace

TEST_F(ContentTest, MissingAndBrokenDataFilesAreReported) {
  ItemManager::Initialize1();
  ItemManager::Initialize2();
  XmlModification::Initialize();
  EXPECT_TRUE(ItemManager::Items.empty());
  EXPECT_TRUE(ItemManager::GroundTypes.empty());
  const std::string log = StartupLog();
  for (char const* file : {"items.xml", "weapontypes.xml", "armortypes.xml", "modify.xml"})
    EXPECT_NE(log.find(std::string("[ERROR]: Could not load \"") + (m_Folder / "data" / file).string() +
                       "\": the file does not exist."),
              std::string::npos)
        << file;

  WriteData("items.xml", "<items><item Name=\"A\" ID=\"1\" Type=\"item\"/>");
  WriteData("weapontypes.xml", "<w><type Name=\"Sword\" MainStat=\"S\" Hand=\"MainHand\"/><broken");
  ItemManager::Initialize1();
  EXPECT_TRUE(ItemManager::Items.empty());
  EXPECT_EQ(ItemWeapon::WeaponTypes.size(), 1u);  // the part before the damage is used
  const std::string log2 = StartupLog();
  const std::string damaged = (m_Folder / "data" / "items.xml").string() + "\": ";
  const auto second = log2.find(damaged, log2.find(damaged) + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(log2.compare(second + damaged.size(), 8, "the file"), 0);
}

TEST_F(ContentTest, ItemFileEndToEnd) {
  WriteData("weapontypes.xml", WeaponTypes);
  WriteData("armortypes.xml", ArmorTypes);
  WriteData("items.xml", Items);
  ItemManager::Initialize1();

  // Weapon types and materials.
  ASSERT_EQ(ItemWeapon::WeaponTypesIndices.size(), 2u);
  EXPECT_EQ(ItemWeapon::WeaponTypesIndices[0]->m_Name, "Sword");
  EXPECT_EQ(ItemWeapon::WeaponTypesIndices[1]->m_Index, 1u);
  auto const& sword = ItemWeapon::WeaponTypes.at("Sword");
  EXPECT_EQ(sword.m_MainStat, "Strength");
  ASSERT_EQ(sword.m_Abilities.size(), 3u);
  EXPECT_EQ(static_cast<AbilityInfoLearnedByLevel const&>(*sword.m_Abilities[0]).m_MinLevel, 44);
  EXPECT_TRUE(sword.m_Abilities[1]->CanBeTaught());
  EXPECT_NE(dynamic_cast<AbilityInfoLearnedByTalent const*>(sword.m_Abilities[2].get()), nullptr);
  EXPECT_EQ(sword.m_FollowerLimits.at("Wolf"), 2u);
  EXPECT_EQ(ItemArmor::ArmorMaterials.count("Broken"), 0u);
  EXPECT_EQ(ItemArmor::ArmorMaterialsIndices.size(), 2u);
  EXPECT_EQ(ItemEquipment::SecondaryStatFactors.at("CriticalHit"), std::make_pair(0.1, 0.3));

  // Food, cooldowns, sell prices, onUse messages.
  auto const* apple = As<ItemFood>(10);
  ASSERT_NE(apple, nullptr);
  EXPECT_EQ(apple->GetName(), "ITEM_Apple");
  EXPECT_EQ(apple->GetSellPrice(0), 107u);
  EXPECT_EQ(apple->m_StackSize, 1);
  EXPECT_EQ(apple->m_HealthType, ItemFood::REGENERATION_PERCENT);
  EXPECT_EQ(apple->m_ManaType, ItemFood::REGENERATION_NONE);
  EXPECT_EQ(apple->m_Mana, 0.0f);
  EXPECT_EQ(apple->m_Hunger, 30.0f);
  EXPECT_EQ(apple->m_Cooldown, 0u);  // food keeps no cooldown
  EXPECT_EQ(ItemManager::Cooldowns.at(3).m_Cooldown, 1500u);
  auto const* tonic = As<ItemPotion>(11);
  ASSERT_NE(tonic, nullptr);
  EXPECT_EQ(tonic->m_Cooldown, 3u);
  EXPECT_EQ(tonic->GetSellPrice(0), 1u);  // scaling level 0 counts as 1
  EXPECT_EQ(tonic->m_MaxLevel, 1);
  EXPECT_FALSE(tonic->m_UseBuff);
  const std::string init = InitializationLog();
  EXPECT_NE(init.find("[WARNING]: Item ID10: Unknown ability \"Nothing\"."), std::string::npos);
  EXPECT_NE(init.find("[WARNING]: Item ID10: Unknown buff \"\"."), std::string::npos);
  EXPECT_EQ(init.find("Item ID11: Unknown buff"), std::string::npos);
  EXPECT_NE(init.find("[WARNING]: Unknown weapon type \"Spear\"."), std::string::npos);

  // Blocks: explicit numbers first, automatic ones after the whole file.
  EXPECT_EQ(ItemManager::SolidBlocks[6]->GetID(), 21u);
  EXPECT_EQ(ItemManager::SolidBlocks[0]->GetID(), 22u);
  EXPECT_EQ(ItemManager::SolidBlocks[1]->GetID(), 20u);
  EXPECT_TRUE(ItemManager::SolidBlocks[1]->CanContainOre());
  EXPECT_EQ(ItemManager::SolidBlocks[1]->GetBlockValue(), 0x20000001u);
  EXPECT_NE(init.find("[INFO]: Block ID for item 20: 1"), std::string::npos);
  auto const& water = ItemManager::Liquids[0];
  ASSERT_TRUE(water);
  EXPECT_EQ(water->GetDamageAmount(), 2.5);
  EXPECT_EQ(water->m_FreezingTemperature, uint16_t(70000));
  EXPECT_EQ(ItemManager::GroundTypeNames[water->m_GroundType].m_Name, "liquid");
  EXPECT_EQ(ItemManager::SolidBlocks[0]->m_GroundType, 0u);
  EXPECT_FALSE(ItemManager::GetItem(24));  // semi-transparent number beyond its table
  EXPECT_FALSE(ItemManager::GetItem(25));  // no block type
  EXPECT_EQ(ItemManager::TransparentBlocks[2]->m_TransparentType, ItemBlockTransparent::TRANSPARENT_LEAVES);
  EXPECT_EQ(ItemManager::GroundTypeNames[0].m_Name, "");
  EXPECT_EQ(ItemManager::GroundTypeNames[1].m_Name, "air");

  // Plant, ore, bags.
  auto const& grass = ItemManager::Plants[0];
  ASSERT_TRUE(grass);
  EXPECT_TRUE(grass->m_AllowOverlap);
  ASSERT_EQ(grass->m_HeightDistribution.size(), 3u);
  EXPECT_NEAR(grass->m_HeightDistribution[0].first, 0.2548, 5e-5);
  EXPECT_NEAR(grass->m_HeightDistribution[1].first, 0.4905, 5e-5);
  EXPECT_NEAR(grass->m_HeightDistribution[2].first, 0.2548, 5e-5);
  EXPECT_EQ(ItemManager::Ores[3]->GetOreID(), 3);
  EXPECT_EQ(ItemManager::Ores[3]->GetItemLevel(0), 12u);
  EXPECT_FALSE(ItemManager::GetItem(41));
  EXPECT_EQ(ItemManager::GetItemBag(50)->m_BagType, ItemBag::BAG_BLOCKS);
  EXPECT_FALSE(ItemManager::GetItem(51));

  // Equipment.
  auto const* blade = As<ItemWeapon>(60);
  ASSERT_NE(blade, nullptr);
  EXPECT_EQ(blade->m_WeaponType, &sword);
  EXPECT_EQ(blade->m_Stats.at("Haste"), 0.5);
  EXPECT_EQ(blade->m_RepairWith, (std::vector<std::string>{"Wood", "Metal"}));
  EXPECT_EQ(blade->m_EventActions.size(), 2u);
  EXPECT_EQ(blade->m_EventActions.at("OnCrit").m_LevelScaling, 1.0f);
  EXPECT_TRUE(blade->m_BindOnPickup);
  EXPECT_TRUE(ItemEquipment::AllStatNames.count("Haste"));
  EXPECT_FALSE(ItemManager::GetItem(61));
  auto const* helm = As<ItemArmor>(62);
  ASSERT_NE(helm, nullptr);
  EXPECT_EQ(helm->m_Slot, ItemArmor::ARMOR_CHEST);
  EXPECT_EQ(helm->m_RepairWith, (std::vector<std::string>{"Leather", "Metal"}));
  EXPECT_FALSE(ItemManager::GetItem(63));

  // Identifiers, names and kinds.
  EXPECT_EQ(ItemManager::GetItem(10)->GetType(), Item::TYPE_FOOD);  // the first element of an id wins
  EXPECT_FALSE(ItemManager::GetItem(70));
  EXPECT_FALSE(ItemManager::GetItem(71));
  auto const* coin = As<ItemDefault>(72);
  ASSERT_NE(coin, nullptr);
  EXPECT_TRUE(coin->m_BindOnPickup);
  EXPECT_EQ(coin->m_Repairs, (std::map<std::string, unsigned long>{{"Wood", 1}}));
  ASSERT_EQ(coin->m_UpgradeSlots.size(), 2u);
  EXPECT_EQ(coin->m_UpgradeSlots[0].first, 0.5);
  EXPECT_EQ(coin->m_UpgradeSlots[0].second[0].m_MaxLevel, 10u);
  EXPECT_TRUE(coin->m_UpgradeSlots[1].second.empty());
  EXPECT_EQ(As<ItemHangGlider>(73)->m_MaxFallingSpeed, 4.5);
  EXPECT_FALSE(ItemManager::GetItem(74));
  EXPECT_EQ(As<ItemVehicle>(75)->m_VehicleType, ~0UL);
  EXPECT_EQ(As<ItemQuest>(76)->GetMaxStackSize(), 1024);
  EXPECT_EQ(As<ItemUpgrade>(77)->m_Slots.at("Gem").m_MinLevel, 5u);

  // Models.
  auto const* chest = As<ItemModel>(80);
  ASSERT_NE(chest, nullptr);
  EXPECT_EQ(chest->GetFileName(), "models/none.vmod");
  EXPECT_EQ(chest->m_StackSize, 1);
  EXPECT_EQ(chest->GetActivationFlags(), 0x08 | 0x10);
  EXPECT_EQ(chest->GetInteractionFlags(), 0);
  EXPECT_EQ(chest->GetRandomStateCount(), 3);
  EXPECT_DOUBLE_EQ(chest->m_GrowthFactor, 1.0 / 33);
  EXPECT_EQ(chest->m_SeedProbability, 1.0);
  ASSERT_EQ(chest->m_HarvestingLoot.size(), 1u);
  EXPECT_EQ(chest->m_HarvestingLoot[0].second.size(), 1u);
  ASSERT_EQ(chest->m_NPCSpawns.size(), 2u);
  EXPECT_EQ(chest->m_NPCSpawns[0].m_Rotation, 2);
  EXPECT_EQ(chest->m_NPCSpawns[0].m_Flags, 0x0Cu | 0x40000u);
  EXPECT_EQ(chest->m_NPCSpawns[0].m_HealthFactor, 1.0);
  EXPECT_EQ(chest->m_NPCSpawns[1].m_Rotation, 3);
  EXPECT_EQ(chest->m_NPCSpawns[1].m_Flags, 0x04u);
  ASSERT_EQ(chest->GetVariationSlots().size(), 1u);
  EXPECT_EQ(chest->GetVariationSlots()[0].m_SlotName, "lid");
  EXPECT_DOUBLE_EQ(As<ItemModel>(81)->m_GrowthFactor, 0.01);
  EXPECT_EQ(As<ItemModel>(82)->m_GrowthFactor, 1.0);
  EXPECT_EQ(ItemModel::ModelInteractionsByType.at("Gate").m_InteractionType, 2);

  // The second pass runs one callable per model; species 5 is unknown, so the look stays zero.
  EXPECT_EQ(ItemManager::FunctionsOnInitialize2.size(), 3u);
  ItemManager::Initialize2();
  EXPECT_EQ(chest->m_NPCSpawns[0].m_Variation, (std::array<unsigned char, 32>{}));
  EXPECT_FALSE(ItemManager::doc.first_child());
  EXPECT_EQ(StartupLog().find("[ERROR]"), std::string::npos);
}

TEST_F(ContentTest, FullBlockTableRegistersNothing) {
  std::string items = "<items>";
  for (int i = 0; i < 33; ++i)
    items += "<item Name=\"C" + std::to_string(i) + "\" ID=\"" + std::to_string(100 + i) +
             "\" Type=\"block\"><blockType>cover</blockType><blockID>auto</blockID></item>";
  WriteData("items.xml", items + "</items>");
  ItemManager::Initialize1();
  EXPECT_EQ(ItemManager::CoverBlocks[31]->GetID(), 131u);
  EXPECT_FALSE(ItemManager::GetItem(132));
  EXPECT_NE(InitializationLog().find("[ERROR]: Block ID for item 132: no free slot"), std::string::npos);
}

TEST(HeightDistribution, Shapes) {
  struct Row {
    char const* xml;
    std::vector<std::pair<double, unsigned short>> heights;
  };
  const Row rows[] = {
      {R"(<height Min="10"/>)", {{1.0, 10}}},
      {R"(<height Max="3" Min="5"/>)", {{1.0, 5}}},
      {R"(<height Min="5" Max="3"/>)", {{1.0, 3}}},
      {R"(<height Min="1" Max="4" Distribution="Uniform"/>)", {{0.25, 1}, {0.25, 2}, {0.25, 3}, {0.25, 4}}},
      {R"(<height Min="0" Max="999"/>)", {}},
  };
  for (Row const& row : rows) {
    pugi::xml_document document;
    document.load_string(row.xml);
    const auto heights = ItemLoader::ReadHeightDistribution(document.first_child());
    if (row.heights.empty()) {
      EXPECT_EQ(heights.size(), 128u);
      continue;
    }
    EXPECT_EQ(heights, row.heights) << row.xml;
  }
}

// ---- Modification ------------------------------------------------------------------------------

namespace {

std::string Apply(std::string const& modify, std::string const& data, std::string const& file = "items.xml",
                  unsigned long plugin = 0) {
  XmlModification::Clear();
  pugi::xml_document document;
  contenttest::WriteFile(XmlModification::Path, modify);
  XmlModification::Initialize();
  EXPECT_TRUE(document.load_string(data.c_str()));
  XmlModification::Modify(file, plugin, document);
  std::ostringstream out;
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace

TEST_F(ContentTest, ModificationCases) {
  struct Row {
    char const* name;
    char const* modify;
    char const* data;
    char const* result;
  };
  const Row rows[] = {
      {"variable copied, attributes sorted",
       R"(<m><mod File="items.xml"><node Name="w"><matches><item Type="weapon" ID="%id"/></matches></node>
          <addChild Node="w"><tag b="%id" a="x" c="%%5" d="%missing"/></addChild></mod></m>)",
       R"(<items><item ID="7" Type="weapon"/><item ID="8" Type="food"/></items>)",
       R"(<items><item ID="7" Type="weapon"><tag a="x" b="7" c="%%5"/></item><item ID="8" Type="food"/></items>)"},
      {"other file untouched",
       R"(<m><mod File="armortypes.xml"><node><matches><item/></matches></node><addChild><x/></addChild></mod></m>)",
       R"(<items><item/></items>)", R"(<items><item/></items>)"},
      {"alternative order before document order, nested templates",
       R"(<m><mod File="items.xml"><node><matches><item/></matches><child Name="c"><matches><a/><b/></matches></child></node>
          <addChild Node="c"><x><y/></x></addChild></mod></m>)",
       R"(<items><item><b/><a/><a/></item></items>)",
       R"(<items><item><b/><a><x><y/></x></a><a/></item></items>)"},
      {"escaped literal and single percent",
       R"(<m><mod File="items.xml"><node><matches><item P="%%5" Q="%"/></matches></node><addChild><hit/></addChild></mod></m>)",
       R"(<items><item P="%5" Q="%"/><item P="%%5" Q="%"/></items>)",
       R"(<items><item P="%5" Q="%"><hit/></item><item P="%%5" Q="%"/></items>)"},
      {"node without matches does nothing",
       R"(<m><mod File="items.xml"><node/><addChild><x/></addChild></mod></m>)", R"(<items><item/></items>)",
       R"(<items><item/></items>)"},
      {"first binding of a variable stays across records",
       R"(<m><mod File="items.xml"><node><matches><item ID="%v"/></matches></node></mod>
          <mod File="items.xml"><node><matches><item Name="%v"/></matches></node><addChild><x V="%v"/></addChild></mod></m>)",
       R"(<items><item ID="1" Name="n"/></items>)", R"(<items><item ID="1" Name="n"><x V="1"/></item></items>)"},
      {"later record sees earlier additions",
       R"(<m><mod File="items.xml"><node><matches><item/></matches></node><addChild><a/></addChild></mod>
          <mod File="items.xml"><node><matches><item/></matches><child Name="k"><matches><a/></matches></child></node>
          <addChild Node="k"><b/></addChild></mod></m>)",
       R"(<items><item/></items>)", R"(<items><item><a><b/></a></item></items>)"},
      {"same element labelled twice by one label gets one copy",
       R"(<m><mod File="items.xml"><node Name="l"><matches><item/></matches></node><node Name="l"><matches><item/></matches></node>
          <addChild Node="l"><x/></addChild></mod></m>)",
       R"(<items><item/></items>)", R"(<items><item><x/></item></items>)"},
      {"two literal attributes of the same name count twice",
       R"(<m><mod File="items.xml"><node><matches><item A="1"/></matches></node><addChild><x/></addChild></mod></m>)",
       R"(<items><item A="1" A="1"/></items>)", R"(<items><item A="1" A="1"/></items>)"},
  };
  for (Row const& row : rows) EXPECT_EQ(Apply(row.modify, row.data), row.result) << row.name;
}

TEST_F(ContentTest, ModificationByPlugin) {
  PluginManager::RegisterPluginID("Tools", 9);
  const char* modify = R"(<m><mod File="items.xml"><plugin>tools</plugin><node><matches><item/></matches></node>
      <addChild><x/></addChild></mod></m>)";
  EXPECT_EQ(Apply(modify, "<items><item/></items>"), "<items><item/></items>");
  EXPECT_EQ(Apply(modify, "<items><item/></items>", "items.xml", 9), "<items><item><x/></item></items>");
  PluginManager::ClearPluginIDs();
}

TEST_F(ContentTest, ModificationAppliesToTheItemFile) {
  WriteData("modify.xml", R"(<modifications><mod File="items.xml">
      <node Name="food"><matches><item Type="food" ID="%id"/></matches></node>
      <addChild Node="food"><repairs Type="Fuel" Amount="%id"/></addChild></mod></modifications>)");
  WriteData("items.xml", R"(<items><item Name="Bread" ID="12" Type="food"/></items>)");
  XmlModification::Initialize();
  ItemManager::Initialize1();
  ASSERT_NE(As<ItemFood>(12), nullptr);
  EXPECT_EQ(As<ItemFood>(12)->m_Repairs, (std::map<std::string, unsigned long>{{"Fuel", 12}}));
  EXPECT_EQ(StartupLog().find("modify.xml"), std::string::npos);
}
