// The item data files: the two sweeps over "data/items.xml", the readers of each kind of item,
// "data/weapontypes.xml", "data/armortypes.xml" and the secondary stat table.
#include <pugixml.hpp>

#include <cmath>
#include <cstring>
#include <limits>

#include "characters/character.h"
#include "common/logger.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "content/items.h"
#include "content/species.h"
#include "content/talentmanager.h"
#include "content/xmlmodification.h"
#include "quests/quest.h"
#include "content/xmlnames.h"

namespace {

using XmlNames::Is;

// Loads a data file into a document. A file that is missing or not well-formed is reported in the
// start-up log; the caller decides whether the part that was read is used.
pugi::xml_parse_result LoadDataFile(pugi::xml_document& document, std::string const& path) {
  const pugi::xml_parse_result result = document.load_file(path.c_str());
  if (result.status == pugi::status_file_not_found)
    Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR, "Could not load \"" + path + "\": the file does not exist.");
  else if (!result)
    Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR,
                  "Could not load \"" + path + "\": " + result.description() + " at offset " +
                      std::to_string(result.offset) + ".");
  return result;
}

template <class T>
SharedPointer<Item const> Register(T* item) {
  SharedPointer<T const> shared = MakeShared<T const>(item);
  ItemManager::Items.emplace(item->m_ID, shared);
  return shared;
}

// The values every item element has, read before its kind's reader runs.
struct Common_t {
  std::string m_Name;
  unsigned long m_ID = 0;
  unsigned int m_Type = 0;
  Item::EQuality m_Quality = Item::QUALITY_TRASH;
  unsigned int m_ItemLevel = 1;
  unsigned int m_MinLevel = 0;
  unsigned long m_SellPriceBase = 1;
  unsigned long m_SellPriceScalingLevel = 1;
  bool m_BindOnPickup = false;
  unsigned long m_Unique = 0;
  unsigned long m_UniqueID = 0;
  unsigned long m_Cooldown = 0;
  SharedPointer<Ability const> m_UseAbility;
  SharedPointer<Buff const> m_UseBuff;
  unsigned int m_NumStacks = 1;
  std::map<std::string, unsigned long> m_Repairs;
  unsigned long m_Durability = 0;
  std::vector<std::string> m_RepairWith;
  std::vector<Item::UpgradeSlot_t> m_UpgradeSlots;
  unsigned long m_SellPrice = 0;

  // The fields of Item and ItemDefault; kinds that use fewer overwrite them afterwards.
  void ApplyTo(Item& item) const {
    item.m_ID = m_ID;
    item.m_Name = m_Name;
    item.m_UseAbility = m_UseAbility;
    item.m_UseBuff = m_UseBuff;
    item.m_NumStacks = m_NumStacks;
    item.m_BindOnPickup = m_BindOnPickup || m_Unique != 0;
    item.m_Unique = m_Unique;
    item.m_UniqueID = m_UniqueID;
    item.m_Cooldown = m_Cooldown;
    item.m_Repairs = m_Repairs;
    item.m_UpgradeSlots = m_UpgradeSlots;
  }
  void ApplyTo(ItemDefault& item) const {
    ApplyTo(static_cast<Item&>(item));
    item.m_Durability = m_Durability;
    item.m_RepairWith = m_RepairWith;
    item.m_Quality = m_Quality;
    item.m_MinLevel = m_MinLevel;
    item.m_SellPrice = m_SellPrice;
  }
  // Only name and identifier: block, plant and equipment readers fill the rest themselves.
  void ApplyIdentity(Item& item) const {
    item.m_ID = m_ID;
    item.m_Name = m_Name;
  }
};

struct Sweep_t {
  std::map<std::string, Item::Cooldown_t> m_CooldownsByName;
  std::map<std::string, pugi::xml_node> m_VariationData;
  std::vector<std::function<void()>> m_Deferred;
};

unsigned int KindOf(std::string const& text, unsigned int current) {
  static const std::pair<char const*, unsigned int> kinds[] = {
      {"block", 1},        {"food", 2},           {"armor", 3},        {"weapon", 4},          {"bag", 5},
      {"model", 6},        {"recipe", 7},         {"ore", 8},          {"plant", 9},           {"item", 10},
      {"matterManipulator", 11}, {"quest", 12},   {"hangGlider", 13},  {"flashlight", 14},     {"potion", 15},
      {"spaceshipModule", 16},   {"spaceship", 17}, {"itemUpgrade", 18}, {"abilityBook", 19}, {"book", 20},
      {"vehicle", 21},
  };
  for (auto const& [name, code] : kinds)
    if (text == name) return code;
  return current;
}

Item::EQuality QualityOf(std::string const& text, Item::EQuality current) {
  static const std::pair<char const*, Item::EQuality> qualities[] = {
      {"trash", Item::QUALITY_TRASH}, {"default", Item::QUALITY_DEFAULT}, {"common", Item::QUALITY_COMMON},
      {"rare", Item::QUALITY_RARE},   {"epic", Item::QUALITY_EPIC},       {"legendary", Item::QUALITY_LEGENDARY},
  };
  for (auto const& [name, quality] : qualities)
    if (text == name) return quality;
  return current;
}

