// The vehicles characters own: loaded from the world database when their owner enters the world,
// registered, and put where they were stored (on a terrain or in space).
#include <vector>

#include "characters/vehicles.h"
#include "database/database.h"
#include "network/network.h"
#include "server/jobmanager.h"
#include "terrain/terrain.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
// Identifiers from 2^32 up name ships, below it objects of a sector.
constexpr unsigned long OwnedVehicleFirstShipID = 1ul << 32;

// The loaded terrain of an object address; empty when it is not loaded (or names nothing).
SharedPointer<Terrain> OwnedVehicleTerrain(Vehicle::TerrainAddress_t const& address)
{
    if (address.z >= OwnedVehicleFirstShipID)
    {
        SharedPointer<SpaceShip> const ship = SpaceShip::Get(address.z, false);
        return ship ? ship->GetTerrainIfExists() : SharedPointer<Terrain>();
    }
    SharedPointer<Sector> keep;
    auto* const object = dynamic_cast<SpaceObjectWithTerrain*>(Universe::GetSpaceObject(address, &keep));
    return object != nullptr ? object->GetTerrainIfExists() : SharedPointer<Terrain>();
}
} // namespace

std::map<uint64_t, std::map<unsigned long, SharedPointer<Vehicle>>> Vehicle::VehiclesOfPlayer;

void Vehicle::LoadVehicles(uint64_t characterID)
{
    std::vector<SharedPointer<Vehicle>> added;
    {
        LOCK lock(Mutex);
        std::map<unsigned long, SharedPointer<Vehicle>>& owned = VehiclesOfPlayer[characterID];
        Database::LoadVehicles(characterID, owned);
        for (auto const& [id, vehicle] : owned)
        {
            WeakPointer<Vehicle>& slot = Vehicles[id];
            if (slot.GetShared())
                continue;
            slot = vehicle;
            added.push_back(vehicle);
        }
    }
    if (added.empty())
        return;
    JobManager::AddNewJob(QUEUE_PRIORITY_1, MakeShared<QueueJob>(new QueueJobLambda([added] {
                              for (SharedPointer<Vehicle> const& vehicle : added)
                                  Vehicle::AddToWorld(vehicle);
                          })));
}

void Vehicle::AddToWorld(SharedPointer<Vehicle> const& vehicle)
{
    if (!vehicle)
        return;
    TerrainAddress_t address;
    {
        LOCK lock(*vehicle->GetMutex(), INFINITE);
        address = vehicle->m_TerrainAddress;
        switch (vehicle->m_LocationKind)
        {
        case LOCATION_SPACE:
            vehicle->m_TerrainAddress = SpaceObject::INVALID_ID;
            Universe::AddVehicle(SpaceObject::INVALID_ID, vehicle->m_Position, vehicle, SharedPointer<NetworkPacket>());
            return;
        case LOCATION_AT_ADDRESS:
            Universe::AddVehicle(address, vehicle->m_Position, vehicle, SharedPointer<NetworkPacket>());
            return;
        default:
            break;
        }
    }
    // On a terrain: it stands there when that terrain is loaded; otherwise it keeps its stored
    // place, with no terrain yet.
    SharedPointer<Terrain> const terrain = OwnedVehicleTerrain(address);
    if (!terrain)
        return;
    LOCK lock(*vehicle->GetMutex(), INFINITE);
    if (vehicle->m_LocationKind == LOCATION_TERRAIN && vehicle->m_TerrainAddress == address)
        SetPosition(vehicle, terrain, vehicle->m_TerrainPosition, vehicle->m_InstanceID);
}
