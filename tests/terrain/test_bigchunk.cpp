// Big-chunk generation driving, with a terrain kind whose hooks record what they are asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "flat_terrain.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "terrain/terrainobjectgenerator.h"

namespace {

class RecordingTerrain : public FlatTerrain
{
public:
    struct Step_t
    {
        VECTOR2<long, long> m_Centre;
        unsigned char m_Flags;
        unsigned char m_Step;
        bool m_HasFar;
    };

    using Terrain::GenerateBigChunkContainer;
    void GenerateBigChunkContainer(BigChunkContainer_t* bigChunk, QueueThreadMemory_t&, unsigned char flags) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Prepared.emplace_back(bigChunk->m_Position, flags);
    }
    unsigned char GetGenerateBigChunkContainerNumSteps() const override { return m_Steps; }
    unsigned char GetGenerateBigChunkContainerSize(BigChunkContainer_t const* const*) const override { return m_Radius; }
    void GenerateBigChunkContainer(BigChunkContainer_t* const* near, BigChunkContainer_t* const* far,
                                   QueueThreadMemory_t&, unsigned char flags, unsigned char step) override
    {
        // The stripes of the nine big chunks this job holds must be held by no other running job.
        std::set<MUTEX*> mine;
        for (int i = 0; i < 9; ++i)
            mine.insert(&GetBigChunkMutex(near[i]->m_Position));
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (MUTEX* m : mine)
                if (!m_Running.insert(m).second)
                    m_Overlaps++;
            m_Steps_.push_back({near[4]->m_Position, flags, step, far != nullptr});
            if (far != nullptr && !(far[12] == near[4]))
                m_BadFar++;
        }
        if ((flags & 0x04) != 0 && m_Gate != nullptr)
            m_Gate->Wait(INFINITE);
        std::this_thread::yield();
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (MUTEX* m : mine)
            m_Running.erase(m);
    }
    std::map<VECTOR2<long, long>, BigChunkContainer_t>& BigChunks() { return m_BigChunks; }
    std::set<VECTOR2<long, long>>& NPCChunks() { return m_NPCChunks; }

    unsigned char m_Steps = 2;
    unsigned char m_Radius = 0;
    Event_t* m_Gate = nullptr;
    std::mutex m_Mutex;
    std::vector<std::pair<VECTOR2<long, long>, unsigned char>> m_Prepared;
    std::vector<Step_t> m_Steps_;
    std::set<MUTEX*> m_Running;
    int m_Overlaps = 0;
    int m_BadFar = 0;
};

class BigChunks : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        System::ForceShutdown = false;
        JobManager::StartWorkers(3, SharedPointer<TerrainObjectGenerator>());
    }
    static void TearDownTestSuite()
    {
        System::ForceShutdown = true;
        JobManager::JoinWorkers();
        System::ForceShutdown = false;
    }
    Terrain::BigChunkContainer_t* Run(RecordingTerrain& terrain, Terrain::ChunkContainer_t& column,
                                      VECTOR2<long, long> position, unsigned char request)
    {
        return terrain.GenerateBigChunkContainer(position, *QueueThreadMemory_t::Get(), request, column);
    }
};

TEST_F(BigChunks, RequestZeroDoesNothing)
{
    RecordingTerrain terrain;
    Terrain::ChunkContainer_t column;
    EXPECT_EQ(Run(terrain, column, {0, 0}, 0), nullptr);
    EXPECT_TRUE(terrain.BigChunks().empty());
}

TEST_F(BigChunks, RadiusZeroRunsOnlyTheCentre)
{
    RecordingTerrain terrain;
    terrain.m_Radius = 0;
    Terrain::ChunkContainer_t column;
    Terrain::BigChunkContainer_t* t = Run(terrain, column, {100, 600}, 3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_Position, (VECTOR2<long, long>(0, 512)));
    EXPECT_EQ(terrain.BigChunks().size(), 169u);
    EXPECT_EQ(terrain.m_Prepared.size(), 9u);
    for (auto const& [position, flags] : terrain.m_Prepared)
        EXPECT_EQ(flags, 0xF0);
    // Two steps with one job each, then the final pass without the 5 x 5 pointers.
    ASSERT_EQ(terrain.m_Steps_.size(), 3u);
    for (int s = 0; s < 2; ++s)
    {
        EXPECT_EQ(terrain.m_Steps_[s].m_Step, s);
        EXPECT_EQ(terrain.m_Steps_[s].m_Flags, 0xF3);
        EXPECT_TRUE(terrain.m_Steps_[s].m_HasFar);
    }
    EXPECT_EQ(terrain.m_Steps_[2].m_Flags, 0xF7);
    EXPECT_FALSE(terrain.m_Steps_[2].m_HasFar);
    EXPECT_EQ(terrain.NPCChunks().count(VECTOR2<long, long>(100, 600)), 1u);
    // Each big chunk is referenced once by the column, also when the column runs again.
    for (auto& [position, bigChunk] : terrain.BigChunks())
        EXPECT_EQ(bigChunk.m_ReferenceCount.load(), 1u);
    EXPECT_EQ(Run(terrain, column, {100, 600}, 3), t);
    EXPECT_EQ(terrain.m_Steps_.size(), 3u) << "a finished request returns at once";
    for (auto& [position, bigChunk] : terrain.BigChunks())
        EXPECT_EQ(bigChunk.m_ReferenceCount.load(), 1u);
    Terrain::ChunkContainer_t other;
    Run(terrain, other, {100, 600}, 2);
    EXPECT_EQ(t->m_ReferenceCount.load(), 2u);
    EXPECT_EQ(terrain.m_Steps_.size(), 6u) << "another request byte starts a new run";
}

