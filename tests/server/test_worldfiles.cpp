// The world globals file ("server.info"), the planet-type version store and the old-world
// clean-up, on real files in a temporary world folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "characters/droppeditem.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "common/serialization.h"
#include "server/settings.h"
#include "server/system.h"
#include "terrain/specialterrains.h"
#include "terrain/terrain.h"
#include "universe/universe.h"

namespace fs = std::filesystem;

namespace
{
std::vector<uint8_t> ReadBytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(fs::path const& path, std::vector<uint8_t> const& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

// Big-endian record builder for fixtures.
struct Bytes
{
    std::vector<uint8_t> Data;
    Bytes& U32(uint32_t v)
    {
        for (int i = 3; i >= 0; --i)
            Data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& U64(uint64_t v)
    {
        for (int i = 7; i >= 0; --i)
            Data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& Raw(size_t count, uint8_t value)
    {
        Data.insert(Data.end(), count, value);
        return *this;
    }
};

class WorldFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vs_world_XXXXXX";
        m_Root = mkdtemp(pattern);
        m_World = m_Root / "world";
        fs::create_directories(m_World);
        fs::create_directories(m_Root / "data");
        std::ofstream(m_Root / "data/planettypes.xml") << "<current/>";
        std::ofstream(m_Root / "data/planettypes0.xml") << "<old/>";
        m_OldCwd = fs::current_path();
        fs::current_path(m_Root);
        Settings::WorldFolder = m_World.string() + "/";
    }
    void TearDown() override
    {
        System::CanSave = false;
        fs::current_path(m_OldCwd);
        fs::remove_all(m_Root);
    }
    std::string Folder() const { return m_World.string() + "/"; }

    fs::path m_Root, m_World, m_OldCwd;
};

// A version-8 record with recognisable values.
std::vector<uint8_t> ServerInfoV8(uint64_t seed)
{
    return Bytes()
        .U32(8).U64(11).U64(22).U64(seed).U64(33).U32(0x00181013).U64(44).U64(55).Raw(64, 0xAB).U64(66)
        .Data;
}
} // namespace

TEST_F(WorldFiles, ReadsEveryRecordVersion)
{
    WorldStartValues_t values;
    std::string reason;

    EXPECT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::New);
    EXPECT_EQ(values.WorldVersion, PACKED_PATCH_VERSION);
    EXPECT_EQ(values.NextNpcId, 0u);

    WriteBytes(m_World / "server.info", ServerInfoV8(777));
    ASSERT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::Loaded);
    EXPECT_EQ(values.NextNpcId, 11u);
    EXPECT_EQ(values.UniverseTimeMs, 22u);
    EXPECT_EQ(values.Seed, 777u);
    EXPECT_EQ(values.NextQuestSpawnId, 33u);
    EXPECT_EQ(values.WorldVersion, 0x00181013u);
    EXPECT_EQ(values.NextDroppedItemId, 44u);
    EXPECT_EQ(values.NextInstanceId, 55u);
    EXPECT_EQ(values.P2PServerLoginID[63], 0xAB);
    EXPECT_EQ(values.ServerIdCounter, 66u);

    // Version 2: counter, time and seed; nothing else; stored program version 0.
    WriteBytes(m_World / "server.info", Bytes().U32(2).U64(5).U64(6).U64(7).Data);
    ASSERT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::Loaded);
    EXPECT_EQ(values.Seed, 7u);
    EXPECT_EQ(values.NextQuestSpawnId, 0u);
    EXPECT_EQ(values.WorldVersion, 0u);

    // Version 4 carries the stored program version at offset 36.
    WriteBytes(m_World / "server.info", Bytes().U32(4).U64(1).U64(2).U64(3).U64(4).U32(0x0008001A).Data);
    ASSERT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::Loaded);
    EXPECT_EQ(values.WorldVersion, 0x0008001Au);
    EXPECT_EQ(values.NextQuestSpawnId, 4u);
}

