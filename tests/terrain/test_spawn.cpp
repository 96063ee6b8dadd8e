// NPC spawning from descriptions: free places found in the column grid, the share picked, and the
// same places on every load.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "characters/character.h"
#include "flat_terrain.h"

namespace {

using Desc = Terrain::NPCSpawnDesc;
constexpr uint16_t GROUND = 10; // rock below block y 10

// One shared column grid per process (128 MiB): rock below GROUND, air above, water in x 100..109
// from y 10 to 19, and a roof at y 30 over x 120..127.
std::vector<uint16_t>& Grid()
{
    static std::vector<uint16_t> grid = [] {
        std::vector<uint16_t> g(Terrain::COLUMN_GRID_SIZE, 0);
        uint16_t const rock = Terrain::GetPathFindingCode(Terrain::BlockDataType(Terrain::SOLID | 1));
        uint16_t const water = Terrain::GetPathFindingCode(Terrain::BlockDataType(Terrain::LIQUID | 1));
        for (unsigned x = 0; x < 128; ++x)
            for (unsigned z = 0; z < 128; ++z)
            {
                for (unsigned y = 0; y < GROUND; ++y)
                    g[Terrain::ColumnGridIndex(x, z, y)] = rock;
                if (x >= 100 && x < 110)
                    for (unsigned y = GROUND; y < 20; ++y)
                        g[Terrain::ColumnGridIndex(x, z, y)] = water;
                if (x >= 120)
                    g[Terrain::ColumnGridIndex(x, z, 30)] = rock;
            }
        return g;
    }();
    return grid;
}

Desc::Area_t SpawnArea(uint16_t x, uint16_t z, uint16_t sizeX, uint16_t sizeZ, uint8_t kind, uint16_t sizeY = 40)
{
    Desc::Area_t area;
    area.m_Position = {x, 0, z};
    area.m_Size = {sizeX, sizeY, sizeZ};
    area.m_Flags = kind;
    area.m_Spawns.emplace_back();
    return area;
}

Desc Description(Desc::Area_t const& area, double density, uint64_t minimum, uint64_t maximum)
{
    Desc desc;
    desc.m_Density = density;
    desc.m_Minimum = minimum;
    desc.m_Maximum = maximum;
    desc.m_Areas.push_back(area);
    return desc;
}

class Spawning : public ::testing::Test
{
protected:
    std::vector<Terrain::NPCSpawnRequest_t> Plan(std::vector<Desc> const& descs,
                                                 std::set<uint64_t> phases = {Terrain::DEFAULT_PHASE})
    {
        XOrShift_RNG_64 fast(5);
        return m_Terrain.PlanNPCSpawns(m_Column, phases, Grid().data(), descs, fast);
    }
    FlatTerrain m_Terrain;
    Terrain::ChunkContainer_t m_Column;
};

TEST_F(Spawning, DensityWithMinimumAndMaximum)
{
    struct Case
    {
        uint16_t sizeX;
        uint8_t kind;
        size_t expected;
    } const cases[] = {
        {3, 0, 2},   // 3 candidates x 0.5 = 1, raised to the minimum 2
        {30, 0, 10}, // 30 x 0.5 = 15, limited to 10
        {3, 5, 0},   // kinds 5 to 7 find no place: nothing, whatever the minimum
        {3, 3, 2},   // fixed positions: one candidate per entry... and the minimum cannot be met
    };
    for (Case const& c : cases)
    {
        Desc::Area_t area = SpawnArea(0, 0, c.sizeX, 1, c.kind);
        if (c.kind == 3)
            area.m_Spawns.resize(3);
        auto const requests = Plan({Description(area, 0.5, 2, 10)});
        EXPECT_EQ(requests.size(), c.expected) << int(c.kind) << " " << c.sizeX;
    }
}

TEST_F(Spawning, PositionsFacingAndLevel)
{
    m_Column.m_Position = {-64, 128};
    Desc::Area_t area = SpawnArea(4, 6, 1, 1, 0);
    area.m_Spawns[0].m_Size = {2, 3, 2};
    area.m_Spawns[0].m_Flags = 0xF0F;
    area.m_Spawns[0].m_FlagsMask = 0x0FF;
    auto const requests = Plan({Description(area, 1.0, 0, 10)});
    // A 1 x 1 area with a 2 x 2 box still scans its own origin (x to min(x + 1 - 2, 126) is empty).
    EXPECT_TRUE(requests.empty());
    area.m_Size = {2, 40, 2};
    auto const one = Plan({Description(area, 1.0, 0, 10)});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_DOUBLE_EQ(one[0].m_Position.x, (4 - 128) * 0.5 + 0.5);
    EXPECT_DOUBLE_EQ(one[0].m_Position.y, GROUND * 0.5);
    EXPECT_DOUBLE_EQ(one[0].m_Position.z, (6 + 256) * 0.5 + 0.5);
    EXPECT_EQ(one[0].m_Flags, 0x00Fu);
    EXPECT_EQ(one[0].m_Level, 1);
    EXPECT_EQ(one[0].m_Phases, (std::set<uint64_t>{Terrain::DEFAULT_PHASE}));
}

TEST_F(Spawning, OnceOnlyEntriesSpawnOncePerDescription)
{
    Desc::Area_t area = SpawnArea(0, 0, 20, 20, 0);
    area.m_Spawns[0].m_OnceOnly = true;
    area.m_Spawns.emplace_back(); // an ordinary entry beside it
    auto const requests = Plan({Description(area, 1.0, 0, 30)});
    int once = 0;
    for (auto const& r : requests)
        once += r.m_Spawn == &area.m_Spawns[0] ? 0 : 0;
    std::set<Desc::Spawn_t const*> spawns;
    size_t onceCount = 0;
    std::vector<Desc> descs{Description(area, 1.0, 0, 30)};
    for (auto const& r : Plan(descs))
        onceCount += r.m_Spawn == &descs[0].m_Areas[0].m_Spawns[0];
    EXPECT_EQ(onceCount, 1u);
    (void)once;
}

TEST_F(Spawning, PhasesOfTheArea)
{
    Desc::Area_t area = SpawnArea(0, 0, 4, 4, 0); // phase set {DEFAULT_PHASE}
    std::vector<Desc> descs{Description(area, 1.0, 0, 100)};
    EXPECT_EQ(Plan(descs, {Terrain::DEFAULT_PHASE}).size(), 16u) << "part 0 holds the default phase";
    EXPECT_EQ(Plan(descs, {7}).size(), 0u) << "another part without it";
    EXPECT_EQ(Plan(descs, {7, Terrain::DEFAULT_PHASE}).size(), 16u);
    descs[0].m_Areas[0].m_Phases = {7, 9};
    auto const requests = Plan(descs, {7, 8});
    ASSERT_EQ(requests.size(), 16u);
    EXPECT_EQ(requests[0].m_Phases, (std::set<uint64_t>{7}));
}

TEST_F(Spawning, HoveringAndLiquidLayers)
{
    struct Case
    {
        uint8_t boxY;
        uint16_t areaHeight; // the area's top limits the free space above the box
        long expectedY;      // -1: no candidate
    } const cases[] = {
        {1, 40, GROUND + 3}, {2, 40, GROUND + 3}, {3, 40, GROUND + 2}, {4, 40, GROUND + 2},
        {5, 40, GROUND + 1}, {9, 40, GROUND + 1},
        {1, GROUND + 1 + 3, GROUND + 3}, // exactly the gap needed
        {1, GROUND + 1 + 2, -1},         // too little room above
    };
    for (Case const& c : cases)
    {
        Desc::Area_t area = SpawnArea(0, 0, 1, 1, 2, c.areaHeight);
        area.m_Spawns[0].m_Size = {1, c.boxY, 1};
        auto const requests = Plan({Description(area, 1.0, 0, 10)});
        if (c.expectedY < 0)
            EXPECT_TRUE(requests.empty()) << int(c.boxY) << " " << c.areaHeight;
        else
        {
            ASSERT_EQ(requests.size(), 1u) << int(c.boxY);
            EXPECT_DOUBLE_EQ(requests[0].m_Position.y, c.expectedY * 0.5) << int(c.boxY);
        }
    }
    // Supported dry ground is for kind 0 (and 2, hovering); water for kinds 1 and 4 only.
    EXPECT_EQ(Plan({Description(SpawnArea(100, 0, 1, 1, 0), 1.0, 0, 10)}).size(), 0u);
    EXPECT_EQ(Plan({Description(SpawnArea(100, 0, 1, 1, 1), 1.0, 0, 10)}).size(), 1u);
    auto const swimmers = Plan({Description(SpawnArea(100, 0, 1, 1, 4), 1.0, 0, 10)});
    ASSERT_EQ(swimmers.size(), 1u);
    EXPECT_GE(swimmers[0].m_Position.y, GROUND * 0.5);
    EXPECT_LE(swimmers[0].m_Position.y, 19 * 0.5);
    EXPECT_EQ(Plan({Description(SpawnArea(0, 0, 1, 1, 1), 1.0, 0, 10)}).size(), 0u);
    // Under the roof at y 30 a second free run would start above it; the area ends at 40.
    auto const roofed = Plan({Description(SpawnArea(120, 0, 1, 1, 0), 1.0, 0, 10)});
    ASSERT_EQ(roofed.size(), 2u) << "ground and roof top each give one place";
}

TEST_F(Spawning, FacingsAndSameOrderOnEveryLoad)
{
    Desc::Area_t square = SpawnArea(0, 0, 40, 40, 0);
    Desc::Area_t flat = SpawnArea(0, 0, 40, 40, 0);
    flat.m_Spawns[0].m_Size = {2, 1, 1};
    std::set<double> squareFacings, flatFacings;
    for (int entries = 1; entries < 40; ++entries)
    {
        square.m_Spawns.resize(size_t(entries));
        flat.m_Spawns.resize(size_t(entries), flat.m_Spawns[0]);
    }
    for (auto const& r : Plan({Description(square, 0.05, 0, 1000)}))
        squareFacings.insert(r.m_Facing);
    for (auto const& r : Plan({Description(flat, 0.05, 0, 1000)}))
        flatFacings.insert(r.m_Facing);
    EXPECT_EQ(squareFacings.size(), 4u);
    EXPECT_EQ(flatFacings, (std::set<double>{0.0, 3.141592653589793}));
    std::vector<Desc> descs{Description(square, 0.05, 0, 1000)};
    auto const a = Plan(descs), b = Plan(descs);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].m_Position, b[i].m_Position);
}

TEST(SpawnPick, MultiplyAndRejectMatchesTheUniformDistributionRule)
{
    // The index is the high word of draw x count; draws whose low word falls below 2^64 mod count
    // are redrawn. The same engine state then gives what a uniform distribution of [0, count)
    // built on this rule gives, independent of the library.
    std::mt19937_64 a(1), b(1);
    for (uint64_t count : {1ull, 2ull, 3ull, 7ull, 1000ull, (1ull << 63) + 5, ~0ull})
        for (int i = 0; i < 200; ++i)
        {
            uint64_t const index = Terrain::PickIndex(a, count);
            ASSERT_LT(index, count);
            uint64_t expected;
            for (;;)
            {
                uint64_t const draw = b();
                unsigned __int128 const p = static_cast<unsigned __int128>(draw) * count;
                if (uint64_t(p) >= (-count) % count)
                {
                    expected = uint64_t(p >> 64);
                    break;
                }
            }
            ASSERT_EQ(index, expected);
        }
    // A count just above 2^63 rejects almost half of all draws: the pick still ends.
    std::mt19937_64 c(1);
    EXPECT_LT(Terrain::PickIndex(c, (1ull << 63) + 1), (1ull << 63) + 1);
}

} // namespace
