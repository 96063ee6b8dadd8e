// Players in the nearby lists: cell keys, which cells a move leaves and enters, sector
// borders, removal, random walks that must leave exactly the cells around each player, and
// the packet fan-out.
#include "nearby_fixture.h"

#include <atomic>
#include <random>
#include <thread>

#include "network/networkpackets_catalogue.h"
#include "universe/spaceobject.h"

using namespace NearbyTest;

namespace
{
// A ship's own terrain: identifiers above 0xFFFFFFFF name no sector object.
Address_t const ShipTerrain{{0, 0, 0}, 0x100000001ul};

template <class T> std::size_t CountMissing(std::set<T> const& from, std::set<T> const& in)
{
    std::size_t n = 0;
    for (T const& t : from)
        n += in.count(t) == 0 ? 1 : 0;
    return n;
}

SharedPointer<NetworkPacket> SomePacket()
{
    SharedPointer<NetworkPacketCharacterEvent> p = MakeShared(new NetworkPacketCharacterEvent(SharedPointer<Player_t>(), 12, 1));
    p->m_Element = 7;
    p->Write();
    return p;
}
} // namespace

TEST(NearbyKeys, RoundTowardMinusInfinityOnBothLevels)
{
    struct Case_t
    {
        int128_t Coordinate;
        int128_t Near;
        int128_t Far;
    };
    int128_t const minusOne = int128_t::FromInt64(-1);
    Case_t const cases[] = {
        {int128_t(), int128_t(), int128_t()},
        {minusOne, int128_t::FromInt64(-(1l << 18)), int128_t::FromInt64(-(1l << 48))}, // -1 step: cell at -1024 units
        {int128_t::FromInt64((1l << 18) - 1), int128_t(), int128_t()},
        {int128_t::FromInt64(1l << 18), int128_t::FromInt64(1l << 18), int128_t()},
        {int128_t::FromInt64(-(1l << 18)), int128_t::FromInt64(-(1l << 18)), int128_t::FromInt64(-(1l << 48))},
        {int128_t::FromInt64((1l << 48) + 5), int128_t::FromInt64(1l << 48), int128_t::FromInt64(1l << 48)},
        // A coordinate past 64 bits keeps its high word.
        {int128_t(3, (1ul << 18) + 1), int128_t(3, 1ul << 18), int128_t(3, 0)},
    };
    for (Case_t const& c : cases)
    {
        UniversePosition_t p;
        p.x = c.Coordinate;
        p.y = c.Coordinate;
        p.z = c.Coordinate;
        UniversePosition_t const nearKey = Universe::GetNearbyKey(p);
        UniversePosition_t const farKey = Universe::GetNearby2Key(p);
        EXPECT_EQ(nearKey.x, c.Near);
        EXPECT_EQ(nearKey.z, c.Near);
        EXPECT_EQ(farKey.y, c.Far);
    }
    // The neighbour below a key at 0 borrows into the high word: it lies in sector -1.
    UniversePosition_t const below = Nearby::Neighbour(UniversePosition_t(), -1, 0, 0, Nearby::NearStep);
    EXPECT_EQ(below.x, int128_t::FromInt64(-(1l << 18)));
    EXPECT_EQ(below.GetSector().x, -1);
}

class NearbyPlayers : public NearbyFixture
{
};

TEST_F(NearbyPlayers, AddRegistersTheBlockAroundThePlayerOnBothLevels)
{
    TestPlayer& p = NewPlayer();
    UniversePositionHighPrecision_t const pos = At(S0, Mid, Mid, Mid);
    Universe::AddPlayer(OpenSpace, pos, p.Player);
    Registration_t const r = RegistrationOf(p.Player.Get());
    EXPECT_EQ(r.Near.size(), 27u);
    EXPECT_EQ(r.Far.size(), 27u);
    Registration_t const want = Expected(OpenSpace, pos, pos.GetLowPrecision());
    EXPECT_EQ(r.Near, want.Near);
    EXPECT_EQ(r.Far, want.Far);
    EXPECT_EQ(r.Sectors, std::set<Sector_t>{S0});

    Universe::RemovePlayer(p.Player.Get());
    EXPECT_EQ(CellsLeft(), 0);
}