TEST_F(WorldFiles, DamagedOrMissingGlobalsFallBackToTheBackupOrRefuse)
{
    WorldStartValues_t values;
    std::string reason;
    std::vector<std::vector<uint8_t>> const damaged = {
        {},                                  // empty
        Bytes().U32(0).Raw(124, 0).Data,     // version 0
        Bytes().U32(9).Raw(124, 0).Data,     // unknown version
        Bytes().U32(8).Raw(100, 0).Data,     // body shorter than version 8 needs
    };
    for (auto const& bytes : damaged)
    {
        WriteBytes(m_World / "server.info", bytes);
        fs::remove(m_World / "server.info.backup");
        EXPECT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::Refused);
        EXPECT_NE(reason.find("server.info"), std::string::npos) << reason;

        WriteBytes(m_World / "server.info.backup", ServerInfoV8(4242));
        EXPECT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::FromBackup);
        EXPECT_EQ(values.Seed, 4242u);
    }

    // Missing file, backup present (a save cut between its steps).
    fs::remove(m_World / "server.info");
    EXPECT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::FromBackup);
    EXPECT_EQ(values.Seed, 4242u);

    // Both missing but world files present: never a fresh world over them.
    fs::remove(m_World / "server.info.backup");
    for (char const* worldFile : {"players.db", "universeseed.info", "quests.dat", "db.commit"})
    {
        WriteBytes(m_World / worldFile, {1, 2, 3});
        EXPECT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::Refused) << worldFile;
        EXPECT_NE(reason.find(worldFile), std::string::npos) << reason;
        fs::remove(m_World / worldFile);
    }
    fs::create_directories(m_World / "Sector_0_0_0");
    EXPECT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::Refused);
    fs::remove_all(m_World / "Sector_0_0_0");

    // Files a fresh world folder may already hold, and those a first start writes before its
    // first save, do not count: a start stopped there is started again as new.
    std::ofstream(m_World / "config.xml") << "<c/>";
    std::ofstream(m_World / "lock");
    fs::create_directories(m_World / "private");
    fs::create_directories(m_World / "planettypes");
    WriteBytes(m_World / "planettypes.dat", {1, 2, 3});
    WriteBytes(m_World / "server.info.tmp", Bytes().U32(8).Raw(50, 0).Data);  // cut short
    EXPECT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::New) << reason;
    EXPECT_TRUE(fs::exists(m_World / "server.info.tmp"));
}

// A save stopped after its new record was whole but before the rename: with neither
// "server.info" nor a backup, that record is the globals and takes its place.
TEST_F(WorldFiles, WholeTemporaryRecordIsTakenWhenNothingElseIsThere)
{
    WorldStartValues_t values;
    std::string reason;
    WriteBytes(m_World / "server.info.tmp", ServerInfoV8(2468));
    WriteBytes(m_World / "planettypes.dat", {1, 2, 3});
    ASSERT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::Loaded) << reason;
    EXPECT_EQ(values.Seed, 2468u);
    EXPECT_EQ(ReadBytes(m_World / "server.info"), ServerInfoV8(2468));
    EXPECT_FALSE(fs::exists(m_World / "server.info.tmp"));

    // Beside a "server.info" a leftover temporary record is not read.
    WriteBytes(m_World / "server.info.tmp", ServerInfoV8(1111));
    ASSERT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::Loaded);
    EXPECT_EQ(values.Seed, 2468u);
}

