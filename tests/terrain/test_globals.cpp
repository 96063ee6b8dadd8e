// Terrain globals and the whole-terrain save: the ".globals" file, its reader's bounds, the
// backup protocol and the in-use result.
#include <gtest/gtest.h>

#include <filesystem>

#include "column_fixture.h"
#include "terrain/terrainobjectgenerator.h"
#include "universe/spaceobject.h"

using namespace ColumnTest;

namespace
{
class CounterTerrain : public FlatTerrain
{
public:
    void SetCounter(uint64_t value) { m_NPCTickCounter.store(value); }
};

std::map<Terrain::GlobalsKey_t, SharedPointer<Terrain::Globals>> Read(std::vector<uint8_t> const& bytes)
{
    std::map<Terrain::GlobalsKey_t, SharedPointer<Terrain::Globals>> globals;
    Terrain::ReadGlobals(Network::CBuffer_t(bytes.data(), bytes.size()), globals);
    return globals;
}

std::vector<uint8_t> CounterRecord(uint64_t counter)
{
    std::vector<uint8_t> b;
    U8(b, 4);
    U64(b, 0);
    U64(b, counter);
    return b;
}

uint64_t CounterOf(std::map<Terrain::GlobalsKey_t, SharedPointer<Terrain::Globals>> const& globals)
{
    auto const found = globals.find(Terrain::GlobalNpcTickCounterMapKey);
    if (found == globals.end())
        return ~0ull;
    return dynamic_cast<Terrain::GlobalsNPCTickCounter const&>(*found->second).m_Counter;
}
} // namespace

class GlobalsTest : public World
{
protected:
    SharedPointer<CounterTerrain> NewCounterTerrain()
    {
        SharedPointer<CounterTerrain> terrain = MakeShared(new CounterTerrain());
        terrain->SetSelf(terrain);
        return terrain;
    }
    std::string GlobalsPath() const { return TerrainFolder() + ".globals"; }
};

TEST_F(GlobalsTest, SaveWritesTheCounterRecordAndTellsWhetherTheTerrainIsInUse)
{
    SharedPointer<CounterTerrain> terrain = NewCounterTerrain();
    terrain->SetCounter(5);
    EXPECT_FALSE(terrain->Save()) << "no players, no columns, no uses";
    std::vector<uint8_t> const expected = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(ReadBytes(GlobalsPath()), expected);
    EXPECT_FALSE(std::filesystem::exists(GlobalsPath() + ".backup"));

    // A new construction reads the counter back.
    EXPECT_EQ(NewCounterTerrain()->GetNPCTickCounter(), 5u);

    ASSERT_NE(Load(VECTOR2<long, long>(0, 0), terrain.Get()), nullptr);
    EXPECT_TRUE(terrain->Save()) << "a loaded column keeps the terrain in use";

    SharedPointer<CounterTerrain> used = NewCounterTerrain();
    std::optional<guaranteed_execution> use;
    used->UseTerrain(use);
    EXPECT_TRUE(used->Save());
    use.reset();
    EXPECT_FALSE(used->Save());
}

TEST_F(GlobalsTest, ReaderBoundsEveryCountByTheBytesLeft)
{
    // 8 bytes: no record; 9 bytes: one record without data.
    EXPECT_TRUE(Read(std::vector<uint8_t>(8, 0)).empty());
    std::vector<uint8_t> nine = {4, 0, 0, 0, 0, 0, 0, 0, 9};
    auto const one = Read(nine);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(CounterOf(one), 0u) << "the key of a counter record is taken as 0";

    // The first of two equal keys stays; a type above 4 ends reading.
    std::vector<uint8_t> twice = CounterRecord(77);
    std::vector<uint8_t> const second = CounterRecord(3);
    twice.insert(twice.end(), second.begin(), second.end());
    twice.push_back(5);
    twice.insert(twice.end(), 16, 0);
    EXPECT_EQ(CounterOf(Read(twice)), 77u);

    // An identifier map whose count needs more than the bytes left (count x 16) reads nothing,
    // and the reader goes on after the count: here with the counter record.
    std::vector<uint8_t> cut;
    U8(cut, 1);
    U64(cut, 0);
    U64(cut, 2); // two pairs announced (32 bytes), only 24 follow
    std::vector<uint8_t> const tail = CounterRecord(8);
    cut.insert(cut.end(), tail.begin(), tail.end());
    cut.insert(cut.end(), 7, 0);
    auto const afterCut = Read(cut);
    auto const quests = afterCut.find({Terrain::Globals::TYPE_ALREADY_GENERATED_QUESTS, 0});
    ASSERT_NE(quests, afterCut.end());
    EXPECT_TRUE(dynamic_cast<Terrain::GlobalsAlreadyGeneratedQuests const&>(*quests->second).m_Quests.empty());
    EXPECT_EQ(CounterOf(afterCut), 8u);

    // A points-of-interest record with a damaged entry count stops when the bytes run out.
    std::vector<uint8_t> pois;
    U8(pois, 2);
    U64(pois, 0);
    U32(pois, 0xFFFFFFFFu);
    pois.insert(pois.end(), {'X', 0});
    U64(pois, 0);
    auto const damaged = Read(pois);
    ASSERT_EQ(damaged.size(), 1u);

    // Dungeon state: a byte count beyond the data leaves the state empty.
    std::vector<uint8_t> dungeon;
    U8(dungeon, 0);
    U64(dungeon, 42);
    U32(dungeon, 0);
    U64(dungeon, 1000);
    dungeon.insert(dungeon.end(), {1, 2, 3});
    auto const structures = Read(dungeon);
    auto const record = structures.find({Terrain::Globals::TYPE_DUNGEON, 42});
    ASSERT_NE(record, structures.end());
    EXPECT_TRUE(dynamic_cast<GeneratedDungeon::Globals const&>(*record->second).m_State.empty());
}

