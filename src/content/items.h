// Item definitions and their registry. "data/items.xml" (patched by the data modifications) is
// read in two passes at start-up: `ItemManager::Initialize1` builds every definition and the
// block, plant and ore tables; `ItemManager::Initialize2` runs the work that needs species.
//
// Contract for callers:
// - Definitions are created on the start-up thread only and never change afterwards; every
//   thread reads them, the registry and the tables without locks. They are shared through
//   `SharedPointer<Item const>` (atomic counts).
// - Everything a stack varies per copy lives in the stack (`InventoryItem_t`, content/inventory.h):
//   its 16-bit flag word, which the getters below take as argument, and its extra-data records.
// - Lookups answer an empty pointer for an identifier without a definition (and for 0); callers
//   test it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/crossplatform.h"
#include "common/math.h"
#include "content/modelvariation.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

class Ability;
class Buff;
class BuffTrigger;
struct InventoryItemData_t;  // InventoryItem_t::Data_t, the extra-data record base (content/inventory.h)
class InventoryItem_t;
class LootTable;
class Player_t;
class Talent_t;
class XOrShift_RNG_64;

class Item {
 public:
  enum EType : unsigned int {
    TYPE_UNDEFINED = 0,
    TYPE_BLOCK = 1,
    TYPE_FOOD = 2,
    TYPE_ARMOR = 3,
    TYPE_WEAPON = 4,
    TYPE_BAG = 5,
    TYPE_MODEL = 6,
    TYPE_RECIPE = 7,
    TYPE_ORE = 8,
    TYPE_PLANT = 9,
    TYPE_DEFAULT = 10,
    TYPE_MATTER_MANIPULATOR = 11,
    TYPE_QUEST = 12,
    TYPE_HANG_GLIDER = 13,
    TYPE_FLASHLIGHT = 14,
    TYPE_POTION = 15,
    TYPE_SPACESHIP_MODULE = 16,
    TYPE_SPACESHIP = 17,
    TYPE_ITEM_UPGRADE = 18,
    TYPE_ABILITY_BOOK = 19,
    TYPE_BOOK = 20,
    TYPE_VEHICLE = 21,
  };

  enum EQuality : uint32_t {
    QUALITY_TRASH = 0,
    QUALITY_DEFAULT = 1,
    QUALITY_COMMON = 2,
    QUALITY_RARE = 3,
    QUALITY_EPIC = 4,
    QUALITY_LEGENDARY = 5,
    QUALITY_QUEST = 6,
  };

  // Answer of GetActionOnDrop: what the owner may do with a stack it no longer wants.
  enum EDropAction : uint32_t {
    DROP_ACTION_DESTROY_ONLY = 0,
    DROP_ACTION_DROP_ONLY = 1,
    DROP_ACTION_NONE = 2,
  };

  // One cooldown group of "data/items.xml".
  struct Cooldown_t {
    unsigned long m_ID = 0;
    std::string m_Name;
    unsigned int m_Cooldown = 0;  // milliseconds
  };

  // One option of an upgrade slot.
  struct UpgradeSlotDesc_t {
    double m_Probability = 1.0;
    std::string m_Name;
    unsigned int m_MinLevel = 0;
    unsigned int m_MaxLevel = 0xFFFFFFFFu;
    unsigned int m_MinItemLevel = 0;
    unsigned int m_MaxItemLevel = 0xFFFFFFFFu;

    // Whether the option suits the copy's minimum level and item level (bounds included).
    bool Matches(Item const& definition, InventoryItem_t& copy) const;
  };
  // (probability of the slot, its options)
  using UpgradeSlot_t = std::pair<double, std::vector<UpgradeSlotDesc_t>>;

  Item();
  Item(Item const&) = delete;
  Item& operator=(Item const&) = delete;
  virtual ~Item();

