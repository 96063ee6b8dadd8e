// Ships, vehicles and items floating in space in the nearby lists, and how a player is shown
// each of them.
#include "universe/universe_nearby.h"

#include "characters/character.h"
#include "characters/droppeditem.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "server/jobmanager.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"

namespace
{
using Address_t = Universe::Address_t;

// Event code of a character event (type 43): a space ship leaves a player's view.
constexpr uint8_t cEventShipLeavesView = 35;
// Vehicle information not answering a request carries no packet number.
constexpr unsigned int cNoPacketNumber = 0xFFFFFFFF;

// The sector whose near cells hold an object: the address's, or the position's in open space.
SharedPointer<Sector> ObtainSector(Address_t const& address, UniversePosition_t const& position)
{
    return Universe::AddSector(Nearby::SectorOf(address, position));
}

// Both stripes of a move (one sector may be both, or share a stripe: the stripes are recursive).
MULTILOCK LockBoth(SharedPointer<Sector> const& a, SharedPointer<Sector> const& b)
{
    return MULTILOCK(std::vector<MutexBase*>{&a->Stripe(), &b->Stripe()});
}

// A vehicle is listed in a sector only while it is in space there: placed at an address of
// that sector, or flying freely with its position in that sector. The caller holds its lock.
bool VehicleBelongsTo(Vehicle const& vehicle, Sector const& sector)
{
    switch (vehicle.m_LocationKind)
    {
    case Vehicle::LOCATION_AT_ADDRESS:
        return vehicle.m_TerrainAddress.x == sector.Coordinates;
    case Vehicle::LOCATION_SPACE:
        return vehicle.m_Position.GetSector() == sector.Coordinates;
    default:
        return false;
    }
}
} // namespace

// ---------------------------------------------------------------------------------------
// Showing objects to a player
// ---------------------------------------------------------------------------------------

void Nearby::QueueShipInformation(SharedPointer<SpaceShip> const& ship, SharedPointer<Player_t> const& player)
{
    JobManager::AddNewJob(QUEUE_PRIORITY_0, MakeShared<QueueJob>(new QueueJobLambda([ship, player] {
                              SharedPointer<NetworkPacket> packet;
                              {
                                  LOCK lock(Entity::Mutexes.Get(LockStripes::EntityBankSpaceShips, ship->GetShipID()));
                                  packet = ship->GetNetworkPacket(true);
                              }
                              NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_3);
                          })));
}

void Nearby::QueueVehicleInformation(SharedPointer<Vehicle> const& vehicle, SharedPointer<Player_t> const& player)
{
    unsigned long const id = vehicle->GetID();
    JobManager::AddNewJob(QUEUE_PRIORITY_0, MakeShared<QueueJob>(new QueueJobLambda([player, id] {
                              Vehicle::SendInfo(player, id, cNoPacketNumber);
                          })));
}

void Nearby::ShowDroppedItem(SharedPointer<DroppedItem_t> const& item, SharedPointer<Player_t> const& player)
{
    NetworkClass::SendPacketToClient(item->GetUniverseNetworkPacket(), player, ENetworkPriority_2);
}

// ---------------------------------------------------------------------------------------
// Ships
// ---------------------------------------------------------------------------------------

void Universe::AddSpaceShip(Address_t const& address, UniversePositionHighPrecision_t const& position,
                            SharedPointer<SpaceShip> const& ship, SharedPointer<NetworkPacket> const& announcement)
{
    if (!ship || ship->m_RemovedFromUniverse.load())
        return;
    UniversePosition_t const low = position.GetLowPrecision();
    SharedPointer<Sector> const sector = ObtainSector(address, low);
    if (!sector)
        return;
    LOCK lock(sector->Stripe());
    Nearby_t* const nearCell = GetNearby(sector, low, address, true);
    Nearby_t* const farCell = GetNearby2(sector, low, address, true);
    nearCell->SpaceShipMap.try_emplace(ship.Get(), ship);
    if (farCell->SpaceShipMap.try_emplace(ship.Get(), ship).second)
        Nearby::SendToPlayers(farCell->PlayerMap, announcement, ENetworkPriority_1, nullptr);
}

