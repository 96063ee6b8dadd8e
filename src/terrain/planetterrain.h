// The planet kind of terrain: a block world that wraps in x at the planet's circumference, with
// the planet's seeds, base temperature, possible biomes and level range.
//
// Until planet generation lands the world is a stand-in: solid blocks below `GROUND_HEIGHT`, air
// above. The possible-biome table is kept by reference: the caller guarantees that it outlives the
// terrain (the planet-type tables live for the whole run). Everything here is set in the
// constructor and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "terrain/terrain.h"
#include "universe/spaceobject.h"

class PlanetTerrain : public Terrain
{
public:
    // Block height below which the stand-in generation is solid.
    static constexpr long GROUND_HEIGHT = 64;

    PlanetTerrain(std::vector<unsigned int> const& seeds, uint32_t width, uint32_t temperature,
                  std::string const& folder, VECTOR3<long, long, long> const& sector, uint64_t objectId,
                  Planet::PossibleBiomes_t const& possibleBiomes, uint16_t minLevel, uint16_t maxLevel);
    ~PlanetTerrain() override;

    // Loads or builds the static noise caches under "data/cache"; the result is not examined.
    static void InitializeStatic();

    uint8_t GetType() const override { return 0; }
    std::vector<MovementStep_t> GetTakeOffSequence(VECTOR3<double, double, double> const& from,
                                                   VECTOR3<double, double, double> const& to) const override;
    std::vector<MovementStep_t> GetLandingSequence(VECTOR3<double, double, double> const& from,
                                                   VECTOR3<double, double, double> const& to) const override;
    bool AllowLeavingVehicleThatHasTakenOff() const override { return false; }
    bool HasVehicleTakeOffCost() const override { return true; }
    bool CheckForTransition(VECTOR3<double, double, double> const& position, bool flag) const override;
    double CheckForIntersection(UniversePositionHighPrecision_t const& from,
                                UniversePositionHighPrecision_t const& to) const override;
    // x wraps into [0, width) blocks; a width of 0 does not wrap.
    VECTOR2<long, long> BlockPositionToTerrainBlockPosition(VECTOR2<long, long> const& p) const override;
    VECTOR3<long, long, long> BlockPositionToTerrainBlockPosition(VECTOR3<long, long, long> const& p) const override;
    VECTOR3<double, double, double> PositionToTerrainPosition(VECTOR3<double, double, double> const& p) const override;
    // The shorter way round in x.
    VECTOR3<double, double, double> GetVectorBetweenPositions(VECTOR3<double, double, double> const& from,
                                                              VECTOR3<double, double, double> const& to) const override;
    VECTOR2<long, long> GetVectorBetweenBlockPositions(VECTOR2<long, long> const& from,
                                                       VECTOR2<long, long> const& to) const override;
    std::pair<uint16_t, uint16_t> GetLevelRange() const override;
    void GenerateBigChunkContainer(BigChunkContainer_t* bigChunk, QueueThreadMemory_t& memory,
                                   unsigned char flags) override;
    float GetGravity() const override { return 10.0f; }
    VECTOR2<long, long> ChunkPositionToTerrainChunkPosition(VECTOR2<long, long> const& p) const override;
    void GenerateChunkContainer(ChunkContainer_t& column, std::array<BigChunkContainer_t*, 9> const& bigChunks,
                                QueueThreadMemory_t& memory, TerrainThreadMemory_t& scratch,
                                VECTOR2<long, long> const& position, unsigned char mode) override;
    unsigned char GetGenerateBigChunkContainerNumSteps() const override { return 5; }
    // The stand-in world needs no preparation of neighbouring big chunks.
    unsigned char GetGenerateBigChunkContainerSize(BigChunkContainer_t const* const* bigChunks) const override;
    void GenerateBigChunkContainer(BigChunkContainer_t* const* near, BigChunkContainer_t* const* far,
                                   QueueThreadMemory_t& memory, unsigned char flags, unsigned char step) override;
    bool GenerateFullChunk(QueueThreadMemory_t& memory, TerrainThreadMemory_t& scratch, FullChunk_t& chunk,
                           VECTOR3<long, long, long> const& position, ChunkContainer_t& column,
                           uint64_t phaseContainer, bool belowIsOpen) override;
    void OnBlockUpdate(PhaseChunkContainer_t& container, Chunk_t& chunk, Cell_t const& cell,
                       BlockDataType const& oldValue, BlockDataType const& newValue) override;
    void OnRemoveBigChunk(VECTOR2<long, long> const& position) override;
    std::vector<NPCSpawnDesc> GetNpcSpawnDescs(ChunkContainer_t const& column) const override;
    std::vector<GeneratedModel_t> GetGeneratedModels(ChunkContainer_t const& column) const override;
    std::vector<TerrainPhases_t> GetAllPhasesCombinations(ChunkContainer_t const& column) const override;
    // Level = the lowest level, range = highest minus lowest (at most 255).
    void GetNpcLevel(ChunkContainer_t const& column, VECTOR3<long, long, long> const& position, unsigned char& level,
                     unsigned char& levelRange) const override;

    std::vector<unsigned int> const& GetSeeds() const { return m_Seeds; }
    uint32_t GetWidth() const { return m_Width; }
    uint32_t GetTemperature() const { return m_Temperature; }
    Planet::PossibleBiomes_t const& GetPossibleBiomes() const { return m_PossibleBiomes; }
    // minimum | maximum << 16.
    uint32_t GetPackedLevelRange() const { return m_LevelRange; }

private:
    long WrapX(long x) const;

    std::vector<unsigned int> m_Seeds;
    uint32_t m_Width;
    uint32_t m_Temperature;
    Planet::PossibleBiomes_t const& m_PossibleBiomes;
    uint32_t m_LevelRange;
};
