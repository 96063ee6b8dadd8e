// The terrain class, its chunk store, coordinate helpers, columns and lock stripes.
#include "terrain/terrain.h"

#include <cmath>

#include "characters/droppeditem.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "content/items.h"
#include "network/network.h"
#include "terrain/terraineffect.h"

// ---- Block values -------------------------------------------------------------------------------

SharedPointer<Item const> Terrain::BlockDataType::GetItem() const
{
    switch (GetCategory())
    {
    case 1:
        return ItemManager::SolidBlocks[m_Value & 0x3FF];
    case 2:
        return ItemManager::Liquids[m_Value & 0x1F];
    case 3:
        return ItemManager::TransparentBlocks[m_Value & 0xFF];
    case 4:
        return ItemManager::SemiTransparentBlocks[m_Value & 0xFF];
    case 5:
        return ItemManager::CoverBlocks[m_Value & 0x1F];
    default:
        return SharedPointer<Item const>();
    }
}

bool Terrain::BlockDataType::CanContainOre() const
{
    if (GetCategory() != 1)
        return false;
    SharedPointer<ItemBlockSolid const> const& solid = ItemManager::SolidBlocks[m_Value & 0x3FF];
    return solid && solid->CanContainOre();
}

bool Terrain::BlockDataType::IsFullBlock() const
{
    switch (GetCategory())
    {
    case 1:
    case 3:
    case 4:
        return true;
    case 2:
        return (m_Value & 0x1FE000u) == 0 && ((m_Value >> 5) & 0xF) == 15;
    case 5:
        return ((m_Value >> 5) & 0xF) == 15;
    default:
        return false;
    }
}

// ---- Chunk store --------------------------------------------------------------------------------

Terrain::Chunk_t::Chunk_t() = default;
Terrain::Chunk_t::~Chunk_t() = default;

Terrain::ChunkHorizontal& Terrain::Chunk_t::ExpandSlot(unsigned char slot)
{
    ChunkHorizontal& array = m_FullArrays.emplace_back();
    InitializeChunkHorizontal(*this, slot, array);
    m_ArrayIndex[slot] = static_cast<uint8_t>(m_FullArrays.size() - 1);
    ++m_ArrayCount;
    return array;
}

std::size_t Terrain::Chunk_t::GetBlockStoreBytes() const
{
    std::size_t bytes = sizeof(m_Summary) + sizeof(m_RunLists) + sizeof(m_ArrayIndex) + sizeof(m_ArrayCount);
    for (RunList_t const& runs : m_RunLists)
        bytes += runs.heap_bytes();
    bytes += m_FullArrays.capacity() * sizeof(ChunkHorizontal);
    return bytes;
}

std::pair<Terrain::BlockDataType*, bool> Terrain::GetBlock(Chunk_t& chunk, Cell_t const& cell)
{
    unsigned char const slot = GetHorizontalChunkPosition(cell);
    if (chunk.IsExpanded(slot))
        return {&GetBlock(chunk.m_FullArrays[chunk.m_ArrayIndex[slot]], cell), true};
    return {&chunk.m_Summary[slot], false};
}

std::pair<Terrain::BlockDataType const*, bool> Terrain::GetBlock(Chunk_t const& chunk, Cell_t const& cell)
{
    unsigned char const slot = GetHorizontalChunkPosition(cell);
    if (chunk.IsExpanded(slot))
        return {&GetBlock(chunk.m_FullArrays[chunk.m_ArrayIndex[slot]], cell), true};
    return {GetBlockFromCompressed(chunk.m_RunLists[slot], GetSlotIndex(cell)), false};
}

std::pair<Terrain::BlockDataType const*, bool> Terrain::GetBlock(PhaseChunkContainer_t const& column,
                                                                  ColumnCell_t const& cell)
{
    Chunk_t const& chunk = column.m_Chunks[cell.y / 128];
    return GetBlock(chunk, Cell_t(static_cast<unsigned char>(cell.x), static_cast<unsigned char>(cell.y % 128),
                                  static_cast<unsigned char>(cell.z)));
}

Terrain::BlockDataType const* Terrain::GetBlockFromCompressed(RunList_t const& runs, unsigned long index)
{
    unsigned long sum = 0;
    for (std::size_t i = 0, n = runs.size(); i < n; ++i)
    {
        auto const& run = runs[i];
        if (index < sum + run.second)
            return index >= sum ? &run.first : nullptr;
        sum += run.second;
    }
    return nullptr;
}

