// The path search's area: refusal distance, locked chunk table, start candidates, the
// non-templated steps of the neighbour expansion, and the small interval helpers.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <queue>
#include <tuple>

#include "characters/collision.h"
#include "characters/player.h"
#include "content/items.h"
#include "terrain/terrain_shortestpath.h"

using SPArea = TerrainShortestPathArea_t;

namespace {

unsigned int ShortestPathRoundSteps(double worldHeight)
{
    double const r = std::round(worldHeight * 32.0);
    if (!(r > 0))
        return 0;
    if (r >= double(std::numeric_limits<unsigned int>::max()))
        return std::numeric_limits<unsigned int>::max();
    return static_cast<unsigned int>(r);
}

} // namespace

unsigned int GetEndHeightInSteps(std::pair<unsigned int, unsigned int> const& interval, unsigned int heightSteps,
                                 unsigned int flyHeight, double preferredHeight)
{
    unsigned int const top = interval.second - heightSteps + 1;
    if (std::isnan(preferredHeight))
        return std::min(top, interval.first + flyHeight);
    return std::min(top, std::max(interval.first, ShortestPathRoundSteps(preferredHeight)));
}

void RemoveHeightRange(std::vector<std::pair<unsigned int, unsigned int>>& list, unsigned int a, unsigned int b)
{
    for (std::size_t i = 0; i < list.size();)
    {
        unsigned int const lo = list[i].first, hi = list[i].second;
        if (lo > b)
        {
            ++i;
            continue;
        }
        if (hi < a)
            return;
        if (lo < a && hi > b)
        {
            list[i] = {b + 1, hi};
            list.insert(list.begin() + std::ptrdiff_t(i) + 1, {lo, a - 1});
            return;
        }
        if (lo >= a)
        {
            if (hi > b)
            {
                list[i].first = b + 1;
                ++i;
            }
            else
                list.erase(list.begin() + std::ptrdiff_t(i));
            continue;
        }
        list[i].second = a - 1; // lo < a, hi <= b
        ++i;
    }
}

// ---- Area ------------------------------------------------------------------------------------------

SPArea::TerrainShortestPathArea_t(Parameters_t const& p)
    : m_Terrain(p.m_Terrain), m_Start(p.m_Start), m_End(p.m_End), m_HalfSize(p.m_HalfSize),
      m_PreferredHeight(p.m_PreferredHeight), m_MaxStepUp(p.m_MaxStepUp), m_MaxStepDown(p.m_MaxStepDown),
      m_FlyHeight(p.m_FlyHeight), m_Player(p.m_Player), m_Time(p.m_Time), m_Phases(*p.m_Phases),
      m_ColumnPhase(p.m_ColumnPhase), m_LiquidFlags(*p.m_LiquidFlags)
{
    m_Width = static_cast<unsigned char>(std::ceil(std::max(m_HalfSize.x, m_HalfSize.z) * 4.0));
    m_HeightSteps = static_cast<unsigned int>(std::ceil(m_HalfSize.y * 64.0));
    m_Body = VECTOR2<unsigned char, unsigned char>(m_Width, static_cast<unsigned char>(std::ceil(m_HalfSize.y * 4.0)));
    m_StartStep = static_cast<long>(std::floor(m_Start.y * 32.0));
    m_Direction = m_Terrain->GetVectorBetweenPositions(m_Start, m_End);
    m_DistanceSquared = m_Direction.x * m_Direction.x + m_Direction.y * m_Direction.y + m_Direction.z * m_Direction.z;
    m_Distance = std::sqrt(m_DistanceSquared);
    m_RayCast = [this](CollisionRay<double> const& ray, double tmin, double tmax,
                       Terrain::ShortestPathBoxGather_t const& gather, VECTOR3<long, long, long>& hitBlock,
                       unsigned char& hitFace, Terrain::BlockDataType& hitValue) {
        return CastRayThroughArea(ray, tmin, tmax, gather, hitBlock, hitFace, hitValue);
    };
}

SPArea::~TerrainShortestPathArea_t() = default;

