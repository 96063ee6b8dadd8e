// Path-finding grids: free intervals and special runs per block column, built from a column grid
// and kept current level by level and block by block.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "flat_terrain.h"
#include "terrain/terrain.h"

namespace {

using PCC = Terrain::PhaseChunkContainer_t;
using Intervals = std::vector<PCC::Interval_t>;
using GridColumn = VECTOR2<unsigned char, unsigned char>;

constexpr uint32_t AIR = 0;
constexpr uint32_t GRID_ROCK = Terrain::SOLID | 1;
constexpr uint32_t GRID_WATER = Terrain::LIQUID | 3;

GridColumn const kColumn(5, 7);

// A part whose column kColumn is free from level `from` up to the top.
std::unique_ptr<PCC> OpenColumn(unsigned from = 0)
{
    auto part = std::make_unique<PCC>();
    part->m_PathFindingGrid[5 * 128 + 7] = {{from, PCC::TOP_LEVEL}};
    return part;
}

TEST(PathFindingGrid, LevelsSplitJoinAndExtend)
{
    auto part = OpenColumn();
    Intervals& list = part->m_PathFindingGrid[5 * 128 + 7];
    // Blocking the middle level splits; freeing it again joins.
    part->UpdatePathFindingGrid(kColumn, 100, Terrain::BlockDataType(GRID_ROCK), false);
    EXPECT_EQ(list, (Intervals{{0, 99}, {101, 65535}}));
    part->UpdatePathFindingGrid(kColumn, 100, Terrain::BlockDataType(AIR), false);
    EXPECT_EQ(list, (Intervals{{0, 65535}}));
    // Ends of an interval move; a single-level interval disappears.
    part->UpdatePathFindingGrid(kColumn, 0, Terrain::BlockDataType(GRID_ROCK), false);
    part->UpdatePathFindingGrid(kColumn, 65535, Terrain::BlockDataType(AIR), true);
    EXPECT_EQ(list, (Intervals{{1, 65534}}));
    part->m_PathFindingGrid[5 * 128 + 7] = {{10, 20}, {30, 30}};
    part->UpdatePathFindingGrid(kColumn, 30, Terrain::BlockDataType(GRID_ROCK), false);
    EXPECT_EQ(list, (Intervals{{10, 20}}));
    // Freeing right above the topmost interval extends it; a lone free level is inserted in order.
    part->UpdatePathFindingGrid(kColumn, 21, Terrain::BlockDataType(AIR), false);
    part->UpdatePathFindingGrid(kColumn, 5, Terrain::BlockDataType(AIR), false);
    part->UpdatePathFindingGrid(kColumn, 40, Terrain::BlockDataType(AIR), false);
    part->UpdatePathFindingGrid(kColumn, 9, Terrain::BlockDataType(AIR), false);
    EXPECT_EQ(list, (Intervals{{5, 5}, {9, 21}, {40, 40}}));
    // Setting a level to the state it has changes nothing.
    part->UpdatePathFindingGrid(kColumn, 15, Terrain::BlockDataType(AIR), false);
    part->UpdatePathFindingGrid(kColumn, 30, Terrain::BlockDataType(GRID_ROCK), false);
    EXPECT_EQ(list, (Intervals{{5, 5}, {9, 21}, {40, 40}}));
}

TEST(PathFindingGrid, WhichValuesBlockALevel)
{
    struct Case
    {
        char const* name;
        uint32_t value;
        bool model;
        bool free;
    } const cases[] = {
        {"air", AIR, false, true},
        {"air under a model", AIR, true, false},
        {"air with bit 12", AIR | (1u << 12), false, false},
        {"rock", GRID_ROCK, false, false},
        {"water", GRID_WATER, false, true},
        {"water with bit 9 only", GRID_WATER | (1u << 9), false, true},
        {"water with bits 9 and 12", GRID_WATER | (1u << 9) | (1u << 12), false, false},
        {"transparent", Terrain::TRANSPARENT | 2, false, false},
    };
    for (Case const& c : cases)
    {
        auto part = OpenColumn();
        part->UpdatePathFindingGrid(kColumn, 50, Terrain::BlockDataType(c.value), c.model);
        EXPECT_EQ(part->FindInPathfindingGridInternal(kColumn, 50).has_value(), c.free) << c.name;
    }
}

TEST(PathFindingGrid, FindReturnsOverlappingIntervalsAscending)
{
    PCC part;
    part.m_PathFindingGrid[5 * 128 + 7] = {{0, 9}, {20, 29}, {40, 65535}};
    struct Case
    {
        unsigned min, max;
        Intervals expected;
    } const cases[] = {
        {0, 65535, {{0, 9}, {20, 29}, {40, 65535}}},
        {10, 19, {}},
        {9, 20, {{0, 9}, {20, 29}}},
        {25, 25, {{20, 29}}},
        {30, 65535, {{40, 65535}}},
        {21, 20, {}}, // max below min
    };
    for (Case const& c : cases)
        EXPECT_EQ(part.FindInPathfindingGrid(kColumn, c.min, c.max), c.expected) << c.min << ".." << c.max;
    EXPECT_TRUE(part.FindInPathfindingGrid(GridColumn(6, 7), 0, 65535).empty());
    EXPECT_FALSE(part.FindInPathfindingGridInternal(kColumn, 15).has_value());
    EXPECT_EQ(*part.FindInPathfindingGridInternal(kColumn, 45), PCC::Interval_t(40, 65535));
}

TEST(PathFindingGrid, CoverHeightsBlockTheirSubLevels)
{
    FlatTerrain terrain;
    uint32_t const fullCover = Terrain::COVER | (0xFu << 5) | (1u << 11); // filled height 15 + 1 + 2 = 18
    uint32_t const thinCover = Terrain::COVER;                            // filled height 2
    auto part = OpenColumn();
    Terrain::ColumnCell_t const block(5, 2, 7); // levels 32..47
    part->UpdatePathFindingGrid(terrain, block, Terrain::BlockDataType(fullCover),
                                static_cast<Terrain::ModelDataType const*>(nullptr), 0);
    EXPECT_EQ(part->m_PathFindingGrid[5 * 128 + 7], (Intervals{{0, 31}, {48, 65535}}));
    part->UpdatePathFindingGrid(terrain, block, Terrain::BlockDataType(thinCover),
                                static_cast<Terrain::ModelDataType const*>(nullptr), 0);
    EXPECT_EQ(part->m_PathFindingGrid[5 * 128 + 7], (Intervals{{0, 31}, {34, 65535}}));
    // A liquid that blocks still forms a liquid run.
    uint32_t const stuck = GRID_WATER | (1u << 9) | (1u << 12);
    part->UpdatePathFindingGrid(terrain, block, Terrain::BlockDataType(stuck),
                                static_cast<Terrain::ModelDataType const*>(nullptr), 0);
    EXPECT_EQ(part->m_PathFindingGrid[5 * 128 + 7], (Intervals{{0, 31}, {48, 65535}}));
    auto const runs = part->FindInSpecialPathfindingGrid(kColumn, 0, 65535);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].m_MinLevel, 32u);
    EXPECT_EQ(runs[0].m_MaxLevel, 47u);
    EXPECT_EQ(runs[0].m_LiquidValue, (3u << 12) | 1);
}

