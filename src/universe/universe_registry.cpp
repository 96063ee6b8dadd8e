// The sector registry: generation on first use, unloading, terrain look-ups and saves, the
// start search, and the sector version files and packets.
#include <cstdlib>
#include <set>

#include "characters/character.h"
#include "common/file.h"
#include "common/logger.h"
#include "common/serialization.h"
#include "content/species.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "server/settings.h"
#include "server/system.h"
#include "terrain/terrain.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

MUTEX Universe::SectorMutex;
std::map<VECTOR3<long, long, long>, SharedPointer<Sector>> Universe::Sectors;
std::map<VECTOR3<long, long, long>, unsigned long> Universe::GeneratedSectorVersions;
SharedPointer<NetworkPacketSectorVersion> Universe::SectorVersionPacket;
std::vector<SharedPointer<NetworkPacketSectorVersionInfo>> Universe::SectorVersionInfoPackets;

namespace
{
constexpr char kSectorPrefix[] = "Sector_";
constexpr std::size_t kSectorPrefixLength = sizeof kSectorPrefix - 1;
// "info.dat": format version (u32, always 1), generation version (u64).
constexpr unsigned int kSectorInfoSize = 12;

unsigned long CurrentVersion() { return Universe::SectorVersions.empty() ? 0 : Universe::SectorVersions.size() - 1; }

// Sector coordinates from a folder name "Sector_<x>_<y>_<z>"; false for a name that does not
// have three fields (an empty z reads as 0, digits are not checked further).
bool ParseSectorFolder(std::string const& name, VECTOR3<long, long, long>& coordinates)
{
    if (name.size() <= kSectorPrefixLength || name.compare(0, kSectorPrefixLength, kSectorPrefix) != 0)
        return false;
    std::size_t const a = name.find('_', kSectorPrefixLength);
    if (a == std::string::npos || a == kSectorPrefixLength || a + 1 == name.size())
        return false;
    std::size_t const b = name.find('_', a + 1);
    if (b == std::string::npos || b == a + 1)
        return false;
    auto const number = [&](std::size_t from, std::size_t to) {
        return std::strtoll(name.substr(from, to - from).c_str(), nullptr, 10);
    };
    coordinates = VECTOR3<long, long, long>(number(kSectorPrefixLength, a), number(a + 1, b), number(b + 1, name.size()));
    return true;
}

// The generation version recorded in a sector folder, or false when its "info.dat" is missing,
// locked, short or names a version that does not exist.
bool ReadSectorInfo(std::string const& folder, unsigned long& version)
{
    File_t file;
    if (file.Open(folder + "/info.dat", File_t::ACCESS_READ, 0, File_t::OPEN_EXISTING, File_t::FLAG_REGULAR_NO_FOLLOW) != 0)
        return false;
    uint8_t bytes[kSectorInfoSize];
    unsigned int done = 0;
    if (file.Read(bytes, kSectorInfoSize, done) != 0 || done != kSectorInfoSize)
        return false;
    uint64_t stored = 0;
    Network::CBuffer_t cursor(bytes + 4, 8);
    Network::Deserialize(cursor, stored);
    if (stored >= Universe::SectorVersions.size())
        return false;
    version = stored;
    return true;
}

// Every candidate of one shell of the start search: the sectors of [-h, h - 1]^3 with at least
// one coordinate on the shell's face, ordered by x, y, z.
std::set<VECTOR3<long, long, long>> ShellSectors(long h)
{
    std::set<VECTOR3<long, long, long>> shell;
    for (long x = -h; x < h; ++x)
        for (long y = -h; y < h; ++y)
        {
            bool const edge = x == -h || x == h - 1 || y == -h || y == h - 1;
            for (long z = -h; z < h; ++z)
            {
                if (!edge && z != -h && z != h - 1)
                    z = h - 1; // skip the inside of the row
                shell.insert(VECTOR3<long, long, long>(x, y, z));
            }
        }
    return shell;
}
} // namespace