void SPArea::LockAndBuildTable()
{
    long const w = m_Width;
    long const x0 = long(std::floor(std::min(m_Start.x, m_End.x) * 2.0 - double(w) - double(AREA_MARGIN_BLOCKS)));
    long const x1 = long(std::ceil(std::max(m_Start.x, m_End.x) * 2.0 + double(w) + double(AREA_MARGIN_BLOCKS)));
    long const z0 = long(std::floor(std::min(m_Start.z, m_End.z) * 2.0 - double(w) - double(AREA_MARGIN_BLOCKS)));
    long const z1 = long(std::ceil(std::max(m_Start.z, m_End.z) * 2.0 + double(w) + double(AREA_MARGIN_BLOCKS)));
    m_FirstCorner = VECTOR2<long, long>((x0 >> 7) << 7, (z0 >> 7) << 7);
    m_LastCorner = VECTOR2<long, long>((x1 >> 7) << 7, (z1 >> 7) << 7);
    m_ChunksX = (x1 >> 7) - (x0 >> 7) + 1;
    m_ChunksZ = (z1 >> 7) - (z0 >> 7) + 1;

    std::vector<VECTOR2<long, long>> chunks;
    chunks.reserve(std::size_t(m_ChunksX * m_ChunksZ));
    std::set<SharedMutex*> mutexes;
    for (long i = 0; i < m_ChunksX; ++i)
        for (long j = 0; j < m_ChunksZ; ++j)
        {
            VECTOR2<long, long> const chunk = m_Terrain->ChunkPositionToTerrainChunkPosition(
                VECTOR2<long, long>(((x0 >> 7) + i) * 64, ((z0 >> 7) + j) * 64));
            chunks.push_back(chunk);
            mutexes.insert(&m_Terrain->GetChunkBlockMutex(chunk));
        }
    m_Lock = std::make_unique<SHAREDMULTILOCK>(std::vector<SharedMutex*>(mutexes.begin(), mutexes.end()), INFINITE);

    m_Table.assign(chunks.size(), nullptr);
    for (std::size_t k = 0; k < chunks.size(); ++k)
    {
        Terrain::ChunkContainer_t* const column = m_Terrain->GetChunkContainer(
            chunks[k], false, true, nullptr, Terrain::EChunkContainerLock::None, m_ColumnPhase);
        if (column != nullptr)
            m_Table[k] = column->GetPhaseChunk(m_Phases);
    }
}

Terrain::PhaseChunkContainer_t* SPArea::PartAt(long blockX, long blockZ) const
{
    VECTOR2<long, long> const chunk = m_Terrain->GetChunkPositionByBlockPosition(VECTOR2<long, long>(blockX, blockZ));
    VECTOR2<long, long> const offset =
        m_Terrain->GetVectorBetweenBlockPositions(m_FirstCorner, VECTOR2<long, long>(chunk.x * 2, chunk.z * 2));
    long const i = offset.x / 128, j = offset.z / 128;
    if (offset.x < 0 || offset.z < 0 || i >= m_ChunksX || j >= m_ChunksZ)
        return nullptr;
    return m_Table[std::size_t(i * m_ChunksZ + j)];
}

VECTOR3<double, double, double> SPArea::CellPosition(long x, long step, long z) const
{
    return VECTOR3<double, double, double>(double(x) * 0.5 + double(m_Width) * 0.25, double(step) / 32.0,
                                           double(z) * 0.5 + double(m_Width) * 0.25);
}

VECTOR3<double, double, double> SPArea::CellPositionInBlocks(long x, long step, long z) const
{
    return VECTOR3<double, double, double>(double(x) * 0.5 + double(m_Width) * 0.25, double(step / 16) * 0.5,
                                           double(z) * 0.5 + double(m_Width) * 0.25);
}

double SPArea::CorridorDistance(VECTOR3<double, double, double> const& position) const
{
    VECTOR3<double, double, double> const v = m_Terrain->GetVectorBetweenPositions(m_Start, position);
    auto length = [](VECTOR3<double, double, double> const& a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); };
    if (m_Distance == 0)
        return length(v);
    double const t = (v.x * m_Direction.x + v.y * m_Direction.y + v.z * m_Direction.z) / m_DistanceSquared;
    if (t < 0)
        return length(v);
    if (t > 1.0)
        return length(m_Direction - v);
    return length(m_Direction * t - v);
}

