// What the player side of the nearby lists (universe_nearby.cpp) needs of the object side
// (universe_nearby_objects.cpp) and both share: the open-space test, the key steps and the
// far anchor. Internal to the universe module.
//
// The three Show functions are called with the sector's stripe held: they only queue a job
// or a packet, never take an entity's lock.
#pragma once

#include "universe/universe.h"

namespace Nearby
{
// Fixed-point steps between neighbouring keys: 1024 units near, 2^40 units far.
constexpr long NearStep = 1l << 18;
constexpr long FarStep = 1l << 48;

// True for the address that stands for open space (no object).
bool IsOpenSpace(Universe::Address_t const& address);
// Sector coordinates that hold a near cell: the address's sector, or the key's in open space.
VECTOR3<long, long, long> SectorOf(Universe::Address_t const& address, UniversePosition_t const& key);
// The position far keys are taken from: the addressed object's position at universe time 0
// when `sector` holds it, else `position`. `sector` may be null.
UniversePosition_t FarAnchor(SharedPointer<Sector> const& sector, UniversePosition_t const& position,
                             Universe::Address_t const& address);
// Key plus (dx, dy, dz) steps as full 128-bit additions.
UniversePosition_t Neighbour(UniversePosition_t const& key, long dx, long dy, long dz, long step);

// Ship information as a job on queue 0 (takes the ship's stripe when it runs).
void QueueShipInformation(SharedPointer<SpaceShip> const& ship, SharedPointer<Player_t> const& player);
// Vehicle information as a job on queue 0.
void QueueVehicleInformation(SharedPointer<Vehicle> const& vehicle, SharedPointer<Player_t> const& player);
// The item's space packet straight to the player (priority 2).
void ShowDroppedItem(SharedPointer<DroppedItem_t> const& item, SharedPointer<Player_t> const& player);
// Queues `packet` for every player of `players` except `except` (null excludes nobody).
void SendToPlayers(std::unordered_map<Player_t const*, SharedPointer<Player_t>> const& players,
                   SharedPointer<NetworkPacket> const& packet, ENetworkPriority priority, Player_t const* except);
} // namespace Nearby
