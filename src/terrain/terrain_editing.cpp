// The terrain side of block and model edits: one block changed through the block-value rule,
// recorded in the column's edit lists and sent to the column's viewers; placed models removed or
// their description changed.
#include <algorithm>

#include "characters/droppeditem.h"
#include "characters/player.h"
#include "content/items.h"
#include "network/network.h"
#include "terrain/terrain.h"
#include "terrain/terrainnetworkpackets.h"

std::atomic<long> Terrain::EditReach{64};
std::atomic<uint32_t> Terrain::MaxEditElements{1024};

namespace
{
constexpr uint64_t PLAYER_EDIT = uint64_t(1) << 34;

VECTOR2<long, long> ColumnOf(VECTOR3<long, long, long> const& block)
{
    return VECTOR2<long, long>((block.x >> 7) << 6, (block.z >> 7) << 6);
}

Terrain::Cell_t CellOf(VECTOR3<long, long, long> const& block)
{
    return Terrain::Cell_t(static_cast<unsigned char>(block.x & 127), static_cast<unsigned char>(block.y & 127),
                           static_cast<unsigned char>(block.z & 127));
}

// The viewers of a column that are still there (the caller holds one of the column's stripes).
std::vector<SharedPointer<Player_t>> LiveViewers(Terrain::ChunkContainer_t const& column)
{
    std::vector<SharedPointer<Player_t>> players;
    for (WeakPointer<Player_t> const& weak : column.m_Viewers)
        if (SharedPointer<Player_t> player = weak.GetShared())
            players.push_back(std::move(player));
    return players;
}
} // namespace

std::optional<Terrain::BlockDataType> Terrain::GetBlockValue(BlockPosition_t const& position, uint64_t instance)
{
    BlockPosition_t const block = BlockPositionToTerrainBlockPosition(position);
    if (block.y < 0 || block.y >= COLUMN_HEIGHT)
        return std::nullopt;
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* column =
        GetChunkContainer(ColumnOf(block), false, true, &lock, EChunkContainerLock::BlocksShared, instance);
    if (column == nullptr || column->m_PhaseCombinations.empty())
        return std::nullopt;
    auto part = column->m_PhaseContainers.find(column->m_PhaseCombinations.begin()->second);
    if (part == column->m_PhaseContainers.end())
        return std::nullopt;
    Chunk_t const& chunk = part->second.m_Chunks[std::size_t(block.y >> 7)];
    BlockDataType const* value = GetBlock(chunk, CellOf(block)).first;
    if (value == nullptr)
        return std::nullopt;
    return *value;
}