// SellPrice x 1.0773^(level - 1), truncated. A scaling level of 0 counts as 1 (the exponent would
// otherwise wrap to 2^64 - 1); a price beyond 64 bits saturates.
unsigned long ComputeSellPrice(unsigned long base, unsigned long scalingLevel) {
  if (scalingLevel == 0) scalingLevel = 1;
  const double price =
      static_cast<double>(base) * std::pow(Quest::CurrencyRewardIncreaseFactorPerLevel, double(scalingLevel - 1));
  if (!(price > 0.0)) return 0;
  if (price >= 18446744073709551616.0) return std::numeric_limits<unsigned long>::max();
  return static_cast<unsigned long>(price);
}

void ReadCommon(pugi::xml_node const& element, Sweep_t const& sweep, Common_t& c) {
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    if (Is(a, "Name"))
      c.m_Name = a.value();
    else if (Is(a, "ID"))
      c.m_ID = a.as_ullong();
    else if (Is(a, "Type"))
      c.m_Type = KindOf(a.value(), c.m_Type);
    else if (Is(a, "Quality"))
      c.m_Quality = QualityOf(a.value(), c.m_Quality);
    else if (Is(a, "ItemLevel"))
      c.m_ItemLevel = a.as_uint();
    else if (Is(a, "MinLevel"))
      c.m_MinLevel = a.as_uint();
    else if (Is(a, "SellPrice"))
      c.m_SellPriceBase = a.as_ullong();
    else if (Is(a, "SellPriceScalingLevel"))
      c.m_SellPriceScalingLevel = a.as_ullong();
    else if (Is(a, "Unique"))
      c.m_Unique = a.as_ullong();
    else if (Is(a, "UniqueID"))
      c.m_UniqueID = a.as_ullong();
    else if (Is(a, "BindOnPickup"))
      c.m_BindOnPickup = a.as_bool();
    else if (Is(a, "Cooldown")) {
      const auto group = sweep.m_CooldownsByName.find(a.value());
      if (group != sweep.m_CooldownsByName.end()) c.m_Cooldown = group->second.m_ID;
    }
  }
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (Is(child, "onUse")) {
      std::string buffName;
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
        if (Is(a, "Buff")) {
          buffName = a.value();
        } else if (Is(a, "NumStacks")) {
          c.m_NumStacks = a.as_uint();
        } else if (Is(a, "Ability")) {
          c.m_UseAbility = AbilityLoader::GetAbility(std::string(a.value()));
          if (!c.m_UseAbility)
            Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_WARNING,
                          "Item ID" + std::to_string(c.m_ID) + ": Unknown ability \"" + a.value() + "\".");
        }
      }
      if (c.m_NumStacks != 0) {
        c.m_UseBuff = Buff::GetBuff(buffName);
        if (!c.m_UseBuff)
          Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_WARNING,
                        "Item ID" + std::to_string(c.m_ID) + ": Unknown buff \"" + buffName + "\".");
      } else {
        c.m_UseBuff.Reset();
      }
    } else if (Is(child, "repairs")) {
      const std::string type = child.attribute("Type").value();
      const unsigned long amount = child.attribute("Amount").as_ullong(1);
      if (amount != 0 && !type.empty()) c.m_Repairs.emplace(type, amount);
    } else if (Is(child, "durability")) {
      if (pugi::xml_attribute amount = child.attribute("Amount")) c.m_Durability = amount.as_ullong();
      for (pugi::xml_node with = child.child("repairWith"); with; with = with.next_sibling("repairWith"))
        for (pugi::xml_attribute a = with.first_attribute(); a; a = a.next_attribute())
          if (Is(a, "Type")) c.m_RepairWith.emplace_back(a.value());
    } else if (Is(child, "upgradeSlot")) {
      Item::UpgradeSlot_t slot(child.attribute("Probability").as_double(1.0), {});
      for (pugi::xml_node option = child.child("option"); option; option = option.next_sibling("option")) {
        Item::UpgradeSlotDesc_t desc;
        for (pugi::xml_attribute a = option.first_attribute(); a; a = a.next_attribute()) {
          if (Is(a, "Name"))
            desc.m_Name = a.value();
          else if (Is(a, "Probability"))
            desc.m_Probability = a.as_double();
          else if (Is(a, "MinLevel"))
            desc.m_MinLevel = a.as_uint();
          else if (Is(a, "MaxLevel"))
            desc.m_MaxLevel = a.as_uint();
          else if (Is(a, "MinItemLevel"))
            desc.m_MinItemLevel = a.as_uint();
          else if (Is(a, "MaxItemLevel"))
            desc.m_MaxItemLevel = a.as_uint();
        }
        slot.second.push_back(std::move(desc));
      }
      c.m_UpgradeSlots.push_back(std::move(slot));
    }
  }
}

// ---- Blocks and plants ----------------------------------------------------------------------------

struct BlockEntry_t {
  ItemBlock::EBlockType m_Kind = ItemBlock::BLOCK_NONE;
  unsigned short m_Number = 0;
  unsigned char m_Opacity = 128;
  int32_t m_TransparentKind = 0;
  unsigned long m_GroundType = 0;
  unsigned int m_FreezingTemperature = 0;
  unsigned long m_FreezingItem = 0;
  double m_DamageAmount = 0.0;
  std::string m_DamageType;
  bool m_CanContainOre = false;
  bool m_AllowRotation = false;
};

