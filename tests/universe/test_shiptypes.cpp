// Ship types ("spaceships.xml"), the ship terrain files they name, and the terrain a ship builds
// from its type's file: spawn points, derived bounds, the column blob laid into chunks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/logger.h"
#include "server/settings.h"
#include "support/testpaths.h"
#include "terrain/specialterrains.h"
#include "test_sector_fixture.h"
#include "universe/spaceobject.h"

namespace
{
void Put(std::string& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

struct Record
{
    std::string Name;
    long X, Y, Z;
    unsigned long SX, SY, SZ;
    uint8_t Flags;
};

// A ship terrain file of `version` with the records (names and sizes from version 4 on) and no
// column; `count` overrides the record count.
std::string ShipFile(uint32_t version, std::vector<Record> const& records, uint64_t count = ~0ull)
{
    std::string file = "shipterr";
    Put(file, version, 4);
    Put(file, 0, 8);
    Put(file, count == ~0ull ? records.size() : count, 8);
    for (Record const& r : records)
    {
        for (long v : {r.X, r.Y, r.Z})
            Put(file, static_cast<uint64_t>(v), 8);
        if (version < 4)
            continue;
        for (unsigned long v : {r.SX, r.SY, r.SZ})
            Put(file, v, 8);
        Put(file, r.Flags, 1);
        Put(file, r.Name.size(), 8);
        file += r.Name;
    }
    return file;
}

class ShipTypes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Saved = std::filesystem::current_path();
        std::filesystem::current_path(m_Folder.Path());
        Logger::AddLogger(Logger::INITIALIZATION_LOG, m_Folder.Path() + "/initialization-log.txt", true);
        Clear();
    }
    void TearDown() override
    {
        Clear();
        Logger::Shutdown();
        std::filesystem::current_path(m_Saved);
    }
    static void Clear()
    {
        SpaceShipType::Types.clear();
        SpaceShipType::PossibleConvoys.clear();
    }
    static void Write(std::string const& name, std::string const& bytes)
    {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    std::string Log()
    {
        Logger::Flush(Logger::INITIALIZATION_LOG);
        std::stringstream text;
        text << std::ifstream(m_Folder.Path() + "/initialization-log.txt").rdbuf();
        return text.str();
    }

    SectorTest::TemporaryFolder m_Folder;
    std::filesystem::path m_Saved;
};
} // namespace

TEST_F(ShipTypes, LoadingRules)
{
    Write("plain.ship", ShipFile(4, {}));
    Write("bad.ship", "shipterx");
    Write("spaceships.xml", R"(<spaceships>
        <spaceship Name="No identifier" FileName="plain.ship" Probability="3"/>
        <spaceship ID="1" FileName="plain.ship" Health="0" Attitude="Hostile" Attitude="Grumpy" Probability="-0.5">
          <moduleSlot Name="Engine" DefaultItemID="7" DropChance="0.25"/><moduleSlot Name="Engine" DefaultItemID="8"/>
          <moduleSlot DefaultItemID="9"/>
        </spaceship>
        <spaceship ID="2" Name="Defaults" FileName="plain.ship"/>
        <spaceship ID="1" FileName="plain.ship" Probability="5"/>
        <spaceship ID="3" FileName="bad.ship" Probability="5"/>
        <spaceship ID="4" FileName="missing.ship"/>
        <spaceship ID="5" FileName="../plain.ship"/>
        <convoy Probability="1"><alternatives>
          <group Probability="-2"><spaceship ID="2" Count="3"/><spaceship ID="2" Count="0"/><spaceship Count="1"/></group>
          <group/>
        </alternatives></convoy>
        <convoy><alternatives><group><spaceship ID="2"/></group></alternatives></convoy>
        <convoy Probability="2.5"/>
    </spaceships>)");
    ASSERT_TRUE(SpaceShipType::Initialize("spaceships.xml"));
    ASSERT_EQ(SpaceShipType::Types.size(), 2u);
    SpaceShipType const& first = *SpaceShipType::Types.at(1);
    EXPECT_EQ(first.Health, 1.0);
    EXPECT_EQ(first.Attitude, 2);
    using Slot = std::vector<std::pair<uint64_t, double>>;
    EXPECT_EQ(first.ModuleSlots.at("Engine"), (Slot{{7, 0.25}, {8, 1.0}}));
    EXPECT_EQ(first.ModuleSlots.at(""), (Slot{{9, 1.0}}));
    // Without camera points a type gets the default one.
    EXPECT_EQ(first.CameraPoints, (std::vector<Vector3d_t>{Vector3d_t(0.0, 40.0, -50.0)}));
    SpaceShipType const& defaults = *SpaceShipType::Types.at(2);
    EXPECT_EQ(defaults.Health, 1000.0);
    EXPECT_EQ(defaults.Attitude, 0);
    EXPECT_EQ(defaults.Name, "Defaults");

    std::string const log = Log();
    for (char const* line : {"Duplicate space ship type ID: 1", "Cannot load space ship with ID 3.",
                             "Cannot load space ship with ID 4.", "Cannot load space ship with ID 5."})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // Type 1's own convoy (0.5), the first convoy (1) and the last (2.5): normalised over 4.
    ASSERT_EQ(SpaceShipType::PossibleConvoys.size(), 3u);
    EXPECT_DOUBLE_EQ(SpaceShipType::PossibleConvoys[0].second, 0.125);
    EXPECT_DOUBLE_EQ(SpaceShipType::PossibleConvoys[1].second, 0.25);
    EXPECT_DOUBLE_EQ(SpaceShipType::PossibleConvoys[2].second, 0.625);
    SpaceShipConvoy const& own = *SpaceShipType::PossibleConvoys[0].first;
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0][0].first, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}}));
    SpaceShipConvoy const& convoy = *SpaceShipType::PossibleConvoys[1].first;
    ASSERT_EQ(convoy.size(), 1u);
    ASSERT_EQ(convoy[0].size(), 2u);
    EXPECT_EQ(convoy[0][0].first, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 3}}));
    EXPECT_EQ(convoy[0][0].second, 2.0);
    EXPECT_TRUE(convoy[0][1].first.empty());
    EXPECT_TRUE(SpaceShipType::PossibleConvoys[2].first->empty());

    EXPECT_FALSE(SpaceShipType::Initialize("none.xml"));
}

