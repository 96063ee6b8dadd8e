// Queueing of model-variation work after a terrain change: the changed position and the
// footprints of the models covering it, spread over the columns those footprints reach.
#include <set>

#include "server/jobmanager.h"
#include "terrain/terrain.h"

namespace
{
// Queues the cell in every phase container of its column; the caller holds the column's block stripe.
void QueueVariationCellLocked(Terrain& terrain, VECTOR2<long, long> const& columnPosition, uint64_t instance,
                              Terrain::BlockPosition_t const& cell)
{
    Terrain::ChunkContainer_t* column =
        terrain.GetChunkContainer(columnPosition, false, true, nullptr, Terrain::EChunkContainerLock::None, instance);
    if (column == nullptr)
        return;
    for (auto& [id, part] : column->m_PhaseContainers)
        part.AddToModelVariationQueue(terrain, cell);
}
} // namespace

void Terrain::PhaseChunkContainer_t::AddToModelVariationQueueModifiedTerrain(Terrain& terrain,
                                                                             BlockPosition_t const& position)
{
    AddToModelVariationQueue(terrain, position);
    BlockPosition_t const p = terrain.BlockPositionToTerrainBlockPosition(position);
    ChunkContainer_t const* own = m_Chunks[0].m_Column;
    if (p.y < 0 || p.y > 4095 || own == nullptr || p.y >= COLUMN_HEIGHT)
        return;
    Chunk_t const& chunk = m_Chunks[std::size_t(p.y >> 7)];
    Cell_t const cell(static_cast<unsigned char>(p.x & 127), static_cast<unsigned char>(p.y & 127),
                      static_cast<unsigned char>(p.z & 127));
    BlockDataType const* value = GetBlock(chunk, cell).first;
    if (value == nullptr || (value->m_Value & MODEL_BIT) == 0)
        return;
    // The footprint cells of every model covering the position that lie in other columns.
    std::set<std::pair<VECTOR2<long, long>, BlockPosition_t>> others;
    auto [from, to] = chunk.m_ModelCells.equal_range(cell);
    for (auto it = from; it != to; ++it)
    {
        if (it->second.IsCompact())
            continue;
        TerrainModelPosition_t const origin = it->second.GetModelPosition(&terrain, p);
        ModelDesc_t const model = it->second.GetModel(&terrain, this, p);
        VECTOR3<long, long, long> const size = model.GetModelSizeInBlocks();
        for (long i = 0; i < size.x; ++i)
            for (long k = 0; k < size.z; ++k)
            {
                BlockPosition_t const c =
                    terrain.BlockPositionToTerrainBlockPosition(BlockPosition_t(origin.x + i, origin.y, origin.z + k));
                VECTOR2<long, long> const columnPosition((c.x >> 7) << 6, (c.z >> 7) << 6);
                if (!(columnPosition == own->m_Position))
                    others.emplace(columnPosition, c);
            }
    }
    uint64_t const instance = own->m_Instance;
    for (auto const& [columnPosition, c] : others)
    {
        // This thread holds a block stripe already: other stripes only by single attempts,
        // else a job does it later.
        LOCK attempt(terrain.GetChunkBlockMutex(columnPosition), 0);
        if (attempt.IsHeld())
        {
            QueueVariationCellLocked(terrain, columnPosition, instance, c);
            continue;
        }
        SharedPointer<Terrain> const self = terrain.m_Self.GetShared();
        if (!self)
            continue;
        VECTOR2<long, long> const where = columnPosition;
        BlockPosition_t const at = c;
        JobManager::AddNewJob(QUEUE_PRIORITY_1, MakeShared<QueueJob>(new QueueJobLambda([self, where, at, instance] {
                                  LOCK stripe(self->GetChunkBlockMutex(where), INFINITE);
                                  QueueVariationCellLocked(*self, where, instance, at);
                              })));
    }
}

void Terrain::QueueModelVariationAroundFootprint(std::set<VECTOR2<long, long>> const& columns, uint64_t instance,
                                                 BlockPosition_t const& origin, VECTOR3<long, long, long> const& size)
{
    for (VECTOR2<long, long> const& position : columns)
    {
        ChunkContainer_t* column = FindColumnLocked(position, instance);
        if (column == nullptr)
            continue;
        for (auto& [id, part] : column->m_PhaseContainers)
            for (long x = origin.x - 1; x <= origin.x + size.x; ++x)
                for (long y = origin.y - 1; y <= origin.y + size.y; ++y)
                    for (long z = origin.z - 1; z <= origin.z + size.z; ++z)
                    {
                        BlockPosition_t const cell = BlockPositionToTerrainBlockPosition(BlockPosition_t(x, y, z));
                        if (GetChunkPositionByBlockPosition(VECTOR2<long, long>(cell.x, cell.z)) == position)
                            part.AddToModelVariationQueueModifiedTerrain(*this, cell);
                    }
        QueueProcessingOfModelVariationUpdate(*column);
    }
}
