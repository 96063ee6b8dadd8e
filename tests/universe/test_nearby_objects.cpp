// Ships, vehicles and items floating in space in the nearby lists: who is told what when they
// come, move and go, which cells hold them afterwards, and the ship query.
#include "nearby_fixture.h"

#include "network/networkpackets_catalogue.h"

using namespace NearbyTest;

namespace
{

SharedPointer<NetworkPacket> Announcement()
{
    SharedPointer<NetworkPacketCharacterEvent> p = MakeShared(new NetworkPacketCharacterEvent(SharedPointer<Player_t>(), 12, 1));
    p->m_Element = 1;
    p->Write();
    return p;
}

SharedPointer<SpaceShip> MakeShip(unsigned long id, UniversePositionHighPrecision_t const& at)
{
    return MakeShared(new SpaceShip(id, 1, SpaceShip::EOwnerType_Player, at, {0.0, 0.0, 1.0}, {0.0, 1.0, 0.0}, 1000.0));
}

// Which near cells (any sector, any identifier) and far cells hold the object.
template <class Member> std::pair<int, int> CellsHolding(void const* object, Member member)
{
    int nearCells = 0;
    int farCells = 0;
    for (SharedPointer<Sector> const& sector : LoadedSectors())
    {
        LOCK lock(Sector::GetMutex(sector->Coordinates));
        for (auto const& [id, cells] : sector->NearbyCells)
            for (auto const& [key, cell] : cells)
                for (auto const& [p, shared] : cell.*member)
                    nearCells += static_cast<void const*>(p) == object ? 1 : 0;
        for (auto const& [key, cell] : sector->Nearby2Cells)
            for (auto const& [p, shared] : cell.*member)
                farCells += static_cast<void const*>(p) == object ? 1 : 0;
    }
    return {nearCells, farCells};
}

class NearbyObjects : public NearbyFixture
{
};
} // namespace

TEST_F(NearbyObjects, ShipsAreAnnouncedOnceAndTheirRemovalReachesBothLevels)
{
    UniversePositionHighPrecision_t const at = At(S0, Mid + 100, Mid + 100, Mid + 100);
    TestPlayer& watcher = NewPlayer();
    Universe::AddPlayer(OpenSpace, at, watcher.Player);
    SharedPointer<SpaceShip> const ship = MakeShip(0x200000000ul, at);

    Universe::AddSpaceShip(OpenSpace, at, ship, Announcement());
    EXPECT_EQ(watcher.TakeTypes(), std::vector<uint32_t>{43});
    EXPECT_EQ(CellsHolding(ship.Get(), &Universe::Nearby_t::SpaceShipMap), std::make_pair(1, 1));
    Universe::AddSpaceShip(OpenSpace, at, ship, Announcement());
    EXPECT_TRUE(watcher.TakeTypes().empty());

    // A move inside the same cells announces only when forced.
    UniversePositionHighPrecision_t const nudged = At(S0, Mid + 200, Mid + 100, Mid + 100);
    Universe::MoveSpaceShip(OpenSpace, at, OpenSpace, nudged, ship, Announcement(), nullptr, false);
    EXPECT_TRUE(watcher.TakeTypes().empty());
    Universe::MoveSpaceShip(OpenSpace, nudged, OpenSpace, nudged, ship, Announcement(), nullptr, true);
    EXPECT_EQ(watcher.TakeTypes(), std::vector<uint32_t>{43});
    // Crossing a near border: the watcher of the new near cell is shown the ship (a job), the
    // far cell's players hear the announcement, the excluded player does not.
    UniversePositionHighPrecision_t const crossed = At(S0, Mid + 1100, Mid + 100, Mid + 100);
    Universe::MoveSpaceShip(OpenSpace, nudged, OpenSpace, crossed, ship, Announcement(), watcher.Player.Get(), false);
    EXPECT_TRUE(watcher.TakeTypes().empty());
    EXPECT_EQ(TakeQueuedJobs(), 0); // the watcher is the excluded player
    EXPECT_EQ(CellsHolding(ship.Get(), &Universe::Nearby_t::SpaceShipMap), std::make_pair(1, 1));

    // The watcher sits in the ship's near and far cell: it hears the removal twice.
    Universe::RemoveSpaceShip(OpenSpace, crossed, ship);
    EXPECT_EQ(watcher.TakeTypes(), (std::vector<uint32_t>{43, 43}));
    EXPECT_EQ(CellsHolding(ship.Get(), &Universe::Nearby_t::SpaceShipMap), std::make_pair(0, 0));
    Universe::RemovePlayer(watcher.Player.Get());
    EXPECT_EQ(CellsLeft(), 0);
}

