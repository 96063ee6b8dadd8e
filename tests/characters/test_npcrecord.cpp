// The NPC record of a column's companion file: the bytes the writer produces, records of older
// versions built by hand, and damaged records.
#include <bit>
#include <cstring>

#include "character_fixture.h"
#include "common/file.h"
#include "content/inventory.h"
#include "support/npcspecies.h"

using namespace CharacterTest;

namespace
{
constexpr uint64_t NrSpecies = 7301;

void NrU8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
void NrU16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void NrU32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(uint8_t(v >> shift));
}
void NrU64(std::vector<uint8_t>& b, uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        b.push_back(uint8_t(v >> shift));
}
void NrF64(std::vector<uint8_t>& b, double v) { NrU64(b, std::bit_cast<uint64_t>(v)); }
void NrBytes(std::vector<uint8_t>& b, std::string const& s) { b.insert(b.end(), s.begin(), s.end()); }

// A hand-built record. The header body is cut to `bodyLength` bytes when that is set.
struct NrRecord
{
    uint64_t Id = 900;
    std::u16string Name = u"Ann";
    uint64_t Species = NrSpecies;
    uint64_t Counts[6] = {}; // A to F
    int32_t Elapsed = 7;
    uint64_t FieldH = 0, CountG = 0, CountI = 0, LastTick = 0;
    int64_t BodyLength = -1;
    std::vector<uint8_t> Lists;

    std::vector<uint8_t> Body() const
    {
        std::vector<uint8_t> b;
        NrU64(b, Id);
        for (char16_t unit : Name)
            NrU16(b, uint16_t(unit));
        NrU16(b, 0);
        NrU64(b, Species);
        NrU64(b, 1); // variation
        NrU64(b, 2);
        NrU64(b, 3); // faction
        NrF64(b, 0.75);
        NrF64(b, 2.0);
        NrU32(b, 1000);
        for (double v : {1.5, 40.0, 2.5, 1.0, 41.0, 2.0, 0.5})
            NrF64(b, v);
        NrU64(b, 0);
        NrU8(b, 0);
        NrU8(b, 3);
        NrU8(b, 9);
        NrU8(b, uint8_t(-2));
        NrU64(b, 0x2000012); // the temporary-change bit is dropped on load
        for (uint64_t count : Counts)
            NrU64(b, count);
        NrU32(b, uint32_t(Elapsed));
        NrU32(b, 600);
        NrU32(b, 4800);
        NrU64(b, FieldH);
        NrU64(b, CountG);
        NrU64(b, 11); // behaviour
        NrU64(b, 4);  // encounter index
        NrU64(b, CountI);
        NrU64(b, LastTick);
        if (BodyLength >= 0)
            b.resize(std::size_t(BodyLength));
        return b;
    }
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> body = Body();
        std::vector<uint8_t> b;
        NrU32(b, uint32_t(body.size()));
        b.insert(b.end(), body.begin(), body.end());
        b.insert(b.end(), Lists.begin(), Lists.end());
        return b;
    }
};

class NpcRecord : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        NpcTestSpecies::Register(NrSpecies);
    }
    void TearDown() override
    {
        for (SharedPointer<NPC_t> const& npc : m_Loaded)
            npc->RemoveFromIdMap();
        m_Loaded.clear();
        CharacterTestBase::TearDown();
    }
    SharedPointer<NPC_t> Read(std::vector<uint8_t> bytes, unsigned version,
                              NPC_t::ERecordStatus* status = nullptr, int64_t* end = nullptr)
    {
        MemoryFile_t file(std::move(bytes));
        SharedPointer<NPC_t> npc = NPC_t::CreateNPC(SharedPointer<Terrain>(), nullptr, file, version, 5, status);
        if (end)
            *end = file.GetFilePointer();
        if (npc)
            m_Loaded.push_back(npc);
        return npc;
    }
    static std::vector<uint8_t> Write(NPC_t const& npc, bool* ok = nullptr)
    {
        MemoryFile_t file;
        bool const written = npc.WriteToFile(file);
        if (ok)
            *ok = written;
        return file.GetData();
    }
    std::vector<SharedPointer<NPC_t>> m_Loaded;
};

