// Byte forms of a model's additional data (text and loot records) and of its stored items.
//
// These bytes come from column files and from clients, so every reader here is bounded by the
// bytes it was given: a count is never trusted beyond what the remaining bytes could describe
// (each entry needs at least its fixed bytes), each loop stops once the payload is exhausted,
// nothing is allocated for an entry before its fixed bytes have been read, and an item or
// entry cut short is dropped.
#include <algorithm>
#include <cstring>

#include "characters/character.h"
#include "content/inventory.h"
#include "content/items.h"
#include "terrain/terrain.h"

namespace
{
// Fixed bytes of one item: id (8), data length (8), flags (2), count (2).
constexpr uint64_t ITEM_FIXED = 20;

bool ReadU64(Network::CBuffer_t& in, uint64_t& value)
{
    if (in.m_Size < 8)
        return false;
    value = Network::detail::LoadBig<uint64_t>(in.m_Data);
    Network::detail::Advance(in, 8);
    return true;
}

bool ReadU8(Network::CBuffer_t& in, uint8_t& value)
{
    if (in.m_Size < 1)
        return false;
    value = in.m_Data[0];
    Network::detail::Advance(in, 1);
    return true;
}

void WriteU64(Network::Buffer_t& out, uint64_t value)
{
    Network::Serializer<uint64_t>::Write(out, value);
}

// A zero-terminated text; false (cursor unchanged) when no zero byte follows.
bool ReadText(Network::CBuffer_t& in, std::string& text)
{
    void const* zero = std::memchr(in.m_Data, 0, in.m_Size);
    if (in.m_Size == 0 || zero == nullptr)
        return false;
    uint64_t const length = static_cast<uint8_t const*>(zero) - in.m_Data;
    text.assign(reinterpret_cast<char const*>(in.m_Data), length);
    Network::detail::Advance(in, length + 1);
    return true;
}

// One item: id (8), data length d (8), d data bytes, flags (2), count (2). All or nothing.
bool ReadItem(Network::CBuffer_t& in, std::vector<InventoryItem_t>& items)
{
    if (in.m_Size < ITEM_FIXED)
        return false;
    uint64_t const id = Network::detail::LoadBig<uint64_t>(in.m_Data);
    uint64_t const dataLength = Network::detail::LoadBig<uint64_t>(in.m_Data + 8);
    if (dataLength > in.m_Size - ITEM_FIXED)
        return false;
    uint8_t const* data = in.m_Data + 16;
    uint16_t const flags = Network::detail::LoadBig<uint16_t>(data + dataLength);
    uint16_t const count = Network::detail::LoadBig<uint16_t>(data + dataLength + 2);
    items.emplace_back(id, std::vector<unsigned char>(data, data + dataLength), flags, count, ItemManager::GetItem(id));
    Network::detail::Advance(in, ITEM_FIXED + dataLength);
    return true;
}

void WriteItem(Network::Buffer_t& out, InventoryItem_t const& item)
{
    std::vector<unsigned char> const& data = item.GetData();
    WriteU64(out, item.GetID());
    WriteU64(out, data.size());
    if (!data.empty())
        Network::WriteByteField(out, data.data(), data.size());
    Network::Serializer<uint16_t>::Write(out, item.GetFlags());
    Network::Serializer<uint16_t>::Write(out, item.GetCount());
}

// Reads up to `count` items while a whole item may still fit; false when one was cut short.
bool ReadItems(Network::CBuffer_t& in, uint64_t count, std::vector<InventoryItem_t>& items)
{
    items.reserve(items.size() + std::min<uint64_t>(count, in.m_Size / ITEM_FIXED));
    for (uint64_t i = 0; i < count; ++i)
        if (!ReadItem(in, items))
            return false;
    return true;
}

uint64_t ItemsSize(std::vector<InventoryItem_t> const& items)
{
    uint64_t size = 0;
    for (InventoryItem_t const& item : items)
        size += ITEM_FIXED + item.GetData().size();
    return size;
}
} // namespace

// ---- Text record --------------------------------------------------------------------------------

void AdditionalModelDataText_t::Serialize(Network::Buffer_t const& out) const
{
    Network::Buffer_t cursor = out;
    if (!m_Payload.empty())
        Network::WriteByteField(cursor, m_Payload.data(), m_Payload.size());
}

