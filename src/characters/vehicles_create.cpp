// Vehicles unpacked from an item onto a terrain.
#include "characters/npc.h"
#include "characters/vehicles.h"
#include "content/inventory.h"
#include "terrain/terrain.h"

SharedPointer<Vehicle> Vehicle::CreateVehicle(uint32_t, SharedPointer<Terrain> const& terrain,
                                              VECTOR3<double, double, double> const& position,
                                              VECTOR3<double, double, double> const& rotation, uint64_t owner,
                                              SharedPointer<VehicleType const> const& type,
                                              VECTOR3<float, float, float> const& velocity, InventoryItem_t const& item,
                                              std::set<uint64_t>)
{
    if (!terrain || !type)
        return SharedPointer<Vehicle>();
    // Vehicles share the numbering of NPCs, which the world globals keep.
    SharedPointer<Vehicle> const vehicle = MakeShared(new Vehicle(NPC_t::IdCounter.fetch_add(1), type));
    vehicle->m_Owner = owner;
    vehicle->m_LocationKind = LOCATION_TERRAIN;
    vehicle->m_TerrainAddress = TerrainAddress_t(terrain->GetSector(), terrain->GetObjectID());
    vehicle->m_Terrain = terrain;
    vehicle->m_TerrainPosition = terrain->PositionToTerrainPosition(position);
    vehicle->m_Rotation = rotation;
    vehicle->m_Velocity = velocity;
    vehicle->m_ItemID = item.GetID();
    vehicle->m_ItemFlags = item.GetFlags();
    vehicle->m_ItemData = item.GetData();
    LOCK lock(Mutex, INFINITE);
    Vehicles[vehicle->m_ID] = vehicle;
    return vehicle;
}