  // ---- virtual getters, in slot order ----
  virtual EQuality GetQuality(unsigned short flags) const = 0;
  virtual unsigned int GetItemLevel(unsigned short flags) const = 0;
  virtual unsigned int GetMinLevel(InventoryItem_t& stack) const = 0;
  virtual bool IsEnhanced(unsigned short flags) const;
  virtual bool IsTradeable(unsigned short flags, std::vector<std::unique_ptr<InventoryItemData_t const>> const& records,
                           unsigned long reserved) const;
  virtual bool BindOnEquip(unsigned short flags) const;
  virtual unsigned int GetActionOnDrop(Player_t const& player, InventoryItem_t& stack) const = 0;
  virtual EType GetType() const = 0;
  virtual unsigned short GetMaxStackSize() const = 0;
  virtual unsigned long GetSellPrice(unsigned short flags) const = 0;
  virtual bool IsSoulbound(unsigned short flags) const;
  virtual unsigned long GetDurability(unsigned short flags) const;
  virtual std::vector<std::string> const& GetRepairWith() const;
  virtual bool ForceFullVendorRefund() const;

  // Rolls the upgrade slots of a new copy into its extra data; the copy's flag word must be final.
  void GetUpgradeSlots(InventoryItem_t& copy, XOrShift_RNG_64& rng) const;

  static std::string GetTypeAsString(EType type);
  static std::string GetQualityAsString(EQuality quality);

  unsigned long GetID() const { return m_ID; }
  std::string const& GetName() const { return m_Name; }

  static std::vector<std::string> const EmptyRepairWith;

  unsigned long m_ID = 0;
  std::string m_Name;                       // "ITEM_" + the data file's Name
  SharedPointer<Ability const> m_UseAbility;
  SharedPointer<Buff const> m_UseBuff;
  unsigned int m_NumStacks = 1;
  bool m_BindOnPickup = false;
  unsigned long m_Unique = 0;
  unsigned long m_UniqueID = 0;
  unsigned long m_Cooldown = 0;             // key of ItemManager::Cooldowns, 0 none
  std::map<std::string, unsigned long> m_Repairs;
  std::vector<UpgradeSlot_t> m_UpgradeSlots;
};

class ItemBlock : public Item {
 public:
  enum EBlockType : uint32_t {
    BLOCK_SOLID = 0x20000000u,
    BLOCK_LIQUID = 0x40000000u,
    BLOCK_TRANSPARENT = 0x60000000u,
    BLOCK_SEMI_TRANSPARENT = 0x80000000u,
    BLOCK_COVER = 0xA0000000u,
    BLOCK_NONE = 0xE0000000u,
  };

  EQuality GetQuality(unsigned short flags) const override;
  unsigned int GetItemLevel(unsigned short flags) const override;
  unsigned int GetMinLevel(InventoryItem_t& stack) const override;
  unsigned int GetActionOnDrop(Player_t const& player, InventoryItem_t& stack) const override;
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;
  unsigned long GetSellPrice(unsigned short flags) const override;

  // The terrain block value of this block (category bits and block number).
  uint32_t GetBlockValue() const { return uint32_t(m_BlockType) | m_BlockID; }

  unsigned short m_BlockID = 0;
  EBlockType m_BlockType = BLOCK_NONE;
  unsigned long m_GroundType = 0;
  EQuality m_Quality = QUALITY_TRASH;
  unsigned long m_SellPrice = 0;
};

class ItemBlockSolid : public ItemBlock {
 public:
  bool CanContainOre() const { return m_CanContainOre; }

  bool m_CanContainOre = false;
  bool m_AllowRotation = false;
};

class ItemBlockLiquid : public ItemBlock {
 public:
  double GetDamageAmount() const { return m_DamageAmount; }

  unsigned char m_Opacity = 128;
  unsigned short m_FreezingTemperature = 0;
  unsigned long m_FreezingItem = 0;
  double m_DamageAmount = 0.0;
  std::string m_DamageType;
};

class ItemBlockTransparent : public ItemBlock {
 public:
  enum ETransparentBlockType : int32_t { TRANSPARENT_ORDINARY = 0, TRANSPARENT_LEAVES = 1 };