void AdditionalModelDataText_t::Deserialize(Network::CBuffer_t const& in)
{
    m_Payload.assign(in.m_Data, in.m_Data + in.m_Size);
    m_LeadingByte = 0;
    m_Text.clear();
    Network::CBuffer_t cursor = in;
    if (ReadU8(cursor, m_LeadingByte))
        ReadText(cursor, m_Text);
}

// ---- Loot record --------------------------------------------------------------------------------

AdditionalModelDataLoot_t::AdditionalModelDataLoot_t() : AdditionalModelData_t(TYPE_LOOT) {}
AdditionalModelDataLoot_t::~AdditionalModelDataLoot_t() = default;

uint64_t AdditionalModelDataLoot_t::GetSerializedSize() const
{
    uint64_t size = 40;
    for (auto const& [player, items] : m_PersonalLoot)
        size += 16 + ItemsSize(items);
    for (auto const& [group, items] : m_GroupLoot)
    {
        size += 16;
        for (auto const& [item, owner] : items)
            size += ITEM_FIXED + item.GetData().size() + 8;
    }
    for (auto const& [player, values] : m_NamedValues)
    {
        size += 16;
        for (auto const& [text, value] : values)
            size += text.size() + 9;
    }
    size += 18 * m_GroupDescriptions.size() + 16 * m_GroupMembership.size();
    return size;
}

void AdditionalModelDataLoot_t::Serialize(Network::Buffer_t const& buffer) const
{
    Network::Buffer_t out = buffer;
    WriteU64(out, m_PersonalLoot.size());
    WriteU64(out, m_GroupLoot.size());
    WriteU64(out, m_NamedValues.size());
    WriteU64(out, m_GroupDescriptions.size());
    WriteU64(out, m_GroupMembership.size());
    for (auto const& [player, items] : m_PersonalLoot)
    {
        WriteU64(out, player);
        WriteU64(out, items.size());
        for (InventoryItem_t const& item : items)
            WriteItem(out, item);
    }
    for (auto const& [group, items] : m_GroupLoot)
    {
        WriteU64(out, group);
        WriteU64(out, items.size());
        for (auto const& [item, owner] : items)
        {
            WriteItem(out, item);
            WriteU64(out, owner);
        }
    }
    for (auto const& [player, values] : m_NamedValues)
    {
        WriteU64(out, player);
        WriteU64(out, values.size());
        for (auto const& [text, value] : values)
        {
            Network::WriteByteField(out, text.c_str(), text.size() + 1);
            WriteU64(out, value);
        }
    }
    for (auto const& [group, desc] : m_GroupDescriptions)
    {
        WriteU64(out, group);
        WriteU64(out, desc.m_LootMaster);
        Network::Serializer<uint8_t>::Write(out, uint8_t(desc.m_LootQuality));
        Network::Serializer<uint8_t>::Write(out, uint8_t(desc.m_LootMethod));
    }
    for (auto const& [player, group] : m_GroupMembership)
    {
        WriteU64(out, player);
        WriteU64(out, group);
    }
}

