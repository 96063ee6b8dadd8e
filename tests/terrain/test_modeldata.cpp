// Byte forms of a model's additional data (text and loot records) and stored items, their
// round trips, and decoding of damaged or hostile bytes within their bounds.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "characters/character.h"
#include "content/items.h"
#include "test_modeldata_fuzz.h"

using Desc = Terrain::ModelDesc_t;
using Bytes = std::vector<uint8_t>;

namespace
{
void PutModel64(Bytes& out, uint64_t v)
{
    for (int i = 7; i >= 0; --i)
        out.push_back(uint8_t(v >> (8 * i)));
}
void Put16(Bytes& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void PutItem(Bytes& out, uint64_t id, Bytes const& data, uint16_t flags, uint16_t count)
{
    PutModel64(out, id);
    PutModel64(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    Put16(out, flags);
    Put16(out, count);
}
Bytes DataRecord(uint8_t type, Bytes const& payload)
{
    Bytes out{type};
    PutModel64(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
Bytes operator+(Bytes a, Bytes const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Desc WithData(Bytes const& bytes)
{
    return Desc(SharedPointer<AnimatedModel>(), SharedPointer<ItemModel const>(), 0, Desc::SOURCE_EDIT, bytes);
}
Bytes Reserialized(Desc desc)
{
    desc.SerializeAdditionalData();
    return desc.m_AdditionalDataBytes;
}
InventoryItem_t Stack(unsigned long id, unsigned short count, Bytes data = {}, unsigned short flags = 0)
{
    return InventoryItem_t(id, data, flags, count, SharedPointer<Item const>());
}

// A loot payload with every kind of entry: personal loot of two players, group loot with owners,
// one named value per player, two group descriptions and three memberships.
Bytes MixedLoot()
{
    Bytes p;
    for (uint64_t count : {2, 1, 2, 2, 3})
        PutModel64(p, count);
    PutModel64(p, 10);
    PutModel64(p, 2);
    PutItem(p, 500, {1, 2, 3}, 0x10, 4);
    PutItem(p, 501, {}, 0, 1);
    PutModel64(p, 11);
    PutModel64(p, 0);
    PutModel64(p, 77); // group loot
    PutModel64(p, 1);
    PutItem(p, 600, {9}, 2, 7);
    PutModel64(p, ~0ull);
    PutModel64(p, 10); // named values
    PutModel64(p, 1);
    p.insert(p.end(), {'g', 'o', 'l', 'd', 0});
    PutModel64(p, 1234);
    PutModel64(p, 11);
    PutModel64(p, 1);
    p.insert(p.end(), {'x', 0});
    PutModel64(p, 5);
    PutModel64(p, 77); // group descriptions: id, master, quality, method
    PutModel64(p, 10);
    p.insert(p.end(), {3, 0});
    PutModel64(p, 78);
    PutModel64(p, ~0ull);
    p.insert(p.end(), {2, 1});
    for (auto [player, group] : {std::pair<uint64_t, uint64_t>{10, 77}, {11, 77}, {12, 78}})
    {
        PutModel64(p, player);
        PutModel64(p, group);
    }
    return p;
}
} // namespace

TEST(TerrainModelData, TextAndEmptyRecords)
{
    Desc none = WithData({});
    EXPECT_TRUE(none.m_AdditionalData.empty());
    EXPECT_EQ(none.m_Flags & Desc::FLAG_ADDITIONAL_DATA, 0u);
    EXPECT_TRUE(Reserialized(none).empty());

    Bytes const text = {0x00, 0, 0, 0, 0, 0, 0, 0, 3, 0x07, 'A', 0x00};
    Desc desc = WithData(text);
    ASSERT_EQ(desc.m_AdditionalData.size(), 1u);
    auto const* record = dynamic_cast<AdditionalModelDataText_t const*>(desc.m_AdditionalData[0].Get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->m_LeadingByte, 7);
    EXPECT_EQ(record->m_Text, "A");
    EXPECT_EQ(desc.m_Flags, Desc::FLAG_ADDITIONAL_DATA);
    EXPECT_EQ(Reserialized(desc), text);

    // A text without its zero byte stays empty; the payload still travels unchanged.
    Bytes const open = DataRecord(0, {5, 'a', 'b'});
    Desc unterminated = WithData(open);
    auto const* cut = dynamic_cast<AdditionalModelDataText_t const*>(unterminated.m_AdditionalData[0].Get());
    EXPECT_TRUE(cut->m_Text.empty());
    EXPECT_EQ(Reserialized(unterminated), open);
}

TEST(TerrainModelData, LootRecords)
{
    Bytes const empty(40, 0);
    Desc emptyLoot = WithData(DataRecord(1, empty));
    ASSERT_EQ(emptyLoot.m_AdditionalData.size(), 1u);
    EXPECT_EQ(emptyLoot.m_AdditionalData[0]->GetSerializedSize(), 40u);
    EXPECT_EQ(Reserialized(emptyLoot), DataRecord(1, empty));

    // Text then loot: each record reads only its own payload; the whole writes back unchanged.
    Bytes const mixed = DataRecord(0, {1, 'h', 'i', 0, 0xEE}) + DataRecord(1, MixedLoot());
    Desc desc = WithData(mixed);
    ASSERT_EQ(desc.m_AdditionalData.size(), 2u);
    EXPECT_EQ(Reserialized(desc), mixed);
    auto const* loot = dynamic_cast<AdditionalModelDataLoot_t const*>(desc.m_AdditionalData[1].Get());
    ASSERT_NE(loot, nullptr);
    ASSERT_EQ(loot->m_PersonalLoot.at(10).size(), 2u);
    EXPECT_EQ(loot->m_PersonalLoot.at(10)[0].GetID(), 500u);
    EXPECT_EQ(loot->m_PersonalLoot.at(10)[0].GetData(), (Bytes{1, 2, 3}));
    EXPECT_EQ(loot->m_PersonalLoot.at(10)[0].GetFlags(), 0x10);
    EXPECT_EQ(loot->m_PersonalLoot.at(10)[0].GetCount(), 4);
    EXPECT_TRUE(loot->m_PersonalLoot.at(11).empty());
    EXPECT_EQ(loot->m_GroupLoot.at(77).at(0).second, ~0ull);
    EXPECT_EQ(loot->m_NamedValues.at(10).at("gold"), 1234u);
    EXPECT_EQ(loot->m_GroupDescriptions.at(77).m_LootMaster, 10u);
    EXPECT_EQ(loot->m_GroupDescriptions.at(77).m_LootQuality, 3u);
    EXPECT_EQ(loot->m_GroupDescriptions.at(78).m_LootMethod, 1u);
    // The member sets are rebuilt from the memberships.
    EXPECT_EQ(loot->m_GroupDescriptions.at(77).m_Members, (std::set<uint64_t>{10, 11}));
    EXPECT_EQ(loot->m_GroupDescriptions.at(78).m_Members, (std::set<uint64_t>{12}));

    // A record of an unknown type ends the walk; what came before stays, the bytes are kept.
    Bytes const unknown = DataRecord(1, empty) + DataRecord(2, {1, 2, 3}) + DataRecord(0, {0, 0});
    Desc stopped = WithData(unknown);
    EXPECT_EQ(stopped.m_AdditionalData.size(), 1u);
    EXPECT_EQ(stopped.m_AdditionalDataBytes, unknown);
}

// Counts and lengths from files and clients are bounded by the bytes that are there: nothing
// is read past the payload and nothing is allocated for entries the bytes cannot hold.
TEST(TerrainModelData, HostileBytesDecodeWithinTheirBounds)
{
    Bytes huge;
    for (int i = 0; i < 5; ++i)
        PutModel64(huge, ~0ull);
    Bytes hugeItems = huge;
    PutModel64(hugeItems, 1);       // player
    PutModel64(hugeItems, 1ull << 60); // items
    PutItem(hugeItems, 5, {}, 0, 1);
    Bytes hugeData;
    PutModel64(hugeData, 1);
    for (int i = 0; i < 4; ++i)
        PutModel64(hugeData, 0);
    PutModel64(hugeData, 1);
    PutModel64(hugeData, 1);
    PutModel64(hugeData, 5);
    PutModel64(hugeData, ~0ull - 3); // item data length
    struct Case
    {
        char const* name;
        Bytes bytes;
        std::size_t records;
    };
    std::vector<Case> const cases = {
        {"huge counts", DataRecord(1, huge), 1},
        {"huge item count", DataRecord(1, hugeItems), 1},
        {"huge item data length", DataRecord(1, hugeData), 1},
        {"record length past the end", Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0} + Bytes(40, 0), 1},
        {"record length that wraps", Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0}, 1},
        {"short length", Bytes{0, 0, 1}, 1},
        {"named value without its zero", DataRecord(1, Bytes(16, 0) + Bytes{0, 0, 0, 0, 0, 0, 0, 1} + Bytes(16, 0) +
                                                      Bytes{0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 9, 'a', 'b'}),
         1},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Desc desc = WithData(c.bytes);
        EXPECT_EQ(desc.m_AdditionalData.size(), c.records);
        if (auto const* loot = dynamic_cast<AdditionalModelDataLoot_t const*>(desc.m_AdditionalData[0].Get()))
        {
            for (auto const& [player, items] : loot->m_PersonalLoot)
                EXPECT_LE(items.size(), 1u);
        }
        // Written back, the records are self-consistent.
        Bytes const again = Reserialized(desc);
        EXPECT_EQ(Reserialized(WithData(again)).size(), again.size());
    }

    // Every prefix of a valid record decodes without reading past it.
    Bytes const valid = DataRecord(0, {1, 'h', 'i', 0}) + DataRecord(1, MixedLoot());
    for (std::size_t n = 0; n <= valid.size(); ++n)
        ModelDataFuzz::Decode((Bytes{0} + Bytes(valid.begin(), valid.begin() + n)).data(), n + 1);
}

TEST(TerrainModelData, StoredItemsInBothLayouts)
{
    Desc desc;
    desc.m_StoredItems = {Stack(1, 2, {7}), Stack(0, 0)};
    desc.m_PerPlayerStoredItems.emplace();
    (*desc.m_PerPlayerStoredItems)[9] = {Stack(3, 1)};
    (*desc.m_PerPlayerStoredItems)[4] = {Stack(4, 5, {1, 2}, 3), Stack(5, 6)};
    Bytes const bytes = desc.SerializeStoredItems();
    Bytes expected;
    PutModel64(expected, 2);
    PutModel64(expected, 2);
    PutItem(expected, 1, {7}, 0, 2);
    PutItem(expected, 0, {}, 0, 0);
    PutModel64(expected, 4); // ascending player id
    PutModel64(expected, 2);
    PutItem(expected, 4, {1, 2}, 3, 5);
    PutItem(expected, 5, {}, 0, 6);
    PutModel64(expected, 9);
    PutModel64(expected, 1);
    PutItem(expected, 3, {}, 0, 1);
    EXPECT_EQ(bytes, expected);

    Desc back;
    back.m_StoredItems = {Stack(99, 1)};
    back.DeserializeStoredItems(Network::CBuffer_t(bytes.data(), bytes.size()), 6);
    EXPECT_EQ(back.SerializeStoredItems(), bytes);
    EXPECT_EQ(back.m_StoredItems.size(), 2u);

    // Version 6 with one player list of no items: no per-player map.
    Bytes noList;
    PutModel64(noList, 0);
    PutModel64(noList, 1);
    PutModel64(noList, 42);
    PutModel64(noList, 0);
    back.DeserializeStoredItems(Network::CBuffer_t(noList.data(), noList.size()), 6);
    EXPECT_FALSE(back.m_PerPlayerStoredItems.has_value());
    EXPECT_TRUE(back.m_StoredItems.empty());

    // Version 5: items back to back, no counts; a cut last item is dropped.
    Bytes old;
    for (uint64_t id : {7, 8, 9})
        PutItem(old, id, {uint8_t(id)}, 1, 2);
    old.insert(old.end(), {0, 0, 0});
    back.DeserializeStoredItems(Network::CBuffer_t(old.data(), old.size()), 5);
    ASSERT_EQ(back.m_StoredItems.size(), 3u);
    EXPECT_EQ(back.m_StoredItems[2].GetID(), 9u);
    EXPECT_EQ(back.m_StoredItems[2].GetData(), (Bytes{9}));

    // Hostile counts: bounded by the bytes.
    Bytes hostile;
    PutModel64(hostile, ~0ull);
    PutModel64(hostile, ~0ull);
    PutItem(hostile, 1, {}, 0, 1);
    PutModel64(hostile, 3);
    PutModel64(hostile, ~0ull);
    back.DeserializeStoredItems(Network::CBuffer_t(hostile.data(), hostile.size()), 6);
    EXPECT_EQ(back.m_StoredItems.size(), 1u);
    EXPECT_FALSE(back.m_PerPlayerStoredItems.has_value());
}

TEST(TerrainModelData, StorageAccessCopiesTheInitialContents)
{
    auto chest = MakeShared(new ItemModel());
    chest->m_StorageSize = 20;
    Desc shared(SharedPointer<AnimatedModel>(), chest, 0, Desc::SOURCE_GENERATION, {});
    shared.m_InitialStoredItems = {Stack(1, 1), Stack(2, 1), Stack(3, 1), Stack(4, 1), Stack(5, 1)};
    std::vector<InventoryItem_t>& items = shared.GetStoredItemsMutable(8);
    ASSERT_EQ(items.size(), 20u);
    EXPECT_EQ(items[4].GetID(), 5u);
    EXPECT_TRUE(items[5].IsEmpty());
    EXPECT_FALSE(shared.m_PerPlayerStoredItems.has_value());

    Desc personal(SharedPointer<AnimatedModel>(), chest, Desc::FLAG_PER_PLAYER_STORAGE, Desc::SOURCE_GENERATION, {});
    personal.m_InitialStoredItems = {Stack(1, 1), Stack(2, 1)};
    std::vector<InventoryItem_t>& first = personal.GetStoredItemsMutable(8);
    EXPECT_EQ(first.size(), 2u);
    first.erase(first.begin());
    std::vector<InventoryItem_t>& second = personal.GetStoredItemsMutable(9);
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(personal.GetStoredItemsMutable(8).size(), 1u);
    EXPECT_TRUE(personal.m_StoredItems.empty());
    EXPECT_TRUE(personal.WasModified());
}

// Replays the fuzz corpus through the fuzz entry.
TEST(TerrainModelData, FuzzCorpusDecodesSafely)
{
    std::filesystem::path const folder = std::filesystem::path(VS_TEST_DATA_DIR) / "fuzz" / "corpus";
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
    {
        std::ifstream file(entry.path(), std::ios::binary);
        Bytes const bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ModelDataFuzz::Decode(bytes.data(), bytes.size());
        ++files;
    }
    EXPECT_GT(files, 0u);
}

// Writes the seed corpus:
//   test_terrain --gtest_also_run_disabled_tests --gtest_filter='*WriteSeedCorpus*'
TEST(TerrainModelData, DISABLED_WriteSeedCorpus)
{
    std::filesystem::path const folder = std::filesystem::path(VS_TEST_DATA_DIR) / "fuzz" / "corpus";
    std::filesystem::create_directories(folder);
    auto write = [&](std::string const& name, uint8_t selector, Bytes const& bytes) {
        std::ofstream file(folder / name, std::ios::binary);
        Bytes const all = Bytes{selector} + bytes;
        file.write(reinterpret_cast<char const*>(all.data()), std::streamsize(all.size()));
    };
    write("seed-text", 0, DataRecord(0, {7, 'A', 0}));
    write("seed-loot-empty", 0, DataRecord(1, Bytes(40, 0)));
    write("seed-text-loot", 0, DataRecord(0, {1, 'h', 'i', 0, 0xEE}) + DataRecord(1, MixedLoot()));
    write("seed-unknown-type", 0, DataRecord(1, Bytes(40, 0)) + DataRecord(2, {1}));
    Desc desc;
    desc.m_StoredItems = {Stack(1, 2, {7}), Stack(0, 0)};
    desc.m_PerPlayerStoredItems.emplace();
    (*desc.m_PerPlayerStoredItems)[4] = {Stack(4, 5, {1, 2}, 3)};
    write("seed-stored-6", 1, desc.SerializeStoredItems());
    Bytes old;
    for (uint64_t id : {7, 8, 9})
        PutItem(old, id, {uint8_t(id)}, 1, 2);
    write("seed-stored-5", 2, old);
}
