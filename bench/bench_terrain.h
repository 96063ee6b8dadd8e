// A terrain for benchmarks: rock below block height 64 (32 units), air above, no models, spawns
// or phases of its own. Columns are completed on first use through `GetChunkContainer`.
#pragma once

#include <array>
#include <vector>

#include "terrain/terrain.h"

class BenchTerrain : public Terrain
{
public:
    BenchTerrain() : Terrain("Bench_1/", VECTOR3<long, long, long>(0, 0, 0), 1, true) {}
    uint8_t GetType() const override { return 0; }
    std::vector<MovementStep_t> GetTakeOffSequence(VECTOR3<double, double, double> const&,
                                                   VECTOR3<double, double, double> const&) const override
    {
        return {};
    }
    std::vector<MovementStep_t> GetLandingSequence(VECTOR3<double, double, double> const&,
                                                   VECTOR3<double, double, double> const&) const override
    {
        return {};
    }
    bool AllowLeavingVehicleThatHasTakenOff() const override { return true; }
    bool HasVehicleTakeOffCost() const override { return false; }
    bool CheckForTransition(VECTOR3<double, double, double> const&, bool) const override { return false; }
    double CheckForIntersection(UniversePositionHighPrecision_t const&, UniversePositionHighPrecision_t const&) const override
    {
        return 0;
    }
    void GenerateBigChunkContainer(BigChunkContainer_t*, QueueThreadMemory_t&, unsigned char) override {}
    float GetGravity() const override { return 10; }
    void GenerateChunkContainer(ChunkContainer_t&, std::array<BigChunkContainer_t*, 9> const&, QueueThreadMemory_t&,
                                TerrainThreadMemory_t&, VECTOR2<long, long> const&, unsigned char) override
    {
    }
    unsigned char GetGenerateBigChunkContainerNumSteps() const override { return 0; }
    unsigned char GetGenerateBigChunkContainerSize(BigChunkContainer_t const* const*) const override { return 0; }
    void GenerateBigChunkContainer(BigChunkContainer_t* const*, BigChunkContainer_t* const*, QueueThreadMemory_t&,
                                   unsigned char, unsigned char) override
    {
    }
    bool GenerateFullChunk(QueueThreadMemory_t&, TerrainThreadMemory_t&, FullChunk_t& chunk,
                           VECTOR3<long, long, long> const& position, ChunkContainer_t&, uint64_t, bool) override
    {
        long const bottom = position.y * 2;
        for (unsigned x = 0; x < 128; ++x)
            for (unsigned y = 0; y < 128; ++y)
                for (unsigned z = 0; z < 128; ++z)
                    chunk.At(x, y, z) = bottom + long(y) < 64 ? BlockDataType(SOLID | 1) : BlockDataType(0);
        return bottom < 64 && bottom + 128 > 64;
    }
    void OnBlockUpdate(PhaseChunkContainer_t&, Chunk_t&, Cell_t const&, BlockDataType const&, BlockDataType const&) override {}
    void OnRemoveBigChunk(VECTOR2<long, long> const&) override {}
    std::vector<NPCSpawnDesc> GetNpcSpawnDescs(ChunkContainer_t const&) const override { return {}; }
    std::vector<GeneratedModel_t> GetGeneratedModels(ChunkContainer_t const&) const override { return {}; }
    std::vector<TerrainPhases_t> GetAllPhasesCombinations(ChunkContainer_t const&) const override { return {}; }
    void GetNpcLevel(ChunkContainer_t const&, VECTOR3<long, long, long> const&, unsigned char& level,
                     unsigned char& range) const override
    {
        level = 1;
        range = 0;
    }
};