void AdditionalModelDataLoot_t::Deserialize(Network::CBuffer_t const& buffer)
{
    Network::CBuffer_t in = buffer;
    uint64_t personal = 0, groups = 0, named = 0, descriptions = 0, memberships = 0;
    ReadU64(in, personal);
    ReadU64(in, groups);
    ReadU64(in, named);
    ReadU64(in, descriptions);
    ReadU64(in, memberships);

    // Each loop ends at its count or as soon as an entry's fixed bytes are no longer there; a
    // cut-short entry ends the whole decoding, since nothing after it can be placed.
    for (uint64_t i = 0; i < personal; ++i)
    {
        uint64_t player = 0, count = 0;
        if (in.m_Size < 16 || !ReadU64(in, player) || !ReadU64(in, count))
            return;
        std::vector<InventoryItem_t> items;
        bool const whole = ReadItems(in, count, items);
        std::vector<InventoryItem_t>& list = m_PersonalLoot[player];
        for (InventoryItem_t& item : items)
            list.push_back(std::move(item));
        if (!whole)
            return;
    }
    for (uint64_t i = 0; i < groups; ++i)
    {
        uint64_t group = 0, count = 0;
        if (in.m_Size < 16 || !ReadU64(in, group) || !ReadU64(in, count))
            return;
        auto& list = m_GroupLoot[group];
        list.reserve(list.size() + std::min<uint64_t>(count, in.m_Size / (ITEM_FIXED + 8)));
        for (uint64_t k = 0; k < count; ++k)
        {
            std::vector<InventoryItem_t> one;
            uint64_t owner = 0;
            if (in.m_Size < ITEM_FIXED + 8 || !ReadItem(in, one) || !ReadU64(in, owner))
                return;
            list.emplace_back(std::move(one.front()), owner);
        }
    }
    for (uint64_t i = 0; i < named; ++i)
    {
        uint64_t player = 0, count = 0;
        if (in.m_Size < 16 || !ReadU64(in, player) || !ReadU64(in, count))
            return;
        auto& values = m_NamedValues[player];
        for (uint64_t k = 0; k < count; ++k)
        {
            std::string text;
            uint64_t value = 0;
            Network::CBuffer_t const before = in;
            if (in.m_Size < 9 || !ReadText(in, text) || !ReadU64(in, value))
            {
                in = before;
                return;
            }
            values.emplace(std::move(text), value);
        }
    }
    for (uint64_t i = 0; i < descriptions; ++i)
    {
        uint64_t group = 0, master = 0;
        uint8_t quality = 0, method = 0;
        if (in.m_Size < 18)
            return;
        ReadU64(in, group);
        ReadU64(in, master);
        ReadU8(in, quality);
        ReadU8(in, method);
        LootGroupDesc_t desc;
        desc.m_LootMaster = master;
        desc.m_LootQuality = quality;
        desc.m_LootMethod = method;
        m_GroupDescriptions.emplace(group, std::move(desc));
    }
    for (uint64_t i = 0; i < memberships; ++i)
    {
        uint64_t player = 0, group = 0;
        if (in.m_Size < 16)
            return;
        ReadU64(in, player);
        ReadU64(in, group);
        m_GroupMembership.emplace(player, group);
        auto desc = m_GroupDescriptions.find(group);
        if (desc != m_GroupDescriptions.end())
            desc->second.m_Members.insert(player);
    }
}

// ---- Additional data of a description -------------------------------------------------------------

void Terrain::ModelDesc_t::SerializeAdditionalData(AdditionalModelData_t const& record, std::vector<uint8_t>& bytes)
{
    uint64_t const size = record.GetSerializedSize();
    std::size_t const start = bytes.size();
    bytes.resize(start + 9 + size);
    bytes[start] = static_cast<uint8_t>(record.m_Type);
    Network::detail::StoreBig(bytes.data() + start + 1, size);
    record.Serialize(Network::Buffer_t(bytes.data() + start + 9, size));
}

void Terrain::ModelDesc_t::SerializeAdditionalData(std::vector<SharedPointer<AdditionalModelData_t>> const& records,
                                                   std::vector<uint8_t>& bytes)
{
    for (auto const& record : records)
        if (record)
            SerializeAdditionalData(*record, bytes);
}

void Terrain::ModelDesc_t::SerializeAdditionalData()
{
    m_AdditionalDataBytes.clear();
    SerializeAdditionalData(m_AdditionalData, m_AdditionalDataBytes);
}

void Terrain::ModelDesc_t::DeserializeAdditionalData()
{
    m_AdditionalData.clear();
    std::vector<uint8_t> const& bytes = m_AdditionalDataBytes;
    uint64_t position = 0;
    while (position < bytes.size())
    {
        uint8_t const type = bytes[position];
        SharedPointer<AdditionalModelData_t> record;
        if (type == AdditionalModelData_t::TYPE_TEXT)
            record = MakeShared<AdditionalModelData_t>(new AdditionalModelDataText_t());
        else if (type == AdditionalModelData_t::TYPE_LOOT)
            record = MakeShared<AdditionalModelData_t>(new AdditionalModelDataLoot_t());
        else
            break;
        m_AdditionalData.push_back(record);
        uint64_t const left = bytes.size() - position - 1;
        uint64_t const length = left >= 8 ? Network::detail::LoadBig<uint64_t>(bytes.data() + position + 1) : 0;
        uint64_t const payloadStart = std::min<uint64_t>(position + 9, bytes.size());
        uint64_t const payloadSize = std::min<uint64_t>(length, bytes.size() - payloadStart);
        record->Deserialize(Network::CBuffer_t(bytes.data() + payloadStart, payloadSize));
        if (length > ~0ull - position - 9)
            break;
        position += 9 + length;
    }
}

