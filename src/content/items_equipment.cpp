// Equipment: flag-word layout, item level, quality, armour and weapon values, enhancement roll and
// the weapon-type ability rules.
#include <cmath>
#include <limits>

#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "content/inventory.h"
#include "content/items.h"
#include "content/talentmanager.h"

namespace {

constexpr unsigned int EnhancementOf(unsigned short flags) { return flags & 7u; }
constexpr bool IsLevel50Form(unsigned short flags) { return (flags & ItemEquipment::FLAG_LEVEL50) != 0; }
constexpr unsigned int BonusOf(unsigned short flags) {
  return IsLevel50Form(flags) ? (flags >> 3) & 0xFFu : (flags >> 3) & 7u;
}
constexpr unsigned int SourceOf(unsigned short flags) { return (flags >> 13) & 3u; }
constexpr bool IsBound(unsigned short flags) { return (flags & ItemEquipment::FLAG_BOUND) != 0; }

// A double truncated towards zero into 32 bits (the low bits of the 64-bit integer).
unsigned int Low32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return 0xFFFFFFFFu;
  return static_cast<unsigned int>(static_cast<unsigned long>(value));
}

// x to the nearest integer, halves away from zero, kept in 32 bits.
unsigned int Round32(double value) { return Low32(std::round(value)); }

unsigned long Trunc64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<unsigned long>::max();
  return static_cast<unsigned long>(value);
}

// Per armour slot: sell price and durability, main stat, second stat, stamina (factors of the bases).
struct ArmorFactors_t {
  double m_Price;
  double m_Main;
  double m_Second;
  double m_Stamina;
};
constexpr ArmorFactors_t ArmorFactors[7] = {
    {0.14, 0.14, 0.12, 0.17}, {0.2, 0.2, 0.18, 0.24}, {0.16, 0.16, 0.14, 0.19}, {0.08, 0.08, 0.06, 0.1},
    {0.05, 0.05, 0.09, 0.0},  {0.08, 0.08, 0.12, 0.0}, {0.1, 0.05, 0.09, 0.05},
};

}  // namespace

// ---- ItemEquipable and ItemUpgrade --------------------------------------------------------------

ItemEquipable::EventAction_t::EventAction_t() = default;
ItemEquipable::EventAction_t::EventAction_t(EventAction_t const&) = default;
ItemEquipable::EventAction_t& ItemEquipable::EventAction_t::operator=(EventAction_t const&) = default;
ItemEquipable::EventAction_t::~EventAction_t() = default;
ItemEquipable::~ItemEquipable() = default;

ItemUpgrade::ItemUpgrade() { m_MinLevel = 1; }

unsigned int ItemUpgrade::GetMinLevel(InventoryItem_t&) const { return m_MinLevel; }
Item::EType ItemUpgrade::GetType() const { return TYPE_ITEM_UPGRADE; }
bool ItemUpgrade::IsSoulbound(unsigned short flags) const { return IsBound(flags) || m_BindOnPickup; }

// ---- ItemEquipment ------------------------------------------------------------------------------

std::map<std::string, std::pair<double, double>> ItemEquipment::SecondaryStatFactors;
std::unordered_set<std::string> ItemEquipment::AllStatNames;

ItemEquipment::ItemEquipment() { m_Quality = QUALITY_COMMON; }

unsigned int ItemEquipment::GetLevelOfFlags(unsigned short flags) {
  return IsLevel50Form(flags) ? 50u : ((flags >> 6) & 0x3Fu) + 1u;
}

unsigned int ItemEquipment::GetItemLevel(unsigned short flags) const {
  const unsigned int e = EnhancementOf(flags);
  const unsigned int steps = BonusOf(flags) >> 1;
  const unsigned int s = SourceOf(flags);
  if (IsLevel50Form(flags)) return 250 + 5 * (e + steps) + 15 * s;
  return 5 * (1 + e + steps + ((flags >> 6) & 0x3Fu)) + 15 * s;
}

unsigned int ItemEquipment::GetMinLevel(InventoryItem_t& stack) const {
  unsigned int level = GetLevelOfFlags(stack.GetFlags());
  for (auto const& record : stack.GetParsedData()) {
    if (record->GetType() != InventoryItem_t::DATA_UPGRADE) continue;
    auto const& upgrade = static_cast<InventoryItemUpgrade const&>(*record);
    SharedPointer<Item const> const& inserted = upgrade.m_Item.GetItem();
    if (!inserted || inserted->GetType() != TYPE_ITEM_UPGRADE) continue;
    auto const& slots = static_cast<ItemUpgrade const&>(*inserted).m_Slots;
    const auto slot = slots.find(upgrade.m_Name);
    if (slot != slots.end() && slot->second.m_MinLevel > level) level = slot->second.m_MinLevel;
  }
  return level;
}