void Universe::MoveSpaceShip(Address_t const& oldAddress, UniversePositionHighPrecision_t const& oldPosition,
                             Address_t const& newAddress, UniversePositionHighPrecision_t const& newPosition,
                             SharedPointer<SpaceShip> const& ship, SharedPointer<NetworkPacket> const& announcement,
                             Player_t const* except, bool force)
{
    if (!ship)
        return;
    UniversePosition_t const oldLow = oldPosition.GetLowPrecision();
    UniversePosition_t const newLow = newPosition.GetLowPrecision();
    SharedPointer<Sector> const oldSector = ObtainSector(oldAddress, oldLow);
    SharedPointer<Sector> const newSector = ObtainSector(newAddress, newLow);
    if (!oldSector || !newSector)
        return;
    MULTILOCK lock = LockBoth(oldSector, newSector);
    Nearby_t* const oldNear = GetNearby(oldSector, oldLow, oldAddress, true);
    Nearby_t* const oldFar = GetNearby2(oldSector, oldLow, oldAddress, true);
    Nearby_t* const newNear = GetNearby(newSector, newLow, newAddress, true);
    Nearby_t* const newFar = GetNearby2(newSector, newLow, newAddress, true);
    bool const nearChanged = oldNear != newNear;
    if (nearChanged)
    {
        oldNear->SpaceShipMap.erase(ship.Get());
        RemoveNearbyIfEmpty(oldSector, oldLow, oldAddress);
    }
    if (oldFar != newFar)
    {
        oldFar->SpaceShipMap.erase(ship.Get());
        RemoveNearby2IfEmpty(oldSector, oldLow, oldAddress);
    }
    if (ship->m_RemovedFromUniverse.load())
    {
        // The new cells were made for the look-up; do not leave them behind empty.
        RemoveNearbyIfEmpty(newSector, newLow, newAddress);
        RemoveNearby2IfEmpty(newSector, newLow, newAddress);
        return;
    }
    if (newNear->SpaceShipMap.try_emplace(ship.Get(), ship).second)
        for (auto const& [key, player] : newNear->PlayerMap)
            if (key != except)
                Nearby::QueueShipInformation(ship, player);
    bool const farInserted = newFar->SpaceShipMap.try_emplace(ship.Get(), ship).second;
    if (farInserted || force || nearChanged)
        Nearby::SendToPlayers(newFar->PlayerMap, announcement, ENetworkPriority_1, except);
}

void Universe::RemoveSpaceShip(Address_t const& address, UniversePositionHighPrecision_t const& position,
                               SharedPointer<SpaceShip> const& ship)
{
    if (!ship)
        return;
    UniversePosition_t const low = position.GetLowPrecision();
    SharedPointer<Sector> const sector = ObtainSector(address, low);
    if (!sector)
        return;
    SharedPointer<NetworkPacketCharacterEvent> const event =
        MakeShared(new NetworkPacketCharacterEvent(SharedPointer<Player_t>(), cEventShipLeavesView, 1));
    event->m_Element = ship->GetShipID();
    event->Write();
    SharedPointer<NetworkPacket> const packet = event;

    LOCK lock(sector->Stripe());
    if (Nearby_t* const nearCell = GetNearby(sector, low, address, false))
        if (nearCell->SpaceShipMap.erase(ship.Get()) != 0)
        {
            Nearby::SendToPlayers(nearCell->PlayerMap, packet, ENetworkPriority_1, nullptr);
            RemoveNearbyIfEmpty(sector, low, address);
        }
    if (Nearby_t* const farCell = GetNearby2(sector, low, address, false))
        if (farCell->SpaceShipMap.erase(ship.Get()) != 0)
        {
            Nearby::SendToPlayers(farCell->PlayerMap, packet, ENetworkPriority_1, nullptr);
            RemoveNearby2IfEmpty(sector, low, address);
        }
}

// ---------------------------------------------------------------------------------------
// Vehicles
// ---------------------------------------------------------------------------------------

void Universe::AddVehicle(Address_t const& address, UniversePositionHighPrecision_t const& position,
                          SharedPointer<Vehicle> const& vehicle, SharedPointer<NetworkPacket> const& announcement)
{
    if (!vehicle)
        return;
    UniversePosition_t const low = position.GetLowPrecision();
    SharedPointer<Sector> const sector = ObtainSector(address, low);
    if (!sector)
        return;
    LOCK own(*vehicle->GetMutex());
    LOCK lock(sector->Stripe());
    if (!VehicleBelongsTo(*vehicle, *sector))
        return;
    Nearby_t* const cell = GetNearby(sector, low, address, true);
    if (cell->VehicleMap.try_emplace(vehicle.Get(), vehicle).second)
        Nearby::SendToPlayers(cell->PlayerMap, announcement, ENetworkPriority_1, nullptr);
}

void Universe::MoveVehicle(Address_t const& oldAddress, UniversePositionHighPrecision_t const& oldPosition,
                           Address_t const& newAddress, UniversePositionHighPrecision_t const& newPosition,
                           SharedPointer<Vehicle> const& vehicle, SharedPointer<NetworkPacket> const& announcement,
                           Player_t const* except, bool force)
{
    if (!vehicle)
        return;
    UniversePosition_t const oldLow = oldPosition.GetLowPrecision();
    UniversePosition_t const newLow = newPosition.GetLowPrecision();
    SharedPointer<Sector> const oldSector = ObtainSector(oldAddress, oldLow);
    SharedPointer<Sector> const newSector = ObtainSector(newAddress, newLow);
    if (!oldSector || !newSector)
        return;
    LOCK own(*vehicle->GetMutex());
    MULTILOCK lock = LockBoth(oldSector, newSector);
    Nearby_t* const oldCell = GetNearby(oldSector, oldLow, oldAddress, true);
    Nearby_t* const newCell = GetNearby(newSector, newLow, newAddress, true);
    if (oldCell != newCell)
    {
        oldCell->VehicleMap.erase(vehicle.Get());
        RemoveNearbyIfEmpty(oldSector, oldLow, oldAddress);
    }
    if (!VehicleBelongsTo(*vehicle, *newSector))
    {
        RemoveNearbyIfEmpty(newSector, newLow, newAddress);
        return;
    }
    // Forced: the players of the cell hear of the vehicle again although it stayed.
    if (newCell->VehicleMap.try_emplace(vehicle.Get(), vehicle).second || force)
        Nearby::SendToPlayers(newCell->PlayerMap, announcement, ENetworkPriority_1, except);
}

