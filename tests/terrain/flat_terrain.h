// A flat terrain kind for the terrain tests: rock up to a ground height, air above. A width other
// than 0 wraps block x into [0, width), as planets do, so that the mapped paths are exercised.
#pragma once

#include <algorithm>
#include <gtest/gtest.h>

#include "terrain/terrain.h"

class FlatTerrain : public Terrain
{
public:
    explicit FlatTerrain(long width = 0, long groundHeight = 64, bool solidBelow = true)
        : Terrain("Flat_1/", VECTOR3<long, long, long>(1, -2, 3), 7, solidBelow), m_Width(width),
          m_GroundHeight(groundHeight)
    {
    }

    uint8_t GetType() const override { return 0; }

    // Every loaded column, for tests that must drop what the columns hold (NPCs and items hold
    // their terrain, so a terrain with such columns is never freed otherwise).
    template <class F>
    void ForEachLoadedColumn(F&& f)
    {
        SHAREDLOCK registry(m_ChunkMapMutex, INFINITE);
        for (auto& entry : m_Chunks)
            f(entry.second);
    }
    // A bare column in the registry, nothing loaded or generated: for tests that only need what
    // its sets hold (the players near it, its NPCs).
    ChunkContainer_t& RegisterColumn(VECTOR2<long, long> const& position, uint64_t instance = INVALID_INSTANCE_ID)
    {
        LOCK registry(m_ChunkMapMutex, INFINITE);
        ChunkContainer_t& column = m_Chunks[std::make_pair(position, instance)];
        column.m_Position = position;
        column.m_Instance = instance;
        return column;
    }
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
    double CheckForIntersection(UniversePositionHighPrecision_t const&,
                                UniversePositionHighPrecision_t const&) const override
    {
        return 0;
    }
    VECTOR2<long, long> BlockPositionToTerrainBlockPosition(VECTOR2<long, long> const& p) const override
    {
        return VECTOR2<long, long>(Wrap(p.x), p.z);
    }
    VECTOR3<long, long, long> BlockPositionToTerrainBlockPosition(VECTOR3<long, long, long> const& p) const override
    {
        return VECTOR3<long, long, long>(Wrap(p.x), p.y, p.z);
    }
    VECTOR3<double, double, double> GetVectorBetweenPositions(VECTOR3<double, double, double> const& from,
                                                              VECTOR3<double, double, double> const& to) const override
    {
        VECTOR3<double, double, double> v = to - from;
        if (m_Width != 0)
        {
            double const w = double(m_Width) / 2; // world units
            while (v.x > w / 2)
                v.x -= w;
            while (v.x < -w / 2)
                v.x += w;
        }
        return v;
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
    // Rock (solid block 1) below the ground height, air above; false when the chunk is uniform.
    bool GenerateFullChunk(QueueThreadMemory_t&, TerrainThreadMemory_t&, FullChunk_t& chunk,
                           VECTOR3<long, long, long> const& position, ChunkContainer_t&, uint64_t, bool) override
    {
        Fill(chunk, position);
        long const bottom = position.y * 2;
        return m_GroundHeight > bottom && m_GroundHeight < bottom + 128;
    }
    void Fill(FullChunk_t& chunk, VECTOR3<long, long, long> const& position) const
    {
        long const bottom = position.y * 2;
        // One z row at a time: the z index is the innermost of the buffer.
        for (unsigned x = 0; x < 128; ++x)
            for (unsigned y = 0; y < 128; ++y)
                std::fill_n(&chunk.At(x, y, 0), 128,
                            bottom + long(y) < m_GroundHeight ? BlockDataType(SOLID | 1) : BlockDataType(0));
    }
    void OnBlockUpdate(PhaseChunkContainer_t&, Chunk_t&, Cell_t const&, BlockDataType const&,
                       BlockDataType const&) override
    {
    }
    void OnRemoveBigChunk(VECTOR2<long, long> const&) override {}
    std::vector<NPCSpawnDesc> GetNpcSpawnDescs(ChunkContainer_t const&) const override { return {}; }
    std::vector<GeneratedModel_t> GetGeneratedModels(ChunkContainer_t const&) const override { return {}; }
    std::vector<TerrainPhases_t> GetAllPhasesCombinations(ChunkContainer_t const&) const override { return m_Phases; }
    void GetNpcLevel(ChunkContainer_t const&, VECTOR3<long, long, long> const&, unsigned char& level,
                     unsigned char& range) const override
    {
        level = 1;
        range = 0;
    }

    long Wrap(long x) const
    {
        if (m_Width == 0)
            return x;
        long const r = x % m_Width;
        return r < 0 ? r + m_Width : r;
    }

    long m_Width;
    long m_GroundHeight;
    std::vector<TerrainPhases_t> m_Phases;
};
