// Loading a column in two stages: the first (state 1) makes its phase parts, places the
// generated models and reads the column file; the second (state 2) generates the 32 chunks of
// every phase part bottom-up, lays the saved edits and model cells over them, builds the
// path-finding grids and restores or spawns the characters, then publishes the column under its
// block and character stripes.
#include "terrain/terrain.h"

#include <cmath>

#include "characters/character.h"
#include "characters/npc.h"
#include "characters/vehicles.h"
#include "common/file.h"
#include "content/items.h"
#include "content/model.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "terrain/specialterrains.h"
#include "terrain/terrain_columns.h"
#include "terrain/terraineffect.h"

namespace
{
thread_local std::unique_ptr<TerrainThreadMemory_t> KeptScratch;

using BigChunks_t = std::array<Terrain::BigChunkContainer_t*, 9>;
} // namespace

TerrainThreadMemory_t* TerrainThreadMemory_t::GetKept()
{
    return KeptScratch.get();
}

TerrainThreadMemory_t& TerrainThreadMemory_t::Keep()
{
    if (!KeptScratch)
        KeptScratch = std::make_unique<TerrainThreadMemory_t>();
    return *KeptScratch;
}

Terrain::GeneratedModel_t::GeneratedModel_t() = default;
Terrain::GeneratedModel_t::GeneratedModel_t(GeneratedModel_t const&) = default;
Terrain::GeneratedModel_t::GeneratedModel_t(GeneratedModel_t&&) noexcept = default;
Terrain::GeneratedModel_t& Terrain::GeneratedModel_t::operator=(GeneratedModel_t const&) = default;
Terrain::GeneratedModel_t& Terrain::GeneratedModel_t::operator=(GeneratedModel_t&&) noexcept = default;
Terrain::GeneratedModel_t::~GeneratedModel_t() = default;

namespace
{
// The nine big chunks around a column's big chunk B, found or created under the registry lock.
BigChunks_t CollectBigChunks(Terrain& terrain, MUTEX& registryMutex,
                             std::map<VECTOR2<long, long>, Terrain::BigChunkContainer_t>& registry,
                             VECTOR2<long, long> const& big)
{
    BigChunks_t result{};
    LOCK lock(registryMutex, INFINITE);
    unsigned i = 0;
    for (long z = big.z - 512; z <= big.z + 512; z += 512)
        for (long x = big.x - 512; x <= big.x + 512; x += 512)
        {
            VECTOR2<long, long> const mapped = terrain.BigChunkPositionToTerrainBigChunkPosition(VECTOR2<long, long>(x, z));
            auto [it, inserted] = registry.try_emplace(mapped);
            if (inserted)
                it->second.m_Position = mapped;
            result[i++] = &it->second;
        }
    return result;
}
} // namespace

void Terrain::InitializeChunk(ChunkContainer_t& column, QueueThreadMemory_t& memory, VECTOR2<long, long> const& position,
                              bool complete, uint64_t instance, bool keepScratch)
{
    uint32_t const state = column.m_InitState.load();
    std::unique_ptr<TerrainThreadMemory_t> temporary;
    TerrainThreadMemory_t* scratch = keepScratch ? &TerrainThreadMemory_t::Keep() : TerrainThreadMemory_t::GetKept();
    if (scratch == nullptr)
    {
        temporary = std::make_unique<TerrainThreadMemory_t>();
        scratch = temporary.get();
    }
    unsigned char const flags = static_cast<unsigned char>((state == 0 ? 2 : 0) | (complete ? 1 : 0));
    scratch->m_BigChunk = GenerateBigChunkContainer(position, memory, flags, column);
    VECTOR2<long, long> const big = ChunkPositionToTerrainBigChunkPosition(position);

    if (state == 0)
        InitializeChunkFirstStage(column, memory, *scratch, position, complete, instance, big);
    if (complete && column.m_InitState.load() == 1)
        InitializeChunkSecondStage(column, memory, *scratch, position, state, big);
}

// ---- First stage ----------------------------------------------------------------------------------