TEST_F(ShipTypes, AttitudeBetweenTypes)
{
    SpaceShipType a, b;
    a.Attitude = 1;
    b.Attitude = 2;
    constexpr int32_t npc = SpaceShip::EOwnerType_Temporary;
    constexpr int32_t player = SpaceShip::EOwnerType_Player;
    EXPECT_EQ(a.GetAttitude(npc, b, npc), 0u);
    EXPECT_EQ(a.GetAttitude(npc, b, player), 2u);
    EXPECT_EQ(b.GetAttitude(player, a, npc), 2u);
    a.Faction = b.Faction = 4;
    EXPECT_EQ(a.GetAttitude(player, b, player), 0u);
    b.Faction = 5;
    EXPECT_EQ(a.GetAttitude(npc, b, npc), 2u);
}

TEST_F(ShipTypes, SpawnPointRecordsAndDerivedValues)
{
    constexpr uint8_t dock = SpaceshipSpawnpoint_t::EKind_VehicleDock;
    constexpr uint8_t hull = SpaceshipSpawnpoint_t::EKind_HullBox;
    constexpr uint8_t origin = SpaceshipSpawnpoint_t::EKind_Origin;
    // Two origins (the one sorting last counts), a repeated name (the first stays), a name cut at
    // a zero byte, a dock opening towards -x, and a count beyond the records present.
    Write("v4.ship", ShipFile(4,
                              {{"Dock", 10, 0, 10, 4, 4, 4, uint8_t(dock | 0 << 3)},
                               {"Hull", 0, 2, 0, 8, 2, 8, hull},
                               {"OriginA", 0, 0, 0, 2, 2, 2, origin},
                               {"OriginB", 10, 20, 30, 2, 2, 2, origin},
                               {"Hull", 99, 99, 99, 1, 1, 1, hull},
                               {std::string("Ab\0xyz", 6), 1, 2, 3, 1, 1, 1, 0}},
                              9));
    ShipTerrainHeader_t header;
    ASSERT_TRUE(header.Read("v4.ship"));
    ASSERT_EQ(header.Spawnpoints.size(), 5u);
    EXPECT_EQ(header.Spawnpoints.at("Hull").Position, (VECTOR3<long, long, long>(0, 2, 0)));
    EXPECT_EQ(header.Spawnpoints.count("Ab"), 1u);
    EXPECT_EQ(header.BoundingBoxMin, (VECTOR3<long, long, long>(-25, 0, 0)));
    EXPECT_EQ(header.BoundingBoxMax, (VECTOR3<long, long, long>(14, 4, 14)));
    EXPECT_EQ(header.Origin, Vector3d_t(5.5, 10.5, 15.5));
    EXPECT_EQ(header.DataOffset, std::filesystem::file_size("v4.ship"));

    // Version 2: positions only, named by their index; spawn points leave the bounds empty.
    Write("v2.ship", ShipFile(2, {{"", 1, 2, 3, 0, 0, 0, 0}, {"", 4, 5, 6, 0, 0, 0, 0}}));
    ShipTerrainHeader_t old;
    ASSERT_TRUE(old.Read("v2.ship"));
    ASSERT_EQ(old.Spawnpoints.size(), 2u);
    SpaceshipSpawnpoint_t const& second = old.Spawnpoints.at("SpawnPoint_1");
    EXPECT_EQ(second.Position, (VECTOR3<long, long, long>(4, 5, 6)));
    EXPECT_EQ(second.Size, (VECTOR3<unsigned long, unsigned long, unsigned long>(1, 4, 1)));
    EXPECT_EQ(second.GetKind(), SpaceshipSpawnpoint_t::EKind_Spawn);
    EXPECT_EQ(second.GetDirection(), SpaceshipSpawnpoint_t::EDirection_PlusZ);
    EXPECT_FALSE(old.HasBounds());

    // Refused: short header, another magic, version 1, no count.
    std::string const good = ShipFile(4, {});
    std::string version1 = good;
    version1[11] = 1;
    for (std::string const& bytes : {good.substr(0, 10), "shipterx" + good.substr(8), version1, good.substr(0, 20)})
    {
        Write("refused.ship", bytes);
        ShipTerrainHeader_t refused;
        EXPECT_FALSE(refused.Read("refused.ship"));
    }
    ShipTerrainHeader_t absolute;
    EXPECT_FALSE(absolute.Read(m_Folder.Path() + "/v4.ship"));
}

