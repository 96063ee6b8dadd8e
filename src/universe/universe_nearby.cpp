// Nearby lists in space: cell keys and look-ups, players added, moved and removed, and the
// queries and packet fan-out that read the cells.
#include "universe/universe_nearby.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "characters/droppeditem.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "network/network.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"

namespace
{
using Address_t = Universe::Address_t;
using Keys_t = std::array<UniversePosition_t, 27>;

UniversePosition_t ClearLowBits(UniversePosition_t p, unsigned bits)
{
    std::uint64_t const mask = ~((std::uint64_t(1) << bits) - 1);
    p.x.m_Low &= mask;
    p.y.m_Low &= mask;
    p.z.m_Low &= mask;
    return p;
}

// The 27 keys around `key`, x outermost, then y, then z, each from -1 to +1.
template <class F> void ForEachOffset(F&& f)
{
    for (long dx = -1; dx <= 1; ++dx)
        for (long dy = -1; dy <= 1; ++dy)
            for (long dz = -1; dz <= 1; ++dz)
                f(dx, dy, dz);
}

// The 27 keys around `key`, sorted ascending (they come out sorted unless a coordinate wraps
// at the end of the 128-bit range).
Keys_t SortedKeys(UniversePosition_t const& key, long step)
{
    Keys_t keys;
    std::size_t i = 0;
    ForEachOffset([&](long dx, long dy, long dz) { keys[i++] = Nearby::Neighbour(key, dx, dy, dz, step); });
    if (!std::is_sorted(keys.begin(), keys.end()))
        std::sort(keys.begin(), keys.end());
    return keys;
}

// A move usually meets one or two sectors: keep the last one found instead of asking the
// registry (and its mutex) for every key.
class SectorCache
{
public:
    SharedPointer<Sector> const& Get(VECTOR3<long, long, long> const& coordinates, bool create)
    {
        if (m_Sector && m_Coordinates == coordinates)
            return m_Sector;
        m_Coordinates = coordinates;
        m_Sector = create ? Universe::AddSector(coordinates) : Universe::GetSector(coordinates);
        return m_Sector;
    }

private:
    VECTOR3<long, long, long> m_Coordinates;
    SharedPointer<Sector> m_Sector;
};

// Shows a player what a newly entered near cell holds, leaving out its own ship and vehicle.
// The caller holds the cell's stripe.
void ShowNearCell(Universe::Nearby_t const& cell, SharedPointer<Player_t> const& player, SpaceShip const* ownShip,
                  Vehicle const* ownVehicle, bool ships)
{
    for (auto const& [key, vehicle] : cell.VehicleMap)
        if (key != ownVehicle)
            Nearby::QueueVehicleInformation(vehicle, player);
    if (ships)
        for (auto const& [key, ship] : cell.SpaceShipMap)
            if (key != ownShip)
                Nearby::QueueShipInformation(ship, player);
    for (auto const& [key, item] : cell.DroppedItemMap)
        Nearby::ShowDroppedItem(item, player);
}

void ShowFarCell(Universe::Nearby_t const& cell, SharedPointer<Player_t> const& player, SpaceShip const* ownShip)
{
    for (auto const& [key, ship] : cell.SpaceShipMap)
        if (key != ownShip)
            Nearby::QueueShipInformation(ship, player);
}

// Enters the player into the far cell `key` (in the key's own sector); shows the ships of a
// cell it is new to.
void EnterFarCell(UniversePosition_t const& key, SharedPointer<Player_t> const& player, SpaceShip const* ownShip,
                  SectorCache& sectors)
{
    SharedPointer<Sector> const& sector = sectors.Get(key.GetSector(), true);
    if (!sector)
        return;
    LOCK lock(sector->Stripe());
    sector->NearbyPlayers.insert(player.Get());
    Universe::Nearby_t* const cell = Universe::GetNearby2(sector, key, true);
    if (cell->PlayerMap.try_emplace(player.Get(), player).second)
        ShowFarCell(*cell, player, ownShip);
}

// Takes the player out of every cell of one sector; the references it held go to `released`
// so that no player is destroyed under the stripe. The caller holds the stripe.
void RemoveFromSector(Sector& sector, Player_t const* player, std::vector<SharedPointer<Player_t>>& released)
{
    if (sector.NearbyPlayers.erase(player) == 0)
        return;
    auto takeOut = [&](Universe::Nearby_t& cell) {
        auto const found = cell.PlayerMap.find(player);
        if (found == cell.PlayerMap.end())
            return;
        released.push_back(std::move(found->second));
        cell.PlayerMap.erase(found);
    };
    for (auto entry = sector.NearbyCells.begin(); entry != sector.NearbyCells.end();)
    {
        auto& cells = entry->second;
        for (auto cell = cells.begin(); cell != cells.end();)
        {
            takeOut(cell->second);
            cell = cell->second.IsEmpty() ? cells.erase(cell) : std::next(cell);
        }
        entry = cells.empty() ? sector.NearbyCells.erase(entry) : std::next(entry);
    }
    for (auto cell = sector.Nearby2Cells.begin(); cell != sector.Nearby2Cells.end();)
    {
        takeOut(cell->second);
        cell = cell->second.IsEmpty() ? sector.Nearby2Cells.erase(cell) : std::next(cell);
    }
}
} // namespace

