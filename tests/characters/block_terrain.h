// A flat terrain (rock below block height `ground`) with extra blocks placed where the test
// wants them, for physics, ray and line-of-sight tests on a real block grid. Chunks are generated
// on demand through the ordinary column code.
#pragma once

#include <map>

#include "../terrain/flat_terrain.h"

class BlockTerrain : public FlatTerrain
{
public:
    using Block = VECTOR3<long, long, long>;

    BlockTerrain(std::map<Block, uint32_t> extra, long ground) : FlatTerrain(0, ground), m_Extra(std::move(extra)) {}

    bool GenerateFullChunk(QueueThreadMemory_t& queue, TerrainThreadMemory_t& thread, FullChunk_t& chunk,
                           VECTOR3<long, long, long> const& position, ChunkContainer_t& column, uint64_t id,
                           bool belowOpen) override
    {
        bool generated = FlatTerrain::GenerateFullChunk(queue, thread, chunk, position, column, id, belowOpen);
        Block const origin(position.x * 2, position.y * 2, position.z * 2);
        for (auto const& [block, value] : m_Extra)
        {
            Block const local = block - origin;
            if (local.x < 0 || local.x >= 128 || local.y < 0 || local.y >= 128 || local.z < 0 || local.z >= 128)
                continue;
            chunk.At(unsigned(local.x), unsigned(local.y), unsigned(local.z)) = BlockDataType(value);
            generated = true;
        }
        return generated;
    }

    std::map<Block, uint32_t> m_Extra;
};
