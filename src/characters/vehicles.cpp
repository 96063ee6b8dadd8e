#include "characters/vehicles.h"

#include "characters/characterbuff.h"

#include "common/file.h"
#include "common/fileio.h"
#include "common/serialization.h"
#include "network/network.h"
#include "terrain/terrain.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
bool ReadU64(ReadOnlyFileBase_t& file, uint64_t& value)
{
    uint8_t bytes[8];
    if (!ReadExact(file, bytes, 8))
        return false;
    Network::CBuffer_t in(bytes, 8);
    return Network::TryDeserialize(in, value);
}
} // namespace

MUTEX Vehicle::Mutex;
std::map<uint64_t, WeakPointer<Vehicle>> Vehicle::Vehicles;
std::map<Vehicle::TerrainAddress_t, std::map<uint64_t, SharedPointer<Vehicle>>> Vehicle::RegularVehiclesOnTerrain;

Vehicle::Vehicle(unsigned long id, SharedPointer<VehicleType const> const& type)
    : CharacterBase(1.0, {}, {}, {}), m_ID(id), m_Type(type)
{
}

Vehicle::~Vehicle()
{
    Destruct(m_Buffs);
}

SharedPointer<Vehicle> Vehicle::GetVehicle(uint64_t id)
{
    LOCK lock(Mutex);
    auto found = Vehicles.find(id);
    return found == Vehicles.end() ? SharedPointer<Vehicle>() : found->second.GetShared();
}

void Vehicle::RemoveFromRegistry(uint64_t id)
{
    LOCK lock(Mutex);
    Vehicles.erase(id);
}

SharedPointer<Vehicle> Vehicle::CreateFromFile(Terrain const& terrain, ReadOnlyFileBase_t& file, unsigned, uint64_t instance)
{
    uint8_t head[94];
    if (!ReadExact(file, head, sizeof(head)))
        return SharedPointer<Vehicle>();
    uint64_t id = 0, typeId = 0, itemId = 0, n = 0;
    VECTOR3<double, double, double> position, rotation;
    VECTOR3<float, float, float> velocity;
    uint16_t itemFlags = 0;
    Network::CBuffer_t in(head, sizeof(head));
    if (!Network::TryDeserialize(in, id, typeId, position.x, position.y, position.z, rotation.x, rotation.y, rotation.z,
                                 velocity.x, velocity.y, velocity.z, itemId, itemFlags, n) ||
        n > MAX_RECORD_PART)
        return SharedPointer<Vehicle>();
    std::vector<uint8_t> itemData(n);
    if (!ReadExact(file, itemData.data(), n))
        return SharedPointer<Vehicle>();
    uint64_t m = 0;
    if (!ReadU64(file, m) || m > MAX_RECORD_PART)
        return SharedPointer<Vehicle>();
    std::set<uint64_t> phases;
    for (uint64_t i = 0; i < m; ++i)
    {
        uint64_t phase = 0;
        if (!ReadU64(file, phase))
            return SharedPointer<Vehicle>();
        phases.insert(phase);
    }
    uint64_t k = 0;
    if (!ReadU64(file, k) || k > MAX_RECORD_PART)
        return SharedPointer<Vehicle>();
    std::vector<uint8_t> state(k);
    if (!ReadExact(file, state.data(), k))
        return SharedPointer<Vehicle>();

    SharedPointer<VehicleType const> type = VehicleType::Get(typeId);
    if (!type)
        return SharedPointer<Vehicle>();
    SharedPointer<Vehicle> vehicle = MakeShared(new Vehicle(id, type));
    vehicle->m_TerrainPosition = position;
    vehicle->m_Rotation = rotation;
    vehicle->m_Velocity = velocity;
    vehicle->m_ItemID = itemId;
    vehicle->m_ItemFlags = itemFlags;
    vehicle->m_ItemData = std::move(itemData);
    vehicle->m_StateBlob = std::move(state);
    vehicle->m_Phases = std::move(phases);
    vehicle->m_InstanceID = instance;
    vehicle->m_TerrainAddress = TerrainAddress_t(terrain.GetSector(), terrain.GetObjectID());

    LOCK lock(Mutex);
    WeakPointer<Vehicle>& slot = Vehicles[id];
    if (SharedPointer<Vehicle> existing = slot.GetShared())
        return existing;
    slot = vehicle;
    return vehicle;
}

