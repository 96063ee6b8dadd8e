// The moving things of a terrain's columns: NPCs, dropped items and vehicles registered in the
// column of their position, carried over when they move, and the players watching those columns
// told what enters and leaves their sight.
#include <algorithm>
#include <vector>

#include "characters/droppeditem.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "common/mutex.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"

namespace
{
using ContentsColumnKey_t = std::pair<VECTOR2<long, long>, uint64_t>;

// Character events of the things leaving a watcher's sight.
constexpr uint8_t ContentsEventNpcGone = 1;
constexpr uint8_t ContentsEventVehicleGone = 9;
constexpr uint8_t ContentsEventItemGone = 13;

bool ContentsSharePhase(std::set<uint64_t> const& a, std::set<uint64_t> const& b)
{
    return std::any_of(a.begin(), a.end(), [&](uint64_t id) { return b.count(id) != 0; });
}

// The watcher's current phases share one with `phases` (read under its edit mutex).
bool ContentsWatcherSees(SharedPointer<Player_t> const& player, std::set<uint64_t> const* phases)
{
    if (phases == nullptr)
        return true;
    if (!player)
        return false;
    SHAREDLOCK edit(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
    return ContentsSharePhase(player->GetCurrentPhases(), *phases);
}

SharedPointer<NetworkPacket> ContentsLeavingEvent(uint8_t event, uint64_t id)
{
    SharedPointer<NetworkPacketCharacterEvent> const packet =
        MakeShared(new NetworkPacketCharacterEvent(SharedPointer<Player_t>(), event, 1));
    packet->m_Element = id;
    packet->Write();
    return SharedPointer<NetworkPacket>(packet);
}
} // namespace

void Terrain::SendToColumnWatchers(ChunkContainer_t const& column, SharedPointer<NetworkPacket> const& packet,
                                   std::set<uint64_t> const* phases)
{
    if (!packet)
        return;
    for (WeakPointer<Player_t> const& weak : column.m_NearPlayers)
    {
        SharedPointer<Player_t> const player = weak.GetShared();
        if (player && ContentsWatcherSees(player, phases))
            NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_1);
    }
}

void Terrain::SendMoveToWatchers(ChunkContainer_t const* oldColumn, ChunkContainer_t const* newColumn,
                                 SharedPointer<NetworkPacket> const& packet, bool sendToNewColumn, uint8_t event,
                                 uint64_t id, std::set<uint64_t> const* phases)
{
    if (!packet)
        return;
    if (sendToNewColumn && newColumn != nullptr)
        SendToColumnWatchers(*newColumn, packet, phases);
    if (oldColumn == nullptr || oldColumn == newColumn)
        return;
    SharedPointer<NetworkPacket> leaving;
    for (WeakPointer<Player_t> const& weak : oldColumn->m_NearPlayers)
    {
        if (newColumn != nullptr && newColumn->m_NearPlayers.count(weak) != 0)
            continue;
        SharedPointer<Player_t> const player = weak.GetShared();
        if (!player || !ContentsWatcherSees(player, phases))
            continue;
        if (!leaving)
            leaving = ContentsLeavingEvent(event, id);
        NetworkClass::SendPacketToClient(leaving, player, ENetworkPriority_1);
    }
}

Terrain::ChunkContainer_t* Terrain::FindColumnLocked(VECTOR2<long, long> const& position, uint64_t instance)
{
    SHAREDLOCK registry(m_ChunkMapMutex, INFINITE);
    auto const found = m_Chunks.find(ContentsColumnKey_t(position, instance));
    return found == m_Chunks.end() ? nullptr : &found->second;
}

std::unique_ptr<Lockable> Terrain::LockColumnStripes(VECTOR2<long, long> const& a, VECTOR2<long, long> const& b,
                                                     bool shared)
{
    SharedMutex* stripes[2] = {&GetChunkCharacterMutex(a), &GetChunkCharacterMutex(b)};
    unsigned long const count = stripes[0] == stripes[1] ? 1 : 2;
    if (shared)
        return std::make_unique<SHAREDMULTILOCK>(stripes, count, INFINITE);
    MutexBase* const bases[2] = {stripes[0], stripes[1]};
    return std::make_unique<MULTILOCK>(bases, count, INFINITE);
}