// Stores a new block in its table and registers it; a full table stores and registers nothing.
template <class T, std::size_t N>
void PlaceBlock(std::array<SharedPointer<T const>, N>& table, T* block, Common_t const& c, BlockEntry_t const& e) {
  std::unique_ptr<T> owned(block);
  const unsigned short slot = GetBlockID(table, e.m_Number, c.m_ID, "Block");
  if (slot == NO_BLOCK_ID) return;
  c.ApplyIdentity(*block);
  block->m_Repairs = c.m_Repairs;
  block->m_Quality = c.m_Quality;
  block->m_SellPrice = c.m_SellPrice;
  block->m_BlockType = e.m_Kind;
  block->m_BlockID = static_cast<unsigned short>(slot % N);
  block->m_GroundType = e.m_GroundType;
  SharedPointer<T const> shared = MakeShared<T const>(owned.release());
  table[slot % N] = shared;
  ItemManager::Items.emplace(c.m_ID, shared);
}

void RegisterBlock(Common_t const& c, BlockEntry_t const& e) {
  switch (e.m_Kind) {
    case ItemBlock::BLOCK_SOLID: {
      auto* block = new ItemBlockSolid();
      block->m_CanContainOre = e.m_CanContainOre;
      block->m_AllowRotation = e.m_AllowRotation;
      PlaceBlock(ItemManager::SolidBlocks, block, c, e);
      break;
    }
    case ItemBlock::BLOCK_LIQUID: {
      auto* block = new ItemBlockLiquid();
      block->m_Opacity = e.m_Opacity;
      block->m_FreezingTemperature = static_cast<unsigned short>(e.m_FreezingTemperature);
      block->m_FreezingItem = e.m_FreezingItem;
      block->m_DamageAmount = e.m_DamageAmount;
      block->m_DamageType = e.m_DamageType;
      BlockEntry_t liquid = e;
      if (liquid.m_GroundType == 0) liquid.m_GroundType = ItemManager::AddGroundType("liquid");
      PlaceBlock(ItemManager::Liquids, block, c, liquid);
      break;
    }
    case ItemBlock::BLOCK_TRANSPARENT: {
      auto* block = new ItemBlockTransparent();
      block->m_Opacity = e.m_Opacity;
      block->m_TransparentType = static_cast<ItemBlockTransparent::ETransparentBlockType>(e.m_TransparentKind);
      PlaceBlock(ItemManager::TransparentBlocks, block, c, e);
      break;
    }
    case ItemBlock::BLOCK_SEMI_TRANSPARENT: {
      if (e.m_Number >= 256 && e.m_Number != 0xFFFF) return;
      auto* block = new ItemBlockSemiTransparent();
      block->m_Opacity = e.m_Opacity;
      PlaceBlock(ItemManager::SemiTransparentBlocks, block, c, e);
      break;
    }
    case ItemBlock::BLOCK_COVER:
      PlaceBlock(ItemManager::CoverBlocks, new ItemBlockCover(), c, e);
      break;
    default:
      break;
  }
}

void ReadBlock(pugi::xml_node const& element, Common_t const& c, Sweep_t& sweep) {
  BlockEntry_t e;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string text = child.text().get();
    if (Is(child, "blockType")) {
      if (text == "solid")
        e.m_Kind = ItemBlock::BLOCK_SOLID;
      else if (text == "transparent")
        e.m_Kind = ItemBlock::BLOCK_TRANSPARENT;
      else if (text == "semiTransparent")
        e.m_Kind = ItemBlock::BLOCK_SEMI_TRANSPARENT;
      else if (text == "liquid")
        e.m_Kind = ItemBlock::BLOCK_LIQUID;
      else if (text == "cover")
        e.m_Kind = ItemBlock::BLOCK_COVER;
    } else if (Is(child, "blockID")) {
      e.m_Number = text == "auto" ? 0xFFFF : static_cast<unsigned short>(child.text().as_uint());
    } else if (Is(child, "groundType")) {
      e.m_GroundType = ItemManager::AddGroundType(text);
    } else if (Is(child, "opacity")) {
      e.m_Opacity = static_cast<unsigned char>(child.text().as_uint());
    } else if (Is(child, "transparentBlockType")) {
      if (text == "leaves") e.m_TransparentKind = 1;
    } else if (Is(child, "canContainOre")) {
      e.m_CanContainOre = true;
    } else if (Is(child, "allowRotation")) {
      e.m_AllowRotation = true;
    } else if (Is(child, "freezing")) {
      e.m_FreezingItem = child.attribute("ItemID").as_ullong();
      e.m_FreezingTemperature = child.attribute("Temperature").as_uint();
    } else if (Is(child, "damage")) {
      e.m_DamageAmount = child.attribute("Amount").as_double();
      e.m_DamageType = child.attribute("Type").value();
    }
  }
  auto registration = [c, e]() { RegisterBlock(c, e); };
  if (e.m_Number == 0xFFFF)
    sweep.m_Deferred.push_back(registration);
  else
    registration();
}

}  // namespace

// The bell density (30/11) t (1 - t)(1 + t)(2 - t) integrated from 0.
static double BellIntegral(double t) {
  return (std::pow(t, 5) / 5.0 - std::pow(t, 4) / 2.0 - std::pow(t, 3) / 3.0 + t * t) * 2.727272727272727;
}

