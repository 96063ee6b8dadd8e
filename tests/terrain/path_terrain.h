// A terrain whose columns the path-search tests make by hand: complete columns with one phase
// part, no blocks read unless a test places some, and path-finding grids filled cell by cell.
// A width other than 0 wraps block x (see FlatTerrain), also for chunk positions and block
// vectors, as planets do.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "characters/collision.h"
#include "characters/player.h"
#include "flat_terrain.h"
#include "terrain/terrain_shortestpath.h"

class PathTerrain : public FlatTerrain
{
public:
    using Interval = std::pair<unsigned int, unsigned int>;
    using Part = PhaseChunkContainer_t;

    // `instance`: the column layer the columns are made and looked up under.
    explicit PathTerrain(long width = 0, uint64_t instance = INVALID_INSTANCE_ID)
        : FlatTerrain(width), m_Instance(instance)
    {
    }
    uint64_t const m_Instance;

    VECTOR2<long, long> ChunkPositionToTerrainChunkPosition(VECTOR2<long, long> const& p) const override
    {
        return VECTOR2<long, long>(Wrap(p.x * 2) / 2, p.z);
    }
    VECTOR2<long, long> GetVectorBetweenBlockPositions(VECTOR2<long, long> const& from,
                                                       VECTOR2<long, long> const& to) const override
    {
        VECTOR2<long, long> v(to.x - from.x, to.z - from.z);
        if (m_Width != 0)
        {
            v.x = Wrap(v.x);
            if (v.x > m_Width / 2)
                v.x -= m_Width;
        }
        return v;
    }

    // A complete column at chunk position `chunk` (world units) whose every cell has its floor at
    // `floor` (steps) with free space up to the top; floor < 0 leaves the grid empty.
    Part& AddColumn(VECTOR2<long, long> const& chunk, long floor = 0)
    {
        uint64_t const instance = m_Instance;
        LOCK registry(m_ChunkMapMutex, INFINITE);
        auto [it, inserted] = m_Chunks.emplace(std::piecewise_construct, std::forward_as_tuple(chunk, instance),
                                               std::forward_as_tuple());
        ChunkContainer_t& column = it->second;
        column.m_Position = chunk;
        column.m_Instance = instance;
        Part& part = column.AddPhase(TerrainPhases_t{{{DEFAULT_PHASE}}});
        part.m_Column = &column;
        if (floor >= 0)
            for (auto& cell : part.m_PathFindingGrid)
                cell = {Interval(unsigned(floor), Part::TOP_LEVEL)};
        column.m_InitState = 2;
        return part;
    }
    // Columns for every chunk position in [from, to] (inclusive, world units, step 64).
    void AddColumns(VECTOR2<long, long> const& from, VECTOR2<long, long> const& to, long floor = 0)
    {
        for (long x = from.x; x <= to.x; x += 64)
            for (long z = from.z; z <= to.z; z += 64)
                AddColumn(VECTOR2<long, long>(x, z), floor);
    }

