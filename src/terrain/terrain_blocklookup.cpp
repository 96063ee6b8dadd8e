// Block look-ups under the column's lock: the chunk of a block position and one block with the
// models that cover it.
#include "terrain/terrain.h"

Terrain::Chunk_t* Terrain::GetChunkByBlockPosition(VECTOR3<long, long, long> const& block, bool create, bool complete,
                                                   std::unique_ptr<Lockable>* lockOutput, EChunkContainerLock kind,
                                                   std::set<uint64_t> const& phases, uint64_t instance)
{
    if (block.y < 0 || block.y >= COLUMN_HEIGHT)
    {
        if (lockOutput != nullptr)
            lockOutput->reset();
        return nullptr;
    }
    VECTOR2<long, long> const mapped = BlockPositionToTerrainBlockPosition(VECTOR2<long, long>(block.x, block.z));
    VECTOR2<long, long> const columnPosition((mapped.x >> 7) * 64, (mapped.z >> 7) * 64);
    ChunkContainer_t* const column = GetChunkContainer(columnPosition, create, complete, lockOutput, kind, instance);
    if (column == nullptr)
    {
        // No column: the caller is left holding nothing.
        if (lockOutput != nullptr)
            lockOutput->reset();
        return nullptr;
    }
    PhaseChunkContainer_t* const part = column->GetPhaseChunk(phases);
    if (part == nullptr)
        return nullptr;
    return &part->m_Chunks[std::size_t(block.y / 128)];
}

uint32_t Terrain::GetBlock(TerrainModelPosition_t const& position, BlockDataType& out, ModelInfo_t* infos,
                           unsigned& count, std::unique_ptr<Lockable>* lockOutput, EChunkContainerLock kind,
                           GetBlockRepeat_t& repeat)
{
    unsigned const capacity = count;
    count = 0;
    if (position.y < 0)
    {
        out = BlockDataType(m_SolidBelow ? gSolid : gAir);
        return uint32_t(EGetBlockResult::Block);
    }
    if (position.y >= COLUMN_HEIGHT)
    {
        out = BlockDataType(gAir);
        return uint32_t(EGetBlockResult::Block);
    }
    VECTOR2<long, long> const mapped = BlockPositionToTerrainBlockPosition(VECTOR2<long, long>(position.x, position.z));
    long const columnX = (mapped.x >> 7) * 64, columnZ = (mapped.z >> 7) * 64;
    Chunk_t* chunk = nullptr;
    if (kind == EChunkContainerLock::None && repeat.m_Chunk != nullptr && repeat.m_ColumnX == columnX &&
        repeat.m_ColumnZ == columnZ && repeat.m_Chunk->m_PhaseContainer != nullptr)
    {
        chunk = &repeat.m_Chunk->m_PhaseContainer->m_Chunks[std::size_t(position.y / 128)];
        if (lockOutput != nullptr)
            lockOutput->reset();
    }
    else
    {
        static std::set<uint64_t> const noPhases;
        chunk = GetChunkByBlockPosition(VECTOR3<long, long, long>(position.x, position.y, position.z), repeat.m_Create,
                                        true, lockOutput, kind, repeat.m_Phases ? *repeat.m_Phases : noPhases,
                                        repeat.m_Instance);
        repeat.m_Chunk = chunk;
        if (chunk == nullptr)
            return uint32_t(EGetBlockResult::NoData);
    }
    repeat.m_ColumnX = columnX;
    repeat.m_ColumnZ = columnZ;
    Cell_t const cell(static_cast<unsigned char>(mapped.x & 127), static_cast<unsigned char>(position.y & 127),
                      static_cast<unsigned char>(mapped.z & 127));
    BlockDataType const* const value = GetBlock(*chunk, cell).first;
    if (value == nullptr)
        return uint32_t(EGetBlockResult::NoData);
    out = *value;
    if (infos == nullptr || (out.m_Value & MODEL_BIT) == 0)
        return uint32_t(EGetBlockResult::Block);
    VECTOR3<long, long, long> const block(mapped.x, position.y, mapped.z);
    auto const [first, last] = chunk->m_ModelCells.equal_range(cell);
    for (auto entry = first; entry != last; ++entry)
    {
        if (position.layer != ~0u && entry->second.m_Layer != position.layer)
            continue;
        if (count < capacity)
        {
            ModelInfo_t& info = infos[count];
            info.m_Cell = entry->second;
            info.m_Model = entry->second.GetModel(this, chunk->m_PhaseContainer, block);
            info.m_Position = entry->second.GetModelPosition(this, block);
            info.m_Position.layer = entry->second.m_Layer;
        }
        ++count;
    }
    return uint32_t(count != 0 ? EGetBlockResult::Model : EGetBlockResult::Block);
}
