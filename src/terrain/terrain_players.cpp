// Players on a terrain, the NPC tick's work sharing, generate-ahead and the building blocks of
// the world tick.
#include "terrain/terrain.h"

#include "characters/droppeditem.h"
#include "characters/npc.h"
#include "characters/vehicles.h"
#include "characters/player.h"
#include "content/items.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "server/jobmanager.h"
#include "terrain/terrain_streaming.h"
#include "terrain/terraineffect.h"

bool Terrain::IsSafeForShutdown()
{
    SHAREDLOCK registry(m_ChunkMapMutex, INFINITE);
    LOCK players(m_PlayersMutex, INFINITE);
    return m_Players.empty() && m_CachedPlayers.empty() && m_Chunks.empty() && m_UseCount.load() == 0;
}

// ---- Player maps ----------------------------------------------------------------------------

std::vector<SharedPointer<Player_t>> Terrain::GetPlayers()
{
    std::vector<SharedPointer<Player_t>> players;
    LOCK lock(m_PlayersMutex);
    players.reserve(m_Players.size());
    for (auto const& [id, weak] : m_Players)
        if (SharedPointer<Player_t> player = weak.GetShared())
            players.push_back(std::move(player));
    return players;
}

void Terrain::ForPlayersDo(std::function<void(SharedPointer<Player_t> const&)> const& action, bool copyFirst)
{
    if (copyFirst)
    {
        std::map<uint64_t, WeakPointer<Player_t>> copy;
        {
            LOCK lock(m_PlayersMutex);
            copy = m_Players;
        }
        for (auto const& [id, weak] : copy)
            if (SharedPointer<Player_t> const player = weak.GetShared())
                action(player);
        return;
    }
    LOCK lock(m_PlayersMutex);
    for (auto const& [id, weak] : m_Players)
        if (SharedPointer<Player_t> const player = weak.GetShared())
            action(player);
}

bool Terrain::HasPlayers()
{
    LOCK lock(m_PlayersMutex);
    return !m_Players.empty() || !m_CachedPlayers.empty();
}

uint8_t Terrain::GetPlayerStatus(WeakPointer<Player_t> const& weak) const
{
    SharedPointer<Player_t> const player = weak.GetShared();
    if (!player)
        return 2;
    uint64_t const id = player->m_ClientID;
    auto const on = m_Players.find(id);
    if (on != m_Players.end() && on->second.GetUnsafe() == player.Get())
        return 0;
    auto const cached = m_CachedPlayers.find(id);
    if (cached != m_CachedPlayers.end() && cached->second.GetUnsafe() == player.Get())
        return 1;
    return 2;
}

namespace
{
// A player that may be put on a terrain or into its cache: in the world, or being added.
bool PlayersMayJoinTerrain(Player_t const& player)
{
    return player.IsOnline() || player.m_ConnectionState.load() == Player_t::ECS_AddingCharacter;
}
} // namespace

void Terrain::SendGlobalsToPlayer(SharedPointer<Player_t> const& player)
{
    SHAREDLOCK lock(m_GlobalsMutex, INFINITE);
    for (auto const& [key, global] : m_Globals)
        if (global && global->ShouldSendToPlayer(true))
            global->SendToPlayer(player);
}