Item::EQuality ItemEquipment::GetQuality(unsigned short flags) const {
  if (GetMainStatAmount(flags) == 0 && GetStamina(flags) == 0 && m_Stats.empty() && m_AbilityNames.empty() &&
      m_EventActions.empty())
    return QUALITY_DEFAULT;
  const unsigned long itemLevel = GetItemLevel(flags);
  const unsigned long level = GetLevelOfFlags(flags);
  if (itemLevel >= 5 * level + 75) return QUALITY_LEGENDARY;
  if (itemLevel >= 5 * level + 25) return QUALITY_EPIC;
  if (itemLevel >= 5 * level + 5) return QUALITY_RARE;
  return QUALITY_COMMON;
}

bool ItemEquipment::IsEnhanced(unsigned short flags) const { return EnhancementOf(flags) != 0; }

bool ItemEquipment::BindOnEquip(unsigned short flags) const {
  return GetQuality(flags) == QUALITY_DEFAULT ? m_BindOnPickup : true;
}

unsigned int ItemEquipment::GetActionOnDrop(Player_t const&, InventoryItem_t& stack) const {
  return IsBound(stack.GetFlags()) ? DROP_ACTION_DESTROY_ONLY : DROP_ACTION_DROP_ONLY;
}

unsigned short ItemEquipment::GetMaxStackSize() const { return 1; }

bool ItemEquipment::IsSoulbound(unsigned short flags) const {
  if (GetQuality(flags) != QUALITY_DEFAULT && IsBound(flags)) return true;
  return m_BindOnPickup;
}

unsigned long ItemEquipment::GetSecondStatAmount(std::string const& stat, unsigned short flags) const {
  const auto found = m_Stats.find(stat);
  if (found == m_Stats.end()) return 0;
  return Trunc64(static_cast<double>(GetSecondStatAmount(flags)) * found->second);
}

unsigned char ItemEquipment::GetEnhancementLevel(double x, unsigned char bonus) {
  const double first = 0.1 + 0.5 * (bonus & 1);
  if (x < first) return 1;
  x -= first;
  double threshold = 0.05;
  for (unsigned char level = 2; level <= 5; ++level) {
    if (x < threshold) return level;
    x -= threshold;
    threshold *= 0.5;
  }
  return 0;
}

unsigned int ItemEquipment::GetBaseValue(unsigned int itemLevel) {
  return Low32(std::pow(1.015, static_cast<double>(itemLevel) - 1.0) * 100.0);
}

unsigned int ItemEquipment::GetDurabilityBase(unsigned int itemLevel) {
  const double above = static_cast<double>(std::max(itemLevel, 250u)) - 250.0;
  return Low32(std::pow(1.015, above) * 200.0);
}

// ---- ItemArmor ----------------------------------------------------------------------------------

std::map<std::string, ItemArmor::ArmorMaterial_t> ItemArmor::ArmorMaterials;
std::vector<ItemArmor::ArmorMaterial_t const*> ItemArmor::ArmorMaterialsIndices;

Item::EType ItemArmor::GetType() const { return TYPE_ARMOR; }

unsigned long ItemArmor::GetSellPrice(unsigned short flags) const {
  if (m_Slot > ARMOR_TRINKET) return 0;
  return Trunc64(GetBaseValue(GetItemLevel(flags)) * ArmorFactors[m_Slot].m_Price);
}

unsigned long ItemArmor::GetDurability(unsigned short flags) const {
  if (m_Slot > ARMOR_TRINKET) return 0;
  const EQuality quality = GetQuality(flags);
  if (quality == QUALITY_TRASH || quality == QUALITY_DEFAULT) return 0;
  return Trunc64(GetDurabilityBase(GetItemLevel(flags)) * ArmorFactors[m_Slot].m_Price);
}

unsigned int ItemArmor::GetMainStatAmount(unsigned short flags) const {
  if (m_Slot > ARMOR_TRINKET || m_Material == nullptr || !m_Material->m_HasMainStat) return 0;
  return Low32(GetBaseValue(GetItemLevel(flags)) * ArmorFactors[m_Slot].m_Main);
}

unsigned int ItemArmor::GetSecondStatAmount(unsigned short flags) const {
  if (m_Slot > ARMOR_TRINKET) return 0;
  return Low32(GetBaseValue(GetItemLevel(flags)) * ArmorFactors[m_Slot].m_Second);
}

bool ItemArmor::HasMainStat(std::string const& name) const {
  if (m_Slot == ARMOR_FINGER || m_Slot == ARMOR_NECK || m_Slot == ARMOR_TRINKET) return true;
  return m_Material != nullptr && name == m_Material->m_MainStat;
}

