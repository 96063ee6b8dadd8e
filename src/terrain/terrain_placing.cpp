// Models and plants placed by edits in a loaded, complete column: the footprint's cells get
// model-cell entries (offset form for a described model, compact form for a plant) and the model
// mark in every phase part; a described model is kept in the column's saved table and in every
// part. The column's viewers then receive the new model with the flags each of them sees.
#include <map>
#include <set>
#include <utility>

#include "characters/player.h"
#include "content/items.h"
#include "content/model.h"
#include "network/network.h"
#include "terrain/terrain.h"
#include "terrain/terrainnetworkpackets.h"

namespace
{
// One cell of a footprint: the block (mapped into the terrain) and its model-cell word.
struct PlacingCell_t
{
    Terrain::BlockPosition_t m_Block;
    uint32_t m_Word = 0;
};

VECTOR2<long, long> PlacingColumnOf(VECTOR3<long, long, long> const& block)
{
    return VECTOR2<long, long>((block.x >> 7) << 6, (block.z >> 7) << 6);
}

Terrain::Cell_t PlacingCellOf(VECTOR3<long, long, long> const& block)
{
    return Terrain::Cell_t(static_cast<unsigned char>(block.x & 127), static_cast<unsigned char>(block.y & 127),
                           static_cast<unsigned char>(block.z & 127));
}
} // namespace

