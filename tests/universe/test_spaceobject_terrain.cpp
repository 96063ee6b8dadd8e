// Terrains of planets and stations: the folder they live in, made once under concurrent demand,
// marked in use, looked up without being made, dropped only when nobody else holds them, and a
// planet whose type no file defines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "characters/characterbuff.h"
#include "scripting/luafunctions_common.h"
#include "server/settings.h"
#include "server/system.h"
#include "server/tick.h"
#include "terrain/planetterrain.h"
#include "terrain/specialterrains.h"
#include "universe/spaceobject.h"

namespace
{
using V = VECTOR3<double, double, double>;
using Sector3 = VECTOR3<long, long, long>;
using InSector = VECTOR3<unsigned long, unsigned long, unsigned long>;

class SpaceObjectTerrains : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_World = std::filesystem::temp_directory_path() /
                  ("vs-spaceobject-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_World);
        std::filesystem::create_directories(m_World);
        m_SavedWorld = Settings::WorldFolder;
        Settings::WorldFolder = m_World.string() + "/";
        Planet::PossibleBiomes.clear();
    }
    void TearDown() override
    {
        Settings::WorldFolder = m_SavedWorld;
        Planet::PossibleBiomes.clear();
        std::filesystem::remove_all(m_World);
    }

    Planet MakePlanet(PlanetInfo_t const& info)
    {
        return Planet(InSector(0, 0, 0), SpaceObject::Address_t(Sector3(0, -1, 2), 3), 1, &m_Star, V(0, 1, 0), 1e6,
                      0.0, V(0, 1, 0), 0.005235987755982988, info, 6000.0);
    }

    std::filesystem::path m_World;
    std::string m_SavedWorld;
    Star m_Star{InSector(0, 0, 0), SpaceObject::Address_t(Sector3(0, -1, 2), 0), 1000.0};
};
} // namespace

TEST_F(SpaceObjectTerrains, FolderIsNamedAfterSectorAndObject)
{
    EXPECT_EQ(SpaceObjectWithTerrain::MakeTerrainFolder(SpaceObject::Address_t(Sector3(0, -1, 2), 3), "Planet"),
              "Sector_0_-1_2/Planet_3/");
    EXPECT_EQ(SpaceObjectWithTerrain::MakeTerrainFolder(SpaceObject::Address_t(Sector3(5, 0, 0), 7), "SpaceStation"),
              "Sector_5_0_0/SpaceStation_7/");
    EXPECT_TRUE(std::filesystem::is_directory(m_World / "Sector_0_-1_2" / "Planet_3"));
    EXPECT_TRUE(std::filesystem::is_directory(m_World / "Sector_5_0_0" / "SpaceStation_7"));
    // An existing folder is fine.
    EXPECT_EQ(SpaceObjectWithTerrain::MakeTerrainFolder(SpaceObject::Address_t(Sector3(0, -1, 2), 3), "Planet"),
              "Sector_0_-1_2/Planet_3/");
}

TEST_F(SpaceObjectTerrains, PlanetTerrainGetsThePlanetsTypeAndFolder)
{
    Planet::PossibleBiomes[{4, 2}][17].PossibleBiomes.Biomes.resize(1);
    PlanetInfo_t info;
    info.TypeKey = {4, 2};
    info.TypeId = 17;
    info.Temperature = 280;
    info.Seeds = {1, 2, 3};
    info.Width = 4096;
    info.LevelMin = 5;
    info.LevelMax = 12;
    Planet planet = MakePlanet(info);

    std::optional<guaranteed_execution> use;
    SharedPointer<Terrain> const terrain = planet.GetTerrain(use);
    ASSERT_TRUE(terrain);
    auto const* planetTerrain = dynamic_cast<PlanetTerrain const*>(terrain.Get());
    ASSERT_NE(planetTerrain, nullptr);
    EXPECT_EQ(terrain->GetName(), "Sector_0_-1_2/Planet_3/");
    EXPECT_EQ(terrain->GetType(), 0);
    EXPECT_TRUE(terrain->IsSolidBelow());
    Planet::PossibleBiomes_t const* const table = &Planet::PossibleBiomes[Planet::TypeKey_t(4, 2)][17].PossibleBiomes;
    EXPECT_EQ(&planetTerrain->GetPossibleBiomes(), table);
    EXPECT_EQ(planetTerrain->GetTemperature(), 280u);
    EXPECT_EQ(planetTerrain->GetWidth(), 4096u);
    EXPECT_EQ(planetTerrain->GetPackedLevelRange(), 5u | 12u << 16);
    EXPECT_EQ(terrain->GetLevelRange(), (std::make_pair(uint16_t(5), uint16_t(12))));
    // x wraps at the circumference; the way between two points goes the short way round.
    EXPECT_EQ(terrain->BlockPositionToTerrainBlockPosition(VECTOR2<long, long>(-1, 9)), (VECTOR2<long, long>(4095, 9)));
    EXPECT_EQ(terrain->GetVectorBetweenPositions(V(2047, 0, 0), V(1, 0, 0)).x, 2.0);
    EXPECT_EQ(terrain->GetUseCount(), 1);
    use.reset();
    EXPECT_EQ(terrain->GetUseCount(), 0);
}

TEST_F(SpaceObjectTerrains, PlanetOfAnUnknownTypeGetsAnEmptyBiomeTable)
{
    PlanetInfo_t info;
    info.TypeKey = {9, 9};
    info.TypeId = 1;
    Planet planet = MakePlanet(info);
    SharedPointer<Terrain> terrain;
    {
        std::optional<guaranteed_execution> use;
        terrain = planet.GetTerrain(use);
    }
    // The table it keeps is the shared empty one, which lives as long as the program.
    auto const* planetTerrain = dynamic_cast<PlanetTerrain const*>(terrain.Get());
    ASSERT_NE(planetTerrain, nullptr);
    EXPECT_EQ(&planetTerrain->GetPossibleBiomes(), &Planet::NoPossibleBiomes);
    EXPECT_TRUE(planetTerrain->GetPossibleBiomes().empty());
}