bool Terrain::UpdateBlock(SharedPointer<Player_t> const& player, BlockPosition_t const& position,
                          SharedPointer<Item const> const& item, uint64_t flags, UpdateBlockRefusal_t* refusal,
                          int64_t value, uint64_t instance, uint32_t& amount, uint64_t changeKey,
                          BlockDataType* previous)
{
    BlockPosition_t const block = BlockPositionToTerrainBlockPosition(position);
    if (block.y < 0 || block.y >= COLUMN_HEIGHT || !IsBlockPositionValid(block))
        return false;
    uint32_t wanted = gAir;
    bool add = false;
    if (value >= 0)
        wanted = uint32_t(value);
    else if (item)
    {
        if (item->GetType() == Item::TYPE_BLOCK)
        {
            wanted = static_cast<ItemBlock const&>(*item).GetBlockValue();
            uint32_t const category = wanted & CATEGORY_MASK;
            if (category == LIQUID || category == COVER)
            {
                amount = std::clamp<uint32_t>(amount, 1, 16);
                wanted = (wanted & ~0x1E0u) | ((amount - 1) << 5);
                add = true;
            }
        }
        else if (item->GetType() != Item::TYPE_ORE)
            return false;
    }

    std::vector<SharedPointer<Player_t>> viewers;
    BlockDataType written;
    {
        std::unique_ptr<Lockable> lock;
        ChunkContainer_t* column =
            GetChunkContainer(ColumnOf(block), false, true, &lock, EChunkContainerLock::BlocksExclusive, instance);
        if (column == nullptr || column->m_PhaseCombinations.empty())
            return false;
        auto defaultPart = column->m_PhaseContainers.find(column->m_PhaseCombinations.begin()->second);
        if (defaultPart == column->m_PhaseContainers.end())
            return false;
        std::size_t const index = std::size_t(block.y >> 7);
        Cell_t const cell = CellOf(block);
        BlockDataType const old = *GetBlock(std::as_const(defaultPart->second.m_Chunks[index]), cell).first;
        uint32_t const oldCategory = old.m_Value & CATEGORY_MASK;
        bool const playerEdit = (flags & PLAYER_EDIT) != 0;
        if (playerEdit)
        {
            // Players change neither protected blocks nor the cells of models, remove no air and
            // place blocks only into air or onto a liquid or cover of the same kind.
            if ((old.m_Value & (PROTECTED_BIT | MODEL_BIT)) != 0)
            {
                if (refusal != nullptr)
                {
                    refusal->m_ReadValue = old;
                    refusal->m_HasReadValue = true;
                }
                return false;
            }
            bool const placing = item && item->GetType() == Item::TYPE_BLOCK;
            if (!item && oldCategory == 0)
                return false;
            if (placing && oldCategory != 0 &&
                !(add && oldCategory == (wanted & CATEGORY_MASK) && (old.m_Value & 0x1F) == (wanted & 0x1F)))
                return false;
        }
        if (add && oldCategory == (wanted & CATEGORY_MASK) && (old.m_Value & 0x1F) == (wanted & 0x1F))
        {
            // Stacking onto a liquid or cover uses only what fits up to 16.
            uint32_t const present = ((old.m_Value >> 5) & 0xF) + 1;
            if (present >= 16)
                return false;
            amount = std::min<uint32_t>(amount, 16 - present);
            wanted = (wanted & ~0x1E0u) | ((amount - 1) << 5);
        }

        BlockRuleInput_t input;
        input.m_NewValue = wanted;
        input.m_Cell = cell;
        input.m_Temporary = changeKey != INVALID_TEMPORARY_CHANGE_ID;
        input.m_ChangeID = changeKey;
        input.m_Item = item;
        input.m_Add = add;
        // Every phase part takes the edit; the default part's result is what the viewers see.
        for (auto& [phases, id] : column->m_PhaseCombinations)
        {
            auto part = column->m_PhaseContainers.find(id);
            if (part == column->m_PhaseContainers.end())
                continue;
            Chunk_t& chunk = part->second.m_Chunks[index];
            BlockDataType const before = *GetBlock(std::as_const(chunk), cell).first;
            BlockDataType result = before;
            if (!ApplyBlockRule(chunk, input, result))
            {
                if (part == defaultPart)
                    return false;
                continue;
            }
            result = KeepMarks(before, result);
            unsigned char const slot = GetHorizontalChunkPosition(cell);
            if (!chunk.IsExpanded(slot))
                chunk.ExpandSlot(slot);
            *GetBlock(chunk, cell).first = result;
            EditedBlock_t const edit{result.m_Value,
                                     {uint8_t(cell.x + 1), uint8_t(cell.y + 1), uint8_t(cell.z + 1)},
                                     {1, 1, 1}};
            if (!input.m_Temporary)
            {
                chunk.m_OwnEdits.push_back(edit);
                chunk.m_CombinedEdits.push_back(edit);
            }
            OnBlockUpdate(part->second, chunk, cell, before, result);
            if (part == defaultPart)
                written = result;
        }
        if (previous != nullptr)
            *previous = old;
        SHAREDLOCK characters(GetChunkCharacterMutex(column->m_Position), INFINITE);
        viewers = LiveViewers(*column);
    }
    // The acting player is one of the viewers when it sees the column; it needs nothing else.
    (void)player;
    NP_Type const type = changeKey != INVALID_TEMPORARY_CHANGE_ID ? NetworkPacketUpdateBlockSend::TYPE_TEMPORARY
                                                                  : NetworkPacketUpdateBlockSend::TYPE_PERMANENT;
    for (SharedPointer<Player_t> const& viewer : viewers)
    {
        SharedPointer<NetworkPacketUpdateBlockSend> packet = MakeShared(
            new NetworkPacketUpdateBlockSend(NetworkPacketID(viewer, ~0ul), viewer, type, 1));
        packet->m_Terrain = TerrainAddress_t(GetSector(), GetObjectID());
        packet->m_Element.Position = {block.x, block.y, block.z};
        packet->m_Element.Value = written.m_Value;
        packet->Write();
        NetworkClass::SendPacketToClient(SharedPointer<NetworkPacket>(packet), viewer, ENetworkPriority_5);
    }
    return true;
}

