// Terrains of space objects: the shared base and the station kind.
#include "terrain/specialterrains.h"

SpaceObjectTerrain::SpaceObjectTerrain(std::string const& folder, VECTOR3<long, long, long> const& sector,
                                       uint64_t objectId)
    : Terrain(folder, sector, objectId, false)
{
}

SpaceObjectTerrain::~SpaceObjectTerrain() = default;

std::vector<Terrain::MovementStep_t> SpaceObjectTerrain::GetTakeOffSequence(VECTOR3<double, double, double> const&,
                                                                            VECTOR3<double, double, double> const&) const
{
    return {};
}

std::vector<Terrain::MovementStep_t> SpaceObjectTerrain::GetLandingSequence(VECTOR3<double, double, double> const&,
                                                                            VECTOR3<double, double, double> const&) const
{
    return {};
}

bool SpaceObjectTerrain::CheckForTransition(VECTOR3<double, double, double> const&, bool) const
{
    return false;
}

double SpaceObjectTerrain::CheckForIntersection(UniversePositionHighPrecision_t const&,
                                                UniversePositionHighPrecision_t const&) const
{
    return 0.0;
}

void SpaceObjectTerrain::GenerateBigChunkContainer(BigChunkContainer_t*, QueueThreadMemory_t&, unsigned char) {}

void SpaceObjectTerrain::GenerateChunkContainer(ChunkContainer_t&, std::array<BigChunkContainer_t*, 9> const&,
                                                QueueThreadMemory_t&, TerrainThreadMemory_t&,
                                                VECTOR2<long, long> const&, unsigned char)
{
}

void SpaceObjectTerrain::GenerateBigChunkContainer(BigChunkContainer_t* const*, BigChunkContainer_t* const*,
                                                   QueueThreadMemory_t&, unsigned char, unsigned char)
{
}

bool SpaceObjectTerrain::GenerateFullChunk(QueueThreadMemory_t&, TerrainThreadMemory_t&, FullChunk_t& chunk,
                                           VECTOR3<long, long, long> const&, ChunkContainer_t&, uint64_t, bool)
{
    chunk.Fill(BlockDataType(gAir));
    return false;
}

void SpaceObjectTerrain::OnBlockUpdate(PhaseChunkContainer_t&, Chunk_t&, Cell_t const&, BlockDataType const&,
                                       BlockDataType const&)
{
}

void SpaceObjectTerrain::OnRemoveBigChunk(VECTOR2<long, long> const&) {}

std::vector<Terrain::NPCSpawnDesc> SpaceObjectTerrain::GetNpcSpawnDescs(ChunkContainer_t const&) const
{
    return {};
}

std::vector<Terrain::GeneratedModel_t> SpaceObjectTerrain::GetGeneratedModels(ChunkContainer_t const&) const
{
    return {};
}

std::vector<Terrain::TerrainPhases_t> SpaceObjectTerrain::GetAllPhasesCombinations(ChunkContainer_t const&) const
{
    return {};
}

void SpaceObjectTerrain::GetNpcLevel(ChunkContainer_t const&, VECTOR3<long, long, long> const&, unsigned char& level,
                                     unsigned char& levelRange) const
{
    level = 1;
    levelRange = 0;
}

SpaceStationTerrain::SpaceStationTerrain(std::string const& folder, std::string const& fileName,
                                         SpaceObject::Address_t const& address,
                                         SharedPointer<SpaceStation::Type_t const> const& type)
    : SpaceObjectTerrain(folder, address.x, address.z), m_FileName(fileName), m_StationType(type)
{
}

SpaceStationTerrain::~SpaceStationTerrain() = default;
