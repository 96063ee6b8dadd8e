// Caves carved into generation buffers, the cave-noise table they sample, ores and the
// model-variation queue.
#include <algorithm>
#include <cmath>

#include "server/jobmanager.h"
#include "terrain/perlin.h"
#include "terrain/terrain.h"
#include "terrain/terrain_jobs.h"
#include "common/angles.h"

namespace {

constexpr double OCTAVE_STEP = 0.17453292519943295; // ten degrees
constexpr double NOISE_WEIGHT = 0.0029296875;       // 0.75 / 256
constexpr uint32_t MARKS = Terrain::MODEL_BIT | Terrain::PROTECTED_BIT;

bool IsFullCover(uint32_t v) { return (v & Terrain::CATEGORY_MASK) == Terrain::COVER && ((v >> 5) & 0xF) == 15; }
bool IsPartialCover(uint32_t v) { return (v & Terrain::CATEGORY_MASK) == Terrain::COVER && ((v >> 5) & 0xF) != 15; }

} // namespace

uint8_t Terrain::CaveNoiseValue(unsigned x, unsigned y, unsigned z, PerlinNoise6D const& noise)
{
    double const phiX = (double(x) + 0.5) / 128.0 * TWO_PI;
    double const phiY = (double(y) + 0.5) / 128.0 * TWO_PI;
    double const phiZ = (double(z) + 0.5) / 128.0 * TWO_PI;
    double sum = 0;
    for (int k = 0; k < noise.GetOctaves(); ++k)
    {
        double const step = double(k) * OCTAVE_STEP;
        double const psiX = phiX + step, psiY = phiY + step, psiZ = phiZ + step;
        double point[6] = {std::cos(psiZ), std::sin(psiZ), std::cos(psiY), std::sin(psiY), std::cos(psiX), std::sin(psiX)};
        sum += noise.perlin_noise_6D(point, k);
    }
    double const v = (sum + 0.5) * 382.5;
    if (v >= 255.0)
        return 255;
    if (!(v > 0.0))
        return 0; // also NaN
    return static_cast<uint8_t>(std::round(v));
}

void Terrain::GenerateCaveNoise(unsigned first, unsigned end, PerlinNoise6D const& noise)
{
    GenerateCaveNoise(first, end, noise, CaveNoiseData);
}

void Terrain::GenerateCaveNoise(unsigned first, unsigned end, PerlinNoise6D const& noise, uint8_t* table)
{
    for (unsigned x = first; x < end && x < 128; ++x)
        for (unsigned y = 0; y < 128; ++y)
            for (unsigned z = 0; z < 128; ++z)
                table[std::size_t(x) * 16384 + y * 128 + z] = CaveNoiseValue(x, y, z, noise);
}

void Terrain::SetCave(FullChunk_t& chunk, VECTOR3<long, long, long> const& chunkPosition,
                      VECTOR3<double, double, double> const& centre, VECTOR3<float, float, float> const& radii,
                      BlockDataType fill, std::function<BlockDataType(unsigned char, unsigned char)> const& levelValue,
                      int16_t level) const
{
    VECTOR3<double, double, double> const origin(double(chunkPosition.x), double(chunkPosition.y),
                                                 double(chunkPosition.z));
    VECTOR3<double, double, double> const d = GetVectorBetweenPositions(origin, centre);
    double const r[3] = {radii.x, radii.y, radii.z};
    double const dv[3] = {d.x, d.y, d.z};
    long start[3], end[3];
    for (int a = 0; a < 3; ++a)
    {
        double const lo = std::floor((dv[a] - r[a]) * 2), hi = std::ceil((dv[a] + r[a]) * 2);
        // Clamp in floating point first: a far centre must not overflow the conversion.
        start[a] = long(std::clamp(lo, a == 1 ? -1.0 : 0.0, 128.0));
        end[a] = long(std::clamp(hi, -1.0, 128.0));
    }
    if (!(start[0] < end[0]) || !(r[0] > 0) || !(r[1] > 0) || !(r[2] > 0))
        return;

    // The value a carved cell (or a partial cover above one) takes at block height y.
    auto carvedValue = [&](uint32_t old, long y, unsigned char x, unsigned char z) {
        uint32_t chosen = y < level ? fill.m_Value : y == level ? levelValue(x, z).m_Value : gAir;
        return (chosen & ~MARKS) | (old & MARKS);
    };
    auto cube = [](double t) { t = std::fabs(t); return t * t * t; };

    for (long x = start[0]; x < end[0]; ++x)
        for (long y = start[1]; y < end[1]; ++y)
            for (long z = start[2]; z < end[2]; ++z)
            {
                double const tx = (dv[0] - (double(x) + 0.5) * 0.5) / r[0];
                double const ty = (dv[1] - (double(y) + 0.5) * 0.5) / r[1];
                double const tz = (dv[2] - (double(z) + 0.5) * 0.5) / r[2];
                // Floor modulo: the layer below the chunk (y = -1) reads the table's top row.
                uint8_t const n = CaveNoiseData[std::size_t(x) * 16384 + std::size_t(y & 127) * 128 + std::size_t(z)];
                if (cube(tx) + cube(ty) + cube(tz) + double(n) * NOISE_WEIGHT > 1.0)
                    continue;
                unsigned char const cx = static_cast<unsigned char>(x), cz = static_cast<unsigned char>(z);
                if (y >= 0)
                {
                    BlockDataType& block = chunk.At(unsigned(x), unsigned(y), unsigned(z));
                    if ((block.m_Value & CATEGORY_MASK) != SOLID && !IsFullCover(block.m_Value))
                        continue;
                    block.m_Value = carvedValue(block.m_Value, y, cx, cz);
                    chunk.m_CaveCells.insert(Cell_t(cx, static_cast<unsigned char>(y), cz));
                    if (y == 127)
                        continue;
                }
                // The cell above a carved cell (or above an inside cell just below the chunk).
                long const above = y + 1;
                Cell_t const cell(cx, static_cast<unsigned char>(above), cz);
                BlockDataType& up = chunk.At(unsigned(x), unsigned(above), unsigned(z));
                if (IsPartialCover(up.m_Value))
                    up.m_Value = carvedValue(up.m_Value, above, cx, cz);
                chunk.RemovePlants(cell, true);
                chunk.m_PlantBlockedCells.insert(cell);
                VECTOR3<long, long, long> const block(chunkPosition.x * 2 + x, chunkPosition.y * 2 + above,
                                                      chunkPosition.z * 2 + z);
                // Placed models standing there go when they are replaceable; the others stay.
                std::size_t skip = 0;
                for (;;)
                {
                    auto range = chunk.m_ModelCells.equal_range(cell);
                    auto it = range.first;
                    for (std::size_t i = 0; i < skip && it != range.second; ++i)
                        ++it;
                    if (it == range.second)
                        break;
                    TerrainModelPosition_t const origin = it->second.GetModelPosition(this, block);
                    std::size_t const before = chunk.m_ModelCells.count(cell);
                    // An entry that stays (not replaceable, or no model found) is stepped over.
                    if (!chunk.RemoveModelOnlyReplaceable(origin, &it) || chunk.m_ModelCells.count(cell) >= before)
                        ++skip;
                }
            }
}

