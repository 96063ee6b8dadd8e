// NPC-tick work sharing, the world tick's building blocks and the block-range services.
#include <gtest/gtest.h>

#include "column_fixture.h"
#include "content/items.h"
#include "terrain/terraineffect.h"

using namespace ColumnTest;

namespace
{
struct Counts_t
{
    explicit Counts_t(std::size_t npcs) : m_Ticks(npcs), m_FollowUps(npcs) {}
    std::vector<std::atomic<int>> m_Ticks;
    std::vector<std::atomic<int>> m_FollowUps;
    std::atomic<int> m_Items{0};
    std::atomic<int> m_Vehicles{0};
    std::atomic<int> m_EarlyFollowUps{0};
};

SharedPointer<Terrain::NPCTickJobDesc_t> MakeWork(Counts_t& counts, std::size_t items, std::size_t vehicles)
{
    std::size_t const npcs = counts.m_Ticks.size();
    SharedPointer<Terrain::NPCTickJobDesc_t> work = MakeShared(new Terrain::NPCTickJobDesc_t(npcs));
    for (std::size_t i = 0; i < npcs; ++i)
        work->m_NPCTicks[i] = [&counts, i](std::function<void()>& followUp) {
            counts.m_Ticks[i].fetch_add(1);
            if (i % 3 != 0)
                followUp = [&counts, i] {
                    if (counts.m_Ticks[i].load() != 1)
                        counts.m_EarlyFollowUps.fetch_add(1);
                    counts.m_FollowUps[i].fetch_add(1);
                };
        };
    work->m_DroppedItemTicks.assign(items, [&counts] { counts.m_Items.fetch_add(1); });
    work->m_VehicleTicks.assign(vehicles, [&counts] { counts.m_Vehicles.fetch_add(1); });
    return work;
}

void ExpectEachUnitOnce(Counts_t const& counts, std::size_t items, std::size_t vehicles)
{
    for (std::size_t i = 0; i < counts.m_Ticks.size(); ++i)
    {
        EXPECT_EQ(counts.m_Ticks[i].load(), 1) << i;
        EXPECT_EQ(counts.m_FollowUps[i].load(), i % 3 != 0 ? 1 : 0) << i;
    }
    EXPECT_EQ(counts.m_Items.load(), int(items));
    EXPECT_EQ(counts.m_Vehicles.load(), int(vehicles));
    EXPECT_EQ(counts.m_EarlyFollowUps.load(), 0);
}
} // namespace

TEST(NPCTickSharing, EveryUnitRunsOnceAndEachFollowUpAfterItsOwnTick)
{
    StartWorkersOnce();
    struct Case_t
    {
        std::size_t npcs, items, vehicles;
    };
    for (Case_t const c : {Case_t{200, 30, 7}, Case_t{17, 0, 0}, Case_t{0, 3, 0}, Case_t{1, 0, 1}})
        for (int round = 0; round < 20; ++round)
        {
            Counts_t counts(c.npcs);
            SharedPointer<Terrain::NPCTickJobDesc_t> const work = MakeWork(counts, c.items, c.vehicles);
            Terrain::ShareNPCTickWork(work);
            ExpectEachUnitOnce(counts, c.items, c.vehicles);
            EXPECT_EQ(work->m_Finished.load(), work->GetTotal());
        }
}

TEST(NPCTickSharing, ALateHelperFindsNothingLeft)
{
    Counts_t counts(9);
    SharedPointer<Terrain::NPCTickJobDesc_t> const work = MakeWork(counts, 2, 2);
    Terrain::RunNPCTickUnits(*work); // the ticking thread alone
    ExpectEachUnitOnce(counts, 2, 2);
    EXPECT_EQ(work->m_Done.Wait(0), 1);
    Terrain::RunNPCTickUnits(*work); // the helper, late
    ExpectEachUnitOnce(counts, 2, 2);
    EXPECT_EQ(work->m_Done.Wait(0), 0) << "signalled once";
}