std::vector<std::pair<double, unsigned short>> ItemLoader::ReadHeightDistribution(pugi::xml_node const& element) {
  long minimum = 1, maximum = 1;
  bool bell = false;
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    if (Is(a, "Min")) {
      minimum = std::clamp<long>(a.as_llong(), 1, 128);
      if (maximum < minimum) maximum = minimum;
    } else if (Is(a, "Max")) {
      maximum = std::clamp<long>(a.as_llong(), 1, 128);
      if (minimum > maximum) minimum = maximum;
    } else if (Is(a, "Distribution")) {
      if (std::strcmp(a.value(), "Uniform") == 0)
        bell = false;
      else if (std::strcmp(a.value(), "Bell") == 0)
        bell = true;
    }
  }
  std::vector<std::pair<double, unsigned short>> heights;
  if (minimum == maximum) {
    heights.emplace_back(1.0, static_cast<unsigned short>(maximum));
    return heights;
  }
  const double n = static_cast<double>(maximum - minimum + 1);
  for (long h = minimum; h <= maximum; ++h) {
    double weight = 1.0 / n;
    if (bell) weight = BellIntegral(double(h - minimum + 1) / n) - BellIntegral(double(h - minimum) / n);
    heights.emplace_back(weight, static_cast<unsigned short>(h));
  }
  return heights;
}

namespace {

void ReadPlant(pugi::xml_node const& element, Common_t const& c, Sweep_t& sweep) {
  unsigned short number = 0;
  bool generateInLiquid = false;
  short minDistance = -32768;
  bool allowOverlap = false;
  std::vector<std::pair<double, unsigned short>> heights;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (Is(child, "plantID")) {
      number = std::strcmp(child.text().get(), "auto") == 0 ? 0xFFFF : static_cast<unsigned short>(child.text().as_uint());
    } else if (Is(child, "flags")) {
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
        if (Is(a, "GenerateInLiquid") && a.as_bool())
          generateInLiquid = true;
        else if (Is(a, "MinDistanceFromSurface"))
          minDistance = static_cast<short>(a.as_int());
        else if (Is(a, "AllowOverlap"))
          allowOverlap = true;
      }
    } else if (Is(child, "height")) {
      auto more = ItemLoader::ReadHeightDistribution(child);
      heights.insert(heights.end(), more.begin(), more.end());
    }
  }
  auto registration = [c, number, generateInLiquid, minDistance, allowOverlap, heights]() {
    const unsigned short slot = GetBlockID(ItemManager::Plants, number, c.m_ID, "Plant");
    if (slot == NO_BLOCK_ID) return;
    auto* plant = new ItemPlant();
    c.ApplyIdentity(*plant);
    plant->m_Repairs = c.m_Repairs;
    plant->m_Quality = c.m_Quality;
    plant->m_SellPrice = c.m_SellPrice;
    plant->m_PlantID = static_cast<unsigned short>(slot % 256);
    plant->m_GenerateInLiquid = generateInLiquid;
    plant->m_HeightDistribution = heights;
    plant->m_MinDistanceFromSurface = minDistance;
    plant->m_AllowOverlap = allowOverlap;
    SharedPointer<ItemPlant const> shared = MakeShared<ItemPlant const>(plant);
    ItemManager::Plants[slot % 256] = shared;
    ItemManager::Items.emplace(c.m_ID, shared);
  };
  if (number == 0xFFFF)
    sweep.m_Deferred.push_back(registration);
  else
    registration();
}

// ---- Food and potions -----------------------------------------------------------------------------

template <class E>
void ReadRegeneration(pugi::xml_node const& child, bool needsAttribute, float& amount, E& kind) {
  pugi::xml_attribute first = child.first_attribute();
  if (!first && needsAttribute) return;
  if (first) {
    if (std::strcmp(first.value(), "Absolute") == 0)
      kind = E::REGENERATION_ABSOLUTE;
    else if (std::strcmp(first.value(), "Percent") == 0)
      kind = E::REGENERATION_PERCENT;
  }
  amount = child.text().as_float();
}

template <class T>
void ReadRegenerations(pugi::xml_node const& element, T& item) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (Is(child, "hungerRegeneration"))
      ReadRegeneration(child, false, item.m_Hunger, item.m_HungerType);
    else if (Is(child, "manaRegeneration"))
      ReadRegeneration(child, true, item.m_Mana, item.m_ManaType);
    else if (Is(child, "healthRegeneration"))
      ReadRegeneration(child, true, item.m_Health, item.m_HealthType);
  }
}

unsigned short StackSizeOf(pugi::xml_node const& element, unsigned short fallback) {
  unsigned short size = fallback;
  for (pugi::xml_node child = element.child("stackSize"); child; child = child.next_sibling("stackSize")) {
    size = static_cast<unsigned short>(child.text().as_uint());
    if (size == 0) size = 1;
  }
  return size;
}

void ReadFood(pugi::xml_node const& element, Common_t const& c) {
  auto* food = new ItemFood();
  c.ApplyTo(*food);
  food->m_Durability = 0;
  food->m_RepairWith.clear();
  food->m_Cooldown = 0;
  food->m_Unique = food->m_UniqueID = 0;
  food->m_BindOnPickup = c.m_BindOnPickup;
  ReadRegenerations(element, *food);
  food->m_StackSize = StackSizeOf(element, 64);
  Register(food);
}

void ReadPotion(pugi::xml_node const& element, Common_t const& c) {
  auto* potion = new ItemPotion();
  c.ApplyTo(*potion);
  potion->m_Durability = 0;
  potion->m_RepairWith.clear();
  potion->m_Repairs.clear();
  potion->m_Unique = potion->m_UniqueID = 0;
  potion->m_BindOnPickup = c.m_BindOnPickup;
  ReadRegenerations(element, *potion);
  for (pugi::xml_node child = element.child("maxLevel"); child; child = child.next_sibling("maxLevel")) {
    potion->m_MaxLevel = static_cast<unsigned char>(child.text().as_uint());
    if (potion->m_MaxLevel == 0) potion->m_MaxLevel = 1;
  }
  Register(potion);
}