// An NPC with one entry in every list.
SharedPointer<NPC_t> NrFilled()
{
    SharedPointer<NPC_t> npc = MakeShared(new NPC_t(901));
    npc->m_Name = "Bo";
    npc->m_DefaultSpeciesID = NrSpecies;
    npc->m_DefaultVariation = {1, 2};
    npc->m_FactionID = 3;
    npc->m_HealthRelative = 0.5;
    npc->m_HealthFactor = 2.0;
    npc->m_DisplayValue = 1000;
    npc->m_Position = {1, 2, 3};
    npc->m_HomePosition = {4, 5, 6};
    npc->m_HomeYaw = 0.5f;
    npc->m_MinLevel = 2;
    npc->m_MaxLevel = 4;
    npc->m_LevelOffset = -1;
    npc->m_Flags = 0x12;
    npc->m_PersonalLoot[7].push_back(InventoryItem_t(20, {9, 8}, 1, 3, SharedPointer<Item const>()));
    npc->m_GroupLoot[8].push_back({InventoryItem_t(21, {}, 0, 1, SharedPointer<Item const>()), 7});
    npc->m_NamedValues[7]["Credits"] = 250;
    TerrainQuestSpawnInfo::NpcQuestInfo_t info;
    info.m_Flags = 4;
    info.m_Text = "hi";
    info.m_QuestItems.push_back({0.25, 30, 2, 1});
    npc->m_QuestInfo[40][1] = info;
    npc->m_Taggers[7] = 8;
    LootGroupDesc_t group;
    group.m_LootMaster = 7;
    group.m_LootMethod = 1;
    group.m_LootQuality = 2;
    group.m_Members = {7};
    npc->m_LootGroups[8] = group;
    npc->m_DefaultPhases = {5};
    npc->m_Phases = {6};
    npc->m_DefaultAIID = 11;
    npc->m_EncounterIndex = -1;
    npc->m_ElapsedCounter = 12;
    npc->m_LastTickNumber = 99;
    npc->m_Data["v"] = MakeShared(new LuaVariableStored(3, {1, 2}));
    return npc;
}
} // namespace

TEST_F(NpcRecord, GoldenBytesAndRoundTrip)
{
    SharedPointer<NPC_t> npc = NrFilled();
    bool ok = false;
    std::vector<uint8_t> const bytes = Write(*npc, &ok);
    ASSERT_TRUE(ok);

    std::vector<uint8_t> g;
    NrU32(g, 250); // 2 x 2 + 246
    NrU64(g, 901);
    NrU16(g, 'B');
    NrU16(g, 'o');
    NrU16(g, 0);
    for (uint64_t v : {NrSpecies, uint64_t(1), uint64_t(2), uint64_t(3)})
        NrU64(g, v);
    NrF64(g, 0.5);
    NrF64(g, 2.0);
    NrU32(g, 1000);
    for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.5})
        NrF64(g, v);
    NrU64(g, 0);
    NrU8(g, 0);
    NrU8(g, 2);
    NrU8(g, 4);
    NrU8(g, 0xFF);
    NrU64(g, 0x12);
    for (int i = 0; i < 6; ++i)
        NrU64(g, 1); // counts A to F
    NrU32(g, 12);
    NrU32(g, 1200);
    NrU32(g, 2400);
    NrU64(g, 1); // H
    NrU64(g, 1); // G
    NrU64(g, 11);
    NrU64(g, ~0ull);
    NrU64(g, 1); // I
    NrU64(g, 99);
    // A
    NrU64(g, 7), NrU64(g, 1), NrU64(g, 20), NrU64(g, 2), NrU16(g, 1), NrU16(g, 3), NrU8(g, 9), NrU8(g, 8);
    // B
    NrU64(g, 8), NrU64(g, 1), NrU64(g, 21), NrU64(g, 0), NrU16(g, 0), NrU16(g, 1), NrU64(g, 7);
    // C
    NrU64(g, 7), NrU64(g, 1), NrU32(g, 7), NrU64(g, 250), NrBytes(g, "Credits");
    // D
    NrU64(g, 40), NrU64(g, 1), NrU16(g, 1), NrU16(g, 4), NrU16(g, 2), NrBytes(g, "hi");
    NrF64(g, 0.25), NrU64(g, 30), NrU16(g, 2), NrU16(g, 1);
    // E, F, G, H
    NrU64(g, 7), NrU64(g, 8);
    NrU64(g, 8), NrU64(g, 7), NrU8(g, 2), NrU8(g, 1), NrU64(g, 1), NrU64(g, 7);
    NrU64(g, 5);
    NrU64(g, 6);
    // I
    NrU64(g, 1), NrU64(g, 3), NrBytes(g, "v"), NrU8(g, 3), NrU8(g, 1), NrU8(g, 2);
    EXPECT_EQ(bytes, g);

    SharedPointer<NPC_t> loaded = Read(bytes, 10);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->m_SpeciesID, NrSpecies);
    EXPECT_EQ(loaded->m_InstanceID, 5u);
    EXPECT_EQ(loaded->m_Phases, (std::set<uint64_t>{6}));
    EXPECT_EQ(loaded->m_AIID, 11u);
    EXPECT_EQ(loaded->m_LastTickNumber, std::optional<uint64_t>(99));
    EXPECT_EQ(loaded->m_Data.size(), 1u);
    EXPECT_EQ(Write(*loaded), bytes);
}