void Terrain::PlaceGeneratedModel(ChunkContainer_t& column, PhaseChunkContainer_t& part,
                                  GeneratedModel_t const& kind, GeneratedModel_t::Placement_t const& placement)
{
    ModelDesc_t description(kind.m_Model, kind.m_ItemModel, placement.m_Flags, ModelDesc_t::QuestInfo_t(kind.m_QuestInfo),
                            ModelDesc_t::SOURCE_GENERATED_MODELS, kind.m_AdditionalData);
    VECTOR3<long, long, long> const origin = BlockPositionToTerrainBlockPosition(VECTOR3<long, long, long>(
        column.m_Position.x * 2 + placement.m_Position.x, placement.m_Position.y,
        column.m_Position.z * 2 + placement.m_Position.z));
    VECTOR3<long, long, long> const size = ModelDesc_t::GetModelSizeInBlocks(kind.m_Model, placement.m_Flags & 1);
    long const sx = size.x, sy = size.y, sz = size.z;
    long const y = origin.y;
    long const k0 = y < 128 ? 0 : y / 128;
    long const k1 = y + sy > COLUMN_HEIGHT ? long(CHUNKS_PER_COLUMN) - 1 : (y + sy - 1) / 128;

    std::vector<std::pair<long, Cell_t>> inserted;
    auto undo = [&]() {
        for (auto const& [k, cell] : inserted)
        {
            Chunk_t& chunk = part.m_Chunks[k];
            chunk.m_ModelCells.erase(cell);
            chunk.m_PhaseModelCells.erase(cell);
        }
    };
    for (long k = std::max(0L, k0); k <= k1 && k < long(CHUNKS_PER_COLUMN); ++k)
    {
        Chunk_t& chunk = part.m_Chunks[k];
        for (long dx = 0; dx < sx; ++dx)
            for (long dy = 0; dy < sy; ++dy)
                for (long dz = 0; dz < sz; ++dz)
                {
                    long const h = y + dy;
                    if (h < 0 || h >= COLUMN_HEIGHT || (h >> 7) != k)
                        continue;
                    VECTOR2<long, long> const b =
                        BlockPositionToTerrainBlockPosition(VECTOR2<long, long>(origin.x + dx, origin.z + dz));
                    if (((b.x >> 7) << 6) != column.m_Position.x || ((b.z >> 7) << 6) != column.m_Position.z)
                        continue;
                    Cell_t const cell(static_cast<unsigned char>(b.x & 127), static_cast<unsigned char>(h & 127),
                                      static_cast<unsigned char>(b.z & 127));
                    bool conflict = false;
                    auto [first, last] = chunk.m_ModelCells.equal_range(cell);
                    for (auto it = first; it != last; ++it)
                        if (it->second.m_Layer == 0)
                        {
                            conflict = (it->second.m_CellWord & ModelDataType::COMPACT) == 0;
                            break;
                        }
                    if (conflict)
                    {
                        undo();
                        return;
                    }
                    ModelDataType entry;
                    entry.m_CellWord = uint32_t(dz + 256 * dy + 65536 * dx);
                    chunk.m_ModelCells.emplace(cell, entry);
                    chunk.m_PhaseModelCells.emplace(cell, entry);
                    inserted.emplace_back(k, cell);
                }
    }
    if (inserted.empty())
        return;
    TerrainModelPosition_t key;
    key.x = origin.x;
    key.y = int32_t(origin.y);
    key.z = origin.z;
    key.layer = 0;
    part.m_Models.emplace(key, std::move(description));
}

