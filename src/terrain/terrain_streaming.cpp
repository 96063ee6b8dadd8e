// Chunk columns streamed to players: column requests and releases, the nearby sets that follow a
// moving player, and the unloading of idle columns.
#include "terrain/terrain_streaming.h"
#include "terrain/terrain_jobs.h"

#include <algorithm>

#include "characters/droppeditem.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "content/species.h"
#include "network/network.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "terrain/terrainnetworkpackets.h"

std::atomic<uint32_t> Terrain::ChunkRemovalDelayMs{15000};
std::atomic<long> Terrain::ColumnViewRadius{32};

namespace
{
using Key_t = std::pair<VECTOR2<long, long>, uint64_t>;

bool IsColumnPosition(VECTOR2<long, long> const& p)
{
    return p.x % 64 == 0 && p.z % 64 == 0;
}

bool SharesPhase(std::set<uint64_t> const& a, std::set<uint64_t> const& b)
{
    for (uint64_t id : a)
        if (b.count(id) != 0)
            return true;
    return false;
}

template<class Set>
bool HasLivePlayer(Set const& players)
{
    return std::any_of(players.begin(), players.end(), [](auto const& p) { return !p.IsExpired(); });
}

template<class Set>
void PurgeExpired(Set& players)
{
    for (auto it = players.begin(); it != players.end();)
        it = it->IsExpired() ? players.erase(it) : std::next(it);
}

void SendTo(SharedPointer<Player_t> const& player, SharedPointer<NetworkPacket> const& packet, ENetworkPriority priority)
{
    NetworkClass::SendPacketToClient(packet, player, priority);
}
} // namespace

void TickEventRemoveChunk::DoTickAction()
{
    if (SharedPointer<Terrain> terrain = m_Terrain.GetShared())
        terrain->RemoveChunk(m_Column, m_Instance, this);
}

void Terrain::ScheduleChunkRemoval(ChunkContainer_t& column)
{
    SharedPointer<TickEventRemoveChunk> event = MakeShared(
        new TickEventRemoveChunk(m_Self, column.m_Position, column.m_Instance, ChunkRemovalDelayMs.load()));
    column.m_PendingRemoval = event;
    System::AddTickEvent(SharedPointer<TickEvent>(event), System::TickEvent::Slow, nullptr, 0);
}

