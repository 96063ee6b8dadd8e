#include "terrain/planetterrain.h"

#include <algorithm>
#include <cmath>

namespace
{
long WrapInto(long value, long width)
{
    if (width <= 0)
        return value;
    long const r = value % width;
    return r < 0 ? r + width : r;
}

double WrapInto(double value, double width)
{
    if (!(width > 0.0))
        return value;
    double const r = std::fmod(value, width);
    return r < 0.0 ? r + width : r;
}

// The shorter signed way from 0 to d on a ring of the width.
template <typename T>
T ShortestOnRing(T d, T width)
{
    if (!(width > T(0)))
        return d;
    d = WrapInto(d, width);
    return d * 2 > width ? d - width : d;
}
} // namespace

void PlanetTerrain::InitializeStatic() {}

PlanetTerrain::PlanetTerrain(std::vector<unsigned int> const& seeds, uint32_t width, uint32_t temperature,
                             std::string const& folder, VECTOR3<long, long, long> const& sector, uint64_t objectId,
                             Planet::PossibleBiomes_t const& possibleBiomes, uint16_t minLevel, uint16_t maxLevel)
    : Terrain(folder, sector, objectId, true), m_Seeds(seeds), m_Width(width), m_Temperature(temperature),
      m_PossibleBiomes(possibleBiomes), m_LevelRange(uint32_t(minLevel) | uint32_t(maxLevel) << 16)
{
}

PlanetTerrain::~PlanetTerrain() = default;

long PlanetTerrain::WrapX(long x) const
{
    return WrapInto(x, long(m_Width));
}

std::vector<Terrain::MovementStep_t> PlanetTerrain::GetTakeOffSequence(VECTOR3<double, double, double> const&,
                                                                       VECTOR3<double, double, double> const&) const
{
    return {};
}

std::vector<Terrain::MovementStep_t> PlanetTerrain::GetLandingSequence(VECTOR3<double, double, double> const&,
                                                                       VECTOR3<double, double, double> const&) const
{
    return {};
}

bool PlanetTerrain::CheckForTransition(VECTOR3<double, double, double> const&, bool) const
{
    return false;
}

double PlanetTerrain::CheckForIntersection(UniversePositionHighPrecision_t const&,
                                           UniversePositionHighPrecision_t const&) const
{
    return 0.0;
}

VECTOR2<long, long> PlanetTerrain::BlockPositionToTerrainBlockPosition(VECTOR2<long, long> const& p) const
{
    return VECTOR2<long, long>(WrapX(p.x), p.z);
}

VECTOR3<long, long, long> PlanetTerrain::BlockPositionToTerrainBlockPosition(VECTOR3<long, long, long> const& p) const
{
    return VECTOR3<long, long, long>(WrapX(p.x), p.y, p.z);
}

VECTOR3<double, double, double> PlanetTerrain::PositionToTerrainPosition(VECTOR3<double, double, double> const& p) const
{
    return VECTOR3<double, double, double>(WrapInto(p.x, double(m_Width) * 0.5), p.y, p.z);
}

VECTOR3<double, double, double> PlanetTerrain::GetVectorBetweenPositions(VECTOR3<double, double, double> const& from,
                                                                         VECTOR3<double, double, double> const& to) const
{
    VECTOR3<double, double, double> v = to - from;
    v.x = ShortestOnRing(v.x, double(m_Width) * 0.5);
    return v;
}

VECTOR2<long, long> PlanetTerrain::GetVectorBetweenBlockPositions(VECTOR2<long, long> const& from,
                                                                  VECTOR2<long, long> const& to) const
{
    VECTOR2<long, long> v = to - from;
    v.x = ShortestOnRing(v.x, long(m_Width));
    return v;
}

std::pair<uint16_t, uint16_t> PlanetTerrain::GetLevelRange() const
{
    return {uint16_t(m_LevelRange & 0xFFFF), uint16_t(m_LevelRange >> 16)};
}

void PlanetTerrain::GenerateBigChunkContainer(BigChunkContainer_t*, QueueThreadMemory_t&, unsigned char) {}

VECTOR2<long, long> PlanetTerrain::ChunkPositionToTerrainChunkPosition(VECTOR2<long, long> const& p) const
{
    // Chunk positions are world units (half a block), so the ring is width / 2 units.
    return VECTOR2<long, long>(WrapInto(p.x, long(m_Width / 2)), p.z);
}

void PlanetTerrain::GenerateChunkContainer(ChunkContainer_t&, std::array<BigChunkContainer_t*, 9> const&,
                                           QueueThreadMemory_t&, TerrainThreadMemory_t&, VECTOR2<long, long> const&,
                                           unsigned char)
{
}

unsigned char PlanetTerrain::GetGenerateBigChunkContainerSize(BigChunkContainer_t const* const*) const
{
    return 1;
}

void PlanetTerrain::GenerateBigChunkContainer(BigChunkContainer_t* const*, BigChunkContainer_t* const*,
                                              QueueThreadMemory_t&, unsigned char, unsigned char)
{
}

bool PlanetTerrain::GenerateFullChunk(QueueThreadMemory_t&, TerrainThreadMemory_t&, FullChunk_t& chunk,
                                      VECTOR3<long, long, long> const& position, ChunkContainer_t&, uint64_t, bool)
{
    long const bottom = position.y * 2;
    for (unsigned x = 0; x < 128; ++x)
        for (unsigned y = 0; y < 128; ++y)
        {
            BlockDataType const value(bottom + long(y) < GROUND_HEIGHT ? gSolid : gAir);
            for (unsigned z = 0; z < 128; ++z)
                chunk.At(x, y, z) = value;
        }
    // Only the chunk that holds the ground is not uniform.
    return GROUND_HEIGHT > bottom && GROUND_HEIGHT < bottom + 128;
}

void PlanetTerrain::OnBlockUpdate(PhaseChunkContainer_t&, Chunk_t&, Cell_t const&, BlockDataType const&,
                                  BlockDataType const&)
{
}

void PlanetTerrain::OnRemoveBigChunk(VECTOR2<long, long> const&) {}

std::vector<Terrain::NPCSpawnDesc> PlanetTerrain::GetNpcSpawnDescs(ChunkContainer_t const&) const
{
    return {};
}

std::vector<Terrain::GeneratedModel_t> PlanetTerrain::GetGeneratedModels(ChunkContainer_t const&) const
{
    return {};
}

std::vector<Terrain::TerrainPhases_t> PlanetTerrain::GetAllPhasesCombinations(ChunkContainer_t const&) const
{
    return {};
}

void PlanetTerrain::GetNpcLevel(ChunkContainer_t const&, VECTOR3<long, long, long> const&, unsigned char& level,
                                unsigned char& levelRange) const
{
    unsigned const low = m_LevelRange & 0xFFFF;
    unsigned const high = m_LevelRange >> 16;
    level = static_cast<unsigned char>(std::min(low, 255u));
    levelRange = static_cast<unsigned char>(high > low ? std::min(high - low, 255u) : 0u);
}