TEST(WorldTickParts, PendingChangesComposerGrowthAndEffects)
{
    Terrain::PendingBlockChanges_t pending;
    VECTOR3<long, long, long> const a(1, 2, 3), b(4, 5, 6);
    pending.Schedule(a, 0, 10, 7);
    pending.Schedule(b, 0, 11, 7);
    pending.Schedule(a, 0, 12, 7); // same key: new value, first place
    pending.Schedule(a, 1, 13, 7); // another phase container: another key
    std::vector<uint32_t> values;
    for (auto const& [key, value] : pending.m_List)
        values.push_back(value);
    EXPECT_EQ(values, (std::vector<uint32_t>{12, 11, 13}));
    EXPECT_EQ(pending.m_Index.size(), 3u);

    struct Liquid_t
    {
        uint32_t old, level, flag, expected;
    };
    for (Liquid_t const c : {Liquid_t{0xFFFFFFFFu, 0, 1, 0x5FFFF61Fu}, Liquid_t{0x20000003u, 3, 1, 0x40000843u},
                             Liquid_t{0, 16, 0, 0x400001E0u}})
        EXPECT_EQ(Terrain::ComposeLiquidValue(c.old, c.level, c.flag), c.expected) << c.level;

    auto item = MakeShared(new ItemModel());
    item->m_GrowthStageCount = 4;
    Terrain::ModelDesc_t plant;
    plant.m_ItemModel = item;
    plant.m_Flags = 0x205; // stage 2, active, rotation 1
    EXPECT_FALSE(Terrain::GrowPlant(plant, 1)) << "never lower";
    EXPECT_FALSE(Terrain::GrowPlant(plant, 4)) << "never the stage count";
    EXPECT_TRUE(Terrain::GrowPlant(plant, 3));
    EXPECT_EQ(plant.m_Flags, 0x305u);
    plant.m_Flags |= 0x1000000000ull;
    Terrain::DeactivateModel(plant);
    EXPECT_EQ(plant.m_Flags, 0x301u);

    Terrain::FullChunk_t chunk;
    chunk.m_Position = VECTOR3<long, long, long>(64, 0, -64);
    auto const effectAt = [](double x, double y, double z) {
        SharedPointer<TerrainEffect> effect = MakeShared(new TerrainEffect());
        effect->m_Position = VECTOR3<double, double, double>(x, y, z);
        return effect;
    };
    EXPECT_TRUE(chunk.AddTerrainEffect(effectAt(64, 0, -64)));
    EXPECT_TRUE(chunk.AddTerrainEffect(effectAt(127.9, 63.9, -0.1)));
    EXPECT_FALSE(chunk.AddTerrainEffect(effectAt(128, 10, -10))) << "x0 + 64 lies in the next chunk";
    EXPECT_FALSE(chunk.AddTerrainEffect(SharedPointer<TerrainEffect>()));
    EXPECT_EQ(chunk.m_TerrainEffects.size(), 2u);
}

class RangesTest : public World
{
protected:
    struct Visit_t
    {
        Terrain::EGetBlockResult m_Result;
        VECTOR3<long, long, long> m_Block;
        uint32_t m_Value;
    };
    std::vector<Visit_t> Visit(VECTOR3<long, long, long> const& from, VECTOR3<long, long, long> const& to, bool create)
    {
        std::vector<Visit_t> visits;
        m_Terrain->ForBlocksDo(from, to, create, {}, cOpenWorld,
                               [&](Terrain::EGetBlockResult result, VECTOR3<long, long, long> const& block,
                                   Terrain::BlockDataType const* value, Terrain::ModelInfo_t const*) {
                                   visits.push_back({result, block, value ? value->m_Value : 0xDEADu});
                               });
        return visits;
    }
};

TEST_F(RangesTest, BoxesVisitEachPositionOnceWithTheValueItHas)
{
    using R = Terrain::EGetBlockResult;
    EXPECT_TRUE(Visit({0, 10, 0}, {0, 12, 1}, true).empty()) << "empty in x";
    EXPECT_TRUE(Visit({0, 10, 0}, {1, 10, 1}, true).empty()) << "empty in y";

    auto const below = Visit({0, -2, 0}, {1, 0, 1}, false);
    ASSERT_EQ(below.size(), 2u);
    for (Visit_t const& v : below)
        EXPECT_TRUE(v.m_Result == R::Block && v.m_Value == Terrain::gSolid);

    EXPECT_EQ(Visit({0, 10, 0}, {1, 11, 1}, false)[0].m_Result, R::NoData) << "column not loaded, not created";

    // Two columns across x = 128, y innermost, unmapped positions; above 4095 is air.
    auto const visits = Visit({127, 4094, 5}, {129, 4097, 6}, true);
    ASSERT_EQ(visits.size(), 6u);
    EXPECT_EQ(visits[0].m_Block, (VECTOR3<long, long, long>(127, 4094, 5)));
    EXPECT_EQ(visits[2].m_Block, (VECTOR3<long, long, long>(127, 4096, 5)));
    EXPECT_EQ(visits[3].m_Block, (VECTOR3<long, long, long>(128, 4094, 5)));
    for (Visit_t const& v : visits)
        EXPECT_EQ(v.m_Result, R::Block);
    EXPECT_EQ(visits[2].m_Value, Terrain::gAir);
    EXPECT_EQ(visits[5].m_Value, Terrain::gAir);
}

TEST_F(RangesTest, QueuedUpdatesAreKeptOncePerCellAndPhasePart)
{
    VECTOR3<long, long, long> const block(130, 200, -3);
    m_Terrain->AddBlockToUpdateQueue(block, ~0ull, cOpenWorld);
    m_Terrain->AddBlockToUpdateQueue(block, 0, cOpenWorld);
    m_Terrain->AddBlockToUpdateQueue(block, 99, cOpenWorld); // no such phase part
    Column* const column = Load(VECTOR2<long, long>(64, -64));
    ASSERT_NE(column, nullptr);
    std::size_t queued = 0;
    for (auto const& [id, part] : column->m_PhaseContainers)
    {
        auto const& queue = part.m_Chunks[1].m_BlockUpdateQueue;
        queued += queue.size();
        EXPECT_EQ(queue.count(Terrain::Cell_t(2, 72, 125)), 1u);
    }
    EXPECT_EQ(queued, column->m_PhaseContainers.size());
    EXPECT_FALSE(m_Terrain->GetPoIFromTeleporter(block, cOpenWorld)) << "a flat column has no points of interest";
}