std::optional<std::pair<TerrainModelPosition_t, Terrain::ModelDesc_t>> Terrain::GetModelAt(
    BlockPosition_t const& position, std::set<uint64_t> const& phases, uint64_t instance)
{
    BlockPosition_t const block = BlockPositionToTerrainBlockPosition(position);
    if (block.y < 0 || block.y >= COLUMN_HEIGHT)
        return std::nullopt;
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* column =
        GetChunkContainer(ColumnOf(block), false, true, &lock, EChunkContainerLock::BlocksShared, instance);
    if (column == nullptr)
        return std::nullopt;
    PhaseChunkContainer_t* part = column->GetPhaseChunk(phases);
    if (part == nullptr)
        return std::nullopt;
    for (auto const& [at, description] : part->m_Models)
        if (at.x == block.x && at.y == block.y && at.z == block.z)
            return std::make_pair(at, description);
    return std::nullopt;
}

bool Terrain::UpdateModel(TerrainModelPosition_t const& position, SharedPointer<AnimatedModel> const& model,
                          SharedPointer<ItemModel const> const& itemModel, uint64_t flags, uint64_t itemId, bool,
                          std::vector<uint8_t> const* data, uint64_t instance, bool sendToViewers, bool, bool placeFlag,
                          ModelDesc_t::QuestInfo_t const* questInformation, uint64_t* previousItem)
{
    if (previousItem != nullptr)
        *previousItem = 0;
    if (model || itemId != 0)
        return PlaceModel(position, model, itemModel, flags, itemId, data, instance, sendToViewers, placeFlag,
                          questInformation);
    BlockPosition_t const block = BlockPositionToTerrainBlockPosition(BlockPosition_t(position.x, position.y, position.z));
    if (block.y < 0 || block.y >= COLUMN_HEIGHT)
        return false;
    std::vector<SharedPointer<Player_t>> viewers;
    TerrainModelPosition_t removedAt;
    uint64_t removedItem = 0;
    {
        std::unique_ptr<Lockable> lock;
        ChunkContainer_t* column =
            GetChunkContainer(ColumnOf(block), false, true, &lock, EChunkContainerLock::BlocksExclusive, instance);
        if (column == nullptr)
            return false;
        bool found = false;
        bool described = false;
        for (auto& [id, part] : column->m_PhaseContainers)
            for (auto it = part.m_Models.begin(); it != part.m_Models.end(); ++it)
            {
                TerrainModelPosition_t const& at = it->first;
                if (at.x != block.x || at.y != block.y || at.z != block.z ||
                    (position.layer != 0xFFFFFFFFu && at.layer != position.layer))
                    continue;
                // Players remove only what was placed by edits.
                if (it->second.m_Source != ModelDesc_t::SOURCE_EDIT || it->second.IsImmutable())
                    return false;
                removedAt = at;
                removedItem = it->second.m_ItemModel ? it->second.m_ItemModel->GetID() : 0;
                part.m_Models.erase(it);
                part.m_Models2.erase(removedAt);
                found = described = true;
                break;
            }
        // The cells of the removed model: its described model's cells, or the stack of compact
        // cells of a plant placed by an edit with its origin at the position.
        auto owned = [&](ModelDataType const& entry, BlockPosition_t const& cellBlock) {
            if (described)
            {
                TerrainModelPosition_t const owner = entry.GetModelPosition(this, cellBlock);
                return !entry.IsCompact() && owner.x == removedAt.x && owner.y == removedAt.y &&
                       owner.z == removedAt.z && entry.m_Layer == removedAt.layer;
            }
            return entry.IsCompact() && entry.m_Generated == 0 && entry.m_Layer == removedAt.layer &&
                   cellBlock.x == block.x && cellBlock.z == block.z &&
                   cellBlock.y - long(entry.m_CellWord & 0xFF) == block.y;
        };
        if (!found)
        {
            if (column->m_PhaseCombinations.empty())
                return false;
            auto part = column->m_PhaseContainers.find(column->m_PhaseCombinations.begin()->second);
            if (part == column->m_PhaseContainers.end())
                return false;
            auto [first, last] = part->second.m_Chunks[std::size_t(block.y >> 7)].m_ModelCells.equal_range(CellOf(block));
            for (auto it = first; it != last && !found; ++it)
            {
                ModelDataType const& entry = it->second;
                if (!entry.IsCompact() || entry.m_Generated != 0 || (entry.m_CellWord & 0xFF) != 0 ||
                    (position.layer != 0xFFFFFFFFu && entry.m_Layer != position.layer))
                    continue;
                removedAt = TerrainModelPosition_t{block.x, block.z, int32_t(block.y), entry.m_Layer};
                uint32_t const plantId = (entry.m_CellWord >> 12) & 0xFF;
                if (SharedPointer<ItemPlant const> const& plant = ItemManager::Plants[plantId])
                    removedItem = plant->GetID();
                found = true;
            }
            if (!found)
                return false;
        }
        column->m_Models.erase(removedAt);
        // The model's cells go with it, and its model mark where no other model remains.
        std::vector<std::pair<unsigned, Cell_t>> freed;
        auto drop = [&](ModelCells_t& cells, unsigned chunkIndex, bool note) {
            for (auto it = cells.begin(); it != cells.end();)
            {
                BlockPosition_t const cellBlock(column->m_Position.x * 2 + it->first.x,
                                                long(chunkIndex) * 128 + it->first.y,
                                                column->m_Position.z * 2 + it->first.z);
                if (owned(it->second, cellBlock))
                {
                    if (note)
                        freed.emplace_back(chunkIndex, it->first);
                    it = cells.erase(it);
                }
                else
                    ++it;
            }
        };
        for (unsigned i = 0; i < CHUNKS_PER_COLUMN; ++i)
        {
            drop(column->m_ChunkParts[i].m_ModelCells, i, false);
            for (auto& [id, part] : column->m_PhaseContainers)
            {
                drop(part.m_Chunks[i].m_PhaseModelCells, i, false);
                freed.clear();
                drop(part.m_Chunks[i].m_ModelCells, i, true);
                for (auto const& [index, cell] : freed)
                {
                    Chunk_t& chunk = part.m_Chunks[index];
                    if (chunk.m_ModelCells.count(cell) != 0)
                        continue;
                    unsigned char const slot = GetHorizontalChunkPosition(cell);
                    if (!chunk.IsExpanded(slot))
                        chunk.ExpandSlot(slot);
                    GetBlock(chunk, cell).first->m_Value &= ~MODEL_BIT;
                }
            }
        }
        if (sendToViewers)
        {
            SHAREDLOCK characters(GetChunkCharacterMutex(column->m_Position), INFINITE);
            viewers = LiveViewers(*column);
        }
    }
    if (previousItem != nullptr)
        *previousItem = removedItem;
    for (SharedPointer<Player_t> const& viewer : viewers)
    {
        SharedPointer<NetworkPacketUpdateModelSend> packet =
            MakeShared(new NetworkPacketUpdateModelSend(NetworkPacketID(viewer, ~0ul), viewer));
        packet->m_Terrain = TerrainAddress_t(GetSector(), GetObjectID());
        packet->m_Position = removedAt;
        packet->m_Edit = 0;
        NetworkClass::SendPacketToClient(SharedPointer<NetworkPacket>(packet), viewer, ENetworkPriority_5);
    }
    return true;
}

