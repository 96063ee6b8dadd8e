#include "content/inventory.h"

#include <cstring>

#include "characters/player.h"
#include "content/items.h"

// ---- InventoryItem_t: value semantics ------------------------------------------------------------

InventoryItem_t::InventoryItem_t() = default;

InventoryItem_t::InventoryItem_t(unsigned long id, std::vector<unsigned char> const& data, unsigned short flags,
                                 unsigned short count, SharedPointer<Item const> const& definition)
    : m_ID(count != 0 ? id : 0), m_Data(data), m_Flags(flags), m_Count(id != 0 ? count : 0) {
  if (id != 0 && count != 0) m_Item = definition;
}

InventoryItem_t::InventoryItem_t(InventoryItem_t const& other)
    : m_ID(other.m_ID), m_Data(other.m_Data), m_Flags(other.m_Flags), m_Count(other.m_Count), m_Item(other.m_Item) {}

InventoryItem_t::InventoryItem_t(InventoryItem_t&& other) noexcept
    : m_ID(other.m_ID),
      m_Data(std::move(other.m_Data)),
      m_Flags(other.m_Flags),
      m_Count(other.m_Count),
      m_Item(std::move(other.m_Item)),
      m_ParsedData(std::move(other.m_ParsedData)) {
  other.m_ID = 0;
  other.m_Flags = 0;
  other.m_Count = 0;
  other.m_Data.clear();
  other.m_ParsedData.clear();
}

InventoryItem_t& InventoryItem_t::operator=(InventoryItem_t const& other) {
  if (this != &other) {
    m_ID = other.m_ID;
    m_Data = other.m_Data;
    m_Flags = other.m_Flags;
    m_Count = other.m_Count;
    m_Item = other.m_Item;
    m_ParsedData.clear();
  }
  HandleItemChanged();
  return *this;
}

InventoryItem_t& InventoryItem_t::operator=(InventoryItem_t&& other) noexcept {
  if (this != &other) {
    m_ID = other.m_ID;
    m_Data = std::move(other.m_Data);
    m_Flags = other.m_Flags;
    m_Count = other.m_Count;
    m_Item = std::move(other.m_Item);
    m_ParsedData = std::move(other.m_ParsedData);
    other.m_ID = 0;
    other.m_Flags = 0;
    other.m_Count = 0;
    other.m_Data.clear();
    other.m_Item.Reset();
    other.m_ParsedData.clear();
  }
  HandleItemChanged();
  return *this;
}

InventoryItem_t::~InventoryItem_t() = default;

void InventoryItem_t::Clear() {
  m_ID = 0;
  m_Count = 0;
  m_Data.clear();
  m_Item.Reset();
  m_ParsedData.clear();
}

bool InventoryItem_t::StackWith(InventoryItem_t& other, unsigned short max) {
  if (m_ID != 0 && (m_ID != other.m_ID || m_Flags != other.m_Flags || m_Data != other.m_Data)) return false;
  if (max <= m_Count) return false;
  m_ID = other.m_ID;
  m_Item = other.m_Item;
  m_Flags = other.m_Flags;
  const unsigned int room = max - m_Count;
  const unsigned int moving = other.m_Count;
  if (moving > room) {
    other.m_Count = static_cast<unsigned short>(m_Count + moving - max);
    m_Count = max;
    m_Data = other.m_Data;
    m_ParsedData.clear();
  } else {
    m_Count = static_cast<unsigned short>(m_Count + moving);
    m_Data = std::move(other.m_Data);
    other.m_Data.clear();
    other.m_ID = 0;
    other.m_Count = 0;
    other.m_Item.Reset();
    other.m_ParsedData.clear();
  }
  HandleItemChanged();
  other.HandleItemChanged();
  return true;
}

InventoryItem_t InventoryItem_t::RemoveItems(unsigned short n) {
  if (n == 0 || n > m_Count) return InventoryItem_t();
  m_Count = static_cast<unsigned short>(m_Count - n);
  InventoryItem_t result(m_ID, m_Data, m_Flags, n, m_Item);
  if (m_Count == 0) Clear();
  HandleItemChanged();
  return result;
}

void InventoryItem_t::HandleItemChanged() {
  for (auto& [key, handler] : m_Handlers)
    if (handler) handler(*this);
}

