// Terrain effects in play: attaching an effect to its column, the global registries, showing
// effects to the players around a column and finding the effects a player stands in; and the
// crafting-station query, which reads the placed models around a position.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "characters/player.h"
#include "content/items.h"
#include "content/professions.h"
#include "network/network.h"
#include "server/jobmanager.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"

namespace
{
// Records the first sighting of a timed effect: the player's clock of the effect starts at the
// effect time of the announcement. The caller holds the player's edit mutex.
void EffectsRecordFirstSeen(Player_t& player, TerrainEffect const& effect, TIME now)
{
    if (!effect.IsTimed())
        return;
    Player_t::TimeSinceTerrainEffectFirstSeen_t record;
    record.m_FirstContact = now;
    record.m_EffectTime = now - effect.m_CreationTime;
    player.m_TerrainEffectStates.try_emplace(effect.m_ID, record);
}

bool EffectsSharePhase(std::set<uint64_t> const& a, std::set<uint64_t> const& b)
{
    return std::any_of(a.begin(), a.end(), [&](uint64_t id) { return b.count(id) != 0; });
}

// How far (in blocks, on every axis) a crafting station may stand.
constexpr long StationReachBlocks = 4;
} // namespace

void Terrain::AddTerrainEffect(SharedPointer<TerrainEffect> const& effect, uint64_t instance)
{
    if (!effect)
        return;
    VECTOR2<long, long> const position =
        GetChunkPositionByPlayerPosition(VECTOR2<double, double>(effect->m_Position.x, effect->m_Position.z));
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* const column =
        GetChunkContainer(position, true, true, &lock, EChunkContainerLock::CharactersExclusive, instance);
    TIME const now = GetHighPrecisionTime();
    {
        LOCK stripe(*effect->GetMutex(), INFINITE);
        if (column == nullptr || effect->Expired(now))
            return;
    }
    if (!column->m_PhaseContainers.empty())
    {
        PhaseChunkContainer_t* const part = column->GetPhaseChunk(std::set<uint64_t>());
        if (part != nullptr && !part->m_TerrainEffects.insert(effect).second)
            return;
    }
    if (effect->m_ID != TerrainEffect::COLUMN_ONLY_ID)
    {
        LOCK registry(TerrainEffect::Mutex, INFINITE);
        TerrainEffect::TerrainEffects.emplace(effect->m_ID, effect);
        TerrainEffect::TerrainEffectsByChunk[TerrainEffect::ChunkKey_t(m_Sector, m_ObjectID, column->m_Position, instance)]
            .emplace(effect->m_ID, effect);
    }
    SharedPointer<NetworkPacket> const info = effect->GetInfo(now);
    for (WeakPointer<Player_t> const& weak : column->m_NearPlayers)
    {
        SharedPointer<Player_t> const player = weak.GetShared();
        if (!player)
            continue;
        NetworkClass::SendPacketToClient(info, player, ENetworkPriority_0);
        LOCK edit(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        EffectsRecordFirstSeen(*player, *effect, now);
    }
}

void Terrain::QueueAddTerrainEffects(std::map<uint64_t, SharedPointer<TerrainEffect>> effects, uint64_t instance)
{
    SharedPointer<Terrain> const self = m_Self.GetShared();
    if (!self || effects.empty())
        return;
    JobManager::AddNewJob(QUEUE_PRIORITY_2, MakeShared<QueueJob>(new QueueJobLambda([self, effects, instance]() {
                              for (auto const& [id, effect] : effects)
                                  self->AddTerrainEffect(effect, instance);
                          })));
}

void Terrain::SendColumnEffects(PhaseChunkContainer_t const& part, SharedPointer<Player_t> const& player, TIME now)
{
    if (!player)
        return;
    LOCK edit(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
    for (SharedPointer<TerrainEffect> const& effect : part.m_TerrainEffects)
    {
        if (!effect || effect->m_ID == TerrainEffect::COLUMN_ONLY_ID)
            continue;
        NetworkClass::SendPacketToClient(effect->GetInfo(now), player, ENetworkPriority_1);
        EffectsRecordFirstSeen(*player, *effect, now);
    }
}

void Terrain::GatherTerrainEffects(VECTOR2<long, long> const& column, uint64_t instance,
                                   VECTOR3<double, double, double> const& position,
                                   VECTOR3<double, double, double> const& halfWidths, std::set<uint64_t> const& phases,
                                   std::vector<SharedPointer<TerrainEffect>>& out)
{
    std::set<VECTOR2<long, long>> columns;
    for (long dx = -64; dx <= 64; dx += 64)
        for (long dz = -64; dz <= 64; dz += 64)
            columns.insert(ChunkPositionToTerrainChunkPosition(VECTOR2<long, long>(column.x + dx, column.z + dz)));
    // The caller holds no column: the test never locks any itself.
    TerrainEffect::LockChunksNever_t const policy(VECTOR2<double, double>(std::nan(""), std::nan("")));
    for (VECTOR2<long, long> const& key : columns)
    {
        std::unique_ptr<Lockable> lock;
        ChunkContainer_t* const found =
            GetChunkContainer(key, false, true, &lock, EChunkContainerLock::CharactersShared, instance);
        if (found == nullptr || found->m_PhaseContainers.empty())
            continue;
        PhaseChunkContainer_t* const part = found->GetPhaseChunk(std::set<uint64_t>());
        if (part == nullptr)
            continue;
        for (SharedPointer<TerrainEffect> const& effect : part->m_TerrainEffects)
            if (effect && EffectsSharePhase(effect->m_EffectPhases, phases) &&
                effect->IsInside(*this, position, halfWidths, policy, 0.0, false))
                out.push_back(effect);
    }
}

bool Terrain::IsNearCraftingStations(SharedPointer<Recipe const> const& recipe,
                                     VECTOR3<double, double, double> const& position, std::set<uint64_t> const& phases,
                                     uint64_t instance)
{
    if (!recipe || recipe->m_Tools.empty())
        return true;
    std::set<std::string> missing = recipe->m_Tools;
    VECTOR3<long, long, long> const centre(long(std::floor(2 * position.x)), long(std::floor(2 * position.y)),
                                           long(std::floor(2 * position.z)));
    std::set<VECTOR3<long, long, long>> chunks;
    for (long dx : {-StationReachBlocks, StationReachBlocks})
        for (long dy : {-StationReachBlocks, StationReachBlocks})
            for (long dz : {-StationReachBlocks, StationReachBlocks})
                if (auto chunk = GetChunkPositionByBlockPosition(
                        VECTOR3<long, long, long>(centre.x + dx, centre.y + dy, centre.z + dz)))
                    chunks.insert(*chunk);
    for (VECTOR3<long, long, long> const& chunkPosition : chunks)
    {
        VECTOR3<long, long, long> const origin(chunkPosition.x * 2, chunkPosition.y * 2, chunkPosition.z * 2);
        std::unique_ptr<Lockable> lock;
        Chunk_t* const chunk =
            GetChunkByBlockPosition(origin, false, true, &lock, EChunkContainerLock::BlocksShared, phases, instance);
        if (chunk == nullptr)
            continue;
        for (auto const& [cell, entry] : chunk->m_ModelCells)
        {
            VECTOR3<long, long, long> const block(origin.x + cell.x, origin.y + cell.y, origin.z + cell.z);
            VECTOR3<long, long, long> const d = GetVectorBetweenBlockPositions(centre, block);
            if (std::max({std::abs(d.x), std::abs(d.y), std::abs(d.z)}) > StationReachBlocks)
                continue;
            ModelDesc_t const model = entry.GetModel(this, chunk->m_PhaseContainer, block);
            if (!model.m_ItemModel)
                continue;
            missing.erase(model.m_ItemModel->m_ModelType);
            if (missing.empty())
                return true;
        }
    }
    return false;
}