void Terrain::InitializeChunkFirstStage(ChunkContainer_t& column, QueueThreadMemory_t& memory,
                                        TerrainThreadMemory_t& scratch, VECTOR2<long, long> const& position,
                                        bool complete, uint64_t instance, VECTOR2<long, long> const& big)
{
    column.m_Position = position;
    column.m_Instance = instance;
    BigChunks_t const bigChunks = CollectBigChunks(*this, m_BigChunkMapMutex, m_BigChunks, big);
    GenerateChunkContainer(column, bigChunks, memory, scratch, position, complete ? 3 : 2);

    for (TerrainPhases_t const& phases : GetAllPhasesCombinationsValidated(column))
    {
        PhaseChunkContainer_t& part = column.AddPhase(phases);
        if (part.m_Column == nullptr)
        {
            part.m_Phases = phases;
            part.m_Column = &column;
            part.m_CreationTime = uint64_t(GetHighPrecisionTime().m_Ticks);
        }
    }

    SharedPointer<TerrainInstance> terrainInstance = TerrainInstance::Get(instance);
    std::vector<GeneratedModel_t> const kinds = GetGeneratedModels(column);
    for (auto& [id, part] : column.m_PhaseContainers)
        for (GeneratedModel_t const& kind : kinds)
        {
            if (!kind.m_Model)
                continue;
            for (GeneratedModel_t::Placement_t const& placement : kind.m_Placements)
            {
                if (placement.m_ScenarioOnly)
                {
                    bool matches = false;
                    if (terrainInstance)
                        for (auto const& [questId, objectives] : kind.m_QuestInfo)
                            for (auto const& [objective, info] : objectives)
                                matches = matches || terrainInstance->m_Name == "Scenario." + std::to_string(questId) +
                                                                                   "." + std::to_string(objective);
                    if (!matches)
                        continue;
                }
                PlaceGeneratedModel(column, part, kind, placement);
            }
        }

    // The column file.
    std::string const path = column.GetFilePath(GetSaveFilePath(instance));
    File_t::Move(path + ".backup", path, true);
    {
        File_t file;
        if (file.Open(path, File_t::ACCESS_READ, 0, File_t::OPEN_EXISTING, File_t::FLAG_REGULAR_NO_FOLLOW) == 0)
        {
            uint64_t const size = file.GetSize();
            column.m_FileBuffer.assign(size, 0);
            uint64_t read = 0;
            while (read < size)
            {
                unsigned const piece = unsigned(std::min<uint64_t>(4096, size - read));
                unsigned done = 0;
                if (file.Read(column.m_FileBuffer.data() + read, piece, done) != 0 && done == 0)
                    break;
                if (done == 0)
                    break;
                read += done;
            }
            column.m_FileBuffer.resize(read);
            InitializeEditedBlocks(column, column.m_FileBuffer);
            column.m_FileBuffer.clear();
            column.m_FileBuffer.shrink_to_fit();
        }
    }

    // Saved changes of generated models.
    for (auto& [id, part] : column.m_PhaseContainers)
    {
        for (auto const& [modelPosition, change] : part.m_ModelOverrides)
        {
            auto found = part.m_Models.find(modelPosition);
            if (found == part.m_Models.end())
                continue;
            ModelDesc_t& model = found->second;
            uint64_t flags = (change.m_Flags & ~uint64_t(3)) | (model.m_Flags & 3);
            if ((flags >> 36) & 1)
                flags &= ~((uint64_t(1) << 36) | (uint64_t(1) << 2));
            model.m_Flags = flags;
            model.DeserializeStoredItems(Network::CBuffer_t(change.m_StoredItems), column.m_FileVersion);
            model.m_AdditionalDataBytes = change.m_AdditionalData;
            model.UpdateAdditionalDataFlag();
            model.DeserializeAdditionalData();
        }
        part.m_Models2 = part.m_Models;
    }

    MULTILOCK stripes(std::vector<MutexBase*>{&GetChunkBlockMutex(position), &GetChunkCharacterMutex(position)},
                      INFINITE);
    column.m_InitState.exchange(1);
}

// ---- Second stage ---------------------------------------------------------------------------------

