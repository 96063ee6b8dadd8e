// Inventory items: `InventoryItem_t` is one stack as it lies in a slot, a container, a loot list or a
// trade, and its extra data is a byte string of typed records (durability, quest, upgrade slots,
// vendor refund, heroic access) that travels unchanged with it.
//
// Contract for callers:
// - `InventoryItem_t` is a plain value with no lock; the owner of a slot serialises access. Change
//   handlers run synchronously on the changing thread. A copy never takes the handlers of its source.
// - The definition pointer may be empty (an unknown item identifier from a file or a peer): every
//   use of it must test it.
// - Record byte form (all integers big-endian): records back to back, each a type byte and a body.
//   `ParseData` reads untrusted bytes: it never reads outside them, never allocates beyond what the
//   bytes can hold, and stops at an unknown type byte.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/crossplatform.h"
#include "common/serialization.h"
#include "content/items.h"
#include "quests/quest.h"

class Player_t;

// Base of the extra-data records (known as InventoryItem_t::Data_t).
struct InventoryItemData_t {
  virtual unsigned char GetType() const = 0;
  virtual unsigned char GetTypeForSerialization() const { return GetType(); }
  virtual unsigned long GetSerializedSize() const = 0;
  virtual Network::Buffer_t Serialize(Network::Buffer_t const& buffer) const = 0;
  virtual Network::CBuffer_t Deserialize(Network::CBuffer_t const& buffer) = 0;
  virtual ~InventoryItemData_t() = default;
  virtual bool IsValid(Player_t const& player) const;
};

class InventoryItem_t {
 public:
  using Data_t = InventoryItemData_t;
  using DataList_t = std::vector<std::unique_ptr<Data_t const>>;
  using Handler_t = std::function<void(InventoryItem_t&)>;

  // Record type bytes.
  static constexpr unsigned char DATA_QUEST_ID_SHORT = 0;
  static constexpr unsigned char DATA_DURABILITY = 1;
  static constexpr unsigned char DATA_VENDOR_REFUND = 2;
  static constexpr unsigned char DATA_QUEST_ID_AND_OBJECTIVE_SHORT = 3;
  static constexpr unsigned char DATA_UPGRADE = 4;
  static constexpr unsigned char DATA_QUEST_ID = 5;
  static constexpr unsigned char DATA_QUEST_ID_AND_OBJECTIVE = 6;
  static constexpr unsigned char DATA_HEROIC_DUNGEON_ACCESS = 7;

  InventoryItem_t();
  // A count of 0 or an identifier of 0 makes an empty slot (the data bytes and flag word are kept).
  InventoryItem_t(unsigned long id, std::vector<unsigned char> const& data, unsigned short flags, unsigned short count,
                  SharedPointer<Item const> const& definition);
  InventoryItem_t(InventoryItem_t const& other);
  InventoryItem_t(InventoryItem_t&& other) noexcept;
  // Both assignments keep this slot's handlers and call them afterwards.
  InventoryItem_t& operator=(InventoryItem_t const& other);
  InventoryItem_t& operator=(InventoryItem_t&& other) noexcept;
  ~InventoryItem_t();

  // Moves as many items as fit (max is the definition's stack size) from other into this stack.
  bool StackWith(InventoryItem_t& other, unsigned short max);
  // Takes n items off this stack; 0 or more than the count gives an empty slot and changes nothing.
  InventoryItem_t RemoveItems(unsigned short n);
  void HandleItemChanged();
  void AddEventHandler(unsigned long key, Handler_t handler);
  // Parsed records of the data bytes (parsed on first use).
  DataList_t const& GetParsedData();
  // Drops records that no longer hold for the player and rewrites the data bytes if any went.
  void Update(Player_t const& player);

  DataList_t ParseData() const;
  static std::vector<unsigned char> SerializeData(DataList_t const& records);

  // Replaces the data bytes and forgets the parsed records.
  void SetData(std::vector<unsigned char> data);
  void SetFlags(unsigned short flags) { m_Flags = flags; }

  unsigned long GetID() const { return m_ID; }
  std::vector<unsigned char> const& GetData() const { return m_Data; }
  unsigned short GetFlags() const { return m_Flags; }
  unsigned short GetCount() const { return m_Count; }
  SharedPointer<Item const> const& GetItem() const { return m_Item; }
  bool IsEmpty() const { return m_ID == 0; }

  // Byte form of an item inside a record: id (8), data length (8), data, flags (2), count (2).
  unsigned long GetSerializedSize() const { return 20 + m_Data.size(); }
  Network::Buffer_t Serialize(Network::Buffer_t const& buffer) const;
  // Reads an item in that form; the definition comes from the item registry.
  static Network::CBuffer_t Deserialize(Network::CBuffer_t const& buffer, InventoryItem_t& item);

 private:
  void Clear();

