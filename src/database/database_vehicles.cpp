// Vehicles in vehicles.db: building the vehicles a character owns from their rows. A stored
// vehicle's identifier is its row identifier.
#include "database/database.h"
#include "database/database_world_detail.h"

#include <string>

#include "characters/vehicles.h"
#include "common/logger.h"
#include "universe/universeposition.h"

using namespace WorldDetail;

namespace
{
using VehicleRowColumns = DatabaseLayouts::Vehicles::RowTuple;

// The vehicle of one row, or empty when its state is not one this system knows.
SharedPointer<Vehicle> BuildVehicleOfRow(uint64_t rowId, VehicleRowColumns const& c)
{
    uint8_t const state = std::get<8>(c);
    if (state != Vehicle::LOCATION_AT_ADDRESS && state != Vehicle::LOCATION_TERRAIN && state != Vehicle::LOCATION_SPACE)
    {
        Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                      "vehicles.db: row " + std::to_string(rowId) + " has the unknown state " + std::to_string(state) +
                          "; the vehicle is not loaded.");
        return SharedPointer<Vehicle>();
    }
    // A type that no longer exists leaves the vehicle without one.
    SharedPointer<Vehicle> vehicle = MakeShared(new Vehicle(rowId, VehicleType::Get(std::get<1>(c))));
    Vehicle& v = *vehicle;
    v.m_Owner = std::get<0>(c);
    v.m_TerrainAddress = Vehicle::TerrainAddress_t(std::get<2>(c), std::get<3>(c));
    UniversePositionHighPrecision_t const position(std::get<4>(c), std::get<5>(c));
    v.m_Position = position;
    v.m_LocationKind = state;
    v.m_State = state;
    // On a terrain the position is the place on that terrain, in terrain units.
    if (state == Vehicle::LOCATION_TERRAIN)
        v.m_TerrainPosition = VECTOR3<double, double, double>(position);
    v.m_Rotation = std::get<6>(c);
    v.m_Velocity = std::get<7>(c).Convert<float>();
    v.m_StateBlob = std::get<9>(c);
    return vehicle;
}
} // namespace

void Database::LoadVehicles(unsigned long owner, std::map<unsigned long, SharedPointer<Vehicle>>& vehicles)
{
    DatabaseTransaction transaction;
    if (!Join(transaction, VehicleTable))
        return;
    for (auto const* row : Select<0>(*VehicleTable, static_cast<uint64_t>(owner)))
    {
        if (vehicles.count(row->Id) != 0)
            continue;
        if (SharedPointer<Vehicle> vehicle = BuildVehicleOfRow(row->Id, row->Columns))
            vehicles.emplace(row->Id, std::move(vehicle));
    }
}
