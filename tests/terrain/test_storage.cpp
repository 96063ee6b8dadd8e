// Block values, the chunk store (run lists against expanded slots), column lookups, coordinate
// helpers, phases, the use guard and the lock stripes of a terrain.
#include <random>

#include "content/items.h"
#include "flat_terrain.h"

using Cell = Terrain::Cell_t;

namespace
{
// A chunk built from a full chunk through the thread memory, as column initialisation does.
void Build(Terrain::Chunk_t& chunk, Terrain::FullChunk_t const& full, bool singleValue)
{
    static Terrain::ThreadMemory_t memory;
    Terrain::InitializeChunkHorizontal(chunk, memory, full, singleValue);
    chunk.m_FullArrays.assign(memory.m_Arrays.begin(), memory.m_Arrays.begin() + chunk.m_ArrayCount);
    Terrain::UpdateHorizontalChunkArrayIndices(chunk);
}

// Every cell of the slot reads the full chunk's value through the chunk store.
void ExpectSlotMatches(Terrain::Chunk_t const& chunk, Terrain::FullChunk_t const& full, unsigned slot)
{
    Cell const origin = Terrain::GetHorizontalChunkPosition(static_cast<unsigned char>(slot));
    unsigned wrong = 0;
    for (unsigned x = 0; x < 32; ++x)
        for (unsigned y = 0; y < 8; ++y)
            for (unsigned z = 0; z < 32; ++z)
            {
                Cell const cell(uint8_t(origin.x + x), uint8_t(origin.y + y), uint8_t(origin.z + z));
                Terrain::BlockDataType const* value = Terrain::GetBlock(chunk, cell).first;
                if (value == nullptr || value->m_Value != full.At(cell.x, cell.y, cell.z).m_Value)
                    ++wrong;
            }
    EXPECT_EQ(wrong, 0u) << "slot " << slot;
}
} // namespace

TEST(TerrainStorage, SlotGeometry)
{
    struct Case
    {
        Cell cell;
        unsigned slot;
        unsigned index;
    };
    for (Case const& c : {Case{{0, 0, 0}, 0, 0}, Case{{127, 127, 127}, 255, 8191}, Case{{31, 7, 31}, 0, 8191},
                          Case{{32, 0, 0}, 64, 0}, Case{{0, 8, 0}, 4, 0}, Case{{0, 0, 33}, 1, 1},
                          Case{{1, 2, 3}, 0, (1 << 8) | (2 << 5) | 3}})
    {
        EXPECT_EQ(Terrain::GetHorizontalChunkPosition(c.cell), c.slot);
        EXPECT_EQ(Terrain::GetSlotIndex(c.cell), c.index);
    }
    EXPECT_EQ(Terrain::GetHorizontalChunkPosition(static_cast<unsigned char>(255)), Cell(96, 120, 96));
    EXPECT_EQ(Terrain::GetHorizontalChunkPosition(static_cast<unsigned char>(0)), Cell(0, 0, 0));
    EXPECT_EQ(Terrain::GetHorizontalChunkPosition(static_cast<unsigned char>(69)), Cell(32, 8, 32));
}

