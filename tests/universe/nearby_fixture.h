// Shared set-up of the nearby-list tests: players with a client whose send queues the tests
// read, positions given as sector and units, and a reader of every cell that holds a player.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <tuple>
#include <vector>

#include "characters/droppeditem.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "network/network.h"
#include "server/jobmanager.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"
#include "universe/universe_nearby.h"

namespace NearbyTest
{
using Address_t = Universe::Address_t;
using Sector_t = VECTOR3<long, long, long>;

// Two neighbouring sectors.
inline Sector_t const S0{0, 0, 0};
inline Sector_t const S1{1, 0, 0};

inline Address_t const OpenSpace{{0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF}, ~0ul};

// One unit is 256 fixed-point steps; a sector is 2^55 units wide.
constexpr unsigned long SectorUnits = 1ul << 55;
constexpr unsigned long Mid = 1ul << 54;

// A point `x, y, z` whole units (below 2^55) into a sector.
inline UniversePositionHighPrecision_t At(Sector_t const& sector, unsigned long x, unsigned long y, unsigned long z)
{
    return UniversePositionHighPrecision_t(sector, VECTOR3<unsigned long, unsigned long, unsigned long>(x << 8, y << 8, z << 8));
}

struct TestPlayer
{
    SharedPointer<Client_t> Client;
    SharedPointer<Player_t> Player;

    // Packet types queued for the client so far (most urgent priority first); clears them.
    std::vector<uint32_t> TakeTypes()
    {
        std::vector<uint32_t> types;
        LOCK lock(Client->m_SendMutex);
        for (auto& queue : Client->m_SendQueues)
        {
            for (SharedPointer<SendList_t> const& item : queue)
                types.push_back(static_cast<uint32_t>(item->m_Packet->GetType()));
            queue.clear();
        }
        Client->m_QueuedBytes = 0;
        return types;
    }
};

inline TestPlayer MakePlayer()
{
    TestPlayer t;
    t.Client = MakeShared(new Client_t());
    t.Player = NetworkClass::CreatePlayer(t.Client);
    t.Player->m_ConnectionState = Player_t::ECS_InWorld;
    return t;
}

// Takes every queued job off the queues; returns how many there were (each is one ship or
// vehicle shown to a player). The jobs are dropped, not run.
inline int TakeQueuedJobs()
{
    int count = 0;
    LOCK lock(JobManager::QueueMutex);
    for (auto& queue : JobManager::JobQueues)
    {
        count += static_cast<int>(queue.size());
        queue.clear();
    }
    return count;
}

// A near cell as (sector, terrain identifier, key); a far cell as (sector, key).
using NearCell_t = std::tuple<Sector_t, unsigned long, UniversePosition_t>;
using FarCell_t = std::pair<Sector_t, UniversePosition_t>;

struct Registration_t
{
    std::set<NearCell_t> Near;
    std::set<FarCell_t> Far;
    std::set<Sector_t> Sectors; // sectors whose NearbyPlayers hold the player
};

inline std::vector<SharedPointer<Sector>> LoadedSectors()
{
    std::vector<SharedPointer<Sector>> sectors;
    LOCK lock(Universe::SectorMutex);
    for (auto const& [coordinates, sector] : Universe::Sectors)
        sectors.push_back(sector);
    return sectors;
}

// Every cell of every loaded sector that holds the player.
inline Registration_t RegistrationOf(Player_t const* player)
{
    Registration_t r;
    for (SharedPointer<Sector> const& sector : LoadedSectors())
    {
        LOCK lock(Sector::GetMutex(sector->Coordinates));
        if (sector->NearbyPlayers.count(player) != 0)
            r.Sectors.insert(sector->Coordinates);
        for (auto const& [id, cells] : sector->NearbyCells)
            for (auto const& [key, cell] : cells)
                if (cell.PlayerMap.count(player) != 0)
                    r.Near.emplace(sector->Coordinates, id, key);
        for (auto const& [key, cell] : sector->Nearby2Cells)
            if (cell.PlayerMap.count(player) != 0)
                r.Far.emplace(sector->Coordinates, key);
    }
    return r;
}

// Where a player at (address, position) must be registered, from the cell rules alone.
inline Registration_t Expected(Address_t const& address, UniversePositionHighPrecision_t const& position,
                               UniversePosition_t const& farAnchor)
{
    Registration_t r;
    bool const open = Nearby::IsOpenSpace(address);
    UniversePosition_t const nearKey = Universe::GetNearbyKey(position.GetLowPrecision());
    UniversePosition_t const farKey = Universe::GetNearby2Key(farAnchor);
    for (long dx = -1; dx <= 1; ++dx)
        for (long dy = -1; dy <= 1; ++dy)
            for (long dz = -1; dz <= 1; ++dz)
            {
                UniversePosition_t const k = Nearby::Neighbour(nearKey, dx, dy, dz, Nearby::NearStep);
                Sector_t const s = open ? k.GetSector() : address.x;
                r.Near.emplace(s, address.z, k);
                r.Sectors.insert(s);
                UniversePosition_t const f = Nearby::Neighbour(farKey, dx, dy, dz, Nearby::FarStep);
                r.Far.emplace(f.GetSector(), f);
                r.Sectors.insert(f.GetSector());
            }
    return r;
}

// Counts the empty cells and the identifier entries without cells in every loaded sector.
inline int EmptyCells()
{
    int empty = 0;
    for (SharedPointer<Sector> const& sector : LoadedSectors())
    {
        LOCK lock(Sector::GetMutex(sector->Coordinates));
        for (auto const& [id, cells] : sector->NearbyCells)
        {
            empty += cells.empty() ? 1 : 0;
            for (auto const& [key, cell] : cells)
                empty += cell.IsEmpty() ? 1 : 0;
        }
        for (auto const& [key, cell] : sector->Nearby2Cells)
            empty += cell.IsEmpty() ? 1 : 0;
    }
    return empty;
}

// Cells of any kind left in the loaded sectors, and players still known to them.
inline int CellsLeft()
{
    int cells = 0;
    for (SharedPointer<Sector> const& sector : LoadedSectors())
    {
        LOCK lock(Sector::GetMutex(sector->Coordinates));
        for (auto const& [id, near] : sector->NearbyCells)
            cells += static_cast<int>(near.size());
        cells += static_cast<int>(sector->Nearby2Cells.size()) + static_cast<int>(sector->NearbyPlayers.size());
    }
    return cells;
}

class NearbyFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Universe::Seed = 0x5EED;
        if (Universe::SectorVersions.empty())
            Universe::SectorVersions.resize(1);
        TakeQueuedJobs();
    }
    void TearDown() override
    {
        for (TestPlayer& p : m_Players)
        {
            Universe::RemovePlayer(p.Player.Get());
            NetworkClass::ForgetPlayer(p.Player.Get());
        }
        m_Players.clear();
        TakeQueuedJobs();
    }
    TestPlayer& NewPlayer()
    {
        m_Players.push_back(MakePlayer());
        return m_Players.back();
    }

    std::deque<TestPlayer> m_Players;
};
} // namespace NearbyTest
