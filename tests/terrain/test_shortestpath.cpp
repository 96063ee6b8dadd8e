// The path search on hand-made grids: body sizes and heights, the area and its refusals, start
// cells, neighbour rules (footprints, steps, passages, blocked sides, liquids, costs, corridor),
// the ray cast with its clamp to the locked columns, the loop's stop rules and goal choice,
// routes on random grids, and searches on several threads while the grids change.
#include <atomic>
#include <cmath>
#include <deque>
#include <random>
#include <thread>

#include "content/items.h"
#include "path_terrain.h"
#include "terrain/terrain_shortestpath_search.h"

using namespace PathTest;

namespace
{
constexpr long kFloor = 160; // block 10, world height 5.0
using Interval = PathTerrain::Interval;
using Area = TerrainShortestPathArea_t;

// Width 1, 16 steps tall (body (1, 2)).
Vec3 const kSmall(0.25, 0.25, 0.25);

std::vector<Interval> Intervals(std::vector<Area::NeighbourInterval_t> const& found)
{
    std::vector<Interval> out;
    for (auto const& f : found)
        out.push_back(f.m_Interval);
    return out;
}

// A terrain with the 3 x 3 columns around the origin at floor kFloor.
std::unique_ptr<PathTerrain> Flat(long floor = kFloor)
{
    auto terrain = std::make_unique<PathTerrain>();
    terrain->AddColumns({-64, -64}, {64, 64}, floor);
    return terrain;
}
} // namespace

TEST(ShortestPathUnits, BodySizeFromHalfExtentsAndEndHeights)
{
    auto terrain = Flat();
    Area body(Parameters(terrain.get(), Vec3(0, 5, 0), Vec3(1, 5, 0), Vec3(0.3, 0.9, 0.3)));
    EXPECT_EQ(body.m_Width, 2);
    EXPECT_EQ(body.m_HeightSteps, 58u);
    EXPECT_EQ(body.m_Body.x, 2);
    EXPECT_EQ(body.m_Body.z, 4);

    // A body without width keeps every start interval whole and has no neighbours.
    Area flat(Parameters(terrain.get(), Vec3(0, 5, 0), Vec3(1, 5, 0), Vec3(0, 0.5, 0)));
    flat.LockAndBuildTable();
    std::vector<Area::StartCandidate_t> starts;
    ASSERT_TRUE(flat.FindStartCandidates(starts));
    ASSERT_EQ(starts.size(), 4u);
    for (auto const& s : starts)
        EXPECT_EQ(s.m_Interval, Interval(0, 65535));
    std::vector<Area::NeighbourInterval_t> found;
    double distance = 0;
    EXPECT_FALSE(flat.NeighbourIntervals(PCell(0, kFloor, 0), Interval(0, 65535), 1, 0, found, distance));

    double const nan = std::nan("");
    struct
    {
        double preferred;
        unsigned int expected;
    } const cases[] = {{nan, 148}, {10.0, 243}, {2.0, 100}, {-3.0, 100}};
    for (auto const& c : cases)
        EXPECT_EQ(GetEndHeightInSteps(Interval(100, 300), 58, 48, c.preferred), c.expected) << c.preferred;
}

TEST(ShortestPathUnits, RemoveHeightRange)
{
    using List = std::vector<Interval>;
    struct
    {
        unsigned a, b;
        List expected;
    } const cases[] = {
        {20, 30, {{50, 60}, {31, 40}, {10, 19}}},
        {0, 100, {}},
        {55, 70, {{50, 54}, {10, 40}}},
        {35, 52, {{53, 60}, {10, 34}}},
        {41, 49, {{50, 60}, {10, 40}}},
        {10, 40, {{50, 60}}},
    };
    for (auto const& c : cases)
    {
        List list{{50, 60}, {10, 40}};
        RemoveHeightRange(list, c.a, c.b);
        EXPECT_EQ(list, c.expected) << c.a << ".." << c.b;
    }
}

