#include "content/items.h"

#include <pugixml.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "characters/character.h"
#include "characters/player.h"
#include "common/logger.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "content/inventory.h"
#include "content/species.h"
#include "content/talentmanager.h"

// ---- Item ---------------------------------------------------------------------------------------

std::vector<std::string> const Item::EmptyRepairWith;

Item::Item() = default;
Item::~Item() = default;

bool Item::IsEnhanced(unsigned short) const { return false; }

bool Item::IsTradeable(unsigned short flags, std::vector<std::unique_ptr<InventoryItemData_t const>> const&,
                       unsigned long) const {
  return !IsSoulbound(flags);
}

bool Item::BindOnEquip(unsigned short) const { return false; }
bool Item::IsSoulbound(unsigned short) const { return m_BindOnPickup; }
unsigned long Item::GetDurability(unsigned short) const { return 0; }
std::vector<std::string> const& Item::GetRepairWith() const { return EmptyRepairWith; }
bool Item::ForceFullVendorRefund() const { return false; }

std::string Item::GetTypeAsString(EType type) {
  static char const* const names[] = {"Undefined", "Block", "Food", "Armor", "Weapon", "Bag", "Model",
                                      "Recipe", "Ore", "Plant", "Default", "MatterManipulator", "Quest",
                                      "HangGlider", "Flashlight", "Potion", "SpaceshipModule", "Spaceship",
                                      "ItemUpgrade"};
  if (static_cast<unsigned int>(type) < sizeof(names) / sizeof(names[0])) return names[type];
  return std::string();
}

std::string Item::GetQualityAsString(EQuality quality) {
  static char const* const names[] = {"Trash", "Default", "Common", "Rare", "Epic", "Legendary", "Quest"};
  if (static_cast<unsigned int>(quality) < sizeof(names) / sizeof(names[0])) return names[quality];
  return std::string();
}

// ---- Upgrade slots ------------------------------------------------------------------------------

bool Item::UpgradeSlotDesc_t::Matches(Item const& definition, InventoryItem_t& copy) const {
  const unsigned int minLevel = definition.GetMinLevel(copy);
  const unsigned int itemLevel = definition.GetItemLevel(copy.GetFlags());
  return m_MinLevel <= minLevel && minLevel <= m_MaxLevel && m_MinItemLevel <= itemLevel &&
         itemLevel <= m_MaxItemLevel;
}

void Item::GetUpgradeSlots(InventoryItem_t& copy, XOrShift_RNG_64& rng) const {
  if (m_UpgradeSlots.empty()) return;
  InventoryItem_t::DataList_t records = copy.ParseData();
  for (UpgradeSlot_t const& slot : m_UpgradeSlots) {
    if (slot.second.empty()) continue;
    if (slot.first < rng.GetDouble()) continue;
    double sum = 0.0;
    UpgradeSlotDesc_t const* lastMatch = nullptr;
    for (UpgradeSlotDesc_t const& option : slot.second) {
      if (!option.Matches(*this, copy)) continue;
      sum += option.m_Probability;
      lastMatch = &option;
    }
    if (!(sum > 0.0)) continue;
    double target = rng.GetDouble() * sum;
    UpgradeSlotDesc_t const* chosen = nullptr;
    for (UpgradeSlotDesc_t const& option : slot.second) {
      if (!option.Matches(*this, copy)) continue;
      if (option.m_Probability >= target || &option == lastMatch) {
        chosen = &option;
        break;
      }
      target -= option.m_Probability;
    }
    if (chosen != nullptr) records.emplace_back(new InventoryItemUpgrade(chosen->m_Name, InventoryItem_t()));
  }
  std::vector<unsigned char> bytes = InventoryItem_t::SerializeData(records);
  if (bytes != copy.GetData()) copy.SetData(std::move(bytes));
}

// ---- Blocks and plants --------------------------------------------------------------------------

Item::EQuality ItemBlock::GetQuality(unsigned short) const { return m_Quality; }
unsigned int ItemBlock::GetItemLevel(unsigned short) const { return 0; }
unsigned int ItemBlock::GetMinLevel(InventoryItem_t&) const { return 0; }
unsigned int ItemBlock::GetActionOnDrop(Player_t const&, InventoryItem_t&) const { return DROP_ACTION_DROP_ONLY; }
Item::EType ItemBlock::GetType() const { return TYPE_BLOCK; }
unsigned short ItemBlock::GetMaxStackSize() const { return 1024; }
unsigned long ItemBlock::GetSellPrice(unsigned short) const { return m_SellPrice; }