TEST_F(WorldFiles, SaveGlobalsWritesRecordAndSeedOnce)
{
    System::CanSave = false;
    System::SaveGlobals();
    EXPECT_FALSE(fs::exists(m_World / "server.info"));

    System::CanSave = true;
    Universe::Seed = 12345;
    NPC_t::IdCounter = 9;
    DroppedItem_t::IdCounter = 8;
    TerrainInstance::CurrentInstanceID = 7;
    Terrain::CurrentQuestSpawnID = 6;
    Player_t::ServerIdCounter = 5;
    std::array<unsigned char, 64> id{};
    id[0] = 0x5A;
    System::SetP2PServerLoginID(id);

    std::vector<uint8_t> const record = ReadBytes(m_World / "server.info");
    ASSERT_EQ(record.size(), 128u);
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 8}));
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 36, record.begin() + 40),
              (std::vector<uint8_t>{0x00, 0x18, 0x10, 0x13}));
    EXPECT_EQ(record[56], 0x5A);
    EXPECT_FALSE(fs::exists(m_World / "server.info.backup"));
    EXPECT_FALSE(fs::exists(m_World / "server.info.tmp"));

    WorldStartValues_t values;
    std::string reason;
    ASSERT_EQ(System::ReadWorldGlobals(Folder(), values, reason), EWorldGlobalsRead::Loaded);
    EXPECT_EQ(values.Seed, 12345u);
    EXPECT_EQ(values.NextNpcId, 9u);
    EXPECT_EQ(values.NextDroppedItemId, 8u);
    EXPECT_EQ(values.NextInstanceId, 7u);
    EXPECT_EQ(values.NextQuestSpawnId, 6u);
    EXPECT_EQ(values.ServerIdCounter, 5u);

    std::vector<uint8_t> const seed = Bytes().U64(12345).Data;
    EXPECT_EQ(ReadBytes(m_World / "universeseed.info"), seed);
    Universe::Seed = 999;
    System::SaveGlobals();
    EXPECT_EQ(ReadBytes(m_World / "universeseed.info"), seed); // written once, never replaced
}

TEST_F(WorldFiles, FailedSaveKeepsThePreviousGlobals)
{
    System::CanSave = true;
    WriteBytes(m_World / "server.info", ServerInfoV8(31337));
    // The temporary file cannot be created where a directory of its name stands.
    fs::create_directories(m_World / "server.info.tmp");
    std::string failure;
    EXPECT_FALSE(System::SaveGlobals(&failure));
    EXPECT_NE(failure.find("server.info.tmp"), std::string::npos) << failure;
    EXPECT_EQ(ReadBytes(m_World / "server.info"), ServerInfoV8(31337));
    EXPECT_FALSE(fs::exists(m_World / "server.info.backup"));
}

TEST_F(WorldFiles, ForceSaveWritesMissingSectorVersions)
{
    System::CanSave = true;
    Universe::SectorVersions = {{{0, 0}}, {{0, 6}}};
    fs::create_directories(m_World / "Sector_1_2_3");
    fs::create_directories(m_World / "Sector_4_5_6");
    fs::create_directories(m_World / "Sector_");
    WriteBytes(m_World / "Sector_4_5_6/info.dat", Bytes().U32(1).U64(0).Data);
    WriteBytes(m_World / "Sector_file", {});
    System::ForceSave();
    EXPECT_EQ(ReadBytes(m_World / "Sector_1_2_3/info.dat"), Bytes().U32(1).U64(1).Data);
    EXPECT_EQ(ReadBytes(m_World / "Sector_4_5_6/info.dat"), Bytes().U32(1).U64(0).Data);
    EXPECT_FALSE(fs::exists(m_World / "Sector_/info.dat"));
}