  unsigned char m_Opacity = 128;
  ETransparentBlockType m_TransparentType = TRANSPARENT_ORDINARY;
};

class ItemBlockSemiTransparent : public ItemBlock {
 public:
  unsigned char m_Opacity = 128;
};

class ItemBlockCover : public ItemBlock {};

class ItemPlant : public Item {
 public:
  EQuality GetQuality(unsigned short flags) const override;
  unsigned int GetItemLevel(unsigned short flags) const override;
  unsigned int GetMinLevel(InventoryItem_t& stack) const override;
  unsigned int GetActionOnDrop(Player_t const& player, InventoryItem_t& stack) const override;
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;
  unsigned long GetSellPrice(unsigned short flags) const override;

  // Height of a new plant for a uniform draw x in [0, 1).
  unsigned short GetHeight(double x) const;

  unsigned short m_PlantID = 0;
  bool m_GenerateInLiquid = false;
  short m_MinDistanceFromSurface = -32768;
  bool m_AllowOverlap = false;
  std::vector<std::pair<double, unsigned short>> m_HeightDistribution;  // (weight, height)
  EQuality m_Quality = QUALITY_TRASH;
  unsigned long m_SellPrice = 0;
};

class ItemDefault : public Item {
 public:
  EQuality GetQuality(unsigned short flags) const override;
  unsigned int GetItemLevel(unsigned short flags) const override;
  unsigned int GetMinLevel(InventoryItem_t& stack) const override;
  unsigned int GetActionOnDrop(Player_t const& player, InventoryItem_t& stack) const override;
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;
  unsigned long GetSellPrice(unsigned short flags) const override;
  unsigned long GetDurability(unsigned short flags) const override;
  std::vector<std::string> const& GetRepairWith() const override;

  unsigned long m_Durability = 0;
  std::vector<std::string> m_RepairWith;
  EQuality m_Quality = QUALITY_TRASH;
  unsigned int m_MinLevel = 0;
  unsigned long m_SellPrice = 0;
};

class ItemFood : public ItemDefault {
 public:
  enum ERegenerationType : int32_t { REGENERATION_NONE = 0, REGENERATION_ABSOLUTE = 1, REGENERATION_PERCENT = 2 };

  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;

  unsigned long GetRestoredHealthPerTick(unsigned short level, unsigned int reserved) const;
  unsigned long GetRestoredManaPerTick(unsigned short level, unsigned int reserved) const;
  unsigned long GetRestoredHungerPerTick() const;

  float m_Health = 0.0f;
  float m_Mana = 0.0f;
  float m_Hunger = 0.0f;
  ERegenerationType m_HealthType = REGENERATION_NONE;
  ERegenerationType m_ManaType = REGENERATION_NONE;
  ERegenerationType m_HungerType = REGENERATION_NONE;
  unsigned int m_TickInterval = 1000;
  unsigned int m_TickCount = 25;
  unsigned short m_StackSize = 64;
};

class ItemPotion : public ItemDefault {
 public:
  enum ERegenerationType : int32_t { REGENERATION_NONE = 0, REGENERATION_ABSOLUTE = 1, REGENERATION_PERCENT = 2 };

  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;

  unsigned long GetRestoredHealth(unsigned short level) const;
  unsigned long GetRestoredMana(unsigned short level) const;
  unsigned long GetRestoredHunger() const;

  float m_Health = 0.0f;
  float m_Mana = 0.0f;
  float m_Hunger = 0.0f;
  ERegenerationType m_HealthType = REGENERATION_NONE;
  ERegenerationType m_ManaType = REGENERATION_NONE;
  ERegenerationType m_HungerType = REGENERATION_NONE;
  unsigned char m_MaxLevel = 50;
};

class ItemQuest : public ItemDefault {
 public:
  ItemQuest();
  unsigned int GetActionOnDrop(Player_t const& player, InventoryItem_t& stack) const override;
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;
  bool IsSoulbound(unsigned short flags) const override;