Item::EQuality ItemPlant::GetQuality(unsigned short) const { return m_Quality; }
unsigned int ItemPlant::GetItemLevel(unsigned short) const { return 0; }
unsigned int ItemPlant::GetMinLevel(InventoryItem_t&) const { return 0; }
unsigned int ItemPlant::GetActionOnDrop(Player_t const&, InventoryItem_t&) const { return DROP_ACTION_DROP_ONLY; }
Item::EType ItemPlant::GetType() const { return TYPE_PLANT; }
unsigned short ItemPlant::GetMaxStackSize() const { return 1024; }
unsigned long ItemPlant::GetSellPrice(unsigned short) const { return m_SellPrice; }

unsigned short ItemPlant::GetHeight(double x) const {
  if (m_HeightDistribution.empty()) return 1;
  for (auto const& [weight, height] : m_HeightDistribution) {
    if (x < weight) return height;
    x -= weight;
  }
  return m_HeightDistribution.back().second;
}

// ---- ItemDefault and its plain kinds ------------------------------------------------------------

Item::EQuality ItemDefault::GetQuality(unsigned short) const { return m_Quality; }
unsigned int ItemDefault::GetItemLevel(unsigned short) const { return 0; }
unsigned int ItemDefault::GetMinLevel(InventoryItem_t&) const { return m_MinLevel; }
unsigned int ItemDefault::GetActionOnDrop(Player_t const&, InventoryItem_t&) const { return DROP_ACTION_DROP_ONLY; }
Item::EType ItemDefault::GetType() const { return TYPE_DEFAULT; }
unsigned short ItemDefault::GetMaxStackSize() const { return 1024; }
unsigned long ItemDefault::GetSellPrice(unsigned short) const { return m_SellPrice; }
unsigned long ItemDefault::GetDurability(unsigned short) const { return m_Durability; }
std::vector<std::string> const& ItemDefault::GetRepairWith() const { return m_RepairWith; }

namespace {

// Percent of a base value in float arithmetic, as the clients compute it.
unsigned long PercentOf(long base, float amount) {
  const float value = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(base))) * amount / 100.0f;
  if (!(value > 0.0f)) return 0;
  if (value >= 18446744073709551616.0f) return std::numeric_limits<unsigned long>::max();
  return static_cast<unsigned long>(value);
}

unsigned long Absolute(float amount) {
  if (!(amount > 0.0f)) return 0;
  if (amount >= 18446744073709551616.0f) return std::numeric_limits<unsigned long>::max();
  return static_cast<unsigned long>(amount);
}

template <class E>
unsigned long Restored(E kind, float amount, long base) {
  if (kind == E::REGENERATION_PERCENT) return PercentOf(base, amount);
  if (kind == E::REGENERATION_ABSOLUTE) return Absolute(amount);
  return 0;
}

}  // namespace

Item::EType ItemFood::GetType() const { return TYPE_FOOD; }
unsigned short ItemFood::GetMaxStackSize() const { return m_StackSize; }
unsigned long ItemFood::GetRestoredHealthPerTick(unsigned short level, unsigned int) const {
  return Restored(m_HealthType, m_Health, ItemManager::GetHealth(level));
}
unsigned long ItemFood::GetRestoredManaPerTick(unsigned short level, unsigned int) const {
  return Restored(m_ManaType, m_Mana, ItemManager::GetMana(level));
}
unsigned long ItemFood::GetRestoredHungerPerTick() const {
  return Restored(m_HungerType, m_Hunger, static_cast<long>(ItemManager::GetHunger()));
}

Item::EType ItemPotion::GetType() const { return TYPE_POTION; }
unsigned short ItemPotion::GetMaxStackSize() const { return 64; }
unsigned long ItemPotion::GetRestoredHealth(unsigned short level) const {
  const unsigned short capped = std::min<unsigned short>(level, m_MaxLevel);
  return Restored(m_HealthType, m_Health, ItemManager::GetHealth(capped));
}
unsigned long ItemPotion::GetRestoredMana(unsigned short level) const {
  const unsigned short capped = std::min<unsigned short>(level, m_MaxLevel);
  return Restored(m_ManaType, m_Mana, ItemManager::GetMana(capped));
}
unsigned long ItemPotion::GetRestoredHunger() const {
  return Restored(m_HungerType, m_Hunger, static_cast<long>(ItemManager::GetHunger()));
}

ItemQuest::ItemQuest() {
  m_Quality = QUALITY_QUEST;
  m_MinLevel = 1;
  m_BindOnPickup = true;
}