// ---- Other kinds ----------------------------------------------------------------------------------

// The base of the kinds that keep only name, quality, identifier, price and binding.
template <class T>
T* MakeSimple(Common_t const& c, unsigned int minLevel) {
  auto* item = new T();
  c.ApplyIdentity(*item);
  item->m_Quality = c.m_Quality;
  item->m_SellPrice = c.m_SellPrice;
  item->m_BindOnPickup = c.m_BindOnPickup;
  item->m_MinLevel = minLevel;
  return item;
}

void ReadOtherKind(pugi::xml_node const& element, Common_t const& c) {
  switch (c.m_Type) {
    case Item::TYPE_BAG: {
      unsigned int maxItems = 0;
      ItemBag::EBagType type = ItemBag::BAG_GENERAL;
      for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (Is(child, "maxItems")) maxItems = child.text().as_uint();
        if (Is(child, "type") && std::strcmp(child.text().get(), "blocks") == 0) type = ItemBag::BAG_BLOCKS;
      }
      if (maxItems < 1 || maxItems > 32) return;
      ItemBag* bag = MakeSimple<ItemBag>(c, 0);
      bag->m_BagType = type;
      bag->m_MaxItems = maxItems;
      Register(bag);
      return;
    }
    case Item::TYPE_RECIPE: {
      ItemRecipe* recipe = MakeSimple<ItemRecipe>(c, 1);
      for (pugi::xml_node child = element.child("recipe"); child; child = child.next_sibling("recipe"))
        recipe->m_RecipeID = child.text().as_ullong();
      Register(recipe);
      return;
    }
    case Item::TYPE_ORE: {
      unsigned char oreId = 0;
      for (pugi::xml_node child = element.child("oreID"); child; child = child.next_sibling("oreID"))
        oreId = static_cast<unsigned char>(child.text().as_uint());
      if (oreId == 0) return;
      ItemOre* ore = MakeSimple<ItemOre>(c, 0);
      ore->m_BindOnPickup = false;
      ore->m_Repairs = c.m_Repairs;
      ore->m_OreID = oreId;
      ore->m_ItemLevel = c.m_ItemLevel;
      SharedPointer<ItemOre const> shared = MakeShared<ItemOre const>(ore);
      ItemManager::Ores[oreId] = shared;
      ItemManager::Items.emplace(c.m_ID, shared);
      return;
    }
    case Item::TYPE_DEFAULT:
    case Item::TYPE_BOOK: {
      ItemDefault* item = c.m_Type == Item::TYPE_BOOK ? new ItemBook() : new ItemDefault();
      c.ApplyTo(*item);
      if (c.m_Type == Item::TYPE_BOOK) {
        item->m_Unique = item->m_UniqueID = 0;
        item->m_BindOnPickup = c.m_BindOnPickup;
      }
      Register(item);
      return;
    }
    case Item::TYPE_MATTER_MANIPULATOR: {
      ItemMatterManipulator* item = MakeSimple<ItemMatterManipulator>(c, c.m_MinLevel);
      item->m_UpgradeSlots = c.m_UpgradeSlots;
      Register(item);
      return;
    }
    case Item::TYPE_QUEST: {
      auto* quest = new ItemQuest();
      c.ApplyIdentity(*quest);
      quest->m_UseAbility = c.m_UseAbility;
      quest->m_UseBuff = c.m_UseBuff;
      quest->m_NumStacks = c.m_NumStacks;
      quest->m_StackSize = StackSizeOf(element, 1024);
      Register(quest);
      return;
    }
    case Item::TYPE_HANG_GLIDER: {
      ItemHangGlider* glider = MakeSimple<ItemHangGlider>(c, c.m_MinLevel);
      glider->m_UpgradeSlots = c.m_UpgradeSlots;
      for (pugi::xml_node child = element.child("maxFallingSpeed"); child; child = child.next_sibling("maxFallingSpeed"))
        glider->m_MaxFallingSpeed = child.text().as_double();
      Register(glider);
      return;
    }
    case Item::TYPE_FLASHLIGHT: {
      ItemFlashlight* light = MakeSimple<ItemFlashlight>(c, 1);
      light->m_UpgradeSlots = c.m_UpgradeSlots;
      Register(light);
      return;
    }
    case Item::TYPE_SPACESHIP_MODULE: {
      auto* module = new ItemSpaceshipModule();
      c.ApplyIdentity(*module);
      module->m_NumStacks = 0;
      module->m_Durability = c.m_Durability;
      module->m_RepairWith = c.m_RepairWith;
      module->m_Quality = c.m_Quality;
      module->m_MinLevel = 1;
      module->m_SellPrice = c.m_SellPrice;
      for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (Is(child, "ability"))
          module->m_Abilities.emplace_back(new ItemSpaceshipModule::AbilityInfo_t(child.attribute("Name").value()));
        else if (Is(child, "slot"))
          module->m_Slots.emplace_back(child.text().get());
      }
      Register(module);
      return;
    }
    case Item::TYPE_SPACESHIP: {
      unsigned long shipType = ~0UL;
      for (pugi::xml_node child = element.child("shipType"); child; child = child.next_sibling("shipType"))
        shipType = child.text().as_ullong();
      if (shipType == ~0UL) return;
      ItemSpaceship* ship = MakeSimple<ItemSpaceship>(c, 1);
      ship->m_NumStacks = 0;
      ship->m_ShipType = shipType;
      Register(ship);
      return;
    }
    case Item::TYPE_ITEM_UPGRADE: {
      ItemUpgrade* upgrade = MakeSimple<ItemUpgrade>(c, 1);
      upgrade->m_NumStacks = 0;
      for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (Is(child, "slot")) {
          ItemUpgrade::SlotDesc_t slot;
          slot.m_MinLevel = child.attribute("MinLevel").as_uint(0);
          slot.m_MaxLevel = child.attribute("MaxLevel").as_uint(0xFFFFFFFFu);
          upgrade->m_Slots.emplace(child.attribute("Name").value(), slot);
        } else if (Is(child, "modifier")) {
          ItemEquipable::LoadEventAction(child, upgrade->m_EventActions);
        }
      }
      Register(upgrade);
      return;
    }
    case Item::TYPE_ABILITY_BOOK: {
      ItemAbilityBook* book = MakeSimple<ItemAbilityBook>(c, 1);
      for (pugi::xml_node child = element.child("ability"); child; child = child.next_sibling("ability")) {
        SharedPointer<Ability const> ability = AbilityLoader::GetAbility(std::string(child.text().get()));
        if (ability) book->m_AbilityID = ability->GetID();
      }
      Register(book);
      return;
    }
    case Item::TYPE_VEHICLE: {
      ItemVehicle* vehicle = MakeSimple<ItemVehicle>(c, 1);
      for (pugi::xml_node child = element.child("typeID"); child; child = child.next_sibling("typeID"))
        vehicle->m_VehicleType = child.text().as_ullong();
      Register(vehicle);
      return;
    }
    default:
      return;
  }
}

