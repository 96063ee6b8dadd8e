// The path search of the terrain (`Terrain::GetShortestPath`, declared in terrain.h): its vertex
// record, the search area shared by the loop, the neighbour expansion and the ray cast, and the
// small interval helpers.
//
// Units: a block is 0.5 world units; heights inside the search count in steps of 1/16 block
// (1/32 world unit). A cell is (block x, step, block z) of the footprint's lowest column, the
// footprint is `width` x `width` columns and the body stands `heightSteps` steps tall. Cell
// coordinates are not wrapped: every column look-up maps them through the terrain first.
//
// Locks: a `TerrainShortestPathArea_t` takes the block stripes of every column of its area in
// shared mode when it is built (all at once, ascending address order) and keeps them until it
// is destroyed; everything it reads (grids, blocks, the column table) relies on them. It takes
// the column registry lock only while it builds its table. One area belongs to one thread.
//
// Decided details of the route thinning (the rules of the loop leave them open):
// - Corridor walk: the line runs from B's cell corner towards the target in block units; each
//   queue entry carries the point where the line entered its cell. The next crossing is the
//   nearer of the next whole x and z lines in the direction of travel (both on a tie); a cell is
//   entered at most once per walk. A failed walk leaves nothing recorded in B.
// - Height profile: the ranges recorded in B during its successful walk describe the segment
//   from B to the goal-side entry A, keyed by the distance from B. The cheapest profile is
//   found over the heights that matter (each range's lowest foot height and highest foot height,
//   and the start and end heights): changing height inside one range costs the number of steps,
//   passing to the next key at the same height is free when that key holds the body there; among
//   equally cheap profiles the first one the uniform-cost search settles is kept. The points where the height changes become
//   waypoints on the line from B to A (distance / |BA| of the way), followed by A's own cell
//   position, so that a route always ends on its entries.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/algorithms.h"
#include "common/inline_set.h"
#include "common/math.h"
#include "common/mutex.h"
#include "terrain/terrain.h"

// While the body is within [m_Lowest, m_Highest] it may not leave its cell towards the sides of
// m_Directions: 1 -x, 2 +x, 4 -z, 8 +z (15: every side).
struct TerrainShortestPathUnavailable_t
{
    unsigned int m_Lowest = 0;
    unsigned int m_Highest = 0;
    unsigned int m_Directions = 0;
};

template <class Data>
struct TerrainShortestPathVertex_t
{
    using UnavailableMovementHeight_t = TerrainShortestPathUnavailable_t;
    static constexpr unsigned char FLAG_EXPANDED = 1;
    // The cell was considered for the open list (the seen set of the search, kept in the cell's
    // own record: every seen cell has one).
    static constexpr unsigned char FLAG_SEEN = 2;

    std::pair<unsigned int, unsigned int> m_Interval{0, 0};
    inline_vector<UnavailableMovementHeight_t, 8> m_Unavailable;
    VECTOR3<long, long, long> m_Parent{0, 0, 0};
    double m_Cost = 0;
    double m_Length = 0;
    double m_CostFactor = 1.0;
    unsigned char m_Flags = 0;
    inline_set<VECTOR3<long, long, long>, 4> m_Neighbours;
    inline_vector<std::pair<unsigned int, unsigned int>, 8> m_Liquids;
    Data m_Data{};
};

// The foot step of a flying body in a cell of free range `interval` (see the search rules).
unsigned int GetEndHeightInSteps(std::pair<unsigned int, unsigned int> const& interval, unsigned int heightSteps,
                                 unsigned int flyHeight, double preferredHeight);
// Removes the steps a..b (inclusive) from a list of intervals in descending order.
void RemoveHeightRange(std::vector<std::pair<unsigned int, unsigned int>>& list, unsigned int a, unsigned int b);

// One height change of a profile: distance along the segment (blocks) and the new foot step.
struct TerrainShortestPathProfilePoint_t
{
    double m_Distance = 0;
    unsigned int m_Height = 0;
};
// The cheapest height profile through the ranges recorded along a segment (key: distance in
// blocks). Ranges too low for the body are dropped first; empty when no profile exists.
std::vector<TerrainShortestPathProfilePoint_t>
FindShortestPathHeightProfile(std::map<double, std::vector<std::pair<unsigned int, unsigned int>>> ranges,
                              unsigned int heightSteps);

// Search constants, the locked area and its column table, and the non-templated steps of the
// neighbour expansion and the ray cast.
class TerrainShortestPathArea_t
{
public:
    using Cell_t = VECTOR3<long, long, long>;
    using Interval_t = std::pair<unsigned int, unsigned int>;
    static constexpr double CORRIDOR_RADIUS = 40.0;
    static constexpr double MAX_DISTANCE_SQUARED = 16384.0;
    static constexpr long AREA_MARGIN_BLOCKS = 80;

    struct Parameters_t
    {
        Terrain* m_Terrain = nullptr;
        VECTOR3<double, double, double> m_Start{0, 0, 0};
        VECTOR3<double, double, double> m_End{0, 0, 0};
        double m_PreferredHeight = 0;
        VECTOR3<double, double, double> m_HalfSize{0, 0, 0};
        SharedPointer<Player_t> m_Player;
        TIME m_Time;
        std::set<unsigned long> const* m_Phases = nullptr;
        unsigned long m_ColumnPhase = 0;
        unsigned short m_MaxStepUp = 0;
        unsigned short m_MaxStepDown = 0;
        short m_FlyHeight = -1;
        Terrain::ShortestPathLiquidFlags_t const* m_LiquidFlags = nullptr;
    };

    // Computes the constants; locks nothing yet.
    explicit TerrainShortestPathArea_t(Parameters_t const& parameters);
    TerrainShortestPathArea_t(TerrainShortestPathArea_t const&) = delete;
    TerrainShortestPathArea_t& operator=(TerrainShortestPathArea_t const&) = delete;
    ~TerrainShortestPathArea_t();

    // False when the target lies more than 128 world units away (nothing locked then).
    bool InReach() const { return m_DistanceSquared <= MAX_DISTANCE_SQUARED; }
    // Takes the block stripes of the area shared and builds the column table.
    void LockAndBuildTable();

    // The phase part holding a block column, null outside the table or when not loaded.
    Terrain::PhaseChunkContainer_t* PartAt(long blockX, long blockZ) const;
    // World position of a cell: footprint centre at the step's height, and the same with the
    // height in whole blocks (distance estimates).
    VECTOR3<double, double, double> CellPosition(long x, long step, long z) const;
    VECTOR3<double, double, double> CellPositionInBlocks(long x, long step, long z) const;
    // Distance of a world position from the straight segment start-end.
    double CorridorDistance(VECTOR3<double, double, double> const& position) const;

    // The start cell candidates in the order they are tried; false when a footprint column is
    // not loaded (the search then gives up at once).
    struct StartCandidate_t
    {
        Cell_t m_Cell{0, 0, 0};
        Interval_t m_Interval{0, 0};
    };
    bool FindStartCandidates(std::vector<StartCandidate_t>& out) const;

    // Steps 1-5 of the expansion for one offset: every interval of the neighbour that holds the
    // body and passes the step rule, with the corridor distance and the lowest column's part.
    struct NeighbourInterval_t
    {
        Interval_t m_Interval{0, 0};
        Terrain::PhaseChunkContainer_t* m_Part = nullptr;
    };
    bool NeighbourIntervals(Cell_t const& cell, Interval_t const& current, long dx, long dz,
                            std::vector<NeighbourInterval_t>& out, double& corridorDistance) const;
    // Steps 7-8: the blocked sides and liquids of the footprint at `cell` for interval I; false
    // when a liquid refuses the candidate (the records are read all the same).
    bool ReadSides(Cell_t const& cell, Interval_t const& interval,
                   inline_vector<TerrainShortestPathUnavailable_t, 8>& unavailable,
                   inline_vector<Interval_t, 8>& liquids) const;

    // The collision ray through the locked area: the first hit's ray parameter (not below 0),
    // tmax when nothing is hit, -1.0 when the ray's box lies outside the area on x or z.
    double CastRayThroughArea(CollisionRay<double> const& ray, double tmin, double tmax,
                              Terrain::ShortestPathBoxGather_t const& gather, VECTOR3<long, long, long>& hitBlock,
                              unsigned char& hitFace, Terrain::BlockDataType& hitValue) const;
    Terrain::ShortestPathRayCast_t const& GetRayCast() const { return m_RayCast; }

    Terrain* m_Terrain;
    VECTOR3<double, double, double> m_Start;
    VECTOR3<double, double, double> m_End;
    VECTOR3<double, double, double> m_HalfSize;
    VECTOR3<double, double, double> m_Direction; // start to end (terrain vector)
    double m_DistanceSquared = 0;
    double m_Distance = 0;
    double m_PreferredHeight;
    unsigned char m_Width = 0;
    unsigned int m_HeightSteps = 0;
    VECTOR2<unsigned char, unsigned char> m_Body{0, 0};
    long m_StartStep = 0;
    unsigned short m_MaxStepUp;
    unsigned short m_MaxStepDown;
    short m_FlyHeight;
    SharedPointer<Player_t> m_Player;
    TIME m_Time;
    std::set<unsigned long> const& m_Phases;
    unsigned long m_ColumnPhase;
    Terrain::ShortestPathLiquidFlags_t const& m_LiquidFlags;

    // Area in blocks and its chunk table (x major); corners are the lower block corners of the
    // first and last chunk columns of the area.
    VECTOR2<long, long> m_FirstCorner{0, 0};
    VECTOR2<long, long> m_LastCorner{0, 0};
    long m_ChunksX = 0;
    long m_ChunksZ = 0;
    std::vector<Terrain::PhaseChunkContainer_t*> m_Table;

private:
    std::unique_ptr<SHAREDMULTILOCK> m_Lock;
    Terrain::ShortestPathRayCast_t m_RayCast;
};