void Universe::LoadSectorVersions()
{
    GeneratedSectorVersions.clear();
    std::string const& world = Settings::GetWorldFolder();
    for (auto const& entry : FileList_t(world.c_str()))
    {
        VECTOR3<long, long, long> coordinates;
        unsigned long version = 0;
        if (entry.IsDirectory && ParseSectorFolder(entry.Name, coordinates) && ReadSectorInfo(world + entry.Name, version))
            GeneratedSectorVersions.emplace(coordinates, version);
    }

    unsigned long const current = CurrentVersion();
    uint32_t older = 0;
    for (auto const& [coordinates, version] : GeneratedSectorVersions)
        older += version != current ? 1 : 0;
    SectorVersionPacket =
        MakeShared(new NetworkPacketSectorVersion(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>(), older));
    for (auto const& [coordinates, version] : GeneratedSectorVersions)
    {
        if (version == current)
            continue;
        SectorVersionPacket->m_Element.Sector = {coordinates.x, coordinates.y, coordinates.z};
        SectorVersionPacket->m_Element.Version = version;
        SectorVersionPacket->Write();
    }

    SectorVersionInfoPackets.resize(SectorVersions.size());
    for (std::size_t i = 0; i < SectorVersions.size(); ++i)
    {
        auto packet = MakeShared(new NetworkPacketSectorVersionInfo(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>(),
                                                                    static_cast<uint32_t>(SectorVersions[i].size())));
        packet->m_Version = i;
        for (auto const& [file, fileVersion] : SectorVersions[i])
        {
            packet->m_Element.Key = file;
            packet->m_Element.Value = fileVersion;
            packet->Write();
        }
        SectorVersionInfoPackets[i] = packet;
    }
}

SharedPointer<NetworkPacketSectorVersion> const& Universe::GetSectorVersionPacket() { return SectorVersionPacket; }

void Universe::SendSectorVersionInfoPackets(SharedPointer<Player_t> const& player)
{
    for (auto const& packet : SectorVersionInfoPackets)
        NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_2);
}

SharedPointer<Sector> Universe::AddSector(VECTOR3<long, long, long> const& coordinates)
{
    LOCK lock(SectorMutex);
    auto const found = Sectors.find(coordinates);
    if (found != Sectors.end())
        return found->second;

    // Generation holds the registry lock throughout, so a sector is generated once however
    // many threads ask for it at the same time.
    auto sector = MakeShared(new Sector(coordinates));
    unsigned long const version = GeneratedSectorVersions.emplace(coordinates, CurrentVersion()).first->second;
    sector->Initialize(version);
    Sectors.emplace(coordinates, sector);
    System::AddTickEvent(MakeShared<::TickEvent>(new TickEventSectorNpcTick(sector)), System::TickEvent::Fast, nullptr, 0);
    return sector;
}

SharedPointer<Sector> Universe::GetSector(VECTOR3<long, long, long> const& coordinates)
{
    LOCK lock(SectorMutex);
    auto const found = Sectors.find(coordinates);
    return found == Sectors.end() ? SharedPointer<Sector>() : found->second;
}

bool Universe::RemoveSector(SharedPointer<Sector> const& sector)
{
    // The registry and the sector's tick event hold it; anyone else means it is in use.
    constexpr std::int64_t kRegistryAndTick = 2;
    if (!sector || sector.GetStrongCount() > kRegistryAndTick)
        return false;
    {
        LOCK stripe(Sector::GetMutex(sector->Coordinates));
        if (!sector->NearbyCells.empty() || !sector->Nearby2Cells.empty())
            return false;
    }
    for (auto const& object : sector->SpaceObjects)
    {
        auto* const withTerrain = dynamic_cast<SpaceObjectWithTerrain*>(object.Get());
        if (withTerrain == nullptr)
            continue;
        SharedPointer<Terrain> const terrain = withTerrain->GetTerrainIfExists();
        if (!terrain)
            continue;
        if (!terrain->IsSafeForShutdown())
            return false;
        terrain->Save();
        if (!withTerrain->RemoveTerrain(1))
            return false;
    }

    LOCK lock(SectorMutex);
    auto const found = Sectors.find(sector->Coordinates);
    if (found == Sectors.end() || found->second.Get() != sector.Get())
        return true; // already unloaded (a newer sector of these coordinates is left alone)
    // The count read above may be stale: someone may have been handed the sector since. Under
    // the registry lock nobody can take a new reference, so this second reading decides.
    std::int64_t const allowed = &found->second == &sector ? 1 : kRegistryAndTick;
    if (sector.GetStrongCount() > allowed)
        return false;
    Sectors.erase(found);
    return true;
}