// ---------------------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------------------

bool Nearby::IsOpenSpace(Address_t const& address) { return !(address != SpaceObject::INVALID_ID); }

VECTOR3<long, long, long> Nearby::SectorOf(Address_t const& address, UniversePosition_t const& key)
{
    return IsOpenSpace(address) ? key.GetSector() : address.x;
}

UniversePosition_t Nearby::FarAnchor(SharedPointer<Sector> const& sector, UniversePosition_t const& position,
                                     Address_t const& address)
{
    if (!sector || IsOpenSpace(address) || address.z >= sector->SpaceObjects.size())
        return position;
    SpaceObject const* const object = sector->SpaceObjects[address.z].Get();
    return object != nullptr ? object->GetPosition(0.0) : position;
}

UniversePosition_t Nearby::Neighbour(UniversePosition_t const& key, long dx, long dy, long dz, long step)
{
    return key + VECTOR3<long, long, long>(dx * step, dy * step, dz * step);
}

void Nearby::SendToPlayers(std::unordered_map<Player_t const*, SharedPointer<Player_t>> const& players,
                           SharedPointer<NetworkPacket> const& packet, ENetworkPriority priority, Player_t const* except)
{
    if (!packet)
        return;
    for (auto const& [key, player] : players)
        if (key != except)
            NetworkClass::SendPacketToClient(packet, player, priority);
}

// ---------------------------------------------------------------------------------------
// Cells and look-ups
// ---------------------------------------------------------------------------------------

Universe::Nearby_t::Nearby_t() = default;
Universe::Nearby_t::~Nearby_t() = default;

bool Universe::Nearby_t::IsEmpty() const
{
    return PlayerMap.empty() && VehicleMap.empty() && SpaceShipMap.empty() && DroppedItemMap.empty();
}

UniversePosition_t Universe::GetNearbyKey(UniversePosition_t const& position) { return ClearLowBits(position, 18); }
UniversePosition_t Universe::GetNearby2Key(UniversePosition_t const& position) { return ClearLowBits(position, 48); }

Universe::Nearby_t* Universe::GetNearby(SharedPointer<Sector> const& sector, UniversePosition_t const& position,
                                        Address_t const& address, bool create)
{
    if (!sector)
        return nullptr;
    auto entry = sector->NearbyCells.find(address.z);
    if (entry == sector->NearbyCells.end())
    {
        if (!create)
            return nullptr;
        entry = sector->NearbyCells.try_emplace(address.z).first;
    }
    UniversePosition_t const key = GetNearbyKey(position);
    if (!create)
    {
        auto const cell = entry->second.find(key);
        return cell == entry->second.end() ? nullptr : &cell->second;
    }
    return &entry->second.try_emplace(key).first->second;
}

