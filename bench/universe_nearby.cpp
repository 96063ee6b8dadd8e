// Nearby lists in space next to a Boost.Geometry R-tree holding the same players.
//
// Many players share few near cells (2,000 players in 4 x 4 x 4 cells, so each cell is in the
// 3 x 3 x 3 block of hundreds of players). Every iteration moves one player by up to 300
// units per axis, round robin, with the same random steps on both sides:
//   Move_NearbyLists  `Universe::MovePlayer` (touches only the cells whose membership changes)
//   Move_RTree        the R-tree kept current: remove the old point, insert the new one
// and every iteration of the query pair finds the receivers of one packet sent at a player's
// position:
//   Query_NearbyLists the players of the position's near cell (what the fan-out reaches)
//   Query_RTree       the players in the box of one cell's 3 x 3 x 3 block
// The time ratio nearby lists / R-tree is printed at the end (below 1 = nearby lists faster).
#include <benchmark/benchmark.h>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "characters/player.h"
#include "characters/vehicles.h"
#include "terrain/terrain.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using Point_t = bg::model::point<double, 3, bg::cs::cartesian>;
using Box_t = bg::model::box<Point_t>;
using Entry_t = std::pair<Point_t, unsigned>;

constexpr unsigned Players = 2000;
constexpr long CellUnits = 1024;
constexpr long RegionUnits = 4 * CellUnits;
constexpr unsigned long Mid = 1ul << 54;
Universe::Address_t const OpenSpace{{0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF}, ~0ul};

struct Units_t
{
    long x, y, z;
};

UniversePositionHighPrecision_t ToUniverse(Units_t const& u)
{
    auto steps = [](long v) { return (Mid + static_cast<unsigned long>(v)) << 8; };
    return UniversePositionHighPrecision_t(VECTOR3<long, long, long>(0, 0, 0),
                                           VECTOR3<unsigned long, unsigned long, unsigned long>(steps(u.x), steps(u.y), steps(u.z)));
}

Point_t ToPoint(Units_t const& u) { return Point_t(double(u.x), double(u.y), double(u.z)); }

// The same start places and the same steps for both sides.
struct Walk_t
{
    std::vector<Units_t> Start;
    std::vector<Units_t> Steps;

    Walk_t()
    {
        std::mt19937_64 rng(42);
        std::uniform_int_distribution<long> place(0, RegionUnits - 1);
        std::uniform_int_distribution<long> step(-300, 300);
        for (unsigned i = 0; i < Players; ++i)
            Start.push_back({place(rng), place(rng), place(rng)});
        for (unsigned i = 0; i < 1u << 16; ++i)
            Steps.push_back({step(rng), step(rng), step(rng)});
    }
    // The next place: a step, folded back into the region.
    static Units_t Next(Units_t const& at, Units_t const& step)
    {
        auto fold = [](long v) {
            if (v < 0)
                return -v;
            if (v >= RegionUnits)
                return 2 * RegionUnits - 1 - v;
            return v;
        };
        return {fold(at.x + step.x), fold(at.y + step.y), fold(at.z + step.z)};
    }
};

Walk_t const& TheWalk()
{
    static Walk_t const walk;
    return walk;
}

std::vector<SharedPointer<Player_t>>& ThePlayers()
{
    static std::vector<SharedPointer<Player_t>> players = [] {
        Universe::Seed = 0x5EED;
        if (Universe::SectorVersions.empty())
            Universe::SectorVersions.resize(1);
        std::vector<SharedPointer<Player_t>> made;
        for (unsigned i = 0; i < Players; ++i)
            made.push_back(MakeShared(new Player_t()));
        return made;
    }();
    return players;
}

void BM_Move_NearbyLists(benchmark::State& state)
{
    Walk_t const& walk = TheWalk();
    std::vector<SharedPointer<Player_t>> const& players = ThePlayers();
    std::vector<Units_t> at = walk.Start;
    for (unsigned i = 0; i < Players; ++i)
        Universe::AddPlayer(OpenSpace, ToUniverse(at[i]), players[i]);
    std::size_t n = 0;
    for (auto _ : state)
    {
        unsigned const i = static_cast<unsigned>(n % Players);
        Units_t const next = Walk_t::Next(at[i], walk.Steps[n % walk.Steps.size()]);
        Universe::MovePlayer(OpenSpace, ToUniverse(at[i]), OpenSpace, ToUniverse(next), players[i], nullptr, nullptr);
        at[i] = next;
        ++n;
    }
    for (SharedPointer<Player_t> const& p : players)
        Universe::RemovePlayer(p.Get());
}

