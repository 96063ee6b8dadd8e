// A flying vehicle touching down on its terrain, and the test which terrain a vehicle stands on.
#include <vector>

#include "characters/party.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "common/mutex.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"

namespace
{
// The character event that tells onlookers a vehicle landed.
constexpr uint8_t VehicleEventLanded = 11;
} // namespace

bool Vehicle::IsOnTerrain(Terrain const& terrain) const
{
    return m_LocationKind == LOCATION_TERRAIN &&
           m_TerrainAddress == TerrainAddress_t(terrain.GetSector(), terrain.GetObjectID());
}

void Vehicle::Land(Character_t* driver, Lockable& driverLock)
{
    SharedPointer<Terrain> terrain;
    VECTOR3<double, double, double> position;
    uint64_t instance = 0;
    {
        LOCK vehicleLock(*GetMutex(), INFINITE);
        terrain = m_Terrain.GetShared();
        if (!m_Flying || !terrain)
            return;
        m_Flying = false;
        position = m_TerrainPosition;
        instance = m_InstanceID;
    }
    SharedPointer<Party> party;
    Player_t const* const player = dynamic_cast<Player_t const*>(driver);
    if (player != nullptr)
        party = player->m_Party;
    driverLock.Unlock();

    SharedPointer<NetworkPacketCharacterEvent> const event =
        MakeShared(new NetworkPacketCharacterEvent(SharedPointer<Player_t>(), VehicleEventLanded, 1));
    event->m_Element = m_ID;
    event->Write();
    SharedPointer<NetworkPacket> const packet(event);
    terrain->SendPacketsToNearbyPlayers(position, instance, &packet, 1, ENetworkPriority_3, {});
    if (!party)
        return;
    std::vector<SharedPointer<Player_t>> members;
    {
        LOCK partyLock(Party::GetMutex(party->m_ID), INFINITE);
        for (auto const& [id, member] : party->m_Members)
            if (member.m_Player)
                members.push_back(member.m_Player);
    }
    for (SharedPointer<Player_t> const& member : members)
        NetworkClass::SendPacketToClient(packet, member, ENetworkPriority_3);
}