Universe::Nearby_t* Universe::GetNearby2(SharedPointer<Sector> const& sector, UniversePosition_t const& position,
                                         bool create)
{
    if (!sector)
        return nullptr;
    UniversePosition_t const key = GetNearby2Key(position);
    if (!create)
    {
        auto const cell = sector->Nearby2Cells.find(key);
        return cell == sector->Nearby2Cells.end() ? nullptr : &cell->second;
    }
    return &sector->Nearby2Cells.try_emplace(key).first->second;
}

Universe::Nearby_t* Universe::GetNearby2(SharedPointer<Sector> const& sector, UniversePosition_t const& position,
                                         Address_t const& address, bool create)
{
    return GetNearby2(sector, Nearby::FarAnchor(sector, position, address), create);
}

void Universe::RemoveNearbyIfEmpty(SharedPointer<Sector> const& sector, UniversePosition_t const& position,
                                   Address_t const& address)
{
    if (!sector)
        return;
    auto const entry = sector->NearbyCells.find(address.z);
    if (entry == sector->NearbyCells.end())
        return;
    auto const cell = entry->second.find(GetNearbyKey(position));
    if (cell != entry->second.end() && cell->second.IsEmpty())
        entry->second.erase(cell);
    if (entry->second.empty())
        sector->NearbyCells.erase(entry);
}

void Universe::RemoveNearby2IfEmpty(SharedPointer<Sector> const& sector, UniversePosition_t const& position)
{
    if (!sector)
        return;
    auto const cell = sector->Nearby2Cells.find(GetNearby2Key(position));
    if (cell != sector->Nearby2Cells.end() && cell->second.IsEmpty())
        sector->Nearby2Cells.erase(cell);
}

void Universe::RemoveNearby2IfEmpty(SharedPointer<Sector> const& sector, UniversePosition_t const& position,
                                    Address_t const& address)
{
    RemoveNearby2IfEmpty(sector, Nearby::FarAnchor(sector, position, address));
}

// ---------------------------------------------------------------------------------------
// Players
// ---------------------------------------------------------------------------------------

void Universe::AddPlayer(Address_t const& address, UniversePositionHighPrecision_t const& position,
                         SharedPointer<Player_t> const& player)
{
    if (!player)
        return;
    UniversePosition_t const low = position.GetLowPrecision();
    UniversePosition_t const nearKey = GetNearbyKey(low);
    SectorCache nearSectors;
    SectorCache farSectors;
    ForEachOffset([&](long dx, long dy, long dz) {
        UniversePosition_t const k = Nearby::Neighbour(nearKey, dx, dy, dz, Nearby::NearStep);
        SharedPointer<Sector> const& sector = nearSectors.Get(Nearby::SectorOf(address, k), true);
        if (!sector)
            return;
        UniversePosition_t farKey;
        {
            LOCK lock(sector->Stripe());
            sector->NearbyPlayers.insert(player.Get());
            Nearby_t* const cell = GetNearby(sector, k, address, true);
            if (cell->PlayerMap.try_emplace(player.Get(), player).second)
                ShowNearCell(*cell, player, nullptr, nullptr, false);
            farKey = Nearby::Neighbour(GetNearby2Key(Nearby::FarAnchor(sector, low, address)), dx, dy, dz,
                                       Nearby::FarStep);
        }
        EnterFarCell(farKey, player, nullptr, farSectors);
    });
}

