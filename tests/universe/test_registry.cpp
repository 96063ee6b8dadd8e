// The sector registry: "info.dat" reading and the version packets, one generation for many
// callers, unloading, terrain look-ups and the start search with its shell limit.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/logger.h"
#include "common/serialization.h"
#include "content/species.h"
#include "network/networkpackets.h"
#include "terrain/terrain.h"
#include "test_sector_fixture.h"

using namespace SectorTest;

namespace
{
using Versions_t = std::vector<std::map<uint32_t, uint32_t>>;

class Registry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Settings::WorldFolder = m_World.Path() + "/";
        Universe::Initialize(0, 0x5EED5EED12345678ull, Versions_t{{{1, 1}}, {{1, 1}, {2, 3}}});
        FillPlanetTypes();
        ClearRegistry();
    }
    void TearDown() override
    {
        ClearRegistry();
        ClearPlanetTypes();
    }

    // A sector folder with an "info.dat" of these bytes (none for an empty list).
    void SectorFolder(std::string const& name, std::vector<uint8_t> const& info)
    {
        std::filesystem::create_directory(m_World.Path() + "/" + name);
        if (info.empty())
            return;
        std::ofstream file(m_World.Path() + "/" + name + "/info.dat", std::ios::binary);
        file.write(reinterpret_cast<char const*>(info.data()), static_cast<std::streamsize>(info.size()));
    }
    static std::vector<uint8_t> Info(uint64_t version)
    {
        std::vector<uint8_t> bytes{0, 0, 0, 1};
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(version >> shift));
        return bytes;
    }
    static std::vector<uint8_t> Payload(NetworkPacket& packet)
    {
        uint64_t const total = packet.GetSendBufferSize(false);
        uint64_t const payload = packet.EnsurePayloadSize();
        unsigned char const* bytes = packet.GetSendBuffer(packet.m_Header.m_LocalID, false);
        return std::vector<uint8_t>(bytes + (total - payload), bytes + total);
    }

    TemporaryFolder m_World;
};

std::vector<uint8_t> Words(std::initializer_list<uint64_t> words)
{
    std::vector<uint8_t> bytes;
    for (uint64_t w : words)
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(w >> shift));
    return bytes;
}
} // namespace

TEST_F(Registry, SectorFoldersVersionFilesAndPackets)
{
    std::vector<uint8_t> shortInfo = Info(1);
    shortInfo.pop_back();
    SectorFolder("Sector_1_-2_3", Info(1));
    SectorFolder("Sector_-1_2_", Info(0));      // empty z reads as 0
    SectorFolder("Sector_a_b_c", Info(2));      // digits not checked: (0, 0, 0)
    SectorFolder("Sector__1_2", Info(0));       // empty x: skipped
    SectorFolder("Sector_1__2", Info(0));       // empty y: skipped
    SectorFolder("Sector_4_4_4", Info(7));      // version 7 of 3: ignored
    SectorFolder("Sector_5_5_5", shortInfo);    // 11 bytes: ignored
    SectorFolder("Sector_6_6_6", {});           // no file: ignored
    std::ofstream(m_World.Path() + "/Sector_7_7_7") << "a file, not a folder";
    Universe::Initialize(0, Universe::Seed, Versions_t{{{1, 1}}, {{1, 1}}, {{1, 1}, {2, 3}}});

    std::map<VECTOR3<long, long, long>, unsigned long> const expected{{{-1, 2, 0}, 0}, {{0, 0, 0}, 2}, {{1, -2, 3}, 1}};
    EXPECT_EQ(Universe::GeneratedSectorVersions, expected);

    // Type 66: the sectors of older versions in coordinate order, 32 bytes each.
    SharedPointer<NetworkPacketSectorVersion> const& versions = Universe::GetSectorVersionPacket();
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->m_Header.m_Type, 66u);
    EXPECT_EQ(Payload(*versions), Words({~0ull, 2, 0, 0, 1, ~1ull, 3, 1}));

    // Type 67: one per version, the version and then (file, file version) pairs of 32 bits.
    ASSERT_EQ(Universe::SectorVersionInfoPackets.size(), 3u);
    std::vector<uint8_t> last = Words({2});
    for (uint8_t b : {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3})
        last.push_back(b);
    EXPECT_EQ(Universe::SectorVersionInfoPackets[2]->m_Header.m_Type, 67u);
    EXPECT_EQ(Payload(*Universe::SectorVersionInfoPackets[2]), last);
}

TEST_F(Registry, ManyCallersGenerateOneSectorOnce)
{
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<SharedPointer<Sector>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            results[i] = Universe::AddSector({3, -4, 5});
        });
    for (auto& t : threads)
        t.join();
    for (auto const& result : results)
        EXPECT_EQ(result.Get(), results[0].Get());
    EXPECT_EQ(Universe::Sectors.size(), 1u);
    EXPECT_EQ(Universe::GetSector({3, -4, 5}).Get(), results[0].Get());
    EXPECT_EQ(Universe::GeneratedSectorVersions.at({3, -4, 5}), 1u);
    EXPECT_GT(results[0]->SpaceObjects.size(), 4096u);
}

