// The terrain side of block and model edits: one block changed through the block-value rule,
// recorded in the column's edit lists and sent to the column's viewers; placed models removed or
// their description changed.
#include <algorithm>
#include <set>

#include "characters/collision.h"
#include "characters/droppeditem.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "content/items.h"
#include "network/network.h"
#include "terrain/terrain.h"
#include "terrain/terrainnetworkpackets.h"

std::atomic<long> Terrain::EditReach{64};
std::atomic<uint32_t> Terrain::MaxEditElements{1024};

namespace
{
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

bool Terrain::GetBlockValueForItem(Item const& item, uint64_t flags, uint32_t& value, uint32_t& amount)
{
    if (item.GetType() == Item::TYPE_ORE)
        return true;
    if (item.GetType() != Item::TYPE_BLOCK)
        return false;
    auto const& block = static_cast<ItemBlock const&>(item);
    uint32_t const index = block.m_BlockID;
    // The amount travels in eight flag bits but a cell holds at most 16 levels: more than 16
    // would be cut by the level bits while being reported as used.
    uint32_t const levels = std::min<uint32_t>(uint32_t(flags & 0xFF), 16);
    switch (block.m_BlockType)
    {
    case ItemBlock::BLOCK_SOLID:
    {
        value = SOLID | index;
        auto const* solid = dynamic_cast<ItemBlockSolid const*>(&block);
        if (solid != nullptr && solid->m_CanContainOre)
            value |= uint32_t((flags << 13) & 0x1FE000);
        uint64_t const orientation = (flags >> 17) & 3;
        if (solid != nullptr && solid->m_AllowRotation && orientation == 1)
            value |= 1u << 10;
        else if (solid != nullptr && solid->m_AllowRotation && orientation == 2)
            value |= 1u << 11;
        amount = 1;
        return true;
    }
    case ItemBlock::BLOCK_TRANSPARENT:
        value = 0x60000200u | index;
        amount = 1;
        return true;
    case ItemBlock::BLOCK_SEMI_TRANSPARENT:
        value = 0x80000200u | index;
        amount = 1;
        return true;
    case ItemBlock::BLOCK_LIQUID:
    case ItemBlock::BLOCK_COVER:
        if (levels == 0)
            return false;
        value = (block.m_BlockType == ItemBlock::BLOCK_LIQUID ? 0x40001400u : 0xA0000000u) | index |
                (((levels - 1) << 5) & 0x1E0);
        amount = levels;
        return true;
    default:
        return false;
    }
}

Terrain::EBlockEditCheck Terrain::CheckBlockEdit(uint32_t oldValue, uint32_t newValue, uint64_t flags,
                                                 bool itemPlacement)
{
    bool const onlyFree = (flags & UpdateBlock_FlagOnlyIntoFreeCell) != 0;
    bool const keepLiquid = (flags & UpdateBlock_FlagKeepLiquid) != 0;
    bool const noOverwrite = (flags & UpdateBlock_FlagNoOverwrite) != 0;
    bool const onlyOpen = (flags & UpdateBlock_FlagLiquidCoverOnlyIntoOpen) != 0;
    if ((oldValue & PROTECTED_BIT) != 0 && (flags & UpdateBlock_FlagAllowProtected) == 0)
        return EBlockEditCheck::Refuse;
    if (noOverwrite && (oldValue & MODEL_BIT) != 0)
        return EBlockEditCheck::Refuse;
    uint32_t const oldKind = oldValue >> 29;
    uint32_t const newKind = newValue >> 29;
    bool const sameType = (oldValue & 0x1F) == (newValue & 0x1F);
    constexpr uint32_t KIND_SOLID = 1, KIND_LIQUID = 2, KIND_TRANSPARENT = 3, KIND_SEMI = 4, KIND_COVER = 5;
    auto final = [&](EBlockEditCheck pass) {
        if (oldKind == KIND_LIQUID && keepLiquid)
            return EBlockEditCheck::Refuse;
        if (onlyFree && (oldKind == KIND_SOLID || oldKind == KIND_TRANSPARENT || oldKind == KIND_SEMI))
            return EBlockEditCheck::Refuse;
        if (onlyFree && oldKind == KIND_COVER && ((oldValue >> 5) & 15) == 15)
            return EBlockEditCheck::Refuse;
        return pass;
    };
    auto general = [&] {
        if (noOverwrite && (newValue & CATEGORY_MASK) != 0 && (oldValue & 0xA0000000u) != 0)
            return EBlockEditCheck::Refuse;
        return final(EBlockEditCheck::Allow);
    };
    auto cover = [&] {
        if (!sameType)
            return noOverwrite ? EBlockEditCheck::Refuse : final(EBlockEditCheck::Allow);
        return itemPlacement ? final(EBlockEditCheck::Merge) : general();
    };
    auto liquid = [&] {
        if (oldKind != KIND_LIQUID)
            return general();
        if (!sameType)
            return final(EBlockEditCheck::Allow);
        return final(itemPlacement ? EBlockEditCheck::Merge : EBlockEditCheck::Allow);
    };
    if (!noOverwrite && !onlyOpen)
    {
        if (newKind == KIND_COVER && oldKind == KIND_COVER)
            return cover();
        if (newKind == KIND_LIQUID)
            return liquid();
        return general();
    }
    if (newKind == KIND_LIQUID)
    {
        switch (oldKind)
        {
        case 0:
            return liquid();
        case KIND_COVER:
            return noOverwrite ? EBlockEditCheck::Refuse : final(EBlockEditCheck::Allow);
        case KIND_LIQUID:
            return (!sameType && noOverwrite) ? EBlockEditCheck::Refuse : liquid();
        default:
            return EBlockEditCheck::Refuse;
        }
    }
    if (newKind == KIND_COVER)
    {
        switch (oldKind)
        {
        case 0:
            return general();
        case KIND_LIQUID:
            return noOverwrite ? EBlockEditCheck::Refuse : final(EBlockEditCheck::Allow);
        case KIND_COVER:
            return (!sameType && noOverwrite) ? EBlockEditCheck::Refuse : cover();
        default:
            return EBlockEditCheck::Refuse;
        }
    }
    return general();
}

bool Terrain::MergeBlockLevels(uint32_t oldValue, uint32_t& newValue, uint32_t& amount, unsigned& height)
{
    bool const liquid = (oldValue & CATEGORY_MASK) == LIQUID;
    int const oldLevels = int((oldValue >> 5) & 15) + 1 + (liquid ? int((oldValue >> 11) & 1) : 0);
    int const room = 16 - oldLevels;
    if (room <= 0)
        return false;
    int const levels = std::min(int((newValue >> 5) & 15) + 1, room);
    amount = uint32_t(levels);
    newValue = (newValue & ~0x1E0u) | (uint32_t(levels - 1) << 5);
    height = std::max(height, unsigned(levels + oldLevels));
    return true;
}

std::atomic<uint32_t> Terrain::EditListCompactionSize{2048};

namespace
{
// Whether a colliding block of `height` sixteenths at the block overlaps the character's box.
template <class Character>
bool EditOverlapsCharacter(Terrain const& terrain, Terrain::BlockPosition_t const& block, unsigned height,
                           Character const& character)
{
    constexpr double SHRINK = 1.0 / 2048;
    VECTOR3<double, double, double> const blockCentre(double(block.x) / 2 + 0.25,
                                                      double(block.y) / 2 + double(height) / 64,
                                                      double(block.z) / 2 + 0.25);
    CollisionAABB const blockBox{VECTOR3<double, double, double>(0, 0, 0),
                                 VECTOR3<double, double, double>(0.25, double(height) / 64, 0.25)};
    VECTOR3<double, double, double> const half = character.GetHalfWidthsInternal();
    VECTOR3<double, double, double> centre = character.GetPosition();
    centre.y += half.y;
    VECTOR3<double, double, double> relative = terrain.GetVectorBetweenPositions(blockCentre, centre);
    relative.y -= SHRINK;
    CollisionAABB const characterBox{
        relative, VECTOR3<double, double, double>(half.x - SHRINK, half.y - SHRINK, half.z - SHRINK)};
    return Collision::Test(blockBox, characterBox);
}

// The chunk-local axis value of a neighbour step and the border start of the edit seen from it.
std::pair<unsigned, unsigned> EditBorderAxis(long local, int step)
{
    if (local == 0 && step == -1)
        return {129, 127};
    if (local == 127 && step == 1)
        return {0, 0};
    return {unsigned(local + 1), unsigned(local + step)};
}

void AppendEdit(Terrain::ChunkContainer_t& column, Terrain::Chunk_t& chunk, Terrain::EditedBlock_t const& edit,
                bool permanent)
{
    if (permanent)
        chunk.m_OwnEdits.push_back(edit);
    chunk.m_CombinedEdits.push_back(edit);
    // Repeated edits of one cell and temporary changes only ever add records; once a list grows
    // past the bound, the column's lists are rewritten into their compact form (same cells,
    // same values), as saving and sending do.
    uint32_t const bound = Terrain::EditListCompactionSize.load(std::memory_order_relaxed);
    if (chunk.m_CombinedEdits.size() > bound || chunk.m_OwnEdits.size() > bound)
        Terrain::OptimizeEditedBlocks(column);
}
} // namespace

bool Terrain::UpdateBlock(SharedPointer<Player_t> const& player, BlockPosition_t const& position,
                          SharedPointer<Item const> const& item, uint64_t flags, UpdateBlockRefusal_t* refusal,
                          int64_t value, uint64_t instance, uint32_t& amount, uint64_t changeKey,
                          BlockDataType* previous, uint64_t phaseCombination)
{
    if (!IsBlockPositionValid(position))
        return false;
    BlockPosition_t const block = BlockPositionToTerrainBlockPosition(position);
    if (block.y < 0 || block.y >= COLUMN_HEIGHT)
        return false;
    bool const itemPlacement = value < 0;
    uint32_t wanted = itemPlacement ? gAir : uint32_t(value);
    bool const oreItem = item && item->GetType() == Item::TYPE_ORE;
    uint32_t placedAmount = amount;
    if (item && !GetBlockValueForItem(*item, flags, wanted, placedAmount))
        return false;
    bool const temporary = changeKey != INVALID_TEMPORARY_CHANGE_ID;
    bool const blockItem = item && item->GetType() == Item::TYPE_BLOCK;
    unsigned height = (wanted & CATEGORY_MASK) == COVER ? ((wanted >> 5) & 15) + 1 : 16;

    UpdateBlockRefusal_t correction;
    correction.m_Player = player;
    correction.m_Terrain = this;
    correction.m_Temporary = temporary;
    correction.m_Position = position;
    auto refuse = [&] {
        if (refusal != nullptr)
            *refusal = correction;
        correction.Send();
        return false;
    };

    VECTOR2<long, long> const columnPosition = ColumnOf(block);
    std::size_t const index = std::size_t(block.y >> 7);
    Cell_t const cell = CellOf(block);
    std::map<uint64_t, SharedPointer<NetworkPacketUpdateBlockSend>> packets;
    std::optional<EditedBlock_t> firstRecord;
    BlockDataType last;
    {
        std::unique_ptr<Lockable> lock;
        ChunkContainer_t* column = GetChunkContainer(columnPosition, true, true, &lock,
                                                     EChunkContainerLock::BlocksExclusiveCharactersShared, instance);
        if (column == nullptr)
            return false;
        std::vector<PhaseChunkContainer_t*> selected;
        for (auto& [id, part] : column->m_PhaseContainers)
            if (phaseCombination == UpdateBlock_AllPhases || id == phaseCombination)
                selected.push_back(&part);

        // Check pass: every selected container must allow the edit before any is changed.
        for (PhaseChunkContainer_t* part : selected)
        {
            BlockDataType const* read = GetBlock(std::as_const(part->m_Chunks[index]), cell).first;
            if (read == nullptr)
                return refuse();
            correction.m_ReadValue = read->m_Value;
            correction.m_HasReadValue = true;
            EBlockEditCheck const check = CheckBlockEdit(read->m_Value, wanted, flags, itemPlacement);
            if (check == EBlockEditCheck::Refuse)
                return refuse();
            if (check == EBlockEditCheck::Merge && !MergeBlockLevels(read->m_Value, wanted, placedAmount, height))
                return refuse();
            // Testing the ore here keeps a failing later container from leaving earlier ones
            // changed without record or packet.
            if (oreItem && !read->CanContainOre())
                return refuse();
        }

        if ((flags & UpdateBlock_FlagCheckCharacters) != 0 && (wanted & 0xA0000000u) != 0)
        {
            std::vector<SharedPointer<Player_t>> const players = LiveViewers(*column);
            for (SharedPointer<Player_t> const& other : players)
            {
                SHAREDLOCK edit(*other->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
                if (EditOverlapsCharacter(*this, block, height, *other))
                    return refuse();
            }
            for (auto const& [raw, npc] : column->m_NPCs)
            {
                SHAREDLOCK guard(*npc->GetMutex(), INFINITE);
                if (EditOverlapsCharacter(*this, block, height, *npc))
                    return refuse();
            }
        }
        if (selected.empty())
            return refuse();

        BlockRuleInput_t input;
        input.m_NewValue = wanted;
        input.m_Cell = cell;
        input.m_Temporary = temporary;
        input.m_ChangeID = changeKey;
        input.m_Item = item;
        input.m_Add = itemPlacement && blockItem;
        std::vector<std::pair<PhaseChunkContainer_t*, BlockDataType>> changed;
        for (PhaseChunkContainer_t* part : selected)
        {
            Chunk_t& chunk = part->m_Chunks[index];
            unsigned char const slot = GetHorizontalChunkPosition(cell);
            if (!chunk.IsExpanded(slot))
                chunk.ExpandSlot(slot);
            BlockDataType& stored = *GetBlock(chunk, cell).first;
            BlockDataType const old = stored;
            BlockDataType result = old;
            if (!ApplyBlockRule(chunk, input, result))
                return refuse();
            stored = KeepMarks(old, result);
            last = old;
            if (stored.m_Value != old.m_Value)
                changed.emplace_back(part, old);
        }
        correction.m_HasReadValue = false;

        for (auto const& [part, old] : changed)
        {
            Chunk_t& chunk = part->m_Chunks[index];
            BlockDataType const now = *GetBlock(std::as_const(chunk), cell).first;
            EditedBlock_t const record{now.m_Value,
                                       {uint8_t(cell.x + 1), uint8_t(cell.y + 1), uint8_t(cell.z + 1)},
                                       {1, 1, 1}};
            if (!firstRecord)
                firstRecord = record;
            AppendEdit(*column, chunk, record, !temporary);
            chunk.m_BlockUpdateQueue.insert(cell);
            std::vector<ModelDataType> cells;
            auto [from, to] = chunk.m_ModelCells.equal_range(cell);
            for (auto it = from; it != to; ++it)
                cells.push_back(it->second);
            part->UpdatePathFindingGrid(*this, ColumnCell_t(cell.x, static_cast<unsigned short>(block.y), cell.z), now,
                                        cells.data(), cells.size());
            OnBlockUpdate(*part, chunk, cell, old, now);
            SharedPointer<NetworkPacketUpdateBlockSend> packet =
                UpdateBlockRefusal_t::MakePacket(*this, temporary, position, now.m_Value, SharedPointer<Player_t>());
            packets[part->m_ID] = packet;
        }

        if (!packets.empty())
            for (SharedPointer<Player_t> const& viewer : LiveViewers(*column))
            {
                SharedPointer<NetworkPacketUpdateBlockSend> packet;
                {
                    SHAREDLOCK edit(*viewer->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
                    PhaseChunkContainer_t* seen = column->GetPhaseChunk(viewer->GetCurrentPhases());
                    if (seen != nullptr)
                    {
                        auto found = packets.find(seen->m_ID);
                        if (found != packets.end())
                            packet = found->second;
                    }
                }
                if (packet)
                    NetworkClass::SendPacketToClient(SharedPointer<NetworkPacket>(packet), viewer, ENetworkPriority_5);
            }
    }
    if (blockItem)
        amount = placedAmount;
    if (previous != nullptr)
        *previous = last;

    // The neighbourhood: block rules for the face neighbours, model variation for all 27 cells,
    // and a border copy of the edit for each neighbouring chunk.
    std::set<std::pair<VECTOR2<long, long>, long>> chunksWithEdit{{columnPosition, long(index)}};
    std::set<VECTOR2<long, long>> queuedColumns;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz)
            {
                BlockPosition_t const p(position.x + dx, position.y + dy, position.z + dz);
                if (!IsBlockPositionValid(p))
                    continue;
                BlockPosition_t const pb = BlockPositionToTerrainBlockPosition(p);
                if (pb.y < 0 || pb.y >= COLUMN_HEIGHT)
                    continue;
                std::unique_ptr<Lockable> lock;
                ChunkContainer_t* column = GetChunkContainer(ColumnOf(pb), true, true, &lock,
                                                             EChunkContainerLock::BlocksExclusive, instance);
                if (column == nullptr)
                    continue;
                auto const [sx, lx] = EditBorderAxis(long(cell.x), dx);
                auto const [sy, ly] = EditBorderAxis(long(cell.y), dy);
                auto const [sz, lz] = EditBorderAxis(long(cell.z), dz);
                (void)lx;
                (void)ly;
                (void)lz;
                Cell_t const local = CellOf(pb);
                std::size_t const chunkIndex = std::size_t(pb.y >> 7);
                bool const face = (dx != 0) + (dy != 0) + (dz != 0) == 1;
                for (auto& [id, part] : column->m_PhaseContainers)
                {
                    if (face)
                        part.m_Chunks[chunkIndex].m_BlockUpdateQueue.insert(local);
                    part.AddToModelVariationQueueModifiedTerrain(*this, p);
                }
                if (queuedColumns.insert(column->m_Position).second)
                    QueueProcessingOfModelVariationUpdate(*column);
                if (firstRecord && chunksWithEdit.insert({column->m_Position, long(chunkIndex)}).second)
                {
                    EditedBlock_t border = *firstRecord;
                    border.m_Start[0] = uint8_t(sx);
                    border.m_Start[1] = uint8_t(sy);
                    border.m_Start[2] = uint8_t(sz);
                    for (auto& [id, part] : column->m_PhaseContainers)
                        AppendEdit(*column, part.m_Chunks[chunkIndex], border, !temporary);
                }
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
                          std::vector<uint8_t> const* data, uint64_t instance, bool sendToViewers, bool temporary,
                          bool placeFlag,
                          ModelDesc_t::QuestInfo_t const* questInformation, uint64_t* previousItem)
{
    if (previousItem != nullptr)
        *previousItem = 0;
    if (model || itemId != 0)
        return PlaceModel(position, model, itemModel, flags, itemId, data, instance, sendToViewers, placeFlag,
                          questInformation, temporary);
    BlockPosition_t const block = BlockPositionToTerrainBlockPosition(BlockPosition_t(position.x, position.y, position.z));
    if (block.y < 0 || block.y >= COLUMN_HEIGHT)
        return false;
    std::vector<SharedPointer<Player_t>> viewers;
    TerrainModelPosition_t removedAt;
    uint64_t removedItem = 0;
    bool described = false;
    VECTOR3<long, long, long> size(1, 1, 1);
    // The model: one placed by an edit whose origin or any covered cell is the position (with
    // the index asked for), or a compact plant placed by an edit with its origin there.
    {
        std::unique_ptr<Lockable> lock;
        ChunkContainer_t* column =
            GetChunkContainer(ColumnOf(block), false, true, &lock, EChunkContainerLock::BlocksExclusive, instance);
        if (column == nullptr || column->m_PhaseCombinations.empty())
            return false;
        auto first = column->m_PhaseContainers.find(column->m_PhaseCombinations.begin()->second);
        if (first == column->m_PhaseContainers.end())
            return false;
        PhaseChunkContainer_t& part = first->second;
        std::optional<TerrainModelPosition_t> origin;
        for (auto const& [at, description] : part.m_Models)
            if (at.x == block.x && at.y == block.y && at.z == block.z &&
                (position.layer == 0xFFFFFFFFu || at.layer == position.layer))
            {
                origin = at;
                break;
            }
        Chunk_t const& chunk = part.m_Chunks[std::size_t(block.y >> 7)];
        auto [from, to] = chunk.m_ModelCells.equal_range(CellOf(block));
        for (auto it = from; it != to && !origin; ++it)
        {
            ModelDataType const& entry = it->second;
            if (entry.IsCompact() || (position.layer != 0xFFFFFFFFu && entry.m_Layer != position.layer))
                continue;
            TerrainModelPosition_t const at = entry.GetModelPosition(this, block);
            if (part.m_Models.count(at) != 0)
                origin = at;
        }
        if (origin)
        {
            ModelDesc_t const& description = part.m_Models.at(*origin);
            // Players remove only what was placed by edits, and nothing that still holds items
            // or quest information.
            if (description.m_Source != ModelDesc_t::SOURCE_EDIT || description.IsImmutable())
                return false;
            removedAt = *origin;
            removedItem = description.m_ItemModel ? description.m_ItemModel->GetID() : 0;
            size = description.GetModelSizeInBlocks();
            described = true;
        }
        else
        {
            for (auto it = from; it != to && !origin; ++it)
            {
                ModelDataType const& entry = it->second;
                if (!entry.IsCompact() || entry.m_Generated != 0 ||
                    (position.layer != 0xFFFFFFFFu && entry.m_Layer != position.layer))
                    continue;
                // Any cell of the plant: its entry counts the cells above the plant's origin.
                origin = TerrainModelPosition_t{block.x, block.z, int32_t(block.y - long(entry.m_CellWord & 0xFF)),
                                                entry.m_Layer};
                uint32_t const plantId = (entry.m_CellWord >> 12) & 0xFF;
                if (SharedPointer<ItemPlant const> const& plant = ItemManager::Plants[plantId])
                    removedItem = plant->GetID();
            }
            if (!origin)
                return false;
            removedAt = *origin;
        }
    }

    // The footprint's columns and their margin, locked together; every footprint column lets go
    // of the model.
    BlockPosition_t const base(removedAt.x, removedAt.y, removedAt.z);
    std::set<VECTOR2<long, long>> footprintColumns, marginColumns;
    for (long x = base.x - 1; x <= base.x + size.x; ++x)
        for (long z = base.z - 1; z <= base.z + size.z; ++z)
        {
            VECTOR2<long, long> const c = ColumnOf(BlockPositionToTerrainBlockPosition(BlockPosition_t(x, base.y, z)));
            marginColumns.insert(c);
            if (x >= base.x && x < base.x + size.x && z >= base.z && z < base.z + size.z)
                footprintColumns.insert(c);
        }
    if (!described)
        footprintColumns = {ColumnOf(block)};
    {
        std::set<MutexBase*> initStripes, blockStripes;
        std::set<SharedMutex*> characterStripes;
        for (VECTOR2<long, long> const& c : marginColumns)
        {
            initStripes.insert(&GetChunkInitMutex(c));
            blockStripes.insert(&GetChunkBlockMutex(c));
            characterStripes.insert(&GetChunkCharacterMutex(c));
        }
        MULTILOCK inits(std::vector<MutexBase*>(initStripes.begin(), initStripes.end()), INFINITE);
        MULTILOCK blocks(std::vector<MutexBase*>(blockStripes.begin(), blockStripes.end()), INFINITE);
        SHAREDMULTILOCK characterLocks(std::vector<SharedMutex*>(characterStripes.begin(), characterStripes.end()),
                                       INFINITE);
        std::vector<ChunkContainer_t*> columns;
        for (VECTOR2<long, long> const& c : footprintColumns)
            if (ChunkContainer_t* column = FindColumnLocked(c, instance))
                columns.push_back(column);
        if (columns.empty())
            return false;
        // Still there, unchanged in what allows its removal, now that the locks are held.
        if (described)
        {
            bool present = false;
            for (ChunkContainer_t* column : columns)
                for (auto& [id, part] : column->m_PhaseContainers)
                {
                    auto found = part.m_Models.find(removedAt);
                    if (found == part.m_Models.end())
                        continue;
                    if (found->second.m_Source != ModelDesc_t::SOURCE_EDIT || found->second.IsImmutable())
                        return false;
                    present = true;
                }
            if (!present)
                return false;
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
                   cellBlock.x == removedAt.x && cellBlock.z == removedAt.z &&
                   cellBlock.y - long(entry.m_CellWord & 0xFF) == long(removedAt.y);
        };
        std::set<Player_t*> seen;
        for (ChunkContainer_t* column : columns)
        {
            column->m_Models.erase(removedAt);
            for (auto& [id, part] : column->m_PhaseContainers)
            {
                part.m_Models.erase(removedAt);
                part.m_Models2.erase(removedAt);
            }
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
                        unsigned char const slot = GetHorizontalChunkPosition(cell);
                        if (!chunk.IsExpanded(slot))
                            chunk.ExpandSlot(slot);
                        BlockDataType& value = *GetBlock(chunk, cell).first;
                        if (chunk.m_ModelCells.count(cell) == 0)
                            value.m_Value &= ~MODEL_BIT;
                        EditedBlock_t const record{value.m_Value,
                                                   {uint8_t(cell.x + 1), uint8_t(cell.y + 1), uint8_t(cell.z + 1)},
                                                   {1, 1, 1}};
                        if (!temporary)
                            chunk.m_OwnEdits.push_back(record);
                        chunk.m_CombinedEdits.push_back(record);
                    }
                }
            }
            if (sendToViewers)
                for (WeakPointer<Player_t> const& weak : column->m_Viewers)
                    if (SharedPointer<Player_t> viewer = weak.GetShared())
                        if (seen.insert(viewer.Get()).second)
                            viewers.push_back(std::move(viewer));
        }
        // Model variation over the footprint and its margin, each column queued once.
        QueueModelVariationAroundFootprint(marginColumns, instance, base, size);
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
