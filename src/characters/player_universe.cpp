// Where a player is in space: the object it is at, its place in the space lists and its sector,
// derived from its position record, its vehicle and its ship; and the advance of the player's
// own ships along their courses.
#include <optional>

#include "characters/player.h"
#include "characters/vehicles.h"
#include "network/network.h"
#include "server/jobmanager.h"
#include "universe/course.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
using Address_t = Player_t::ObjectAddress_t;

Address_t RecordAddress(Player_t::Position_t const& record)
{
    return Address_t(record.m_ObjectAddress.first, record.m_ObjectAddress.second);
}

// A ship's place at universe time t. The ship's stripe is held.
Address_t ShipPlaceAt(SpaceShip const& ship, double t) { return ship.GetPlaceAt(t); }

Address_t ObjectAddressOf(SpaceObjectWithCourse const* object)
{
    return object ? object->GetID() : SpaceObject::INVALID_ID;
}
} // namespace

Player_t::ObjectAddress_t Player_t::GetOrbittedObject() const
{
    Position_t const& record = *m_Position;
    if (record.m_PlaceKind == 1 && record.m_Ship)
    {
        LOCK lock(*record.m_Ship->GetDefaultMutex());
        return ShipPlaceAt(*record.m_Ship, Universe::GetTime());
    }
    return RecordAddress(record);
}

Player_t::UniverseAddPosition_t Player_t::GetUniverseAddPosition() const
{
    Position_t const& record = *m_Position;
    UniverseAddPosition_t result;
    result.m_Address = SpaceObject::INVALID_ID;
    if (SharedPointer<Vehicle> const vehicle =
            record.m_VehicleID != ~0ul ? Vehicle::GetVehicle(record.m_VehicleID) : SharedPointer<Vehicle>())
    {
        LOCK lock(*vehicle->GetMutex());
        if (vehicle->m_LocationKind == Vehicle::LOCATION_AT_ADDRESS || vehicle->m_LocationKind == Vehicle::LOCATION_SPACE)
        {
            result.m_Present = true;
            result.m_Position = vehicle->m_Position;
            if (vehicle->m_LocationKind == Vehicle::LOCATION_AT_ADDRESS)
                result.m_Address = vehicle->m_TerrainAddress;
            return result;
        }
    }
    if (record.m_PlaceKind == 1 && record.m_Ship)
    {
        SpaceShip const& ship = *record.m_Ship;
        LOCK lock(*ship.GetDefaultMutex());
        Course_t const* const course = ship.GetCourse();
        if (course && Universe::GetTime() <= course->m_EndTime)
            return result;
        result.m_Present = true;
        result.m_Position = ship.m_Position;
        result.m_Address = ship.m_OrbitAddress;
        return result;
    }
    if (record.m_PlaceKind == 1)
        result.m_Present = true;
    else if (record.m_PlaceKind == 2)
    {
        result.m_Present = true;
        result.m_Address = RecordAddress(record);
    }
    return result;
}

std::optional<VECTOR3<long, long, long>> Player_t::GetUniverseSectorPosition() const
{
    Position_t const& record = *m_Position;
    if (SharedPointer<Vehicle> const vehicle =
            record.m_VehicleID != ~0ul ? Vehicle::GetVehicle(record.m_VehicleID) : SharedPointer<Vehicle>())
    {
        LOCK lock(*vehicle->GetMutex());
        if (vehicle->m_LocationKind == Vehicle::LOCATION_AT_ADDRESS)
            return vehicle->m_TerrainAddress.x;
        if (vehicle->m_LocationKind == Vehicle::LOCATION_SPACE)
            return vehicle->m_Position.GetSector();
    }
    if (record.m_PlaceKind != 1)
        return std::nullopt;
    if (!record.m_Ship)
        return RecordAddress(record).x;
    SpaceShip const& ship = *record.m_Ship;
    LOCK lock(*ship.GetDefaultMutex());
    double const t = Universe::GetTime();
    Address_t const place = ShipPlaceAt(ship, t);
    if (place != SpaceObject::INVALID_ID)
        return place.x;
    return ship.GetPosition(t).GetSector();
}

void Player_t::UpdatePlayerShips(SharedPointer<Player_t> const& player, double t,
                                 SharedPointer<SpaceShip> const& excludedShip)
{
    Position_t& record = *player->m_Position;
    for (SharedPointer<SpaceShip> const& ship : SpaceShip::GetShipsOfOwner(player->m_CharacterID,
                                                                           SpaceShip::EOwnerType_Player))
    {
        LOCK lock(*ship->GetDefaultMutex());
        Course_t* const course = ship->GetCourse();
        if (ship == excludedShip || !course || t < course->m_StartTime)
            continue;
        bool const underWay = t < course->m_EndTime;
        UniversePositionHighPrecision_t const P =
            underWay ? UniversePositionHighPrecision_t(course->Get(t).Position)
                     : UniversePositionHighPrecision_t(course->m_EndOrbit.Position);
        Address_t const newPlace = underWay ? SpaceObject::INVALID_ID : ObjectAddressOf(course->m_EndObject);
        UniversePositionHighPrecision_t const oldPosition = ship->m_Position;
        Address_t const oldPlace = course->m_Departed ? SpaceObject::INVALID_ID : ObjectAddressOf(course->m_StartObject);
        ship->m_Position = P;
        // Only the player's own ship carries the player: another of its ships under way or
        // arriving leaves the player where it is.
        bool const own = ship == record.m_Ship;
        if (underWay)
        {
            course->m_Departed = true;
            lock.Unlock();
            if (own)
                Universe::RemovePlayer(player.Get());
        }
        else
        {
            ship->m_OrbitAddress = newPlace;
            ship->m_Rotation = course->m_EndOrbit.Angles;
            ship->SetCourse(std::unique_ptr<Course_t>());
            if (own && newPlace != SpaceObject::INVALID_ID)
            {
                SharedPointer<SpaceShip> const arrived = ship;
                JobManager::AddNewJob(QUEUE_PRIORITY_3, MakeShared<QueueJob>(new QueueJobLambda(
                                                            [arrived] { arrived->SetPlayersCachedOnOrbittedObject(); })));
            }
            lock.Unlock();
            if (own)
                Universe::AddPlayer(newPlace, P, player);
        }
        Universe::MoveSpaceShip(oldPlace, oldPosition, newPlace, P, ship, SharedPointer<NetworkPacket>(), player.Get(),
                                false);
    }
}