void Terrain::PhaseChunkContainer_t::AddToModelVariationQueue(Terrain const& terrain, BlockPosition_t const& position)
{
    BlockPosition_t const p = terrain.BlockPositionToTerrainBlockPosition(position);
    if (m_Chunks[0].m_Column == nullptr)
        return;
    VECTOR2<long, long> const column = terrain.ChunkPositionToTerrainChunkPosition(
        VECTOR2<long, long>((p.x >> 7) << 6, (p.z >> 7) << 6));
    if (!(column == terrain.ChunkPositionToTerrainChunkPosition(m_Chunks[0].m_Column->m_Position)))
        return;
    if (m_ModelVariationQueued.insert(p).second)
        m_ModelVariationQueue.push_back(p);
}

void Terrain::QueueProcessingOfModelVariationUpdate(ChunkContainer_t& column)
{
    uint8_t expected = 0;
    if (!column.m_ModelVariationJobQueued.compare_exchange_strong(expected, 1))
        return;
    SharedPointer<Terrain> const self = m_Self.GetShared();
    if (!self)
    {
        // The terrain is going away: no job may run against it.
        column.m_ModelVariationJobQueued.store(0);
        return;
    }
    JobManager::AddNewJob(QUEUE_PRIORITY_1, MakeShared<QueueJob>(new ProcessModelVariationQueueJob(
                                                self, column.m_Position, column.m_Instance)));
}

void Terrain::ProcessModelVariationUpdate(std::pair<VECTOR2<long, long>, uint64_t> const& key)
{
    // Until models re-evaluate their variations here, the queued positions are dropped; the byte
    // is cleared under the column's block stripe so that later positions start a new job.
    LOCK stripe(GetChunkBlockMutex(key.first));
    ChunkContainer_t* column = nullptr;
    {
        SHAREDLOCK lock(m_ChunkMapMutex);
        auto const found = m_Chunks.find(key);
        if (found != m_Chunks.end())
            column = &found->second;
    }
    if (column != nullptr)
    {
        for (auto& [id, part] : column->m_PhaseContainers)
        {
            part.m_ModelVariationQueue.clear();
            part.m_ModelVariationQueued.clear();
        }
        column->m_ModelVariationJobQueued.store(0);
    }
}

std::map<Terrain::Cell_t, uint8_t> const& Terrain::FullChunk_t::GetOres()
{
    if (!m_OresGenerated)
    {
        m_OresGenerated = true;
        m_Ores.clear();
        if (m_Terrain != nullptr)
            const_cast<Terrain*>(m_Terrain)->GenerateOres(m_BigChunk, *this, m_Position, m_Ores, {}, 1.0);
    }
    return m_Ores;
}

std::map<Terrain::Cell_t, uint8_t> Terrain::FullChunk_t::GetOres(
    std::function<long(VECTOR2<long, long> const&)> const& height, double factor) const
{
    std::map<Cell_t, uint8_t> ores;
    if (m_Terrain != nullptr)
        const_cast<Terrain*>(m_Terrain)->GenerateOres(m_BigChunk, const_cast<FullChunk_t&>(*this), m_Position, ores,
                                                      height, factor);
    return ores;
}
