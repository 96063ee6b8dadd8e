// Vehicles unpacked onto a terrain, and the two small column jobs of the NPC tick: forgetting a
// vehicle that no longer exists and unsubscribing a player who moved away from a column.
#include <algorithm>
#include <cstdlib>

#include "characters/player.h"
#include "characters/vehicles.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "server/jobmanager.h"
#include "terrain/terrain.h"

namespace
{
// Vehicles are shown with this state word when this terrain builds their position packet.
constexpr uint16_t ColumnJobsVehicleStateWord = 0x405;
// A player keeps a column while its own column is at most one column (128 blocks) away.
constexpr long ColumnJobsKeepDistanceBlocks = 128;

// The caller holds the player's edit mutex.
bool ColumnJobsAway(Terrain const& terrain, VECTOR2<long, long> const& column, uint64_t instance, Player_t const& player)
{
    if (player.m_Position->m_Terrain.Get() != &terrain || player.GetInstanceID() != instance)
        return true;
    VECTOR2<long, long> const own = player.m_Position->m_ChunkPosition;
    VECTOR2<long, long> const d = terrain.GetVectorBetweenBlockPositions(
        VECTOR2<long, long>(column.x * 2, column.z * 2), VECTOR2<long, long>(own.x * 2, own.z * 2));
    return std::max(std::labs(d.x), std::labs(d.z)) > ColumnJobsKeepDistanceBlocks;
}
} // namespace

bool Terrain::IsNearPlayerAway(VECTOR2<long, long> const& column, uint64_t instance, Player_t const& player) const
{
    SHAREDLOCK edit(*player.GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
    return ColumnJobsAway(*this, column, instance, player);
}

SharedPointer<Vehicle> Terrain::CreateVehicle(SharedPointer<Terrain> const& terrain,
                                              SharedPointer<VehicleType const> const& type,
                                              std::pair<uint64_t, uint64_t> const&, double,
                                              VECTOR3<double, double, double> const& position,
                                              VECTOR3<double, double, double> const& rotation, uint64_t instance, TIME,
                                              InventoryItem_t const& item, std::map<uint64_t, uint64_t>,
                                              std::set<uint64_t>)
{
    if (!terrain)
        return SharedPointer<Vehicle>();
    VECTOR2<long, long> const columnPosition =
        terrain->GetChunkPositionByPlayerPosition(VECTOR2<double, double>(position.x, position.z));
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* const column = terrain->GetChunkContainer(columnPosition, true, true, &lock,
                                                                EChunkContainerLock::CharactersExclusive, instance);
    if (column == nullptr || !lock)
        return SharedPointer<Vehicle>();
    SharedPointer<Vehicle> const vehicle = Vehicle::CreateVehicle(1, terrain, position, rotation, ~0ull, type,
                                                                  VECTOR3<float, float, float>(0, 0, 0), item, {});
    if (!vehicle)
        return vehicle;
    column->m_Vehicles.push_back(WeakPointer<Vehicle>(vehicle));

    SharedPointer<NetworkPacketCharacterPositionEx> const packet = MakeShared(new NetworkPacketCharacterPositionEx(
        NetworkPacketID(SharedPointer<Player_t>(), ~0ul), SharedPointer<Player_t>(), 1));
    {
        LOCK vehicleLock(*vehicle->GetMutex(), INFINITE);
        vehicle->m_InstanceID = instance;
        packet->m_Terrain = TerrainAddress_t(terrain->GetSector(), terrain->GetObjectID());
        packet->m_TerrainDetail = instance;
        NetworkPacketCharacterPositionEx::Element_t& e = packet->m_Element;
        e.EntityID = vehicle->m_ID;
        e.Position = {vehicle->m_TerrainPosition.x, vehicle->m_TerrainPosition.y, vehicle->m_TerrainPosition.z};
        e.Rotation = {float(vehicle->m_Rotation.x), float(vehicle->m_Rotation.y), float(vehicle->m_Rotation.z)};
        e.StateWord = ColumnJobsVehicleStateWord;
        packet->Write();
    }
    SendToColumnWatchers(*column, SharedPointer<NetworkPacket>(packet), nullptr);
    return vehicle;
}

void Terrain::QueueForgetVehicle(VECTOR2<long, long> const& column, uint64_t instance,
                                 WeakPointer<Vehicle> const& vehicle)
{
    SharedPointer<Terrain> const self = m_Self.GetShared();
    if (!self)
        return;
    JobManager::AddNewJob(QUEUE_PRIORITY_1, MakeShared<QueueJob>(new QueueJobLambda([self, column, instance, vehicle]() {
                              self->ForgetVehicle(column, instance, vehicle);
                          })));
}

void Terrain::QueueUnsubscribePlayer(VECTOR2<long, long> const& column, uint64_t instance,
                                     WeakPointer<Player_t> const& player)
{
    SharedPointer<Terrain> const self = m_Self.GetShared();
    if (!self)
        return;
    JobManager::AddNewJob(QUEUE_PRIORITY_1, MakeShared<QueueJob>(new QueueJobLambda([self, column, instance, player]() {
                              self->UnsubscribePlayer(column, instance, player);
                          })));
}

void Terrain::ForgetVehicle(VECTOR2<long, long> const& column, uint64_t instance, WeakPointer<Vehicle> const& vehicle)
{
    LOCK stripe(GetChunkCharacterMutex(column), INFINITE);
    ChunkContainer_t* const found = FindColumnLocked(column, instance);
    if (found == nullptr)
        return;
    std::erase_if(found->m_Vehicles,
                  [&](WeakPointer<Vehicle> const& known) { return known.GetUnsafe() == vehicle.GetUnsafe(); });
}

void Terrain::UnsubscribePlayer(VECTOR2<long, long> const& column, uint64_t instance,
                                WeakPointer<Player_t> const& weak)
{
    LOCK stripe(GetChunkCharacterMutex(column), INFINITE);
    ChunkContainer_t* const found = FindColumnLocked(column, instance);
    if (found == nullptr || found->m_NearPlayers.count(weak) == 0)
        return;
    SharedPointer<Player_t> const player = weak.GetShared();
    if (!player)
        return;
    LOCK edit(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
    if (player->m_LoadingScreenCount != 0 || !ColumnJobsAway(*this, column, instance, *player))
        return;
    SendUnloadNPCs(*found, player, player->GetCurrentPhases());
    found->m_NearPlayers.erase(weak);
}