TEST_F(SpaceObjectTerrains, ConcurrentDemandMakesOneTerrain)
{
    Planet planet = MakePlanet(PlanetInfo_t());
    EXPECT_FALSE(planet.GetTerrainIfExists());
    std::vector<std::optional<guaranteed_execution>> uses(4);
    std::vector<SharedPointer<Terrain>> got(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { got[i] = planet.GetTerrain(uses[i]); });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(got[i].Get(), got[0].Get());
    EXPECT_EQ(got[0]->GetUseCount(), 4);
    EXPECT_EQ(planet.GetTerrainIfExists().Get(), got[0].Get());

    // A handle that still holds a use gives it back after the new use is counted.
    planet.GetTerrain(uses[0]);
    EXPECT_EQ(got[0]->GetUseCount(), 4);
    uses.clear();
    EXPECT_EQ(got[0]->GetUseCount(), 0);
}

TEST_F(SpaceObjectTerrains, RemovalWaitsForOtherHolders)
{
    Planet planet = MakePlanet(PlanetInfo_t());
    // Never made: nothing to drop.
    EXPECT_TRUE(planet.RemoveTerrain(0));
    EXPECT_FALSE(planet.GetTerrainIfExists());

    SharedPointer<Terrain> mine;
    {
        std::optional<guaranteed_execution> use;
        mine = planet.GetTerrain(use);
    }
    SharedPointer<Terrain> other = mine;
    // The object, the caller's one reference and somebody else's.
    EXPECT_FALSE(planet.RemoveTerrain(1));
    EXPECT_FALSE(mine->IsRemoved());
    other.Reset();
    EXPECT_TRUE(planet.RemoveTerrain(1));
    EXPECT_TRUE(mine->IsRemoved());
    EXPECT_FALSE(planet.GetTerrainIfExists());
    EXPECT_TRUE(planet.RemoveTerrain(0));

    // Made again on the next demand.
    std::optional<guaranteed_execution> use;
    SharedPointer<Terrain> const again = planet.GetTerrain(use);
    ASSERT_TRUE(again);
    EXPECT_NE(again.Get(), mine.Get());
    EXPECT_FALSE(again->IsRemoved());
}

TEST_F(SpaceObjectTerrains, MadeTerrainIsSavedAndTickedUntilRemoved)
{
    // Both tick managers run, as in the server.
    ASSERT_EQ(System::TickManagers[System::TickEvent::Fast].load(), nullptr);
    ASSERT_EQ(System::TickManagers[System::TickEvent::Slow].load(), nullptr);
    System::TickManagers[System::TickEvent::Fast] = new TickManager(5, 0, nullptr);
    System::TickManagers[System::TickEvent::Slow] = new TickManager(100, 0, nullptr);
    {
        Planet planet = MakePlanet(PlanetInfo_t());
        SharedPointer<Terrain> mine;
        {
            std::optional<guaranteed_execution> use;
            mine = planet.GetTerrain(use);
        }
        ASSERT_TRUE(mine);
        // The object, the caller and the save event hold it; the other two events only follow it.
        EXPECT_EQ(mine.GetStrongCount(), 3);
        // The NPC tick runs every 50 ms.
        for (int i = 0; i < 400 && mine->GetNPCTickCounter() < 3; ++i)
            usleep(5000);
        EXPECT_GE(mine->GetNPCTickCounter(), 3u);
        // The save event's reference is the one the removal counts as its own: once the caller lets go,
        // the object may drop the terrain, the save event still holds it, and the NPC tick stops.
        WeakPointer<Terrain> const weak(mine);
        mine.Reset();
        EXPECT_FALSE(planet.RemoveTerrain(0));
        EXPECT_TRUE(planet.RemoveTerrain(1));
        SharedPointer<Terrain> const kept = weak.GetShared();
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->IsRemoved());
        usleep(120000);
        uint64_t const ticks = kept->GetNPCTickCounter();
        usleep(150000);
        EXPECT_EQ(kept->GetNPCTickCounter(), ticks);
    }
    delete System::TickManagers[System::TickEvent::Fast].exchange(nullptr);
    delete System::TickManagers[System::TickEvent::Slow].exchange(nullptr);
}

TEST_F(SpaceObjectTerrains, StationTerrainNamesItsFileAndType)
{
    Planet::SpaceStationTypeInfo_t info;
    info.Filename = "station_small.dat";
    SpaceStation station(InSector(1, 2, 3), SpaceObject::Address_t(Sector3(5, 0, 0), 7), &m_Star, info, 11);
    std::optional<guaranteed_execution> use;
    SharedPointer<Terrain> const terrain = station.GetTerrain(use);
    ASSERT_TRUE(terrain);
    auto const* stationTerrain = dynamic_cast<SpaceStationTerrain const*>(terrain.Get());
    ASSERT_NE(stationTerrain, nullptr);
    EXPECT_EQ(terrain->GetName(), "Sector_5_0_0/SpaceStation_7/");
    EXPECT_EQ(terrain->GetType(), 3);
    EXPECT_FALSE(terrain->IsSolidBelow());
    EXPECT_EQ(terrain->GetGravity(), 10.0f);
    EXPECT_EQ(stationTerrain->GetFileName(), "station_small.dat");
}