// ---- Armour and weapons ---------------------------------------------------------------------------

void ReadEquipment(pugi::xml_node const& element, Common_t const& c) {
  std::string typeName;
  ItemArmor::EArmorType slot = ItemArmor::ARMOR_HEAD;
  std::unordered_map<std::string, double> stats;
  std::unordered_set<std::string> abilities;
  std::map<std::string, ItemEquipable::EventAction_t> actions;
  static const char* const slots[] = {"Head", "Chest", "Legs", "Feet", "Finger", "Neck", "Trinket"};
  const bool armor = c.m_Type == Item::TYPE_ARMOR;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (armor && Is(child, "armor")) {
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
        if (Is(a, "Type")) typeName = a.value();
        if (Is(a, "Slot"))
          for (unsigned int i = 0; i < 7; ++i)
            if (std::strcmp(a.value(), slots[i]) == 0) slot = static_cast<ItemArmor::EArmorType>(i);
      }
    } else if (!armor && Is(child, "weapon")) {
      for (pugi::xml_attribute a = child.attribute("Type"); a; a = a.next_attribute())
        if (Is(a, "Type")) typeName = a.value();
    } else if (Is(child, "stat")) {
      stats.emplace(child.attribute("Name").value(), child.attribute("Factor").as_double(0.0));
    } else if (Is(child, "ability")) {
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute())
        if (Is(a, "Name")) abilities.insert(a.value());
    } else if (Is(child, "modifier")) {
      ItemEquipable::LoadEventAction(child, actions);
    }
  }
  ItemEquipment* item = nullptr;
  std::vector<std::string> repairWith = c.m_RepairWith;
  if (armor) {
    const auto material = ItemArmor::ArmorMaterials.find(typeName);
    if (material == ItemArmor::ArmorMaterials.end()) return;
    auto* piece = new ItemArmor();
    piece->m_Slot = slot;
    piece->m_Material = &material->second;
    repairWith.insert(repairWith.end(), material->second.m_RepairWith.begin(), material->second.m_RepairWith.end());
    item = piece;
  } else {
    const auto type = ItemWeapon::WeaponTypes.find(typeName);
    if (type == ItemWeapon::WeaponTypes.end()) {
      Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_WARNING, "Unknown weapon type \"" + typeName + "\".");
      return;
    }
    auto* weapon = new ItemWeapon();
    weapon->m_WeaponType = &type->second;
    repairWith.insert(repairWith.end(), type->second.m_RepairWith.begin(), type->second.m_RepairWith.end());
    item = weapon;
  }
  c.ApplyIdentity(*item);
  item->m_NumStacks = 0;
  item->m_UpgradeSlots = c.m_UpgradeSlots;
  item->m_BindOnPickup = c.m_BindOnPickup;
  item->m_Durability = c.m_Durability;
  item->m_RepairWith = std::move(repairWith);
  item->m_Quality = Item::QUALITY_COMMON;
  item->m_MinLevel = 0;
  item->m_SellPrice = 0;
  item->m_EventActions = std::move(actions);
  for (auto const& [name, factor] : stats) ItemEquipment::AllStatNames.insert(name);
  item->m_Stats = std::move(stats);
  item->m_AbilityNames = std::move(abilities);
  if (armor)
    Register(static_cast<ItemArmor*>(item));
  else
    Register(static_cast<ItemWeapon*>(item));
}