void Terrain::AddPlayerOnTerrain(SharedPointer<Terrain> const& terrain, SharedPointer<Player_t> const& player)
{
    if (!terrain || !player)
        return;
    {
        LOCK edit(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        LOCK lock(terrain->m_PlayersMutex, INFINITE);
        if (!PlayersMayJoinTerrain(*player))
            return;
        terrain->m_Players.emplace(player->m_ClientID, WeakPointer<Player_t>(player));
        terrain->m_CachedPlayers.erase(player->m_ClientID);
    }
    terrain->OnAddPlayer(player);
    terrain->SendGlobalsToPlayer(player);
}

void Terrain::AddPlayerCached(SharedPointer<Terrain> const& terrain, SharedPointer<Player_t> const& player)
{
    if (!terrain || !player)
        return;
    bool wasOnTerrain = false;
    {
        LOCK edit(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        LOCK lock(terrain->m_PlayersMutex, INFINITE);
        if (!PlayersMayJoinTerrain(*player) || player->m_Position->m_Terrain.Get() == terrain.Get())
            return;
        terrain->m_CachedPlayers.emplace(player->m_ClientID, WeakPointer<Player_t>(player));
        wasOnTerrain = terrain->m_Players.erase(player->m_ClientID) != 0;
    }
    // As a cached player it leaves every column's nearby set and keeps its viewed columns.
    RemovePlayerFromChunks(*terrain, WeakPointer<Player_t>(player));
    if (!wasOnTerrain)
        terrain->SendGlobalsToPlayer(player);
}

void Terrain::RemovePlayer(SharedPointer<Terrain> const& terrain, SharedPointer<Player_t> const& player)
{
    if (!terrain || !player)
        return;
    {
        LOCK edit(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        LOCK lock(terrain->m_PlayersMutex, INFINITE);
        if (player->m_Position->m_Terrain.Get() == terrain.Get())
            return;
        terrain->m_Players.erase(player->m_ClientID);
        terrain->m_CachedPlayers.erase(player->m_ClientID);
    }
    terrain->OnRemovePlayer(player->m_ClientID);
    RemovePlayerFromChunks(*terrain, WeakPointer<Player_t>(player));
}

bool Terrain::RemovePlayerFromColumn(ChunkContainer_t& column, WeakPointer<Player_t> const& player)
{
    LOCK lock(m_PlayersMutex, INFINITE);
    uint8_t const status = GetPlayerStatus(player);
    if (status == 0)
        return false;
    bool erased = column.m_NearPlayers.erase(player) != 0;
    if (status == 2)
        erased = column.m_Viewers.erase(player) != 0 || erased;
    if (erased && column.m_Viewers.empty() && column.m_NearPlayers.empty())
        ScheduleChunkRemoval(column);
    return true;
}

void Terrain::RemovePlayerFromChunks(Terrain& terrain, WeakPointer<Player_t> const& player)
{
    using Key_t = std::pair<VECTOR2<long, long>, uint64_t>;
    std::vector<Key_t> deferred;
    {
        SHAREDLOCK registry(terrain.m_ChunkMapMutex, INFINITE);
        deferred.reserve(terrain.m_Chunks.size());
        // The map lock is held: a busy column is never waited for here, only tried once.
        for (auto& [key, column] : terrain.m_Chunks)
        {
            LOCK characters(terrain.GetChunkCharacterMutex(key.first), 0);
            if (!characters.IsHeld())
            {
                deferred.push_back(key);
                continue;
            }
            if (!terrain.RemovePlayerFromColumn(column, player))
                return;
        }
    }
    for (Key_t const& key : deferred)
    {
        LOCK characters(terrain.GetChunkCharacterMutex(key.first), INFINITE);
        ChunkContainer_t* column = nullptr;
        {
            SHAREDLOCK registry(terrain.m_ChunkMapMutex, INFINITE);
            auto const found = terrain.m_Chunks.find(key);
            if (found == terrain.m_Chunks.end())
                continue;
            column = &found->second;
        }
        if (!terrain.RemovePlayerFromColumn(*column, player))
            return;
    }
}

bool Terrain::IsColumnIdle(ChunkContainer_t const& column) const
{
    for (auto const* set : {&column.m_Viewers, &column.m_NearPlayers})
        for (WeakPointer<Player_t> const& weak : *set)
            if (weak.GetShared())
                return false;
    return !column.m_PendingRemoval.GetShared();
}

void Terrain::SendUnloadNPCs(ChunkContainer_t& column, SharedPointer<Player_t> const& player, std::set<uint64_t> const&)
{
    if (!column.m_NPCs.empty())
    {
        SharedPointer<NetworkPacketCharacterEvent> const packet =
            MakeShared(new NetworkPacketCharacterEvent(player, 1, uint32_t(column.m_NPCs.size())));
        for (auto const& [address, npc] : column.m_NPCs)
        {
            packet->m_Element = uint64_t(npc->GetID());
            packet->Write();
        }
        NetworkClass::SendPacket(packet, ENetworkPriority_1);
    }
    PhaseChunkContainer_t* const part = column.GetPhaseChunk(std::set<uint64_t>());
    if (part == nullptr)
        return;
    std::vector<uint64_t> effects;
    for (SharedPointer<TerrainEffect> const& effect : part->m_TerrainEffects)
        if (effect && effect->m_ID != 0xFFFFFFFFFFFFFFFEull)
            effects.push_back(effect->m_ID);
    if (effects.empty())
        return;
    SharedPointer<NetworkPacketCharacterEvent> const packet =
        MakeShared(new NetworkPacketCharacterEvent(player, 19, uint32_t(effects.size())));
    for (uint64_t const id : effects)
    {
        packet->m_Element = id;
        packet->Write();
    }
    NetworkClass::SendPacket(packet, ENetworkPriority_1);
}

// ---- NPC tick work sharing --------------------------------------------------------------------

Terrain::NPCTickJobDesc_t::NPCTickJobDesc_t(std::size_t npcs)
    : m_NPCTicks(npcs), m_NPCDone(new std::atomic<uint8_t>[npcs]), m_FollowUps(npcs)
{
    for (std::size_t i = 0; i < npcs; ++i)
        m_NPCDone[i].store(0);
}

namespace
{
void CountUnit(Terrain::NPCTickJobDesc_t& work)
{
    if (work.m_Finished.fetch_add(1) + 1 == work.GetTotal())
        work.m_Done.SetSignaled();
}
} // namespace

void Terrain::RunNPCTickUnits(NPCTickJobDesc_t& work)
{
    int64_t const npcs = int64_t(work.m_NPCTicks.size());
    for (int64_t i = work.m_NextNPC.fetch_add(1); i < npcs; i = work.m_NextNPC.fetch_add(1))
    {
        if (work.m_NPCTicks[i])
            work.m_NPCTicks[i](work.m_FollowUps[i]);
        work.m_NPCDone[i].exchange(1);
        CountUnit(work);
    }
    int64_t const items = int64_t(work.m_DroppedItemTicks.size());
    for (int64_t i = work.m_NextDroppedItem.fetch_add(1); i < items; i = work.m_NextDroppedItem.fetch_add(1))
    {
        if (work.m_DroppedItemTicks[i])
            work.m_DroppedItemTicks[i]();
        CountUnit(work);
    }
    int64_t const vehicles = int64_t(work.m_VehicleTicks.size());
    for (int64_t i = work.m_NextVehicle.fetch_add(1); i < vehicles; i = work.m_NextVehicle.fetch_add(1))
    {
        if (work.m_VehicleTicks[i])
            work.m_VehicleTicks[i]();
        CountUnit(work);
    }
    // A follow-up waits for its own NPC's tick, which the other runner may still be running.
    std::deque<int64_t> waiting;
    auto const tryFollowUp = [&work](int64_t i) {
        if (work.m_NPCDone[i].load() == 0)
            return false;
        if (work.m_FollowUps[i])
            work.m_FollowUps[i]();
        CountUnit(work);
        return true;
    };
    for (int64_t i = work.m_NextFollowUp.fetch_add(1); i < npcs; i = work.m_NextFollowUp.fetch_add(1))
        if (!tryFollowUp(i))
            waiting.push_back(i);
    while (!waiting.empty())
    {
        int64_t const i = waiting.front();
        waiting.pop_front();
        if (!tryFollowUp(i))
            waiting.push_back(i);
    }
}

void Terrain::ShareNPCTickWork(SharedPointer<NPCTickJobDesc_t> const& work)
{
    if (!work || work->GetTotal() == 0)
        return;
    SharedPointer<NPCTickJobDesc_t> const assisted = work;
    JobManager::AddNewJob(QUEUE_PRIORITY_0,
                          MakeShared<QueueJob>(new QueueJobLambda([assisted]() { RunNPCTickUnits(*assisted); })));
    RunNPCTickUnits(*work);
    work->m_Done.Wait(INFINITE);
}

void Terrain::DoNPCTick(TIME)
{
    if (m_Removed.load())
        return;
    m_NPCTickCounter.fetch_add(1);

    std::vector<std::pair<VECTOR2<long, long>, uint64_t>> keys;
    {
        SHAREDLOCK registry(m_ChunkMapMutex, INFINITE);
        for (auto const& entry : m_Chunks)
            keys.push_back(entry.first);
    }
    std::vector<SharedPointer<NPC_t>> npcs;
    std::vector<SharedPointer<DroppedItem_t>> items;
    std::vector<SharedPointer<Vehicle>> vehicles;
    std::set<VECTOR2<long, long>> columnsWithPlayers;
    for (auto const& key : keys)
    {
        SHAREDLOCK characters(GetChunkCharacterMutex(key.first), INFINITE);
        SHAREDLOCK registry(m_ChunkMapMutex, INFINITE);
        auto found = m_Chunks.find(key);
        if (found == m_Chunks.end() || found->second.m_InitState.load() != 2)
            continue;
        ChunkContainer_t& column = found->second;
        for (auto const& [address, npc] : column.m_NPCs)
            npcs.push_back(npc);
        for (auto const& [address, item] : column.m_DroppedItems)
            items.push_back(item);
        for (WeakPointer<Vehicle> const& weak : column.m_Vehicles)
            if (SharedPointer<Vehicle> vehicle = weak.GetShared())
                vehicles.push_back(std::move(vehicle));
            else
                QueueForgetVehicle(key.first, key.second, weak);
        for (WeakPointer<Player_t> const& weak : column.m_NearPlayers)
            if (SharedPointer<Player_t> player = weak.GetShared())
            {
                columnsWithPlayers.insert(key.first);
                if (IsNearPlayerAway(key.first, key.second, *player))
                    QueueUnsubscribePlayer(key.first, key.second, weak);
            }
        for (auto& [id, part] : column.m_PhaseContainers)
            part.RemoveOccupied();
    }

    SharedPointer<NPCTickJobDesc_t> const work = MakeShared(new NPCTickJobDesc_t(npcs.size()));
    work->m_DroppedItemTicks.resize(items.size());
    work->m_VehicleTicks.resize(vehicles.size());
    ShareNPCTickWork(work);

    if (!columnsWithPlayers.empty() && CanGenerateTerrainAhead())
        QueueGenerateAhead(columnsWithPlayers);
}

// ---- Generate-ahead ---------------------------------------------------------------------------

void Terrain::QueueGenerateAhead(std::set<VECTOR2<long, long>> const& columnsWithPlayers)
{
    uint8_t expected = 0;
    if (!m_GenerateAheadQueued.compare_exchange_strong(expected, 1))
        return;
    SharedPointer<Terrain> const self = m_Self.GetShared();
    if (!self)
    {
        m_GenerateAheadQueued.store(0);
        return;
    }
    std::set<VECTOR2<long, long>> centres;
    for (VECTOR2<long, long> const& column : columnsWithPlayers)
        centres.insert(ChunkPositionToTerrainBigChunkPosition(column));
    JobManager::AddNewJob(QUEUE_PRIORITY_3,
                          MakeShared<QueueJob>(new QueueJobLambda([self, centres]() { self->GenerateAhead(centres); })));
}

void Terrain::GenerateAhead(std::set<VECTOR2<long, long>> const& centres)
{
    auto const tryAt = [this](long x, long z) {
        VECTOR2<long, long> const position = BigChunkPositionToTerrainBigChunkPosition(VECTOR2<long, long>(x, z));
        if (!IsBlockPositionValid(VECTOR2<long, long>(position.x * 2, position.z * 2)))
            return false;
        return GenerateTerrainAhead(position);
    };
    bool done = false;
    for (auto const& centre : centres)
    {
        for (long r = 1; r <= 16 && !done; ++r)
            for (long o = -r; o <= r && !done; ++o)
                for (long s : {-r, r})
                {
                    if (tryAt(centre.x + BIG_CHUNK_SIZE * o, centre.z + BIG_CHUNK_SIZE * s) ||
                        tryAt(centre.x + BIG_CHUNK_SIZE * s, centre.z + BIG_CHUNK_SIZE * o))
                    {
                        done = true;
                        break;
                    }
                }
        if (done)
            break;
    }
    m_GenerateAheadQueued.store(0);
}

// ---- World tick building blocks ---------------------------------------------------------------

void Terrain::PendingBlockChanges_t::Schedule(VECTOR3<long, long, long> const& block, uint64_t phaseContainer,
                                              uint32_t value, uint64_t instance)
{
    BlockChangeKey_t const key(std::make_pair(block, instance), phaseContainer);
    auto const found = m_Index.find(key);
    if (found != m_Index.end())
    {
        std::get<1>(*found->second) = value;
        return;
    }
    m_List.emplace_back(key, value);
    m_Index.emplace(key, std::prev(m_List.end()));
}

bool Terrain::GrowPlant(ModelDesc_t& model, uint8_t stage)
{
    if (!model.m_ItemModel)
        return false;
    uint8_t const current = uint8_t((model.m_Flags >> 8) & 0xFF);
    if (current >= stage || stage >= model.m_ItemModel->GetGrowthStageCount())
        return false;
    model.m_Flags = (model.m_Flags & ~0xFF00ull) | (uint64_t(stage) << 8);
    return true;
}

// ---- Generation -------------------------------------------------------------------------------

bool Terrain::FullChunk_t::AddTerrainEffect(SharedPointer<TerrainEffect> const& effect)
{
    if (!effect)
        return false;
    VECTOR3<double, double, double> const& p = effect->m_Position;
    double const x0 = double(m_Position.x), y0 = double(m_Position.y), z0 = double(m_Position.z);
    if (!(p.x >= x0 && p.x < x0 + 64 && p.y >= y0 && p.y < y0 + 64 && p.z >= z0 && p.z < z0 + 64))
        return false;
    m_TerrainEffects.push_back(effect);
    return true;
}

