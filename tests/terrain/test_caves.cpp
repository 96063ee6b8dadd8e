// Cave-noise table (computed once per test run and shared) and caves carved into generation
// buffers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "flat_terrain.h"
#include "server/jobmanager.h"
#include "terrain/perlin.h"
#include "terrain/terrain.h"

namespace {

constexpr uint32_t ROCK = Terrain::SOLID | 1;
constexpr uint32_t FILL = Terrain::LIQUID | 2;
constexpr uint32_t TOP = Terrain::COVER | (3u << 5) | 1;

struct Noise
{
    Noise() : m_Rng(7), m_Perlin(m_Rng), m_Noise(8, 1.0, 6.0, 6.0, 6.0, 6.0, 6.0, 6.0, &m_Perlin) {}
    std::mt19937 m_Rng;
    Perlin6D m_Perlin;
    PerlinNoise6D m_Noise;
};

TEST(CaveNoise, SlicesPerThreadCount)
{
    using Slices = std::vector<std::pair<unsigned, unsigned>>;
    EXPECT_EQ(Terrain::CaveNoiseSlices(3), (Slices{{0, 42}, {42, 84}, {84, 128}}));
    EXPECT_EQ(Terrain::CaveNoiseSlices(1), (Slices{{0, 128}}));
    EXPECT_EQ(Terrain::CaveNoiseSlices(0), (Slices{{0, 128}})); // unknown count: one thread
    EXPECT_EQ(Terrain::CaveNoiseSlices(8).back(), (std::pair<unsigned, unsigned>(112, 128)));
    EXPECT_EQ(Terrain::CaveNoiseSlices(500).size(), 128u);
    EXPECT_EQ(Terrain::CaveNoiseSlices(100).back(), (std::pair<unsigned, unsigned>(99, 128)));
}

// The whole table is computed once (eight threads) and checked in one test, so that a run of the
// tests computes it once: the slices at the borders of the 1- and 3-thread splits, computed alone
// on this thread, equal it; one cell equals the formula written out here; and a whole, current
// cache file is read instead of computing.
TEST(CaveNoise, SameTableWhateverTheThreadsAndReadFromTheCache)
{
    std::vector<uint8_t> table(128 * 128 * 128);
    Terrain::ComputeCaveNoise(table.data(), 8);
    Noise const noise;
    std::vector<uint8_t> own(table.size(), 0);
    for (auto const& [first, end] : Terrain::CaveNoiseSlices(3))
    {
        Terrain::GenerateCaveNoise(first, first + 1, noise.m_Noise, own.data());
        Terrain::GenerateCaveNoise(end - 1, end, noise.m_Noise, own.data());
    }
    for (unsigned x : {0u, 41u, 42u, 83u, 84u, 127u})
        EXPECT_EQ(std::memcmp(own.data() + x * 16384, table.data() + x * 16384, 16384), 0) << "slice " << x;
    // Values spread over the byte range.
    std::vector<unsigned> histogram(256);
    for (uint8_t v : table)
        ++histogram[v];
    unsigned used = 0;
    for (unsigned c : histogram)
        used += c != 0;
    EXPECT_GT(used, 100u);
    double sum = 0;
    for (int k = 0; k < 8; ++k)
    {
        double const a = (3 + 0.5) / 128 * 6.283185307179586 + k * 0.17453292519943295;
        double const b = (5 + 0.5) / 128 * 6.283185307179586 + k * 0.17453292519943295;
        double const c = (7 + 0.5) / 128 * 6.283185307179586 + k * 0.17453292519943295;
        double p[6] = {std::cos(c), std::sin(c), std::cos(b), std::sin(b), std::cos(a), std::sin(a)};
        sum += noise.m_Noise.perlin_noise_6D(p, k);
    }
    double const v = (sum + 0.5) * 382.5;
    uint8_t const expected = v >= 255 ? 255 : v <= 0 ? 0 : uint8_t(std::lround(v));
    EXPECT_EQ(table[3 * 16384 + 5 * 128 + 7], expected);

    char pattern[] = "/tmp/vs_cave_cache_XXXXXX";
    std::string const folder = mkdtemp(pattern);
    std::string const path = folder + "/cave_noise";
    {
        std::ofstream out(path, std::ios::binary);
        char const header[4] = {0, 0, 0, 0};
        out.write(header, 4);
        out.write(reinterpret_cast<char const*>(table.data()), std::streamsize(table.size()));
    }
    std::memset(Terrain::CaveNoiseData, 0, sizeof Terrain::CaveNoiseData);
    EXPECT_TRUE(Terrain::LoadOrComputeCaveNoise(path, 8));
    EXPECT_EQ(std::memcmp(Terrain::CaveNoiseData, table.data(), table.size()), 0);

    // Damaged caches are refused with their reason (the start-up then recomputes and replaces
    // them; the system test shows that).
    std::string const whole(reinterpret_cast<char const*>(table.data()), table.size());
    struct Damage
    {
        char const* name;
        std::string bytes;
        char const* reason;
    } const damages[] = {
        {"version", std::string("\0\0\0\1", 4) + whole, "version 1 instead of 0"},
        {"short", std::string(4, '\0') + whole.substr(0, 1000), "size 1004 bytes"},
        {"long", std::string(4, '\0') + whole + "x", "size 2097157 bytes"},
        {"cells", std::string(4, '\0') + std::string(whole.size(), '\x7F'), "differ"},
        {"one sampled cell", std::string(4, '\0') + whole.substr(0, 64 * 16384 + 77) +
                                 char(whole[64 * 16384 + 77] ^ 1) + whole.substr(64 * 16384 + 78),
         "differ"},
    };
    std::vector<uint8_t> scratch(table.size());
    for (Damage const& d : damages)
    {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << d.bytes;
        }
        std::string const reason = Terrain::ReadCaveNoiseCache(path, scratch.data());
        EXPECT_NE(reason.find(d.reason), std::string::npos) << d.name << ": " << reason;
    }
    std::remove(path.c_str());
    EXPECT_EQ(Terrain::ReadCaveNoiseCache(path, scratch.data()), "missing");
    rmdir(folder.c_str());
}

