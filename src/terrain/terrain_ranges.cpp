// Column-level services over loaded terrain: visiting a box of blocks, queueing block updates and
// finding the point of interest behind a teleporter block.
#include "terrain/terrain.h"

#include <algorithm>

void Terrain::ForBlocksDo(VECTOR3<long, long, long> const& from, VECTOR3<long, long, long> const& to, bool create,
                          std::set<uint64_t> const&, uint64_t instance, ForBlocksVisit_t const& visit)
{
    if (from.x >= to.x || from.z >= to.z || from.y >= to.y)
        return;
    BlockDataType const solid(gSolid), air(gAir);
    BlockDataType const below = m_SolidBelow ? solid : air;
    for (long cx = from.x >> 7; cx <= (to.x - 1) >> 7; ++cx)
        for (long cz = from.z >> 7; cz <= (to.z - 1) >> 7; ++cz)
        {
            VECTOR2<long, long> const position = ChunkPositionToTerrainChunkPosition(VECTOR2<long, long>(cx * 64, cz * 64));
            std::unique_ptr<Lockable> lock;
            ChunkContainer_t* const column =
                GetChunkContainer(position, create, true, &lock, EChunkContainerLock::BlocksShared, instance);
            PhaseChunkContainer_t* const part = column != nullptr ? column->GetPhaseChunk(std::set<uint64_t>()) : nullptr;
            long const x0 = std::max(from.x, cx * 128), x1 = std::min(to.x, cx * 128 + 128);
            long const z0 = std::max(from.z, cz * 128), z1 = std::min(to.z, cz * 128 + 128);
            for (long x = x0; x < x1; ++x)
                for (long z = z0; z < z1; ++z)
                    for (long y = from.y; y < to.y; ++y)
                    {
                        VECTOR3<long, long, long> const block(x, y, z);
                        if (y < 0)
                        {
                            visit(EGetBlockResult::Block, block, &below, nullptr);
                            continue;
                        }
                        if (y >= COLUMN_HEIGHT)
                        {
                            visit(EGetBlockResult::Block, block, &air, nullptr);
                            continue;
                        }
                        if (part == nullptr)
                        {
                            visit(EGetBlockResult::NoData, block, nullptr, nullptr);
                            continue;
                        }
                        if (!IsBlockPositionValid(block))
                        {
                            visit(EGetBlockResult::Block, block, &solid, nullptr);
                            continue;
                        }
                        Chunk_t const& chunk = part->m_Chunks[std::size_t(y / 128)];
                        Cell_t const cell(static_cast<unsigned char>(x & 127), static_cast<unsigned char>(y & 127),
                                          static_cast<unsigned char>(z & 127));
                        BlockDataType const* const value = GetBlock(chunk, cell).first;
                        if (value == nullptr)
                        {
                            visit(EGetBlockResult::NoData, block, nullptr, nullptr);
                            continue;
                        }
                        BlockDataType const copy = *value;
                        auto const [first, last] = chunk.m_ModelCells.equal_range(cell);
                        if ((copy.m_Value & MODEL_BIT) == 0 || first == last)
                        {
                            visit(EGetBlockResult::Block, block, &copy, nullptr);
                            continue;
                        }
                        for (auto entry = first; entry != last; ++entry)
                        {
                            ModelInfo_t const info{entry->second.GetModelPosition(this, block),
                                                   entry->second.GetModel(this, part, block)};
                            visit(EGetBlockResult::Model, block, &copy, &info);
                        }
                    }
        }
}

void Terrain::AddBlockToUpdateQueue(VECTOR3<long, long, long> const& block, uint64_t phasePart, uint64_t instance)
{
    if (!IsBlockPositionValid(block))
        return;
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* const column = GetChunkContainerByBlockPosition(
        VECTOR2<long, long>(block.x, block.z), true, true, &lock, EChunkContainerLock::BlocksExclusive, instance);
    if (column == nullptr)
        return;
    Cell_t const cell(static_cast<unsigned char>(block.x & 127), static_cast<unsigned char>(block.y & 127),
                      static_cast<unsigned char>(block.z & 127));
    std::size_t const chunk = std::size_t(block.y / 128);
    for (auto& [id, part] : column->m_PhaseContainers)
        if (phasePart == ~0ull || id == phasePart)
            part.m_Chunks[chunk].m_BlockUpdateQueue.insert(cell);
}