void Terrain::MoveNpc(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& oldColumn, uint64_t oldInstance,
                      VECTOR2<long, long> const& newColumn, uint64_t newInstance, SharedPointer<NPC_t> const& npc,
                      SharedPointer<NetworkPacketCharacterPositionEx> const& packet, bool sendToNewColumn)
{
    if (!terrain || !npc)
        return;
    VECTOR2<long, long> const from = terrain->ChunkPositionToTerrainChunkPosition(oldColumn);
    VECTOR2<long, long> const to = terrain->ChunkPositionToTerrainChunkPosition(newColumn);
    bool const moved = from != to || oldInstance != newInstance;
    std::unique_ptr<Lockable> stripes;
    ChunkContainer_t* target = nullptr;
    for (;;)
    {
        stripes = terrain->LockColumnStripes(from, to, !moved);
        target = terrain->FindColumnLocked(to, newInstance);
        if (target != nullptr)
            break;
        stripes.reset();
        terrain->GetChunkContainer(to, true, false, nullptr, EChunkContainerLock::CharactersShared, newInstance);
    }
    LOCK guard(*npc->GetMutex(), INFINITE);
    ChunkContainer_t* const current = npc->m_Column;
    if (current == nullptr)
        return; // the NPC has left the terrain
    // A column other than the old one named is not under the stripes taken here: a stale move.
    if (current->m_Position != from || current->m_Instance != oldInstance)
        return;
    if (moved)
    {
        auto const entry = current->m_NPCs.find(npc.Get());
        if (entry == current->m_NPCs.end())
            return;
        target->m_NPCs.emplace(npc.Get(), std::move(entry->second));
        current->m_NPCs.erase(entry);
        npc->m_Column = target;
        if (!npc->m_PathRequested && npc->m_Waypoints.empty())
        {
            // A standing NPC takes its occupied cell along.
            PhaseChunkContainer_t* const newPart = target->GetPhaseChunk(npc->GetCurrentPhases());
            PhaseChunkContainer_t* const oldPart = current->GetPhaseChunk(npc->GetCurrentPhases());
            VECTOR3<double, double, double> const p = npc->GetPositionDouble();
            VECTOR2<long, long> const offset = terrain->GetVectorBetweenBlockPositions(
                VECTOR2<long, long>(to.x * 2, to.z * 2),
                VECTOR2<long, long>(long(std::floor(2 * p.x)), long(std::floor(2 * p.z))));
            ColumnCell_t const cell(static_cast<unsigned short>(offset.x & ~1L),
                                    static_cast<unsigned short>(long(std::floor(2 * p.y)) & ~1L),
                                    static_cast<unsigned short>(offset.z & ~1L));
            if (newPart != nullptr)
                newPart->AddOccupied(cell, SharedPointer<CharacterBase>(npc), true);
            if (oldPart != nullptr && oldPart != newPart)
                oldPart->RemoveOccupied(npc.Get());
        }
    }
    if (!packet)
        return;
    SharedPointer<CharacterBase> const master = npc->GetMaster();
    std::set<uint64_t> const phases = master ? master->GetCurrentPhases() : npc->GetCurrentPhases();
    uint64_t const id = npc->GetID();
    guard.Unlock();
    SendMoveToWatchers(current, target, SharedPointer<NetworkPacket>(packet), sendToNewColumn, ContentsEventNpcGone,
                       id, &phases);
}

void Terrain::MoveDroppedItem(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& oldColumn,
                              uint64_t oldInstance, VECTOR2<long, long> const& newColumn, uint64_t newInstance,
                              DroppedItem_t* item, SharedPointer<NetworkPacketCharacterPositionEx> const& packet,
                              bool sendToNewColumn)
{
    if (!terrain || item == nullptr)
        return;
    VECTOR2<long, long> const from = terrain->ChunkPositionToTerrainChunkPosition(oldColumn);
    VECTOR2<long, long> const to = terrain->ChunkPositionToTerrainChunkPosition(newColumn);
    bool const moved = from != to || oldInstance != newInstance;
    std::unique_ptr<Lockable> stripes;
    ChunkContainer_t* target = nullptr;
    for (;;)
    {
        stripes = terrain->LockColumnStripes(from, to, false);
        target = terrain->FindColumnLocked(to, newInstance);
        if (target != nullptr)
            break;
        stripes.reset();
        terrain->GetChunkContainer(to, true, false, nullptr, EChunkContainerLock::CharactersShared, newInstance);
    }
    LOCK guard(item->GetMutex(), INFINITE);
    ChunkContainer_t* const current = item->m_Column;
    if (current == nullptr || current->m_Position != from || current->m_Instance != oldInstance)
        return;
    if (moved)
    {
        auto const entry = current->m_DroppedItems.find(item);
        if (entry == current->m_DroppedItems.end())
            return;
        target->m_DroppedItems.emplace(item, std::move(entry->second));
        current->m_DroppedItems.erase(entry);
        item->m_Column = target;
    }
    SendMoveToWatchers(current, target, SharedPointer<NetworkPacket>(packet), sendToNewColumn, ContentsEventItemGone,
                       item->m_ID, nullptr);
}

