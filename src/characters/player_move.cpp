// The least server-decided move: the player's place, facing and instance change, and the client
// gets them with a new movement sequence. The terrain change, the nearby players' view and the
// cached terrains come with the full movement.
#include "characters/player.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"

void Player_t::Move(SharedPointer<Player_t> const& player, VECTOR3<double, double, double> const& position,
                    VECTOR3<float, float, float> const& rotation, unsigned long instanceId, bool, bool)
{
    if (!player)
        return;
    LOCK edit(*player->GetDefaultMutex(), INFINITE);
    Position_t& record = *player->m_Position;
    record.m_Position = position;
    record.m_Rotation = rotation;
    record.m_InstanceID = instanceId;
    SharedPointer<NetworkPacketPlayerMovement> const movement =
        MakeShared(new NetworkPacketPlayerMovement(NetworkPacketID(player, ~0ul), player, 0));
    if (record.m_Terrain)
        movement->m_Terrain = TerrainAddress_t(record.m_Terrain->GetSector(), record.m_Terrain->GetObjectID());
    movement->m_Position = {position.x, position.y, position.z};
    movement->m_Rotation = {rotation.x, rotation.y, rotation.z};
    movement->m_MovementSequence = ++player->m_MovementSequence;
    movement->m_InstanceID = instanceId;
    NetworkClass::SendPacketToClient(movement, player, ENetworkPriority_0);
}
