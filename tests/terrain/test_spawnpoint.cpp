// The spawn-point search over the columns' free intervals and the block height queries, on a flat
// terrain (rock below block 64, so the open ground starts at height value 1024: y 32.0).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "characters/player.h"
#include "column_fixture.h"


namespace
{
using SpVec = VECTOR3<double, double, double>;
using SpInterval = Terrain::PhaseChunkContainer_t::Interval_t;
using SpIntervals = std::vector<SpInterval>;
constexpr unsigned int SpGround = 64 * 16;     // the flat ground in sixteenths of a block
constexpr double SpFeet = SpGround / 32.0 + 0.0001;

// A terrain with vehicle spawn points.
class SpVehicleTerrain : public FlatTerrain
{
public:
    std::vector<std::pair<SpVec, double>> GetVehicleSpawnPoints() const override
    {
        return {{SpVec(100, 40, 100), 1.0}, {SpVec(-3, 40, 2), 2.0}, {SpVec(50, 40, 0), 3.0}};
    }
};

// A column kind whose spawn check names its own place.
class SpDesignating : public Terrain::ChunkContainerBase_t
{
public:
    std::array<double, 4> CheckSpawnpoint(Terrain const&, VECTOR3<long, long, long> const&,
                                          VECTOR3<long, long, long> const&, Terrain::PhaseChunkContainer_t const&,
                                          bool, bool) const override
    {
        return {7.5, 40.0, 8.5, 0.25};
    }
};

class SpawnSearch : public ColumnTest::World
{
protected:
    std::pair<SpVec, double> Search(SpVec const& wanted, double minDistance, unsigned short flags,
                                    Terrain::SpawnCandidates_t const& exclusions = {},
                                    VECTOR2<double, double> const& avoid = {0, 0}, Terrain* terrain = nullptr)
    {
        return (terrain ? terrain : m_Terrain.Get())
            ->GetSpawnPoint(wanted, 0.5, minDistance, avoid, flags, SharedPointer<Player_t>(), TIME(), {},
                            ColumnTest::cOpenWorld, exclusions, 0, VECTOR3<long, long, long>(1, 4, 1),
                            SpVec(0.21875, 0.9375, 0.21875), Terrain::GetSpawnPoint_DefaultLiquidCollisionBoxRadius,
                            SpVec(0, 0, 0));
    }
    // Every block column of the loaded column (0, 0) gets these free intervals.
    void SetIntervals(SpIntervals const& intervals)
    {
        ColumnTest::Column* column = Load({0, 0});
        ASSERT_NE(column, nullptr);
        for (auto& list : column->m_PhaseContainers.at(0).m_PathFindingGrid)
            list = intervals;
    }
};

TEST(SpawnSearchParts, RadiusSequences)
{
    EXPECT_EQ(Terrain::GetSpawnPointRadii(0), (std::vector<double>{0.5, 30.5, 60.5, 90.5, 115}));
    EXPECT_EQ(Terrain::GetSpawnPointRadii(50), (std::vector<double>{50, 80, 110, 115}));
    EXPECT_EQ(Terrain::GetSpawnPointRadii(115), (std::vector<double>{115}));
    EXPECT_TRUE(Terrain::GetSpawnPointRadii(116).empty());
}

TEST(SpawnSearchParts, IntervalIntersection)
{
    struct Case
    {
        SpIntervals running, next, expected;
    };
    Case const cases[] = {
        {{{0, 40}, {64, 0xFFFF}}, {{20, 0xFFFF}}, {{20, 40}, {64, 0xFFFF}}},
        {{{20, 0xFFFF}}, {{0, 40}, {64, 0xFFFF}}, {{20, 40}, {64, 0xFFFF}}}, // the longer list is the base
        {{{0, 10}}, {{11, 20}}, {}},                                         // no overlap
        {{{0, 10}}, {{10, 20}}, {{10, 10}}},                                 // one shared level
        {{{0, 100}}, {{10, 20}, {30, 40}}, {{10, 20}, {30, 40}}},            // the longer list is the base
        {{{0, 100}, {200, 300}}, {{10, 20}, {30, 40}}, {{10, 20}}},          // equal: first overlap only
    };
    for (Case const& c : cases)
        EXPECT_EQ(Terrain::IntersectSpawnIntervals(c.running, c.next), c.expected);
}

TEST_F(SpawnSearch, FreeWantedPositionComesBackWithTheCallersRotation)
{
    std::pair<SpVec, double> const found = Search(SpVec(10.1, 32.0, 10.1), 0, 0);
    EXPECT_EQ(found.first, SpVec(10.1, 32.0, 10.1));
    EXPECT_EQ(found.second, 0.5);
    // Too far to search: the wanted position at once, wherever it is.
    std::pair<SpVec, double> const far = Search(SpVec(10.1, 10.0, 10.1), 116, 0);
    EXPECT_EQ(far.first, SpVec(10.1, 10.0, 10.1));
    EXPECT_EQ(far.second, 0.5);
}

TEST_F(SpawnSearch, BuriedWantedPositionGoesToTheNearestFloorAtABlockCentre)
{
    std::pair<SpVec, double> const found = Search(SpVec(10.1, 10.0, 10.1), 0, 0);
    EXPECT_DOUBLE_EQ(found.first.x, 10.25);
    EXPECT_DOUBLE_EQ(found.first.y, SpFeet);
    EXPECT_DOUBLE_EQ(found.first.z, 10.25);
    EXPECT_EQ(found.second, 0.0);
    // Keeping the height clamps the wanted y into the interval: here up to the floor.
    EXPECT_DOUBLE_EQ(Search(SpVec(10.1, 10.0, 10.1), 0, Terrain::GetSpawnPoint_FlagKeepHeight).first.y, SpFeet);
    EXPECT_DOUBLE_EQ(Search(SpVec(10.1, 50.0, 10.1), 0.0, Terrain::GetSpawnPoint_FlagKeepHeight |
                                                              Terrain::GetSpawnPoint_FlagDoNotCheckPosition)
                         .first.y,
                     50.0);
}

TEST_F(SpawnSearch, ClosedIntervalNeedsTheFlagAndRoomForTheBody)
{
    SpVec const wanted(10.1, 40.0, 10.1); // floating: the search runs
    unsigned short const under = Terrain::GetSpawnPoint_FlagAllowUnderground;
    struct Case
    {
        unsigned int top;
        unsigned short flags;
        bool inside; // found in the column at the wanted spot
    };
    Case const cases[] = {
        {SpGround + 4 * 16 - 1, under, true},  // exactly four blocks of room
        {SpGround + 4 * 16 - 2, under, false}, // one sixteenth less
        {SpGround + 400, 0, false},            // a cave is never used without the flag
    };
    for (Case const& c : cases)
    {
        SetIntervals({{SpGround, c.top}});
        std::pair<SpVec, double> const found = Search(wanted, 0, c.flags);
        bool const inside = found.first.x == 10.25 && found.first.z == 10.25 && found.first.y == SpFeet;
        EXPECT_EQ(inside, c.inside) << c.top << " " << c.flags;
    }
}

TEST_F(SpawnSearch, MinimumDistanceAndExclusionsKeepCandidatesAway)
{
    SpVec const wanted(10.1, 10.0, 10.1);
    std::pair<SpVec, double> const away = Search(wanted, 5, 0, {}, VECTOR2<double, double>(10.1, 10.1));
    double const dx = away.first.x - 10.1, dz = away.first.z - 10.1;
    EXPECT_GE(dx * dx + dz * dz, 25.0);
    EXPECT_LT(dx * dx + dz * dz, 36.0);
    std::pair<SpVec, double> const excluded = Search(wanted, 0, 0, {{SpVec(10.25, 0, 10.25), 2.0}});
    double const ex = excluded.first.x - 10.25, ez = excluded.first.z - 10.25;
    EXPECT_GE(ex * ex + ez * ez, 4.0) << "a candidate exactly on the radius is accepted";
    EXPECT_LT(ex * ex + ez * ez, 9.0);
}

TEST_F(SpawnSearch, VehicleSpawnPointsAndDesignatedSpots)
{
    SharedPointer<SpVehicleTerrain> const vehicles = Made(MakeShared(new SpVehicleTerrain()));
    std::pair<SpVec, double> const point =
        Search(SpVec(0, 40, 0), 500, Terrain::GetSpawnPoint_FlagVehicleSpawn, {}, {0, 0}, vehicles.Get());
    EXPECT_EQ(point.first, SpVec(-3, 40, 2));
    EXPECT_EQ(point.second, 2.0);

    ColumnTest::Column* column = Load({0, 0});
    ASSERT_NE(column, nullptr);
    column->m_KindData = SharedPointer<Terrain::ChunkContainerBase_t>(MakeShared(new SpDesignating()));
    std::pair<SpVec, double> const spot =
        Search(SpVec(10.1, 10.0, 10.1), 0, Terrain::GetSpawnPoint_FlagCheckCurrentPosition);
    EXPECT_EQ(spot.first, SpVec(7.5, 40.0, 8.5));
    EXPECT_EQ(spot.second, 0.25);
}

TEST_F(SpawnSearch, BlockHeights)
{
    SetIntervals({{SpGround, 0xFFFF}});
    ColumnTest::Column* column = Load({0, 0});
    Terrain::PhaseChunkContainer_t& part = column->m_PhaseContainers.at(0);
    // A lake at (20..22, 20..22): floor 80, water up to 159.
    for (unsigned x = 20; x < 23; ++x)
        for (unsigned z = 20; z < 23; ++z)
        {
            part.m_PathFindingGrid[x * 128 + z] = {{80, 0xFFFF}};
            Terrain::PhaseChunkContainer_t::SpecialPathFindingGrid_t water;
            water.m_MinLevel = 80;
            water.m_MaxLevel = 159;
            water.m_LiquidValue = (1u << 12) | 1;
            part.m_SpecialPathFindingGrid[x * 128 + z] = {water};
        }
    for (unsigned x = 60; x < 63; ++x)
        for (unsigned z = 60; z < 63; ++z)
            part.m_PathFindingGrid[x * 128 + z] = {{160, 0xFFFF}}; // flat ground at block 10
    part.m_PathFindingGrid[40 * 128 + 41] = {{SpGround, 2000}}; // built up to the sky
    std::set<uint64_t> const phases;
    struct Case
    {
        VECTOR2<long, long> corner, size;
        bool liquids;
        int16_t min, max;
    };
    Case const cases[] = {
        {{5, 5}, {3, 3}, false, 64, 64},
        {{20, 20}, {3, 3}, false, 5, 5},
        {{20, 20}, {3, 3}, true, 10, 10},
        {{60, 60}, {3, 3}, false, 10, 10},
        {{39, 40}, {3, 3}, false, 64, 4096},
        {{5, 5}, {0, 3}, false, -1, 0},
        {{5, 5}, {3, 0}, false, -1, 0},
    };
    for (Case const& c : cases)
        for (bool opaque : {false, true})
        {
            EXPECT_EQ(m_Terrain->GetMinBlockHeight(c.corner, c.size, phases, ColumnTest::cOpenWorld, c.liquids, opaque), c.min)
                << c.corner.x << " " << c.liquids;
            EXPECT_EQ(m_Terrain->GetMaxBlockHeight(c.corner, c.size, phases, ColumnTest::cOpenWorld, c.liquids, opaque), c.max)
                << c.corner.x << " " << c.liquids;
        }
}
} // namespace
