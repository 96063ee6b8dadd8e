// Big-chunk generation driving: the 13 x 13 big chunks around a column's big chunk are made to
// exist and referenced by the column, prepared in two waves, taken through the terrain kind's
// neighbourhood steps (jobs grouped so that equal keys lock disjoint stripes) and finished with a
// final pass; concurrent callers for the same big chunk and request byte wait on its step event.
//
// Locks: the big-chunk map lock is never held while a job runs or while a stripe is taken; stripe
// sets are taken as a whole through one MULTILOCK.
#include <algorithm>

#include "server/jobmanager.h"
#include "terrain/terrain.h"
#include "terrain/terrain_jobs.h"

namespace {

constexpr long GRID = Terrain::BIG_CHUNK_GRID;
constexpr long CENTRE = GRID / 2;

// Chebyshev distance in big chunks from the centre of the grid.
long Distance(long row, long col) { return std::max(std::labs(row - CENTRE), std::labs(col - CENTRE)); }

unsigned char DistanceFlags(long d)
{
    unsigned char flags = 0;
    if (d <= 1)
        flags |= 0x10;
    if (d <= 2)
        flags |= 0x20;
    if (d <= 3)
        flags |= 0x40;
    if (d <= 4)
        flags |= 0x80;
    return flags;
}

// Waits for every job; a job the caller may not wait for runs in the calling thread.
// The caller works along: it runs every job no worker has taken yet, then waits for those
// already running, so generation never waits on an idle or busy queue.
void WaitForAll(std::vector<SharedPointer<QueueJob>> const& jobs)
{
    for (SharedPointer<QueueJob> const& job : jobs)
        if (job->IsDone(0) != 1)
            QueueJob::FinishAbortedTasks(job);
}

struct GridCell_t
{
    Terrain::BigChunkContainer_t* m_BigChunk = nullptr;
    MUTEX* m_Stripe = nullptr;
};

} // namespace