TEST(ShortestPathArea, RefusesTargetsBeyond128UnitsAndUnloadedStartFootprints)
{
    PathTerrain terrain;
    terrain.AddColumns({-64, -64}, {128, 0}, kFloor);
    int calls = 0;
    auto counting = [&](Terrain const* t, Vec3& goal, std::function<bool(bool)>& accept, PCell const& block,
                        VECTOR2<unsigned char, unsigned char> const& body, Terrain::ShortestPathRayCast_t const& ray,
                        Terrain::PhaseChunkContainer_t* part, bool const& data, double length) {
        ++calls;
        return Terrain::GetShortestPathDefaultEndTestFunction<bool, bool>(t, goal, accept, block, body, ray, part,
                                                                          data, length);
    };
    Vec3 const start(0.25, 5, 0.25);
    Vec3 const end(128.25, 5, 0.25);
    // Straight over open ground the route pulls to the one target point.
    EXPECT_EQ(Search(terrain, start, end, kSmall, counting), std::list<Vec3>{end});
    EXPECT_GT(calls, 0);

    calls = 0;
    EXPECT_TRUE(Search(terrain, start, Vec3(128.26, 5, 0.25), kSmall, counting).empty());
    EXPECT_EQ(calls, 0);

    // A start on the border of the loaded columns: the corners towards -x lie in an unloaded
    // column, so the search gives up although the corners towards +x would fit.
    PathTerrain edge;
    edge.AddColumns({0, 0}, {64, 64}, kFloor);
    EXPECT_TRUE(Search(edge, Vec3(0.0, 5, 5.25), Vec3(3.25, 5, 5.25), kSmall, counting).empty());
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(Search(edge, Vec3(0.25, 5, 5.25), Vec3(3.25, 5, 5.25), kSmall, counting).empty());
}

TEST(ShortestPathArea, StartCandidatesByDistanceFromTheFeetAndGoalAtTheStart)
{
    auto terrain = Flat();
    // The four corner blocks of a width-1 body standing on the corner (10.0, 10.0).
    terrain->SetFloor(19, 19, 96);
    terrain->SetFloor(19, 20, 112);
    terrain->SetFloor(20, 19, 80);
    terrain->SetFloor(20, 20, 96);
    Vec3 const start(10.0, 100.0 / 32.0, 10.0), half(0.25, 0.5, 0.25);
    Area area(Parameters(terrain.get(), start, Vec3(12, 3, 10), half));
    area.LockAndBuildTable();
    std::vector<Area::StartCandidate_t> starts;
    ASSERT_TRUE(area.FindStartCandidates(starts));
    std::vector<PCell> cells;
    for (auto const& s : starts)
        cells.push_back(s.m_Cell);
    EXPECT_EQ(cells, (std::vector<PCell>{PCell(19, 96, 19), PCell(20, 96, 20), PCell(19, 112, 20), PCell(20, 80, 19)}));

    auto always = [](Terrain const*, Vec3&, std::function<bool(bool)>&, PCell const&,
                     VECTOR2<unsigned char, unsigned char> const&, Terrain::ShortestPathRayCast_t const&,
                     Terrain::PhaseChunkContainer_t*, bool const&, double) { return true; };
    EXPECT_EQ(Search(*terrain, start, Vec3(12, 3, 10), half, always), std::list<Vec3>{Vec3(9.75, 3.0, 9.75)});
}

TEST(ShortestPathNeighbours, FootprintIntervalsStepsAndPassages)
{
    auto terrain = Flat();
    // Width 2, 7 steps tall, any rise or drop: only the footprint merge decides.
    struct
    {
        std::vector<Interval> first, second, expected;
    } const merges[] = {
        {{{0, 40}, {100, 200}}, {{30, 120}}, {{30, 40}, {100, 120}}},
        {{{0, 100}, {200, 300}}, {{10, 20}, {50, 60}}, {{10, 20}}},
        {{{0, 100}}, {{200, 300}}, {}},
    };
    terrain->SetIntervals(12, 10, {{0, 65535}});
    terrain->SetIntervals(12, 11, {{0, 65535}});
    for (auto const& m : merges)
    {
        terrain->SetIntervals(11, 10, m.first);
        terrain->SetIntervals(11, 11, m.second);
        auto p = Parameters(terrain.get(), Vec3(5.5, 1, 5.5), Vec3(5.5, 1, 5.5), Vec3(0.5, 0.1, 0.5));
        p.m_MaxStepUp = p.m_MaxStepDown = 4096;
        Area area(p);
        area.LockAndBuildTable();
        std::vector<Area::NeighbourInterval_t> found;
        double distance = 0;
        area.NeighbourIntervals(PCell(10, 30, 10), Interval(0, 65535), 1, 0, found, distance);
        EXPECT_EQ(Intervals(found), m.expected);
    }

    // Width 1, 16 steps tall, rise 16 and drop 64 at most; the current cell stands at kFloor.
    struct
    {
        char const* name;
        Interval neighbour;
        bool admitted;
    } const steps[] = {
        {"rise of 16", {kFloor + 16, 65535}, true},   {"rise of 17", {kFloor + 17, 65535}, false},
        {"drop of 64", {kFloor - 64, 65535}, true},   {"drop of 65", {kFloor - 65, 65535}, false},
        {"passage of the body", {kFloor, kFloor + 15}, true},
        {"passage one step lower", {kFloor, kFloor + 14}, false},
    };
    for (auto const& s : steps)
    {
        terrain->SetIntervals(11, 10, {s.neighbour});
        Area area(Parameters(terrain.get(), Vec3(5.25, 5, 5.25), Vec3(6.25, 5, 5.25), kSmall));
        area.LockAndBuildTable();
        std::vector<Area::NeighbourInterval_t> found;
        double distance = 0;
        EXPECT_EQ(area.NeighbourIntervals(PCell(10, kFloor, 10), Interval(kFloor, 65535), 1, 0, found, distance),
                  s.admitted)
            << s.name;
    }
}