void InventoryItem_t::AddEventHandler(unsigned long key, Handler_t handler) {
  if (!handler) return;  // a handler that holds nothing would only fail when called
  m_Handlers[key] = std::move(handler);
}

InventoryItem_t::DataList_t const& InventoryItem_t::GetParsedData() {
  if (m_ParsedData.empty() && !m_Data.empty()) m_ParsedData = ParseData();
  return m_ParsedData;
}

void InventoryItem_t::Update(Player_t const& player) {
  if (GetParsedData().empty()) return;
  bool removed = false;
  for (auto record = m_ParsedData.begin(); record != m_ParsedData.end();) {
    if ((*record)->IsValid(player)) {
      ++record;
      continue;
    }
    record = m_ParsedData.erase(record);
    removed = true;
  }
  if (removed) m_Data = SerializeData(m_ParsedData);
}

void InventoryItem_t::SetData(std::vector<unsigned char> data) {
  m_Data = std::move(data);
  m_ParsedData.clear();
}

// ---- Byte form -----------------------------------------------------------------------------------

namespace {

using Network::Buffer_t;
using Network::CBuffer_t;

Buffer_t WriteBytes(Buffer_t const& buffer, void const* bytes, unsigned long size) {
  if (size > buffer.m_Size) return buffer;
  if (size != 0) std::memcpy(buffer.m_Data, bytes, size);
  return Buffer_t(buffer.m_Data + size, buffer.m_Size - size);
}

// A name followed by one zero byte.
Buffer_t WriteName(Buffer_t const& buffer, std::string const& name) {
  if (name.size() + 1 > buffer.m_Size) return buffer;
  Buffer_t out = WriteBytes(buffer, name.data(), name.size());
  out.m_Data[0] = 0;
  return Buffer_t(out.m_Data + 1, out.m_Size - 1);
}

// The bytes up to the first zero byte that remains; nothing when no zero byte remains.
CBuffer_t ReadName(CBuffer_t const& buffer, std::string& name) {
  void const* zero = buffer.m_Size != 0 ? std::memchr(buffer.m_Data, 0, buffer.m_Size) : nullptr;
  if (zero == nullptr) return buffer;
  const unsigned long length = static_cast<unsigned char const*>(zero) - buffer.m_Data;
  name.assign(reinterpret_cast<char const*>(buffer.m_Data), length);
  return CBuffer_t(buffer.m_Data + length + 1, buffer.m_Size - length - 1);
}

}  // namespace

Network::Buffer_t InventoryItem_t::Serialize(Network::Buffer_t const& buffer) const {
  Buffer_t out = Network::Serialize(buffer, m_ID, static_cast<unsigned long>(m_Data.size()));
  out = WriteBytes(out, m_Data.data(), m_Data.size());
  return Network::Serialize(out, m_Flags, m_Count);
}

Network::CBuffer_t InventoryItem_t::Deserialize(Network::CBuffer_t const& buffer, InventoryItem_t& item) {
  unsigned long id = 0;
  unsigned long length = 0;
  unsigned short flags = 0;
  unsigned short count = 0;
  std::vector<unsigned char> data;
  CBuffer_t in = Network::Deserialize(buffer, id);
  in = Network::Deserialize(in, length);
  if (length <= in.m_Size) {
    data.assign(in.m_Data, in.m_Data + length);
    in = CBuffer_t(in.m_Data + length, in.m_Size - length);
  }
  in = Network::Deserialize(in, flags);
  in = Network::Deserialize(in, count);
  item = InventoryItem_t(id, data, flags, count, ItemManager::GetItem(id));
  return in;
}

std::vector<unsigned char> InventoryItem_t::SerializeData(DataList_t const& records) {
  unsigned long size = records.size();
  for (auto const& record : records) size += record->GetSerializedSize();
  std::vector<unsigned char> bytes(size, 0);
  Buffer_t out(bytes.data(), bytes.size());
  for (auto const& record : records) {
    out = Network::Serialize(out, record->GetTypeForSerialization());
    out = record->Serialize(out);
  }
  return bytes;
}