void Terrain::FinishChunk(ChunkContainer_t& column, PhaseChunkContainer_t& part, unsigned index,
                          TerrainThreadMemory_t::Slot_t& slot, TerrainThreadMemory_t& scratch, uint16_t* grid)
{
    Chunk_t& chunk = part.m_Chunks[index];
    FullChunk_t& full = slot.m_Full;
    long const chunkBlockY = long(index) * 128;

    // Special blocks move into the terrain's table (or are dropped) as they are added.
    {
        LOCK lock(m_SpecialBlockMutex, INFINITE);
        while (!full.m_SpecialBlocks.empty())
        {
            auto first = full.m_SpecialBlocks.begin();
            BlockPosition_t const p = first->first;
            std::vector<std::unique_ptr<SpecialBlock_t>> blocks = std::move(first->second);
            full.m_SpecialBlocks.erase(first);
            for (std::unique_ptr<SpecialBlock_t>& block : blocks)
            {
                std::vector<std::unique_ptr<SpecialBlock_t>>& stored = m_SpecialBlocks[{p, column.m_Instance}];
                SpecialBlockAddResult_t result = block->OnAdd(p, stored);
                if (result.m_Store)
                    stored.push_back(std::move(block));
                for (auto& [newPosition, newBlock] : result.m_Blocks)
                    full.m_SpecialBlocks[newPosition].push_back(std::move(newBlock));
            }
        }
    }

    auto blockOf = [&](Cell_t const& cell) {
        return BlockPositionToTerrainBlockPosition(VECTOR3<long, long, long>(
            column.m_Position.x * 2 + cell.x, chunkBlockY + cell.y, column.m_Position.z * 2 + cell.z));
    };
    // Removes every blocking model that covers the cell, then whatever entries remain there.
    auto clearCell = [&](Cell_t const& cell) {
        bool again = true;
        while (again)
        {
            again = false;
            auto [first, last] = full.m_ModelCells.equal_range(cell);
            for (auto it = first; it != last; ++it)
                if ((it->second.m_CellWord & ModelDataType::COMPACT) == 0)
                {
                    TerrainModelPosition_t const model = it->second.GetModelPosition(this, blockOf(cell));
                    if (full.RemoveModel(model, false, &it))
                    {
                        again = true;
                        break;
                    }
                }
        }
        full.m_ModelCells.erase(cell);
    };

    // The saved edits over the generated blocks.
    for (EditedBlock_t const& edit : chunk.m_CombinedEdits)
    {
        unsigned lo[3], hi[3];
        for (int a = 0; a < 3; ++a)
        {
            lo[a] = std::max<unsigned>(edit.m_Start[a], 1);
            hi[a] = std::min<unsigned>(unsigned(edit.m_Start[a]) + edit.m_Extent[a], 129);
        }
        for (unsigned x = lo[0]; x < hi[0]; ++x)
            for (unsigned y = lo[1]; y < hi[1]; ++y)
                for (unsigned z = lo[2]; z < hi[2]; ++z)
                {
                    Cell_t const cell(static_cast<unsigned char>(x - 1), static_cast<unsigned char>(y - 1),
                                      static_cast<unsigned char>(z - 1));
                    BlockDataType& value = full.At(cell.x, cell.y, cell.z);
                    chunk.m_PreEditValues.emplace(cell, value);
                    value = BlockDataType(edit.m_Value);
                    if ((edit.m_Value & MODEL_BIT) == 0 && full.m_ModelCells.count(cell) != 0)
                        clearCell(cell);
                }
    }

    // The column's placed-model cells over the generated ones.
    for (auto const& [cell, entry] : chunk.m_ModelCells)
    {
        auto [first, last] = full.m_ModelCells.equal_range(cell);
        auto same = last;
        for (auto it = first; it != last; ++it)
            if (it->second.m_Layer == entry.m_Layer)
            {
                same = it;
                break;
            }
        if (same != last && (same->second.m_CellWord & ModelDataType::COMPACT) != 0)
        {
            same->second = entry;
            continue;
        }
        if (same != last)
            full.RemoveModel(same->second.GetModelPosition(this, blockOf(cell)), false, nullptr);
        full.m_ModelCells.emplace(cell, entry);
    }
    for (auto const& [cell, entry] : full.m_ModelCells)
    {
        BlockDataType& value = full.At(cell.x, cell.y, cell.z);
        value.m_Value |= MODEL_BIT;
        if ((entry.m_CellWord & ModelDataType::CARRIED) != 0)
            value.m_Value |= PROTECTED_BIT;
    }
    std::swap(chunk.m_ModelCells, full.m_ModelCells);
    full.m_ModelCells.clear();

    for (auto& [modelPosition, model] : full.m_Models)
    {
        part.m_Models.emplace(modelPosition, model);
        part.m_Models2.emplace(modelPosition, std::move(model));
    }
    full.m_Models.clear();
    for (SharedPointer<TerrainEffect> const& effect : full.m_TerrainEffects)
        part.m_TerrainEffects.insert(effect);
    full.m_TerrainEffects.clear();

    if (grid != nullptr)
    {
        for (unsigned x = 0; x < 128; ++x)
            for (unsigned z = 0; z < 128; ++z)
            {
                uint16_t* column16 = grid + ColumnGridIndex(x, z, unsigned(chunkBlockY));
                for (unsigned y = 0; y < 128; ++y)
                    column16[y] = GetPathFindingCode(full.At(x, y, z));
            }
        for (auto const& [cell, entry] : chunk.m_ModelCells)
            if ((entry.m_CellWord & ModelDataType::COMPACT) == 0)
                grid[ColumnGridIndex(cell.x, cell.z, unsigned(chunkBlockY) + cell.y)] |= PATHCODE_MODEL;
    }

    for (auto const& [cell, entry] : chunk.m_ModelCells)
        part.AddToModelVariationQueue(*this, BlockPosition_t(column.m_Position.x * 2 + cell.x, chunkBlockY + cell.y,
                                                             column.m_Position.z * 2 + cell.z));

    InitializeChunkHorizontal(chunk, scratch.m_Horizontal, full, slot.m_Empty);
    if (chunk.m_ArrayCount == 0)
    {
        chunk.m_FullArrays.clear();
        chunk.m_ArrayIndex.fill(0);
    }
    else
    {
        chunk.m_FullArrays.assign(scratch.m_Horizontal.m_Arrays.begin(),
                                  scratch.m_Horizontal.m_Arrays.begin() + chunk.m_ArrayCount);
        UpdateHorizontalChunkArrayIndices(chunk);
    }
}