TEST(ShortestPathNeighbours, CorridorRadius)
{
    auto terrain = Flat(0);
    Vec3 const half(0.5, 0.1, 0.5);
    struct
    {
        Vec3 start, end;
        PCell cell;
        bool tried;
    } const cases[] = {
        {Vec3(0, 0, 0), Vec3(20, 0, 0), PCell(10, 0, 78), true},  // neighbour centre 40.0 from the segment
        {Vec3(0, 0, 0), Vec3(20, 0, 0), PCell(10, 0, 79), false}, // 40.5
        {Vec3(0, 0, 0), Vec3(0, 0, 0), PCell(-1, 0, 78), true},   // start = end: measured to the start
        {Vec3(0, 0, 0), Vec3(0, 0, 0), PCell(10, 0, 78), false},
    };
    for (auto const& c : cases)
    {
        Area area(Parameters(terrain.get(), c.start, c.end, half));
        area.LockAndBuildTable();
        std::vector<Area::NeighbourInterval_t> found;
        double distance = -1;
        EXPECT_EQ(area.NeighbourIntervals(c.cell, Interval(0, 65535), 0, 1, found, distance), c.tried)
            << c.cell.x << "," << c.cell.z;
        if (c.tried)
        {
            EXPECT_LE(distance, 40.0);
        }
    }
}

TEST(ShortestPathNeighbours, BlockedSidesOfTheFootprint)
{
    // Width 2 at cell (10, 10): footprint columns x 10-11, z 10-11.
    struct
    {
        long xi, zi;
        unsigned flag, mask;
    } const cases[] = {
        {0, 0, 0x10, 1}, {1, 0, 0x10, 15}, {1, 1, 0x20, 2}, {0, 0, 0x20, 15},
        {0, 0, 0x40, 4}, {0, 1, 0x40, 15}, {1, 1, 0x80, 8}, {1, 0, 0x80, 15},
    };
    for (auto const& c : cases)
    {
        auto fresh = Flat();
        fresh->AddSpecial(10 + c.xi, 10 + c.zi, kFloor, kFloor + 40, c.flag);
        fresh->AddSpecial(10 + c.xi, 10 + c.zi, kFloor + 200, kFloor + 300, 0x10 | 0x80); // above the interval
        Area area(Parameters(fresh.get(), Vec3(5, 5, 5), Vec3(6, 5, 5), Vec3(0.5, 0.5, 0.5)));
        area.LockAndBuildTable();
        inline_vector<TerrainShortestPathUnavailable_t, 8> unavailable;
        inline_vector<Interval, 8> liquids;
        EXPECT_TRUE(area.ReadSides(PCell(10, kFloor, 10), Interval(kFloor, kFloor + 100), unavailable, liquids));
        ASSERT_EQ(unavailable.size(), 1u);
        EXPECT_EQ(unavailable[0].m_Directions, c.mask) << c.xi << c.zi << " flag " << c.flag;
        EXPECT_EQ(unavailable[0].m_Lowest, unsigned(kFloor));
        EXPECT_EQ(unavailable[0].m_Highest, unsigned(kFloor + 40));
    }
}