TEST_F(NearbyObjects, PlayersAreShownShipsOfEnteredCellsButNotTheirOwn)
{
    UniversePositionHighPrecision_t const shipAt = At(S0, Mid + 100, Mid + 100, Mid + 100);
    UniversePositionHighPrecision_t const away = At(S0, Mid + (1ul << 42), Mid + 100, Mid + 100);
    SharedPointer<SpaceShip> const ship = MakeShip(0x200000001ul, shipAt);
    Universe::AddSpaceShip(OpenSpace, shipAt, ship, nullptr);

    struct Case_t
    {
        char const* Name;
        bool Own;
        int Jobs;
    };
    // Meeting the ship in an entered near cell and an entered far cell shows it twice.
    for (Case_t const c : {Case_t{"stranger", false, 2}, Case_t{"owner", true, 0}})
    {
        SCOPED_TRACE(c.Name);
        TestPlayer& p = NewPlayer();
        Universe::AddPlayer(OpenSpace, away, p.Player);
        EXPECT_EQ(TakeQueuedJobs(), 0);
        Universe::MovePlayer(OpenSpace, away, OpenSpace, shipAt, p.Player, c.Own ? ship : nullptr, nullptr);
        EXPECT_EQ(TakeQueuedJobs(), c.Jobs);
        // Leaving tells nothing.
        Universe::MovePlayer(OpenSpace, shipAt, OpenSpace, away, p.Player, nullptr, nullptr);
        EXPECT_EQ(TakeQueuedJobs(), 0);
        EXPECT_TRUE(p.TakeTypes().empty());
        Universe::RemovePlayer(p.Player.Get());
    }
    // A player added next to the ship is shown it from the far cell only.
    TestPlayer& added = NewPlayer();
    Universe::AddPlayer(OpenSpace, shipAt, added.Player);
    EXPECT_EQ(TakeQueuedJobs(), 1);
    Universe::RemovePlayer(added.Player.Get());
    Universe::RemoveSpaceShip(OpenSpace, shipAt, ship);
    EXPECT_EQ(CellsLeft(), 0);
}

TEST_F(NearbyObjects, AShipTakenOutOfTheUniverseIsNotListed)
{
    UniversePositionHighPrecision_t const a = At(S0, Mid + 100, Mid, Mid);
    UniversePositionHighPrecision_t const b = At(S0, Mid + 5000, Mid, Mid);
    SharedPointer<SpaceShip> const ship = MakeShip(0x200000002ul, a);
    Universe::AddSpaceShip(OpenSpace, a, ship, nullptr);
    ship->m_RemovedFromUniverse = true;
    Universe::MoveSpaceShip(OpenSpace, a, OpenSpace, b, ship, Announcement(), nullptr, false);
    EXPECT_EQ(CellsHolding(ship.Get(), &Universe::Nearby_t::SpaceShipMap), std::make_pair(0, 1)); // same far cell
    Universe::RemoveSpaceShip(OpenSpace, a, ship);
    Universe::AddSpaceShip(OpenSpace, b, ship, nullptr);
    EXPECT_EQ(CellsHolding(ship.Get(), &Universe::Nearby_t::SpaceShipMap), std::make_pair(0, 0));
    EXPECT_EQ(CellsLeft(), 0);
}

TEST_F(NearbyObjects, VehiclesAreListedOnlyWhileInSpaceInTheirSector)
{
    UniversePositionHighPrecision_t const at = At(S0, Mid + 100, Mid, Mid);
    TestPlayer& watcher = NewPlayer();
    Universe::AddPlayer(OpenSpace, at, watcher.Player);
    SharedPointer<Vehicle> const vehicle = MakeShared(new Vehicle(77, nullptr));
    vehicle->m_Position = at;

    struct Case_t
    {
        char const* Name;
        int32_t Kind;
        Sector_t AddressSector;
        int Listed;
    };
    Case_t const cases[] = {
        {"on a terrain", Vehicle::LOCATION_TERRAIN, S0, 0},
        {"at an address of another sector", Vehicle::LOCATION_AT_ADDRESS, S1, 0},
        {"at an address of this sector", Vehicle::LOCATION_AT_ADDRESS, S0, 1},
        {"flying in this sector", Vehicle::LOCATION_SPACE, S1, 1},
    };
    for (Case_t const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        vehicle->m_LocationKind = c.Kind;
        vehicle->m_TerrainAddress = Address_t(c.AddressSector, 3);
        Universe::AddVehicle(OpenSpace, at, vehicle, Announcement());
        EXPECT_EQ(CellsHolding(vehicle.Get(), &Universe::Nearby_t::VehicleMap).first, c.Listed);
        EXPECT_EQ(watcher.TakeTypes().size(), static_cast<std::size_t>(c.Listed));
        Universe::RemoveVehicle(OpenSpace, at, vehicle);
    }

    // A move whose new place fails the test takes the vehicle out and lists it nowhere.
    vehicle->m_LocationKind = Vehicle::LOCATION_SPACE;
    Universe::AddVehicle(OpenSpace, at, vehicle, nullptr);
    UniversePositionHighPrecision_t const landed = At(S0, Mid + 3000, Mid, Mid);
    vehicle->m_LocationKind = Vehicle::LOCATION_TERRAIN;
    Universe::MoveVehicle(OpenSpace, at, OpenSpace, landed, vehicle, Announcement(), nullptr, false);
    EXPECT_EQ(CellsHolding(vehicle.Get(), &Universe::Nearby_t::VehicleMap).first, 0);
    EXPECT_TRUE(watcher.TakeTypes().empty());
    EXPECT_EQ(EmptyCells(), 0);

    // A player entering a vehicle's cell is shown it unless it sits in it.
    vehicle->m_LocationKind = Vehicle::LOCATION_SPACE;
    Universe::AddVehicle(OpenSpace, landed, vehicle, nullptr);
    TestPlayer& driver = NewPlayer();
    UniversePositionHighPrecision_t const away = At(S0, Mid + 20000, Mid, Mid);
    Universe::AddPlayer(OpenSpace, away, driver.Player);
    TakeQueuedJobs();
    Universe::MovePlayer(OpenSpace, away, OpenSpace, landed, driver.Player, nullptr, vehicle);
    EXPECT_EQ(TakeQueuedJobs(), 0);
    Universe::MovePlayer(OpenSpace, landed, OpenSpace, away, driver.Player, nullptr, nullptr);
    Universe::MovePlayer(OpenSpace, away, OpenSpace, landed, driver.Player, nullptr, nullptr);
    EXPECT_EQ(TakeQueuedJobs(), 1);
    Universe::RemoveVehicle(OpenSpace, landed, vehicle);
    Universe::RemovePlayer(driver.Player.Get());
    Universe::RemovePlayer(watcher.Player.Get());
    EXPECT_EQ(CellsLeft(), 0);
}