InventoryItem_t::DataList_t InventoryItem_t::ParseData() const {
  DataList_t records;
  CBuffer_t in(m_Data.data(), m_Data.size());
  while (in.m_Size != 0) {
    const unsigned char type = in.m_Data[0];
    std::unique_ptr<Data_t> record;
    switch (type) {
      case DATA_QUEST_ID_SHORT:
      case DATA_QUEST_ID: {
        auto* quest = new InventoryItemQuestID();
        quest->m_ShortForm = type == DATA_QUEST_ID_SHORT;
        record.reset(quest);
        break;
      }
      case DATA_DURABILITY:
        record.reset(new InventoryItemDurability());
        break;
      case DATA_VENDOR_REFUND:
        record.reset(new InventoryItemVendorRefund());
        break;
      case DATA_QUEST_ID_AND_OBJECTIVE_SHORT:
      case DATA_QUEST_ID_AND_OBJECTIVE: {
        auto* quest = new InventoryItemQuestIDAndObjective();
        quest->m_ShortForm = type == DATA_QUEST_ID_AND_OBJECTIVE_SHORT;
        record.reset(quest);
        break;
      }
      case DATA_UPGRADE:
        record.reset(new InventoryItemUpgrade());
        break;
      case DATA_HEROIC_DUNGEON_ACCESS:
        record.reset(new InventoryItemHeroicDungeonAccess());
        break;
      default:
        return records;
    }
    in = record->Deserialize(CBuffer_t(in.m_Data + 1, in.m_Size - 1));
    records.emplace_back(std::move(record));
  }
  return records;
}

bool InventoryItemData_t::IsValid(Player_t const&) const { return true; }

// ---- Records -------------------------------------------------------------------------------------

Network::Buffer_t InventoryItemDurability::Serialize(Network::Buffer_t const& buffer) const {
  return Network::Serialize(buffer, m_Durability);
}

Network::CBuffer_t InventoryItemDurability::Deserialize(Network::CBuffer_t const& buffer) {
  return Network::Deserialize(buffer, m_Durability);
}

unsigned long InventoryItemVendorRefund::GetSerializedSize() const {
  unsigned long size = 32;
  for (auto const& [name, amount] : m_Currencies) size += name.size() + 16;
  for (auto const& item : m_Items) size += item.GetSerializedSize();
  return size;
}

Network::Buffer_t InventoryItemVendorRefund::Serialize(Network::Buffer_t const& buffer) const {
  Buffer_t out = Network::Serialize(buffer, m_RefundLimit, m_Buyer, static_cast<unsigned long>(m_Currencies.size()),
                                    static_cast<unsigned long>(m_Items.size()));
  for (auto const& [name, amount] : m_Currencies) {
    out = Network::Serialize(out, static_cast<unsigned long>(name.size()));
    out = WriteBytes(out, name.data(), name.size());
    out = Network::Serialize(out, amount);
  }
  for (auto const& item : m_Items) out = item.Serialize(out);
  return out;
}

// The counts come from stored or foreign bytes: reading stops as soon as the bytes left cannot hold
// one more entry (a currency takes at least 16 bytes, an item 20), so a damaged count can neither
// allocate nor loop beyond the input.
Network::CBuffer_t InventoryItemVendorRefund::Deserialize(Network::CBuffer_t const& buffer) {
  unsigned long currencies = 0;
  unsigned long items = 0;
  CBuffer_t in = Network::Deserialize(buffer, m_RefundLimit);
  in = Network::Deserialize(in, m_Buyer);
  in = Network::Deserialize(in, currencies);
  in = Network::Deserialize(in, items);
  for (unsigned long i = 0; i < currencies && in.m_Size >= 16; ++i) {
    unsigned long length = 0;
    unsigned long amount = 0;
    std::string name;
    in = Network::Deserialize(in, length);
    if (length <= in.m_Size) {
      name.assign(reinterpret_cast<char const*>(in.m_Data), length);
      in = CBuffer_t(in.m_Data + length, in.m_Size - length);
    }
    in = Network::Deserialize(in, amount);
    m_Currencies.emplace(std::move(name), amount);
  }
  for (unsigned long i = 0; i < items && in.m_Size >= 20; ++i) {
    InventoryItem_t item;
    in = InventoryItem_t::Deserialize(in, item);
    m_Items.push_back(std::move(item));
  }
  return in;
}