TEST(ShortestPathNeighbours, Liquids)
{
    SharedPointer<ItemBlockLiquid> acid = MakeShared(new ItemBlockLiquid());
    acid->m_DamageAmount = 5.0;
    SharedPointer<ItemBlockLiquid> water = MakeShared(new ItemBlockLiquid());
    ItemManager::Liquids[2] = acid;
    ItemManager::Liquids[3] = water;
    Terrain::ShortestPathLiquidFlags_t const one = [](SharedPointer<ItemBlockLiquid const> const&) { return (unsigned char)1; };
    Terrain::ShortestPathLiquidFlags_t const three = [](SharedPointer<ItemBlockLiquid const> const&) { return (unsigned char)3; };
    struct
    {
        char const* name;
        unsigned depth, type;
        Terrain::ShortestPathLiquidFlags_t const* answer;
        bool accepted, recorded;
    } const cases[] = {
        {"10 deep, pass only", 10, 3, &one, true, false},
        {"11 deep, pass only", 11, 3, &one, false, false},
        {"11 deep, pass and swim", 11, 3, &three, true, true},
        {"damaging, default rule", 4, 2, &DefaultLiquids(), false, false},
        {"harmless, default rule", 40, 3, &DefaultLiquids(), true, true},
        {"unknown type, default rule", 40, 7, &DefaultLiquids(), true, true},
    };
    for (auto const& c : cases)
    {
        auto terrain = Flat();
        terrain->AddSpecial(10, 10, kFloor, kFloor + c.depth - 1, 0, (c.type << 12) | 1);
        Area area(Parameters(terrain.get(), Vec3(5, 5, 5), Vec3(6, 5, 5), kSmall, c.answer));
        area.LockAndBuildTable();
        inline_vector<TerrainShortestPathUnavailable_t, 8> unavailable;
        inline_vector<Interval, 8> liquids;
        EXPECT_EQ(area.ReadSides(PCell(10, kFloor, 10), Interval(kFloor, 65535), unavailable, liquids), c.accepted)
            << c.name;
        EXPECT_EQ(liquids.size(), c.recorded ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(Terrain::GetShortestPathLiquidFlagsDefaultFunction(SharedPointer<ItemBlockLiquid const>()), 3);
    ItemManager::Liquids[2] = nullptr;
    ItemManager::Liquids[3] = nullptr;
}

TEST(ShortestPathNeighbours, StepCostDropsOneIntervalAndFirstCandidateStays)
{
    auto terrain = Flat();
    terrain->SetIntervals(11, 10, {{150, 200}, {250, 400}});
    auto p = Parameters(terrain.get(), Vec3(5.25, 5, 5.25), Vec3(6.25, 5, 5.25), kSmall);
    p.m_MaxStepUp = 4096;
    Area area(p);
    area.LockAndBuildTable();
    Terrain::ShortestPathGoalTest_t<bool, bool> const goal;
    Terrain::ShortestPathStepCost_t<bool> const cost =
        [](Terrain const*, Vec3&, PCell const& block, VECTOR2<unsigned char, unsigned char> const&,
           Terrain::ShortestPathRayCast_t const&, Terrain::PhaseChunkContainer_t*, bool const&, bool& fresh) {
            fresh = true;
            return block.y == 250 / 16 ? 0.0 : 2.0;
        };
    TerrainShortestPathSearch_t<bool, bool> search(area, false, 0, goal, cost);
    TerrainShortestPathVertex_t<bool> current;
    current.m_Interval = Interval(kFloor, 400);
    TerrainShortestPathSearch_t<bool, bool>::Candidates_t candidates;
    TerrainShortestPathVertex_t<bool> kept;
    candidates.emplace(PCell(9, kFloor, 10), std::make_pair(kept, 99.0));
    PCell const offsets[4] = {PCell(0, 0, -1), PCell(0, 0, 1), PCell(-1, 0, 0), PCell(1, 0, 0)};
    search.ExpandNeighbours(offsets, 4, candidates, PCell(10, kFloor, 10), current);

    std::vector<PCell> cells;
    for (auto const& [cell, entry] : candidates)
        cells.push_back(cell);
    EXPECT_EQ(cells, (std::vector<PCell>{PCell(9, kFloor, 10), PCell(10, kFloor, 9), PCell(10, kFloor, 11), PCell(11, 150, 10)}));
    EXPECT_EQ(candidates.at(PCell(9, kFloor, 10)).second, 99.0);
    EXPECT_FALSE(candidates.at(PCell(9, kFloor, 10)).first.m_Data);
    auto const& down = candidates.at(PCell(11, 150, 10)).first;
    EXPECT_TRUE(down.m_Data);
    EXPECT_EQ(down.m_CostFactor, 2.0);
    EXPECT_DOUBLE_EQ(down.m_Cost, 0.5 * 2.0 + 10 * 0.03125);
    EXPECT_DOUBLE_EQ(down.m_Length, 0.5 + 10 * 0.03125);
    EXPECT_EQ(down.m_Parent, PCell(10, kFloor, 10));
    EXPECT_EQ(down.m_Interval, Interval(150, 200));
}

namespace
{
// Appends a whole-block box for every solid block.
Terrain::ShortestPathBoxGather_t SolidBoxes()
{
    return [](Terrain const*, PCell const& block, Terrain::BlockDataType const& value, Terrain::ModelInfo_t const*,
              SharedPointer<Player_t> const&, TIME, std::vector<CollisionAABB>& out) {
        if (value.GetCategory() == 1)
            out.push_back(Collision::GetBlockBox(block));
    };
}
} // namespace

TEST(ShortestPathRayCast, HitsAirStartInsideAndTheLockedArea)
{
    auto terrain = Flat();
    terrain->AddColumn({128, 0}, kFloor); // loaded, but beyond the search area's columns
    terrain->SetBlock(PCell(20, 10, 10), Terrain::SOLID | 1);
    terrain->SetBlock(PCell(20, 10, 14), 0);
    terrain->SetBlock(PCell(300, 10, 10), Terrain::SOLID | 1);
    // Area x blocks -71..93: columns -128..127; the locked columns end at block 128.
    Area area(Parameters(terrain.get(), Vec3(5, 5, 5), Vec3(6, 5, 5), kSmall));
    area.LockAndBuildTable();
    struct
    {
        char const* name;
        Vec3 origin, direction;
        double tmax, expected;
    } const cases[] = {
        {"wall", {5, 5.25, 5.25}, {1, 0, 0}, 20, 5.0},
        {"air only", {5, 5.25, 7.25}, {1, 0, 0}, 20, 20},
        {"starts inside", {10.1, 5.25, 5.25}, {1, 0, 0}, 20, 0},
        {"beyond the locked columns", {100, 5.25, 5.25}, {1, 0, 0}, 20, -1.0},
        {"before the area", {-100, 5.25, 5.25}, {1, 0, 0}, 20, -1.0},
        // Passes the wall at block 300 in a loaded column the search did not lock: not read.
        {"far ray clamped", {60, 5.25, 5.25}, {1, 0, 0}, 100, 100},
    };
    for (auto const& c : cases)
    {
        PCell hit(0, 0, 0);
        unsigned char face = 0;
        Terrain::BlockDataType value;
        double const t = area.CastRayThroughArea(CollisionRay<double>::Make(c.origin, c.direction), 0, c.tmax,
                                                 SolidBoxes(), hit, face, value);
        EXPECT_DOUBLE_EQ(t, c.expected) << c.name;
        if (std::string(c.name) == "wall")
        {
            EXPECT_EQ(hit, PCell(20, 10, 10));
            EXPECT_EQ(face, 1);
            EXPECT_EQ(value.m_Value, Terrain::SOLID | 1);
        }
    }
}

namespace
{
using BoolGoal = Terrain::ShortestPathGoalTest_t<bool, bool>;
BoolGoal Recording(std::function<bool(PCell const&, double)> answer)
{
    return [answer](Terrain const*, Vec3&, std::function<bool(bool)>&, PCell const& block,
                    VECTOR2<unsigned char, unsigned char> const&, Terrain::ShortestPathRayCast_t const&,
                    Terrain::PhaseChunkContainer_t*, bool const&, double length) { return answer(block, length); };
}
} // namespace

TEST(ShortestPathLoop, StopsAfterMaxExtraCellsOnceARouteIsStored)
{
    auto terrain = Flat();
    for (unsigned long extra : {0ul, 5ul})
    {
        int calls = 0;
        auto goal = Recording([&](PCell const&, double) { return ++calls == 1; });
        auto route = Search(*terrain, Vec3(5.25, 5, 5.25), Vec3(15.25, 5, 5.25), kSmall, goal, extra);
        EXPECT_EQ(route.size(), 1u);
        EXPECT_EQ(calls, int(extra) + 1) << extra;
    }
}

TEST(ShortestPathLoop, CellsBeyondTheLengthBoundAreTestedButNotExpanded)
{
    // A snake of single cells, 10 rows of 20 joined at alternate ends, inside 10 x 10 units:
    // start = end, so the bound is 80 world units of route.
    auto terrain = Flat(-1);
    std::vector<PCell> snake;
    for (long row = 0; row < 10; ++row)
    {
        for (long i = 0; i < 20; ++i)
            snake.push_back(PCell(row % 2 == 0 ? i : 19 - i, kFloor, row * 2));
        if (row < 9)
            snake.push_back(PCell(row % 2 == 0 ? 19 : 0, kFloor, row * 2 + 1));
    }
    for (PCell const& c : snake)
        terrain->SetFloor(c.x, c.z, c.y);
    Vec3 const start(0.25, 5, 0.25);
    std::vector<std::pair<PCell, double>> tested;
    auto goal = Recording([&](PCell const& block, double length) {
        tested.emplace_back(block, length);
        return false;
    });
    EXPECT_TRUE(Search(*terrain, start, start, kSmall, goal, 0).empty());

    std::size_t last = 0;
    for (; last < snake.size(); ++last)
    {
        Vec3 const p(double(snake[last].x) * 0.5 + 0.25, 5.0, double(snake[last].z) * 0.5 + 0.25);
        double const h = std::sqrt((p.x - start.x) * (p.x - start.x) + (p.z - start.z) * (p.z - start.z));
        if (0.5 * double(last) + h >= 80.0)
            break;
    }
    ASSERT_LT(last, snake.size() - 1);
    ASSERT_EQ(tested.size(), last + 1);
    for (std::size_t k = 0; k <= last; ++k)
    {
        EXPECT_EQ(tested[k].first, PCell(snake[k].x, kFloor / 16, snake[k].z));
        EXPECT_DOUBLE_EQ(tested[k].second, 0.5 * double(k));
    }
}

TEST(ShortestPathLoop, FourRoutesPerKeyAndChoiceFromTheGreatestKey)
{
    // An island of 5 x 5 cells.
    auto terrain = Flat(-1);
    for (long x = 0; x < 5; ++x)
        for (long z = 0; z < 5; ++z)
            terrain->SetFloor(x, z, kFloor);
    Vec3 const start(0.25, 5, 0.25), end(2.25, 5, 2.25);

    std::vector<bool> asked;
    auto everyCell = [&](Terrain const*, Vec3&, std::function<bool(bool)>& accept, PCell const&,
                         VECTOR2<unsigned char, unsigned char> const&, Terrain::ShortestPathRayCast_t const&,
                         Terrain::PhaseChunkContainer_t*, bool const&, double) {
        accept = [&](bool last) {
            asked.push_back(last);
            return false;
        };
        return true;
    };
    EXPECT_TRUE(Search(*terrain, start, end, kSmall, everyCell, 1000).empty());
    EXPECT_EQ(asked, (std::vector<bool>{false, false, false, true}));

    // Keys 2 and 1: the greater key is asked first; its refusal falls back to key 1.
    for (bool agree : {true, false})
    {
        std::vector<std::pair<unsigned long, bool>> calls;
        Terrain::ShortestPathGoalTest_t<bool, unsigned long> const keyed =
            [&](Terrain const*, Vec3&, std::function<bool(bool)>& accept, PCell const& block,
                VECTOR2<unsigned char, unsigned char> const&, Terrain::ShortestPathRayCast_t const&,
                Terrain::PhaseChunkContainer_t*, bool const&, double) -> unsigned long {
            unsigned long const key = block.z == 0 && (block.x == 1 || block.x == 2) ? static_cast<unsigned long>(block.x) : 0ul;
            if (key != 0)
                accept = [&calls, key, agree](bool last) {
                    calls.emplace_back(key, last);
                    return key == 1 && agree;
                };
            return key;
        };
        auto route = terrain->GetShortestPath<bool, unsigned long>(start, end, 5, kSmall, SharedPointer<Player_t>(),
                                                                   TIME(0), NoPhases(), Terrain::INVALID_INSTANCE_ID,
                                                                   false, 0ul, 1000, keyed, {}, 16, 64, -1,
                                                                   DefaultLiquids());
        EXPECT_EQ(calls, (std::vector<std::pair<unsigned long, bool>>{{2, false}, {1, true}}));
        if (agree)
        {
            EXPECT_EQ(route, std::list<Vec3>{Vec3(0.75, 5, 0.25)});
        }
        else
        {
            EXPECT_TRUE(route.empty());
        }
    }
}

TEST(ShortestPathLoop, RoutesAcrossTheWrappingSeam)
{
    PathTerrain planet(512); // four columns around
    planet.AddColumns({0, -64}, {192, 0}, kFloor);
    Vec3 const start(1.25, 5, 0.25), end(-1.25, 5, 0.25);
    auto route = Search(planet, start, end, kSmall, DefaultGoal());
    ASSERT_FALSE(route.empty());
    EXPECT_EQ(route.back(), end);
    for (Vec3 const& w : route)
        EXPECT_LE(std::fabs(w.x), 1.5);
}

namespace
{
// True when some path of single steps between loaded cells with a floor, each within the rise
// and drop limits, joins the two columns inside their bounding box grown by one block.
bool Joined(PathTerrain& terrain, PCell const& from, PCell const& to)
{
    long const x0 = std::min(from.x, to.x) - 1, x1 = std::max(from.x, to.x) + 1;
    long const z0 = std::min(from.z, to.z) - 1, z1 = std::max(from.z, to.z) + 1;
    auto floorOf = [&](long x, long z) -> long {
        if (terrain.PartOf(x, z) == nullptr || terrain.Grid(x, z).empty())
            return -1;
        return long(terrain.Grid(x, z).front().first);
    };
    std::set<std::pair<long, long>> seen{{from.x, from.z}};
    std::deque<std::pair<long, long>> queue{{from.x, from.z}};
    while (!queue.empty())
    {
        auto const [x, z] = queue.front();
        queue.pop_front();
        if (x == to.x && z == to.z)
            return true;
        long const here = floorOf(x, z);
        for (auto [dx, dz] : {std::pair{1L, 0L}, {-1L, 0L}, {0L, 1L}, {0L, -1L}})
        {
            long const nx = x + dx, nz = z + dz;
            if (nx < x0 || nx > x1 || nz < z0 || nz > z1 || seen.count({nx, nz}))
                continue;
            long const there = floorOf(nx, nz);
            if (there < 0 || there - here > 16 || here - there > 64)
                continue;
            seen.insert({nx, nz});
            queue.push_back({nx, nz});
        }
    }
    return false;
}
} // namespace

TEST(ShortestPathLoop, RandomGridsGiveJoinedRepeatableRoutesOnLoadedColumns)
{
    std::mt19937_64 rng(20261218);
    PathTerrain terrain;
    terrain.AddColumns({-64, -64}, {0, 0}, -1); // blocks -128..127; x 128 and beyond are not loaded
    long const heights[] = {160, 160, 160, 168, 176, 192, 240};
    for (long x = -40; x < 128; ++x)
        for (long z = -40; z < 40; ++z)
            if (rng() % 10 != 0)
                terrain.SetFloor(x, z, heights[rng() % 7]);
    int found = 0;
    for (int round = 0; round < 24; ++round)
    {
        long const sx = long(rng() % 140) - 30, sz = long(rng() % 60) - 30;
        long const ex = sx + long(rng() % 40) - 20, ez = sz + long(rng() % 40) - 20;
        if (terrain.PartOf(sx, sz) == nullptr || terrain.Grid(sx, sz).empty())
            continue;
        Vec3 const start(double(sx) * 0.5 + 0.25, double(terrain.Grid(sx, sz).front().first) / 32.0, double(sz) * 0.5 + 0.25);
        Vec3 const end(double(ex) * 0.5 + 0.25, 5.0, double(ez) * 0.5 + 0.25);
        auto goal = Recording([&](PCell const& block, double) { return block.x == ex && block.z == ez; });
        auto const route = Search(terrain, start, end, kSmall, goal);
        EXPECT_EQ(Search(terrain, start, end, kSmall, goal), route) << "round " << round;
        if (route.empty())
            continue;
        ++found;
        PCell previous(sx, 0, sz);
        for (Vec3 const& w : route)
        {
            PCell const here(long(std::floor(w.x * 2)), 0, long(std::floor(w.z * 2)));
            ASSERT_NE(terrain.PartOf(here.x, here.z), nullptr) << "round " << round;
            EXPECT_TRUE(Joined(terrain, previous, here)) << "round " << round;
            previous = here;
        }
        EXPECT_EQ(previous, PCell(ex, 0, ez));
    }
    EXPECT_GT(found, 6);
}

TEST(ShortestPathLoop, SearchesOnFourThreadsWhileTheGridsChange)
{
    // A wall across x = 20 for z -10..10 that an editor opens and closes under the block stripe.
    auto terrain = Flat();
    for (long z = -10; z <= 10; ++z)
        terrain->SetIntervals(20, z, {});
    Vec3 const start(5.25, 5, 0.25), end(15.25, 5, 0.25);
    std::atomic<bool> done{false};
    std::thread editor([&] {
        bool open = false;
        while (!done.load())
        {
            LOCK stripe(terrain->GetChunkBlockMutexByBlockPosition(VECTOR2<long, long>(20, 0)), INFINITE);
            open = !open;
            for (long z = -10; z <= 10; ++z)
                if (open)
                    terrain->SetFloor(20, z, kFloor);
                else
                    terrain->SetIntervals(20, z, {});
            stripe.Unlock();
            std::this_thread::yield();
        }
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t)
        searchers.emplace_back([&] {
            for (int i = 0; i < 15; ++i)
            {
                auto route = Search(*terrain, start, end, kSmall, DefaultGoal());
                if (route.empty() || !(route.back() == end))
                    ++failures;
            }
        });
    for (auto& s : searchers)
        s.join();
    done = true;
    editor.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(ShortestPathProfile, FewestHeightStepsThroughTheRecordedRanges)
{
    using Ranges = std::map<double, std::vector<Interval>>;
    struct
    {
        char const* name;
        Ranges ranges;
        std::vector<std::pair<double, unsigned>> expected; // distance, new foot step
        bool none;
    } const cases[] = {
        {"level", {{0, {{100, 300}}}, {1, {{100, 300}}}, {2, {{100, 300}}}}, {}, false},
        {"over a rise and back", {{0, {{100, 300}}}, {1, {{150, 300}}}, {2, {{100, 300}}}}, {{0, 150}, {2, 100}}, false},
        {"overlapping ranges merge", {{0, {{100, 180}, {170, 300}}}, {1, {{200, 300}}}, {2, {{200, 300}}}}, {{0, 200}}, false},
        {"too low ranges are dropped", {{0, {{100, 300}}}, {1, {{100, 120}, {100, 300}}}, {2, {{100, 300}}}}, {}, false},
        {"no way through", {{0, {{100, 300}}}, {1, {{400, 500}}}}, {}, true},
    };
    for (auto const& c : cases)
    {
        auto const points = FindShortestPathHeightProfile(c.ranges, 58);
        std::vector<std::pair<double, unsigned>> got;
        for (auto const& p : points)
            got.emplace_back(p.m_Distance, p.m_Height);
        EXPECT_EQ(got, c.expected) << c.name;
        if (c.none)
        {
            EXPECT_TRUE(points.empty()) << c.name;
        }
    }
}

TEST(ShortestPathLoop, FlyingBodiesTestTheirFlyingHeightFirst)
{
    auto terrain = Flat();
    std::vector<long> firstHeights;
    Terrain::ShortestPathGoalTest_t<bool, bool> const goal =
        [&](Terrain const*, Vec3&, std::function<bool(bool)>&, PCell const& block, VECTOR2<unsigned char, unsigned char> const&,
            Terrain::ShortestPathRayCast_t const&, Terrain::PhaseChunkContainer_t*, bool const&, double length) {
            if (length == 0)
                firstHeights.push_back(block.y);
            return block.x == 30 && block.z == 14 && block.y == 10;
        };
    Vec3 const start(5.25, 5, 5.25), end(15.25, 5, 7.25);
    auto route = terrain->GetShortestPath<bool, bool>(start, end, std::nan(""), kSmall, SharedPointer<Player_t>(),
                                                      TIME(0), NoPhases(), Terrain::INVALID_INSTANCE_ID, false, false, 0,
                                                      goal, {}, 16, 64, 48, DefaultLiquids());
    // The start cell is tested 48 steps (three blocks) up first, then at its floor.
    EXPECT_EQ(firstHeights, (std::vector<long>{13, 10}));
    ASSERT_FALSE(route.empty());
    EXPECT_EQ(route.back(), end);
    for (Vec3 const& w : route)
        EXPECT_GE(w.y, 5.0);
}