TEST_F(NearbyObjects, AnItemThatMovedLeavesNeitherCellWhenRemoved)
{
    UniversePositionHighPrecision_t const a = At(S0, Mid + 100, Mid, Mid);
    UniversePositionHighPrecision_t const b = At(S0, Mid + 2100, Mid, Mid);
    SharedPointer<DroppedItem_t> const item = MakeShared(new DroppedItem_t(5, nullptr, nullptr));
    TestPlayer& watcher = NewPlayer();
    Universe::AddPlayer(OpenSpace, a, watcher.Player);

    Universe::AddDroppedItem(OpenSpace, a, item, Announcement());
    EXPECT_EQ(CellsHolding(item.Get(), &Universe::Nearby_t::DroppedItemMap), std::make_pair(1, 0));
    EXPECT_EQ(watcher.TakeTypes(), std::vector<uint32_t>{43});
    Universe::MoveDroppedItem(OpenSpace, a, OpenSpace, b, item, Announcement(), watcher.Player.Get(), false);
    EXPECT_EQ(CellsHolding(item.Get(), &Universe::Nearby_t::DroppedItemMap), std::make_pair(1, 1));
    EXPECT_TRUE(watcher.TakeTypes().empty());
    Universe::RemoveDroppedItem(OpenSpace, b, item);
    EXPECT_EQ(CellsHolding(item.Get(), &Universe::Nearby_t::DroppedItemMap), std::make_pair(0, 0));
    Universe::RemovePlayer(watcher.Player.Get());
    EXPECT_EQ(CellsLeft(), 0);
}

TEST_F(NearbyObjects, ShipQueryCollectsTheBlockOfTheChosenLevel)
{
    UniversePositionHighPrecision_t const centre = At(S0, SectorUnits - 100, Mid + 512, Mid + 512);
    struct Ship_t
    {
        SharedPointer<SpaceShip> Ship;
        UniversePositionHighPrecision_t At;
    };
    UniversePositionHighPrecision_t const places[] = {
        centre,
        At(S0, SectorUnits - 1100, Mid + 1536, Mid - 512), // one near cell away on every axis
        At(S0, SectorUnits - 2200, Mid + 512, Mid + 512),  // two near cells away
        At(S1, 100, Mid + 512, Mid + 512),                  // next sector: one cell away, other lists
    };
    std::vector<Ship_t> ships;
    for (unsigned long i = 0; i < 4; ++i)
        ships.push_back({MakeShip(0x300000000ul + i, places[i]), places[i]});
    for (Ship_t const& s : ships)
        Universe::AddSpaceShip(OpenSpace, s.At, s.Ship, nullptr);

    auto near = Universe::GetNearbySpaceShips(OpenSpace, centre, Universe::ENearbyPlayerDistance::Near);
    EXPECT_EQ(near.size(), 2u);
    EXPECT_EQ(near.count(ships[0].Ship.Get()), 1u);
    EXPECT_EQ(near.count(ships[1].Ship.Get()), 1u);
    auto far = Universe::GetNearbySpaceShips(OpenSpace, centre, Universe::ENearbyPlayerDistance::Far);
    EXPECT_EQ(far.size(), 4u);
    EXPECT_TRUE(Universe::GetNearbySpaceShips(OpenSpace, centre, static_cast<Universe::ENearbyPlayerDistance>(2)).empty());
    for (Ship_t const& s : ships)
        Universe::RemoveSpaceShip(OpenSpace, s.At, s.Ship);
    EXPECT_EQ(CellsLeft(), 0);
}
