#include "terrain/terrainnetworkpackets.h"

#include "network/networkpackets_wire.h"
#include "terrain/terrain.h"

template<class Self, class IO>
void NetworkPacketUpdateBlockSend::LayoutStatic(Self& p, IO& io)
{
    io(p.m_Terrain);
}
template<class Self, class IO>
void NetworkPacketUpdateBlockSend::LayoutElement(Self& e, IO& io)
{
    io(e.Position)(e.Value);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketUpdateBlockSend)

SharedPointer<NetworkPacketUpdateBlockSend> UpdateBlockRefusal_t::MakePacket(Terrain const& terrain, bool temporary,
                                                                             VECTOR3<long, long, long> const& position,
                                                                             uint32_t value,
                                                                             SharedPointer<Player_t> const& player)
{
    SharedPointer<NetworkPacketUpdateBlockSend> packet = MakeShared(new NetworkPacketUpdateBlockSend(
        NetworkPacketID(player, ~0ul), player,
        temporary ? NetworkPacketUpdateBlockSend::TYPE_TEMPORARY : NetworkPacketUpdateBlockSend::TYPE_PERMANENT, 1));
    packet->m_Terrain = TerrainAddress_t(terrain.GetSector(), terrain.GetObjectID());
    packet->m_Element.Position = {position.x, position.y, position.z};
    packet->m_Element.Value = value;
    packet->Write();
    return packet;
}

void UpdateBlockRefusal_t::Send() const
{
    if (!m_Player || !m_HasReadValue || m_Terrain == nullptr)
        return;
    SharedPointer<NetworkPacket> packet = MakePacket(*m_Terrain, m_Temporary, m_Position, m_ReadValue, m_Player);
    NetworkClass::SendPacket(packet, ENetworkPriority_3);
}