SharedPointer<Terrain::PointOfInterest_t> Terrain::GetPoIFromTeleporter(VECTOR3<long, long, long> const& block,
                                                                        uint64_t instance)
{
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* const column = GetChunkContainerByBlockPosition(
        VECTOR2<long, long>(block.x, block.z), true, true, &lock, EChunkContainerLock::BlocksShared, instance);
    if (column == nullptr || !column->m_KindData)
        return SharedPointer<PointOfInterest_t>();
    return column->m_KindData->GetPoIFromTeleporter(*this, block);
}

int16_t Terrain::GetMaxBlockHeight(VECTOR2<long, long> const& corner, VECTOR2<long, long> const& size,
                                   std::set<uint64_t> const& phases, uint64_t instance, bool includeLiquids, bool)
{
    return AccumulateBlockHeight(corner, size, phases, instance, includeLiquids, false);
}

int16_t Terrain::GetMinBlockHeight(VECTOR2<long, long> const& corner, VECTOR2<long, long> const& size,
                                   std::set<uint64_t> const& phases, uint64_t instance, bool includeLiquids, bool)
{
    return AccumulateBlockHeight(corner, size, phases, instance, includeLiquids, true);
}

int16_t Terrain::AccumulateBlockHeight(VECTOR2<long, long> const& corner, VECTOR2<long, long> const& size,
                                       std::set<uint64_t> const& phases, uint64_t instance, bool includeLiquids,
                                       bool minimum)
{
    constexpr unsigned int skyTop = PhaseChunkContainer_t::TOP_LEVEL;
    // Over no block column: -1 for the minimum, 0 for the maximum.
    uint32_t accumulator = minimum ? 0xFFFFFFFFu : 0u;
    long const endX = corner.x + size.x, endZ = corner.z + size.z;
    if (size.x > 0 && size.z > 0)
        for (long cx = corner.x >> 7; cx <= (endX - 1) >> 7; ++cx)
            for (long cz = corner.z >> 7; cz <= (endZ - 1) >> 7; ++cz)
            {
                VECTOR2<long, long> const position =
                    ChunkPositionToTerrainChunkPosition(VECTOR2<long, long>(cx * 64, cz * 64));
                std::unique_ptr<Lockable> lock;
                ChunkContainer_t* const column =
                    GetChunkContainer(position, true, true, &lock, EChunkContainerLock::BlocksShared, instance);
                PhaseChunkContainer_t* const part = column != nullptr ? column->GetPhaseChunk(phases) : nullptr;
                if (part == nullptr)
                    continue;
                long const x0 = std::max(corner.x, cx * 128), x1 = std::min(endX, cx * 128 + 128);
                long const z0 = std::max(corner.z, cz * 128), z1 = std::min(endZ, cz * 128 + 128);
                for (long x = x0; x < x1; ++x)
                    for (long z = z0; z < z1; ++z)
                    {
                        VECTOR2<unsigned char, unsigned char> const cell((unsigned char)(x & 127),
                                                                         (unsigned char)(z & 127));
                        // The surface is the bottom of the free interval that reaches the sky.
                        uint32_t surface = skyTop + 1;
                        std::vector<PhaseChunkContainer_t::Interval_t> const open =
                            part->FindInPathfindingGrid(cell, skyTop, skyTop);
                        if (!open.empty() && open.back().second >= skyTop && open.back().first <= skyTop)
                            surface = open.back().first;
                        if (includeLiquids && surface <= skyTop)
                            for (PhaseChunkContainer_t::SpecialPathFindingGrid_t const& entry :
                                 part->FindInSpecialPathfindingGrid(cell, surface, skyTop))
                                if ((entry.m_LiquidValue & 1) != 0 && entry.m_MaxLevel >= surface)
                                    surface = std::max(surface, entry.m_MaxLevel + 1);
                        accumulator = minimum ? std::min(accumulator, surface) : std::max(accumulator, surface);
                    }
            }
    return static_cast<int16_t>(static_cast<uint16_t>(accumulator >> 4));
}