unsigned int ItemQuest::GetActionOnDrop(Player_t const& player, InventoryItem_t& stack) const {
  for (auto const& record : stack.GetParsedData()) {
    QuestID_t quest;
    if (record->GetType() == InventoryItem_t::DATA_QUEST_ID)
      quest = static_cast<InventoryItemQuestID const&>(*record).m_Quest;
    else if (record->GetType() == InventoryItem_t::DATA_QUEST_ID_AND_OBJECTIVE)
      quest = static_cast<InventoryItemQuestIDAndObjective const&>(*record).m_Quest;
    else
      continue;
    const auto accepted = player.m_QuestData->m_AcceptedQuests.find(quest);
    if (accepted != player.m_QuestData->m_AcceptedQuests.end() && (accepted->second.m_State & ~4) == 0) return DROP_ACTION_NONE;
  }
  return DROP_ACTION_DESTROY_ONLY;
}
Item::EType ItemQuest::GetType() const { return TYPE_QUEST; }
unsigned short ItemQuest::GetMaxStackSize() const { return m_StackSize; }
bool ItemQuest::IsSoulbound(unsigned short) const { return true; }

Item::EType ItemBag::GetType() const { return TYPE_BAG; }
unsigned short ItemBag::GetMaxStackSize() const { return 1; }

unsigned int ItemOre::GetItemLevel(unsigned short) const { return m_ItemLevel; }
Item::EType ItemOre::GetType() const { return TYPE_ORE; }

Item::EType ItemMatterManipulator::GetType() const { return TYPE_MATTER_MANIPULATOR; }
unsigned short ItemMatterManipulator::GetMaxStackSize() const { return 1; }
Item::EType ItemHangGlider::GetType() const { return TYPE_HANG_GLIDER; }
unsigned short ItemHangGlider::GetMaxStackSize() const { return 1; }
Item::EType ItemFlashlight::GetType() const { return TYPE_FLASHLIGHT; }
unsigned short ItemFlashlight::GetMaxStackSize() const { return 1; }
Item::EType ItemAbilityBook::GetType() const { return TYPE_ABILITY_BOOK; }
unsigned short ItemAbilityBook::GetMaxStackSize() const { return 64; }
Item::EType ItemBook::GetType() const { return TYPE_BOOK; }
unsigned short ItemBook::GetMaxStackSize() const { return 64; }
Item::EType ItemRecipe::GetType() const { return TYPE_RECIPE; }
unsigned short ItemRecipe::GetMaxStackSize() const { return 64; }
Item::EType ItemVehicle::GetType() const { return TYPE_VEHICLE; }
unsigned short ItemVehicle::GetMaxStackSize() const { return 64; }
Item::EType ItemSpaceship::GetType() const { return TYPE_SPACESHIP; }
unsigned short ItemSpaceship::GetMaxStackSize() const { return 1; }
bool ItemSpaceship::ForceFullVendorRefund() const { return true; }

bool ItemSpaceshipModule::AbilityInfo_t::IsLearned() const { return true; }
ItemSpaceshipModule::AbilityInfo_t::~AbilityInfo_t() = default;
Item::EType ItemSpaceshipModule::GetType() const { return TYPE_SPACESHIP_MODULE; }
unsigned short ItemSpaceshipModule::GetMaxStackSize() const { return 64; }

// ---- Registry -----------------------------------------------------------------------------------

std::unordered_map<unsigned long, SharedPointer<Item const>> ItemManager::Items;
std::array<SharedPointer<ItemBlockSolid const>, 1024> ItemManager::SolidBlocks;
std::array<SharedPointer<ItemBlockLiquid const>, 32> ItemManager::Liquids;
std::array<SharedPointer<ItemBlockTransparent const>, 256> ItemManager::TransparentBlocks;
std::array<SharedPointer<ItemBlockSemiTransparent const>, 256> ItemManager::SemiTransparentBlocks;
std::array<SharedPointer<ItemBlockCover const>, 32> ItemManager::CoverBlocks;
std::array<SharedPointer<ItemPlant const>, 256> ItemManager::Plants;
std::array<SharedPointer<ItemOre const>, 256> ItemManager::Ores;
std::map<std::string, unsigned long> ItemManager::GroundTypes;
std::vector<ItemManager::GroundType_t> ItemManager::GroundTypeNames;
ItemManager::GroundType_t const ItemManager::EmptyGroundType;
std::map<unsigned long, Item::Cooldown_t> ItemManager::Cooldowns;
pugi::xml_document ItemManager::doc;
std::vector<std::function<void()>> ItemManager::FunctionsOnInitialize2;

SharedPointer<Item const> ItemManager::GetItem(unsigned long id) {
  if (id == 0) return {};
  const auto found = Items.find(id);
  if (found == Items.end()) return {};
  return found->second;
}

SharedPointer<ItemBlock const> ItemManager::GetItemBlock(unsigned long id) {
  SharedPointer<Item const> item = GetItem(id);
  if (!item || item->GetType() != Item::TYPE_BLOCK) return {};
  return item.DynamicCast<ItemBlock const>();
}

SharedPointer<ItemBag const> ItemManager::GetItemBag(unsigned long id) {
  SharedPointer<Item const> item = GetItem(id);
  if (!item || item->GetType() != Item::TYPE_BAG) return {};
  return item.DynamicCast<ItemBag const>();
}