// One table for the moves: how many near and far cells each leaves and enters.
TEST_F(NearbyPlayers, MovesLeaveAndEnterOnlyTheCellsThatChange)
{
    struct Case_t
    {
        char const* Name;
        Address_t From;
        UniversePositionHighPrecision_t FromPos;
        Address_t To;
        UniversePositionHighPrecision_t ToPos;
        std::size_t NearLeft, NearEntered, FarLeft, FarEntered;
    };
    Case_t const cases[] = {
        {"same cell", OpenSpace, At(S0, Mid + 10, Mid, Mid), OpenSpace, At(S0, Mid + 900, Mid, Mid), 0, 0, 0, 0},
        {"one near border on x", OpenSpace, At(S0, Mid + 10, Mid, Mid), OpenSpace, At(S0, Mid + 1030, Mid, Mid), 9, 9, 0, 0},
        {"diagonal", OpenSpace, At(S0, Mid + 10, Mid + 10, Mid), OpenSpace, At(S0, Mid + 1030, Mid + 1030, Mid), 15, 15, 0, 0},
        {"far jump", OpenSpace, At(S0, Mid, Mid, Mid), OpenSpace, At(S0, Mid + (1ul << 41), Mid, Mid), 27, 27, 18, 18},
        // Boarding changes the address: every near cell is left and entered, keys coincide or not.
        {"boarding", OpenSpace, At(S0, Mid, Mid, Mid), ShipTerrain, At(S0, Mid, Mid, Mid), 27, 27, 0, 0},
    };
    for (Case_t const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        TestPlayer& p = NewPlayer();
        Universe::AddPlayer(c.From, c.FromPos, p.Player);
        Registration_t const before = RegistrationOf(p.Player.Get());
        Universe::MovePlayer(c.From, c.FromPos, c.To, c.ToPos, p.Player, nullptr, nullptr);
        Registration_t const after = RegistrationOf(p.Player.Get());
        EXPECT_EQ(after.Near.size(), 27u);
        EXPECT_EQ(after.Far.size(), 27u);
        EXPECT_EQ(CountMissing(before.Near, after.Near), c.NearLeft);
        EXPECT_EQ(CountMissing(after.Near, before.Near), c.NearEntered);
        EXPECT_EQ(CountMissing(before.Far, after.Far), c.FarLeft);
        EXPECT_EQ(CountMissing(after.Far, before.Far), c.FarEntered);
        Registration_t const want = Expected(c.To, c.ToPos, c.ToPos.GetLowPrecision());
        EXPECT_EQ(after.Near, want.Near);
        EXPECT_EQ(after.Far, want.Far);
        EXPECT_EQ(EmptyCells(), 0);
        Universe::RemovePlayer(p.Player.Get());
        EXPECT_EQ(CellsLeft(), 0);
    }
}

TEST_F(NearbyPlayers, PlayerNearASectorBorderSitsInBothSectors)
{
    TestPlayer& p = NewPlayer();
    UniversePositionHighPrecision_t const pos = At(S0, SectorUnits - 10, Mid, Mid);
    Universe::AddPlayer(OpenSpace, pos, p.Player);
    Registration_t const r = RegistrationOf(p.Player.Get());
    EXPECT_EQ(r.Sectors, (std::set<Sector_t>{S0, S1}));
    std::size_t inS1 = 0;
    for (auto const& [sector, id, key] : r.Near)
        inS1 += sector == S1 ? 1 : 0;
    EXPECT_EQ(inS1, 9u);
    EXPECT_EQ(r.Near, Expected(OpenSpace, pos, pos.GetLowPrecision()).Near);

    // Walking away from the border leaves sector 1's cells but not its player list: only a
    // removal does that.
    UniversePositionHighPrecision_t const inside = At(S0, SectorUnits - 5000, Mid, Mid);
    Universe::MovePlayer(OpenSpace, pos, OpenSpace, inside, p.Player, nullptr, nullptr);
    Registration_t const moved = RegistrationOf(p.Player.Get());
    for (auto const& [sector, id, key] : moved.Near)
        EXPECT_EQ(sector, S0);
    EXPECT_EQ(moved.Sectors.count(S1), 1u);
    EXPECT_EQ(EmptyCells(), 0);
}

