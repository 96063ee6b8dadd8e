// Block store of a chunk column: random reads and writes, and the memory of an all-air, a layered
// and a heavily edited column, next to an OpenVDB Int32Grid holding the same values in the same
// run. Prints time and memory ratios at the end (ours / OpenVDB; below 1 is better than OpenVDB).
//
// Reads go through Terrain::GetBlock on a phase container (run lists for uniform slots, arrays
// for expanded ones); writes expand a slot first and then change its array, as block edits do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef VS_HAVE_OPENVDB
#include <openvdb/openvdb.h>
#endif

#include "terrain/terrain.h"

#include "bench_ratio.h"

namespace
{
constexpr uint32_t AIR = 0;
constexpr uint32_t ROCK = Terrain::SOLID | 1;
constexpr uint32_t DIRT = Terrain::SOLID | 2;
constexpr uint32_t GRASS = Terrain::SOLID | 3;
constexpr uint32_t WATER = Terrain::LIQUID | 1 | (15u << 5);
constexpr long GROUND = 300; // block height of the surface
constexpr int EDITS = 200000;

uint32_t Layered(long y)
{
    if (y < GROUND - 8)
        return ROCK;
    if (y < GROUND - 1)
        return DIRT;
    if (y < GROUND)
        return GRASS;
    if (y < GROUND + 4)
        return WATER;
    return AIR;
}

struct Column
{
    Terrain::ChunkContainer_t column;
    Terrain::PhaseChunkContainer_t* phase = nullptr;
#ifdef VS_HAVE_OPENVDB
    openvdb::Int32Grid::Ptr grid;
#endif
    std::vector<Terrain::ColumnCell_t> reads;  // random cells of the whole column
    std::vector<Terrain::ColumnCell_t> edited; // random cells of the edited band

    std::size_t Bytes() const
    {
        std::size_t bytes = 0;
        for (Terrain::Chunk_t const& chunk : phase->m_Chunks)
            bytes += chunk.GetBlockStoreBytes();
        return bytes;
    }

    void Write(Terrain::ColumnCell_t const& cell, uint32_t value)
    {
        Terrain::Chunk_t& chunk = phase->m_Chunks[cell.y / 128];
        Terrain::Cell_t const local(uint8_t(cell.x), uint8_t(cell.y % 128), uint8_t(cell.z));
        unsigned char const slot = Terrain::GetHorizontalChunkPosition(local);
        if (!chunk.IsExpanded(slot))
            chunk.ExpandSlot(slot);
        Terrain::GetBlock(chunk.m_FullArrays[chunk.m_ArrayIndex[slot]], local) = value;
    }
};

// kind 0: all air; 1: layered; 2: layered with EDITS random edits in a band around the surface.
std::unique_ptr<Column> Build(int kind)
{
    auto c = std::make_unique<Column>();
    c->phase = &c->column.AddPhase(Terrain::TerrainPhases_t{{{Terrain::DEFAULT_PHASE}}});
    Terrain::FullChunk_t full;
    Terrain::ThreadMemory_t memory;
#ifdef VS_HAVE_OPENVDB
    c->grid = openvdb::Int32Grid::create(0);
#endif
    for (unsigned i = 0; i < Terrain::CHUNKS_PER_COLUMN; ++i)
    {
        long const bottom = long(i) * 128;
        bool uniform = true;
        for (unsigned y = 0; y < 128; ++y)
        {
            uint32_t const v = kind == 0 ? AIR : Layered(bottom + y);
            uniform = uniform && v == (kind == 0 ? AIR : Layered(bottom));
            for (unsigned x = 0; x < 128; ++x)
                std::fill_n(&full.At(x, y, 0), 128, Terrain::BlockDataType(v));
        }
        Terrain::Chunk_t& chunk = c->phase->m_Chunks[i];
        Terrain::InitializeChunkHorizontal(chunk, memory, full, uniform);
        chunk.m_FullArrays.assign(memory.m_Arrays.begin(), memory.m_Arrays.begin() + chunk.m_ArrayCount);
        Terrain::UpdateHorizontalChunkArrayIndices(chunk);
    }
#ifdef VS_HAVE_OPENVDB
    if (kind != 0)
        for (long y = 0; y < GROUND + 4; ++y)
            c->grid->tree().fill(openvdb::CoordBBox(openvdb::Coord(0, int(y), 0), openvdb::Coord(127, int(y), 127)),
                                 int32_t(Layered(y)), true);
#endif
    std::mt19937 random(42);
    if (kind == 2)
        for (int e = 0; e < EDITS; ++e)
        {
            Terrain::ColumnCell_t const cell(uint16_t(random() % 128), uint16_t(GROUND - 64 + random() % 128),
                                             uint16_t(random() % 128));
            uint32_t const value = random() % 2 ? AIR : uint32_t(Terrain::SOLID | (random() % 64));
            c->Write(cell, value);
#ifdef VS_HAVE_OPENVDB
            c->grid->tree().setValue(openvdb::Coord(cell.x, cell.y, cell.z), int32_t(value));
#endif
        }
#ifdef VS_HAVE_OPENVDB
    c->grid->tree().prune();
#endif
    for (int i = 0; i < 1 << 16; ++i)
    {
        c->reads.emplace_back(uint16_t(random() % 128), uint16_t(random() % 4096), uint16_t(random() % 128));
        c->edited.emplace_back(uint16_t(random() % 128), uint16_t(GROUND - 64 + random() % 128), uint16_t(random() % 128));
    }
    return c;
}

Column& Get(int kind)
{
    static std::map<int, std::unique_ptr<Column>> columns;
    auto& c = columns[kind];
    if (!c)
        c = Build(kind);
    return *c;
}

void Ours_Read(benchmark::State& state, int kind, bool band)
{
    Column& c = Get(kind);
    auto const& cells = band ? c.edited : c.reads;
    std::size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : state)
    {
        sum += Terrain::GetBlock(*c.phase, cells[i++ & 0xFFFF]).first->m_Value;
    }
    benchmark::DoNotOptimize(sum);
}

