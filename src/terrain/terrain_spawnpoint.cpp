// The spawn-point search: where a body of a given size can stand near a wanted position.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "characters/collision.h"
#include "characters/npc.h"
#include "content/abilityloader.h"
#include "characters/physics.h"
#include "content/items.h"
#include "server/jobmanager.h"
#include "terrain/terrain.h"
#include "terrain/terrain_jobs.h"

namespace
{
using SpawnVec_t = VECTOR3<double, double, double>;
using SpawnInterval_t = Terrain::PhaseChunkContainer_t::Interval_t;
constexpr unsigned int SpawnSkyTop = 0xFFFF;

// A death-zone block (category 6, type 1) or a liquid that hurts.
bool SpawnBlockDamages(Terrain::BlockDataType value)
{
    if ((value.m_Value & 0xE0000000u) == 0xC0000000u && (value.m_Value & 31u) == 1)
        return true;
    if (value.GetCategory() != (Terrain::LIQUID >> 29))
        return false;
    SharedPointer<Item const> const item = value.GetItem();
    auto const* const liquid = dynamic_cast<ItemBlockLiquid const*>(item.Get());
    return liquid != nullptr && liquid->GetDamageAmount() != 0;
}

// One generated candidate of a pass.
struct SpawnSearchCandidate_t
{
    SpawnVec_t Position;
};
} // namespace

std::vector<double> Terrain::GetSpawnPointRadii(double minDistance)
{
    std::vector<double> radii;
    if (minDistance > GetSpawnPoint_MaxRadius)
        return radii;
    double r = minDistance > 0.5 ? minDistance : 0.5;
    for (;;)
    {
        radii.push_back(r);
        if (r >= GetSpawnPoint_MaxRadius)
            return radii;
        r = std::min(r + GetSpawnPoint_RadiusStep, GetSpawnPoint_MaxRadius);
    }
}

std::vector<Terrain::PhaseChunkContainer_t::Interval_t>
Terrain::IntersectSpawnIntervals(std::vector<PhaseChunkContainer_t::Interval_t> const& running,
                                 std::vector<PhaseChunkContainer_t::Interval_t> const& next)
{
    bool const nextIsBase = next.size() > running.size();
    std::vector<SpawnInterval_t> const& base = nextIsBase ? next : running;
    std::vector<SpawnInterval_t> const& filter = nextIsBase ? running : next;
    std::vector<SpawnInterval_t> result;
    result.reserve(base.size());
    for (SpawnInterval_t const& b : base)
        for (SpawnInterval_t const& f : filter)
        {
            unsigned int const low = std::max(b.first, f.first);
            unsigned int const high = std::min(b.second, f.second);
            if (low <= high)
            {
                result.emplace_back(low, high);
                break;
            }
        }
    return result;
}

std::pair<VECTOR3<double, double, double>, double>
Terrain::GetSpawnPoint(VECTOR2<double, double> const& position, double minDistance,
                       VECTOR2<double, double> const& avoidPoint, unsigned short flags,
                       SharedPointer<Player_t> const& player, TIME now, std::set<unsigned long> const& phases,
                       unsigned long instanceId, SpawnCandidates_t const& exclusions)
{
    return GetSpawnPoint(SpawnVec_t(position.x, 0, position.z), 0.0, minDistance, avoidPoint,
                         static_cast<unsigned short>(flags & 0xFF3F), player, now, phases, instanceId, exclusions, 0,
                         VECTOR3<long, long, long>(1, 4, 1), SpawnVec_t(0.21875, 0.9375, 0.21875),
                         GetSpawnPoint_DefaultLiquidCollisionBoxRadius, SpawnVec_t(0, 0, 0));
}