TEST_F(Registry, LookUpsGenerateOnlyWhereTheyMay)
{
    EXPECT_FALSE(Universe::GetSector({9, 9, 9}));
    EXPECT_TRUE(Universe::Sectors.empty());
    // A ship nobody has: nothing, and no sector either.
    EXPECT_FALSE(Universe::GetTerrainIfExists(TerrainAddress_t({9, 9, 9}, 0x1'0000'0000ul)));
    EXPECT_TRUE(Universe::Sectors.empty());
    // A star has no terrain, an identifier past the list none either, but the sector is made.
    EXPECT_FALSE(Universe::GetTerrainIfExists(TerrainAddress_t({9, 9, 9}, 0)));
    EXPECT_FALSE(Universe::GetTerrainIfExists(TerrainAddress_t({9, 9, 9}, 0xFFFFFFFFul)));
    EXPECT_TRUE(Universe::GetSector({9, 9, 9}));
}

TEST_F(Registry, RemoveSectorWhileOthersHoldIt)
{
    SharedPointer<Sector> tick = Universe::AddSector({0, 1, 0}); // the tick event's reference
    std::size_t const objects = tick->SpaceObjects.size();
    SharedPointer<Sector> ship = tick;                          // a ship's course, say

    EXPECT_FALSE(Universe::RemoveSector(tick));
    EXPECT_EQ(Universe::GetSector({0, 1, 0}).Get(), tick.Get());

    ship = SharedPointer<Sector>();
    tick->Nearby2Cells[UniversePosition_t()];                    // someone sees the sector
    EXPECT_FALSE(Universe::RemoveSector(tick));
    tick->Nearby2Cells.clear();

    EXPECT_TRUE(Universe::RemoveSector(tick));
    EXPECT_FALSE(Universe::GetSector({0, 1, 0}));
    EXPECT_TRUE(Universe::RemoveSector(tick)); // already gone
    EXPECT_FALSE(Universe::RemoveSector(SharedPointer<Sector>()));

    // Asked for again it is generated anew, identically, at its recorded version.
    SharedPointer<Sector> again = Universe::AddSector({0, 1, 0});
    EXPECT_NE(again.Get(), tick.Get());
    EXPECT_EQ(again->SpaceObjects.size(), objects);
}

TEST_F(Registry, StartSearchBeginsAroundTheOriginAndSkipsOldSectors)
{
    Universe::GeneratedSectorVersions[{0, 0, 0}] = 0;  // outdated: never a start sector
    Universe::GeneratedSectorVersions[{-1, 0, 0}] = 1; // current: stays a candidate
    std::set<VECTOR3<long, long, long>> visited;
    EXPECT_TRUE(Universe::ForPotentialStartSectorsDo([&](SharedPointer<Sector> const& sector) {
        EXPECT_TRUE(visited.insert(sector->Coordinates).second);
        return visited.size() == 7 ? Universe::EForPotentialStartSectorsDo::Stop : Universe::EForPotentialStartSectorsDo::Continue;
    }));
    std::set<VECTOR3<long, long, long>> expected;
    for (long x : {-1, 0})
        for (long y : {-1, 0})
            for (long z : {-1, 0})
                if (x != 0 || y != 0 || z != 0)
                    expected.insert({x, y, z});
    EXPECT_EQ(visited, expected);
}

TEST_F(Registry, StartPlanetOfTheSpecies)
{
    PlayableSpecies species;
    species.StartPlanetTypes = {10};
    VECTOR3<long, long, long> sector{99, 99, 99};
    unsigned long id = 0;
    ASSERT_TRUE(Universe::GetStartPlanet(sector, id, species));
    SharedPointer<Sector> const found = Universe::GetSector(sector);
    ASSERT_TRUE(found);
    ASSERT_LT(id, found->SpaceObjects.size());
    ASSERT_EQ(found->SpaceObjects[id]->GetType(), SpaceObject::TYPE_PLANET);
    PlanetInfo_t const& info = static_cast<Planet const&>(*found->SpaceObjects[id]).GetPlanetInfo();
    EXPECT_EQ(info.LevelMin, 1);
    EXPECT_EQ(info.TypeId, 10u);
}

TEST_F(Registry, StartSearchWithoutAnyStartPlanetEndsAtItsLimit)
{
    PlayableSpecies species;
    species.StartPlanetTypes = {12345}; // no planet type of the tables
    VECTOR3<long, long, long> sector{99, 99, 99};
    unsigned long id = 77;
    std::string const log = m_World.Path() + "/error-log.txt";
    Logger::AddLogger(Logger::ERROR_LOG, log, true);
    EXPECT_FALSE(Universe::GetStartPlanet(sector, id, species));
    Logger::Flush(Logger::ERROR_LOG);
    std::stringstream lines;
    lines << std::ifstream(log).rdbuf();
    EXPECT_NE(lines.str().find("[ERROR]: No start planet"), std::string::npos) << lines.str();
    Logger::Shutdown();
    EXPECT_EQ(sector, (VECTOR3<long, long, long>(99, 99, 99)));
    EXPECT_EQ(id, 77u);
    // Every sector of the searched shells was generated, and not one more.
    long const h = Universe::StartSearchShellLimit;
    EXPECT_EQ(Universe::Sectors.size(), static_cast<std::size_t>(8 * h * h * h));
    for (auto const& [coordinates, sector] : Universe::Sectors)
        for (long c : {coordinates.x, coordinates.y, coordinates.z})
            EXPECT_TRUE(c >= -h && c < h) << c;
}
