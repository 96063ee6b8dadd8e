// Packets of the transport road: error code, server-query answer, waiting-list position,
// object id.
#include "network/networkpackets.h"

#include "characters/player.h"

#include "server/settings.h"

NetworkPacketErrorCode::NetworkPacketErrorCode(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header)
    : NetworkSinglePacket(player, header)
{
}

NetworkPacketErrorCode::NetworkPacketErrorCode(NetworkPacketID const& id, SharedPointer<Player_t> const& player,
                                               uint32_t code, uint32_t answeredPacketID, evp_pkey_st* key)
    : NetworkSinglePacket(id, player, NP_ErrorCode, answeredPacketID, key), m_Code(code)
{
}

Network::Buffer_t NetworkPacketErrorCode::Serialize(Network::Buffer_t const& out)
{
    return Network::Serialize(out, m_Code);
}

Network::CBuffer_t NetworkPacketErrorCode::Deserialize(Network::CBuffer_t const& in)
{
    return Network::Deserialize(in, m_Code);
}

void NetworkPacketErrorCode::DoNetworkJob()
{
    // Error codes arrive only on the server's own links, whose handlers land with them.
}

// ---------------------------------------------------------------------------------------

NetworkPacketServerInfo::NetworkPacketServerInfo(bool viaRelay, uint32_t answeredPacketID, uint16_t flags,
                                                 uint32_t maxPlayers, uint32_t connectedClients,
                                                 std::string const& serverName, AccountInfo_t const& account)
    : NetworkSinglePacketSendOnly(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>(), NP_ServerInfo,
                                  answeredPacketID, GetServerPrivateKey()),
      m_ServerName(serverName), m_Flags(flags), m_MaxPlayers(maxPlayers), m_ConnectedClients(connectedClients),
      m_CharacterCount(account.CharacterCount)
{
    if (!viaRelay && (account.PrivilegeLevel == 2 || account.PrivilegeLevel == 4)) m_Flags |= 1;
}

Network::Buffer_t NetworkPacketServerInfo::Serialize(Network::Buffer_t const& out)
{
    Network::Buffer_t b = out;
    b = Network::Serialize(b, std::make_pair(reinterpret_cast<uint8_t const*>(m_ServerName.data()),
                                             static_cast<uint64_t>(m_ServerName.size())));
    b = Network::Serialize(b, static_cast<uint16_t>(0));
    b = Network::Serialize(b, m_Flags);
    b = Network::Serialize(b, PACKED_PATCH_VERSION);
    b = Network::Serialize(b, PackVersion(MIN_SUPPORTED_PATCH_VERSION));
    b = Network::Serialize(b, m_MaxPlayers);
    b = Network::Serialize(b, m_ConnectedClients);
    b = Network::Serialize(b, m_CharacterCount);
    b = Network::Serialize(b, ~0ull);
    return b;
}

// ---------------------------------------------------------------------------------------

NetworkPacketWaitListPosition::NetworkPacketWaitListPosition(SharedPointer<Player_t> const& player,
                                                             NetworkPacketHeader const& header)
    : NetworkSinglePacket(player, header)
{
}

NetworkPacketWaitListPosition::NetworkPacketWaitListPosition(SharedPointer<Player_t> const& player, uint64_t position)
    : NetworkSinglePacket(NetworkPacketID(player, ~0ul), player, NP_WaitListPosition, 0xFFFFFFFFu, nullptr),
      m_Position(position)
{
}

Network::Buffer_t NetworkPacketWaitListPosition::Serialize(Network::Buffer_t const& out)
{
    return Network::Serialize(out, m_Position);
}

Network::CBuffer_t NetworkPacketWaitListPosition::Deserialize(Network::CBuffer_t const& in)
{
    return Network::Deserialize(in, m_Position);
}

// ---------------------------------------------------------------------------------------

std::function<void(NetworkPacketObjectID&)> NetworkPacketObjectID::ReceivedHook;

NetworkPacketObjectID::NetworkPacketObjectID(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header)
    : NetworkSinglePacket(player, header)
{
}

NetworkPacketObjectID::NetworkPacketObjectID(NetworkPacketID const& id, SharedPointer<Player_t> const& player,
                                             NP_Type type, uint64_t objectID, uint32_t answeredPacketID)
    : NetworkSinglePacket(id, player, type, answeredPacketID, nullptr), m_ObjectID(objectID)
{
}

Network::Buffer_t NetworkPacketObjectID::Serialize(Network::Buffer_t const& out)
{
    return Network::Serialize(out, m_ObjectID);
}

Network::CBuffer_t NetworkPacketObjectID::Deserialize(Network::CBuffer_t const& in)
{
    return Network::Deserialize(in, m_ObjectID);
}

void NetworkPacketObjectID::DoNetworkJob()
{
    // Type 30 asks for the information about a character.
    if (m_Header.m_Type == 30)
    {
        SharedPointer<Player_t> const player = GetPlayer();
        if (player && !Player_t::SendPacketToOtherServer(player, m_Self.GetShared()))
            Player_t::SendPlayerInfo(player, m_ObjectID);
        return;
    }
    if (ReceivedHook) ReceivedHook(*this);
}