bool Terrain::PlaceModel(TerrainModelPosition_t const& position, SharedPointer<AnimatedModel> const& model,
                         SharedPointer<ItemModel const> const& itemModel, uint64_t flags, uint64_t itemId,
                         std::vector<uint8_t> const* data, uint64_t instance, bool sendToViewers, bool placeFlag,
                         ModelDesc_t::QuestInfo_t const* questInformation, bool temporary)
{
    BlockPosition_t const origin = BlockPositionToTerrainBlockPosition(BlockPosition_t(position.x, position.y, position.z));
    if (origin.y < 0 || origin.y >= COLUMN_HEIGHT || !IsBlockPositionValid(origin))
        return false;
    uint8_t const layer = position.layer == 0xFFFFFFFFu ? 0 : uint8_t(position.layer);
    if (position.layer != 0xFFFFFFFFu && position.layer > 0xFF)
        return false;

    // The footprint. Offsets travel in one byte per axis, heights in one byte.
    bool const compact = !model;
    std::vector<PlacingCell_t> cells;
    if (!compact)
    {
        if (!itemModel)
            return false;
        VECTOR3<long, long, long> const size = ModelDesc_t::GetModelSizeInBlocks(model, flags);
        if (size.x < 1 || size.y < 1 || size.z < 1 || size.x > 255 || size.y > 255 || size.z > 255)
            return false;
        for (long dx = 0; dx < size.x; ++dx)
            for (long dy = 0; dy < size.y; ++dy)
                for (long dz = 0; dz < size.z; ++dz)
                    cells.push_back({BlockPositionToTerrainBlockPosition(
                                         BlockPosition_t(origin.x + dx, origin.y + dy, origin.z + dz)),
                                     uint32_t(dz + 256 * dy + 65536 * dx)});
    }
    else
    {
        SharedPointer<Item const> const plant = ItemManager::GetItem(itemId);
        if (!plant || plant->GetType() != Item::TYPE_PLANT || (flags & ModelDesc_t::FLAG_COMPACT) == 0)
            return false;
        long const height = long((flags >> 24) & 0xFF) + 1;
        uint32_t const word = uint32_t((flags & 0xFFF) << 8) | uint32_t(((flags >> 24) & 0xFF) << 20) |
                              ModelDataType::COMPACT;
        for (long dy = 0; dy < height; ++dy)
            cells.push_back({BlockPosition_t(origin.x, origin.y + dy, origin.z), word | uint32_t(dy)});
    }
    // A placement stays inside the column's height; its footprint may reach into other columns.
    std::set<VECTOR2<long, long>> footprintColumns;
    for (PlacingCell_t const& c : cells)
    {
        if (c.m_Block.y < 0 || c.m_Block.y >= COLUMN_HEIGHT || !IsBlockPositionValid(c.m_Block))
            return false;
        footprintColumns.insert(PlacingColumnOf(c.m_Block));
    }
    VECTOR3<long, long, long> const size =
        compact ? VECTOR3<long, long, long>(1, long(cells.size()), 1) : ModelDesc_t::GetModelSizeInBlocks(model, flags);
    // The footprint with a margin of one cell: its columns are locked, and its cells queued for
    // model variation.
    std::set<VECTOR2<long, long>> marginColumns;
    for (long x = origin.x - 1; x <= origin.x + size.x; ++x)
        for (long z = origin.z - 1; z <= origin.z + size.z; ++z)
            marginColumns.insert(
                PlacingColumnOf(BlockPositionToTerrainBlockPosition(BlockPosition_t(x, origin.y, z))));
    for (VECTOR2<long, long> const& position : footprintColumns)
        if (GetChunkContainer(position, true, true, nullptr, EChunkContainerLock::None, instance) == nullptr)
            return false;

    TerrainModelPosition_t key;
    key.x = origin.x;
    key.y = int32_t(origin.y);
    key.z = origin.z;
    key.layer = layer;
    std::optional<ModelDesc_t> description;
    if (!compact && questInformation != nullptr)
        description.emplace(model, itemModel, flags, ModelDesc_t::QuestInfo_t(*questInformation),
                            ModelDesc_t::SOURCE_EDIT, data ? *data : std::vector<uint8_t>());
    else if (!compact)
        description.emplace(model, itemModel, flags, ModelDesc_t::SOURCE_EDIT, data ? *data : std::vector<uint8_t>());

    std::vector<SharedPointer<Player_t>> viewers;
    {
        std::set<MutexBase*> initStripes, blockStripes;
        std::set<SharedMutex*> characterStripes;
        for (VECTOR2<long, long> const& position : marginColumns)
        {
            initStripes.insert(&GetChunkInitMutex(position));
            blockStripes.insert(&GetChunkBlockMutex(position));
            characterStripes.insert(&GetChunkCharacterMutex(position));
        }
        MULTILOCK inits(std::vector<MutexBase*>(initStripes.begin(), initStripes.end()), INFINITE);
        MULTILOCK blocks(std::vector<MutexBase*>(blockStripes.begin(), blockStripes.end()), INFINITE);
        SHAREDMULTILOCK characters(std::vector<SharedMutex*>(characterStripes.begin(), characterStripes.end()),
                                   INFINITE);
        std::map<VECTOR2<long, long>, ChunkContainer_t*> columns;
        for (VECTOR2<long, long> const& position : footprintColumns)
        {
            ChunkContainer_t* column = FindColumnLocked(position, instance);
            if (column == nullptr || column->m_PhaseContainers.empty())
                return false;
            columns[position] = column;
            if (description && column->m_Models.count(key) != 0)
                return false;
        }
        // Every part must have air without a model or a protection mark in every cell; a cell
        // that holds another model's entry refuses whatever index was asked for, so no model is
        // left with a partly overwritten footprint.
        for (PlacingCell_t const& c : cells)
        {
            ChunkContainer_t* column = columns.at(PlacingColumnOf(c.m_Block));
            for (auto& [id, part] : column->m_PhaseContainers)
            {
                if (description && part.m_Models.count(key) != 0)
                    return false;
                Chunk_t const& chunk = part.m_Chunks[std::size_t(c.m_Block.y >> 7)];
                Cell_t const cell = PlacingCellOf(c.m_Block);
                uint32_t const value = GetBlock(chunk, cell).first->m_Value;
                if ((value & (CATEGORY_MASK | MODEL_BIT | PROTECTED_BIT)) != 0 || chunk.m_ModelCells.count(cell) != 0)
                    return false;
            }
        }
        for (PlacingCell_t const& c : cells)
        {
            ChunkContainer_t* column = columns.at(PlacingColumnOf(c.m_Block));
            std::size_t const index = std::size_t(c.m_Block.y >> 7);
            Cell_t const cell = PlacingCellOf(c.m_Block);
            ModelDataType entry;
            entry.m_CellWord = c.m_Word;
            entry.m_Layer = layer;
            SetModelBlock(column->m_ChunkParts[index].m_ModelCells, cell, entry);
            for (auto& [id, part] : column->m_PhaseContainers)
            {
                Chunk_t& chunk = part.m_Chunks[index];
                SetModelBlock(chunk.m_ModelCells, cell, entry);
                SetModelBlock(chunk.m_PhaseModelCells, cell, entry);
                unsigned char const slot = GetHorizontalChunkPosition(cell);
                if (!chunk.IsExpanded(slot))
                    chunk.ExpandSlot(slot);
                BlockDataType& value = *GetBlock(chunk, cell).first;
                value.m_Value |= MODEL_BIT;
                EditedBlock_t const record{value.m_Value,
                                           {uint8_t(cell.x + 1), uint8_t(cell.y + 1), uint8_t(cell.z + 1)},
                                           {1, 1, 1}};
                if (!temporary)
                    chunk.m_OwnEdits.push_back(record);
                chunk.m_CombinedEdits.push_back(record);
                std::vector<ModelDataType> here;
                auto [from, to] = chunk.m_ModelCells.equal_range(cell);
                for (auto it = from; it != to; ++it)
                    here.push_back(it->second);
                part.UpdatePathFindingGrid(*this, ColumnCell_t(cell.x, static_cast<unsigned short>(c.m_Block.y), cell.z),
                                           value, here.data(), here.size());
            }
        }
        if (description)
            for (auto const& [position, column] : columns)
            {
                if (!temporary)
                    column->m_Models.emplace(key, *description);
                for (auto& [id, part] : column->m_PhaseContainers)
                {
                    part.m_Models.emplace(key, *description);
                    if (!temporary)
                        part.m_Models2.emplace(key, *description);
                }
            }
        // Model variation over the footprint and its margin, each column queued once.
        QueueModelVariationAroundFootprint(marginColumns, instance, origin, size);
        if (sendToViewers)
        {
            std::set<Player_t*> seen;
            for (auto const& [position, column] : columns)
                for (WeakPointer<Player_t> const& weak : column->m_Viewers)
                    if (SharedPointer<Player_t> viewer = weak.GetShared())
                        if (seen.insert(viewer.Get()).second)
                            viewers.push_back(std::move(viewer));
        }
    }

    ModelDesc_t const sent = description ? *description
                                         : ModelDesc_t(SharedPointer<AnimatedModel>(), SharedPointer<ItemModel const>(),
                                                       flags, ModelDesc_t::SOURCE_EDIT, {});
    for (SharedPointer<Player_t> const& viewer : viewers)
    {
        SharedPointer<NetworkPacketUpdateModelSend> packet =
            MakeShared(new NetworkPacketUpdateModelSend(NetworkPacketID(viewer, ~0ul), viewer));
        packet->m_Terrain = TerrainAddress_t(GetSector(), GetObjectID());
        packet->m_Position = key;
        packet->m_ItemID = itemModel ? itemModel->GetID() : itemId;
        packet->m_Flags = NetworkPacketUpdateModelSend::GetModelFlags(GetSector(), GetObjectID(), origin, sent, *viewer,
                                                                     placeFlag);
        packet->m_Edit = 1; // a model given for a selector of 255 or less
        packet->m_Data = sent.m_AdditionalDataBytes;
        NetworkClass::SendPacketToClient(SharedPointer<NetworkPacket>(packet), viewer, ENetworkPriority_5);
    }
    return true;
}