void Terrain::SendChunkInfo(VECTOR2<long, long> const& columnPosition, SharedPointer<Player_t> const& player)
{
    VECTOR2<long, long> const position = ChunkPositionToTerrainChunkPosition(columnPosition);
    if (!player || !IsColumnPosition(position))
        return;
    LOCK init(GetChunkInitMutex(position), INFINITE);
    uint64_t instance = INVALID_INSTANCE_ID;
    {
        LOCK lock(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        instance = player->GetInstanceID();
    }
    ChunkContainer_t* column = nullptr;
    bool created = false;
    {
        LOCK registry(m_ChunkMapMutex, INFINITE);
        auto [it, inserted] = m_Chunks.emplace(std::piecewise_construct,
                                               std::forward_as_tuple(Key_t(position, instance)), std::forward_as_tuple());
        column = &it->second;
        created = inserted;
    }
    if (created || column->m_InitState.load() == 0)
        InitializeChunk(*column, *QueueThreadMemory_t::Get(), position, false, instance, true);

    LOCK blocks(GetChunkBlockMutex(position), INFINITE);
    bool wasViewer = false;
    {
        LOCK characters(GetChunkCharacterMutex(position), INFINITE);
        wasViewer = !column->m_Viewers.insert(WeakPointer<Player_t>(player)).second;
    }
    if (column->m_PhaseCombinations.empty())
        return;
    auto part = column->m_PhaseContainers.find(column->m_PhaseCombinations.begin()->second);
    if (part == column->m_PhaseContainers.end())
        return;
    if (!created)
        OptimizeEditedBlocks(*column);

    NetworkPacketEditedBlocks::EditLists_t edits{};
    NetworkPacketEditedBlocks::ModelCellMaps_t cells{};
    for (unsigned i = 0; i < CHUNKS_PER_COLUMN; ++i)
    {
        edits[i] = &part->second.m_Chunks[i].m_CombinedEdits;
        cells[i] = &column->m_ChunkParts[i].m_ModelCells;
    }
    SharedPointer<NetworkPacket> contents;
    {
        LOCK lock(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        if (!wasViewer)
        {
            std::set<uint64_t>& phases = player->m_QuestData->m_CurrentPhases;
            for (auto const& group : part->second.m_Phases.m_Phases)
                if (!group.empty() &&
                    std::none_of(group.begin(), group.end(), [&](uint64_t id) { return phases.count(id) != 0; }))
                    phases.insert(group.front());
        }
        contents = SharedPointer<NetworkPacket>(MakeShared(new NetworkPacketEditedBlocks(
            player, position, GetSector(), GetObjectID(), edits, cells, part->second.m_Models,
            part->second.m_ModelOverrides.empty() ? nullptr : &part->second.m_ModelOverrides)));
    }
    SendTo(player, contents, ENetworkPriority_5);
    SendChunkInfo(part->second, player);
    SharedPointer<NetworkPacketGetChunk> end =
        MakeShared(new NetworkPacketGetChunk(NetworkPacketID(player, ~0ul), player, NetworkPacketGetChunk::TYPE_REQUEST));
    end->m_X = position.x;
    end->m_Z = position.z;
    end->m_Terrain = TerrainAddress_t(GetSector(), GetObjectID());
    SendTo(player, SharedPointer<NetworkPacket>(end), ENetworkPriority_5);
}

bool Terrain::GenerateChunkAndSendNPCs(VECTOR2<long, long> const& columnPosition, SharedPointer<Player_t> const& player,
                                       bool create, uint64_t instance, std::set<uint64_t> const& phases)
{
    if (!player)
        return false;
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* column =
        GetChunkContainer(columnPosition, create, true, &lock, EChunkContainerLock::CharactersExclusive, instance);
    if (column == nullptr || column->m_InitState.load() != 2)
        return false;
    column->m_NearPlayers.insert(WeakPointer<Player_t>(player));
    OnPlayerNearChunk(player, columnPosition);

    std::vector<NetworkPacketCharacterPositionEx::Element_t> entries;
    for (auto const& [raw, npc] : column->m_NPCs)
    {
        SHAREDLOCK guard(*npc->GetMutex(), INFINITE);
        if (!SharesPhase(npc->GetCurrentPhases(), phases))
            continue;
        NetworkPacketCharacterPositionEx::Element_t e;
        e.EntityID = npc->GetID();
        VECTOR3<double, double, double> const p = npc->GetPositionDouble();
        VECTOR3<double, double, double> const r = npc->GetRotation();
        e.Position = {p.x, p.y, p.z};
        e.Rotation = {float(r.x), float(r.y), float(r.z)};
        // Flying NPCs are shown with their own state word; walkers and unknown species with 0x0C03.
        SharedPointer<Species const> const species = Species::Get(npc->GetSpeciesID());
        e.StateWord = species && (species->GetPermittedMovement() & NpcSpecies::MOVEMENT_FLYING) != 0 ? 0x0C02 : 0x0C03;
        entries.push_back(e);
    }
    for (WeakPointer<Vehicle> const& weak : column->m_Vehicles)
    {
        SharedPointer<Vehicle> vehicle = weak.GetShared();
        if (!vehicle)
            continue;
        SHAREDLOCK guard(*vehicle->GetMutex(), INFINITE);
        NetworkPacketCharacterPositionEx::Element_t e;
        e.EntityID = vehicle->m_ID;
        e.Position = {vehicle->m_TerrainPosition.x, vehicle->m_TerrainPosition.y, vehicle->m_TerrainPosition.z};
        e.Rotation = {float(vehicle->m_Rotation.x), float(vehicle->m_Rotation.y), float(vehicle->m_Rotation.z)};
        e.StateWord = vehicle->IsFlying(vehicle->m_OnGround) ? 0x0C04 : 0x0C05;
        entries.push_back(e);
    }
    for (auto const& [raw, item] : column->m_DroppedItems)
    {
        LOCK guard(item->GetMutex(), INFINITE);
        NetworkPacketCharacterPositionEx::Element_t e;
        e.EntityID = item->m_ID;
        e.Position = {item->m_Position.x, item->m_Position.y, item->m_Position.z};
        e.Rotation = {0.0f, item->m_RotationY, 0.0f};
        e.Velocity = {item->m_Velocity.x, item->m_Velocity.y, item->m_Velocity.z};
        e.StateWord = 0x0C07;
        entries.push_back(e);
    }
    // The count travels in 16 bits; a column never holds more objects than that.
    std::size_t const count = std::min<std::size_t>(entries.size(), 0xFFFF);
    SharedPointer<NetworkPacketCharacterPositionEx> packet = MakeShared(new NetworkPacketCharacterPositionEx(
        NetworkPacketID(player, ~0ul), player, uint32_t(count)));
    packet->m_Terrain = TerrainAddress_t(GetSector(), GetObjectID());
    packet->m_TerrainDetail = instance;
    for (std::size_t i = 0; i < count; ++i)
    {
        packet->m_Element = entries[i];
        packet->Write();
    }
    SendTo(player, SharedPointer<NetworkPacket>(packet), ENetworkPriority_1);
    if (!column->m_PhaseContainers.empty())
        if (PhaseChunkContainer_t* const part = column->GetPhaseChunk(std::set<uint64_t>()))
            SendColumnEffects(*part, player, GetHighPrecisionTime());
    return true;
}

void Terrain::MovePlayer(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& oldColumn,
                         uint64_t oldInstance, VECTOR2<long, long> const& newColumn, uint64_t newInstance,
                         SharedPointer<Player_t> const& player,
                         SharedPointer<NetworkPacketCharacterPositionEx> const& positionPacket, bool sendToKeepers,
                         VECTOR3<double, double, double> const& position, VECTOR3<double, double, double> const& size,
                         std::set<uint64_t> const& oldPhases, std::set<uint64_t> const& newPhases,
                         std::vector<SharedPointer<TerrainEffect>>& effects)
{
    if (!terrain || !player)
        return;
    bool const moved = oldColumn != newColumn || oldInstance != newInstance;
    if (moved)
    {
        auto neighbourhood = [&](VECTOR2<long, long> const& centre, uint64_t instance) {
            std::set<Key_t> keys;
            for (long dz = -64; dz <= 64; dz += 64)
                for (long dx = -64; dx <= 64; dx += 64)
                    keys.emplace(terrain->ChunkPositionToTerrainChunkPosition(
                                     VECTOR2<long, long>(centre.x + dx, centre.z + dz)),
                                 instance);
            return keys;
        };
        std::set<Key_t> const before = oldColumn == VECTOR2<long, long>(-1, -1) ? std::set<Key_t>()
                                                                                 : neighbourhood(oldColumn, oldInstance);
        std::set<Key_t> const after = neighbourhood(newColumn, newInstance);
        for (Key_t const& key : before)
        {
            if (after.count(key) != 0)
                continue;
            std::unique_ptr<Lockable> lock;
            ChunkContainer_t* column = terrain->GetChunkContainer(key.first, false, false, &lock,
                                                                  EChunkContainerLock::CharactersExclusive, key.second);
            if (column != nullptr && column->m_NearPlayers.erase(WeakPointer<Player_t>(player)) != 0)
                terrain->SendUnloadNPCs(*column, player, oldPhases);
        }
        for (Key_t const& key : after)
        {
            if (before.count(key) != 0)
                continue;
            if (terrain->GenerateChunkAndSendNPCs(key.first, player, false, newInstance, newPhases))
                continue;
            JobManager::AddNewJob(QUEUE_PRIORITY_2, MakeShared<QueueJob>(new GenerateChunkAndSendNPCsJob(
                                                        terrain, key.first, player, newInstance, newPhases)));
        }
    }

    if (positionPacket)
    {
        VECTOR2<long, long> const from = terrain->ChunkPositionToTerrainChunkPosition(oldColumn);
        VECTOR2<long, long> const to = terrain->ChunkPositionToTerrainChunkPosition(newColumn);
        std::vector<SharedPointer<Player_t>> receivers;
        {
            SharedMutex* stripes[2] = {&terrain->GetChunkCharacterMutex(from), &terrain->GetChunkCharacterMutex(to)};
            SHAREDMULTILOCK lock(stripes, stripes[0] == stripes[1] ? 1 : 2, INFINITE);
            ChunkContainer_t* oldC = nullptr;
            ChunkContainer_t* newC = nullptr;
            {
                SHAREDLOCK registry(terrain->m_ChunkMapMutex, INFINITE);
                auto o = terrain->m_Chunks.find(Key_t(from, oldInstance));
                oldC = o == terrain->m_Chunks.end() ? nullptr : &o->second;
                if (!moved)
                    newC = oldC;
                else
                {
                    auto n = terrain->m_Chunks.find(Key_t(to, newInstance));
                    newC = n == terrain->m_Chunks.end() ? nullptr : &n->second;
                }
            }
            auto add = [&](ChunkContainer_t* column, ChunkContainer_t* except) {
                if (column == nullptr)
                    return;
                for (WeakPointer<Player_t> const& weak : column->m_NearPlayers)
                {
                    if (weak.GetUnsafe() == player.Get() ||
                        (except != nullptr && except->m_NearPlayers.count(weak) != 0))
                        continue;
                    if (SharedPointer<Player_t> other = weak.GetShared())
                        receivers.push_back(other);
                }
            };
            if (sendToKeepers)
                add(newC, nullptr);
            if (moved)
                add(oldC, newC);
        }
        for (SharedPointer<Player_t> const& receiver : receivers)
            SendTo(receiver, SharedPointer<NetworkPacket>(positionPacket), ENetworkPriority_1);
    }

    // The effects the player now stands in (a column-less player stands in none).
    if (newColumn != VECTOR2<long, long>(-1, -1))
        terrain->GatherTerrainEffects(newColumn, newInstance, position, size, newPhases, effects);

    if (moved && oldInstance != newInstance)
    {
        std::vector<Key_t> keys;
        {
            SHAREDLOCK registry(terrain->m_ChunkMapMutex, INFINITE);
            for (auto const& [key, column] : terrain->m_Chunks)
                if (key.second == oldInstance)
                    keys.push_back(key);
        }
        for (Key_t const& key : keys)
        {
            LOCK characters(terrain->GetChunkCharacterMutex(key.first), INFINITE);
            SHAREDLOCK registry(terrain->m_ChunkMapMutex, INFINITE);
            auto found = terrain->m_Chunks.find(key);
            if (found != terrain->m_Chunks.end())
                found->second.m_Viewers.erase(WeakPointer<Player_t>(player));
        }
    }
}

void Terrain::RemovePlayer(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& columnPosition,
                           uint64_t instance, SharedPointer<Player_t> const& player)
{
    if (!terrain || !player)
        return;
    VECTOR2<long, long> const position = terrain->ChunkPositionToTerrainChunkPosition(columnPosition);
    if (!IsColumnPosition(position))
        return;
    LOCK init(terrain->GetChunkInitMutex(position), INFINITE);
    LOCK characters(terrain->GetChunkCharacterMutex(position), INFINITE);
    ChunkContainer_t* column = nullptr;
    {
        SHAREDLOCK registry(terrain->m_ChunkMapMutex, INFINITE);
        auto found = terrain->m_Chunks.find(Key_t(position, instance));
        if (found == terrain->m_Chunks.end())
            return;
        column = &found->second;
    }
    if (column->m_Viewers.erase(WeakPointer<Player_t>(player)) == 0)
        return;
    if (!HasLivePlayer(column->m_Viewers) && !HasLivePlayer(column->m_NearPlayers))
        terrain->ScheduleChunkRemoval(*column);
}

void Terrain::RemoveChunk(VECTOR2<long, long> const& columnPosition, uint64_t instance,
                          TickEventRemoveChunk const* event)
{
    Key_t const key(columnPosition, instance);
    LOCK init(GetChunkInitMutex(columnPosition), INFINITE);
    LOCK blocks(GetChunkBlockMutex(columnPosition), INFINITE);
    LOCK characters(GetChunkCharacterMutex(columnPosition), INFINITE);
    ChunkContainer_t* column = nullptr;
    {
        LOCK registry(m_ChunkMapMutex, INFINITE);
        auto found = m_Chunks.find(key);
        if (found == m_Chunks.end())
            return;
        column = &found->second;
    }
    PurgeExpired(column->m_Viewers);
    PurgeExpired(column->m_NearPlayers);
    if (!column->m_Viewers.empty() || !column->m_NearPlayers.empty())
        return;
    SharedPointer<TickEventRemoveChunk> const pending = column->m_PendingRemoval.GetShared();
    if (!pending || pending.Get() != event)
        return;

    SaveChunk(*column);

    for (auto& [raw, npc] : column->m_NPCs)
    {
        {
            LOCK guard(*npc->GetMutex(), INFINITE);
            npc->m_Column = nullptr;
            npc->m_Terrain = SharedPointer<Terrain>();
        }
        npc->RemoveFromIdMap();
    }
    for (auto& [raw, item] : column->m_DroppedItems)
    {
        {
            LOCK guard(item->GetMutex(), INFINITE);
            item->m_Column = nullptr;
            item->m_Terrain = SharedPointer<Terrain>();
        }
        item->RemoveFromIdMap();
    }

    if (column->m_InitState.load() != 0)
    {
        VECTOR2<long, long> const centre = ChunkPositionToTerrainBigChunkPosition(columnPosition);
        LOCK bigChunks(m_BigChunkMapMutex, INFINITE);
        std::vector<VECTOR2<long, long>> released;
        for (long row = 0; row < BIG_CHUNK_GRID; ++row)
            for (long col = 0; col < BIG_CHUNK_GRID; ++col)
            {
                if (column->m_BigChunkReferences[std::size_t(row * BIG_CHUNK_GRID + col)] == 0)
                    continue;
                VECTOR2<long, long> const p = BigChunkPositionToTerrainBigChunkPosition(
                    VECTOR2<long, long>(centre.x + (col - 6) * BIG_CHUNK_SIZE, centre.z + (row - 6) * BIG_CHUNK_SIZE));
                auto found = m_BigChunks.find(p);
                if (found != m_BigChunks.end() && found->second.m_ReferenceCount.fetch_sub(1) == 1)
                    released.push_back(p);
            }
        // A released big chunk is dropped with its step events; the step events of its neighbours
        // stay, since a column being initialised may still wait on them.
        for (VECTOR2<long, long> const& p : released)
        {
            OnRemoveBigChunk(p);
            m_BigChunks.erase(p);
        }
    }

    LOCK registry(m_ChunkMapMutex, INFINITE);
    m_Chunks.erase(key);
}