TEST_F(BigChunks, RadiusFiveCoversTheWholeGridWithoutSharedStripes)
{
    RecordingTerrain terrain;
    terrain.m_Radius = 9; // capped at 5
    terrain.m_Steps = 3;
    Terrain::ChunkContainer_t column;
    Run(terrain, column, {0, 0}, 2);
    EXPECT_EQ(terrain.m_Prepared.size(), 169u);
    std::map<unsigned char, int> flagCounts;
    for (auto const& [position, flags] : terrain.m_Prepared)
        ++flagCounts[flags];
    // First wave 9 x 0xF0, then d = 2: 16 x 0xE0, d = 3: 24 x 0xC0, d = 4: 32 x 0x80, d = 5, 6: 88 x 0.
    EXPECT_EQ(flagCounts, (std::map<unsigned char, int>{{0xF0, 9}, {0xE0, 16}, {0xC0, 24}, {0x80, 32}, {0x00, 88}}));
    ASSERT_EQ(terrain.m_Steps_.size(), 3u * 121 + 1);
    for (unsigned step = 0; step < 3; ++step)
    {
        int farless = 0, bare = 0;
        for (unsigned i = step * 121; i < (step + 1) * 121; ++i)
        {
            auto const& s = terrain.m_Steps_[i];
            EXPECT_EQ(s.m_Step, step);
            long const d = std::max(std::labs(s.m_Centre.x), std::labs(s.m_Centre.z)) / 512;
            EXPECT_EQ(s.m_HasFar, d <= 4);
            farless += !s.m_HasFar;
            bare += s.m_Flags == 2;
        }
        EXPECT_EQ(farless, 40);
        EXPECT_EQ(bare, 40);
    }
    EXPECT_TRUE(terrain.m_Steps_.back().m_HasFar);
    EXPECT_EQ(terrain.m_Overlaps, 0);
    EXPECT_EQ(terrain.m_BadFar, 0);
    EXPECT_TRUE(terrain.NPCChunks().empty()) << "bit 0 of the request is clear";
}

TEST_F(BigChunks, NegativePositionsSpanTheGridBelowZero)
{
    RecordingTerrain terrain;
    Terrain::ChunkContainer_t column;
    Terrain::BigChunkContainer_t* t = Run(terrain, column, {-1, -1}, 1);
    EXPECT_EQ(t->m_Position, (VECTOR2<long, long>(-512, -512)));
    long minX = 0, maxX = 0, minZ = 0, maxZ = 0;
    for (auto& [p, b] : terrain.BigChunks())
    {
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
        minZ = std::min(minZ, p.z), maxZ = std::max(maxZ, p.z);
    }
    EXPECT_EQ(minX, -3584);
    EXPECT_EQ(maxX, 2560);
    EXPECT_EQ(minZ, -3584);
    EXPECT_EQ(maxZ, 2560);
    EXPECT_EQ(column.m_BigChunkReferences[84], 1);
}

TEST_F(BigChunks, SecondCallerWaitsForTheFirst)
{
    RecordingTerrain terrain;
    Event_t gate(false, true);
    terrain.m_Gate = &gate;
    Terrain::ChunkContainer_t first, second;
    std::atomic<int> done{0};
    std::thread a([&] {
        Run(terrain, first, {0, 0}, 3);
        done.fetch_add(1);
    });
    // Wait until the first caller sits in its final pass.
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(terrain.m_Mutex);
            if (!terrain.m_Steps_.empty() && (terrain.m_Steps_.back().m_Flags & 4) != 0)
                break;
        }
        std::this_thread::yield();
    }
    std::atomic<bool> bReturned{false};
    std::thread b([&] {
        Run(terrain, second, {64, 64}, 3);
        bReturned = true;
    });
    // The second caller cannot finish while the first holds its run open.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bReturned.load());
    gate.SetSignaled();
    a.join();
    b.join();
    EXPECT_TRUE(bReturned.load());
    EXPECT_EQ(terrain.m_Steps_.size(), 3u) << "the second caller queued nothing";
}

} // namespace