    Part* PartOf(long blockX, long blockZ)
    {
        uint64_t const instance = m_Instance;
        ChunkContainer_t* column =
            GetChunkContainerByBlockPosition(VECTOR2<long, long>(blockX, blockZ), false, true, nullptr,
                                             EChunkContainerLock::None, instance);
        return column == nullptr ? nullptr : column->GetPhaseChunk({});
    }
    static VECTOR2<unsigned char, unsigned char> Local(long blockX, long blockZ)
    {
        return VECTOR2<unsigned char, unsigned char>(static_cast<unsigned char>(blockX & 127),
                                                     static_cast<unsigned char>(blockZ & 127));
    }
    std::vector<Interval>& Grid(long blockX, long blockZ)
    {
        VECTOR2<unsigned char, unsigned char> const c = Local(blockX, blockZ);
        return PartOf(blockX, blockZ)->m_PathFindingGrid[std::size_t(c.x) * 128 + c.z];
    }
    void SetIntervals(long blockX, long blockZ, std::vector<Interval> const& intervals) { Grid(blockX, blockZ) = intervals; }
    void SetFloor(long blockX, long blockZ, long floor)
    {
        Grid(blockX, blockZ) = {Interval(unsigned(floor), Part::TOP_LEVEL)};
    }
    // A special-grid record: side flags (0x10 -x, 0x20 +x, 0x40 -z, 0x80 +z) and/or a liquid.
    void AddSpecial(long blockX, long blockZ, unsigned int lo, unsigned int hi, unsigned int sideFlags,
                    unsigned int liquidValue = 0)
    {
        VECTOR2<unsigned char, unsigned char> const c = Local(blockX, blockZ);
        Part::SpecialPathFindingGrid_t record;
        record.m_MinLevel = lo;
        record.m_MaxLevel = hi;
        record.m_LiquidValue = liquidValue;
        if (sideFlags != 0)
            record.m_Entries.emplace_back(Part::GridCell_t(1, 1, 1), Part::GridCell_t(0, 0, 0), sideFlags);
        auto& list = PartOf(blockX, blockZ)->m_SpecialPathFindingGrid[std::size_t(c.x) * 128 + c.z];
        list.push_back(record);
        std::sort(list.begin(), list.end(),
                  [](Part::SpecialPathFindingGrid_t const& a, Part::SpecialPathFindingGrid_t const& b) {
                      return a.m_MinLevel < b.m_MinLevel;
                  });
    }
    // Places a block value (air everywhere else in that 32 x 8 x 32 slot).
    void SetBlock(VECTOR3<long, long, long> const& block, uint32_t value)
    {
        Part* part = PartOf(block.x, block.z);
        Chunk_t& chunk = part->m_Chunks[std::size_t(block.y / 128)];
        Cell_t const cell(static_cast<unsigned char>(block.x & 127), static_cast<unsigned char>(block.y & 127),
                          static_cast<unsigned char>(block.z & 127));
        unsigned char const slot = GetHorizontalChunkPosition(cell);
        if (!chunk.IsExpanded(slot))
        {
            chunk.m_RunLists[slot] = RunList_t{{BlockDataType(0), static_cast<unsigned short>(SLOT_CELLS)}};
            chunk.ExpandSlot(slot);
        }
        *GetBlock(chunk, cell).first = BlockDataType(value);
    }
};

namespace PathTest
{
using Vec3 = VECTOR3<double, double, double>;
using PCell = VECTOR3<long, long, long>;

inline std::set<unsigned long> const& NoPhases()
{
    static std::set<unsigned long> const phases;
    return phases;
}
inline Terrain::ShortestPathLiquidFlags_t const& DefaultLiquids()
{
    static Terrain::ShortestPathLiquidFlags_t const f(&Terrain::GetShortestPathLiquidFlagsDefaultFunction);
    return f;
}

// The parameters of a search on the terrain with the script limits (rise 16, drop 64).
inline TerrainShortestPathArea_t::Parameters_t Parameters(Terrain* terrain, Vec3 const& start, Vec3 const& end,
                                                          Vec3 const& halfSize,
                                                          Terrain::ShortestPathLiquidFlags_t const* liquids = nullptr)
{
    TerrainShortestPathArea_t::Parameters_t p;
    p.m_Terrain = terrain;
    p.m_Start = start;
    p.m_End = end;
    p.m_PreferredHeight = start.y;
    p.m_HalfSize = halfSize;
    p.m_Phases = &NoPhases();
    p.m_ColumnPhase = Terrain::INVALID_INSTANCE_ID;
    p.m_MaxStepUp = 16;
    p.m_MaxStepDown = 64;
    p.m_FlyHeight = -1;
    p.m_LiquidFlags = liquids != nullptr ? liquids : &DefaultLiquids();
    return p;
}

// A script-style search (bool payload and key) with a caller's goal test.
inline std::list<Vec3> Search(Terrain& terrain, Vec3 const& start, Vec3 const& end, Vec3 const& halfSize,
                              Terrain::ShortestPathGoalTest_t<bool, bool> const& isGoal,
                              unsigned long maxExtraCells = 0, unsigned short up = 16, unsigned short down = 64,
                              Terrain::ShortestPathStepCost_t<bool> const& cost = {})
{
    return terrain.GetShortestPath<bool, bool>(start, end, end.y, halfSize, SharedPointer<Player_t>(), TIME(0),
                                               NoPhases(), Terrain::INVALID_INSTANCE_ID, false, false, maxExtraCells,
                                               isGoal, cost, up, down, -1, DefaultLiquids());
}

inline Terrain::ShortestPathGoalTest_t<bool, bool> DefaultGoal()
{
    return &Terrain::GetShortestPathDefaultEndTestFunction<bool, bool>;
}
} // namespace PathTest