  unsigned short m_StackSize = 1024;
};

class ItemBag : public ItemDefault {
 public:
  enum EBagType : int32_t { BAG_GENERAL = 0, BAG_BLOCKS = 1 };

  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;

  EBagType m_BagType = BAG_GENERAL;
  unsigned int m_MaxItems = 0;
};

class ItemOre : public ItemDefault {
 public:
  unsigned int GetItemLevel(unsigned short flags) const override;
  EType GetType() const override;

  unsigned char GetOreID() const { return m_OreID; }

  unsigned char m_OreID = 0;
  unsigned int m_ItemLevel = 0;
};

class ItemMatterManipulator : public ItemDefault {
 public:
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;
};

class ItemHangGlider : public ItemDefault {
 public:
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;

  double m_MaxFallingSpeed = 1.0;
};

class ItemFlashlight : public ItemDefault {
 public:
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;
};

class ItemAbilityBook : public ItemDefault {
 public:
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;

  unsigned long m_AbilityID = 0;
};

class ItemBook : public ItemDefault {
 public:
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;
};

class ItemRecipe : public ItemDefault {
 public:
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;

  unsigned long m_RecipeID = 0;
};

class ItemVehicle : public ItemDefault {
 public:
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;

  unsigned long m_VehicleType = ~0UL;
};

class ItemSpaceship : public ItemDefault {
 public:
  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;
  bool ForceFullVendorRefund() const override;

  unsigned long m_ShipType = ~0UL;
};

class ItemSpaceshipModule : public ItemDefault {
 public:
  class AbilityInfo_t {
   public:
    explicit AbilityInfo_t(std::string name) : m_Name(std::move(name)) {}
    virtual bool IsLearned() const;
    virtual ~AbilityInfo_t();

    std::string m_Name;
  };

  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;

  std::vector<std::unique_ptr<AbilityInfo_t>> m_Abilities;
  std::vector<std::string> m_Slots;
};

// A placeable model: containers, growing plants, machines, NPC spawners.
class ItemModel : public ItemDefault {
 public:
  // What interacting with models of one model type does.
  struct InteractionDesc_t {
    int32_t m_InteractionType = 0;  // 0 none, 1 spaceship, 2 teleporter
    std::string m_StartLua;
    std::string m_EndLua;
  };

  // One character spawned with a placed model.
  struct NPCSpawnDesc_t {
    VECTOR3<float, float, float> m_Position;
    unsigned char m_Rotation = 0;  // quarter turns
    unsigned long m_Species = 0;
    unsigned long m_Faction = 0;
    unsigned long m_Flags = 0;
    unsigned long m_AI = 0xFFFFFFFFul;
    signed char m_LevelOffset = 0;
    double m_HealthFactor = 1.0;
    std::array<unsigned char, 32> m_Variation{};  // variation data and mask, filled by the second pass
  };

  enum ELuaTrigger : int32_t { LUA_TRIGGER_NONE = 0 };

  // (count, probability) alternatives of one loot entry.
  using LootCounts_t = std::vector<std::pair<unsigned short, double>>;

  // Activation flag bits.
  static constexpr unsigned char ACTIVATION_PLAYER = 0x01;
  static constexpr unsigned char ACTIVATION_ALLOW_SIGNAL = 0x02;
  static constexpr unsigned char ACTIVATION_TOGGLE_ON_SIGNAL = 0x04;
  static constexpr unsigned char ACTIVATION_CAN_BE_ACTIVATED = 0x08;
  static constexpr unsigned char ACTIVATION_CHANGE_BY_ACTIVATION = 0x10;

  ItemModel();
  ~ItemModel() override;

  EType GetType() const override;
  unsigned short GetMaxStackSize() const override;