void Terrain::InitializeChunkSecondStage(ChunkContainer_t& column, QueueThreadMemory_t& memory,
                                         TerrainThreadMemory_t& scratch, VECTOR2<long, long> const& position,
                                         uint32_t stateOnEntry, VECTOR2<long, long> const& big)
{
    if (stateOnEntry == 1)
    {
        BigChunks_t const bigChunks = CollectBigChunks(*this, m_BigChunkMapMutex, m_BigChunks, big);
        GenerateChunkContainer(column, bigChunks, memory, scratch, position, 1);
    }
    XOrShift_RNG_64 fast = GetGoodFastRandomNumberGenerator();
    std::optional<std::vector<NPCSpawnDesc>> descriptions;
    bool companionRead = false;
    bool const valid = IsBlockPositionValid(VECTOR2<long, long>(position.x * 2, position.z * 2));

    for (auto& [id, part] : column.m_PhaseContainers)
    {
        std::unique_ptr<uint16_t[]> grid(valid ? new uint16_t[COLUMN_GRID_SIZE]() : nullptr);
        part.m_NpcPhases.clear();
        for (auto const& list : part.m_Phases.m_Phases)
            part.m_NpcPhases.insert(list.begin(), list.end());
        if (id == 0)
            part.m_NpcPhases.insert(DEFAULT_PHASE);

        for (unsigned e = 0; e <= CHUNKS_PER_COLUMN; ++e)
        {
            TerrainThreadMemory_t::Slot_t& current = scratch.m_Slots[e % 2];
            TerrainThreadMemory_t::Slot_t& lower = scratch.m_Slots[(e + 1) % 2];
            if (e < CHUNKS_PER_COLUMN)
            {
                FullChunk_t& full = current.m_Full;
                full.m_ModelCells.clear();
                full.m_Models.clear();
                full.m_CaveCells.clear();
                full.m_PlantBlockedCells.clear();
                full.m_Ores.clear();
                full.m_OresGenerated = false;
                full.m_SpecialBlocks.clear();
                full.m_TerrainEffects.clear();
                current.m_Position = VECTOR3<long, long, long>(position.x, long(e) * 64, position.z);
                full.m_Position = current.m_Position;
                full.m_PhaseContainer = &part;
                full.m_BigChunk = scratch.m_BigChunk;
                full.m_Phases = part.m_NpcPhases;
                full.m_Terrain = this;
                full.m_ModelOverrides = &part.m_ModelOverrides;
                full.m_FileVersion = column.m_FileVersion;
                full.m_Companion = e == 0 ? nullptr : &lower.m_Full;
                bool const belowOpen = e == 0 ? true : !lower.m_Full.m_SingleValue;
                bool const generated = GenerateFullChunk(memory, scratch, full, current.m_Position, column, id, belowOpen);
                current.m_Empty = !generated && part.m_Chunks[e].m_CombinedEdits.empty();
                full.m_SingleValue = current.m_Empty;
            }
            if (e >= 1)
                FinishChunk(column, part, e - 1, lower, scratch, grid.get());
        }
        SpawnModelNPCs(column, part, fast);

        if (!valid)
            continue;
        if (id == column.m_PhaseContainers.begin()->first && !companionRead)
        {
            companionRead = true;
            MULTILOCK stripes(std::vector<MutexBase*>{&GetChunkBlockMutex(position), &GetChunkCharacterMutex(position)},
                              INFINITE);
            if (ReadCompanionFile(column, column.GetFilePath(GetSaveFilePath(column.m_Instance)) + ".npcs"))
                column.m_CharactersInitialized = true;
        }
        if (column.m_CharactersInitialized)
            column.m_WorldTickStampValid = true;
        else
        {
            if (!descriptions)
                descriptions = GetNpcSpawnDescs(column);
            SpawnNPCs(column, part, part.m_NpcPhases, grid.get(), *descriptions, fast);
        }
        part.BuildPathFindingGrids(grid.get());
    }

    // World vehicles that wait for this column.
    std::vector<SharedPointer<Vehicle>> waiting;
    {
        LOCK lock(Vehicle::Mutex, INFINITE);
        auto& entry = Vehicle::RegularVehiclesOnTerrain[Vehicle::TerrainAddress_t(m_Sector, m_ObjectID)];
        for (auto const& [vehicleId, vehicle] : entry)
            waiting.push_back(vehicle);
    }
    for (SharedPointer<Vehicle> const& vehicle : waiting)
    {
        VECTOR3<double, double, double> where;
        {
            LOCK lock(*vehicle->GetMutex(), INFINITE);
            where = PositionToTerrainPosition(vehicle->m_TerrainPosition);
        }
        if (GetChunkPositionByPlayerPosition(VECTOR2<double, double>(where.x, where.z)) != position)
            continue;
        bool present = false;
        for (WeakPointer<Vehicle> const& known : column.m_Vehicles)
            present = present || known.GetUnsafe() == vehicle.Get();
        if (!present)
            column.m_Vehicles.push_back(vehicle);
    }

    MULTILOCK stripes(std::vector<MutexBase*>{&GetChunkBlockMutex(position), &GetChunkCharacterMutex(position)},
                      INFINITE);
    column.m_CharactersInitialized = true;
    System::SaveGlobals();
    column.m_InitState.exchange(2);
    QueueProcessingOfModelVariationUpdate(column);
    // Effects registered for this column while it was away: a job adds them again (in id order),
    // outside the column's stripes.
    TerrainEffect::ByID_t effects;
    {
        LOCK lock(TerrainEffect::Mutex, INFINITE);
        auto found =
            TerrainEffect::TerrainEffectsByChunk.find(TerrainEffect::ChunkKey_t(m_Sector, m_ObjectID, position, column.m_Instance));
        if (found != TerrainEffect::TerrainEffectsByChunk.end())
        {
            effects = std::move(found->second);
            TerrainEffect::TerrainEffectsByChunk.erase(found);
        }
    }
    if (!effects.empty())
        QueueAddTerrainEffects(std::move(effects), column.m_Instance);
}