void ReadItem(pugi::xml_node const& element, Sweep_t& sweep) {
  Common_t c;
  ReadCommon(element, sweep, c);
  if (c.m_Name.empty() || c.m_ID == 0) return;
  c.m_Name = "ITEM_" + c.m_Name;
  c.m_SellPrice = ComputeSellPrice(c.m_SellPriceBase, c.m_SellPriceScalingLevel);
  switch (c.m_Type) {
    case 0:
      return;
    case Item::TYPE_BLOCK:
      ReadBlock(element, c, sweep);
      return;
    case Item::TYPE_PLANT:
      ReadPlant(element, c, sweep);
      return;
    case Item::TYPE_FOOD:
      ReadFood(element, c);
      return;
    case Item::TYPE_POTION:
      ReadPotion(element, c);
      return;
    case Item::TYPE_ARMOR:
    case Item::TYPE_WEAPON:
      ReadEquipment(element, c);
      return;
    case Item::TYPE_MODEL:
      ItemModel::ReadModelItem(element, c.m_Name, c.m_ID, c.m_Quality, c.m_MinLevel, c.m_SellPrice, c.m_Repairs,
                               sweep.m_VariationData);
      return;
    default:
      ReadOtherKind(element, c);
      return;
  }
}

}  // namespace

// ---- The two passes -------------------------------------------------------------------------------

std::string ItemManager::DataFolder = "data/";

void ItemManager::Initialize1() {
  ItemWeapon::Initialize();
  ItemArmor::Initialize();
  ItemEquipment::Initialize();

  if (!LoadDataFile(doc, DataFolder + "items.xml")) {
    doc.reset();
    return;
  }
  XmlModification::Modify("items.xml", 0, doc);
  AddGroundType("");
  AddGroundType("air");

  Sweep_t sweep;
  const pugi::xml_node root = doc.first_child();
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (Is(child, "variationData")) {
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute())
        if (Is(a, "Name")) sweep.m_VariationData.emplace(a.value(), child);
    } else if (Is(child, "modelInteraction")) {
      ItemModel::InitializeModelInteraction(child);
    } else if (Is(child, "cooldown")) {
      Item::Cooldown_t cooldown;
      cooldown.m_ID = child.attribute("ID").as_ullong();
      cooldown.m_Name = child.attribute("Name").value();
      cooldown.m_Cooldown = child.attribute("Cooldown").as_uint();
      Cooldowns.emplace(cooldown.m_ID, cooldown);
      sweep.m_CooldownsByName.emplace(cooldown.m_Name, cooldown);
    }
  }
  for (pugi::xml_node child = root.child("item"); child; child = child.next_sibling("item")) ReadItem(child, sweep);
  for (auto const& registration : sweep.m_Deferred) registration();
}

void ItemManager::Initialize2() {
  const std::size_t count = FunctionsOnInitialize2.size();
  for (std::size_t i = 0; i < count; ++i) FunctionsOnInitialize2[i]();
  doc.reset();
}

// ---- Weapon types, armour materials, secondary stats ------------------------------------------------

void ItemWeapon::Initialize() {
  pugi::xml_document document;
  if (LoadDataFile(document, ItemManager::DataFolder + "weapontypes.xml").status == pugi::status_file_not_found) return;
  XmlModification::Modify("weapontypes.xml", 0, document);
  for (pugi::xml_node node = document.first_child().first_child(); node; node = node.next_sibling()) {
    if (node.type() != pugi::node_element) continue;
    WeaponType_t type;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      if (Is(a, "Name"))
        type.m_Name = a.value();
      else if (Is(a, "MainStat"))
        type.m_MainStat = a.value();
      else if (Is(a, "Role"))
        type.m_Role = a.value();
      else if (Is(a, "Ranged"))
        type.m_Ranged = a.as_bool();
      else if (Is(a, "Hand")) {
        static const char* const hands[] = {"MainHand", "OffHand", "OneHanded", "TwoHanded"};
        for (uint32_t i = 0; i < 4; ++i)
          if (std::strcmp(a.value(), hands[i]) == 0) type.m_Hand = i;
      }
    }
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      if (Is(child, "ability") || Is(child, "offhandAbility")) {
        const bool offhand = Is(child, "offhandAbility");
        unsigned long ability = 0;
        unsigned char minLevel = 1;
        enum { BY_LEVEL, BY_TALENT, BY_TEACHER, BY_OTHER } by = BY_LEVEL;
        SharedPointer<Talent_t const> talent;
        for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
          if (Is(a, "Name")) {
            SharedPointer<Ability const> found = AbilityLoader::GetAbility(std::string(a.value()));
            if (found) ability = found->GetID();
          } else if (Is(a, "MinWeaponLevel")) {
            minLevel = static_cast<unsigned char>(a.as_uint());
          } else if (!offhand && Is(a, "Talent")) {
            const auto named = Talent_t::TalentNameMap.find(a.value());
            talent = named != Talent_t::TalentNameMap.end() ? named->second : SharedPointer<Talent_t const>();
            by = BY_TALENT;
          } else if (!offhand && Is(a, "LearnedBy")) {
            by = std::strcmp(a.value(), "Teacher") == 0 ? BY_TEACHER : BY_OTHER;
          }
        }
        if (offhand) {
          type.m_OffhandAbilities.emplace_back(new AbilityInfoLearnedByLevel(ability, minLevel));
          continue;
        }
        switch (by) {
          case BY_LEVEL:
            type.m_Abilities.emplace_back(new AbilityInfoLearnedByLevel(ability, minLevel));
            break;
          case BY_TALENT:
            type.m_Abilities.emplace_back(new AbilityInfoLearnedByTalent(ability, talent));
            break;
          case BY_TEACHER:
            type.m_Abilities.emplace_back(new AbilityInfoLearnedByTeacher(ability, minLevel));
            break;
          case BY_OTHER:
            type.m_Abilities.emplace_back(new AbilityInfoLearnedByOther(ability, minLevel));
            break;
        }
      } else if (Is(child, "talent")) {
        const auto named = Talent_t::TalentNameMap.find(child.attribute("Name").value());
        type.m_Talents.push_back(named != Talent_t::TalentNameMap.end() ? named->second
                                                                        : SharedPointer<Talent_t const>());
      } else if (Is(child, "repairWith")) {
        for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute())
          if (Is(a, "Type")) type.m_RepairWith.emplace_back(a.value());
      }
      LoadFollowerLimits(child, type.m_FollowerLimits);
    }
    if (type.m_Name.empty() || type.m_MainStat.empty() || type.m_Hand == WeaponType_t::HAND_NONE) continue;
    type.m_Index = WeaponTypesIndices.size();
    const std::string name = type.m_Name;
    const auto inserted = WeaponTypes.emplace(name, std::move(type));
    if (inserted.second) WeaponTypesIndices.push_back(&inserted.first->second);
  }
}