void Universe::MovePlayer(Address_t const& oldAddress, UniversePositionHighPrecision_t const& oldPosition,
                          Address_t const& newAddress, UniversePositionHighPrecision_t const& newPosition,
                          SharedPointer<Player_t> const& player, SharedPointer<SpaceShip> const& ownShip,
                          SharedPointer<Vehicle> const& ownVehicle)
{
    if (!player)
        return;
    bool const sameAddress = !(oldAddress != newAddress);
    if (sameAddress && oldPosition == newPosition)
        return;
    UniversePosition_t const oldLow = oldPosition.GetLowPrecision();
    UniversePosition_t const newLow = newPosition.GetLowPrecision();
    SectorCache sectors;

    // Near level: a change of address leaves every old cell and enters every new one.
    UniversePosition_t const oldNear = GetNearbyKey(oldLow);
    UniversePosition_t const newNear = GetNearbyKey(newLow);
    if (!sameAddress || oldNear != newNear)
    {
        Keys_t const oldKeys = SortedKeys(oldNear, Nearby::NearStep);
        Keys_t const newKeys = SortedKeys(newNear, Nearby::NearStep);
        std::vector<UniversePosition_t> leave;
        std::vector<UniversePosition_t> enter;
        leave.reserve(27);
        enter.reserve(27);
        if (sameAddress)
        {
            std::set_difference(oldKeys.begin(), oldKeys.end(), newKeys.begin(), newKeys.end(), std::back_inserter(leave));
            std::set_difference(newKeys.begin(), newKeys.end(), oldKeys.begin(), oldKeys.end(), std::back_inserter(enter));
        }
        else
        {
            leave.assign(oldKeys.begin(), oldKeys.end());
            enter.assign(newKeys.begin(), newKeys.end());
        }
        for (UniversePosition_t const& key : leave)
        {
            SharedPointer<Sector> const& sector = sectors.Get(Nearby::SectorOf(oldAddress, key), false);
            if (!sector)
                continue;
            LOCK lock(sector->Stripe());
            if (Nearby_t* const cell = GetNearby(sector, key, oldAddress, false))
            {
                cell->PlayerMap.erase(player.Get());
                RemoveNearbyIfEmpty(sector, key, oldAddress);
            }
        }
        for (UniversePosition_t const& key : enter)
        {
            SharedPointer<Sector> const& sector = sectors.Get(Nearby::SectorOf(newAddress, key), true);
            if (!sector)
                continue;
            LOCK lock(sector->Stripe());
            sector->NearbyPlayers.insert(player.Get());
            Nearby_t* const cell = GetNearby(sector, key, newAddress, true);
            if (cell->PlayerMap.try_emplace(player.Get(), player).second)
                ShowNearCell(*cell, player, ownShip.Get(), ownVehicle.Get(), true);
        }
    }

    // Far level: keys follow the far anchors; far cells are not divided by terrain.
    auto anchorOf = [&](Address_t const& address, UniversePosition_t const& low) {
        if (Nearby::IsOpenSpace(address))
            return low;
        return Nearby::FarAnchor(sectors.Get(address.x, true), low, address);
    };
    UniversePosition_t const oldFar = GetNearby2Key(anchorOf(oldAddress, oldLow));
    UniversePosition_t const newFar = GetNearby2Key(anchorOf(newAddress, newLow));
    if (oldFar == newFar)
        return;
    Keys_t const oldKeys = SortedKeys(oldFar, Nearby::FarStep);
    Keys_t const newKeys = SortedKeys(newFar, Nearby::FarStep);
    std::vector<UniversePosition_t> leave;
    std::vector<UniversePosition_t> enter;
    std::set_difference(oldKeys.begin(), oldKeys.end(), newKeys.begin(), newKeys.end(), std::back_inserter(leave));
    std::set_difference(newKeys.begin(), newKeys.end(), oldKeys.begin(), oldKeys.end(), std::back_inserter(enter));
    for (UniversePosition_t const& key : leave)
    {
        SharedPointer<Sector> const& sector = sectors.Get(key.GetSector(), false);
        if (!sector)
            continue;
        LOCK lock(sector->Stripe());
        if (Nearby_t* const cell = GetNearby2(sector, key, false))
        {
            cell->PlayerMap.erase(player.Get());
            RemoveNearby2IfEmpty(sector, key);
        }
    }
    for (UniversePosition_t const& key : enter)
        EnterFarCell(key, player, ownShip.Get(), sectors);
}

void Universe::RemovePlayer(Player_t const* player)
{
    if (player == nullptr)
        return;
    std::vector<SharedPointer<Player_t>> released;
    std::vector<SharedPointer<Sector>> deferred;
    {
        // Stripes are taken before the registry mutex elsewhere, so while it is held a busy
        // stripe is only noted, and waited for after it is released.
        LOCK registry(SectorMutex);
        for (auto const& [coordinates, sector] : Sectors)
        {
            LOCK stripe(Sector::GetMutex(coordinates), 0);
            if (stripe.IsHeld())
                RemoveFromSector(*sector, player, released);
            else
                deferred.push_back(sector);
        }
    }
    for (SharedPointer<Sector> const& sector : deferred)
    {
        LOCK stripe(sector->Stripe());
        RemoveFromSector(*sector, player, released);
    }
}