class Caves : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Chunk.Fill(Terrain::BlockDataType(ROCK));
        m_Chunk.m_Terrain = &m_Terrain;
        std::memset(Terrain::CaveNoiseData, 0, sizeof Terrain::CaveNoiseData);
    }
    // A cave round the centre of cell (c, c, c) of the chunk at the origin.
    void Carve(double cell, float radius, int16_t level)
    {
        double const centre = (cell + 0.5) * 0.5;
        m_Terrain.SetCave(m_Chunk, VECTOR3<long, long, long>(0, 0, 0), VECTOR3<double, double, double>(centre, centre, centre),
                          VECTOR3<float, float, float>(radius, radius, radius), Terrain::BlockDataType(FILL),
                          [](unsigned char, unsigned char) { return Terrain::BlockDataType(TOP); }, level);
    }
    bool Carved(unsigned x, unsigned y, unsigned z) const { return m_Chunk.At(x, y, z).m_Value != ROCK; }

    FlatTerrain m_Terrain;
    Terrain::FullChunk_t m_Chunk;
};

TEST_F(Caves, NoiseShrinksTheCave)
{
    struct Case
    {
        uint8_t noise;
        int dx, dy, dz;
        bool carved;
    } const cases[] = {
        // radius 1 world unit = 2 cells: |t| = 0.5 per cell step, sum of cubes + noise * 0.0029296875 <= 1
        {0, 0, 0, 0, true},   {0, 2, 0, 0, true},   {0, 1, 1, 1, true},    {0, 2, 1, 0, false},
        {255, 1, 0, 0, true}, {255, 1, 1, 0, true}, {255, 1, 1, 1, false}, {255, 2, 0, 0, false},
    };
    for (Case const& c : cases)
    {
        SetUp();
        std::memset(Terrain::CaveNoiseData, c.noise, sizeof Terrain::CaveNoiseData);
        Carve(20, 1.0f, -100); // everything carved becomes air
        EXPECT_EQ(Carved(20 + c.dx, 20 + c.dy, 20 + c.dz), c.carved)
            << int(c.noise) << " at " << c.dx << "," << c.dy << "," << c.dz;
        if (Carved(20, 20, 20))
        {
            EXPECT_EQ(m_Chunk.At(20, 20, 20).m_Value, 0u);
        }
    }
}