void Terrain::MoveVehicle(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& oldColumn,
                          uint64_t oldInstance, VECTOR2<long, long> const& newColumn, uint64_t newInstance,
                          SharedPointer<Vehicle> const& vehicle, SharedPointer<NetworkPacket> const& packet,
                          bool sendToNewColumn)
{
    if (!terrain || !vehicle)
        return;
    VECTOR2<long, long> const from = terrain->ChunkPositionToTerrainChunkPosition(oldColumn);
    VECTOR2<long, long> const to = terrain->ChunkPositionToTerrainChunkPosition(newColumn);
    bool const moved = from != to || oldInstance != newInstance;
    std::unique_ptr<Lockable> stripes;
    ChunkContainer_t* oldC = nullptr;
    ChunkContainer_t* newC = nullptr;
    for (;;)
    {
        stripes = terrain->LockColumnStripes(from, to, false);
        newC = terrain->FindColumnLocked(to, newInstance);
        oldC = terrain->FindColumnLocked(from, oldInstance);
        if (newC != nullptr && oldC != nullptr)
            break;
        stripes.reset();
        terrain->GetChunkContainer(to, true, false, nullptr, EChunkContainerLock::CharactersExclusive, newInstance);
        terrain->GetChunkContainer(from, true, false, nullptr, EChunkContainerLock::CharactersExclusive, oldInstance);
    }
    // Whoever holds the vehicle's lock never finds it in two columns.
    LOCK vehicleLock(*vehicle->GetMutex(), INFINITE);
    if (moved)
    {
        bool const onTerrain = vehicle->IsOnTerrain(*terrain);
        auto const same = [&](WeakPointer<Vehicle> const& known) { return known.GetUnsafe() == vehicle.Get(); };
        std::erase_if(oldC->m_Vehicles, same);
        if (onTerrain && std::none_of(newC->m_Vehicles.begin(), newC->m_Vehicles.end(), same))
            newC->m_Vehicles.push_back(WeakPointer<Vehicle>(vehicle));
    }
    SendMoveToWatchers(oldC, newC, packet, sendToNewColumn, ContentsEventVehicleGone, vehicle->m_ID, nullptr);
}

void Terrain::AddVehicle(VECTOR2<long, long> const& chunkPosition, uint64_t instance, SharedPointer<Vehicle> const& vehicle,
                         SharedPointer<NetworkPacket> const& packet)
{
    if (!vehicle)
        return;
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* const column = GetChunkContainer(ChunkPositionToTerrainChunkPosition(chunkPosition), false, true,
                                                       &lock, EChunkContainerLock::CharactersExclusive, instance);
    if (column == nullptr)
        return;
    LOCK vehicleLock(*vehicle->GetMutex(), INFINITE);
    if (!vehicle->IsOnTerrain(*this))
        return;
    auto const same = [&](WeakPointer<Vehicle> const& known) { return known.GetUnsafe() == vehicle.Get(); };
    if (std::any_of(column->m_Vehicles.begin(), column->m_Vehicles.end(), same))
        return;
    column->m_Vehicles.push_back(WeakPointer<Vehicle>(vehicle));
    SendToColumnWatchers(*column, packet, nullptr);
}

void Terrain::RemoveVehicle(VECTOR2<long, long> const& chunkPosition, uint64_t instance,
                            SharedPointer<Vehicle> const& vehicle)
{
    if (!vehicle)
        return;
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* const column = GetChunkContainer(ChunkPositionToTerrainChunkPosition(chunkPosition), false, true,
                                                       &lock, EChunkContainerLock::CharactersExclusive, instance);
    if (column == nullptr)
        return;
    std::erase_if(column->m_Vehicles,
                  [&](WeakPointer<Vehicle> const& known) { return known.GetUnsafe() == vehicle.Get(); });
    SendToColumnWatchers(*column, ContentsLeavingEvent(ContentsEventVehicleGone, vehicle->m_ID), nullptr);
}