bool Terrain::EditModelFlags(TerrainModelPosition_t const& position, std::function<bool(ModelDesc_t&)> const& change,
                             uint64_t instance, bool extra)
{
    BlockPosition_t const block = BlockPositionToTerrainBlockPosition(BlockPosition_t(position.x, position.y, position.z));
    if (block.y < 0 || block.y >= COLUMN_HEIGHT)
        return false;
    std::vector<SharedPointer<Player_t>> viewers;
    std::optional<ModelDesc_t> changed;
    TerrainModelPosition_t at;
    {
        std::unique_ptr<Lockable> lock;
        ChunkContainer_t* column =
            GetChunkContainer(ColumnOf(block), false, true, &lock, EChunkContainerLock::BlocksExclusive, instance);
        if (column == nullptr)
            return false;
        for (auto& [id, part] : column->m_PhaseContainers)
            for (auto& [where, description] : part.m_Models)
            {
                if (where.x != block.x || where.y != block.y || where.z != block.z)
                    continue;
                if (!change(description))
                    return false;
                // Edited models are kept in the column's own table so that the column file holds them.
                if (description.m_Source == ModelDesc_t::SOURCE_EDIT)
                    column->m_Models.insert_or_assign(where, description);
                if (!changed)
                {
                    changed = description;
                    at = where;
                }
            }
        if (!changed)
            return false;
        SHAREDLOCK characters(GetChunkCharacterMutex(column->m_Position), INFINITE);
        viewers = LiveViewers(*column);
    }
    for (SharedPointer<Player_t> const& viewer : viewers)
    {
        SharedPointer<NetworkPacketUpdateModelSend> packet =
            MakeShared(new NetworkPacketUpdateModelSend(NetworkPacketID(viewer, ~0ul), viewer));
        packet->m_Terrain = TerrainAddress_t(GetSector(), GetObjectID());
        packet->m_Position = at;
        packet->m_ItemID = changed->m_ItemModel ? changed->m_ItemModel->GetID() : 0;
        packet->m_Flags = NetworkPacketUpdateModelSend::GetModelFlags(GetSector(), GetObjectID(), block, *changed,
                                                                     *viewer, extra);
        packet->m_Edit = 1;
        packet->m_Data = changed->m_AdditionalDataBytes;
        NetworkClass::SendPacketToClient(SharedPointer<NetworkPacket>(packet), viewer, ENetworkPriority_5);
    }
    return true;
}