void Terrain::InitializeChunkHorizontal(Chunk_t& chunk, ThreadMemory_t& memory, FullChunk_t const& full,
                                        bool singleValue)
{
    chunk.m_ArrayCount = 0;
    if (memory.m_Arrays.size() < SLOTS)
        memory.m_Arrays.resize(SLOTS);
    for (unsigned slot = 0; slot < SLOTS; ++slot)
    {
        Cell_t const origin = GetHorizontalChunkPosition(static_cast<unsigned char>(slot));
        BlockDataType const first = full.At(origin.x, origin.y, origin.z);
        RunList_t& runs = chunk.m_RunLists[slot];
        if (singleValue)
        {
            chunk.m_Summary[slot] = first;
            runs.emplace_back(first, static_cast<unsigned short>(SLOT_CELLS));
            continue;
        }
        uint32_t const mask = CATEGORY_MASK | MODEL_BIT;
        bool mixed = false;
        for (unsigned x = 0; x < 32 && !mixed; ++x)
            for (unsigned y = 0; y < 8 && !mixed; ++y)
            {
                BlockDataType const* row = &full.m_Blocks[FullChunk_t::Index(origin.x + x, origin.y + y, origin.z)];
                for (unsigned z = 0; z < 32; ++z)
                    if (((row[z].m_Value ^ first.m_Value) & mask) != 0)
                    {
                        mixed = true;
                        break;
                    }
            }
        if (mixed)
        {
            ChunkHorizontal& array = memory.m_Arrays[chunk.m_ArrayCount];
            for (unsigned x = 0; x < 32; ++x)
                for (unsigned y = 0; y < 8; ++y)
                {
                    BlockDataType const* row = &full.m_Blocks[FullChunk_t::Index(origin.x + x, origin.y + y, origin.z)];
                    std::copy(row, row + 32, &array.m_Blocks[(x << 8) | (y << 5)]);
                }
            array.m_Slot = static_cast<uint8_t>(slot);
            ++chunk.m_ArrayCount;
            chunk.m_Summary[slot] = MIXED_MARKER;
            continue;
        }
        chunk.m_Summary[slot] = first;
        for (unsigned x = 0; x < 32; ++x)
            for (unsigned y = 0; y < 8; ++y)
            {
                BlockDataType const* row = &full.m_Blocks[FullChunk_t::Index(origin.x + x, origin.y + y, origin.z)];
                for (unsigned z = 0; z < 32; ++z)
                {
                    if (!runs.empty() && runs.back().first.m_Value == row[z].m_Value)
                        ++runs.back().second;
                    else
                        runs.emplace_back(row[z], static_cast<unsigned short>(1));
                }
            }
    }
}

void Terrain::InitializeChunkHorizontal(Chunk_t& chunk, unsigned char slot, ChunkHorizontal& array)
{
    array.m_Slot = slot;
    RunList_t& runs = chunk.m_RunLists[slot];
    unsigned position = 0;
    for (std::size_t i = 0, n = runs.size(); i < n && position < SLOT_CELLS; ++i)
    {
        unsigned const count = std::min<unsigned>(runs[i].second, SLOT_CELLS - position);
        std::fill_n(&array.m_Blocks[position], count, runs[i].first);
        position += count;
    }
    runs.clear();
}

void Terrain::UpdateHorizontalChunkArrayIndices(Chunk_t& chunk)
{
    chunk.m_ArrayIndex.fill(0);
    for (unsigned i = 0; i < chunk.m_ArrayCount && i < chunk.m_FullArrays.size(); ++i)
        chunk.m_ArrayIndex[chunk.m_FullArrays[i].m_Slot] = static_cast<uint8_t>(i);
}

Terrain::FullChunk_t::FullChunk_t() : m_Blocks(new BlockDataType[128 * 128 * 128]) {}
Terrain::FullChunk_t::~FullChunk_t() = default;

void Terrain::FullChunk_t::Fill(BlockDataType value)
{
    std::fill_n(m_Blocks.get(), 128 * 128 * 128, value);
}

// ---- Terrain ------------------------------------------------------------------------------------

Terrain::Terrain(std::string const& name, VECTOR3<long, long, long> const& sector, uint64_t objectId, bool solidBelow)
    : m_SolidBelow(solidBelow), m_ObjectID(objectId), m_Sector(sector), m_Name(name)
{
    GenerateTerrainGlobals();
}

Terrain::~Terrain() = default;

void Terrain::UseTerrain(std::optional<guaranteed_execution>& use)
{
    SharedPointer<Terrain> self = m_Self.GetShared();
    m_UseCount.fetch_add(1);
    if (use)
        use->execute();
    // The strong reference keeps the terrain alive until the use ends.
    use.emplace([self, this]() { m_UseCount.fetch_sub(1); });
}

VECTOR2<long, long> Terrain::ChunkPositionToTerrainBigChunkPosition(VECTOR2<long, long> const& p) const
{
    VECTOR2<long, long> const chunk = ChunkPositionToTerrainChunkPosition(p);
    return VECTOR2<long, long>(chunk.x & ~0x1FFL, chunk.z & ~0x1FFL);
}