TEST_F(NpcRecord, HeaderCases)
{
    // An empty name: L = 246 and one 0 unit; reads back empty.
    SharedPointer<NPC_t> plain = MakeShared(new NPC_t(902));
    plain->m_DefaultSpeciesID = NrSpecies;
    std::vector<uint8_t> bytes = Write(*plain);
    EXPECT_EQ(bytes.size(), 4u + 246u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 246}));
    SharedPointer<NPC_t> loaded = Read(bytes, 10);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->m_Name, "");
    EXPECT_FALSE(loaded->m_ElapsedCounter); // absent is written as -2147483648

    // Characters outside the basic plane are written as surrogate pairs.
    plain->m_Name = "a\xF0\x9F\x98\x80z";
    bytes = Write(*plain);
    EXPECT_EQ(bytes[3], 246 + 8);
    EXPECT_EQ(bytes[14], 0xD8);
    plain->RemoveFromIdMap();
    loaded->RemoveFromIdMap();
    loaded = Read(bytes, 10);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->m_Name, plain->m_Name);

    // A body that ends right after count F: the extension keeps its defaults.
    struct Row
    {
        unsigned version;
        std::set<uint64_t> defaultPhases;
    };
    for (Row const& row : {Row{10, {}}, Row{6, {~0ull}}})
    {
        NrRecord r;
        r.Id = 903 + row.version;
        r.BodyLength = 8 + 8 + 186 - 10;
        NPC_t::ERecordStatus status{};
        loaded = Read(r.Bytes(), row.version, &status);
        ASSERT_TRUE(loaded) << row.version;
        EXPECT_EQ(loaded->m_ElapsedCounter, std::optional<int32_t>(0));
        EXPECT_EQ(loaded->m_DespawnDelay, 1200u);
        EXPECT_EQ(loaded->m_RespawnThreshold, 2400u);
        EXPECT_EQ(loaded->m_AIID, 0u);
        EXPECT_EQ(loaded->m_EncounterIndex, -1);
        EXPECT_FALSE(loaded->m_LastTickNumber);
        EXPECT_EQ(loaded->m_DefaultPhases, row.defaultPhases);
        EXPECT_TRUE(loaded->m_Phases.empty());
        EXPECT_EQ(loaded->m_Flags, 0x12u);
    }
    // A body one byte short of its fixed part is bad.
    NrRecord cut;
    cut.BodyLength = 8 + 8 + 176 - 1;
    NPC_t::ERecordStatus status{};
    EXPECT_FALSE(Read(cut.Bytes(), 10, &status));
    EXPECT_EQ(status, NPC_t::ERecordStatus_Bad);
    // Extra bytes after the last tick are ignored.
    NrRecord longer;
    longer.Id = 920;
    std::vector<uint8_t> extra = longer.Bytes();
    extra.insert(extra.begin() + 4 + 8 + 8 + 236, {1, 2, 3});
    extra[3] += 3;
    EXPECT_TRUE(Read(extra, 10));
}