// ---------------------------------------------------------------------------------------
// Queries and fan-out
// ---------------------------------------------------------------------------------------

std::unordered_map<SpaceShip const*, SharedPointer<SpaceShip>>
Universe::GetNearbySpaceShips(Address_t const& address, UniversePositionHighPrecision_t const& position,
                              ENearbyPlayerDistance distance)
{
    std::unordered_map<SpaceShip const*, SharedPointer<SpaceShip>> result;
    if (distance != ENearbyPlayerDistance::Near && distance != ENearbyPlayerDistance::Far)
        return result;
    UniversePosition_t const low = position.GetLowPrecision();
    UniversePosition_t const nearKey = GetNearbyKey(low);
    // Near cells are looked up in one sector for all 27 keys: the address's, or the one
    // holding the position in open space.
    SharedPointer<Sector> const sector = AddSector(Nearby::SectorOf(address, low));
    if (!sector)
        return result;
    auto collect = [&](Nearby_t const* cell) {
        if (cell != nullptr)
            for (auto const& [key, ship] : cell->SpaceShipMap)
                result.try_emplace(key, ship);
    };
    if (distance == ENearbyPlayerDistance::Near)
    {
        LOCK lock(sector->Stripe());
        ForEachOffset([&](long dx, long dy, long dz) {
            collect(GetNearby(sector, Nearby::Neighbour(nearKey, dx, dy, dz, Nearby::NearStep), address, false));
        });
        return result;
    }
    UniversePosition_t const farKey = GetNearby2Key(Nearby::FarAnchor(sector, low, address));
    SectorCache farSectors;
    ForEachOffset([&](long dx, long dy, long dz) {
        UniversePosition_t const k = Nearby::Neighbour(farKey, dx, dy, dz, Nearby::FarStep);
        SharedPointer<Sector> const& farSector = farSectors.Get(k.GetSector(), true);
        if (!farSector)
            return;
        LOCK lock(farSector->Stripe());
        collect(GetNearby2(farSector, k, false));
    });
    return result;
}

void Universe::SendPacketToNearbyPlayers(SharedPointer<NetworkPacket> const& packet, ENetworkPriority priority,
                                         Address_t const& address, UniversePositionHighPrecision_t const& position,
                                         ENearbyPlayerDistance distance, Player_t const* except)
{
    if (!packet)
        return;
    UniversePosition_t const low = position.GetLowPrecision();
    if (distance == ENearbyPlayerDistance::Near)
    {
        VECTOR3<long, long, long> const coordinates = Nearby::SectorOf(address, low);
        LOCK lock(Sector::GetMutex(coordinates));
        // Only a loaded sector: a fan-out never loads one.
        if (SharedPointer<Sector> const sector = GetSector(coordinates))
            if (Nearby_t const* const cell = GetNearby(sector, low, address, false))
                Nearby::SendToPlayers(cell->PlayerMap, packet, priority, except);
        return;
    }
    if (distance != ENearbyPlayerDistance::Far)
        return;
    // Far: the players registered in the far cell of the anchor, i.e. those whose own far
    // cell is at most one far cell away (a ship's new name reaches whoever can see it).
    SharedPointer<Sector> const anchorSector = Nearby::IsOpenSpace(address) ? SharedPointer<Sector>() : GetSector(address.x);
    UniversePosition_t const farKey = GetNearby2Key(Nearby::FarAnchor(anchorSector, low, address));
    VECTOR3<long, long, long> const coordinates = farKey.GetSector();
    LOCK lock(Sector::GetMutex(coordinates));
    if (SharedPointer<Sector> const sector = GetSector(coordinates))
        if (Nearby_t const* const cell = GetNearby2(sector, farKey, false))
            Nearby::SendToPlayers(cell->PlayerMap, packet, priority, except);
}