TEST_F(NearbyPlayers, WalkingOnASectorObjectKeepsItsFarCells)
{
    SharedPointer<Sector> const sector = Universe::AddSector(S0);
    if (sector->SpaceObjects.empty())
        GTEST_SKIP() << "the sector holds no objects";
    Address_t const onObject{S0, 0};
    TestPlayer& p = NewPlayer();
    UniversePositionHighPrecision_t const a = At(S0, Mid, Mid, Mid);
    UniversePositionHighPrecision_t const b = At(S0, Mid + (1ul << 42), Mid, Mid);
    Universe::AddPlayer(onObject, a, p.Player);
    Registration_t const before = RegistrationOf(p.Player.Get());
    Universe::MovePlayer(onObject, a, onObject, b, p.Player, nullptr, nullptr);
    Registration_t const after = RegistrationOf(p.Player.Get());
    EXPECT_EQ(before.Far, after.Far);
    EXPECT_EQ(after.Far, Expected(onObject, b, sector->SpaceObjects[0]->GetPosition(0.0)).Far);
    EXPECT_EQ(CountMissing(before.Near, after.Near), 27u);
}

TEST_F(NearbyPlayers, RandomWalksLeaveExactlyTheCellsAroundEachPlayer)
{
    std::mt19937_64 rng(20261217);
    struct Walker_t
    {
        TestPlayer* P;
        Address_t Address;
        UniversePositionHighPrecision_t Position;
    };
    std::vector<Walker_t> walkers;
    for (int i = 0; i < 6; ++i)
    {
        TestPlayer& p = NewPlayer();
        UniversePositionHighPrecision_t const pos = At(S0, SectorUnits - 3000 + 1000 * i, Mid, Mid);
        Universe::AddPlayer(OpenSpace, pos, p.Player);
        walkers.push_back({&p, OpenSpace, pos});
    }
    std::uniform_int_distribution<int> step(-3000, 3000);
    std::uniform_int_distribution<int> pick(0, 99);
    for (int round = 0; round < 300; ++round)
    {
        Walker_t& w = walkers[static_cast<std::size_t>(round) % walkers.size()];
        UniversePosition_t low = w.Position.GetLowPrecision();
        low += VECTOR3<long, long, long>(step(rng) * 256l, step(rng) * 256l, step(rng) * 256l);
        Address_t to = w.Address;
        int const roll = pick(rng);
        if (roll < 10)
            to = Nearby::IsOpenSpace(w.Address) ? ShipTerrain : OpenSpace; // board or leave a ship
        UniversePositionHighPrecision_t const next(low);
        Universe::MovePlayer(w.Address, w.Position, to, next, w.P->Player, nullptr, nullptr);
        w.Address = to;
        w.Position = next;
    }
    EXPECT_EQ(EmptyCells(), 0);
    for (Walker_t const& w : walkers)
    {
        Registration_t const r = RegistrationOf(w.P->Player.Get());
        Registration_t const want = Expected(w.Address, w.Position, w.Position.GetLowPrecision());
        EXPECT_EQ(r.Near, want.Near);
        EXPECT_EQ(r.Far, want.Far);
    }
    for (Walker_t const& w : walkers)
        Universe::RemovePlayer(w.P->Player.Get());
    EXPECT_EQ(CellsLeft(), 0);
}