TEST_F(GlobalsTest, UnknownBiomesAreDroppedAndTheRestSurvivesASave)
{
    Planet::Biomes.emplace("Forest", BiomeIdentifierWithVersions("Forest"));
    std::vector<uint8_t> file;
    U8(file, 2);
    U64(file, 0);
    U32(file, 2);
    for (std::string const name : {"Gone", "Forest"})
    {
        file.insert(file.end(), name.begin(), name.end());
        U8(file, 0);
        U64(file, 1);
        U64(file, 10);
        U64(file, 20);
    }
    WriteBytes(GlobalsPath(), file);

    SharedPointer<CounterTerrain> terrain = NewCounterTerrain();
    auto const pois = terrain->GetGlobal({Terrain::Globals::TYPE_ALREADY_GENERATED_POIS, 0});
    ASSERT_TRUE(pois);
    auto const& map = dynamic_cast<Terrain::GlobalsAlreadyGeneratedPoIs const&>(*pois).m_PoIs;
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first->m_Name, "Forest");
    EXPECT_EQ(map.begin()->second, (std::map<uint64_t, uint64_t>{{10, 20}}));

    terrain->Save();
    std::vector<uint8_t> expected;
    U8(expected, 2);
    U64(expected, 0);
    U32(expected, 1);
    for (char c : std::string("Forest"))
        U8(expected, uint8_t(c));
    U8(expected, 0);
    U64(expected, 1);
    U64(expected, 10);
    U64(expected, 20);
    std::vector<uint8_t> const counter = CounterRecord(0);
    expected.insert(expected.end(), counter.begin(), counter.end());
    EXPECT_EQ(ReadBytes(GlobalsPath()), expected);
    Planet::Biomes.erase("Forest");
}

TEST_F(GlobalsTest, ABackupIsRestoredAndAFailedWriteKeepsThePreviousFile)
{
    WriteBytes(GlobalsPath(), {1, 2, 3});
    WriteBytes(GlobalsPath() + ".backup", CounterRecord(77));
    SharedPointer<CounterTerrain> terrain = NewCounterTerrain();
    EXPECT_EQ(terrain->GetNPCTickCounter(), 77u);
    EXPECT_EQ(ReadBytes(GlobalsPath()), CounterRecord(77));
    EXPECT_FALSE(std::filesystem::exists(GlobalsPath() + ".backup"));

    // Every write, sync or folder sync that fails leaves the previous file and no backup.
    for (Terrain::EColumnFileIo failing :
         {Terrain::EColumnFileIo::Write, Terrain::EColumnFileIo::Sync, Terrain::EColumnFileIo::DirectorySync})
    {
        static Terrain::EColumnFileIo current;
        current = failing;
        terrain->SetCounter(9);
        Terrain::ColumnFileIoHook = [](Terrain::EColumnFileIo operation) { return operation != current; };
        EXPECT_FALSE(terrain->WriteGlobalsFile());
        Terrain::ColumnFileIoHook = nullptr;
        EXPECT_EQ(ReadBytes(GlobalsPath()), CounterRecord(77));
        EXPECT_FALSE(std::filesystem::exists(GlobalsPath() + ".backup"));
    }
    EXPECT_TRUE(terrain->WriteGlobalsFile());
    EXPECT_EQ(ReadBytes(GlobalsPath()), CounterRecord(9));
}

TEST_F(GlobalsTest, CompanionFileNamesGiveTheColumnsWithNPCs)
{
    for (std::string const name : {"x_3_z_-2.chunk.npcs", "x_1_z_2.chunk", "x__z_1.chunk.npcs", "x_-1_z_4.chunk.npcs"})
        WriteBytes(TerrainFolder() + name, {});
    std::filesystem::create_directories(TerrainFolder() + "x_9_z_9.chunk.npcs");
    std::set<VECTOR2<long, long>> const expected = {VECTOR2<long, long>(192, -128), VECTOR2<long, long>(-64, 256)};
    EXPECT_EQ(NewCounterTerrain()->GetNPCColumns(), expected);
}
