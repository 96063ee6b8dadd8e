// Vehicles standing on a terrain: the column that references a vehicle follows it as it is driven
// from column to column, and the players watching those columns see it move or leave their sight.
#include <algorithm>
#include <vector>

#include "characters/player.h"
#include "characters/vehicles.h"
#include "common/mutex.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"

namespace
{
// The character event that tells a watcher a vehicle left its sight.
constexpr uint8_t VehicleEventOutOfSight = 9;

void VehicleColumnWatchers(Terrain::ChunkContainer_t const* column, std::vector<WeakPointer<Player_t>>& out)
{
    if (column == nullptr)
        return;
    out.insert(out.end(), column->m_NearPlayers.begin(), column->m_NearPlayers.end());
}
} // namespace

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

    SharedMutex* const stripes[2] = {&terrain->GetChunkCharacterMutex(from), &terrain->GetChunkCharacterMutex(to)};
    MutexBase* const bases[2] = {stripes[0], stripes[1]};
    MULTILOCK columns(bases, stripes[0] == stripes[1] ? 1 : 2, INFINITE);
    ChunkContainer_t* oldC = nullptr;
    ChunkContainer_t* newC = nullptr;
    {
        SHAREDLOCK registry(terrain->m_ChunkMapMutex, INFINITE);
        auto const o = terrain->m_Chunks.find(std::make_pair(from, oldInstance));
        oldC = o == terrain->m_Chunks.end() ? nullptr : &o->second;
        auto const n = terrain->m_Chunks.find(std::make_pair(to, newInstance));
        newC = n == terrain->m_Chunks.end() ? nullptr : &n->second;
    }

    // Whoever holds the vehicle's lock never finds it in two columns.
    LOCK vehicleLock(*vehicle->GetMutex(), INFINITE);
    if (moved)
    {
        WeakPointer<Vehicle> const weak(vehicle);
        auto const same = [&](WeakPointer<Vehicle> const& known) { return known.GetUnsafe() == vehicle.Get(); };
        if (oldC != nullptr)
            oldC->m_Vehicles.erase(std::remove_if(oldC->m_Vehicles.begin(), oldC->m_Vehicles.end(), same),
                                   oldC->m_Vehicles.end());
        if (newC != nullptr && vehicle->IsOnTerrain(*terrain) &&
            std::none_of(newC->m_Vehicles.begin(), newC->m_Vehicles.end(), same))
            newC->m_Vehicles.push_back(weak);
    }
    if (!packet)
        return;

    if (sendToNewColumn)
    {
        std::vector<WeakPointer<Player_t>> watchers;
        VehicleColumnWatchers(newC, watchers);
        for (WeakPointer<Player_t> const& weak : watchers)
            if (SharedPointer<Player_t> player = weak.GetShared())
                NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_1);
    }
    if (oldC == nullptr || oldC == newC)
        return;
    SharedPointer<NetworkPacketCharacterEvent> leaving;
    for (WeakPointer<Player_t> const& weak : oldC->m_NearPlayers)
    {
        if (newC != nullptr && newC->m_NearPlayers.count(weak) != 0)
            continue;
        SharedPointer<Player_t> player = weak.GetShared();
        if (!player)
            continue;
        if (!leaving)
        {
            leaving = MakeShared(new NetworkPacketCharacterEvent(SharedPointer<Player_t>(), VehicleEventOutOfSight, 1));
            leaving->m_Element = vehicle->m_ID;
            leaving->Write();
        }
        NetworkClass::SendPacketToClient(SharedPointer<NetworkPacket>(leaving), player, ENetworkPriority_1);
    }
}