// The starter ship of the sample world, as tools/make_ship_terrain.cpp writes it.
TEST_F(ShipTypes, SkiffTerrainHasItsDeckAndSpawnPoint)
{
    std::filesystem::current_path(vstest::SourceDir());
    std::string const savedWorld = Settings::WorldFolder;
    Settings::WorldFolder = m_Folder.Path() + "/";
    {
        SpaceShipTerrain const terrain("data/ships/skiff.ship", (1ull << 32) + 7, true);
        EXPECT_TRUE(std::filesystem::is_directory(m_Folder.Path() + "/SpaceShips/7"));
        SpaceshipSpawnpoint_t const& spawn = terrain.GetSpawnpoints().at("PlayerSpawn");
        EXPECT_EQ(spawn.GetKind(), SpaceshipSpawnpoint_t::EKind_Spawn);
        EXPECT_EQ(spawn.Position, (VECTOR3<long, long, long>(14, 79, 14)));
        ShipTerrainHeader_t const& header = terrain.GetHeader();
        EXPECT_EQ(header.Origin, Vector3d_t(8.0, 40.0, 8.0));
        EXPECT_EQ(header.BoundingBoxMin, (VECTOR3<long, long, long>(0, 78, 0)));
        EXPECT_EQ(header.BoundingBoxMax, (VECTOR3<long, long, long>(32, 87, 32)));
        // Walking off the hull by more than 10 units leaves; a point in space inside it enters.
        EXPECT_FALSE(terrain.CheckForTransition({8.0, 40.0, 8.0}, true));
        EXPECT_TRUE(terrain.CheckForTransition({27.0, 40.0, 8.0}, true));
        EXPECT_TRUE(terrain.CheckForTransition({8.0, 40.0, 8.0}, false));
        EXPECT_FALSE(terrain.CheckForTransition({8.0, 30.0, 8.0}, false));

        SpaceObjectTerrain::ChunkContainerSpaceObject_t part;
        SpaceObjectTerrain::ReadColumn(terrain.GetFileName(), header, {0, 0}, part);
        EXPECT_EQ(part.m_EditedBlocks[0].size(), 5u);
        SpaceObjectTerrain::ChunkContainerSpaceObject_t elsewhere;
        SpaceObjectTerrain::ReadColumn(terrain.GetFileName(), header, {64, 0}, elsewhere);
        EXPECT_TRUE(elsewhere.m_EditedBlocks[0].empty());

        Terrain::FullChunk_t chunk;
        ASSERT_TRUE(SpaceObjectTerrain::FillChunk(part, 0, chunk));
        uint32_t const deck = 0x20000001u;
        EXPECT_EQ(uint32_t(chunk.At(15, 78, 15)), deck); // the floor under the spawn point
        EXPECT_EQ(uint32_t(chunk.At(15, 79, 15)), 0u);   // room to stand
        EXPECT_EQ(uint32_t(chunk.At(0, 80, 15)), deck);  // a wall
        EXPECT_EQ(uint32_t(chunk.At(31, 86, 31)), deck);
        EXPECT_EQ(uint32_t(chunk.At(32, 78, 15)), 0u); // beyond the deck
        EXPECT_FALSE(SpaceObjectTerrain::FillChunk(part, 64, chunk));
        EXPECT_EQ(uint32_t(chunk.At(15, 78, 15)), 0u);
    }
    // A temporary ship gets no folders.
    SpaceShipTerrain const temporary("data/ships/skiff.ship", SpaceShip::FIRST_TEMPORARY_ID + 1, false);
    EXPECT_FALSE(std::filesystem::exists(m_Folder.Path() + "/SpaceShips/" +
                                         std::to_string(SpaceShip::FIRST_TEMPORARY_ID + 1 - (1ull << 32))));
    Settings::WorldFolder = savedWorld;
}