bool Terrain::IsBlockPositionValid(VECTOR3<long, long, long> const& p) const
{
    return IsBlockPositionValid(VECTOR2<long, long>(p.x, p.z)) && p.y >= 0 && p.y < COLUMN_HEIGHT;
}

VECTOR2<long, long> Terrain::GetChunkPositionByPlayerPosition(VECTOR2<double, double> const& position) const
{
    VECTOR2<long, long> const block = BlockPositionToTerrainBlockPosition(VECTOR2<long, long>(
        static_cast<long>(std::floor(position.x * 2)), static_cast<long>(std::floor(position.z * 2))));
    return VECTOR2<long, long>((block.x >> 7) << 6, (block.z >> 7) << 6);
}

VECTOR2<long, long> Terrain::GetChunkPositionByBlockPosition(VECTOR2<long, long> const& block) const
{
    VECTOR2<long, long> const mapped = BlockPositionToTerrainBlockPosition(block);
    return VECTOR2<long, long>((mapped.x >> 7) << 6, (mapped.z >> 7) << 6);
}

std::optional<VECTOR3<long, long, long>> Terrain::GetChunkPositionByBlockPosition(
    VECTOR3<long, long, long> const& block) const
{
    if (block.y < 0 || block.y >= COLUMN_HEIGHT)
        return std::nullopt;
    VECTOR2<long, long> const mapped = BlockPositionToTerrainBlockPosition(VECTOR2<long, long>(block.x, block.z));
    return VECTOR3<long, long, long>((mapped.x >> 7) << 6, (block.y / 128) << 6, (mapped.z >> 7) << 6);
}

VECTOR3<long, long, long> Terrain::GetVectorBetweenBlockPositions(VECTOR3<long, long, long> const& from,
                                                                  VECTOR3<long, long, long> const& to) const
{
    VECTOR2<long, long> const horizontal =
        GetVectorBetweenBlockPositions(VECTOR2<long, long>(from.x, from.z), VECTOR2<long, long>(to.x, to.z));
    return VECTOR3<long, long, long>(horizontal.x, to.y - from.y, horizontal.z);
}

std::vector<Terrain::TerrainPhases_t> Terrain::GetAllPhasesCombinationsValidated(ChunkContainer_t const& column) const
{
    std::vector<TerrainPhases_t> combinations = GetAllPhasesCombinations(column);
    if (combinations.empty())
        combinations.push_back(TerrainPhases_t{{{DEFAULT_PHASE}}});
    return combinations;
}

// ---- Stripes ------------------------------------------------------------------------------------

MUTEX& Terrain::GetBigChunkMutex(VECTOR2<long, long> const& bigChunk)
{
    VECTOR2<long, long> const p = BigChunkPositionToTerrainBigChunkPosition(bigChunk);
    return m_BigChunkMutexes[StripeOf(p.x, 9)][StripeOf(p.z, 9)];
}

MUTEX& Terrain::GetChunkInitMutex(VECTOR2<long, long> const& chunk)
{
    return m_ChunkInitMutexes[StripeOf(chunk.x, 6)][StripeOf(chunk.z, 6)];
}

SharedMutex& Terrain::GetChunkBlockMutex(VECTOR2<long, long> const& chunk)
{
    return m_ChunkBlockMutexes[StripeOf(chunk.x, 6)][StripeOf(chunk.z, 6)];
}

SharedMutex& Terrain::GetChunkCharacterMutex(VECTOR2<long, long> const& chunk)
{
    return m_ChunkCharacterMutexes[StripeOf(chunk.x, 6)][StripeOf(chunk.z, 6)];
}

MUTEX& Terrain::GetChunkInitMutexByBlockPosition(VECTOR2<long, long> const& block)
{
    VECTOR2<long, long> const p = BlockPositionToTerrainBlockPosition(block);
    return m_ChunkInitMutexes[StripeOf(p.x, 7)][StripeOf(p.z, 7)];
}

SharedMutex& Terrain::GetChunkBlockMutexByBlockPosition(VECTOR2<long, long> const& block)
{
    VECTOR2<long, long> const p = BlockPositionToTerrainBlockPosition(block);
    return m_ChunkBlockMutexes[StripeOf(p.x, 7)][StripeOf(p.z, 7)];
}

SharedMutex& Terrain::GetChunkCharacterMutexByBlockPosition(VECTOR2<long, long> const& block)
{
    VECTOR2<long, long> const p = BlockPositionToTerrainBlockPosition(block);
    return m_ChunkCharacterMutexes[StripeOf(p.x, 7)][StripeOf(p.z, 7)];
}

uint64_t Terrain::GetChunkMutexIdentifier(VECTOR2<long, long> const& chunk) const
{
    return uint64_t(StripeOf(chunk.x, 6)) * 32 + StripeOf(chunk.z, 6);
}