  std::string const& GetFileName() const { return m_FileName; }
  unsigned short GetStorageSize() const { return m_StorageSize; }
  unsigned short GetRandomStateCount() const { return m_RandomStateCount; }
  unsigned char GetActivationFlags() const { return m_ActivationFlags; }
  // Bit 0: players may activate the model.
  unsigned char GetInteractionFlags() const { return m_ActivationFlags & ACTIVATION_PLAYER; }
  unsigned char GetInteractionSpots() const { return m_InteractionSpots; }
  unsigned char GetGrowthStageCount() const { return m_GrowthStageCount; }
  std::vector<ModelVariationSlot> const& GetVariationSlots() const { return m_VariationSlots; }

  // Reads one "modelInteraction" element into ModelInteractionsByType.
  static void InitializeModelInteraction(pugi::xml_node const& node);
  // Reads one model item element, registers it and queues its second-pass work.
  static void ReadModelItem(pugi::xml_node const& element, std::string const& name, unsigned long id, EQuality quality,
                            unsigned int minLevel, unsigned long sellPrice,
                            std::map<std::string, unsigned long> const& repairs,
                            std::map<std::string, pugi::xml_node> const& variationData);
  static std::map<std::string, InteractionDesc_t> ModelInteractionsByType;

  std::string m_FileName;
  std::string m_ModelType;
  unsigned short m_StackSize = 64;
  std::vector<ModelVariationSlot> m_VariationSlots;
  unsigned char m_ActivationFlags = 0;
  unsigned char m_GrowthStageCount = 0;
  double m_GrowthFactor = 1.0;
  double m_SeedProbability = 1.0;
  std::vector<std::pair<unsigned long, LootCounts_t>> m_HarvestingLoot;
  unsigned char m_InteractionSpots = 1;
  unsigned short m_StorageSize = 0;
  std::vector<std::pair<SharedPointer<LootTable const>, LootCounts_t>> m_StorageLoot;
  unsigned char m_PlantFlags = 0;
  short m_MinDistanceFromSurface = -32768;
  unsigned short m_RandomStateCount = 0;
  std::vector<NPCSpawnDesc_t> m_NPCSpawns;
  std::map<ELuaTrigger, std::string> m_LuaTriggers;
  unsigned int m_DeactivateAfter = 0;
  bool m_DisableRotation = false;
  bool m_AllowPlantOverlap = false;
  bool m_AllowShiftedPlacement = false;
  unsigned long m_GroundType = 0;
};

// Reads a model element's last "fileName" text and its variation slots.
void LoadItemModelInfo(pugi::xml_node const& node, std::vector<ModelVariationSlot>& slots, std::string& fileName,
                       std::map<std::string, pugi::xml_node> const& variationData);

// ---- Equipment ---------------------------------------------------------------------------------

class ItemEquipable : public ItemDefault {
 public:
  // What an equipped item or an item upgrade does on one event; read by LoadEventAction.
  struct EventAction_t {
    std::vector<std::pair<BuffTrigger, SharedPointer<Buff const>>> m_BuffTriggers;
    bool m_IsPercent = false;
    float m_Value = 0.0f;
    float m_LevelScaling = 1.0f;
    unsigned int m_MaxLevel = 0xFFFFFFFFu;
    std::string m_Script;

    EventAction_t();
    EventAction_t(EventAction_t const&);
    EventAction_t& operator=(EventAction_t const&);
    ~EventAction_t();
  };

  ~ItemEquipable() override;

  // Reads one "modifier" element into the event actions (first entry of an event name stays).
  static void LoadEventAction(pugi::xml_node const& node, std::map<std::string, EventAction_t>& actions);

  std::map<std::string, EventAction_t> m_EventActions;
};

class ItemUpgrade : public ItemEquipable {
 public:
  struct SlotDesc_t {
    unsigned int m_MinLevel = 0;
    unsigned int m_MaxLevel = 0xFFFFFFFFu;
  };

  ItemUpgrade();
  unsigned int GetMinLevel(InventoryItem_t& stack) const override;
  EType GetType() const override;
  bool IsSoulbound(unsigned short flags) const override;