bool SPArea::FindStartCandidates(std::vector<StartCandidate_t>& out) const
{
    static constexpr long directions[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    long const w = m_Width;
    long const offsets[4][2] = {{0, 0}, {0, w - 1}, {w - 1, 0}, {w - 1, w - 1}};
    double const reach = m_HalfSize.x - 0.00048828125;
    std::vector<StartCandidate_t> found;
    for (int k = 0; k < 4; ++k)
    {
        long const cornerX = long(std::floor((m_Start.x + reach * double(directions[k][0])) * 2.0));
        long const cornerZ = long(std::floor((m_Start.z + reach * double(directions[k][1])) * 2.0));
        StartCandidate_t candidate;
        candidate.m_Interval = Interval_t(0, 65535);
        long const cx = cornerX - offsets[k][0], cz = cornerZ - offsets[k][1];
        unsigned int const low = unsigned(std::max(0L, m_StartStep));
        long const highSigned = m_StartStep + long(m_HeightSteps) - 1;
        for (long xi = 0; xi < w; ++xi)
            for (long zi = 0; zi < w; ++zi)
            {
                Terrain::PhaseChunkContainer_t* const part = PartAt(cx + xi, cz + zi);
                if (part == nullptr)
                    return false;
                if (highSigned < 0)
                    continue;
                auto const ranges = part->FindInPathfindingGrid(
                    VECTOR2<unsigned char, unsigned char>(static_cast<unsigned char>((cx + xi) & 127),
                                                          static_cast<unsigned char>((cz + zi) & 127)),
                    low, unsigned(highSigned));
                if (ranges.size() == 1)
                {
                    candidate.m_Interval.first = std::max(candidate.m_Interval.first, ranges[0].first);
                    candidate.m_Interval.second = std::min(candidate.m_Interval.second, ranges[0].second);
                }
            }
        long const lo = candidate.m_Interval.first, hi = candidate.m_Interval.second;
        long const middle = m_StartStep + long(m_HeightSteps / 2);
        if (hi - lo + 1 >= long(m_HeightSteps) && lo <= middle && middle <= hi)
        {
            candidate.m_Cell = Cell_t(cx, lo, cz);
            found.push_back(candidate);
        }
    }
    std::stable_sort(found.begin(), found.end(), [this](StartCandidate_t const& a, StartCandidate_t const& b) {
        return std::llabs(int64_t(a.m_Interval.first) - m_StartStep) <
               std::llabs(int64_t(b.m_Interval.first) - m_StartStep);
    });
    out = std::move(found);
    return true;
}

bool SPArea::NeighbourIntervals(Cell_t const& cell, Interval_t const& current, long dx, long dz,
                                std::vector<NeighbourInterval_t>& out, double& corridorDistance) const
{
    out.clear();
    long const w = m_Width;
    if (w == 0)
        return false;
    long const nx = cell.x + dx, nz = cell.z + dz;
    double const distance = CorridorDistance(VECTOR3<double, double, double>(
        double(nx) * 0.5 + double(w) * 0.25, double(cell.y / 16) * 0.5, double(nz) * 0.5 + double(w) * 0.25));
    if (!(distance <= CORRIDOR_RADIUS))
        return false;
    corridorDistance = distance;

    inline_vector<Terrain::PhaseChunkContainer_t*, 16> parts;
    for (long xi = 0; xi < w; ++xi)
        for (long zi = 0; zi < w; ++zi)
        {
            Terrain::PhaseChunkContainer_t* const part = PartAt(nx + xi, nz + zi);
            if (part == nullptr)
                return false;
            parts.push_back(part);
        }

    std::vector<Interval_t> running;
    for (long xi = 0; xi < w; ++xi)
        for (long zi = 0; zi < w; ++zi)
        {
            std::vector<Interval_t> other = parts[xi * w + zi]->FindInPathfindingGrid(
                VECTOR2<unsigned char, unsigned char>(static_cast<unsigned char>((nx + xi) & 127),
                                                      static_cast<unsigned char>((nz + zi) & 127)),
                current.first, current.second);
            if (other.empty())
                return false;
            if (xi == 0 && zi == 0)
            {
                running = std::move(other);
                continue;
            }
            if (other.size() > running.size())
                std::swap(running, other);
            std::vector<Interval_t> cut;
            cut.reserve(running.size());
            for (Interval_t const& r : running)
                for (Interval_t const& o : other)
                    if (o.first <= r.second && o.second >= r.first)
                    {
                        cut.emplace_back(std::max(r.first, o.first), std::min(r.second, o.second));
                        break;
                    }
            running = std::move(cut);
            if (running.empty())
                return false;
        }

    long const y = cell.y;
    for (Interval_t const& interval : running)
    {
        unsigned int const lo = std::max(interval.first, current.first);
        unsigned int const hi = std::min(interval.second, current.second);
        if (lo > hi || hi - lo + 1 < m_HeightSteps)
            continue;
        long const floor = long(interval.first);
        if (floor > y && floor - y > long(m_MaxStepUp))
            continue;
        if (floor < y && y - floor > long(m_MaxStepDown))
            continue;
        out.push_back(NeighbourInterval_t{interval, parts[0]});
    }
    return !out.empty();
}

bool SPArea::ReadSides(Cell_t const& cell, Interval_t const& interval,
                       inline_vector<TerrainShortestPathUnavailable_t, 8>& unavailable,
                       inline_vector<Interval_t, 8>& liquids) const
{
    long const w = m_Width;
    long const floor = long(interval.first);
    bool accepted = true;
    for (long xi = 0; xi < w; ++xi)
        for (long zi = 0; zi < w; ++zi)
        {
            Terrain::PhaseChunkContainer_t* const part = PartAt(cell.x + xi, cell.z + zi);
            if (part == nullptr)
                continue; // NeighbourIntervals saw every footprint column loaded
            auto const records = part->FindInSpecialPathfindingGrid(
                VECTOR2<unsigned char, unsigned char>(static_cast<unsigned char>((cell.x + xi) & 127),
                                                      static_cast<unsigned char>((cell.z + zi) & 127)),
                interval.first, interval.second);
            for (auto const& record : records)
            {
                for (auto const& entry : record.m_Entries)
                {
                    unsigned int const flags = std::get<2>(entry);
                    auto add = [&](unsigned int mask) {
                        unavailable.push_back(TerrainShortestPathUnavailable_t{record.m_MinLevel, record.m_MaxLevel, mask});
                    };
                    if (flags & 0x10)
                        add(xi == 0 ? 1u : 15u);
                    if (flags & 0x20)
                        add(xi == w - 1 ? 2u : 15u);
                    if (flags & 0x40)
                        add(zi == 0 ? 4u : 15u);
                    if (flags & 0x80)
                        add(zi == w - 1 ? 8u : 15u);
                }
                if ((record.m_LiquidValue & 1) == 0)
                    continue;
                unsigned int const type = (record.m_LiquidValue >> 12) & 0xFF;
                SharedPointer<ItemBlockLiquid const> const liquid =
                    type < ItemManager::Liquids.size() ? ItemManager::Liquids[type] : SharedPointer<ItemBlockLiquid const>();
                unsigned char const answer = m_LiquidFlags ? m_LiquidFlags(liquid) : 3;
                if ((answer & 1) == 0)
                    accepted = false;
                if (answer & 2)
                    liquids.push_back(Interval_t(record.m_MinLevel, record.m_MaxLevel));
                else if ((answer & 1) && long(record.m_MaxLevel) - floor + 1 >= 11)
                    accepted = false;
            }
        }
    return accepted;
}

// ---- Height profile -------------------------------------------------------------------------------

std::vector<TerrainShortestPathProfilePoint_t>
FindShortestPathHeightProfile(std::map<double, std::vector<std::pair<unsigned int, unsigned int>>> ranges,
                              unsigned int heightSteps)
{
    using Range = std::pair<unsigned int, unsigned int>;
    std::vector<double> keys;
    std::vector<std::vector<Range>> feet; // per key: the foot heights that hold the body
    for (auto& [key, list] : ranges)
    {
        std::sort(list.begin(), list.end());
        std::vector<Range> merged;
        for (Range const& r : list)
            if (!merged.empty() && r.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, r.second);
            else
                merged.push_back(r);
        std::vector<Range> usable;
        for (Range const& r : merged)
            if (r.second >= r.first && r.second - r.first + 1 >= heightSteps)
                usable.emplace_back(r.first, r.second - heightSteps + 1);
        if (usable.empty())
            continue;
        keys.push_back(key);
        feet.push_back(std::move(usable));
    }
    if (keys.empty())
        return {};
    unsigned int const startHeight = feet.front().front().first;
    unsigned int const endHeight = feet.back().front().first;
    std::vector<unsigned int> heights{startHeight, endHeight};
    for (auto const& list : feet)
        for (Range const& r : list)
        {
            heights.push_back(r.first);
            heights.push_back(r.second);
        }
    std::sort(heights.begin(), heights.end());
    heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
    std::size_t const n = heights.size();
    auto rangeOf = [&](std::size_t key, unsigned int h) -> long {
        for (std::size_t r = 0; r < feet[key].size(); ++r)
            if (feet[key][r].first <= h && h <= feet[key][r].second)
                return long(r);
        return -1;
    };
    auto heightIndex = [&](unsigned int h) {
        return std::size_t(std::lower_bound(heights.begin(), heights.end(), h) - heights.begin());
    };
    double const infinity = std::numeric_limits<double>::infinity();
    std::vector<double> cost(keys.size() * n, infinity);
    std::vector<std::size_t> previous(keys.size() * n, ~std::size_t(0));
    using Entry = std::pair<double, std::size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
    std::size_t const first = heightIndex(startHeight);
    cost[first] = 0;
    open.emplace(0.0, first);
    std::size_t const goal = (keys.size() - 1) * n + heightIndex(endHeight);
    while (!open.empty())
    {
        // Plain copies: a lambda below captures the state (not every compiler lets a lambda
        // capture a structured binding).
        double const c = open.top().first;
        std::size_t const state = open.top().second;
        open.pop();
        if (c > cost[state])
            continue;
        if (state == goal)
            break;
        std::size_t const key = state / n, hi = state % n;
        auto relax = [&](std::size_t next, double value) {
            if (value < cost[next])
            {
                cost[next] = value;
                previous[next] = state;
                open.emplace(value, next);
            }
        };
        if (key + 1 < keys.size() && rangeOf(key + 1, heights[hi]) >= 0)
            relax((key + 1) * n + hi, c);
        long const range = rangeOf(key, heights[hi]);
        if (range < 0)
            continue;
        for (std::size_t other = 0; other < n; ++other)
            if (other != hi && rangeOf(key, heights[other]) == range)
                relax(key * n + other, c + std::fabs(double(heights[other]) - double(heights[hi])));
    }
    if (cost[goal] == infinity)
        return {};
    std::vector<std::size_t> path;
    for (std::size_t state = goal; state != ~std::size_t(0); state = previous[state])
        path.push_back(state);
    std::reverse(path.begin(), path.end());
    std::vector<TerrainShortestPathProfilePoint_t> points;
    for (std::size_t k = 1; k < path.size(); ++k)
    {
        std::size_t const key = path[k] / n;
        unsigned int const h = heights[path[k] % n];
        if (key != path[k - 1] / n)
            continue;
        if (!points.empty() && points.back().m_Distance == keys[key])
            points.back().m_Height = h;
        else
            points.push_back(TerrainShortestPathProfilePoint_t{keys[key], h});
    }
    return points;
}

// ---- Ray cast ----------------------------------------------------------------------------------------

namespace {

struct ShortestPathRayBox_t
{
    VECTOR3<long, long, long> m_Lowest;
    VECTOR3<long, long, long> m_Size;
};

void ShortestPathRayRange(double a, double b, long& from, long& to)
{
    double const lower = std::min(a, b), upper = std::max(a, b);
    from = long(std::floor(2.0 * lower));
    to = std::max(long(std::ceil(2.0 * upper)), from + 1);
}

} // namespace

double SPArea::CastRayThroughArea(CollisionRay<double> const& ray, double tmin, double tmax,
                                  Terrain::ShortestPathBoxGather_t const& gather, VECTOR3<long, long, long>& hitBlock,
                                  unsigned char& hitFace, Terrain::BlockDataType& hitValue) const
{
    VECTOR3<double, double, double> const a = ray.origin + ray.direction * tmin;
    VECTOR3<double, double, double> const b = ray.origin + ray.direction * tmax;
    VECTOR3<long, long, long> from, to;
    ShortestPathRayRange(a.x, b.x, from.x, to.x);
    ShortestPathRayRange(a.y, b.y, from.y, to.y);
    ShortestPathRayRange(a.z, b.z, from.z, to.z);

    // Only the columns of the area are locked: the range stops at the end of the last one.
    VECTOR2<long, long> const low = m_Terrain->GetVectorBetweenBlockPositions(m_FirstCorner, VECTOR2<long, long>(from.x, from.z));
    if (low.x < 0)
        from.x -= low.x;
    if (low.z < 0)
        from.z -= low.z;
    VECTOR2<long, long> const high = m_Terrain->GetVectorBetweenBlockPositions(m_LastCorner, VECTOR2<long, long>(to.x, to.z));
    if (high.x > 128)
        to.x -= high.x - 128;
    if (high.z > 128)
        to.z -= high.z - 128;
    if (to.x <= from.x || to.z <= from.z)
        return -1.0;

    std::deque<ShortestPathRayBox_t> queue;
    queue.push_back(ShortestPathRayBox_t{from, to - from});
    double best = tmax;
    std::vector<CollisionAABB> boxes;
    std::vector<Terrain::ModelInfo_t> models;
    while (!queue.empty())
    {
        ShortestPathRayBox_t const box = queue.front();
        queue.pop_front();
        if (box.m_Size.x != 1 || box.m_Size.y != 1 || box.m_Size.z != 1)
        {
            CollisionAABB const aabb{
                VECTOR3<double, double, double>(double(box.m_Lowest.x) * 0.5 + double(box.m_Size.x) * 0.25,
                                                double(box.m_Lowest.y) * 0.5 + double(box.m_Size.y) * 0.25,
                                                double(box.m_Lowest.z) * 0.5 + double(box.m_Size.z) * 0.25),
                VECTOR3<double, double, double>(double(box.m_Size.x) * 0.25, double(box.m_Size.y) * 0.25,
                                                double(box.m_Size.z) * 0.25)};
            double entry = 0;
            unsigned char face = 0;
            if (!Collision::Test(aabb, ray, tmin, tmax, entry, face))
                continue;
            // Split the largest side; on equal sides z before y before x.
            int axis = 2;
            long largest = box.m_Size.z;
            if (box.m_Size.y > largest)
            {
                axis = 1;
                largest = box.m_Size.y;
            }
            if (box.m_Size.x > largest)
                axis = 0;
            ShortestPathRayBox_t first = box, second = box;
            long& firstSize = axis == 0 ? first.m_Size.x : axis == 1 ? first.m_Size.y : first.m_Size.z;
            long& secondSize = axis == 0 ? second.m_Size.x : axis == 1 ? second.m_Size.y : second.m_Size.z;
            long& secondLowest = axis == 0 ? second.m_Lowest.x : axis == 1 ? second.m_Lowest.y : second.m_Lowest.z;
            long const size = firstSize;
            firstSize = size / 2;
            secondLowest += size / 2;
            secondSize = size - size / 2;
            queue.push_back(first);
            queue.push_back(second);
            continue;
        }
        VECTOR3<long, long, long> const block = box.m_Lowest;
        if (block.y < 0 || block.y >= Terrain::COLUMN_HEIGHT)
            continue;
        Terrain::PhaseChunkContainer_t* const part = PartAt(block.x, block.z);
        if (part == nullptr)
            continue;
        Terrain::ColumnCell_t const local(static_cast<unsigned short>(block.x & 127), static_cast<unsigned short>(block.y),
                                          static_cast<unsigned short>(block.z & 127));
        Terrain::BlockDataType const* const found = Terrain::GetBlock(*part, local).first;
        if (found == nullptr)
            continue;
        Terrain::BlockDataType const value = *found;
        models.clear();
        if ((value.m_Value & Terrain::MODEL_BIT) != 0)
        {
            Terrain::Chunk_t const& chunk = part->m_Chunks[std::size_t(block.y / 128)];
            Terrain::Cell_t const cell(static_cast<unsigned char>(local.x), static_cast<unsigned char>(block.y & 127),
                                       static_cast<unsigned char>(local.z));
            auto const [first, last] = chunk.m_ModelCells.equal_range(cell);
            for (auto entry = first; entry != last && models.size() < 256; ++entry)
                models.push_back(Terrain::ModelInfo_t{entry->second.GetModelPosition(m_Terrain, block),
                                                      entry->second.GetModel(m_Terrain, part, block)});
        }
        std::size_t const count = std::max<std::size_t>(models.size(), 1);
        for (std::size_t i = 0; i < count; ++i)
        {
            boxes.clear();
            gather(m_Terrain, block, value, models.empty() ? nullptr : &models[i], m_Player, m_Time, boxes);
            for (CollisionAABB const& collisionBox : boxes)
            {
                double entry = 0;
                unsigned char face = 0;
                if (Collision::Test(collisionBox, ray, tmin, tmax, entry, face) && entry < best)
                {
                    best = entry;
                    hitBlock = block;
                    hitFace = face;
                    hitValue = value;
                }
            }
        }
    }
    return std::max(best, 0.0);
}

// ---- Occupied cells ------------------------------------------------------------------------------

void Terrain::RemoveOccupiedCharacter(VECTOR3<long, long, long> const& cell, CharacterBase const* character,
                                      std::set<unsigned long> const& phases, unsigned long columnPhase)
{
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* const column = GetChunkContainerByBlockPosition(
        VECTOR2<long, long>(cell.x, cell.z), false, false, &lock, EChunkContainerLock::CharactersShared, columnPhase);
    if (column == nullptr)
        return;
    PhaseChunkContainer_t* const part = column->GetPhaseChunk(phases);
    if (part != nullptr)
        part->RemoveOccupied(character);
}