Terrain::BigChunkContainer_t* Terrain::GenerateBigChunkContainer(VECTOR2<long, long> const& chunkPosition,
                                                                 QueueThreadMemory_t& memory, unsigned char request,
                                                                 ChunkContainer_t& column)
{
    if (request == 0)
        return nullptr;
    VECTOR2<long, long> const target = ChunkPositionToTerrainBigChunkPosition(chunkPosition);

    GridCell_t grid[GRID][GRID];
    Event_t* event = nullptr;
    {
        LOCK lock(m_BigChunkMapMutex);
        for (long row = 0; row < GRID; ++row)
            for (long col = 0; col < GRID; ++col)
            {
                VECTOR2<long, long> const p = BigChunkPositionToTerrainBigChunkPosition(VECTOR2<long, long>(
                    target.x + (col - CENTRE) * BIG_CHUNK_SIZE, target.z + (row - CENTRE) * BIG_CHUNK_SIZE));
                grid[row][col].m_Stripe = &GetBigChunkMutex(p);
                BigChunkContainer_t& bigChunk = m_BigChunks.try_emplace(p).first->second;
                uint8_t& flag = column.m_BigChunkReferences[std::size_t(row * GRID + col)];
                if (flag == 0)
                {
                    bigChunk.m_ReferenceCount.fetch_add(1);
                    flag = 1;
                }
                bigChunk.m_Position = p;
                grid[row][col].m_BigChunk = &bigChunk;
            }
        auto& events = grid[CENTRE][CENTRE].m_BigChunk->m_StepEvents;
        auto const found = events.find(request);
        if (found != events.end())
            event = &found->second;
        else
            events.emplace(std::piecewise_construct, std::forward_as_tuple(request), std::forward_as_tuple(false, true));
    }
    BigChunkContainer_t* const centre = grid[CENTRE][CENTRE].m_BigChunk;
    if (event != nullptr)
    {
        event->Wait(INFINITE);
        return centre;
    }

    auto prepare = [&](long minDistance, long maxDistance, bool fixedFlags) {
        std::vector<SharedPointer<QueueJob>> jobs;
        for (long row = 0; row < GRID; ++row)
            for (long col = 0; col < GRID; ++col)
            {
                long const d = Distance(row, col);
                if (d < minDistance || d > maxDistance)
                    continue;
                jobs.push_back(MakeShared<QueueJob>(new GenerateBigChunkJob(
                    this, grid[row][col].m_BigChunk, grid[row][col].m_Stripe, fixedFlags ? 0xF0 : DistanceFlags(d))));
                JobManager::AddNewJob(QUEUE_PRIORITY_4, jobs.back());
            }
        WaitForAll(jobs);
    };
    // Pointers and stripes of the (2k+1)^2 square around (row, col), row-major.
    auto square = [&](long row, long col, long k, std::vector<BigChunkContainer_t*>& chunks, std::vector<MutexBase*>* stripes) {
        chunks.clear();
        for (long r = row - k; r <= row + k; ++r)
            for (long c = col - k; c <= col + k; ++c)
            {
                chunks.push_back(grid[r][c].m_BigChunk);
                if (stripes)
                    stripes->push_back(grid[r][c].m_Stripe);
            }
    };

    prepare(0, 1, true);

    unsigned radius = 0;
    {
        std::vector<BigChunkContainer_t*> near;
        std::vector<MutexBase*> stripes;
        square(CENTRE, CENTRE, 1, near, &stripes);
        MULTILOCK lock(stripes, INFINITE);
        radius = std::min<unsigned>(GetGenerateBigChunkContainerSize(near.data()), BIG_CHUNK_MAX_RADIUS);
    }

    prepare(2, long(radius) + 1, false);

    unsigned const steps = GetGenerateBigChunkContainerNumSteps();
    for (unsigned step = 0; step < steps; ++step)
    {
        std::vector<std::pair<uint64_t, SharedPointer<QueueJob>>> keyed;
        for (long row = 0; row < GRID; ++row)
            for (long col = 0; col < GRID; ++col)
            {
                long const d = Distance(row, col);
                if (d > long(radius))
                    continue;
                auto near = std::make_shared<std::vector<BigChunkContainer_t*>>();
                auto stripes = std::make_shared<std::vector<MutexBase*>>();
                auto far = std::make_shared<std::vector<BigChunkContainer_t*>>();
                square(row, col, 1, *near, stripes.get());
                if (d <= 4)
                    square(row, col, 2, *far, nullptr);
                unsigned char const flags = static_cast<unsigned char>(request | DistanceFlags(d));
                unsigned char const stepNumber = static_cast<unsigned char>(step);
                auto job = MakeShared<QueueJob>(new QueueJobLambda([this, near, stripes, far, flags, stepNumber] {
                    MULTILOCK lock(*stripes, 0);
                    if (!lock.IsHeld())
                    {
                        // A neighbour's job holds one of the stripes: try again later rather than
                        // block this worker.
                        Sleep(1);
                        JobManager::AddNewJob(QUEUE_PRIORITY_4, QueueThreadMemory_t::Get()->CurrentJob);
                        return;
                    }
                    GenerateBigChunkContainer(near->data(), far->empty() ? nullptr : far->data(),
                                              *QueueThreadMemory_t::Get(), flags, stepNumber);
                }));
                uint64_t const key = (uint64_t((row - 1) % 3) << 32) + uint64_t((col - 1) % 3);
                keyed.emplace_back(key, job);
            }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](auto const& a, auto const& b) { return a.first < b.first; });
        std::vector<SharedPointer<QueueJob>> jobs;
        for (auto& [key, job] : keyed)
        {
            JobManager::AddNewJob(QUEUE_PRIORITY_4, job);
            jobs.push_back(job);
        }
        WaitForAll(jobs);
    }

    {
        std::vector<BigChunkContainer_t*> near, far;
        std::vector<MutexBase*> stripes;
        square(CENTRE, CENTRE, 2, far, &stripes);
        square(CENTRE, CENTRE, 1, near, nullptr);
        MULTILOCK lock(stripes, INFINITE);
        GenerateBigChunkContainer(near.data(), radius != 0 ? far.data() : nullptr, memory,
                                  static_cast<unsigned char>(request | 0xF4), 0);
    }

    if ((request & 1) != 0)
    {
        LOCK stripe(*grid[CENTRE][CENTRE].m_Stripe);
        LOCK npcLock(m_NPCChunksMutex);
        m_NPCChunks.insert(chunkPosition);
    }

    {
        LOCK lock(m_BigChunkMapMutex);
        event = &centre->m_StepEvents.find(request)->second;
    }
    event->SetSignaled();
    return centre;
}

float Terrain::GetBigChunkLoadingProgress(VECTOR2<long, long> const& bigChunk)
{
    LOCK lock(m_BigChunkMapMutex);
    auto const found = m_BigChunks.find(bigChunk);
    return found == m_BigChunks.end() ? 0.0f : found->second.m_LoadingProgress.load();
}