  std::map<std::string, SlotDesc_t> m_Slots;
};

class ItemEquipment : public ItemEquipable {
 public:
  enum EItemSource : uint32_t { SOURCE_0 = 0, SOURCE_1 = 1, SOURCE_2 = 2, SOURCE_3 = 3 };

  // Flag word layout.
  static constexpr unsigned short FLAG_ENHANCEMENT_MASK = 0x0007;
  static constexpr unsigned short FLAG_LEVEL50 = 0x1000;
  static constexpr unsigned short FLAG_BOUND = 0x8000;

  ItemEquipment();

  EQuality GetQuality(unsigned short flags) const override;
  unsigned int GetItemLevel(unsigned short flags) const override;
  unsigned int GetMinLevel(InventoryItem_t& stack) const override;
  bool IsEnhanced(unsigned short flags) const override;
  bool BindOnEquip(unsigned short flags) const override;
  unsigned int GetActionOnDrop(Player_t const& player, InventoryItem_t& stack) const override;
  unsigned short GetMaxStackSize() const override;
  bool IsSoulbound(unsigned short flags) const override;

  virtual unsigned int GetMainStatAmount(unsigned short flags) const = 0;
  virtual unsigned int GetSecondStatAmount(unsigned short flags) const = 0;
  virtual bool HasMainStat(std::string const& name) const = 0;
  virtual std::string const& GetMainStatName() const = 0;
  virtual unsigned int GetStamina(unsigned short flags) const = 0;

  // The named secondary stat of a copy: 0 without an entry, else the second stat amount times its factor.
  unsigned long GetSecondStatAmount(std::string const& stat, unsigned short flags) const;

  // Enhancement level 0 to 5 for a uniform draw x in [0, 1); bit 0 of the bonus value raises the chance.
  static unsigned char GetEnhancementLevel(double x, unsigned char bonus);
  // The level a copy was made for (1 to 64, or 50 in the level-50 form).
  static unsigned int GetLevelOfFlags(unsigned short flags);
  // The item-level base values of the formulas.
  static unsigned int GetBaseValue(unsigned int itemLevel);
  static unsigned int GetDurabilityBase(unsigned int itemLevel);

  // Fills the secondary stat table.
  static void Initialize();
  // Secondary stat name -> (value at rating 0, range that a rising rating approaches).
  static std::map<std::string, std::pair<double, double>> SecondaryStatFactors;
  // Every stat name that a secondary stat or an equipment item names.
  static std::unordered_set<std::string> AllStatNames;

  std::unordered_map<std::string, double> m_Stats;
  std::unordered_set<std::string> m_AbilityNames;
};

class ItemArmor : public ItemEquipment {
 public:
  enum EArmorType : uint32_t {
    ARMOR_HEAD = 0,
    ARMOR_CHEST = 1,
    ARMOR_LEGS = 2,
    ARMOR_FEET = 3,
    ARMOR_FINGER = 4,
    ARMOR_NECK = 5,
    ARMOR_TRINKET = 6,
  };

  // One entry of "data/armortypes.xml".
  struct ArmorMaterial_t {
    std::string m_Name;
    std::string m_MainStat;
    double m_ArmorFactor = 1.0;
    std::vector<std::string> m_RepairWith;
    bool m_HasStamina = true;
    bool m_HasMainStat = true;
  };

  EType GetType() const override;
  unsigned long GetSellPrice(unsigned short flags) const override;
  unsigned long GetDurability(unsigned short flags) const override;
  unsigned int GetMainStatAmount(unsigned short flags) const override;
  unsigned int GetSecondStatAmount(unsigned short flags) const override;
  bool HasMainStat(std::string const& name) const override;
  std::string const& GetMainStatName() const override;
  unsigned int GetStamina(unsigned short flags) const override;
  using ItemEquipment::GetSecondStatAmount;

