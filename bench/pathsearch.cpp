// Path searches per second for routes of 20 to 100 units on a flat grid with scattered obstacles
// (width-1 body, no liquids or blocked sides): our terrain search against Boost.Graph's A* over
// the same cells as a 4-neighbour graph with the same step cost (0.5 per block), in one run.
#include <benchmark/benchmark.h>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/astar_search.hpp>

#include <cmath>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <random>
#include <set>
#include <vector>

#include "bench_ratio.h"
#include "bench_terrain.h"
#include "characters/player.h"

namespace
{
constexpr long Size = 384;        // region of blocks [0, Size)^2 with obstacles
constexpr unsigned Floor = 160;    // steps
constexpr int Pairs = 64;

class PathBenchTerrain : public BenchTerrain
{
public:
    // A complete column whose every cell stands at Floor; `blocked` cells get no free interval.
    void AddColumn(VECTOR2<long, long> const& chunk, std::vector<uint8_t> const& blocked)
    {
        LOCK registry(m_ChunkMapMutex, INFINITE);
        ChunkContainer_t& column =
            m_Chunks.emplace(std::piecewise_construct, std::forward_as_tuple(chunk, INVALID_INSTANCE_ID), std::forward_as_tuple())
                .first->second;
        column.m_Position = chunk;
        PhaseChunkContainer_t& part = column.AddPhase(TerrainPhases_t{{{DEFAULT_PHASE}}});
        part.m_Column = &column;
        for (long x = 0; x < 128; ++x)
            for (long z = 0; z < 128; ++z)
            {
                long const bx = chunk.x * 2 + x, bz = chunk.z * 2 + z;
                bool const wall = bx >= 0 && bz >= 0 && bx < Size && bz < Size && blocked[std::size_t(bx * Size + bz)];
                if (!wall)
                    part.m_PathFindingGrid[std::size_t(x * 128 + z)] = {{Floor, PhaseChunkContainer_t::TOP_LEVEL}};
            }
        column.m_InitState = 2;
    }
};

using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS, boost::no_property,
                                    boost::property<boost::edge_weight_t, double>>;
using Vertex = boost::graph_traits<Graph>::vertex_descriptor;

struct FoundGoal
{
};
class GoalVisitor : public boost::default_astar_visitor
{
public:
    explicit GoalVisitor(Vertex goal) : m_Goal(goal) {}
    void examine_vertex(Vertex u, Graph const&)
    {
        if (u == m_Goal)
            throw FoundGoal();
    }

private:
    Vertex m_Goal;
};
class DistanceHeuristic : public boost::astar_heuristic<Graph, double>
{
public:
    explicit DistanceHeuristic(Vertex goal) : m_Goal(goal) {}
    double operator()(Vertex u) const
    {
        double const dx = double(long(u) / Size - long(m_Goal) / Size), dz = double(long(u) % Size - long(m_Goal) % Size);
        return 0.5 * std::sqrt(dx * dx + dz * dz);
    }

private:
    Vertex m_Goal;
};

std::vector<uint8_t> g_Blocked;
SharedPointer<PathBenchTerrain> g_Terrain;
std::unique_ptr<Graph> g_Graph;
std::vector<std::pair<VECTOR2<long, long>, VECTOR2<long, long>>> g_Pairs;
int g_FoundOurs = 0, g_FoundBoost = 0;

void Ours(benchmark::State& state)
{
    std::set<unsigned long> const phases;
    Terrain::ShortestPathLiquidFlags_t const liquids(&Terrain::GetShortestPathLiquidFlagsDefaultFunction);
    std::size_t i = 0;
    int found = 0;
    for (auto _ : state)
    {
        auto const& [a, b] = g_Pairs[i++ % g_Pairs.size()];
        VECTOR3<double, double, double> const start(double(a.x) * 0.5 + 0.25, Floor / 32.0, double(a.z) * 0.5 + 0.25);
        VECTOR3<double, double, double> const end(double(b.x) * 0.5 + 0.25, Floor / 32.0, double(b.z) * 0.5 + 0.25);
        long const gx = b.x, gz = b.z;
        Terrain::ShortestPathGoalTest_t<bool, bool> const goal =
            [gx, gz](Terrain const*, VECTOR3<double, double, double>&, std::function<bool(bool)>&,
                     VECTOR3<long, long, long> const& block, VECTOR2<unsigned char, unsigned char> const&,
                     Terrain::ShortestPathRayCast_t const&, Terrain::PhaseChunkContainer_t*, bool const&,
                     double) { return block.x == gx && block.z == gz; };
        std::list<VECTOR3<double, double, double>> route = g_Terrain->GetShortestPath<bool, bool>(
            start, end, end.y, VECTOR3<double, double, double>(0.25, 0.25, 0.25), SharedPointer<Player_t>(), TIME(0),
            phases, Terrain::INVALID_INSTANCE_ID, false, false, 0, goal, {}, 16, 64, -1, liquids);
        found += route.empty() ? 0 : 1;
        benchmark::DoNotOptimize(route);
    }
    g_FoundOurs = found * int(g_Pairs.size()) / int(std::max<std::size_t>(i, 1));
}

void Boost(benchmark::State& state)
{
    std::size_t const n = boost::num_vertices(*g_Graph);
    std::vector<Vertex> predecessors(n);
    std::vector<double> distances(n);
    std::size_t i = 0;
    int found = 0;
    for (auto _ : state)
    {
        auto const& [a, b] = g_Pairs[i++ % g_Pairs.size()];
        Vertex const from = Vertex(a.x * Size + a.z), to = Vertex(b.x * Size + b.z);
        try
        {
            boost::astar_search(*g_Graph, from, DistanceHeuristic(to),
                                boost::predecessor_map(boost::make_iterator_property_map(
                                                           predecessors.begin(), boost::get(boost::vertex_index, *g_Graph)))
                                    .distance_map(boost::make_iterator_property_map(
                                        distances.begin(), boost::get(boost::vertex_index, *g_Graph)))
                                    .visitor(GoalVisitor(to)));
        }
        catch (FoundGoal const&)
        {
            ++found;
        }
        benchmark::DoNotOptimize(predecessors.data());
    }
    g_FoundBoost = found * int(g_Pairs.size()) / int(std::max<std::size_t>(i, 1));
}

BENCHMARK(Ours)->Iterations(Pairs * 4);
BENCHMARK(Boost)->Iterations(Pairs * 4);
} // namespace