void Ours_Write(benchmark::State& state, int kind)
{
    Column& c = Get(kind);
    std::size_t i = 0;
    for (auto _ : state)
    {
        c.Write(c.edited[i & 0xFFFF], uint32_t(Terrain::SOLID | (i & 63)));
        ++i;
    }
}

#ifdef VS_HAVE_OPENVDB
void Vdb_Read(benchmark::State& state, int kind, bool band)
{
    Column& c = Get(kind);
    auto const& cells = band ? c.edited : c.reads;
    auto accessor = c.grid->getConstAccessor();
    std::size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state)
    {
        Terrain::ColumnCell_t const& cell = cells[i++ & 0xFFFF];
        sum += accessor.getValue(openvdb::Coord(cell.x, cell.y, cell.z));
    }
    benchmark::DoNotOptimize(sum);
}

void Vdb_Write(benchmark::State& state, int kind)
{
    Column& c = Get(kind);
    auto accessor = c.grid->getAccessor();
    std::size_t i = 0;
    for (auto _ : state)
    {
        Terrain::ColumnCell_t const& cell = c.edited[i & 0xFFFF];
        accessor.setValue(openvdb::Coord(cell.x, cell.y, cell.z), int32_t(Terrain::SOLID | (i & 63)));
        ++i;
    }
}
#endif

} // namespace

BENCHMARK_CAPTURE(Ours_Read, Layered, 1, false);
BENCHMARK_CAPTURE(Ours_Read, EditedBand, 2, true);
BENCHMARK_CAPTURE(Ours_Write, EditedBand, 2);
#ifdef VS_HAVE_OPENVDB
BENCHMARK_CAPTURE(Vdb_Read, Layered, 1, false);
BENCHMARK_CAPTURE(Vdb_Read, EditedBand, 2, true);
BENCHMARK_CAPTURE(Vdb_Write, EditedBand, 2);
#endif

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
#ifdef VS_HAVE_OPENVDB
    openvdb::initialize();
#endif
    char const* names[] = {"all-air", "layered", "edited"};
    // Memory before the write benchmark changes the edited column.
    std::size_t ours[3] = {}, theirs[3] = {};
    for (int kind = 0; kind < 3; ++kind)
    {
        ours[kind] = Get(kind).Bytes();
#ifdef VS_HAVE_OPENVDB
        theirs[kind] = Get(kind).grid->memUsage();
#endif
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nMemory of one column (128 x 4096 x 128 blocks; edited: %d random edits in 128 layers):\n", EDITS);
    for (int kind = 0; kind < 3; ++kind)
    {
        std::printf("  %-8s ours %10zu bytes", names[kind], ours[kind]);
        if (theirs[kind] != 0)
            std::printf("   OpenVDB %10zu bytes   ours / OpenVDB %6.2f", theirs[kind], double(ours[kind]) / double(theirs[kind]));
        std::printf("\n");
    }
#ifdef VS_HAVE_OPENVDB
    std::printf("\nOurs / OpenVDB (time per operation; below 1 is faster than OpenVDB):\n");
    for (char const* pair : {"Read/Layered", "Read/EditedBand", "Write/EditedBand"})
    {
        auto const a = reporter.Times.find(std::string("Ours_") + pair);
        auto const b = reporter.Times.find(std::string("Vdb_") + pair);
        if (a != reporter.Times.end() && b != reporter.Times.end() && b->second > 0)
            std::printf("  %-18s %6.2f\n", pair, a->second / b->second);
    }
#endif
    benchmark::Shutdown();
    return 0;
}
