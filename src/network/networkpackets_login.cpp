// Packets of login, accounts and characters.
#include "network/networkpackets_wire.h"

using PacketWire::Each;
using PacketWire::Trailing;
using PacketWire::Utf16;

template<class Self, class IO>
void NetworkPacketLoginUserPW::Layout(Self& p, IO& io)
{
	io(p.m_PasswordHash)(p.m_UserName)(p.m_Salt);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketLoginUserPW)

template<class Self, class IO>
void NetworkPacketLoginUserPWUpdate::Layout(Self& p, IO& io)
{
	io(p.m_PasswordHash)(p.m_NewPasswordHash)(p.m_UserName)(p.m_NewSalt);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketLoginUserPWUpdate)

NetworkPacketWrongSalt::NetworkPacketWrongSalt(NetworkPacketID const& id, SharedPointer<Player_t> const& player,
                                               NP_Type type, std::string const& storedSalt)
	: NetworkSinglePacketSendOnly(id, player, type, 0xFFFFFFFFu, nullptr), m_StoredSalt(storedSalt)
{
}

template<class Self, class IO>
void NetworkPacketWrongSalt::Layout(Self& p, IO& io)
{
	io(Trailing{p.m_StoredSalt});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketWrongSalt)

template<class Self, class IO>
void NetworkPacketLoginGameServerToken::Layout(Self& p, IO& io)
{
	io(p.m_Token)(p.m_PasswordHash)(p.m_UserName)(p.m_Salt);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketLoginGameServerToken)

template<class Self, class IO>
void NetworkPacketEnterWorld::Layout(Self& p, IO& io)
{
	io(p.m_CharacterID)(p.m_Language);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketEnterWorld)

template<class Self, class IO>
void NetworkPacketPlayerSelection::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketPlayerSelection::LayoutElement(Self& e, IO& io)
{
	io(e.CharacterID)(Utf16<22>(e.Name))(e.ValueC)(Utf16<32>(e.SecondName))(e.SpeciesID)(e.StateByte)(e.Flags);
	io(e.Equipment)(e.ColoursA)(e.ColoursB)(e.AppearanceA)(e.AppearanceB);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketPlayerSelection)

template<class Self, class IO>
void NetworkPacketCreateCharacter::Layout(Self& p, IO& io)
{
	io(p.m_Name)(p.m_SpeciesID)(p.m_AppearanceA)(p.m_AppearanceB)(p.m_ShipName);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketCreateCharacter)

template<class Self, class IO>
void NetworkPacketPlayerList::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketPlayerList::LayoutElement(Self& e, IO& io)
{
	io(e.CharacterID)(Utf16<22>(e.Name))(e.Value)(e.StateByte);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketPlayerList)

template<class Self, class IO>
void NetworkPacketSettings::Layout(Self& p, IO& io)
{
	io(Trailing{p.m_Settings});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketSettings)