  // Loads "data/armortypes.xml".
  static void Initialize();
  static std::map<std::string, ArmorMaterial_t> ArmorMaterials;
  static std::vector<ArmorMaterial_t const*> ArmorMaterialsIndices;  // registration order

  EArmorType m_Slot = ARMOR_HEAD;
  ArmorMaterial_t const* m_Material = nullptr;
};

class ItemWeapon : public ItemEquipment {
 public:
  // One entry of "data/weapontypes.xml".
  struct WeaponType_t {
    enum EHand : uint32_t { HAND_MAIN = 0, HAND_OFF = 1, HAND_ONE = 2, HAND_TWO = 3, HAND_NONE = 4 };

    class AbilityInfo_t {
     public:
      explicit AbilityInfo_t(unsigned long abilityId) : m_AbilityID(abilityId) {}
      virtual bool IsLearned(unsigned char weaponLevel, std::map<unsigned long, unsigned char> const& talents,
                             std::unordered_set<unsigned long> const& learned) const = 0;
      virtual ~AbilityInfo_t();
      virtual bool CanBeTaught() const;

      unsigned long m_AbilityID = 0;
    };

    WeaponType_t();
    WeaponType_t(WeaponType_t&&) noexcept;
    WeaponType_t& operator=(WeaponType_t&&) noexcept;
    ~WeaponType_t();

    std::string m_Name;
    std::string m_MainStat;
    std::string m_Role;
    bool m_Ranged = false;
    std::vector<std::unique_ptr<AbilityInfo_t>> m_Abilities;
    std::vector<std::unique_ptr<AbilityInfo_t>> m_OffhandAbilities;  // learned by level
    std::vector<SharedPointer<Talent_t const>> m_Talents;
    std::vector<std::string> m_RepairWith;
    std::map<std::string, unsigned long> m_FollowerLimits;
    uint32_t m_Hand = HAND_NONE;
    unsigned long m_Index = 0;  // position in WeaponTypesIndices
  };

  EType GetType() const override;
  unsigned long GetSellPrice(unsigned short flags) const override;
  unsigned long GetDurability(unsigned short flags) const override;
  unsigned int GetMainStatAmount(unsigned short flags) const override;
  unsigned int GetSecondStatAmount(unsigned short flags) const override;
  bool HasMainStat(std::string const& name) const override;
  std::string const& GetMainStatName() const override;
  unsigned int GetStamina(unsigned short flags) const override;
  using ItemEquipment::GetSecondStatAmount;

  // Loads "data/weapontypes.xml".
  static void Initialize();
  static std::map<std::string, WeaponType_t> WeaponTypes;
  static std::vector<WeaponType_t const*> WeaponTypesIndices;  // registration order; packets name types by position

  WeaponType_t const* m_WeaponType = nullptr;
};

class AbilityInfoLearnedByLevel : public ItemWeapon::WeaponType_t::AbilityInfo_t {
 public:
  AbilityInfoLearnedByLevel(unsigned long abilityId, unsigned char minLevel)
      : AbilityInfo_t(abilityId), m_MinLevel(minLevel) {}
  bool IsLearned(unsigned char weaponLevel, std::map<unsigned long, unsigned char> const& talents,
                 std::unordered_set<unsigned long> const& learned) const override;
  unsigned char m_MinLevel = 0;
};

class AbilityInfoLearnedByTalent : public ItemWeapon::WeaponType_t::AbilityInfo_t {
 public:
  AbilityInfoLearnedByTalent(unsigned long abilityId, SharedPointer<Talent_t const> talent);
  ~AbilityInfoLearnedByTalent() override;
  bool IsLearned(unsigned char weaponLevel, std::map<unsigned long, unsigned char> const& talents,
                 std::unordered_set<unsigned long> const& learned) const override;
  SharedPointer<Talent_t const> m_Talent;
};