int main(int argc, char** argv)
{
    std::mt19937_64 rng(39);
    g_Blocked.assign(std::size_t(Size * Size), 0);
    for (auto& cell : g_Blocked)
        cell = rng() % 100 < 15 ? 1 : 0;

    g_Terrain = MakeShared(new PathBenchTerrain());
    for (long x = -64; x <= 256; x += 64)
        for (long z = -64; z <= 256; z += 64)
            g_Terrain->AddColumn(VECTOR2<long, long>(x, z), g_Blocked);

    g_Graph = std::make_unique<Graph>(std::size_t(Size * Size));
    for (long x = 0; x < Size; ++x)
        for (long z = 0; z < Size; ++z)
        {
            if (g_Blocked[std::size_t(x * Size + z)])
                continue;
            if (x + 1 < Size && !g_Blocked[std::size_t((x + 1) * Size + z)])
                boost::add_edge(Vertex(x * Size + z), Vertex((x + 1) * Size + z), 0.5, *g_Graph);
            if (z + 1 < Size && !g_Blocked[std::size_t(x * Size + z + 1)])
                boost::add_edge(Vertex(x * Size + z), Vertex(x * Size + z + 1), 0.5, *g_Graph);
        }

    // Pairs 20 to 100 units apart, both on free cells, kept inside the obstacle region.
    while (g_Pairs.size() < std::size_t(Pairs))
    {
        VECTOR2<long, long> const a(long(rng() % Size), long(rng() % Size));
        double const length = 40.0 + double(rng() % 161), angle = double(rng() % 6283) / 1000.0;
        VECTOR2<long, long> const b(a.x + long(length * std::cos(angle)), a.z + long(length * std::sin(angle)));
        if (b.x < 0 || b.z < 0 || b.x >= Size || b.z >= Size)
            continue;
        if (g_Blocked[std::size_t(a.x * Size + a.z)] || g_Blocked[std::size_t(b.x * Size + b.z)])
            continue;
        g_Pairs.emplace_back(a, b);
    }

    RatioReporter reporter;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::map<std::string, double> perSecond;
    for (auto const& [name, seconds] : reporter.Times)
        perSecond[name.substr(0, name.find('/'))] = seconds > 0 ? 1.0 / seconds : 0.0;
    std::printf("\npath searches per second (routes of 20 to 100 units, higher is better; a shared machine: rough):\n");
    for (auto const& [name, value] : perSecond)
        std::printf("  %-8s %12.0f\n", name.c_str(), value);
    std::printf("routes found of %d pairs: ours %d, boost %d\n", Pairs, g_FoundOurs, g_FoundBoost);
    if (perSecond["Boost"] > 0)
        std::printf("ratio ours/boost (searches per second): %.2f\n", perSecond["Ours"] / perSecond["Boost"]);
    g_Graph.reset();
    g_Terrain = SharedPointer<PathBenchTerrain>();
    return 0;
}