TEST(TerrainStorage, BuildingAChunkChoosesRunListsOrArraysPerSlot)
{
    Terrain::FullChunk_t full;
    full.Fill(0);
    {
        Terrain::Chunk_t chunk;
        Build(chunk, full, false);
        EXPECT_EQ(chunk.m_ArrayCount, 0);
        for (unsigned slot = 0; slot < 256; ++slot)
        {
            ASSERT_EQ(chunk.m_RunLists[slot].size(), 1u);
            EXPECT_EQ(chunk.m_RunLists[slot][0].second, 8192);
            EXPECT_EQ(chunk.m_Summary[slot].m_Value, 0u);
            EXPECT_EQ(chunk.m_RunLists[slot].heap_bytes(), 0u); // the one run lives inside the list
        }
    }

    // Slot 0: solids of three kinds (one category) -> run list, one run per change of value.
    for (unsigned x = 0; x < 32; ++x)
        for (unsigned y = 0; y < 8; ++y)
            for (unsigned z = 0; z < 32; ++z)
                full.At(x, y, z) = Terrain::SOLID | (x < 4 ? 1 : (z % 2 ? 2 : 3));
    // Slot 1 (z 32..63): air with one rock -> expanded.
    full.At(0, 0, 40) = Terrain::SOLID | 1;
    // Slot 4 (y 8..15): air with one model-covered air cell -> expanded.
    full.At(5, 9, 5) = Terrain::MODEL_BIT;
    // Slot 255: ore embedded in rock differs in value only -> run list.
    for (unsigned x = 96; x < 128; ++x)
        for (unsigned y = 120; y < 128; ++y)
            for (unsigned z = 96; z < 128; ++z)
                full.At(x, y, z) = Terrain::SOLID | 1 | ((x == 127 && y == 127 && z == 127) ? (5u << 13) : 0);

    Terrain::Chunk_t chunk;
    Build(chunk, full, false);
    EXPECT_EQ(chunk.m_ArrayCount, 2);
    EXPECT_FALSE(chunk.IsExpanded(0));
    EXPECT_EQ(chunk.m_Summary[0].m_Value, Terrain::SOLID | 1);
    EXPECT_EQ(chunk.m_RunLists[0].size(), 1u + (32 - 4) * 8 * 32); // x < 4 is one run, then alternating
    EXPECT_TRUE(chunk.IsExpanded(1));
    EXPECT_EQ(chunk.m_Summary[1].m_Value, Terrain::MIXED_MARKER);
    EXPECT_TRUE(chunk.m_RunLists[1].empty());
    EXPECT_TRUE(chunk.IsExpanded(4));
    EXPECT_EQ(chunk.m_Summary[4].m_Value, Terrain::MIXED_MARKER);
    EXPECT_FALSE(chunk.IsExpanded(255));
    ASSERT_EQ(chunk.m_RunLists[255].size(), 2u);
    EXPECT_EQ(chunk.m_RunLists[255][1].second, 1);
    for (unsigned slot : {0u, 1u, 4u, 5u, 255u})
        ExpectSlotMatches(chunk, full, slot);

    // The mutable lookup gives the summary for a run-list slot and the element for an array.
    EXPECT_EQ(Terrain::GetBlock(chunk, Cell(0, 0, 0)).first, &chunk.m_Summary[0]);
    EXPECT_FALSE(Terrain::GetBlock(chunk, Cell(0, 0, 0)).second);
    auto expanded = Terrain::GetBlock(chunk, Cell(0, 0, 40));
    EXPECT_TRUE(expanded.second);
    EXPECT_EQ(expanded.first->m_Value, Terrain::SOLID | 1);
}

TEST(TerrainStorage, SingleValueFlagMakesOneRunOfTheOrigin)
{
    Terrain::FullChunk_t full;
    full.Fill(Terrain::SOLID | 1);
    full.At(1, 1, 1) = 0;
    full.At(32, 0, 0) = Terrain::LIQUID | 3;
    Terrain::Chunk_t chunk;
    Build(chunk, full, true);
    EXPECT_EQ(chunk.m_ArrayCount, 0);
    EXPECT_EQ(chunk.m_Summary[64].m_Value, Terrain::LIQUID | 3);
    for (unsigned slot = 0; slot < 256; ++slot)
    {
        ASSERT_EQ(chunk.m_RunLists[slot].size(), 1u);
        EXPECT_EQ(chunk.m_RunLists[slot][0].second, 8192);
    }
    EXPECT_EQ(Terrain::GetBlock(static_cast<Terrain::Chunk_t const&>(chunk), Cell(1, 1, 1)).first->m_Value,
              Terrain::SOLID | 1);
}