void Universe::RemoveVehicle(Address_t const& address, UniversePositionHighPrecision_t const& position,
                             SharedPointer<Vehicle> const& vehicle)
{
    if (!vehicle)
        return;
    UniversePosition_t const low = position.GetLowPrecision();
    SharedPointer<Sector> const sector = ObtainSector(address, low);
    if (!sector)
        return;
    LOCK lock(sector->Stripe());
    if (Nearby_t* const cell = GetNearby(sector, low, address, false))
        if (cell->VehicleMap.erase(vehicle.Get()) != 0)
            RemoveNearbyIfEmpty(sector, low, address);
}

// ---------------------------------------------------------------------------------------
// Items floating in space
// ---------------------------------------------------------------------------------------

void Universe::AddDroppedItem(Address_t const& address, UniversePositionHighPrecision_t const& position,
                              SharedPointer<DroppedItem_t> const& item, SharedPointer<NetworkPacket> const& announcement)
{
    if (!item)
        return;
    UniversePosition_t const low = position.GetLowPrecision();
    SharedPointer<Sector> const sector = ObtainSector(address, low);
    if (!sector)
        return;
    LOCK lock(sector->Stripe());
    Nearby_t* const cell = GetNearby(sector, low, address, true);
    if (cell->DroppedItemMap.try_emplace(item.Get(), item).second)
        Nearby::SendToPlayers(cell->PlayerMap, announcement, ENetworkPriority_1, nullptr);
}

void Universe::MoveDroppedItem(Address_t const& oldAddress, UniversePositionHighPrecision_t const& oldPosition,
                               Address_t const& newAddress, UniversePositionHighPrecision_t const& newPosition,
                               SharedPointer<DroppedItem_t> const& item, SharedPointer<NetworkPacket> const& announcement,
                               Player_t const* except, bool force)
{
    if (!item)
        return;
    UniversePosition_t const oldLow = oldPosition.GetLowPrecision();
    UniversePosition_t const newLow = newPosition.GetLowPrecision();
    SharedPointer<Sector> const oldSector = ObtainSector(oldAddress, oldLow);
    SharedPointer<Sector> const newSector = ObtainSector(newAddress, newLow);
    if (!oldSector || !newSector)
        return;
    MULTILOCK lock = LockBoth(oldSector, newSector);
    Nearby_t* const oldNear = GetNearby(oldSector, oldLow, oldAddress, true);
    Nearby_t* const oldFar = GetNearby2(oldSector, oldLow, oldAddress, true);
    Nearby_t* const newNear = GetNearby(newSector, newLow, newAddress, true);
    Nearby_t* const newFar = GetNearby2(newSector, newLow, newAddress, true);
    if (oldNear != newNear)
    {
        oldNear->DroppedItemMap.erase(item.Get());
        RemoveNearbyIfEmpty(oldSector, oldLow, oldAddress);
    }
    if (oldFar != newFar)
    {
        oldFar->DroppedItemMap.erase(item.Get());
        RemoveNearby2IfEmpty(oldSector, oldLow, oldAddress);
    }
    newNear->DroppedItemMap.try_emplace(item.Get(), item);
    if (newFar->DroppedItemMap.try_emplace(item.Get(), item).second || force)
        Nearby::SendToPlayers(newFar->PlayerMap, announcement, ENetworkPriority_1, except);
}

void Universe::RemoveDroppedItem(Address_t const& address, UniversePositionHighPrecision_t const& position,
                                 SharedPointer<DroppedItem_t> const& item)
{
    if (!item)
        return;
    UniversePosition_t const low = position.GetLowPrecision();
    SharedPointer<Sector> const sector = ObtainSector(address, low);
    if (!sector)
        return;
    LOCK lock(sector->Stripe());
    if (Nearby_t* const nearCell = GetNearby(sector, low, address, false))
        if (nearCell->DroppedItemMap.erase(item.Get()) != 0)
            RemoveNearbyIfEmpty(sector, low, address);
    if (Nearby_t* const farCell = GetNearby2(sector, low, address, false))
        if (farCell->DroppedItemMap.erase(item.Get()) != 0)
            RemoveNearby2IfEmpty(sector, low, address);
}