TEST_F(NearbyPlayers, RemoveWaitsForABusyStripeAndStillRemoves)
{
    TestPlayer& p = NewPlayer();
    Universe::AddPlayer(OpenSpace, At(S0, SectorUnits - 10, Mid, Mid), p.Player);
    Universe::RemovePlayer(nullptr);
    SharedMutex& stripe = Sector::GetMutex(S1);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        LOCK lock(stripe);
        held = true;
        while (!release.load())
            std::this_thread::yield();
    });
    while (!held.load())
        std::this_thread::yield();
    std::thread remover([&] { Universe::RemovePlayer(p.Player.Get()); });
    // The remover handles the free sector at once and waits for the busy one.
    SharedPointer<Sector> const s0 = Universe::GetSector(S0);
    auto stillInS0 = [&] {
        LOCK lock(Sector::GetMutex(S0));
        return s0->NearbyPlayers.count(p.Player.Get()) != 0;
    };
    while (stillInS0())
        std::this_thread::yield();
    release = true;
    remover.join();
    holder.join();
    EXPECT_EQ(CellsLeft(), 0);
}

TEST_F(NearbyPlayers, FanOutReachesThePlayersWhoseBlockHoldsTheCell)
{
    UniversePositionHighPrecision_t const centre = At(S0, Mid + 512, Mid + 512, Mid + 512);
    TestPlayer& same = NewPlayer();
    TestPlayer& diagonal = NewPlayer();
    TestPlayer& twoAway = NewPlayer();
    TestPlayer& except = NewPlayer();
    TestPlayer& onShip = NewPlayer();
    Universe::AddPlayer(OpenSpace, centre, same.Player);
    Universe::AddPlayer(OpenSpace, At(S0, Mid + 1536, Mid - 512, Mid + 1536), diagonal.Player);
    Universe::AddPlayer(OpenSpace, At(S0, Mid + 2560, Mid + 512, Mid + 512), twoAway.Player);
    Universe::AddPlayer(OpenSpace, centre, except.Player);
    Universe::AddPlayer(ShipTerrain, centre, onShip.Player);

    Universe::SendPacketToNearbyPlayers(SomePacket(), ENetworkPriority_1, OpenSpace, centre,
                                        Universe::ENearbyPlayerDistance::Near, except.Player.Get());
    EXPECT_EQ(same.TakeTypes(), std::vector<uint32_t>{43});
    EXPECT_EQ(diagonal.TakeTypes(), std::vector<uint32_t>{43});
    EXPECT_TRUE(twoAway.TakeTypes().empty());
    EXPECT_TRUE(except.TakeTypes().empty());
    EXPECT_TRUE(onShip.TakeTypes().empty());

    // Far: everyone whose far block holds the position's far cell; a null packet sends nothing.
    Universe::SendPacketToNearbyPlayers(SomePacket(), ENetworkPriority_1, OpenSpace, centre,
                                        Universe::ENearbyPlayerDistance::Far, nullptr);
    Universe::SendPacketToNearbyPlayers(nullptr, ENetworkPriority_1, OpenSpace, centre,
                                        Universe::ENearbyPlayerDistance::Near, nullptr);
    for (TestPlayer* p : {&same, &diagonal, &twoAway, &except, &onShip})
        EXPECT_EQ(p->TakeTypes(), std::vector<uint32_t>{43});

    // A sector that is not loaded is not loaded for a fan-out.
    Sector_t const far{40, 41, 42};
    ASSERT_FALSE(Universe::GetSector(far));
    Universe::SendPacketToNearbyPlayers(SomePacket(), ENetworkPriority_1, OpenSpace, At(far, Mid, Mid, Mid),
                                        Universe::ENearbyPlayerDistance::Near, nullptr);
    EXPECT_FALSE(Universe::GetSector(far));
}