TEST_F(Caves, LevelChoosesFillTopOrAir)
{
    Carve(20, 1.5f, 20);
    EXPECT_EQ(m_Chunk.At(20, 18, 20).m_Value, FILL);
    EXPECT_EQ(m_Chunk.At(20, 20, 20).m_Value, TOP);
    EXPECT_EQ(m_Chunk.At(20, 22, 20).m_Value, 0u);
    EXPECT_TRUE(m_Chunk.m_CaveCells.count(Terrain::Cell_t(20, 20, 20)));
    // Level below the cave: all air; above it: all fill.
    SetUp();
    Carve(20, 1.5f, -5);
    EXPECT_EQ(m_Chunk.At(20, 18, 20).m_Value, 0u);
    SetUp();
    Carve(20, 1.5f, 100);
    EXPECT_EQ(m_Chunk.At(20, 22, 20).m_Value, FILL);
}

TEST_F(Caves, OnlySolidBlocksAndFullCoversAreCarvedKeepingTheirMarks)
{
    m_Chunk.At(20, 20, 20) = Terrain::BlockDataType(Terrain::TRANSPARENT | 1);
    m_Chunk.At(21, 20, 20) = Terrain::BlockDataType(Terrain::LIQUID | 1);
    m_Chunk.At(19, 20, 20) = Terrain::BlockDataType(Terrain::COVER | (14u << 5));
    m_Chunk.At(19, 19, 20) = Terrain::BlockDataType(Terrain::TRANSPARENT | 1); // nothing carved below it
    m_Chunk.At(20, 21, 20) = Terrain::BlockDataType(Terrain::COVER | (15u << 5));
    m_Chunk.At(20, 19, 20) = Terrain::BlockDataType(ROCK | Terrain::PROTECTED_BIT | Terrain::MODEL_BIT);
    Carve(20, 1.0f, -100);
    EXPECT_EQ(m_Chunk.At(20, 20, 20).m_Value, Terrain::TRANSPARENT | 1);
    EXPECT_EQ(m_Chunk.At(21, 20, 20).m_Value, Terrain::LIQUID | 1);
    EXPECT_EQ(m_Chunk.At(19, 20, 20).m_Value, Terrain::COVER | (14u << 5));
    EXPECT_EQ(m_Chunk.At(20, 21, 20).m_Value, 0u);
    EXPECT_EQ(m_Chunk.At(20, 19, 20).m_Value, Terrain::PROTECTED_BIT | Terrain::MODEL_BIT);
}

// The layer below the chunk (y = -1) is tested against the table's top row (y & 127 = 127), never
// outside the table; its blocks are not touched, but a partial cover right above an inside cell
// is replaced.
TEST_F(Caves, LayerBelowTheChunkReadsTheTopRowOfTheTable)
{
    std::memset(Terrain::CaveNoiseData, 255, sizeof Terrain::CaveNoiseData);
    for (unsigned z = 0; z < 128; ++z)
        Terrain::CaveNoiseData[1 * 16384 + 127 * 128 + z] = 0; // slice x = 1 only
    m_Chunk.At(1, 0, 4) = Terrain::BlockDataType(Terrain::COVER | (5u << 5));
    m_Chunk.At(0, 0, 4) = Terrain::BlockDataType(Terrain::COVER | (5u << 5));
    // Centre just below the chunk at cell (1, -1, 4); radius 0.5 world units (one cell).
    m_Terrain.SetCave(m_Chunk, VECTOR3<long, long, long>(0, 0, 0), VECTOR3<double, double, double>(0.75, -0.25, 2.25),
                      VECTOR3<float, float, float>(0.5f, 0.6f, 0.5f), Terrain::BlockDataType(FILL),
                      [](unsigned char, unsigned char) { return Terrain::BlockDataType(TOP); }, -1);
    EXPECT_EQ(m_Chunk.At(1, 0, 4).m_Value, 0u) << "the cover above the inside cell at y = -1 goes";
    EXPECT_TRUE(m_Chunk.m_PlantBlockedCells.count(Terrain::Cell_t(1, 0, 4)));
    EXPECT_EQ(m_Chunk.At(0, 0, 4).m_Value, Terrain::COVER | (5u << 5)) << "noise 255 keeps (0, -1, 4) outside";
    EXPECT_TRUE(m_Chunk.m_CaveCells.empty());
}