bool Terrain::DropItem(InventoryItem_t const& stack, BlockPosition_t const& position, std::set<uint64_t> const& phases,
                       uint64_t instance)
{
    // The horizontal centre of the block at its bottom face, at rest.
    return DropItem(stack,
                    VECTOR3<double, double, double>(double(position.x) * 0.5 + 0.25, double(position.y) * 0.5,
                                                    double(position.z) * 0.5 + 0.25),
                    VECTOR3<float, float, float>(0, 0, 0), phases, instance);
}

bool Terrain::DropItem(InventoryItem_t const& stack, VECTOR3<double, double, double> const& position,
                       VECTOR3<float, float, float> const& velocity, std::set<uint64_t> const& phases,
                       uint64_t instance)
{
    if (stack.IsEmpty())
        return true;
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* const column =
        GetChunkContainer(GetChunkPositionByPlayerPosition(VECTOR2<double, double>(position.x, position.z)), true, true,
                          &lock, EChunkContainerLock::CharactersExclusive, instance);
    PhaseChunkContainer_t* const part = column != nullptr ? column->GetPhaseChunk(phases) : nullptr;
    // A column without block storage takes nothing: the caller keeps the stack.
    if (part == nullptr)
        return false;
    SharedPointer<DroppedItem_t> const item = DroppedItem_t::Create(
        m_Self.GetShared(), column, PositionToTerrainPosition(position), 0.0, velocity, stack, part->m_ID, instance);
    column->m_DroppedItems.emplace(item.Get(), item);
    return true;
}