// Random chunks of few values: every cell reads back the same through run lists and arrays, and
// expanding a slot later keeps every value of it and of the others.
TEST(TerrainStorage, RunListsAndExpandedSlotsReadTheSameCells)
{
    std::mt19937 random(11);
    Terrain::FullChunk_t full;
    uint32_t const palette[] = {0, Terrain::SOLID | 1, Terrain::SOLID | 2, Terrain::LIQUID | 0x1E0};
    for (unsigned x = 0; x < 128; ++x)
        for (unsigned y = 0; y < 128; ++y)
            for (unsigned z = 0; z < 128; ++z)
            {
                // Mostly layered; some slots noisy inside one category, some mixed.
                uint32_t v = y < 60 ? palette[1] : 0;
                if (x >= 64 && y < 60 && random() % 3 == 0)
                    v = palette[2];
                if (x >= 96 && z < 32 && random() % 50 == 0)
                    v = palette[random() % 4];
                full.At(x, y, z) = v;
            }
    Terrain::Chunk_t chunk;
    Build(chunk, full, false);
    EXPECT_GT(chunk.m_ArrayCount, 0);
    EXPECT_LT(chunk.m_ArrayCount, 256);
    for (unsigned slot = 0; slot < 256; ++slot)
        ExpectSlotMatches(chunk, full, slot);

    unsigned char const slot = Terrain::GetHorizontalChunkPosition(Cell(70, 40, 10)); // a run-list slot
    ASSERT_FALSE(chunk.IsExpanded(slot));
    uint16_t const before = chunk.m_ArrayCount;
    Terrain::ChunkHorizontal& array = chunk.ExpandSlot(slot);
    EXPECT_EQ(array.m_Slot, slot);
    EXPECT_EQ(chunk.m_ArrayCount, before + 1);
    EXPECT_TRUE(chunk.IsExpanded(slot));
    EXPECT_TRUE(chunk.m_RunLists[slot].empty());
    EXPECT_TRUE(Terrain::GetBlock(chunk, Cell(70, 40, 10)).second);
    for (unsigned s = 0; s < 256; ++s)
        ExpectSlotMatches(chunk, full, s);
    Terrain::UpdateHorizontalChunkArrayIndices(chunk);
    for (unsigned s = 0; s < 256; ++s)
        ExpectSlotMatches(chunk, full, s);
}

TEST(TerrainStorage, RunLookupOutsideTheListIsNull)
{
    Terrain::RunList_t runs;
    runs.emplace_back(Terrain::BlockDataType(5), 3);
    runs.emplace_back(Terrain::BlockDataType(6), 2);
    EXPECT_EQ(Terrain::GetBlockFromCompressed(runs, 0)->m_Value, 5u);
    EXPECT_EQ(Terrain::GetBlockFromCompressed(runs, 2)->m_Value, 5u);
    EXPECT_EQ(Terrain::GetBlockFromCompressed(runs, 3)->m_Value, 6u);
    EXPECT_EQ(Terrain::GetBlockFromCompressed(runs, 5), nullptr);
    EXPECT_EQ(Terrain::GetBlockFromCompressed(Terrain::RunList_t(), 0), nullptr);
}

TEST(TerrainStorage, ColumnLookupReachesTheTopChunk)
{
    FlatTerrain terrain;
    Terrain::ChunkContainer_t column;
    Terrain::PhaseChunkContainer_t& phase = column.AddPhase(Terrain::TerrainPhases_t{{{Terrain::DEFAULT_PHASE}}});
    Terrain::FullChunk_t full;
    full.Fill(0);
    full.At(3, 127, 4) = Terrain::SOLID | 9;
    Build(phase.m_Chunks[31], full, false);
    full.Fill(Terrain::SOLID | 1);
    Build(phase.m_Chunks[0], full, false);
    EXPECT_EQ(Terrain::GetBlock(phase, Terrain::ColumnCell_t(3, 4095, 4)).first->m_Value, Terrain::SOLID | 9);
    EXPECT_EQ(Terrain::GetBlock(phase, Terrain::ColumnCell_t(3, 4094, 4)).first->m_Value, 0u);
    EXPECT_EQ(Terrain::GetBlock(phase, Terrain::ColumnCell_t(127, 0, 0)).first->m_Value, Terrain::SOLID | 1);
    EXPECT_EQ(phase.m_Chunks[31].m_Position, (VECTOR3<long, long, long>(0, 31 * 64, 0)));
    EXPECT_EQ(phase.m_Chunks[31].m_PhaseContainer, &phase);
    EXPECT_EQ(phase.m_Chunks[31].m_Column, &column);
}