std::string const& ItemArmor::GetMainStatName() const {
  static std::string const none;
  return m_Material != nullptr ? m_Material->m_MainStat : none;
}

unsigned int ItemArmor::GetStamina(unsigned short flags) const {
  if (m_Slot > ARMOR_TRINKET || m_Material == nullptr || !m_Material->m_HasStamina) return 0;
  return Low32(GetBaseValue(GetItemLevel(flags)) * ArmorFactors[m_Slot].m_Stamina);
}

// ---- ItemWeapon ---------------------------------------------------------------------------------

std::map<std::string, ItemWeapon::WeaponType_t> ItemWeapon::WeaponTypes;
std::vector<ItemWeapon::WeaponType_t const*> ItemWeapon::WeaponTypesIndices;

ItemWeapon::WeaponType_t::WeaponType_t() = default;
ItemWeapon::WeaponType_t::WeaponType_t(WeaponType_t&&) noexcept = default;
ItemWeapon::WeaponType_t& ItemWeapon::WeaponType_t::operator=(WeaponType_t&&) noexcept = default;
ItemWeapon::WeaponType_t::~WeaponType_t() = default;
ItemWeapon::WeaponType_t::AbilityInfo_t::~AbilityInfo_t() = default;
bool ItemWeapon::WeaponType_t::AbilityInfo_t::CanBeTaught() const { return false; }

namespace {
unsigned int HandFactor(ItemWeapon::WeaponType_t const* type) {
  return type != nullptr && type->m_Hand == ItemWeapon::WeaponType_t::HAND_TWO ? 2u : 1u;
}
}  // namespace

Item::EType ItemWeapon::GetType() const { return TYPE_WEAPON; }

unsigned long ItemWeapon::GetSellPrice(unsigned short flags) const {
  return static_cast<unsigned long>(HandFactor(m_WeaponType)) * GetBaseValue(GetItemLevel(flags));
}

unsigned long ItemWeapon::GetDurability(unsigned short flags) const {
  const EQuality quality = GetQuality(flags);
  if (quality == QUALITY_TRASH || quality == QUALITY_DEFAULT) return 0;
  return static_cast<unsigned long>(HandFactor(m_WeaponType)) *
         Round32(GetDurabilityBase(GetItemLevel(flags)) * 0.5);
}

unsigned int ItemWeapon::GetMainStatAmount(unsigned short flags) const {
  return HandFactor(m_WeaponType) * Round32(GetBaseValue(GetItemLevel(flags)) * 0.12);
}

unsigned int ItemWeapon::GetSecondStatAmount(unsigned short flags) const {
  return HandFactor(m_WeaponType) * Round32(GetBaseValue(GetItemLevel(flags)) * 0.1);
}

bool ItemWeapon::HasMainStat(std::string const&) const { return true; }

std::string const& ItemWeapon::GetMainStatName() const {
  static std::string const none;
  return m_WeaponType != nullptr ? m_WeaponType->m_MainStat : none;
}

unsigned int ItemWeapon::GetStamina(unsigned short flags) const {
  return HandFactor(m_WeaponType) * Round32(GetBaseValue(GetItemLevel(flags)) * 0.15);
}

// ---- Weapon-type abilities ----------------------------------------------------------------------

bool AbilityInfoLearnedByLevel::IsLearned(unsigned char weaponLevel, std::map<unsigned long, unsigned char> const&,
                                          std::unordered_set<unsigned long> const&) const {
  return weaponLevel >= m_MinLevel;
}

AbilityInfoLearnedByTalent::AbilityInfoLearnedByTalent(unsigned long abilityId, SharedPointer<Talent_t const> talent)
    : AbilityInfo_t(abilityId), m_Talent(std::move(talent)) {}
AbilityInfoLearnedByTalent::~AbilityInfoLearnedByTalent() = default;

bool AbilityInfoLearnedByTalent::IsLearned(unsigned char, std::map<unsigned long, unsigned char> const& talents,
                                           std::unordered_set<unsigned long> const&) const {
  if (!m_Talent) return false;
  const auto found = talents.find(m_Talent->m_ID);
  return found != talents.end() && found->second != 0;
}

bool AbilityInfoLearnedByOther::IsLearned(unsigned char weaponLevel, std::map<unsigned long, unsigned char> const&,
                                          std::unordered_set<unsigned long> const& learned) const {
  return weaponLevel >= m_MinLevel && learned.count(m_AbilityID) != 0;
}

bool AbilityInfoLearnedByTeacher::CanBeTaught() const { return true; }