// ---- Columns ------------------------------------------------------------------------------------

std::array<double, 4> Terrain::ChunkContainerBase_t::CheckSpawnpoint(Terrain const&, VECTOR3<long, long, long> const&,
                                                                      VECTOR3<long, long, long> const&,
                                                                      PhaseChunkContainer_t const&, bool, bool) const
{
    double const inf = std::numeric_limits<double>::infinity();
    return {inf, inf, inf, inf};
}

std::optional<std::pair<uint64_t, std::string>> Terrain::ChunkContainerBase_t::GetInstanceDataFromDungeonPortal(
    Terrain const&, VECTOR3<double, double, double> const&, VECTOR3<double, double, double> const&, unsigned char) const
{
    return std::nullopt;
}

SharedPointer<Terrain::PointOfInterest_t> Terrain::ChunkContainerBase_t::GetPoIFromTeleporter(Terrain const&,
                                                                        VECTOR3<long, long, long> const&) const
{
    return SharedPointer<PointOfInterest_t>();
}

Terrain::ChunkContainer_t::ChunkContainer_t() = default;
Terrain::ChunkContainer_t::~ChunkContainer_t() = default;

Terrain::PhaseChunkContainer_t& Terrain::ChunkContainer_t::AddPhase(TerrainPhases_t const& phases)
{
    auto found = m_PhaseCombinations.find(phases);
    if (found != m_PhaseCombinations.end())
        return m_PhaseContainers.find(found->second)->second;
    uint64_t const id = m_PhaseContainers.size();
    m_PhaseCombinations.emplace(phases, id);
    PhaseChunkContainer_t& container =
        m_PhaseContainers.emplace(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple())
            .first->second;
    container.m_ID = id;
    for (unsigned i = 0; i < CHUNKS_PER_COLUMN; ++i)
    {
        Chunk_t& chunk = container.m_Chunks[i];
        chunk.m_Column = this;
        chunk.m_PhaseContainer = &container;
        chunk.m_Position = VECTOR3<long, long, long>(m_Position.x, long(i) * 64, m_Position.z);
    }
    return container;
}

// The container of the first (smallest) combination: a column's phases are chosen when it is
// generated, and every container of a column holds a complete world.
Terrain::PhaseChunkContainer_t* Terrain::ChunkContainer_t::GetPhaseChunk(std::set<uint64_t> const&)
{
    if (m_PhaseCombinations.empty())
        return nullptr;
    auto found = m_PhaseContainers.find(m_PhaseCombinations.begin()->second);
    return found == m_PhaseContainers.end() ? nullptr : &found->second;
}

// ---- Saving the whole terrain -----------------------------------------------------------------

bool Terrain::Save()
{
    std::vector<std::pair<VECTOR2<long, long>, uint64_t>> keys;
    {
        SHAREDLOCK registry(m_ChunkMapMutex, INFINITE);
        keys.reserve(m_Chunks.size());
        for (auto const& entry : m_Chunks)
            keys.push_back(entry.first);
    }
    for (auto const& key : keys)
    {
        LOCK init(GetChunkInitMutex(key.first), INFINITE);
        LOCK blocks(GetChunkBlockMutex(key.first), INFINITE);
        SHAREDLOCK characters(GetChunkCharacterMutex(key.first), INFINITE);
        ChunkContainer_t* column = nullptr;
        {
            SHAREDLOCK registry(m_ChunkMapMutex, INFINITE);
            auto const found = m_Chunks.find(key);
            if (found != m_Chunks.end())
                column = &found->second;
        }
        if (column == nullptr)
            continue;
        SaveChunk(*column);
        if (IsColumnIdle(*column))
            ScheduleChunkRemoval(*column);
    }

    WriteGlobalsFile();
    OnSave();

    // Players whose objects are gone leave both maps; each is handled once, in identifier order.
    std::map<uint64_t, WeakPointer<Player_t>> gone;
    {
        LOCK lock(m_PlayersMutex);
        for (auto* map : {&m_Players, &m_CachedPlayers})
            for (auto entry = map->begin(); entry != map->end();)
            {
                if (entry->second.GetShared())
                {
                    ++entry;
                    continue;
                }
                gone.emplace(entry->first, entry->second);
                entry = map->erase(entry);
            }
    }
    for (auto const& [id, player] : gone)
    {
        OnRemovePlayer(id);
        RemovePlayerFromChunks(*this, player);
    }

    SHAREDLOCK registry(m_ChunkMapMutex, INFINITE);
    LOCK players(m_PlayersMutex);
    return !m_Players.empty() || !m_CachedPlayers.empty() || !m_Chunks.empty() || m_UseCount.load() != 0;
}