TEST_F(NpcRecord, ListsOfOlderVersions)
{
    // Version 1: one 16-byte entry per player stands for "Credits".
    NrRecord v1;
    v1.Id = 930;
    v1.Counts[2] = 1;
    NrU64(v1.Lists, 7), NrU64(v1.Lists, 250);
    SharedPointer<NPC_t> npc = Read(v1.Bytes(), 1);
    ASSERT_TRUE(npc);
    EXPECT_EQ(npc->m_NamedValues[7]["Credits"], 250u);
    // Version 0 has no list C whatever count C says.
    v1.Id = 931;
    v1.Lists.clear();
    EXPECT_TRUE(Read(v1.Bytes(), 0));

    // Currency names of 512 bytes load, 513 make the record bad.
    for (uint32_t length : {512u, 513u})
    {
        NrRecord r;
        r.Id = 932 + length;
        r.Counts[2] = 1;
        NrU64(r.Lists, 7), NrU64(r.Lists, 1), NrU32(r.Lists, length), NrU64(r.Lists, 5);
        NrBytes(r.Lists, std::string(length, 'c'));
        NPC_t::ERecordStatus status{};
        EXPECT_EQ(static_cast<bool>(Read(r.Bytes(), 10, &status)), length == 512) << length;
    }

    // Version 5 quest heads have no text; version 6 texts end at their first zero byte.
    for (unsigned version : {5u, 6u})
    {
        NrRecord r;
        r.Id = 940 + version;
        r.Counts[3] = 1;
        NrU64(r.Lists, 40), NrU64(r.Lists, 1), NrU16(r.Lists, 3), NrU16(r.Lists, 4);
        if (version >= 6)
        {
            NrU16(r.Lists, 4);
            r.Lists.insert(r.Lists.end(), {'a', 'b', 0, 'c'});
        }
        NrF64(r.Lists, 0.5), NrU64(r.Lists, 30), NrU16(r.Lists, 2), NrU16(r.Lists, 1);
        npc = Read(r.Bytes(), version);
        ASSERT_TRUE(npc) << version;
        TerrainQuestSpawnInfo::NpcQuestInfo_t const& info = npc->m_QuestInfo.at(40).at(3);
        EXPECT_EQ(info.m_Flags, 4);
        EXPECT_EQ(info.m_Text, version >= 6 ? "ab" : "");
        ASSERT_EQ(info.m_QuestItems.size(), 1u);
        EXPECT_EQ(info.m_QuestItems[0].m_ItemID, 30u);
        EXPECT_EQ(info.m_QuestItems[0].m_Count, 2);
    }

    // Version 7: count H current phases; version 9 adds script variables.
    NrRecord v9;
    v9.Id = 950;
    v9.FieldH = 1;
    v9.CountI = 1;
    NrU64(v9.Lists, 8);
    NrU64(v9.Lists, 2), NrU64(v9.Lists, 2), NrBytes(v9.Lists, "ab"), NrU8(v9.Lists, 1), NrU8(v9.Lists, 5);
    npc = Read(v9.Bytes(), 9);
    ASSERT_TRUE(npc);
    EXPECT_EQ(npc->m_Phases, (std::set<uint64_t>{8}));
    ASSERT_EQ(npc->m_Data.count("ab"), 1u);
    EXPECT_EQ(npc->m_Data["ab"]->GetType(), 1);
    // A version 7 file has no list I: the same bytes leave the variable entry unread.
    v9.Id = 951;
    std::vector<uint8_t> v7 = v9.Bytes();
    int64_t end = 0;
    EXPECT_TRUE(Read(v7, 7, nullptr, &end));
    EXPECT_EQ(end, int64_t(v7.size()) - 20);
}

