// Packets of the server links, relays and server information.
#include "network/networkpackets_wire.h"

using PacketWire::Counted;
using PacketWire::Each;
using PacketWire::Trailing;

template<class Self, class IO>
void NetworkPacketLoginOtherServer::Layout(Self& p, IO& io)
{
	io(p.m_Token)(p.m_Address)(p.m_Port)(p.m_Flag);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketLoginOtherServer)

template<class Self, class IO>
void NetworkPacketSocialServerLoginID::Layout(Self& p, IO& io)
{
	io(p.m_LoginIdentifier)(p.m_PublicAddress);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketSocialServerLoginID)

template<class Self, class IO>
void NetworkPacketGameServerLoginInfo::Layout(Self& p, IO& io)
{
	io(p.m_Value)(p.m_AccountFlags)(p.m_AccountID);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketGameServerLoginInfo)

template<class Self, class IO>
void NetworkPacketGameServerLoginEx::Layout(Self& p, IO& io)
{
	io(p.m_Token)(p.m_UserName)(p.m_Products)(p.m_Flags)(Counted{p.m_Signature});
	if (p.HasPoolIdentifier())
		io(p.m_PoolIdentifier);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketGameServerLoginEx)

template<class Self, class IO>
void NetworkPacketAddTemporaryPlayer::Layout(Self& p, IO& io)
{
	io(p.m_RequestPacketID)(p.m_CharacterID)(p.m_GlobalID)(p.m_Name)(p.m_Token)(p.m_LinkPlayerNumber);
	io(p.m_SpeciesID)(p.m_Reserved)(p.m_Language)(Counted{p.m_PlayerData});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketAddTemporaryPlayer)

template<class Self, class IO>
void NetworkPacketAddTemporaryPlayerResponse::Layout(Self& p, IO& io)
{
	io(p.m_PlayerNumber);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketAddTemporaryPlayerResponse)

template<class Self, class IO>
void NetworkPacketServerInfoOnline::Layout(Self& p, IO& io)
{
	io(p.m_Port)(p.m_Flags)(p.m_Version)(p.m_OldestVersion)(p.m_Product)(p.m_Address);
	if (!(p.m_Flags & FlagNoLoginIdentifier))
		io(p.m_LoginIdentifier);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketServerInfoOnline)

template<class Self, class IO>
void NetworkPacketServerInfoOnlineUpdate::Layout(Self& p, IO& io)
{
	io(p.m_OnlineMode)(p.m_LoginIdentifier)(p.m_Address)(p.m_Port);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketServerInfoOnlineUpdate)

template<class Self, class IO>
void NetworkPacketSocialServerLoginCharacter::Layout(Self& p, IO& io)
{
	io(p.m_GlobalID)(p.m_AccountID);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketSocialServerLoginCharacter)

template<class Self, class IO>
void NetworkPacketSocialServerLogoutCharacter::Layout(Self& p, IO& io)
{
	io(p.m_GlobalID);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketSocialServerLogoutCharacter)

NetworkPacketRelay::NetworkPacketRelay(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
                                       std::vector<uint8_t> carried)
	: NetworkSinglePacket(id, player, type, 0xFFFFFFFFu, nullptr), m_Carried(std::move(carried))
{
}

template<class Self, class IO>
void NetworkPacketRelay::Layout(Self& p, IO& io)
{
	io(Trailing{p.m_Carried});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketRelay)

std::optional<NetworkPacketRelay::CarriedPacket_t> NetworkPacketRelay::ParseCarried(uint8_t const* bytes, uint64_t size)
{
	// The inner header's size follows from its first byte; a relay that carries fewer bytes
	// than that header, or than the payload and signature it announces, is dropped whole.
	if (bytes == nullptr || size == 0)
		return std::nullopt;
	uint64_t const headerSize = NetworkPacketHeader::GetSerializedSizeFromFlags(bytes[0]);
	if (headerSize == 0 || headerSize > NetworkPacketHeader::MaxHeaderSize || size < headerSize)
		return std::nullopt;
	CarriedPacket_t carried;
	std::copy_n(bytes, headerSize, carried.Header.m_HeaderBytes.begin());
	carried.Header.Deserialize();
	uint64_t const payload = carried.Header.m_PayloadSize.load();
	uint64_t const left = size - headerSize;
	if (payload > left || left - payload != carried.Header.m_SignatureLength)
		return std::nullopt;
	carried.Payload = bytes + headerSize;
	carried.Signature = carried.Payload + payload;
	return carried;
}

template<class Self, class IO>
void NetworkPacketRelayServerInfo::Layout(Self& p, IO& io)
{
	io(p.m_PublicPort)(Trailing{p.m_PrivateKey});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketRelayServerInfo)

template<class Self, class IO>
void NetworkPacketCheckGameServerTokenForOtherServer::Layout(Self& p, IO& io)
{
	io(p.m_Token)(Counted{p.m_Signature})(p.m_PoolIdentifier)(p.m_Address);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketCheckGameServerTokenForOtherServer)
