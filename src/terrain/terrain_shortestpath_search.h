// The body of `Terrain::GetShortestPath<Data, Result>`. Included only by the file that
// instantiates the search for its payload and key types (terrain_shortestpath_instances.cpp);
// the rules are in terrain_shortestpath.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <type_traits>
#include <map>
#include <set>
#include <vector>

#include "characters/collision.h"
#include "terrain/terrain_shortestpath.h"

template <class Data, class Result>
class TerrainShortestPathSearch_t
{
public:
    using Cell_t = VECTOR3<long, long, long>;
    using Interval_t = std::pair<unsigned int, unsigned int>;
    using Vertex_t = TerrainShortestPathVertex_t<Data>;
    using Route_t = std::list<VECTOR3<double, double, double>>;
    using Key_t = std::remove_const_t<Result>;

    TerrainShortestPathSearch_t(TerrainShortestPathArea_t& area, Result const& noGoal, unsigned long maxExtraCells,
                                Terrain::ShortestPathGoalTest_t<Data, Result> const& isGoal,
                                Terrain::ShortestPathStepCost_t<Data> const& stepCost)
        : m_Area(area), m_NoGoal(noGoal), m_MaxExtraCells(maxExtraCells), m_IsGoal(isGoal), m_StepCost(stepCost)
    {
    }

    Route_t Run(Data&& data)
    {
        std::vector<TerrainShortestPathArea_t::StartCandidate_t> candidates;
        if (!m_Area.FindStartCandidates(candidates) || candidates.empty())
            return {};
        m_StartCell = candidates.front().m_Cell;
        Vertex_t& start = m_Closed[m_StartCell];
        start.m_Interval = candidates.front().m_Interval;
        start.m_Parent = m_StartCell;
        start.m_Data = std::move(data);
        start.m_Flags = Vertex_t::FLAG_SEEN;
        m_Open.emplace(0.0, m_StartCell);

        double const lengthBound = 2.5 * m_Area.m_Distance + 80.0;
        unsigned long counter = 0;
        while (!m_Open.empty())
        {
            auto const first = m_Open.begin();
            Cell_t const cell = first->second;
            Vertex_t& vertex = m_Closed.find(cell)->second;
            inline_vector<unsigned int, 16> const deltas = TestedDeltas(cell, vertex);
            VECTOR3<double, double, double> const p = m_Area.CellPositionInBlocks(cell.x, cell.y + long(deltas[0]), cell.z);
            double const h = Length(m_Area.m_Terrain->GetVectorBetweenPositions(p, m_Area.m_End));
            m_Open.erase(first);
            Terrain::PhaseChunkContainer_t* const part = m_Area.PartAt(cell.x, cell.z);

            for (std::size_t i = 0; i < deltas.size(); ++i)
            {
                VECTOR3<double, double, double> goal = m_Area.m_End;
                std::function<bool(bool)> accept;
                Cell_t const block(cell.x, (cell.y + long(deltas[i])) / 16, cell.z);
                Key_t const v = m_IsGoal(m_Area.m_Terrain, goal, accept, block, m_Area.m_Body, m_Area.GetRayCast(),
                                         part, vertex.m_Data, vertex.m_Length);
                if (v == m_NoGoal)
                {
                    if (!m_Results.empty() && i + 1 == deltas.size())
                        ++counter;
                    continue;
                }
                auto const stored = m_Results.find(v);
                if (stored != m_Results.end() && stored->second.size() >= 4)
                    continue;
                HandleGoal(cell, v, goal, std::move(accept));
                counter = 0;
                break;
            }
            if (!m_Results.empty() && counter >= m_MaxExtraCells)
                break;
            if (lengthBound > vertex.m_Length + h)
                Expand(cell, vertex);
        }

        if (m_Results.empty())
            return {};
        for (auto key = m_Results.rbegin(); key != m_Results.rend(); ++key)
            for (std::size_t r = 0; r < key->second.size(); ++r)
            {
                auto& [route, accept] = key->second[r];
                if (!accept)
                    return std::move(route);
                bool const last = std::next(key) == m_Results.rend() && r + 1 == key->second.size();
                if (accept(last))
                    return std::move(route);
            }
        return {};
    }

private:
    static double Length(VECTOR3<double, double, double> const& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
    static unsigned int SideOf(long dx, long dz)
    {
        return (dx < 0 ? 1u : 0u) | (dx > 0 ? 2u : 0u) | (dz < 0 ? 4u : 0u) | (dz > 0 ? 8u : 0u);
    }

    inline_vector<unsigned int, 16> TestedDeltas(Cell_t const& cell, Vertex_t const& vertex) const
    {
        inline_vector<unsigned int, 16> deltas;
        long const step = cell.y;
        if (m_Area.m_FlyHeight >= 1)
        {
            unsigned int const e = GetEndHeightInSteps(vertex.m_Interval, m_Area.m_HeightSteps,
                                                       unsigned(m_Area.m_FlyHeight), m_Area.m_PreferredHeight);
            if (long(e) - step > 15)
                deltas.push_back(unsigned(long(e) - step));
        }
        if (!std::isnan(m_Area.m_PreferredHeight) && m_Area.m_PreferredHeight > 0)
        {
            double const wanted = std::round(m_Area.m_PreferredHeight * 32.0);
            unsigned int const preferred =
                wanted >= 4294967295.0 ? 4294967295u : static_cast<unsigned int>(std::max(wanted, 0.0));
            for (std::size_t i = 0; i < vertex.m_Liquids.size(); ++i)
            {
                Interval_t const liquid = vertex.m_Liquids[i];
                unsigned int const top = std::min(liquid.second + (3 * m_Area.m_HeightSteps) / 4, vertex.m_Interval.second) -
                                         m_Area.m_HeightSteps + 1;
                unsigned int const e = std::min(std::max(preferred, liquid.first), top);
                if (long(e) - step > 15)
                    deltas.push_back(unsigned(long(e) - step));
            }
        }
        deltas.push_back(0);
        return deltas;
    }

public:
    // The neighbour computation of one cell into a candidate map (cell -> vertex, distance); a
    // cell already in the map keeps its first entry.
    using Candidates_t = std::map<Cell_t, std::pair<Vertex_t, double>>;
    void ExpandNeighbours(Cell_t const* offsets, std::size_t count, Candidates_t& candidates, Cell_t const& cell,
                          Vertex_t const& vertex)
    {
        for (std::size_t k = 0; k < count; ++k)
        {
            long const dx = offsets[k].x, dz = offsets[k].z;
            double distance = 0;
            if (!m_Area.NeighbourIntervals(cell, vertex.m_Interval, dx, dz, m_Intervals, distance))
                continue;
            for (TerrainShortestPathArea_t::NeighbourInterval_t const& found : m_Intervals)
            {
                long const floor = long(found.m_Interval.first);
                Cell_t const next(cell.x + dx, floor, cell.z + dz);
                Vertex_t fresh;
                double factor = 1.0;
                if (m_StepCost)
                {
                    VECTOR3<double, double, double> end = m_Area.m_End;
                    factor = m_StepCost(m_Area.m_Terrain, end, Cell_t(next.x, floor / 16, next.z), m_Area.m_Body,
                                        m_Area.GetRayCast(), found.m_Part, vertex.m_Data, fresh.m_Data);
                }
                if (factor == 0.0)
                    continue;
                double const rise = double(std::labs(floor - cell.y)) * 0.03125;
                fresh.m_Interval = found.m_Interval;
                fresh.m_Parent = cell;
                fresh.m_CostFactor = factor;
                fresh.m_Cost = vertex.m_Cost + 0.5 * factor + rise;
                fresh.m_Length = vertex.m_Length + 0.5 + rise;
                if (!m_Area.ReadSides(next, found.m_Interval, fresh.m_Unavailable, fresh.m_Liquids))
                    continue;
                candidates.emplace(next, std::make_pair(std::move(fresh), distance));
            }
        }
    }

private:
    // The four horizontal steps, in the order the expansion tries them: -z, +z, -x, +x.
    static Cell_t const* Offsets()
    {
        static Cell_t const offsets[4] = {Cell_t(0, 0, -1), Cell_t(0, 0, 1), Cell_t(-1, 0, 0), Cell_t(1, 0, 0)};
        return offsets;
    }

    // Main-loop expansion: new cells enter the closed map; cells not seen before the open list
    // when a free range of the current cell lets the body leave towards them.
    void Expand(Cell_t const& cell, Vertex_t& vertex)
    {
        Candidates_t candidates;
        ExpandNeighbours(Offsets(), 4, candidates, cell, vertex);
        for (auto& [next, entry] : candidates)
        {
            double const newCost = entry.first.m_Cost;
            double const distance = entry.second;
            Vertex_t& closed = m_Closed.emplace(next, std::move(entry.first)).first->second;
            if ((closed.m_Flags & Vertex_t::FLAG_SEEN) == 0)
            {
                closed.m_Flags |= Vertex_t::FLAG_SEEN;
                m_Ranges.assign(1, vertex.m_Interval);
                unsigned int const side = SideOf(next.x - cell.x, next.z - cell.z);
                for (std::size_t i = 0; i < vertex.m_Unavailable.size(); ++i)
                    if (vertex.m_Unavailable[i].m_Directions & side)
                        RemoveHeightRange(m_Ranges, vertex.m_Unavailable[i].m_Lowest, vertex.m_Unavailable[i].m_Highest);
                if (Admits(m_Ranges, vertex.m_Interval, cell.y))
                {
                    VECTOR3<double, double, double> const position = m_Area.CellPositionInBlocks(next.x, next.y, next.z);
                    double const key =
                        newCost + distance + Length(m_Area.m_Terrain->GetVectorBetweenPositions(position, m_Area.m_End));
                    m_Open.emplace(key, next);
                }
            }
            vertex.m_Neighbours.insert(next);
        }
        vertex.m_Flags |= Vertex_t::FLAG_EXPANDED;
    }

    bool Admits(std::vector<Interval_t> const& ranges, Interval_t const& current, long step) const
    {
        for (Interval_t const& range : ranges)
        {
            unsigned int const lo = std::max(current.first, range.first);
            unsigned int const hi = std::min(current.second, range.second);
            if (lo > hi || hi - lo + 1 < m_Area.m_HeightSteps)
                continue;
            long const d = long(lo) - step;
            if (d == 0 || (d > 0 && d <= long(m_Area.m_MaxStepUp)) || (d < 0 && -d <= long(m_Area.m_MaxStepDown)))
                return true;
        }
        return false;
    }

    // Goal-side expansion: only the closed map and the cell's neighbour set are filled.
    Vertex_t& EnsureExpanded(Cell_t const& cell)
    {
        Vertex_t& vertex = m_Closed.find(cell)->second;
        if (vertex.m_Flags & Vertex_t::FLAG_EXPANDED)
            return vertex;
        Candidates_t candidates;
        ExpandNeighbours(Offsets(), 4, candidates, cell, vertex);
        for (auto& [next, entry] : candidates)
        {
            m_Closed.emplace(next, std::move(entry.first));
            vertex.m_Neighbours.insert(next);
        }
        vertex.m_Flags |= Vertex_t::FLAG_EXPANDED;
        return vertex;
    }

    using Profile_t = std::map<double, std::vector<Interval_t>>;
    struct ChainEntry_t
    {
        Cell_t m_Cell;
        Profile_t m_Ranges;
    };

    void HandleGoal(Cell_t const& goalCell, Key_t const& key, VECTOR3<double, double, double> const& goal,
                    std::function<bool(bool)>&& accept)
    {
        std::vector<ChainEntry_t> chain;
        if (goalCell == m_StartCell)
            chain.push_back(ChainEntry_t{goalCell, {}});
        else
            for (Cell_t c = goalCell; !(c == m_StartCell); c = m_Closed.find(c)->second.m_Parent)
                chain.push_back(ChainEntry_t{c, {}});

        Vertex_t const& goalVertex = EnsureExpanded(goalCell);
        bool openGround = goalVertex.m_Neighbours.size() >= 4;
        for (Cell_t const& n : goalVertex.m_Neighbours)
            if (m_Closed.find(n)->second.m_CostFactor != 1.0)
                openGround = false;

        // Thinning: pull the chain straight where a corridor walk allows it.
        bool removedAfterFirst = false;
        std::size_t anchor = 0;
        while (anchor + 2 < chain.size())
        {
            ChainEntry_t& a = chain[anchor];
            ChainEntry_t& b = chain[anchor + 2];
            double const gx = double(a.m_Cell.x - b.m_Cell.x), gz = double(a.m_Cell.z - b.m_Cell.z);
            if (std::sqrt(gx * gx + gz * gz) < 1.0)
            {
                ++anchor;
                continue;
            }
            VECTOR2<double, double> target(double(a.m_Cell.x), double(a.m_Cell.z));
            if (anchor == 0)
            {
                VECTOR3<double, double, double> const corner =
                    (m_Area.m_Start + m_Area.m_Direction - m_Area.m_HalfSize) * 2.0;
                target = VECTOR2<double, double>(corner.x, corner.z);
            }
            if (WalkCorridor(b, a.m_Cell, target))
            {
                if (anchor == 0)
                    removedAfterFirst = true;
                chain.erase(chain.begin() + std::ptrdiff_t(anchor) + 1);
            }
            else
                ++anchor;
        }

        // Waypoints from the start side to the goal.
        Route_t route;
        Cell_t previous = m_StartCell;
        for (std::size_t i = chain.size(); i-- > 0;)
        {
            Cell_t const& cell = chain[i].m_Cell;
            Profile_t const* profile = nullptr;
            if (i + 1 < chain.size() && !chain[i + 1].m_Ranges.empty())
                profile = &chain[i + 1].m_Ranges;
            if (profile != nullptr)
            {
                std::vector<TerrainShortestPathProfilePoint_t> const points =
                    FindShortestPathHeightProfile(*profile, m_Area.m_HeightSteps);
                double const sx = double(cell.x - previous.x), sz = double(cell.z - previous.z);
                double const length = std::sqrt(sx * sx + sz * sz);
                for (TerrainShortestPathProfilePoint_t const& point : points)
                {
                    double const f = length > 0 ? std::min(point.m_Distance / length, 1.0) : 1.0;
                    route.push_back(VECTOR3<double, double, double>(
                        (double(previous.x) + sx * f) * 0.5 + double(m_Area.m_Width) * 0.25, double(point.m_Height) / 32.0,
                        (double(previous.z) + sz * f) * 0.5 + double(m_Area.m_Width) * 0.25));
                }
            }
            route.push_back(m_Area.CellPosition(cell.x, cell.y, cell.z));
            previous = cell;
        }
        if (openGround && removedAfterFirst && !route.empty())
            route.back() = goal;
        if (route.size() >= 2)
            route.pop_front();
        m_Results[key].emplace_back(std::move(route), std::move(accept));
    }

    // A straight walk through the cell graph from B towards the target, succeeding when it
    // reaches `goalCell`. Free ranges met on the way are recorded in B (flying bodies only).
    bool WalkCorridor(ChainEntry_t& from, Cell_t const& goalCell, VECTOR2<double, double> const& target)
    {
        Cell_t const b = from.m_Cell;
        double const ex = target.x - double(b.x), ez = target.z - double(b.z);
        double const span = std::sqrt(ex * ex + ez * ez);
        if (!(span > 0))
            return false;
        double const dx = ex / span, dz = ez / span;
        bool const parallel = ex == 0 || ez == 0;
        long const sx = dx > 0 ? 1 : dx < 0 ? -1 : 0;
        long const sz = dz > 0 ? 1 : dz < 0 ? -1 : 0;
        bool const record = m_Area.m_FlyHeight >= 0;
        double const spread = double(m_Area.m_Width) * 1.41421356237;
        from.m_Ranges.clear();

        struct Step_t
        {
            Cell_t m_Cell;
            double m_X;
            double m_Z;
        };
        std::deque<Step_t> queue{Step_t{b, double(b.x), double(b.z)}};
        std::set<Cell_t> entered{b};
        while (!queue.empty())
        {
            Step_t const step = queue.front();
            queue.pop_front();
            if (step.m_Cell == goalCell)
                return true;
            double const travelled = std::sqrt((step.m_X - double(b.x)) * (step.m_X - double(b.x)) +
                                               (step.m_Z - double(b.z)) * (step.m_Z - double(b.z)));
            if (travelled >= span)
                continue;
            // The next grid line crossed, and the crossing point.
            double tx = std::numeric_limits<double>::infinity(), tz = tx;
            if (sx != 0)
                tx = ((sx > 0 ? std::floor(step.m_X) + 1 : std::ceil(step.m_X) - 1) - step.m_X) / dx;
            if (sz != 0)
                tz = ((sz > 0 ? std::floor(step.m_Z) + 1 : std::ceil(step.m_Z) - 1) - step.m_Z) / dz;
            bool const crossX = tx <= tz, crossZ = tz <= tx;
            double const t = std::min(tx, tz);
            double const px = step.m_X + dx * t, pz = step.m_Z + dz * t;

            Vertex_t const& current = EnsureExpanded(step.m_Cell);
            auto push = [&](Cell_t const& next) {
                if (entered.insert(next).second)
                    queue.push_back(Step_t{next, px, pz});
            };
            if (parallel)
            {
                for (Cell_t const& n : current.m_Neighbours)
                    if (n.x == step.m_Cell.x + sx && n.z == step.m_Cell.z + sz)
                        push(n);
                continue;
            }
            if (current.m_CostFactor != 1.0)
                continue;
            unsigned int const sides = (crossX ? SideOf(sx, 0) : 0u) | (crossZ ? SideOf(0, sz) : 0u);
            std::vector<Interval_t> free{current.m_Interval};
            for (std::size_t i = 0; i < current.m_Unavailable.size(); ++i)
                if (current.m_Unavailable[i].m_Directions & sides)
                    RemoveHeightRange(free, current.m_Unavailable[i].m_Lowest, current.m_Unavailable[i].m_Highest);

            // Successors with the intervals of every cell crossed to reach them.
            std::vector<std::pair<Cell_t, std::vector<Interval_t>>> successors;
            auto across = [&](Vertex_t const& of, Cell_t const& ofCell, long ox, long oz) {
                std::vector<Cell_t> cells;
                for (Cell_t const& n : of.m_Neighbours)
                    if (n.x == ofCell.x + ox && n.z == ofCell.z + oz)
                        cells.push_back(n);
                return cells;
            };
            std::vector<Cell_t> xCells, zCells;
            if (crossX)
                xCells = across(current, step.m_Cell, sx, 0);
            if (crossZ)
                zCells = across(current, step.m_Cell, 0, sz);
            for (Cell_t const& n : xCells)
                successors.emplace_back(n, std::vector<Interval_t>{m_Closed.find(n)->second.m_Interval});
            for (Cell_t const& n : zCells)
                successors.emplace_back(n, std::vector<Interval_t>{m_Closed.find(n)->second.m_Interval});
            if (crossX && crossZ)
                for (Cell_t const& nx : xCells)
                {
                    Vertex_t const& viaX = EnsureExpanded(nx);
                    for (Cell_t const& diagonal : across(viaX, nx, 0, sz))
                        for (Cell_t const& nz : zCells)
                        {
                            Vertex_t const& viaZ = EnsureExpanded(nz);
                            if (viaZ.m_Neighbours.contains(diagonal))
                                successors.emplace_back(diagonal, std::vector<Interval_t>{
                                                                      viaX.m_Interval, viaZ.m_Interval,
                                                                      m_Closed.find(diagonal)->second.m_Interval});
                        }
                }
            for (auto const& [next, crossed] : successors)
            {
                Vertex_t const& vertex = m_Closed.find(next)->second;
                if (vertex.m_CostFactor != 1.0)
                    continue;
                bool admitted = false;
                for (Interval_t range : free)
                {
                    for (Interval_t const& c : crossed)
                    {
                        range.first = std::max(range.first, c.first);
                        range.second = std::min(range.second, c.second);
                    }
                    if (range.first > range.second || range.second - range.first + 1 < m_Area.m_HeightSteps)
                        continue;
                    long const d = long(range.first) - step.m_Cell.y;
                    if (d > long(m_Area.m_MaxStepUp) || -d > long(m_Area.m_MaxStepDown))
                        continue;
                    admitted = true;
                    if (record)
                    {
                        double const along = double(next.x - b.x) * dx + double(next.z - b.z) * dz;
                        from.m_Ranges[std::clamp(along - spread, 0.0, span)].push_back(range);
                        from.m_Ranges[std::clamp(along + spread, 0.0, span)].push_back(range);
                    }
                }
                if (admitted)
                    push(next);
            }
        }
        from.m_Ranges.clear();
        return false;
    }

    TerrainShortestPathArea_t& m_Area;
    Key_t const m_NoGoal;
    unsigned long const m_MaxExtraCells;
    Terrain::ShortestPathGoalTest_t<Data, Result> const& m_IsGoal;
    Terrain::ShortestPathStepCost_t<Data> const& m_StepCost;

    Cell_t m_StartCell{0, 0, 0};
    std::map<Cell_t, Vertex_t> m_Closed;
    std::multimap<double, Cell_t> m_Open;
    std::map<Key_t, std::vector<std::pair<Route_t, std::function<bool(bool)>>>> m_Results;
    std::vector<TerrainShortestPathArea_t::NeighbourInterval_t> m_Intervals;
    std::vector<Interval_t> m_Ranges; // scratch of Expand
};

template <class Data, class Result>
std::list<VECTOR3<double, double, double>>
Terrain::GetShortestPath(VECTOR3<double, double, double> const& start, VECTOR3<double, double, double> end,
                         double preferredHeight, VECTOR3<double, double, double> const& halfSize,
                         SharedPointer<Player_t> const& player, TIME time, std::set<unsigned long> const& phases,
                         unsigned long columnPhase, Data&& data, Result const& noGoal, unsigned long maxExtraCells,
                         ShortestPathGoalTest_t<Data, Result> const& isGoal, ShortestPathStepCost_t<Data> const& stepCost,
                         unsigned short maxStepUp, unsigned short maxStepDown, short flyHeight,
                         ShortestPathLiquidFlags_t const& liquidFlags)
{
    TerrainShortestPathArea_t::Parameters_t parameters;
    parameters.m_Terrain = this;
    parameters.m_Start = start;
    parameters.m_End = end;
    parameters.m_PreferredHeight = preferredHeight;
    parameters.m_HalfSize = halfSize;
    parameters.m_Player = player;
    parameters.m_Time = time;
    parameters.m_Phases = &phases;
    parameters.m_ColumnPhase = columnPhase;
    parameters.m_MaxStepUp = maxStepUp;
    parameters.m_MaxStepDown = maxStepDown;
    parameters.m_FlyHeight = flyHeight;
    parameters.m_LiquidFlags = &liquidFlags;
    TerrainShortestPathArea_t area(parameters);
    if (!area.InReach())
        return {};
    area.LockAndBuildTable();
    TerrainShortestPathSearch_t<Data, Result> search(area, noGoal, maxExtraCells, isGoal, stepCost);
    return search.Run(std::move(data));
}