bool Vehicle::WriteToFile(FileBase_t& file) const
{
    Network::DynamicBuffer_t out;
    Network::Serialize(out, uint64_t(m_ID), m_Type ? m_Type->m_ID : VehicleType::INVALID_ID, m_TerrainPosition.x,
                       m_TerrainPosition.y, m_TerrainPosition.z, m_Rotation.x, m_Rotation.y, m_Rotation.z,
                       m_Velocity.x, m_Velocity.y, m_Velocity.z, m_ItemID, m_ItemFlags, uint64_t(m_ItemData.size()));
    out.m_Data.insert(out.m_Data.end(), m_ItemData.begin(), m_ItemData.end());
    out.m_Position = out.m_Data.size();
    Network::Serialize(out, uint64_t(m_Phases.size()));
    for (uint64_t phase : m_Phases)
        Network::Serialize(out, phase);
    Network::Serialize(out, uint64_t(m_StateBlob.size()));
    out.m_Data.insert(out.m_Data.end(), m_StateBlob.begin(), m_StateBlob.end());
    unsigned int done = 0;
    return file.Write(out.m_Data.data(), unsigned(out.m_Data.size()), done) == 0 && done == out.m_Data.size();
}

void Vehicle::Save() {}

void Vehicle::SendInfo(SharedPointer<Player_t> const&, unsigned long, unsigned int) {}

// ---- placing the vehicle ----
// A vehicle is listed in the universe's nearby lists only while it is in space; leaving a
// terrain for space enters it there, standing on a terrain takes it out. Moves within space are
// the caller's (`Universe::MoveVehicle` with the step's broadcast).
namespace
{
bool VehicleIsInSpace(Vehicle const& vehicle)
{
    return vehicle.m_LocationKind == Vehicle::LOCATION_AT_ADDRESS || vehicle.m_LocationKind == Vehicle::LOCATION_SPACE;
}
} // namespace

void Vehicle::SetPosition(SharedPointer<Vehicle> const& self, UniversePositionHighPrecision_t const& position)
{
    bool const wasInSpace = VehicleIsInSpace(*self);
    self->m_LocationKind = LOCATION_SPACE;
    self->m_TerrainAddress = SpaceObject::INVALID_ID;
    self->m_Terrain = WeakPointer<Terrain>();
    self->m_Position = position;
    if (!wasInSpace)
        Universe::AddVehicle(self->m_TerrainAddress, position, self, SharedPointer<NetworkPacket>());
}

void Vehicle::SetPosition(SharedPointer<Vehicle> const& self, UniversePositionHighPrecision_t const& position,
                          VECTOR3<long, long, long> const& sector, unsigned long index)
{
    bool const wasInSpace = VehicleIsInSpace(*self);
    self->m_LocationKind = LOCATION_AT_ADDRESS;
    self->m_TerrainAddress = TerrainAddress_t(sector, index);
    self->m_Terrain = WeakPointer<Terrain>();
    self->m_Position = position;
    if (!wasInSpace)
        Universe::AddVehicle(self->m_TerrainAddress, position, self, SharedPointer<NetworkPacket>());
}

void Vehicle::SetPosition(SharedPointer<Vehicle> const& self, SharedPointer<Terrain> const& terrain,
                          VECTOR3<double, double, double> const& position, uint64_t instance)
{
    SetPosition(self, terrain, position, instance, self->m_Rotation);
}

void Vehicle::SetPosition(SharedPointer<Vehicle> const& self, SharedPointer<Terrain> const& terrain,
                          VECTOR3<double, double, double> const& position, uint64_t instance,
                          VECTOR3<double, double, double> const& rotation)
{
    if (VehicleIsInSpace(*self))
    {
        TerrainAddress_t const address =
            self->m_LocationKind == LOCATION_SPACE ? SpaceObject::INVALID_ID : self->m_TerrainAddress;
        Universe::RemoveVehicle(address, self->m_Position, self);
    }
    self->m_LocationKind = LOCATION_TERRAIN;
    if (terrain)
        self->m_TerrainAddress = TerrainAddress_t(terrain->GetSector(), terrain->GetObjectID());
    self->m_Terrain = terrain;
    self->m_TerrainPosition = position;
    self->m_InstanceID = instance;
    self->m_Rotation = rotation;
}