TEST(TerrainStorage, BlockValueQueries)
{
    struct Case
    {
        uint32_t value;
        bool full;
    };
    for (Case const& c : {Case{0, false}, Case{Terrain::SOLID | 3, true}, Case{Terrain::TRANSPARENT, true},
                          Case{Terrain::SEMI_TRANSPARENT | 7, true}, Case{Terrain::LIQUID | (15u << 5), true},
                          Case{Terrain::LIQUID | (14u << 5), false}, Case{Terrain::LIQUID | (15u << 5) | (1u << 13), false},
                          Case{Terrain::COVER | (15u << 5), true}, Case{Terrain::COVER | (3u << 5), false},
                          Case{0xC0000000u, false}, Case{Terrain::MIXED_MARKER, false}})
        EXPECT_EQ(Terrain::BlockDataType(c.value).IsFullBlock(), c.full) << std::hex << c.value;

    auto solid = MakeShared(new ItemBlockSolid());
    solid->m_CanContainOre = true;
    ItemManager::SolidBlocks[3] = solid;
    auto liquid = MakeShared(new ItemBlockLiquid());
    ItemManager::Liquids[2] = liquid;
    EXPECT_EQ(Terrain::BlockDataType(Terrain::SOLID | 3 | (7u << 13)).GetItem().Get(), solid.Get());
    EXPECT_EQ(Terrain::BlockDataType(Terrain::LIQUID | 2 | (4u << 5)).GetItem().Get(), liquid.Get());
    EXPECT_FALSE(Terrain::BlockDataType(Terrain::SOLID | 4).GetItem());
    EXPECT_FALSE(Terrain::BlockDataType(0).GetItem());
    EXPECT_FALSE(Terrain::BlockDataType(Terrain::MIXED_MARKER | 3).GetItem());
    EXPECT_TRUE(Terrain::BlockDataType(Terrain::SOLID | 3).CanContainOre());
    EXPECT_FALSE(Terrain::BlockDataType(Terrain::SOLID | 4).CanContainOre());
    EXPECT_FALSE(Terrain::BlockDataType(Terrain::TRANSPARENT | 3).CanContainOre());
    ItemManager::SolidBlocks[3] = nullptr;
    ItemManager::Liquids[2] = nullptr;
}

TEST(TerrainStorage, PositionsAndStripesWithNegatives)
{
    FlatTerrain terrain;
    using V2 = VECTOR2<long, long>;
    using V3 = VECTOR3<long, long, long>;
    EXPECT_EQ(terrain.GetChunkPositionByBlockPosition(V2(-1, -1)), V2(-64, -64));
    EXPECT_EQ(terrain.GetChunkPositionByBlockPosition(V2(127, 128)), V2(0, 64));
    EXPECT_EQ(terrain.GetChunkPositionByBlockPosition(V3(-1, 5, -1)).value(), V3(-64, 0, -64));
    EXPECT_EQ(terrain.GetChunkPositionByBlockPosition(V3(127, 4095, 128)).value(), V3(0, 31 * 64, 64));
    EXPECT_FALSE(terrain.GetChunkPositionByBlockPosition(V3(0, 4096, 0)).has_value());
    EXPECT_FALSE(terrain.GetChunkPositionByBlockPosition(V3(0, -1, 0)).has_value());
    EXPECT_EQ(terrain.GetChunkPositionByPlayerPosition(VECTOR2<double, double>(-0.25, 63.9)), V2(-64, 0));
    EXPECT_EQ(terrain.GetChunkPositionByPlayerPosition(VECTOR2<double, double>(0.0, 64.0)), V2(0, 64));
    EXPECT_EQ(terrain.ChunkPositionToTerrainBigChunkPosition(V2(-64, 575)), V2(-512, 512));
    EXPECT_TRUE(terrain.IsBlockPositionValid(V3(-5, 4095, 9)));
    EXPECT_FALSE(terrain.IsBlockPositionValid(V3(-5, 4096, 9)));
    EXPECT_EQ(terrain.GetVectorBetweenBlockPositions(V3(1, 2, 3), V3(-1, 10, 5)), V3(-2, 8, 2));

    struct Case
    {
        long chunk;
        unsigned stripe;
    };
    for (Case const& c : {Case{-64, 31}, Case{1984, 31}, Case{2048, 0}, Case{0, 0}, Case{-2048, 0}, Case{64, 1}})
    {
        EXPECT_EQ(Terrain::StripeOf(c.chunk, 6), c.stripe) << c.chunk;
        EXPECT_EQ(terrain.GetChunkMutexIdentifier(V2(c.chunk, 64)), c.stripe * 32 + 1);
        EXPECT_EQ(&terrain.GetChunkBlockMutex(V2(c.chunk, 0)), &terrain.GetChunkBlockMutex(V2(c.stripe * 64, 0)));
        EXPECT_EQ(&terrain.GetChunkInitMutex(V2(0, c.chunk)), &terrain.GetChunkInitMutex(V2(0, c.stripe * 64)));
        EXPECT_EQ(&terrain.GetChunkCharacterMutex(V2(c.chunk, c.chunk)),
                  &terrain.GetChunkCharacterMutex(V2(c.stripe * 64, c.stripe * 64)));
    }
    EXPECT_NE(&terrain.GetChunkBlockMutex(V2(0, 0)), &terrain.GetChunkBlockMutex(V2(64, 0)));
    EXPECT_EQ(&terrain.GetBigChunkMutex(V2(-512, 0)), &terrain.GetBigChunkMutex(V2(31 * 512, 0)));
    EXPECT_NE(&terrain.GetBigChunkMutex(V2(-512, 0)), &terrain.GetBigChunkMutex(V2(0, 0)));
    // A block's stripe is that of its chunk: block (-1, -1) is in chunk (-64, -64).
    EXPECT_EQ(&terrain.GetChunkBlockMutexByBlockPosition(V2(-1, -1)), &terrain.GetChunkBlockMutex(V2(-64, -64)));
    EXPECT_EQ(&terrain.GetChunkInitMutexByBlockPosition(V2(127, 128)), &terrain.GetChunkInitMutex(V2(0, 64)));
    EXPECT_EQ(&terrain.GetChunkCharacterMutexByBlockPosition(V2(-129, 4096)),
              &terrain.GetChunkCharacterMutex(V2(-128, 2048)));

    // A wrapping terrain maps block positions before choosing the stripe.
    FlatTerrain wrapping(1024);
    EXPECT_EQ(&wrapping.GetChunkBlockMutexByBlockPosition(V2(-1, 0)),
              &wrapping.GetChunkBlockMutexByBlockPosition(V2(1023, 0)));
    EXPECT_EQ(wrapping.GetChunkPositionByBlockPosition(V2(-1, 0)), V2(448, 0));
}

