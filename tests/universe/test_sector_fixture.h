// Shared by the sector and registry tests: synthetic planet-type tables (the real tables come
// from the planet-type files, which are not part of these tests), an empty registry, and a
// temporary world folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/settings.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace SectorTest
{
inline Planet::PlanetTypeInfo_t Type(uint32_t low, uint32_t high, uint16_t minLevel)
{
    Planet::PlanetTypeInfo_t type;
    type.MinTemperature = low;
    type.MaxTemperature = high;
    type.MinLevel = minLevel;
    return type;
}

// Version 0: types 10 and 11 of file (1, 1); version 1: the same file with other weights and
// type 20 of file (2, 3) (the generation versions are set to match). Stations of type 7 (and 8 in version 1) with probability 0.5 each.
inline void FillPlanetTypes()
{
    Planet::PossiblePlanetTypes.clear();
    Planet::PossibleBiomes.clear();
    Planet::PossibleSpaceStations.clear();
    Planet::TypeKey_t const file1{1, 1}, file2{2, 3};
    Universe::SectorVersions = {{{1, 1}}, {{1, 1}, {2, 3}}};
    Planet::PossiblePlanetTypes[{0, file1}] = {{10, 0.25}, {11, 0.75}};
    Planet::PossiblePlanetTypes[{1, file1}] = {{10, 0.4}, {11, 0.2}};
    Planet::PossiblePlanetTypes[{1, file2}] = {{20, 0.4}};
    Planet::PossibleBiomes[file1][10] = Type(200, 260, 1);
    Planet::PossibleBiomes[file1][11] = Type(300, 300, 23);
    Planet::PossibleBiomes[file2][20] = Type(150, 400, 60);
    Planet::SpaceStationTypeInfo_t station;
    station.Probability = 0.5;
    station.Filename = "station.dat";
    Planet::PossibleSpaceStations[{0, file1}] = {{7, station}};
    Planet::PossibleSpaceStations[{1, file1}] = {{7, station}, {8, station}};
}

inline void ClearPlanetTypes()
{
    Planet::PossiblePlanetTypes.clear();
    Planet::PossibleBiomes.clear();
    Planet::PossibleSpaceStations.clear();
}

inline void ClearRegistry()
{
    LOCK lock(Universe::SectorMutex);
    Universe::Sectors.clear();
    Universe::GeneratedSectorVersions.clear();
}

// A fresh folder under the system's temporary folder, removed again at the end.
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vs-universe-XXXXXX").string();
        m_Path = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { std::filesystem::remove_all(m_Path); }
    std::string const& Path() const { return m_Path; }

private:
    std::string m_Path;
};
} // namespace SectorTest