TEST(SpecialPathFindingGrid, RunsJoinSplitAndRebase)
{
    PCC part;
    auto& runs = part.m_SpecialPathFindingGrid[5 * 128 + 7];
    unsigned const water = (3u << 12) | 1, lava = (4u << 12) | 1;
    // Pure liquid runs join across blocks.
    for (unsigned level = 10; level < 40; ++level)
        part.UpdateSpecialPathFindingGrid(kColumn, level, water, {});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].m_MinLevel, 10u);
    EXPECT_EQ(runs[0].m_MaxLevel, 39u);
    // A different content in the middle splits into three; setting it back joins again.
    part.UpdateSpecialPathFindingGrid(kColumn, 20, lava, {});
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].m_MinLevel, 20u);
    EXPECT_EQ(runs[1].m_LiquidValue, lava);
    EXPECT_EQ(runs[2].m_MinLevel, 21u);
    // A single-level run takes the new content in place (it is not merged with its neighbours).
    part.UpdateSpecialPathFindingGrid(kColumn, 20, water, {});
    ASSERT_EQ(runs.size(), 3u);
    for (auto const& run : runs)
        EXPECT_EQ(run.m_LiquidValue, water);
    // Unwanted levels cut runs; levels outside any run stay absent; a level next to an equal run
    // joins it.
    part.UpdateSpecialPathFindingGrid(kColumn, 10, 0, {});
    part.UpdateSpecialPathFindingGrid(kColumn, 39, 0, {});
    part.UpdateSpecialPathFindingGrid(kColumn, 60, 0, {});
    part.UpdateSpecialPathFindingGrid(kColumn, 39, water, {});
    part.UpdateSpecialPathFindingGrid(kColumn, 50, water, {});
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].m_MinLevel, 11u);
    EXPECT_EQ(runs[2].m_MinLevel, 21u);
    EXPECT_EQ(runs[2].m_MaxLevel, 39u);
    EXPECT_EQ(runs[3].m_MinLevel, 50u);
    EXPECT_EQ(runs[3].m_MaxLevel, 50u);

    // Model entries carry the y offset of the run's lowest block: re-basing moves it.
    PCC::SpecialEntry_t const entry(PCC::GridCell_t(2, 3, 2), PCC::GridCell_t(1, 0, 0), 0x10);
    PCC modelPart;
    for (unsigned level = 16; level < 48; ++level)
        modelPart.UpdateSpecialPathFindingGrid(kColumn, level, 0, {entry});
    auto const& modelRuns = modelPart.m_SpecialPathFindingGrid[5 * 128 + 7];
    // Same fields in blocks 1 and 2: the runs join within and across blocks alike (the offsets
    // compared are the stored ones).
    ASSERT_EQ(modelRuns.size(), 1u);
    modelPart.UpdateSpecialPathFindingGrid(kColumn, 16, 0, {});
    ASSERT_EQ(modelRuns.size(), 1u);
    EXPECT_EQ(modelRuns[0].m_MinLevel, 17u);
    EXPECT_EQ(std::get<1>(modelRuns[0].m_Entries[0]).y, 0); // still block 1
    modelPart.UpdateSpecialPathFindingGrid(kColumn, 24, 0, {}); // split: upper part starts at 25
    ASSERT_EQ(modelRuns.size(), 2u);
    EXPECT_EQ(modelRuns[1].m_MinLevel, 25u);
    PCC::SpecialPathFindingGrid_t rebased = modelRuns[1];
    rebased.SetMin(40); // block 1 -> block 2
    EXPECT_EQ(std::get<1>(rebased.m_Entries[0]).y, 1);
    rebased.SetMin(0); // back by two blocks, modulo 256
    EXPECT_EQ(std::get<1>(rebased.m_Entries[0]).y, 255);
    // Flags 0 and no liquid are not wanted.
    PCC empty;
    empty.UpdateSpecialPathFindingGrid(kColumn, 5, 0, {PCC::SpecialEntry_t(PCC::GridCell_t(1, 1, 1), PCC::GridCell_t(0, 0, 0), 0)});
    EXPECT_TRUE(empty.FindInSpecialPathfindingGrid(kColumn, 0, 65535).empty());
}