void ItemArmor::Initialize() {
  pugi::xml_document document;
  if (LoadDataFile(document, ItemManager::DataFolder + "armortypes.xml").status == pugi::status_file_not_found) return;
  XmlModification::Modify("armortypes.xml", 0, document);
  for (pugi::xml_node node = document.first_child().first_child(); node; node = node.next_sibling()) {
    if (node.type() != pugi::node_element) continue;
    ArmorMaterial_t material;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      if (Is(a, "Name"))
        material.m_Name = a.value();
      else if (Is(a, "MainStat"))
        material.m_MainStat = a.value();
      else if (Is(a, "ArmorFactor"))
        material.m_ArmorFactor = a.as_double();
      else if (Is(a, "HasStamina"))
        material.m_HasStamina = a.as_bool();
      else if (Is(a, "HasMainStat"))
        material.m_HasMainStat = a.as_bool();
    }
    for (pugi::xml_node with = node.child("repairWith"); with; with = with.next_sibling("repairWith"))
      for (pugi::xml_attribute a = with.first_attribute(); a; a = a.next_attribute())
        if (Is(a, "Type")) material.m_RepairWith.emplace_back(a.value());
    if (material.m_Name.empty() || !(material.m_ArmorFactor >= 0.0)) continue;
    const std::string name = material.m_Name;
    const auto inserted = ArmorMaterials.emplace(name, std::move(material));
    if (inserted.second) ArmorMaterialsIndices.push_back(&inserted.first->second);
  }
}

void ItemEquipment::Initialize() {
  static const std::pair<char const*, std::pair<double, double>> stats[] = {
      {"CriticalHit", {0.1, 0.3}}, {"Haste", {0.0, 0.3}}, {"Willpower", {0.0, 0.2}}, {"Dexterity", {0.0, 0.2}}};
  for (auto const& [name, factors] : stats) {
    SecondaryStatFactors.emplace(name, factors);
    AllStatNames.insert(name);
  }
}

void ItemEquipable::LoadEventAction(pugi::xml_node const& node, std::map<std::string, EventAction_t>& actions) {
  EventAction_t action;
  std::vector<std::string> names;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (Is(a, "Name"))
      names.emplace_back(a.value());
    else if (Is(a, "Value"))
      action.m_Value = a.as_float();
    else if (Is(a, "IsPercent"))
      action.m_IsPercent = a.as_bool();
    else if (Is(a, "LevelScaling"))
      action.m_LevelScaling = static_cast<float>(Entity::GetLevelScaling(a.value()));
    else if (Is(a, "MaxLevel"))
      action.m_MaxLevel = a.as_uint();
    else if (Is(a, "Lua"))
      action.m_Script = a.value();
  }
  if (action.m_IsPercent || action.m_LevelScaling == 0.0f) action.m_LevelScaling = 1.0f;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (Is(child, "name")) {
      names.emplace_back(child.text().get());
    } else if (Is(child, "buff")) {
      BuffTrigger trigger;
      unsigned long id = 0;
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
        if (Is(a, "ID"))
          id = a.as_ullong();
        else if (Is(a, "Probability"))
          trigger.m_Probability = a.as_double();
        else if (Is(a, "Stacks"))
          trigger.m_Stacks = a.as_ullong();
      }
      for (pugi::xml_node required = child.child("requiresBuff"); required;
           required = required.next_sibling("requiresBuff")) {
        BuffTrigger::RequiredBuff_t need;
        for (pugi::xml_attribute a = required.first_attribute(); a; a = a.next_attribute()) {
          if (Is(a, "ID")) {
            need.m_ID = a.as_ullong();
          } else if (Is(a, "Stacks")) {
            need.m_Stacks = a.as_uint(1);
          } else if (Is(a, "BuffAbilityID")) {
            need.m_CheckAbility = true;
            if (std::strcmp(a.value(), "FromTrigger") == 0)
              need.m_FromTrigger = true;
            else
              need.m_AbilityID = a.as_ullong();
          } else if (Is(a, "RemoveStacks")) {
            need.m_RemoveStacks = std::strcmp(a.value(), "All") == 0 ? 0xFFFFFFFFu : a.as_uint();
          }
        }
        if (need.m_ID != 0) trigger.m_RequiredBuffs.push_back(need);
      }
      SharedPointer<Buff const> buff = Buff::GetBuff(id);
      if (!buff) continue;
      trigger.m_Buff = buff;
      action.m_BuffTriggers.emplace_back(std::move(trigger), buff);
    }
  }
  for (std::string const& name : names) actions.emplace(name, action);
}