TEST_F(WorldFiles, PlanetTypeStoreForNewAndOldWorlds)
{
    std::vector<std::map<uint32_t, uint32_t>> versions;
    ASSERT_TRUE(System::UpdateSaveFile(PACKED_PATCH_VERSION, versions));
    std::vector<uint8_t> const fresh = Bytes().U32(1).U64(1).U32(1).U32(0).U32(6).Data;
    EXPECT_EQ(ReadBytes(m_World / "planettypes.dat"), fresh);
    EXPECT_EQ(versions, (std::vector<std::map<uint32_t, uint32_t>>{{{0, 6}}}));
    EXPECT_TRUE(fs::exists(m_World / "planettypes/0_6.xml"));

    // A second start changes nothing; a deleted copy comes back.
    fs::remove(m_World / "planettypes/0_6.xml");
    versions.clear();
    ASSERT_TRUE(System::UpdateSaveFile(PACKED_PATCH_VERSION, versions));
    EXPECT_EQ(ReadBytes(m_World / "planettypes.dat"), fresh);
    EXPECT_TRUE(fs::exists(m_World / "planettypes/0_6.xml"));

    // A world from before the store, with a sector folder.
    fs::remove_all(m_World);
    fs::create_directories(m_World / "Sector_0_0_1");
    versions.clear();
    ASSERT_TRUE(System::UpdateSaveFile(0x00080014, versions));
    EXPECT_EQ(ReadBytes(m_World / "planettypes.dat"),
              Bytes().U32(1).U64(2).U32(1).U32(0).U32(0).U32(1).U32(0).U32(6).Data);
    EXPECT_EQ(versions.size(), 2u);
    EXPECT_EQ(ReadBytes(m_World / "planettypes/0_0.xml"), ReadBytes(m_Root / "data/planettypes0.xml"));
    EXPECT_EQ(ReadBytes(m_World / "Sector_0_0_1/info.dat"), Bytes().U32(1).U64(0).Data);

    // A store whose last version is older gets the current one appended.
    WriteBytes(m_World / "planettypes.dat", Bytes().U32(1).U64(1).U32(1).U32(0).U32(5).Data);
    versions.clear();
    ASSERT_TRUE(System::UpdateSaveFile(PACKED_PATCH_VERSION, versions));
    EXPECT_EQ(ReadBytes(m_World / "planettypes.dat"),
              Bytes().U32(1).U64(2).U32(1).U32(0).U32(5).U32(1).U32(0).U32(6).Data);
}

TEST_F(WorldFiles, DamagedPlanetTypeStoreIsRefusedAndKept)
{
    std::vector<std::vector<uint8_t>> const damaged = {
        Bytes().U32(1).Data,                                        // header cut short
        Bytes().U32(1).U64(0xFFFFFFFFFFull).Data,                   // count far beyond the file
        Bytes().U32(1).U64(2).U32(1).U32(0).U32(6).Data,            // second version missing
        Bytes().U32(1).U64(1).U32(1000000).U32(0).U32(6).Data,      // entry count beyond the file
        Bytes().U32(1).U64(1).U32(0).Data,                          // empty version
    };
    for (auto const& bytes : damaged)
    {
        WriteBytes(m_World / "planettypes.dat", bytes);
        std::vector<std::map<uint32_t, uint32_t>> versions;
        EXPECT_FALSE(System::UpdateSaveFile(PACKED_PATCH_VERSION, versions));
        EXPECT_EQ(ReadBytes(m_World / "planettypes.dat"), bytes);
        EXPECT_TRUE(versions.empty());
    }
}

TEST_F(WorldFiles, OldNpcFilesAreDeletedBelowSectorFolders)
{
    fs::create_directories(m_World / "Sector_1/deep/deeper");
    fs::create_directories(m_World / "Sector_1/.hidden");
    fs::create_directories(m_World / "Other");
    for (char const* name : {"Sector_1/a.npcs", "Sector_1/deep/b.NPCS", "Sector_1/deep/deeper/c.Npcs",
                             "Sector_1/.hidden/d.npcs", "Sector_1/e.chunk", "Other/f.npcs"})
        WriteBytes(m_World / name, {1});
    System::DeleteOldNpcFiles(Folder());
    EXPECT_FALSE(fs::exists(m_World / "Sector_1/a.npcs"));
    EXPECT_FALSE(fs::exists(m_World / "Sector_1/deep/b.NPCS"));
    EXPECT_FALSE(fs::exists(m_World / "Sector_1/deep/deeper/c.Npcs"));
    EXPECT_TRUE(fs::exists(m_World / "Sector_1/.hidden/d.npcs"));
    EXPECT_TRUE(fs::exists(m_World / "Sector_1/e.chunk"));
    EXPECT_TRUE(fs::exists(m_World / "Other/f.npcs"));
}
