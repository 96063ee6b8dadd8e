// Column registry and loading: stripes and lock kinds, one column for concurrent look-ups, state 2
// only once complete, and a column loaded twice coming back the same.
#include "column_fixture.h"
#include "support/npcspecies.h"

#include <atomic>
#include <thread>

using namespace ColumnTest;

namespace
{
// A flat terrain that spawns NPCs from one description and counts first-stage generations.
class SpawningTerrain : public FlatTerrain
{
public:
    std::vector<NPCSpawnDesc> GetNpcSpawnDescs(ChunkContainer_t const&) const override
    {
        NPCSpawnDesc desc;
        desc.m_Density = 0.01;
        desc.m_Minimum = 3;
        desc.m_Maximum = 5;
        NPCSpawnDesc::Area_t area;
        area.m_Position = VECTOR3<uint16_t, uint16_t, uint16_t>(0, 0, 0);
        area.m_Size = VECTOR3<uint16_t, uint16_t, uint16_t>(128, 200, 128);
        area.m_Flags = 0;
        NPCSpawnDesc::Spawn_t spawn;
        spawn.m_Name = "Walker";
        spawn.m_Species = 7501; // registered by the tests that spawn
        spawn.m_Size = VECTOR3<uint8_t, uint8_t, uint8_t>(1, 2, 1);
        area.m_Spawns.push_back(spawn);
        desc.m_Areas.push_back(area);
        return {desc};
    }
    void GenerateChunkContainer(ChunkContainer_t&, std::array<BigChunkContainer_t*, 9> const&, QueueThreadMemory_t&,
                                TerrainThreadMemory_t&, VECTOR2<long, long> const&, unsigned char mode) override
    {
        if (mode != 1)
            m_FirstStages.fetch_add(1);
    }
    std::atomic<int> m_FirstStages{0};
};

struct Snapshot
{
    std::vector<uint32_t> m_Blocks;
    std::vector<std::vector<std::pair<unsigned, unsigned>>> m_Grid;
    std::set<std::tuple<double, double, double>> m_NPCs;
    std::size_t m_Models = 0;
    bool operator==(Snapshot const&) const = default;
};

Snapshot Take(Terrain::ChunkContainer_t const& column)
{
    Snapshot s;
    Terrain::PhaseChunkContainer_t const& part = column.m_PhaseContainers.at(0);
    for (Terrain::Chunk_t const& chunk : part.m_Chunks)
        for (unsigned x = 0; x < 128; x += 7)
            for (unsigned y = 0; y < 128; y += 3)
                for (unsigned z = 0; z < 128; z += 5)
                    s.m_Blocks.push_back(Terrain::GetBlock(chunk, Terrain::Cell_t(x, y, z)).first->m_Value);
    for (auto const& intervals : part.m_PathFindingGrid)
    {
        s.m_Grid.emplace_back();
        for (auto const& interval : intervals)
            s.m_Grid.back().emplace_back(interval.first, interval.second);
    }
    for (auto const& [address, npc] : column.m_NPCs)
        s.m_NPCs.insert({npc->GetPosition().x, npc->GetPosition().y, npc->GetPosition().z});
    s.m_Models = part.m_Models.size();
    return s;
}
} // namespace

TEST(ColumnRegistry, StripesAndLockKinds)
{
    FlatTerrain terrain;
    EXPECT_EQ(&terrain.GetChunkBlockMutex({-64, 0}), &terrain.GetChunkBlockMutex({1984, 0}));
    EXPECT_EQ(terrain.GetChunkMutexIdentifier({-64, 0}), 31u * 32u);
    EXPECT_EQ(terrain.GetChunkMutexIdentifier({1984, 0}), 31u * 32u);

    VECTOR2<long, long> const at(64, -64);
    SharedMutex& blocks = terrain.GetChunkBlockMutex(at);
    SharedMutex& characters = terrain.GetChunkCharacterMutex(at);
    struct Expect
    {
        Terrain::EChunkContainerLock m_Kind;
        bool m_Lock;
        uint32_t m_BlocksShared;     // shared holds of the block stripe
        bool m_BlocksExclusive;
        uint32_t m_CharactersShared;
        bool m_CharactersExclusive;
    };
    using K = Terrain::EChunkContainerLock;
    for (Expect const& e : {Expect{K::None, false, 0, false, 0, false}, Expect{K::BlocksShared, true, 1, false, 0, false},
                            Expect{K::BlocksExclusive, true, 0, true, 0, false},
                            Expect{K::CharactersShared, true, 0, false, 1, false},
                            Expect{K::CharactersExclusive, true, 0, false, 0, true},
                            Expect{K::BothShared, true, 1, false, 1, false}, Expect{K::BothExclusive, true, 0, true, 0, true},
                            Expect{K::BlocksExclusiveCharactersShared, true, 0, true, 1, false},
                            Expect{K(8), false, 0, false, 0, false}})
    {
        SCOPED_TRACE(int(e.m_Kind));
        std::unique_ptr<Lockable> lock = terrain.GetChunkContainerLock(at, e.m_Kind);
        EXPECT_EQ(lock != nullptr, e.m_Lock);
        EXPECT_EQ(blocks.GetNumSharedHolds(), e.m_BlocksShared);
        EXPECT_EQ(blocks.IsOwnedByCurrentThread(), e.m_BlocksExclusive);
        EXPECT_EQ(characters.GetNumSharedHolds(), e.m_CharactersShared);
        EXPECT_EQ(characters.IsOwnedByCurrentThread(), e.m_CharactersExclusive);
        lock.reset();
        EXPECT_EQ(blocks.GetNumSharedHolds(), 0u);
        EXPECT_FALSE(blocks.IsOwnedByCurrentThread());
    }
}