SpaceObject* Universe::GetSpaceObject(TerrainAddress_t const& address, SharedPointer<Sector>* keep)
{
    if (address == SpaceObject::INVALID_ID || address.z > 0xFFFFFFFFul)
        return nullptr;
    SharedPointer<Sector> const sector = AddSector(address.x);
    if (!sector || address.z >= sector->SpaceObjects.size())
        return nullptr;
    if (keep != nullptr)
        *keep = sector;
    return sector->SpaceObjects[address.z].Get();
}

SharedPointer<Terrain> Universe::GetTerrainIfExists(TerrainAddress_t const& address)
{
    if (address.z > 0xFFFFFFFFul)
    {
        SharedPointer<SpaceShip> const ship = SpaceShip::Get(address.z, false);
        return ship ? ship->GetTerrainIfExists() : SharedPointer<Terrain>();
    }
    SharedPointer<Sector> const sector = AddSector(address.x);
    if (address.z >= sector->SpaceObjects.size())
        return SharedPointer<Terrain>();
    auto* const withTerrain = dynamic_cast<SpaceObjectWithTerrain*>(sector->SpaceObjects[address.z].Get());
    return withTerrain != nullptr ? withTerrain->GetTerrainIfExists() : SharedPointer<Terrain>();
}

void Universe::ForceSave()
{
    std::map<VECTOR3<long, long, long>, SharedPointer<Sector>> sectors;
    {
        LOCK lock(SectorMutex);
        sectors = Sectors;
    }
    for (auto const& [coordinates, sector] : sectors)
        for (auto const& object : sector->SpaceObjects)
            if (auto* const withTerrain = dynamic_cast<SpaceObjectWithTerrain*>(object.Get()))
                if (SharedPointer<Terrain> const terrain = withTerrain->GetTerrainIfExists())
                    terrain->Save();
}

bool Universe::ForPotentialStartSectorsDo(StartSectorCallback_t const& callback)
{
    XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
    unsigned long const current = CurrentVersion();
    for (long h = 1; h <= static_cast<long>(StartSearchShellLimit); ++h)
    {
        std::set<VECTOR3<long, long, long>> shell = ShellSectors(h);
        {
            // Sectors generated with outdated planet types never host new characters.
            LOCK lock(SectorMutex);
            for (auto it = shell.begin(); it != shell.end();)
            {
                auto const known = GeneratedSectorVersions.find(*it);
                it = known != GeneratedSectorVersions.end() && known->second < current ? shell.erase(it) : std::next(it);
            }
        }
        std::vector<VECTOR3<long, long, long>> candidates(shell.begin(), shell.end());
        while (!candidates.empty())
        {
            std::size_t const i = UniformIndex(random, candidates.size());
            if (callback(AddSector(candidates[i])) == EForPotentialStartSectorsDo::Stop)
                return true;
            candidates[i] = candidates.back();
            candidates.pop_back();
        }
    }
    return false;
}

bool Universe::GetStartPlanet(VECTOR3<long, long, long>& sector, unsigned long& objectId, PlayableSpecies const& species)
{
    XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
    bool const found = ForPotentialStartSectorsDo([&](SharedPointer<Sector> const& candidate) {
        std::vector<Planet const*> planets;
        for (auto const& object : candidate->SpaceObjects)
        {
            if (object->GetType() != SpaceObject::TYPE_PLANET)
                continue;
            auto const* const planet = static_cast<Planet const*>(object.Get());
            PlanetInfo_t const& info = planet->GetPlanetInfo();
            if (info.LevelMin == 1 && species.StartPlanetTypes.contains(info.TypeId))
                planets.push_back(planet);
        }
        if (planets.empty())
            return EForPotentialStartSectorsDo::Continue;
        objectId = planets[UniformIndex(random, planets.size())]->GetID().z;
        sector = candidate->Coordinates;
        return EForPotentialStartSectorsDo::Stop;
    });
    if (!found)
        Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                      "No start planet for the species in the " + std::to_string(StartSearchShellLimit) +
                          " shells of sectors around the origin: no planet of level 1 has one of its start planet types.");
    return found;
}
