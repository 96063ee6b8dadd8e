// Packets of chat, friends, parties, markers and favourite planets.
#include "network/networkpackets_wire.h"

using PacketWire::Trailing;

NetworkPacketChatMessage::NetworkPacketChatMessage(std::string const& text, uint64_t senderID, uint32_t parameter,
                                                   uint8_t messageType)
	: NetworkSinglePacket(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>(), 21, 0xFFFFFFFFu, nullptr),
	  m_SenderID(senderID), m_Parameter(parameter), m_MessageType(messageType), m_Text(text)
{
}

template<class Self, class IO>
void NetworkPacketChatMessage::Layout(Self& p, IO& io)
{
	io(p.m_SenderID)(p.m_Parameter)(p.m_MessageType)(Trailing{p.m_Text});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketChatMessage)

template<class Self, class IO>
void NetworkPacketPartyChange::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketPartyChange::LayoutElement(Self& e, IO& io)
{
	io(e.CharacterID)(e.Kind);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketPartyChange)

// ---- Markers ----------------------------------------------------------------------------------

NetworkPacketMarkers::NetworkPacketMarkers(SharedPointer<Player_t> const& player, uint8_t operation,
                                           std::vector<uint8_t> body)
	: NetworkSinglePacket(NetworkPacketID(player, ~0ul), player, 71, 0xFFFFFFFFu, nullptr), m_Operation(operation),
	  m_Body(std::move(body))
{
}

template<class Self, class IO>
void NetworkPacketMarkers::Layout(Self& p, IO& io)
{
	io(p.m_Operation)(Trailing{p.m_Body});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketMarkers)

namespace
{
template<class... T>
void Append(std::vector<uint8_t>& bytes, T const&... values)
{
	Network::DynamicBuffer_t buffer;
	buffer.m_Data.swap(bytes);
	buffer.m_Position = buffer.m_Data.size();
	Network::Serialize(buffer, values...);
	bytes.swap(buffer.m_Data);
}
} // namespace

void NetworkPacketMarkers::SerializeMarker(std::vector<uint8_t>& bytes, Marker_t const& marker)
{
	// type, id, position, name length, the teleporter values (not for map markers), the name
	Append(bytes, marker.Type, marker.ID, marker.Position, uint64_t(marker.Name.size()));
	if (marker.Type != 0)
	{
		std::array<uint64_t, 2> values{};
		if (marker.Type == 1 || marker.Type == 2)
			values = marker.TeleporterValues;
		Append(bytes, values);
	}
	bytes.insert(bytes.end(), marker.Name.begin(), marker.Name.end());
}

SharedPointer<NetworkPacketMarkers> NetworkPacketMarkers::GetPacketReplace(SharedPointer<Player_t> const& player,
                                                                           TerrainAddress_t const& terrain,
                                                                           std::map<uint64_t, Marker_t> const& markers)
{
	std::vector<uint8_t> body;
	Append(body, terrain);
	for (auto const& [id, marker] : markers)
		SerializeMarker(body, marker);
	return MakeShared(new NetworkPacketMarkers(player, 0, std::move(body)));
}

SharedPointer<NetworkPacketMarkers> NetworkPacketMarkers::GetPacketAppend(SharedPointer<Player_t> const& player,
                                                                          TerrainAddress_t const& terrain,
                                                                          std::vector<Marker_t> const& markers)
{
	std::vector<uint8_t> body;
	Append(body, terrain);
	for (Marker_t const& marker : markers)
		SerializeMarker(body, marker);
	return MakeShared(new NetworkPacketMarkers(player, 1, std::move(body)));
}

SharedPointer<NetworkPacketMarkers> NetworkPacketMarkers::GetPacketRemoveID(SharedPointer<Player_t> const& player,
                                                                            TerrainAddress_t const& terrain,
                                                                            std::vector<uint64_t> const& ids)
{
	std::vector<uint8_t> body;
	Append(body, terrain);
	for (uint64_t id : ids)
		Append(body, id);
	return MakeShared(new NetworkPacketMarkers(player, 2, std::move(body)));
}

std::optional<NetworkPacketMarkers::Request_t> NetworkPacketMarkers::GetRequest() const
{
	Request_t request;
	request.Operation = m_Operation;
	Network::CBuffer_t in(m_Body.data(), m_Body.size());
	auto const named = [&]() {
		uint64_t length = 0;
		if (!Network::TryDeserialize(in, length) || length > in.m_Size)
			return false;
		request.Name.assign(reinterpret_cast<char const*>(in.m_Data), length);
		return true;
	};
	switch (m_Operation)
	{
	case 0: // rename: terrain, marker id, name
		if (m_Body.size() < 48 || !Network::TryDeserialize(in, request.Terrain, request.MarkerID) || !named())
			return std::nullopt;
		return request;
	case 1: // add: terrain, position, name
		if (m_Body.size() < 64 || !Network::TryDeserialize(in, request.Terrain, request.Position) || !named())
			return std::nullopt;
		return request;
	case 2: // delete: terrain, marker id
		if (m_Body.size() < 40 || !Network::TryDeserialize(in, request.Terrain, request.MarkerID))
			return std::nullopt;
		return request;
	case 7: // load: terrain
		if (m_Body.size() < 32 || !Network::TryDeserialize(in, request.Terrain))
			return std::nullopt;
		return request;
	default:
		return std::nullopt;
	}
}

// ---- Favourite planets and friends -------------------------------------------------------------

template<class Self, class IO>
void NetworkPacketFavoritePlanets::Layout(Self& p, IO& io)
{
	io(p.m_Operation)(p.m_Terrain)(Trailing{p.m_Name});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketFavoritePlanets)

template<class Self, class IO>
void NetworkPacketFriendData::Layout(Self& p, IO& io)
{
	io(p.m_Kind);
	switch (p.m_Kind)
	{
	case 0: io(p.m_GlobalID)(p.m_Name)(p.m_Note); break;
	case 4: io(p.m_CharacterID)(p.m_Level); break;
	default: io(p.m_CharacterID)(p.m_GlobalID)(p.m_Name)(p.m_Note)(p.m_FriendValue)(p.m_Level); break;
	}
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketFriendData)

template<class Self, class IO>
void NetworkPacketAddFriendByName::Layout(Self& p, IO& io)
{
	io(p.m_Name);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketAddFriendByName)

template<class Self, class IO>
void NetworkPacketEditFriend::Layout(Self& p, IO& io)
{
	io(p.m_GlobalID)(p.m_Text);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketEditFriend)