TEST(PathFindingGrid, BuiltFromTheColumnGrid)
{
    std::vector<uint16_t> grid(Terrain::COLUMN_GRID_SIZE, 0);
    auto set = [&](unsigned x, unsigned z, unsigned y, uint32_t value) {
        grid[Terrain::ColumnGridIndex(x, z, y)] = Terrain::GetPathFindingCode(Terrain::BlockDataType(value));
    };
    // GridColumn (5, 7): rock 0..9, water 10..12 (type 3), lava 13 (type 4), air, a cover of fill 4 at
    // 20, air, a model-covered air cell at 30, air to the top.
    for (unsigned y = 0; y < 10; ++y)
        set(5, 7, y, GRID_ROCK);
    for (unsigned y = 10; y < 13; ++y)
        set(5, 7, y, GRID_WATER);
    set(5, 7, 13, Terrain::LIQUID | 4);
    set(5, 7, 20, Terrain::COVER | (4u << 5));
    grid[Terrain::ColumnGridIndex(5, 7, 30)] |= Terrain::PATHCODE_MODEL;
    // GridColumn (0, 0): a full cover (fill 15) blocks like a solid block.
    set(0, 0, 3, Terrain::COVER | (15u << 5));
    // GridColumn (1, 0): blocked air (bit 12).
    set(1, 0, 7, AIR | (1u << 12));

    PCC part;
    part.m_PathFindingGrid[9] = {{1, 2}}; // replaced
    part.BuildPathFindingGrids(grid.data());
    EXPECT_EQ(part.FindInPathfindingGrid(kColumn, 0, 65535), (Intervals{{160, 479}, {496, 65535}}))
        << "the cover cell opens no new interval while one is open";
    EXPECT_EQ(part.m_PathFindingGrid[0], (Intervals{{0, 47}, {64, 65535}}));
    EXPECT_EQ(part.m_PathFindingGrid[128], (Intervals{{0, 111}, {128, 65535}}));
    EXPECT_EQ(part.m_PathFindingGrid[9], (Intervals{{0, 65535}}));
    auto const runs = part.FindInSpecialPathfindingGrid(kColumn, 0, 65535);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].m_MinLevel, 160u);
    EXPECT_EQ(runs[0].m_MaxLevel, 207u);
    EXPECT_EQ(runs[0].m_LiquidValue, 3u * 4096 + 1);
    EXPECT_EQ(runs[1].m_MinLevel, 208u);
    EXPECT_EQ(runs[1].m_MaxLevel, 223u);
    EXPECT_EQ(runs[1].m_LiquidValue, 4u * 4096 + 1);
}

} // namespace
