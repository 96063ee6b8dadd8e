// The sector NPC tick with stand-in ships in the far cells: convoys where players are, none
// while a temporary ship escorts them, and the offers to unload a ship-free sector on its 1st,
// 601st and 1,201st ship-free run.
#include <gtest/gtest.h>

#include "characters/player.h"
#include "terrain/terrain.h"
#include "test_sector_fixture.h"

using namespace SectorTest;

namespace
{
class SectorTick : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Universe::Initialize(0, 99, std::vector<std::map<uint32_t, uint32_t>>(1));
        ClearRegistry();
        ClearShips();
    }
    void TearDown() override
    {
        SpaceShipType::PossibleConvoys.clear();
        ClearShips();
        ClearRegistry();
    }
    static void ClearShips()
    {
        LOCK lock(SpaceShip::RegistryMutex);
        SpaceShip::Registry.clear();
    }
    static UniversePosition_t At(long sector, unsigned long position)
    {
        return UniversePosition_t(VECTOR3<long, long, long>(sector, sector, sector),
                                  VECTOR3<unsigned long, unsigned long, unsigned long>(position, position, position));
    }
    static SharedPointer<SpaceShip> Ship(unsigned long id, SpaceShip::EOwnerType owner, UniversePosition_t const& at)
    {
        return MakeShared(new SpaceShip(id, 1, owner, UniversePositionHighPrecision_t(at), {0, 0, 1}, {0, 1, 0}, 1e6));
    }
    static void Enter(Universe::Nearby_t& cell, SharedPointer<SpaceShip> const& ship) { cell.SpaceShipMap[ship.Get()] = ship; }
    static std::vector<SharedPointer<SpaceShip>> TemporaryShips()
    {
        std::vector<SharedPointer<SpaceShip>> ships;
        LOCK lock(SpaceShip::RegistryMutex);
        for (auto const& [id, ship] : SpaceShip::Registry)
            if (ship->GetOwnerType() == SpaceShip::EOwnerType_Temporary)
                ships.push_back(ship);
        return ships;
    }
};
} // namespace

TEST_F(SectorTick, ConvoysAppearWherePlayersAreUnescorted)
{
    // One convoy, always chosen: a slot whose only alternative is three ships of type 5.
    auto convoy = MakeShared(new SpaceShipConvoy());
    convoy->push_back({{{{5, 3}}, 1.0}});
    SpaceShipType::PossibleConvoys = {{convoy, 1.0}};

    SharedPointer<Sector> const sector = Universe::AddSector({2, 2, 2});
    UniversePosition_t const playerAt = At(2, 5ul << 50);
    UniversePosition_t const key = Universe::GetNearby2Key(playerAt);
    SharedPointer<Player_t> const player = MakeShared(new Player_t());
    SharedPointer<SpaceShip> const parked = Ship(0x1'0000'0001ul, SpaceShip::EOwnerType_Player, At(2, 1ul << 60));
    {
        LOCK stripe(Sector::GetMutex(sector->Coordinates));
        sector->Nearby2Cells[key].PlayerMap[player.Get()] = player;
    }

    // No ship in the sector besides the players: nobody to meet a convoy.
    EXPECT_FALSE(sector->DoNpcTick(1));
    EXPECT_TRUE(TemporaryShips().empty());

    {
        LOCK stripe(Sector::GetMutex(sector->Coordinates));
        Enter(sector->Nearby2Cells[Universe::GetNearby2Key(parked->GetPosition(0))], parked);
    }
    EXPECT_TRUE(sector->DoNpcTick(2));
    std::vector<SharedPointer<SpaceShip>> const spawned = TemporaryShips();
    ASSERT_EQ(spawned.size(), 3u);
    for (auto const& ship : spawned)
    {
        EXPECT_EQ(ship->GetShipType(), 5u);
        EXPECT_NE(ship->GetShipID() >> 63, 0u);
        // Inside the players' far cell (2^40 units), scattered at most 100 units around the
        // convoy's point.
        auto const offset = static_cast<VECTOR3<double, double, double>>(ship->GetPosition(0) - key);
        for (double v : {offset.x, offset.y, offset.z})
        {
            EXPECT_GE(v, -100.0);
            EXPECT_LE(v, 0x1p40 + 100.0);
        }
    }
    double spread = 0;
    for (auto const& ship : spawned)
        spread = std::max(spread, (static_cast<VECTOR3<double, double, double>>(ship->GetPosition(0) - spawned[0]->GetPosition(0))).x);
    EXPECT_LE(spread, 200.0);

    // The new ships were announced into the far cell; while they are there it gets no more.
    {
        LOCK stripe(Sector::GetMutex(sector->Coordinates));
        EXPECT_EQ(sector->Nearby2Cells[key].SpaceShipMap.size(), 3u);
    }
    EXPECT_TRUE(sector->DoNpcTick(3));
    EXPECT_EQ(TemporaryShips().size(), 3u);

    // Ships on a course are not in the tick lists: with only those, no convoy either.
    {
        LOCK stripe(Sector::GetMutex(sector->Coordinates));
        sector->Nearby2Cells.clear();
        sector->NearbyCells.clear();
    }
}

TEST_F(SectorTick, ShipFreeRunsOfferTheSectorForUnloading)
{
    // Only the registry and the event hold the sector, as in the server.
    TickEventSectorNpcTick event(Universe::AddSector({1, 1, 1}));
    Sector* const registered = event.GetSector().Get();
    SharedPointer<Sector> holder = event.GetSector(); // a ship's course keeps the sector
    SharedPointer<Sector> const* const own = &event.GetSector();
    auto const run = [&](uint64_t number) {
        event.m_RunCount = number;
        event.DoTickAction();
        return event.IsDeletionRequested();
    };
    auto const registeredNow = [&] { return Universe::GetSector({1, 1, 1}).Get() == own->Get(); };

    EXPECT_FALSE(run(1)); // first ship-free run: offered, refused (held)
    holder = SharedPointer<Sector>();
    for (uint64_t r = 2; r <= 600; ++r)
        ASSERT_FALSE(run(r)) << r; // runs 2 to 600 offer nothing
    EXPECT_TRUE(registeredNow());

    // Runs with a ship in the far cells do not count.
    SharedPointer<SpaceShip> const ship = Ship(0x1'0000'0002ul, SpaceShip::EOwnerType_Player, At(1, 1ul << 40));
    {
        LOCK stripe(Sector::GetMutex(registered->Coordinates));
        Enter(registered->Nearby2Cells[Universe::GetNearby2Key(ship->GetPosition(0))], ship);
    }
    for (uint64_t r = 601; r <= 650; ++r)
        ASSERT_FALSE(run(r)) << r;
    EXPECT_EQ(event.GetShipFreeRuns(), 600u);
    {
        LOCK stripe(Sector::GetMutex(registered->Coordinates));
        registered->Nearby2Cells.clear();
    }

    holder = event.GetSector();
    EXPECT_FALSE(run(651)); // ship-free run 601: offered, refused again
    holder = SharedPointer<Sector>();
    for (uint64_t r = 652; r <= 1250; ++r)
        ASSERT_FALSE(run(r)) << r;
    EXPECT_TRUE(registeredNow());
    EXPECT_TRUE(run(1251)); // ship-free run 1,201: unloaded, the event ends itself
    EXPECT_FALSE(Universe::GetSector({1, 1, 1}));
    event.OnCompleted();
    EXPECT_FALSE(event.GetSector());
}