TEST_F(World, LookupWithoutCreationLeavesTheLockOutputAlone)
{
    std::unique_ptr<Lockable> output = std::make_unique<CombinedLock>();
    Lockable* const before = output.get();
    EXPECT_EQ(m_Terrain->GetChunkContainer({0, 0}, false, false, &output, Lock::BothExclusive, cOpenWorld), nullptr);
    EXPECT_EQ(output.get(), before);
    EXPECT_EQ(m_Terrain->GetNumChunkContainers(), 0u);
    // Nothing is held after the failed look-up.
    EXPECT_FALSE(m_Terrain->GetChunkBlockMutex({0, 0}).IsOwnedByCurrentThread());
}

TEST_F(World, FirstStageThenCompletion)
{
    Column* column = m_Terrain->GetChunkContainer({128, 0}, true, false, nullptr, Lock::None, cOpenWorld);
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->m_InitState.load(), 1u);
    EXPECT_EQ(m_Terrain->GetChunkContainer({128, 0}, false, true, nullptr, Lock::None, cOpenWorld), nullptr);
    EXPECT_EQ(m_Terrain->GetChunkContainer({128, 0}, false, false, nullptr, Lock::None, cOpenWorld), column);
    std::unique_ptr<Lockable> lock;
    EXPECT_EQ(m_Terrain->GetChunkContainer({128, 0}, true, true, &lock, Lock::BlocksShared, cOpenWorld), column);
    EXPECT_EQ(column->m_InitState.load(), 2u);
    EXPECT_NE(lock, nullptr);
    EXPECT_EQ(m_Terrain->GetChunkBlockMutex({128, 0}).GetNumSharedHolds(), 1u);
}

TEST_F(World, ConcurrentLookupsCreateOneColumnAndSeeItOnlyComplete)
{
    SharedPointer<SpawningTerrain> terrain = Made(MakeShared(new SpawningTerrain()));
    std::atomic<bool> start{false};
    std::atomic<bool> sawIncomplete{false};
    std::vector<Column*> results(4, nullptr);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            while (!start.load())
                std::this_thread::yield();
            results[i] = terrain->GetChunkContainer({0, 0}, true, true, nullptr, Lock::None, cOpenWorld);
        });
    std::thread watcher([&] {
        while (!start.load())
            std::this_thread::yield();
        for (int i = 0; i < 200000; ++i)
        {
            std::unique_ptr<Lockable> lock;
            Column* seen = terrain->GetChunkContainer({0, 0}, false, true, &lock, Lock::BothShared, cOpenWorld);
            if (seen == nullptr)
                continue;
            // Published under both stripes: what a complete look-up sees is all there.
            if (!seen->m_CharactersInitialized || seen->m_PhaseContainers.at(0).m_PathFindingGrid[0].empty())
                sawIncomplete = true;
            break;
        }
    });
    start = true;
    for (std::thread& t : threads)
        t.join();
    watcher.join();
    for (Column* c : results)
        EXPECT_EQ(c, results[0]);
    EXPECT_EQ(terrain->GetNumChunkContainers(), 1u);
    EXPECT_EQ(terrain->m_FirstStages.load(), 1);
    EXPECT_FALSE(sawIncomplete.load());
}

TEST_F(World, ColumnLoadedTwiceComesBackTheSame)
{
    NpcTestSpecies::Register(7501);
    SharedPointer<SpawningTerrain> first = Made(MakeShared(new SpawningTerrain()));
    Column* column = first->GetChunkContainer({64, -64}, true, true, nullptr, Lock::None, cOpenWorld);
    ASSERT_NE(column, nullptr);
    // An edit so that the saved file has a body.
    Terrain::EditedBlock_t edit;
    edit.m_Value = 0;
    edit.m_Start[0] = 5;
    edit.m_Start[1] = 60;
    edit.m_Start[2] = 5;
    edit.m_Extent[0] = edit.m_Extent[1] = edit.m_Extent[2] = 3;
    column->m_ChunkParts[0].m_BaseEdits.push_back(edit);
    Save(*column, first.Get());

    SharedPointer<SpawningTerrain> second = Made(MakeShared(new SpawningTerrain()));
    Column* once = second->GetChunkContainer({64, -64}, true, true, nullptr, Lock::None, cOpenWorld);
    SharedPointer<SpawningTerrain> third = Made(MakeShared(new SpawningTerrain()));
    Column* twice = third->GetChunkContainer({64, -64}, true, true, nullptr, Lock::None, cOpenWorld);
    ASSERT_NE(once, nullptr);
    ASSERT_NE(twice, nullptr);
    Snapshot const a = Take(*once);
    // The spawn description placed its minimum at least, so the comparison covers NPCs.
    EXPECT_GE(a.m_NPCs.size(), 3u);
    EXPECT_LE(a.m_NPCs.size(), 5u);
    EXPECT_EQ(a, Take(*twice));
    EXPECT_EQ(a.m_NPCs, Take(*column).m_NPCs);
    // The edit dug a hole in the rock: the cell reads air in the reloaded column.
    EXPECT_EQ(Terrain::GetBlock(once->m_PhaseContainers.at(0).m_Chunks[0], Terrain::Cell_t(5, 60, 5)).first->m_Value, 0u);
    EXPECT_EQ(Terrain::GetBlock(once->m_PhaseContainers.at(0).m_Chunks[0], Terrain::Cell_t(8, 60, 8)).first->m_Value,
              Terrain::SOLID | 1);
}