  unsigned long m_ID = 0;
  std::vector<unsigned char> m_Data;
  unsigned short m_Flags = 0;
  unsigned short m_Count = 0;
  SharedPointer<Item const> m_Item;
  DataList_t m_ParsedData;
  std::map<unsigned long, Handler_t> m_Handlers;
};

struct InventoryItemDurability : InventoryItemData_t {
  unsigned long m_Durability = 0;

  InventoryItemDurability() = default;
  explicit InventoryItemDurability(unsigned long durability) : m_Durability(durability) {}
  unsigned char GetType() const override { return InventoryItem_t::DATA_DURABILITY; }
  unsigned long GetSerializedSize() const override { return 8; }
  Network::Buffer_t Serialize(Network::Buffer_t const& buffer) const override;
  Network::CBuffer_t Deserialize(Network::CBuffer_t const& buffer) override;
};

struct InventoryItemVendorRefund : InventoryItemData_t {
  unsigned long m_RefundLimit = 0;  // play time in seconds
  unsigned long m_Buyer = 0;
  std::vector<InventoryItem_t> m_Items;
  std::map<std::string, unsigned long> m_Currencies;

  unsigned char GetType() const override { return InventoryItem_t::DATA_VENDOR_REFUND; }
  unsigned long GetSerializedSize() const override;
  Network::Buffer_t Serialize(Network::Buffer_t const& buffer) const override;
  Network::CBuffer_t Deserialize(Network::CBuffer_t const& buffer) override;
  bool IsValid(Player_t const& player) const override;
};

struct InventoryItemUpgrade : InventoryItemData_t {
  std::string m_Name;
  InventoryItem_t m_Item;

  InventoryItemUpgrade() = default;
  InventoryItemUpgrade(std::string name, InventoryItem_t item) : m_Name(std::move(name)), m_Item(std::move(item)) {}
  unsigned char GetType() const override { return InventoryItem_t::DATA_UPGRADE; }
  unsigned long GetSerializedSize() const override;
  Network::Buffer_t Serialize(Network::Buffer_t const& buffer) const override;
  Network::CBuffer_t Deserialize(Network::CBuffer_t const& buffer) override;
};

struct InventoryItemQuestID : InventoryItemData_t {
  QuestID_t m_Quest;
  bool m_ShortForm = false;  // used only while reading

  InventoryItemQuestID() = default;
  explicit InventoryItemQuestID(QuestID_t const& quest) : m_Quest(quest) {}
  unsigned char GetType() const override { return InventoryItem_t::DATA_QUEST_ID; }
  unsigned char GetTypeForSerialization() const override;
  unsigned long GetSerializedSize() const override;
  Network::Buffer_t Serialize(Network::Buffer_t const& buffer) const override;
  Network::CBuffer_t Deserialize(Network::CBuffer_t const& buffer) override;
};

struct InventoryItemQuestIDAndObjective : InventoryItemData_t {
  QuestID_t m_Quest;
  unsigned short m_Objective = 0;
  bool m_ShortForm = false;  // used only while reading

  InventoryItemQuestIDAndObjective() = default;
  InventoryItemQuestIDAndObjective(QuestID_t const& quest, unsigned short objective)
      : m_Quest(quest), m_Objective(objective) {}
  unsigned char GetType() const override { return InventoryItem_t::DATA_QUEST_ID_AND_OBJECTIVE; }
  unsigned char GetTypeForSerialization() const override;
  unsigned long GetSerializedSize() const override;
  Network::Buffer_t Serialize(Network::Buffer_t const& buffer) const override;
  Network::CBuffer_t Deserialize(Network::CBuffer_t const& buffer) override;
};

struct InventoryItemHeroicDungeonAccess : InventoryItemData_t {
  std::string m_Dungeon;
  unsigned short m_Value1 = 0;
  unsigned short m_Value2 = 0;
  unsigned char m_Value3 = 0;
  unsigned long m_Value4 = 0;
  unsigned long m_Value5 = 0;

  InventoryItemHeroicDungeonAccess() = default;
  // Loot makes it with third value 1 and first and second value 0; the last two become all ones.
  InventoryItemHeroicDungeonAccess(std::string dungeon, unsigned char third, unsigned short first,
                                   unsigned short second)
      : m_Dungeon(std::move(dungeon)), m_Value1(first), m_Value2(second), m_Value3(third), m_Value4(~0UL),
        m_Value5(~0UL) {}
  unsigned char GetType() const override { return InventoryItem_t::DATA_HEROIC_DUNGEON_ACCESS; }
  unsigned long GetSerializedSize() const override { return m_Dungeon.size() + 22; }
  Network::Buffer_t Serialize(Network::Buffer_t const& buffer) const override;
  Network::CBuffer_t Deserialize(Network::CBuffer_t const& buffer) override;
};
