// The terrain's nearby queries next to a Boost.Geometry R-tree that holds the same characters.
//
// 2,000 players walk over 16 x 16 chunk columns (1,024 x 1,024 units). On the terrain side each
// player views the blocks of its own column and the eight around it and is subscribed to the same
// nine as "nearby", as streaming leaves it; a move that changes the column updates the sets of
// the columns that leave and enter the 3 x 3 block under their character stripes. The R-tree
// side keeps one point per player (remove the old point, insert the new one). Both sides make
// the same moves, in the same order:
//   Move_Columns / Move_RTree         one player takes one step (up to 12 units on x and z)
//   Circle_Columns / Circle_RTree     one step, then the characters within 50 units of a
//                                     player (`GetNearbyCharacters` with their mutexes; the
//                                     R-tree: box query, distance test, mutexes sorted once)
//   FanOut_Columns / FanOut_RTree     one step, then one packet to the players near a player's
//                                     column (`SendPacketsToNearbyPlayers`; the R-tree: the
//                                     players in the 3 x 3 columns around it)
// The players have no connection, so a send stops at the client look-up on both sides. The
// R-tree is guarded by one shared mutex, as it would be with moves on other threads. The time
// ratio columns / R-tree is printed at the end (below 1 = columns faster).
#include <benchmark/benchmark.h>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_terrain.h"
#include "characters/player.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"

namespace
{
namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using Point_t = bg::model::point<double, 2, bg::cs::cartesian>;
using Box_t = bg::model::box<Point_t>;
using Entry_t = std::pair<Point_t, unsigned>;
using Vec3 = VECTOR3<double, double, double>;

constexpr unsigned Characters = 2000;
constexpr long Columns = 16;
constexpr double ColumnUnits = 64;
constexpr double Region = Columns * ColumnUnits;
constexpr double Radius = 50;
constexpr double Height = 40;

// A terrain whose 16 x 16 columns are registered directly as complete: the queries only read the
// registry and the columns' sets.
class NearbyTerrain : public BenchTerrain
{
public:
    NearbyTerrain()
    {
        for (long x = 0; x < Columns; ++x)
            for (long z = 0; z < Columns; ++z)
            {
                VECTOR2<long, long> const at(x * 64, z * 64);
                ChunkContainer_t& column = m_Chunks[std::make_pair(at, INVALID_INSTANCE_ID)];
                column.m_Position = at;
                column.m_Instance = INVALID_INSTANCE_ID;
                column.m_InitState.store(2);
            }
    }
};

// The same start places and steps for both sides.
struct Walk_t
{
    std::vector<Vec3> Start;
    std::vector<std::pair<double, double>> Steps;
    Walk_t()
    {
        std::mt19937_64 rng(27);
        std::uniform_real_distribution<double> place(0, Region);
        std::uniform_real_distribution<double> step(-12, 12);
        for (unsigned i = 0; i < Characters; ++i)
            Start.emplace_back(place(rng), Height, place(rng));
        for (unsigned i = 0; i < 1u << 16; ++i)
            Steps.emplace_back(step(rng), step(rng));
    }
    static Vec3 Next(Vec3 const& at, std::pair<double, double> const& step)
    {
        auto fold = [](double v) {
            if (v < 0)
                return -v;
            if (v >= Region)
                return 2 * Region - 0.001 - v;
            return v;
        };
        return Vec3(fold(at.x + step.first), at.y, fold(at.z + step.second));
    }
};

Walk_t const& TheWalk()
{
    static Walk_t const walk;
    return walk;
}

SharedPointer<NetworkPacket> ThePacket()
{
    static SharedPointer<NetworkPacket> const packet = [] {
        SharedPointer<NetworkPacketCharacterPositionEx> p = MakeShared(
            new NetworkPacketCharacterPositionEx(NetworkPacketID(SharedPointer<Player_t>(), ~0ul), SharedPointer<Player_t>(), 1));
        p->Write();
        return SharedPointer<NetworkPacket>(p);
    }();
    return packet;
}

long ColumnOf(double v)
{
    return static_cast<long>(std::floor(v / ColumnUnits));
}

// The terrain side: the players, their places and the column sets that follow them.
struct ColumnSide_t
{
    SharedPointer<NearbyTerrain> TheTerrain = MakeShared(new NearbyTerrain());
    std::vector<SharedPointer<Player_t>> Players;
    std::vector<Vec3> At;