void BM_Move_RTree(benchmark::State& state)
{
    Walk_t const& walk = TheWalk();
    std::vector<Units_t> at = walk.Start;
    bgi::rtree<Entry_t, bgi::quadratic<16>> tree;
    for (unsigned i = 0; i < Players; ++i)
        tree.insert(Entry_t(ToPoint(at[i]), i));
    std::size_t n = 0;
    for (auto _ : state)
    {
        unsigned const i = static_cast<unsigned>(n % Players);
        Units_t const next = Walk_t::Next(at[i], walk.Steps[n % walk.Steps.size()]);
        // The same work of turning units into the stored form as the other side.
        benchmark::DoNotOptimize(ToUniverse(at[i]));
        benchmark::DoNotOptimize(ToUniverse(next));
        tree.remove(Entry_t(ToPoint(at[i]), i));
        tree.insert(Entry_t(ToPoint(next), i));
        at[i] = next;
        ++n;
    }
}

void BM_Query_NearbyLists(benchmark::State& state)
{
    Walk_t const& walk = TheWalk();
    std::vector<SharedPointer<Player_t>> const& players = ThePlayers();
    for (unsigned i = 0; i < Players; ++i)
        Universe::AddPlayer(OpenSpace, ToUniverse(walk.Start[i]), players[i]);
    SharedPointer<Sector> const sector = Universe::GetSector(VECTOR3<long, long, long>(0, 0, 0));
    std::size_t n = 0;
    std::size_t found = 0;
    for (auto _ : state)
    {
        UniversePositionHighPrecision_t const at = ToUniverse(walk.Start[n % Players]);
        LOCK lock(Sector::GetMutex(sector->Coordinates));
        if (Universe::Nearby_t const* cell = Universe::GetNearby(sector, at.GetLowPrecision(), OpenSpace, false))
            for (auto const& [key, player] : cell->PlayerMap)
                found += key != nullptr ? 1 : 0;
        ++n;
    }
    benchmark::DoNotOptimize(found);
    state.counters["receivers"] = static_cast<double>(found) / static_cast<double>(n == 0 ? 1 : n);
    for (SharedPointer<Player_t> const& p : players)
        Universe::RemovePlayer(p.Get());
}

void BM_Query_RTree(benchmark::State& state)
{
    Walk_t const& walk = TheWalk();
    bgi::rtree<Entry_t, bgi::quadratic<16>> tree;
    for (unsigned i = 0; i < Players; ++i)
        tree.insert(Entry_t(ToPoint(walk.Start[i]), i));
    std::size_t n = 0;
    std::size_t found = 0;
    std::vector<Entry_t> result;
    for (auto _ : state)
    {
        Units_t const& u = walk.Start[n % Players];
        // The block of cells whose players the fan-out reaches: one cell either side of the
        // position's cell.
        auto low = [](long v) { return double((v / CellUnits - 1) * CellUnits); };
        auto high = [](long v) { return double((v / CellUnits + 2) * CellUnits) - 1e-9; };
        Box_t const box(Point_t(low(u.x), low(u.y), low(u.z)), Point_t(high(u.x), high(u.y), high(u.z)));
        result.clear();
        tree.query(bgi::within(box), std::back_inserter(result));
        found += result.size();
        ++n;
    }
    state.counters["receivers"] = static_cast<double>(found) / static_cast<double>(n == 0 ? 1 : n);
}

BENCHMARK(BM_Move_NearbyLists);
BENCHMARK(BM_Move_RTree);
BENCHMARK(BM_Query_NearbyLists);
BENCHMARK(BM_Query_RTree);

// Keeps the time per iteration of every run so that main can print the ratios.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (Run const& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                m_Times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_Times;
};
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nNearby lists / R-tree time ratio (below 1 = nearby lists faster):\n");
    for (char const* what : {"Move", "Query"})
    {
        auto const a = reporter.m_Times.find(std::string("BM_") + what + "_NearbyLists");
        auto const b = reporter.m_Times.find(std::string("BM_") + what + "_RTree");
        if (a != reporter.m_Times.end() && b != reporter.m_Times.end() && b->second > 0)
            std::printf("  %-8s %6.2f\n", what, a->second / b->second);
    }
    return 0;
}
