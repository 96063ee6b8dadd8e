// Moves, removals and re-adds of players on four threads over shared cells and a sector
// border, with a ship and an item moving among them; afterwards every player is gone from
// every cell and no empty cell is left. Run under ThreadSanitizer as well.
#include "nearby_fixture.h"

#include <random>
#include <thread>

using namespace NearbyTest;

namespace
{
// A ship's own terrain, shared by some of the walkers.
Address_t const ThreadsShipTerrain{{0, 0, 0}, 0x100000002ul};
} // namespace

class NearbyThreads : public NearbyFixture
{
};

TEST_F(NearbyThreads, MovesAndRemovalsOnFourThreadsLeaveNothingBehind)
{
    constexpr int Threads = 4;
    constexpr int PlayersPerThread = 3;
    constexpr int Rounds = 400;
    std::vector<std::vector<TestPlayer*>> players(Threads);
    for (auto& mine : players)
        for (int i = 0; i < PlayersPerThread; ++i)
            mine.push_back(&NewPlayer());

    auto walk = [&](int thread) {
        std::mt19937_64 rng(1000 + static_cast<unsigned long>(thread));
        std::uniform_int_distribution<long> offset(-4000, 4000);
        std::uniform_int_distribution<int> roll(0, 99);
        struct State_t
        {
            Address_t Address;
            UniversePositionHighPrecision_t Position;
        };
        std::vector<State_t> states;
        for (TestPlayer* p : players[static_cast<std::size_t>(thread)])
        {
            states.push_back({OpenSpace, At(S0, SectorUnits - 2000, Mid, Mid)});
            Universe::AddPlayer(states.back().Address, states.back().Position, p->Player);
        }
        for (int round = 0; round < Rounds; ++round)
        {
            std::size_t const i = static_cast<std::size_t>(round) % states.size();
            SharedPointer<Player_t> const& player = players[static_cast<std::size_t>(thread)][i]->Player;
            State_t& s = states[i];
            int const r = roll(rng);
            if (r < 5)
            {
                Universe::RemovePlayer(player.Get());
                Universe::AddPlayer(s.Address, s.Position, player);
                continue;
            }
            UniversePosition_t low = At(S0, SectorUnits - 2000, Mid, Mid).GetLowPrecision();
            low += VECTOR3<long, long, long>(offset(rng) * 256, offset(rng) * 256, offset(rng) * 256);
            Address_t const to = r < 15 ? (Nearby::IsOpenSpace(s.Address) ? ThreadsShipTerrain : OpenSpace) : s.Address;
            UniversePositionHighPrecision_t const next(low);
            Universe::MovePlayer(s.Address, s.Position, to, next, player, nullptr, nullptr);
            s = {to, next};
        }
        for (TestPlayer* p : players[static_cast<std::size_t>(thread)])
            Universe::RemovePlayer(p->Player.Get());
    };

    // Objects move through the same cells meanwhile.
    SharedPointer<SpaceShip> const ship =
        MakeShared(new SpaceShip(0x400000000ul, 1, SpaceShip::EOwnerType_Player, At(S0, SectorUnits - 2000, Mid, Mid),
                                 {0.0, 0.0, 1.0}, {0.0, 1.0, 0.0}, 1000.0));
    SharedPointer<DroppedItem_t> const item = MakeShared(new DroppedItem_t(9, nullptr, nullptr));
    auto objects = [&] {
        UniversePositionHighPrecision_t shipAt = At(S0, SectorUnits - 2000, Mid, Mid);
        UniversePositionHighPrecision_t itemAt = shipAt;
        Universe::AddSpaceShip(OpenSpace, shipAt, ship, nullptr);
        Universe::AddDroppedItem(OpenSpace, itemAt, item, nullptr);
        for (unsigned long round = 0; round < Rounds; ++round)
        {
            UniversePositionHighPrecision_t const next = At(S0, SectorUnits - 4000 + (round * 37) % 3900, Mid, Mid);
            Universe::MoveSpaceShip(OpenSpace, shipAt, OpenSpace, next, ship, nullptr, nullptr, false);
            Universe::MoveDroppedItem(OpenSpace, itemAt, OpenSpace, next, item, nullptr, nullptr, false);
            shipAt = itemAt = next;
            Universe::GetNearbySpaceShips(OpenSpace, next, Universe::ENearbyPlayerDistance::Far);
        }
        Universe::RemoveSpaceShip(OpenSpace, shipAt, ship);
        Universe::RemoveDroppedItem(OpenSpace, itemAt, item);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back(walk, t);
    threads.emplace_back(objects);
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(CellsLeft(), 0);
    EXPECT_EQ(EmptyCells(), 0);
}