std::pair<VECTOR3<double, double, double>, double>
Terrain::GetSpawnPoint(VECTOR3<double, double, double> const& position, double rotation, double minDistance,
                       VECTOR2<double, double> const& avoidPoint, unsigned short flags,
                       SharedPointer<Player_t> const& player, TIME now, std::set<unsigned long> const& phases,
                       unsigned long instanceId, SpawnCandidates_t const& exclusions, unsigned int hoverBlocks,
                       VECTOR3<long, long, long> const& sizeInBlocks, VECTOR3<double, double, double> const& halfWidths,
                       VECTOR3<double, double, double> const& liquidHalfWidths,
                       VECTOR3<double, double, double> const& liquidOffset)
{
    double const inf = std::numeric_limits<double>::infinity();
    SpawnVec_t const P = PositionToTerrainPosition(position);
    bool const vehicle = (flags & GetSpawnPoint_FlagVehicleSpawn) != 0;

    // 1. The terrain's own vehicle spawn points, nearest first.
    if (vehicle)
    {
        std::vector<std::pair<SpawnVec_t, double>> points = GetVehicleSpawnPoints();
        if (!points.empty())
        {
            auto const squared = [&](std::pair<SpawnVec_t, double> const& p) {
                SpawnVec_t const v = GetVectorBetweenPositions(position, p.first);
                return v.x * v.x + v.y * v.y + v.z * v.z;
            };
            std::sort(points.begin(), points.end(),
                      [&](auto const& a, auto const& b) { return squared(a) < squared(b); });
            return points.front();
        }
    }

    // 2. The wanted position itself.
    if (minDistance == 0)
    {
        bool testBox = true;
        if ((flags & GetSpawnPoint_FlagCheckCurrentPosition) != 0)
        {
            std::unique_ptr<Lockable> lock;
            ChunkContainer_t* const column =
                GetChunkContainer(GetChunkPositionByPlayerPosition(VECTOR2<double, double>(P.x, P.z)), true, true,
                                  &lock, EChunkContainerLock::BlocksShared, instanceId);
            PhaseChunkContainer_t* const part = column != nullptr ? column->GetPhaseChunk(phases) : nullptr;
            if (part == nullptr || !column->m_KindData)
                testBox = false;
            else
            {
                std::array<double, 4> const verdict = column->m_KindData->CheckSpawnpoint(
                    *this,
                    VECTOR3<long, long, long>(std::lround(2 * P.x), std::lround(2 * P.y), std::lround(2 * P.z)),
                    sizeInBlocks, *part, vehicle, (flags & GetSpawnPoint_FlagCheckNoSpawnAreas) != 0);
                if (std::isfinite(verdict[3]))
                    return {SpawnVec_t(verdict[0], verdict[1], verdict[2]), verdict[3]};
                if (verdict[3] == -inf)
                    testBox = false;
            }
        }
        if (testBox)
        {
            CollisionAABB const box{P + SpawnVec_t(0, halfWidths.y, 0), halfWidths};
            Physics::State_t const state = Physics::TestSpawnPoint(this, box, liquidHalfWidths, liquidOffset, true,
                                                                   player, now, phases, instanceId);
            if (state.onGround && !state.startedInsideBlock)
                return {P, rotation};
        }
    }

    // 3. Too far to search.
    if (minDistance > GetSpawnPoint_MaxRadius)
        return {P, rotation};

    long const sx = std::max(sizeInBlocks.x, 1L), sy = std::max(sizeInBlocks.y, 0L), sz = std::max(sizeInBlocks.z, 1L);
    unsigned int const room = unsigned(sy + long(hoverBlocks)) * 16;
    double const hover = double(hoverBlocks) * 0.5;
    SharedPointer<Terrain> const self = m_Self.GetShared();

    bool generate = false;
    double r = minDistance > 0.5 ? minDistance : 0.5;
    for (;;)
    {
        long const ix0 = long(std::floor((P.x - r) / 64)), ix1 = long(std::floor((P.x + r) / 64));
        long const iz0 = long(std::floor((P.z - r) / 64)), iz1 = long(std::floor((P.z + r) / 64));
        long const nx = ix1 - ix0 + 1, nz = iz1 - iz0 + 1;
        std::vector<VECTOR2<long, long>> square;
        square.reserve(std::size_t(nx * nz));
        for (long ix = ix0; ix <= ix1; ++ix)
            for (long iz = iz0; iz <= iz1; ++iz)
                square.push_back(ChunkPositionToTerrainChunkPosition(VECTOR2<long, long>(ix * 64, iz * 64)));

        // Missing columns: queued together, then awaited (or generated here).
        if (generate)
        {
            QueueThreadMemory_t const* const memory = QueueThreadMemory_t::Get();
            bool const here = square.size() == 1 || !self ||
                              (memory != nullptr && (memory->Priority == QUEUE_PRIORITY_3 ||
                                                     memory->Priority == QUEUE_PRIORITY_4));
            std::vector<SharedPointer<QueueJob>> jobs;
            for (VECTOR2<long, long> const& c : square)
            {
                if (GetChunkContainer(c, false, true, nullptr, EChunkContainerLock::None, instanceId) != nullptr)
                    continue;
                VECTOR2<long, long> const origin(c.x * 2, c.z * 2);
                if (here)
                {
                    GetChunkContainerByBlockPosition(origin, true, true, nullptr, EChunkContainerLock::None,
                                                     instanceId);
                    continue;
                }
                SharedPointer<QueueJob> const job = MakeShared<QueueJob>(new GenerateChunkJob(self, origin, instanceId));
                JobManager::AddNewJob(QUEUE_PRIORITY_3, job, 0);
                jobs.push_back(job);
            }
            // The caller works along: it runs every generation no worker has taken yet and then
            // waits for those already running, so the search never waits on an idle or busy queue.
            for (SharedPointer<QueueJob> const& job : jobs)
                if (job->IsDone(0) != 1)
                    QueueJob::FinishAbortedTasks(job);
        }

        std::pair<SpawnVec_t, double> best(P, rotation);
        bool found = false;
        bool complete = true;
        {
            std::vector<SharedMutex*> stripes;
            for (VECTOR2<long, long> const& c : square)
            {
                SharedMutex* const m = &GetChunkBlockMutex(c);
                if (std::find(stripes.begin(), stripes.end(), m) == stripes.end())
                    stripes.push_back(m);
            }
            SHAREDMULTILOCK held(stripes.data(), uint32_t(stripes.size()), INFINITE);

            std::vector<ChunkContainer_t*> columns(square.size(), nullptr);
            std::vector<PhaseChunkContainer_t*> parts(square.size(), nullptr);
            for (std::size_t i = 0; i < square.size(); ++i)
            {
                columns[i] = GetChunkContainer(square[i], false, true, nullptr, EChunkContainerLock::None, instanceId);
                parts[i] = columns[i] != nullptr ? columns[i]->GetPhaseChunk(phases) : nullptr;
                if (columns[i] == nullptr)
                    complete = false;
            }
            complete = complete || generate;

            // The part holding a block column of the footprint, or null outside the square.
            VECTOR2<long, long> const firstBlock(ix0 * 128, iz0 * 128);
            auto const partAt = [&](long x, long z) -> PhaseChunkContainer_t* {
                VECTOR2<long, long> const off =
                    GetVectorBetweenBlockPositions(firstBlock, VECTOR2<long, long>(x, z));
                if (off.x < 0 || off.z < 0 || off.x / 128 >= nx || off.z / 128 >= nz)
                    return nullptr;
                return parts[std::size_t((off.x / 128) * nz + off.z / 128)];
            };
            auto const cellOf = [](long x, long z) {
                return VECTOR2<unsigned char, unsigned char>(static_cast<unsigned char>(x & 127),
                                                             static_cast<unsigned char>(z & 127));
            };

            std::vector<SpawnSearchCandidate_t> candidates;
            long const bx0 = long(std::floor(2 * (P.x - r))), bx1 = long(std::floor(2 * (P.x + r)));
            long const bz0 = long(std::floor(2 * (P.z - r))), bz1 = long(std::floor(2 * (P.z + r)));
            for (long bx = bx0; bx <= bx1; ++bx)
                for (long bz = bz0; bz <= bz1; ++bz)
                {
                    std::vector<SpawnInterval_t> running;
                    bool rejected = false;
                    for (long i = 0; i < sx && !rejected; ++i)
                        for (long k = 0; k < sz; ++k)
                        {
                            PhaseChunkContainer_t const* const part = partAt(bx + i, bz + k);
                            if (part == nullptr)
                            {
                                rejected = true;
                                break;
                            }
                            VECTOR2<unsigned char, unsigned char> const cell = cellOf(bx + i, bz + k);
                            std::vector<SpawnInterval_t> const& list =
                                part->m_PathFindingGrid[std::size_t(cell.x) * 128 + cell.z];
                            running = i == 0 && k == 0 ? list : IntersectSpawnIntervals(running, list);
                            if (running.empty())
                            {
                                rejected = true;
                                break;
                            }
                        }
                    if (rejected)
                        continue;
                    double const x = double(bx) * 0.5 + double(sx) * 0.25;
                    double const z = double(bz) * 0.5 + double(sz) * 0.25;
                    auto const add = [&](double y) { candidates.push_back({PositionToTerrainPosition(SpawnVec_t(x, y, z))}); };
                    for (SpawnInterval_t const& interval : running)
                    {
                        unsigned int const a = interval.first, b = interval.second;
                        if (a > SpawnSkyTop)
                            continue;
                        bool const open = b == SpawnSkyTop;
                        if (!open && !((flags & GetSpawnPoint_FlagAllowUnderground) != 0 && b + 1 - a >= room))
                            continue;
                        if ((flags & GetSpawnPoint_FlagAvoidDamagingBlocks) != 0)
                        {
                            bool damaging = false;
                            long const row0 = long(a >> 4) + long(hoverBlocks);
                            for (long i = 0; i < sx && !damaging; ++i)
                                for (long k = 0; k < sz && !damaging; ++k)
                                {
                                    PhaseChunkContainer_t const* const part = partAt(bx + i, bz + k);
                                    if (part == nullptr)
                                        continue;
                                    VECTOR2<unsigned char, unsigned char> const cell = cellOf(bx + i, bz + k);
                                    for (long row = row0; row < row0 + sy && row < COLUMN_HEIGHT; ++row)
                                    {
                                        BlockDataType const* const value =
                                            GetBlock(*part, ColumnCell_t(cell.x, static_cast<unsigned short>(row), cell.z))
                                                .first;
                                        if (value != nullptr && SpawnBlockDamages(*value))
                                        {
                                            damaging = true;
                                            break;
                                        }
                                    }
                                }
                            if (damaging)
                                continue;
                        }
                        auto const floorY = [&](unsigned int h) { return double(h) / 32 + 0.0001 + hover; };
                        double const ceilY = double(b + 1) / 32 - double(sy) * 0.5;
                        auto const clampY = [&](unsigned int h) { return std::min(std::max(P.y, floorY(h)), ceilY); };
                        unsigned int raised = a;
                        if ((flags & (GetSpawnPoint_FlagTreatLiquidAsGround | GetSpawnPoint_FlagKeepHeightOverLiquid)) != 0)
                            for (long i = 0; i < sx; ++i)
                                for (long k = 0; k < sz; ++k)
                                {
                                    PhaseChunkContainer_t const* const part = partAt(bx + i, bz + k);
                                    if (part == nullptr)
                                        continue;
                                    for (PhaseChunkContainer_t::SpecialPathFindingGrid_t const& entry :
                                         part->FindInSpecialPathfindingGrid(cellOf(bx + i, bz + k), a, b))
                                        if ((entry.m_LiquidValue & 1) != 0)
                                            raised = std::max(raised, entry.m_MaxLevel + 1);
                                }
                        bool const raisedFits = raised <= b && b + 1 - raised >= room;
                        if ((flags & GetSpawnPoint_FlagTreatLiquidAsGround) != 0)
                        {
                            if (raisedFits)
                                add((flags & GetSpawnPoint_FlagKeepHeightOverLiquid) != 0 ? clampY(raised)
                                                                                           : floorY(raised));
                        }
                        else if ((flags & GetSpawnPoint_FlagKeepHeightOverLiquid) != 0)
                        {
                            if (raised != a)
                                add(floorY(a));
                            if (raisedFits)
                                add(clampY(raised));
                        }
                        else if ((flags & GetSpawnPoint_FlagKeepHeight) != 0)
                            add(clampY(a));
                        else
                            add(floorY(a));
                    }
                }

            // The nearest acceptable candidate; the earlier one wins a tie.
            double bestDistance = inf;
            for (SpawnSearchCandidate_t const& candidate : candidates)
            {
                SpawnVec_t spot = candidate.Position;
                double spotRotation = 0;
                bool designated = false;
                if ((flags & GetSpawnPoint_FlagDoNotCheckPosition) == 0)
                {
                    VECTOR3<long, long, long> const corner(
                        long(std::floor(2 * spot.x - double(sx) * 0.5)), long(std::floor(2 * spot.y)),
                        long(std::floor(2 * spot.z - double(sz) * 0.5)));
                    bool refused = false;
                    for (std::size_t i = 0; i < square.size(); ++i)
                    {
                        if (parts[i] == nullptr || !columns[i]->m_KindData)
                            continue;
                        std::array<double, 4> const verdict =
                            columns[i]->m_KindData->CheckSpawnpoint(*this, corner, sizeInBlocks, *parts[i], vehicle, true);
                        if (std::isfinite(verdict[3]))
                        {
                            spot = SpawnVec_t(verdict[0], verdict[1], verdict[2]);
                            spotRotation = verdict[3];
                            designated = true;
                            break;
                        }
                        if (verdict[3] == -inf)
                        {
                            refused = true;
                            break;
                        }
                    }
                    if (refused)
                        continue;
                }
                double const distance = GetVectorBetweenPositions(P, spot).Length();
                if (!(distance < bestDistance))
                    continue;
                SpawnVec_t const& generated = candidate.Position;
                if (!designated)
                {
                    SpawnVec_t const v = GetVectorBetweenPositions(SpawnVec_t(avoidPoint.x, 0, avoidPoint.z),
                                                                   SpawnVec_t(generated.x, 0, generated.z));
                    if (v.x * v.x + v.z * v.z < minDistance * minDistance)
                        continue;
                }
                bool excluded = false;
                for (auto const& [centre, radius] : exclusions)
                {
                    SpawnVec_t const v = GetVectorBetweenPositions(centre, generated);
                    if (v.x * v.x + v.z * v.z < radius * radius)
                    {
                        excluded = true;
                        break;
                    }
                }
                if (excluded)
                    continue;
                best = {spot, spotRotation};
                bestDistance = distance;
                found = true;
            }
        }
        if (found)
            return best;
        generate = true;
        if (!complete)
            continue;
        if (r >= GetSpawnPoint_MaxRadius)
            return {P, rotation};
        r = std::min(r + GetSpawnPoint_RadiusStep, GetSpawnPoint_MaxRadius);
    }
}

SharedPointer<NPC_t> Terrain::CreateTemporaryNPC(SharedPointer<Terrain> const&, std::string const&, unsigned long,
                                                 std::pair<unsigned long, unsigned long> const&, unsigned long, double,
                                                 double, unsigned long, VECTOR3<double, double, double> const&, double,
                                                 SharedPointer<CharacterBase> const&, bool,
                                                 std::vector<std::string> const&, unsigned long, unsigned long,
                                                 unsigned long, unsigned long, bool, unsigned long, uint32_t, TIME,
                                                 std::string const&, SharedPointer<Ability const> const&,
                                                 SharedPointer<CharacterBase> const&)
{
    return SharedPointer<NPC_t>();
}