class AbilityInfoLearnedByOther : public ItemWeapon::WeaponType_t::AbilityInfo_t {
 public:
  AbilityInfoLearnedByOther(unsigned long abilityId, unsigned char minLevel)
      : AbilityInfo_t(abilityId), m_MinLevel(minLevel) {}
  bool IsLearned(unsigned char weaponLevel, std::map<unsigned long, unsigned char> const& talents,
                 std::unordered_set<unsigned long> const& learned) const override;
  unsigned char m_MinLevel = 0;
};

class AbilityInfoLearnedByTeacher : public AbilityInfoLearnedByOther {
 public:
  using AbilityInfoLearnedByOther::AbilityInfoLearnedByOther;
  bool CanBeTaught() const override;
};

// ---- Registry ----------------------------------------------------------------------------------

class ItemManager {
 public:
  struct GroundType_t {
    std::string m_Name;
    std::string m_CapitalizedName;
    std::string m_SpeedFactorKey;
    std::string m_AirSpeedFactorKey;
    std::string m_SpeedOffsetKey;
    std::string m_AccelerationKey;
  };

  // Loads weapon types, armour types, secondary stats and "data/items.xml"; queues second-pass work.
  static void Initialize1();
  // Runs the queued second-pass work (after species) and frees the retained document.
  static void Initialize2();
  // Empties the item registry (the tables stay).
  static void Shutdown();
  // Folder of the item data files ("data/"; tests point it elsewhere).
  static std::string DataFolder;

  static SharedPointer<Item const> GetItem(unsigned long id);
  static SharedPointer<ItemBlock const> GetItemBlock(unsigned long id);
  static SharedPointer<ItemBag const> GetItemBag(unsigned long id);
  static unsigned long AddGroundType(std::string const& name);
  static long GetHealth(unsigned short level);
  static long GetMana(unsigned short level);
  static unsigned long GetHunger() { return 4000; }

  static std::unordered_map<unsigned long, SharedPointer<Item const>> Items;
  static std::array<SharedPointer<ItemBlockSolid const>, 1024> SolidBlocks;
  static std::array<SharedPointer<ItemBlockLiquid const>, 32> Liquids;
  static std::array<SharedPointer<ItemBlockTransparent const>, 256> TransparentBlocks;
  static std::array<SharedPointer<ItemBlockSemiTransparent const>, 256> SemiTransparentBlocks;
  static std::array<SharedPointer<ItemBlockCover const>, 32> CoverBlocks;
  static std::array<SharedPointer<ItemPlant const>, 256> Plants;
  static std::array<SharedPointer<ItemOre const>, 256> Ores;
  static std::map<std::string, unsigned long> GroundTypes;
  static std::vector<GroundType_t> GroundTypeNames;
  static GroundType_t const EmptyGroundType;
  static std::map<unsigned long, Item::Cooldown_t> Cooldowns;
  static pugi::xml_document doc;
  static std::vector<std::function<void()>> FunctionsOnInitialize2;
};

// Block or plant number for a new table entry: an explicit number reduced to the table's size, or
// for 65,535 the first free slot (logged at INFO). A full table answers NO_BLOCK_ID and logs an
// ERROR: the caller must not register the entry, since overwriting a slot would change the meaning
// of stored block values.
constexpr unsigned short NO_BLOCK_ID = 0xFFFF;
template <class T, std::size_t N>
unsigned short GetBlockID(std::array<SharedPointer<T const>, N> const& table, unsigned short requested,
                          unsigned long itemId, std::string const& label);

// Text syntax of vector attributes: three comma-separated components; a missing component repeats
// the last text that was converted.
class ItemLoader {
 public:
  static VECTOR3<float, float, float> DecodeFloat3(std::string const& text);
  static VECTOR3<long, long, long> DecodeLong3(std::string const& text);
  static VECTOR3<unsigned char, unsigned char, unsigned char> DecodeUchar3(std::string const& text);
  static VECTOR3<float, float, float> DecodeColor(std::string const& text);
  // The (weight, height) pairs of one plant "height" element.
  static std::vector<std::pair<double, unsigned short>> ReadHeightDistribution(pugi::xml_node const& element);
};