void Terrain::ModelDesc_t::UpdateAdditionalDataFlag()
{
    if (m_AdditionalDataBytes.empty())
        m_Flags &= ~FLAG_ADDITIONAL_DATA;
    else
        m_Flags |= FLAG_ADDITIONAL_DATA;
}

// ---- Stored items ---------------------------------------------------------------------------------

std::vector<uint8_t> Terrain::ModelDesc_t::SerializeStoredItems() const
{
    uint64_t size = 16 + ItemsSize(m_StoredItems);
    if (m_PerPlayerStoredItems)
        for (auto const& [player, items] : *m_PerPlayerStoredItems)
            size += 16 + ItemsSize(items);
    std::vector<uint8_t> bytes(size);
    Network::Buffer_t out(bytes.data(), bytes.size());
    WriteU64(out, m_StoredItems.size());
    WriteU64(out, m_PerPlayerStoredItems ? m_PerPlayerStoredItems->size() : 0);
    for (InventoryItem_t const& item : m_StoredItems)
        WriteItem(out, item);
    if (m_PerPlayerStoredItems)
        for (auto const& [player, items] : *m_PerPlayerStoredItems)
        {
            WriteU64(out, player);
            WriteU64(out, items.size());
            for (InventoryItem_t const& item : items)
                WriteItem(out, item);
        }
    return bytes;
}

void Terrain::ModelDesc_t::DeserializeStoredItems(Network::CBuffer_t const& data, unsigned int fileVersion)
{
    m_StoredItems.clear();
    m_PerPlayerStoredItems.reset();
    Network::CBuffer_t in = data;
    if (fileVersion <= 5)
    {
        while (in.m_Size >= ITEM_FIXED && ReadItem(in, m_StoredItems))
        {
        }
        return;
    }
    uint64_t shared = 0, lists = 0;
    ReadU64(in, shared);
    ReadU64(in, lists);
    for (uint64_t i = 0; i < shared && in.m_Size >= ITEM_FIXED; ++i)
        if (!ReadItem(in, m_StoredItems))
            return;
    for (uint64_t i = 0; i < lists && in.m_Size >= 16; ++i)
    {
        uint64_t player = 0, count = 0;
        ReadU64(in, player);
        ReadU64(in, count);
        if (count == 0)
            continue;
        // A list whose items were cut off entirely leaves no empty list behind.
        std::vector<InventoryItem_t> items;
        bool whole = true;
        for (uint64_t k = 0; k < count && in.m_Size >= ITEM_FIXED && whole; ++k)
            whole = ReadItem(in, items);
        if (!items.empty())
        {
            if (!m_PerPlayerStoredItems)
                m_PerPlayerStoredItems.emplace();
            std::vector<InventoryItem_t>& list = (*m_PerPlayerStoredItems)[player];
            for (InventoryItem_t& item : items)
                list.push_back(std::move(item));
        }
        if (!whole)
            return;
    }
}

std::vector<InventoryItem_t>& Terrain::ModelDesc_t::GetStoredItemsMutable(uint64_t playerId)
{
    if ((m_Flags & FLAG_PER_PLAYER_STORAGE) != 0)
    {
        if (!m_PerPlayerStoredItems)
            m_PerPlayerStoredItems.emplace();
        auto found = m_PerPlayerStoredItems->find(playerId);
        if (found == m_PerPlayerStoredItems->end())
            found = m_PerPlayerStoredItems->emplace(playerId, m_InitialStoredItems).first;
        return found->second;
    }
    if (m_StoredItems.empty())
        m_StoredItems = m_InitialStoredItems;
    if (m_ItemModel)
        while (m_StoredItems.size() < m_ItemModel->GetStorageSize())
            m_StoredItems.emplace_back();
    return m_StoredItems;
}