unsigned long ItemManager::AddGroundType(std::string const& name) {
  const auto found = GroundTypes.find(name);
  if (found != GroundTypes.end()) return found->second;
  const unsigned long index = GroundTypeNames.size();
  GroundTypes.emplace(name, index);
  GroundType_t type;
  type.m_Name = name;
  type.m_CapitalizedName = name;
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') type.m_CapitalizedName[0] = char(name[0] - 'a' + 'A');
  const std::string prefix = "Movement.GroundType." + type.m_CapitalizedName;
  type.m_SpeedFactorKey = prefix + ".SpeedFactor";
  type.m_AirSpeedFactorKey = prefix + ".AirSpeedFactor";
  type.m_SpeedOffsetKey = prefix + ".SpeedOffset";
  type.m_AccelerationKey = prefix + ".Acceleration";
  GroundTypeNames.push_back(std::move(type));
  return index;
}

long ItemManager::GetHealth(unsigned short level) { return Player_t::GetBaseHealth(level); }
long ItemManager::GetMana(unsigned short level) { return Player_t::GetBaseMana(level); }

void ItemManager::Shutdown() { Items.clear(); }

template <class T, std::size_t N>
unsigned short GetBlockID(std::array<SharedPointer<T const>, N> const& table, unsigned short requested,
                          unsigned long itemId, std::string const& label) {
  static_assert((N & (N - 1)) == 0, "block tables have power-of-two sizes");
  if (requested != 0xFFFF) return static_cast<unsigned short>(requested & (N - 1));
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i]) continue;
    Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_INFO,
                  label + " ID for item " + std::to_string(itemId) + ": " + std::to_string(i));
    return static_cast<unsigned short>(i);
  }
  Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_ERROR,
                label + " ID for item " + std::to_string(itemId) + ": no free slot left among " + std::to_string(N) +
                    "; the item is not registered.");
  return NO_BLOCK_ID;
}

template unsigned short GetBlockID<ItemBlockSolid, 1024>(std::array<SharedPointer<ItemBlockSolid const>, 1024> const&,
                                                         unsigned short, unsigned long, std::string const&);
template unsigned short GetBlockID<ItemBlockLiquid, 32>(std::array<SharedPointer<ItemBlockLiquid const>, 32> const&,
                                                        unsigned short, unsigned long, std::string const&);
template unsigned short GetBlockID<ItemBlockTransparent, 256>(
    std::array<SharedPointer<ItemBlockTransparent const>, 256> const&, unsigned short, unsigned long,
    std::string const&);
template unsigned short GetBlockID<ItemBlockSemiTransparent, 256>(
    std::array<SharedPointer<ItemBlockSemiTransparent const>, 256> const&, unsigned short, unsigned long,
    std::string const&);
template unsigned short GetBlockID<ItemBlockCover, 32>(std::array<SharedPointer<ItemBlockCover const>, 32> const&,
                                                       unsigned short, unsigned long, std::string const&);
template unsigned short GetBlockID<ItemPlant, 256>(std::array<SharedPointer<ItemPlant const>, 256> const&,
                                                   unsigned short, unsigned long, std::string const&);

// ---- Vector attribute texts ---------------------------------------------------------------------

namespace {

std::string Trim(std::string const& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

template <class T, class Convert>
void Decode3(std::string const& text, T (&out)[3], Convert convert) {
  std::string rest = Trim(text);
  for (int i = 0; i < 3; ++i) {
    out[i] = convert(rest.c_str());
    if (!rest.empty()) {
      const auto comma = rest.find(',');
      if (comma != std::string::npos) rest = Trim(rest.substr(comma + 1));
    }
  }
}

}  // namespace

VECTOR3<float, float, float> ItemLoader::DecodeFloat3(std::string const& text) {
  float v[3];
  Decode3(text, v, [](char const* s) { return std::strtof(s, nullptr); });
  return {v[0], v[1], v[2]};
}

VECTOR3<long, long, long> ItemLoader::DecodeLong3(std::string const& text) {
  long v[3];
  Decode3(text, v, [](char const* s) { return static_cast<long>(std::strtoll(s, nullptr, 10)); });
  return {v[0], v[1], v[2]};
}

VECTOR3<unsigned char, unsigned char, unsigned char> ItemLoader::DecodeUchar3(std::string const& text) {
  unsigned char v[3];
  Decode3(text, v, [](char const* s) { return static_cast<unsigned char>(std::strtoul(s, nullptr, 10)); });
  return {v[0], v[1], v[2]};
}

VECTOR3<float, float, float> ItemLoader::DecodeColor(std::string const& text) {
  float v[3];
  Decode3(text, v, [](char const* s) {
    return static_cast<float>(static_cast<unsigned char>(std::strtoul(s, nullptr, 10)) / 255.0);
  });
  return {v[0], v[1], v[2]};
}