    ColumnSide_t()
    {
        At = TheWalk().Start;
        for (unsigned i = 0; i < Characters; ++i)
        {
            Players.push_back(MakeShared(new Player_t()));
            Players.back()->m_Position->m_Position = At[i];
            Subscribe(i, ColumnOf(At[i].x), ColumnOf(At[i].z), true);
        }
    }
    ~ColumnSide_t()
    {
        for (unsigned i = 0; i < Characters; ++i)
            Subscribe(i, ColumnOf(At[i].x), ColumnOf(At[i].z), false);
    }
    // Adds the player to (or takes it out of) the sets of the 3 x 3 columns around (cx, cz),
    // except those also around (keepX, keepZ).
    void Subscribe(unsigned i, long cx, long cz, bool add, long keepX = -100, long keepZ = -100)
    {
        WeakPointer<Player_t> const weak(Players[i]);
        for (long x = cx - 1; x <= cx + 1; ++x)
            for (long z = cz - 1; z <= cz + 1; ++z)
            {
                if (x < 0 || z < 0 || x >= Columns || z >= Columns)
                    continue;
                if (std::labs(x - keepX) <= 1 && std::labs(z - keepZ) <= 1)
                    continue;
                std::unique_ptr<Lockable> lock;
                Terrain::ChunkContainer_t* column = TheTerrain->GetChunkContainer(
                    VECTOR2<long, long>(x * 64, z * 64), false, false, &lock,
                    Terrain::EChunkContainerLock::CharactersExclusive, Terrain::INVALID_INSTANCE_ID);
                if (column == nullptr)
                    continue;
                if (add)
                {
                    column->m_Viewers.insert(weak);
                    column->m_NearPlayers.insert(weak);
                }
                else
                {
                    column->m_Viewers.erase(weak);
                    column->m_NearPlayers.erase(weak);
                }
            }
    }
    void Move(unsigned i, Vec3 const& next)
    {
        {
            LOCK edit(*Players[i]->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
            Players[i]->m_Position->m_Position = next;
        }
        long const ox = ColumnOf(At[i].x), oz = ColumnOf(At[i].z);
        long const nx = ColumnOf(next.x), nz = ColumnOf(next.z);
        if (ox != nx || oz != nz)
        {
            Subscribe(i, nx, nz, true, ox, oz);
            Subscribe(i, ox, oz, false, nx, nz);
        }
        At[i] = next;
    }
};

// The R-tree side: one point per player, the players' mutexes beside.
struct TreeSide_t
{
    bgi::rtree<Entry_t, bgi::quadratic<16>> Tree;
    std::shared_mutex Mutex;
    std::vector<Vec3> At;
    std::vector<SharedPointer<Player_t>> const& Players;