TEST(TerrainStorage, ColumnsWithoutPhasesGetTheDefaultCombination)
{
    FlatTerrain terrain;
    Terrain::ChunkContainer_t column;
    std::vector<Terrain::TerrainPhases_t> const combinations = terrain.GetAllPhasesCombinationsValidated(column);
    ASSERT_EQ(combinations.size(), 1u);
    EXPECT_EQ(combinations[0], (Terrain::TerrainPhases_t{{{Terrain::DEFAULT_PHASE}}}));
    EXPECT_EQ(column.GetPhaseChunk({}), nullptr);
    for (auto const& phases : combinations)
        column.AddPhase(phases);
    EXPECT_EQ(column.m_PhaseContainers.size(), 1u);
    EXPECT_EQ(column.GetPhaseChunk({1, 2}), &column.m_PhaseContainers.at(0));

    terrain.m_Phases = {Terrain::TerrainPhases_t{{{5}, {1, 2}}}, Terrain::TerrainPhases_t{{{3}}}};
    EXPECT_EQ(terrain.GetAllPhasesCombinationsValidated(column).size(), 2u);
    // Combinations order list by list: {3} before {5}, {1, 2}.
    EXPECT_TRUE(terrain.m_Phases[1] < terrain.m_Phases[0]);
}

TEST(TerrainStorage, UseGuardCountsOneUsePerOptional)
{
    SharedPointer<FlatTerrain> terrain = MakeShared(new FlatTerrain());
    terrain->SetSelf(terrain);
    std::optional<guaranteed_execution> use;
    terrain->UseTerrain(use);
    EXPECT_EQ(terrain->GetUseCount(), 1);
    EXPECT_EQ(terrain.GetStrongCount(), 2);
    terrain->UseTerrain(use); // runs the guard it held first
    EXPECT_EQ(terrain->GetUseCount(), 1);
    std::optional<guaranteed_execution> other;
    terrain->UseTerrain(other);
    EXPECT_EQ(terrain->GetUseCount(), 2);
    use.reset();
    other.reset();
    EXPECT_EQ(terrain->GetUseCount(), 0);
    EXPECT_EQ(terrain.GetStrongCount(), 1);
}

TEST(TerrainStorage, ConstructionState)
{
    FlatTerrain terrain;
    EXPECT_EQ(terrain.GetWorldTick(), 1u);
    EXPECT_EQ(terrain.GetName(), "Flat_1/");
    EXPECT_EQ(terrain.GetObjectID(), 7u);
    EXPECT_TRUE(terrain.IsSolidBelow());
    EXPECT_EQ(terrain.GetLevelRange(), (std::pair<uint16_t, uint16_t>(1, 50)));
    Terrain::Initialize(42);
    EXPECT_EQ(Terrain::CurrentQuestSpawnID.load(), 42u);
    EXPECT_EQ(Terrain::gSolid, 0x20000000u);
    EXPECT_EQ(Terrain::gLiquid, 0x40000000u);
}
