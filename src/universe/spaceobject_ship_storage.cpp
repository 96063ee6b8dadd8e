// Ships that outlive their owners' sessions: building them from their rows, registering and
// placing the loaded ones, and writing them back (at the owner's departure and at a global save).
#include "database/database.h"
#include "network/network.h"
#include "terrain/terrain.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

#include <set>

SharedPointer<SpaceShip> SpaceShip::FromRow(unsigned long rowId, unsigned long shipType, EOwnerType ownerType,
                                            unsigned long owner, UniversePositionHighPrecision_t const& position)
{
    SharedPointer<SpaceShip> ship =
        MakeShared(new SpaceShip(rowId + ROW_ID_OFFSET, shipType, ownerType, position, Vector3d_t(0.0, 0.0, 1.0),
                                 Vector3d_t(0.0, 1.0, 0.0), STORED_MAX_VELOCITY));
    ship->m_Owner = owner;
    return ship;
}

SharedPointer<SpaceShip> SpaceShip::Get(unsigned long id, bool load)
{
    SharedPointer<SpaceShip> loaded;
    {
        // The registry lock comes before the table lock the row load takes.
        LOCK lock(RegistryMutex);
        auto const found = Registry.find(id);
        if (found != Registry.end())
            return found->second;
        if (!load || id < ROW_ID_OFFSET || id >= FIRST_TEMPORARY_ID)
            return SharedPointer<SpaceShip>();
        loaded = Database::LoadSpaceShip(id - ROW_ID_OFFSET);
        if (!loaded)
            return loaded;
        Registry.emplace(id, loaded);
    }
    AddToUniverse(loaded);
    return loaded;
}

void SpaceShip::LoadShips(unsigned long character, unsigned long alliance)
{
    std::vector<SharedPointer<SpaceShip>> placed;
    {
        LOCK lock(RegistryMutex);
        std::set<unsigned long> known;
        for (auto const& [id, ship] : Registry)
        {
            if (!ship->IsStored())
                continue;
            bool const own = (ship->m_OwnerType == EOwnerType_Player && ship->m_Owner == character) ||
                             (alliance != ~0ul && ship->m_OwnerType == EOwnerType_Other && ship->m_Owner == alliance);
            if (!own)
                continue;
            known.insert(id);
            // A ship the hand-over to another server took out goes back in, once.
            bool removed = true;
            if (ship->m_RemovedFromUniverse.compare_exchange_strong(removed, false))
                placed.push_back(ship);
        }
        DatabaseTransaction transaction;
        std::vector<SharedPointer<SpaceShip>> ships =
            Database::LoadSpaceShipsOfOwner(transaction, character, EOwnerType_Player, known);
        if (alliance != ~0ul)
            for (SharedPointer<SpaceShip>& ship : Database::LoadSpaceShipsOfOwner(transaction, alliance, EOwnerType_Other, known))
                ships.push_back(std::move(ship));
        for (SharedPointer<SpaceShip> const& ship : ships)
            if (Registry.emplace(ship->GetShipID(), ship).second)
                placed.push_back(ship);
    }
    for (SharedPointer<SpaceShip> const& ship : placed)
        AddToUniverse(ship);
}

void SpaceShip::AddToUniverse(SharedPointer<SpaceShip> const& ship)
{
    if (!ship)
        return;
    Address_t address;
    UniversePositionHighPrecision_t position;
    {
        LOCK lock(*ship->GetDefaultMutex());
        double const t = Universe::GetTime();
        address = ship->GetTerrainAddress(t);
        position = ship->GetPositionHighPrecision(t);
    }
    Universe::AddSpaceShip(address, position, ship, ship->GetNetworkPacket(false));
}

void SpaceShip::SaveStored(SharedPointer<SpaceShip> const& ship)
{
    if (!ship || !ship->IsStored())
        return;
    // The ship's stripe comes before the table lock.
    LOCK lock(*ship->GetDefaultMutex());
    Database::SaveSpaceShip(ship);
}

void SpaceShip::SavePlayerShips(unsigned long character)
{
    for (SharedPointer<SpaceShip> const& ship : GetShipsOfOwner(character, EOwnerType_Player))
        SaveStored(ship);
}

void SpaceShip::ForceSave()
{
    std::vector<SharedPointer<SpaceShip>> stored;
    {
        LOCK lock(RegistryMutex);
        for (auto const& [id, ship] : Registry)
            if (ship->IsStored())
                stored.push_back(ship);
    }
    for (SharedPointer<SpaceShip> const& ship : stored)
    {
        SaveStored(ship);
        if (SharedPointer<Terrain> const terrain = ship->GetTerrainIfExists())
            terrain->Save();
    }
}