bool InventoryItemVendorRefund::IsValid(Player_t const& player) const {
  LOCK lock(*player.GetDefaultMutex(), INFINITE);
  return m_RefundLimit >= player.GetPlayTime() && m_Buyer == player.GetID();
}

unsigned long InventoryItemUpgrade::GetSerializedSize() const { return m_Name.size() + 1 + m_Item.GetSerializedSize(); }

Network::Buffer_t InventoryItemUpgrade::Serialize(Network::Buffer_t const& buffer) const {
  return m_Item.Serialize(WriteName(buffer, m_Name));
}

Network::CBuffer_t InventoryItemUpgrade::Deserialize(Network::CBuffer_t const& buffer) {
  return InventoryItem_t::Deserialize(ReadName(buffer, m_Name), m_Item);
}

unsigned char InventoryItemQuestID::GetTypeForSerialization() const {
  return m_Quest.m_ServerID == QuestID_t::INVALID_SERVER_ID ? InventoryItem_t::DATA_QUEST_ID_SHORT
                                                            : InventoryItem_t::DATA_QUEST_ID;
}

unsigned long InventoryItemQuestID::GetSerializedSize() const {
  return m_Quest.m_ServerID == QuestID_t::INVALID_SERVER_ID ? 8 : 16;
}

Network::Buffer_t InventoryItemQuestID::Serialize(Network::Buffer_t const& buffer) const {
  Buffer_t out = Network::Serialize(buffer, m_Quest.m_QuestID);
  if (m_Quest.m_ServerID != QuestID_t::INVALID_SERVER_ID) out = Network::Serialize(out, m_Quest.m_ServerID);
  return out;
}

Network::CBuffer_t InventoryItemQuestID::Deserialize(Network::CBuffer_t const& buffer) {
  CBuffer_t in = Network::Deserialize(buffer, m_Quest.m_QuestID);
  if (!m_ShortForm) in = Network::Deserialize(in, m_Quest.m_ServerID);
  return in;
}

unsigned char InventoryItemQuestIDAndObjective::GetTypeForSerialization() const {
  return m_Quest.m_ServerID == QuestID_t::INVALID_SERVER_ID ? InventoryItem_t::DATA_QUEST_ID_AND_OBJECTIVE_SHORT
                                                            : InventoryItem_t::DATA_QUEST_ID_AND_OBJECTIVE;
}

unsigned long InventoryItemQuestIDAndObjective::GetSerializedSize() const {
  return m_Quest.m_ServerID == QuestID_t::INVALID_SERVER_ID ? 10 : 18;
}

Network::Buffer_t InventoryItemQuestIDAndObjective::Serialize(Network::Buffer_t const& buffer) const {
  Buffer_t out = Network::Serialize(buffer, m_Quest.m_QuestID);
  if (m_Quest.m_ServerID != QuestID_t::INVALID_SERVER_ID) out = Network::Serialize(out, m_Quest.m_ServerID);
  return Network::Serialize(out, m_Objective);
}

// A body cut before the objective leaves the objective at 0 (its initial value).
Network::CBuffer_t InventoryItemQuestIDAndObjective::Deserialize(Network::CBuffer_t const& buffer) {
  CBuffer_t in = Network::Deserialize(buffer, m_Quest.m_QuestID);
  if (!m_ShortForm) in = Network::Deserialize(in, m_Quest.m_ServerID);
  return Network::Deserialize(in, m_Objective);
}

Network::Buffer_t InventoryItemHeroicDungeonAccess::Serialize(Network::Buffer_t const& buffer) const {
  Buffer_t out = WriteName(buffer, m_Dungeon);
  return Network::Serialize(out, m_Value1, m_Value2, m_Value3, m_Value4, m_Value5);
}

Network::CBuffer_t InventoryItemHeroicDungeonAccess::Deserialize(Network::CBuffer_t const& buffer) {
  CBuffer_t in = ReadName(buffer, m_Dungeon);
  in = Network::Deserialize(in, m_Value1);
  in = Network::Deserialize(in, m_Value2);
  in = Network::Deserialize(in, m_Value3);
  in = Network::Deserialize(in, m_Value4);
  return Network::Deserialize(in, m_Value5);
}