TEST_F(Caves, BoxOutsideTheChunkChangesNothing)
{
    m_Terrain.SetCave(m_Chunk, VECTOR3<long, long, long>(0, 0, 0), VECTOR3<double, double, double>(-5, 10, 10),
                      VECTOR3<float, float, float>(2, 2, 2), Terrain::BlockDataType(FILL),
                      [](unsigned char, unsigned char) { return Terrain::BlockDataType(TOP); }, 0);
    m_Terrain.SetCave(m_Chunk, VECTOR3<long, long, long>(0, 0, 0), VECTOR3<double, double, double>(1e300, 10, 10),
                      VECTOR3<float, float, float>(2, 2, 2), Terrain::BlockDataType(FILL),
                      [](unsigned char, unsigned char) { return Terrain::BlockDataType(TOP); }, 0);
    EXPECT_TRUE(m_Chunk.m_CaveCells.empty());
    EXPECT_EQ(m_Chunk.At(0, 20, 20).m_Value, ROCK);
}

class OreTerrain : public FlatTerrain
{
public:
    void GenerateOres(BigChunkContainer_t*, FullChunk_t&, VECTOR3<long, long, long> const&,
                      std::map<Cell_t, uint8_t>& ores, std::function<long(VECTOR2<long, long> const&)> const&,
                      double factor) override
    {
        ++m_Calls;
        ores[Cell_t(1, 2, 3)] = static_cast<uint8_t>(factor * 4);
    }
    int m_Calls = 0;
};

TEST(Ores, AskedOncePerBuffer)
{
    OreTerrain terrain;
    Terrain::FullChunk_t chunk;
    chunk.m_Terrain = &terrain;
    auto const& first = chunk.GetOres();
    auto const& second = chunk.GetOres();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(terrain.m_Calls, 1);
    EXPECT_EQ(first.at(Terrain::Cell_t(1, 2, 3)), 4);
    // The form with a factor builds its own map.
    auto const other = chunk.GetOres({}, 2.0);
    EXPECT_EQ(other.at(Terrain::Cell_t(1, 2, 3)), 8);
    EXPECT_EQ(chunk.GetOres().at(Terrain::Cell_t(1, 2, 3)), 4);
    EXPECT_EQ(terrain.m_Calls, 2);
}

TEST(ModelVariationQueue, PositionsOnceAndOneJobPerColumn)
{
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain(256));
    terrain->SetSelf(terrain);
    Terrain::ChunkContainer_t column;
    column.m_Position = {64, -64};
    Terrain::PhaseChunkContainer_t& part = column.AddPhase(Terrain::TerrainPhases_t{});
    part.AddToModelVariationQueue(*terrain, {130, 5, -100});
    part.AddToModelVariationQueue(*terrain, {130, 5, -100});
    part.AddToModelVariationQueue(*terrain, {130 + 256, 5, -100}); // wraps onto the same block
    part.AddToModelVariationQueue(*terrain, {131, 6, -100});
    part.AddToModelVariationQueue(*terrain, {0, 5, -100});          // another column
    EXPECT_EQ(part.m_ModelVariationQueue.size(), 2u);
    EXPECT_EQ(part.m_ModelVariationQueue.front(), (Terrain::BlockPosition_t(130, 5, -100)));

    size_t const before = JobManager::GetQueuedCount(QUEUE_PRIORITY_1);
    terrain->QueueProcessingOfModelVariationUpdate(column);
    terrain->QueueProcessingOfModelVariationUpdate(column);
    EXPECT_EQ(JobManager::GetQueuedCount(QUEUE_PRIORITY_1), before + 1);
    EXPECT_EQ(column.m_ModelVariationJobQueued.load(), 1);
    // Without a terrain to hold on to, nothing is queued.
    Terrain::ChunkContainer_t orphan;
    FlatTerrain unowned;
    unowned.QueueProcessingOfModelVariationUpdate(orphan);
    EXPECT_EQ(orphan.m_ModelVariationJobQueued.load(), 0);
    EXPECT_EQ(JobManager::GetQueuedCount(QUEUE_PRIORITY_1), before + 1);
}

} // namespace