TEST_F(NpcRecord, WriterLimits)
{
    SharedPointer<NPC_t> npc = MakeShared(new NPC_t(960));
    npc->m_DefaultSpeciesID = NrSpecies;
    // Quest texts longer than 65535 bytes keep their low 16 bits of length.
    TerrainQuestSpawnInfo::NpcQuestInfo_t info;
    info.m_Text = std::string(70000, 't');
    npc->m_QuestInfo[1][0] = info;
    // Loot-group settings are stored as one byte each.
    LootGroupDesc_t group;
    group.m_LootMethod = 300;
    npc->m_LootGroups[2] = group;
    // A variable whose name is too long is left out (count I stays 0), the rest is saved.
    npc->m_Data[std::string(1025, 'n')] = MakeShared(new LuaVariableStored(1, {}));
    npc->m_Data["ok"] = MakeShared(new LuaVariableStored(1, {}));
    bool ok = false;
    std::vector<uint8_t> const bytes = Write(*npc, &ok);
    EXPECT_TRUE(ok);
    std::size_t const lists = 4 + 246;
    EXPECT_EQ(bytes[lists + 20], 0x11); // 4464 = 0x1170
    EXPECT_EQ(bytes[lists + 21], 0x70);
    EXPECT_EQ(bytes[4 + 8 + 2 + 220 + 7], 1); // count I
    SharedPointer<NPC_t> loaded = Read(bytes, 10);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->m_QuestInfo.at(1).at(0).m_Text.size(), 4464u);
    EXPECT_EQ(loaded->m_LootGroups.at(2).m_LootMethod, 44u);
    EXPECT_EQ(loaded->m_Data.size(), 1u);
}

TEST_F(NpcRecord, DamagedRecordsAreRefused)
{
    struct Row
    {
        char const* what;
        std::function<void(NrRecord&)> damage;
    };
    std::vector<Row> const rows = {
        {"count A beyond the file", [](NrRecord& r) { r.Counts[0] = 1ull << 60; }},
        {"count G beyond the file", [](NrRecord& r) { r.CountG = 3; }},
        {"item data beyond the file",
         [](NrRecord& r) {
             r.Counts[0] = 1;
             NrU64(r.Lists, 7), NrU64(r.Lists, 1), NrU64(r.Lists, 20), NrU64(r.Lists, 1ull << 40);
             NrU16(r.Lists, 0), NrU16(r.Lists, 1);
         }},
        {"a 1025-byte variable name",
         [](NrRecord& r) {
             r.CountI = 1;
             NrU64(r.Lists, 1025), NrU64(r.Lists, 1);
             NrBytes(r.Lists, std::string(1025, 'n'));
             NrU8(r.Lists, 1);
         }},
        {"a variable without its type byte",
         [](NrRecord& r) {
             r.CountI = 1;
             NrU64(r.Lists, 1), NrU64(r.Lists, 0), NrBytes(r.Lists, "n");
         }},
        {"a name without its 0 unit", [](NrRecord& r) { r.BodyLength = 8 + 6; }},
    };
    for (Row const& row : rows)
    {
        NrRecord r;
        r.Id = 970;
        row.damage(r);
        NPC_t::ERecordStatus status{};
        EXPECT_FALSE(Read(r.Bytes(), 10, &status)) << row.what;
        EXPECT_EQ(status, NPC_t::ERecordStatus_Bad) << row.what;
        EXPECT_FALSE(NPC_t::GetNpcByID(970)) << row.what;
    }
}

TEST_F(NpcRecord, MissingSpeciesSkipsOneRecordAndLoadedIdsRaiseTheCounter)
{
    std::vector<uint8_t> file;
    for (uint64_t i = 0; i < 3; ++i)
    {
        NrRecord r;
        r.Id = 980 + i;
        r.Species = i == 1 ? 999999 : NrSpecies;
        r.Counts[4] = 1;
        NrU64(r.Lists, 7), NrU64(r.Lists, 8);
        std::vector<uint8_t> const bytes = r.Bytes();
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    NPC_t::IdCounter = 10;
    MemoryFile_t in(file);
    std::vector<NPC_t::ERecordStatus> seen;
    for (int i = 0; i < 3; ++i)
    {
        NPC_t::ERecordStatus status{};
        if (SharedPointer<NPC_t> npc = NPC_t::CreateNPC(SharedPointer<Terrain>(), nullptr, in, 10, 5, &status))
            m_Loaded.push_back(npc);
        seen.push_back(status);
    }
    EXPECT_EQ(seen, (std::vector<NPC_t::ERecordStatus>{NPC_t::ERecordStatus_Loaded, NPC_t::ERecordStatus_Skipped,
                                                       NPC_t::ERecordStatus_Loaded}));
    ASSERT_EQ(m_Loaded.size(), 2u);
    EXPECT_EQ(m_Loaded[1]->GetID(), 982u);
    EXPECT_EQ(in.GetFilePointer(), int64_t(file.size()));
    EXPECT_EQ(NPC_t::IdCounter.load(), 982u);
}