    explicit TreeSide_t(std::vector<SharedPointer<Player_t>> const& players) : Players(players)
    {
        At = TheWalk().Start;
        for (unsigned i = 0; i < Characters; ++i)
            Tree.insert(Entry_t(Point_t(At[i].x, At[i].z), i));
    }
    void Move(unsigned i, Vec3 const& next)
    {
        std::unique_lock<std::shared_mutex> lock(Mutex);
        Tree.remove(Entry_t(Point_t(At[i].x, At[i].z), i));
        Tree.insert(Entry_t(Point_t(next.x, next.z), i));
        At[i] = next;
    }
    void Circle(Vec3 const& centre, std::vector<SharedPointer<CharacterBase>>& out, std::vector<MutexBase*>& mutexes,
                std::vector<Entry_t>& scratch)
    {
        scratch.clear();
        {
            std::shared_lock<std::shared_mutex> lock(Mutex);
            Box_t const box(Point_t(centre.x - Radius, centre.z - Radius), Point_t(centre.x + Radius, centre.z + Radius));
            Tree.query(bgi::intersects(box), std::back_inserter(scratch));
        }
        std::size_t const first = mutexes.size();
        for (Entry_t const& e : scratch)
        {
            double const dx = bg::get<0>(e.first) - centre.x, dz = bg::get<1>(e.first) - centre.z;
            if (dx * dx + dz * dz > Radius * Radius)
                continue;
            out.push_back(SharedPointer<CharacterBase>(Players[e.second]));
            mutexes.push_back(Players[e.second]->GetEditMutex(Player_t::EPlayerMutex_Edit));
        }
        std::sort(mutexes.begin() + long(first), mutexes.end(), std::less<MutexBase*>());
        mutexes.erase(std::unique(mutexes.begin() + long(first), mutexes.end()), mutexes.end());
    }
    void FanOut(Vec3 const& at, SharedPointer<NetworkPacket> const& packet, std::vector<Entry_t>& scratch)
    {
        scratch.clear();
        {
            std::shared_lock<std::shared_mutex> lock(Mutex);
            double const x0 = double(ColumnOf(at.x) - 1) * ColumnUnits, z0 = double(ColumnOf(at.z) - 1) * ColumnUnits;
            Box_t const box(Point_t(x0, z0), Point_t(x0 + 3 * ColumnUnits - 1e-9, z0 + 3 * ColumnUnits - 1e-9));
            Tree.query(bgi::within(box), std::back_inserter(scratch));
        }
        for (Entry_t const& e : scratch)
            NetworkClass::SendPacketToClient(packet, Players[e.second], ENetworkPriority_1);
    }
};

ColumnSide_t& TheColumns()
{
    static ColumnSide_t side;
    return side;
}

// Every benchmark starts both sides from the walk's start places.
void Reset(ColumnSide_t& columns)
{
    for (unsigned i = 0; i < Characters; ++i)
        columns.Move(i, TheWalk().Start[i]);
}

template<class Side>
void Step(Side& side, std::size_t n)
{
    Walk_t const& walk = TheWalk();
    unsigned const i = static_cast<unsigned>(n % Characters);
    side.Move(i, Walk_t::Next(side.At[i], walk.Steps[n % walk.Steps.size()]));
}

void BM_Move_Columns(benchmark::State& state)
{
    ColumnSide_t& side = TheColumns();
    Reset(side);
    std::size_t n = 0;
    for (auto _ : state)
        Step(side, n++);
}

void BM_Move_RTree(benchmark::State& state)
{
    TreeSide_t side(TheColumns().Players);
    std::size_t n = 0;
    for (auto _ : state)
        Step(side, n++);
}

void BM_Circle_Columns(benchmark::State& state)
{
    ColumnSide_t& side = TheColumns();
    Reset(side);
    std::vector<SharedPointer<CharacterBase>> found;
    std::vector<MutexBase*> mutexes;
    std::size_t n = 0, total = 0;
    for (auto _ : state)
    {
        Step(side, n);
        found.clear();
        mutexes.clear();
        side.TheTerrain->GetNearbyCharacters(side.At[(n * 7 + 3) % Characters], Radius, {}, &found, &mutexes,
                                             Terrain::INVALID_INSTANCE_ID);
        total += found.size();
        ++n;
    }
    state.counters["found"] = double(total) / double(n == 0 ? 1 : n);
}

void BM_Circle_RTree(benchmark::State& state)
{
    TreeSide_t side(TheColumns().Players);
    std::vector<SharedPointer<CharacterBase>> found;
    std::vector<MutexBase*> mutexes;
    std::vector<Entry_t> scratch;
    std::size_t n = 0, total = 0;
    for (auto _ : state)
    {
        Step(side, n);
        found.clear();
        mutexes.clear();
        side.Circle(side.At[(n * 7 + 3) % Characters], found, mutexes, scratch);
        total += found.size();
        ++n;
    }
    state.counters["found"] = double(total) / double(n == 0 ? 1 : n);
}

void BM_FanOut_Columns(benchmark::State& state)
{
    ColumnSide_t& side = TheColumns();
    Reset(side);
    SharedPointer<NetworkPacket> const packet = ThePacket();
    std::size_t n = 0;
    for (auto _ : state)
    {
        Step(side, n);
        side.TheTerrain->SendPacketsToNearbyPlayers(side.At[(n * 7 + 3) % Characters], Terrain::INVALID_INSTANCE_ID,
                                                    &packet, 1, ENetworkPriority_1, nullptr);
        ++n;
    }
}

void BM_FanOut_RTree(benchmark::State& state)
{
    TreeSide_t side(TheColumns().Players);
    SharedPointer<NetworkPacket> const packet = ThePacket();
    std::vector<Entry_t> scratch;
    std::size_t n = 0;
    for (auto _ : state)
    {
        Step(side, n);
        side.FanOut(side.At[(n * 7 + 3) % Characters], packet, scratch);
        ++n;
    }
}

BENCHMARK(BM_Move_Columns);
BENCHMARK(BM_Move_RTree);
BENCHMARK(BM_Circle_Columns);
BENCHMARK(BM_Circle_RTree);
BENCHMARK(BM_FanOut_Columns);
BENCHMARK(BM_FanOut_RTree);
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nColumns / R-tree time ratio (below 1 = columns faster):\n");
    for (char const* what : {"Move", "Circle", "FanOut"})
    {
        auto const a = reporter.Times.find(std::string("BM_") + what + "_Columns");
        auto const b = reporter.Times.find(std::string("BM_") + what + "_RTree");
        if (a != reporter.Times.end() && b != reporter.Times.end() && b->second > 0)
            std::printf("  %-8s %6.2f\n", what, a->second / b->second);
    }
    return 0;
}
