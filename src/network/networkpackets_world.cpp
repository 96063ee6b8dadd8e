// Packets of world, universe and planet information, events and scripts.
#include "network/networkpackets_wire.h"

using PacketWire::Counted;
using PacketWire::Each;
using PacketWire::Trailing;

template<class Self, class IO>
void NetworkPacketWorldInfo::Layout(Self& p, IO& io)
{
	io(p.m_LocationA)(p.m_LocationB)(p.m_ValuesA)(p.m_LocationC)(p.m_Zeros)(p.m_ValueC);
	io(p.m_Position)(p.m_Velocity)(p.m_RotationA)(p.m_RotationB)(p.m_GameValue)(p.m_WorldSeed)(p.m_ValuesD);
	io(p.m_CharacterID)(p.m_GlobalID)(p.m_LinkPlayerNumber)(Counted{p.m_ClientSettings});
	uint32_t entries = uint32_t(std::min<size_t>(p.m_NamedEntries.size(), UINT32_MAX));
	io(entries)(p.m_PoolIdentifier);
	// key (u64), name (z), value (u16): at least 11 bytes each
	Each(io, p.m_NamedEntries, entries, 11, [](auto& io, auto& e) { io(e.Key)(e.Name)(e.Value); });
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketWorldInfo)

template<class Self, class IO>
void NetworkPacketEventReceive::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketEventReceive::LayoutElement(Self& e, IO& io)
{
	io(e);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketEventReceive)

NetworkPacketEventSend::NetworkPacketEventSend(SharedPointer<Player_t> const& player, unsigned short count,
                                               unsigned int answeredPacketID)
	: NetworkMultiPacketSendOnly(NetworkPacketID(player, ~0ul), player, 25, count, answeredPacketID, nullptr)
{
}
template<class Self, class IO>
void NetworkPacketEventSend::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketEventSend::LayoutElement(Self& e, IO& io)
{
	io(e);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketEventSend)

template<class Self, class IO>
void NetworkPacketPlanetType::Layout(Self& p, IO& io)
{
	uint64_t names = p.m_Names.size();
	uint64_t types = p.m_Types.size();
	io(p.m_NumberA)(p.m_NumberB)(names)(types);
	Each(io, p.m_Names, names, 1, [](auto& io, auto& name) { io(name); });
	// Smallest planet type record: its fixed fields and four zero counts.
	constexpr uint64_t MinTypeSize = 8 + 8 + 2 + 8 + 8 + 4 + 15 + 4 + 4 + 32;
	Each(io, p.m_Types, types, MinTypeSize, [](auto& io, auto& t) {
		io(t.TypeID)(t.ValueA)(t.ValueB)(t.ValueC)(t.ValueD)(t.ValueE)(t.ValueF)(t.ValueG)(t.Colours)(t.ValueH);
		io(t.ValueI)(t.ValueJ);
		uint64_t numbers = t.Numbers.size();
		uint64_t conditions = t.Conditions.size();
		uint64_t groups = t.Groups.size();
		uint64_t texts = t.Texts.size();
		io(numbers)(conditions)(groups)(texts);
		Each(io, t.Numbers, numbers, 4, [](auto& io, auto& n) { io(n); });
		Each(io, t.Conditions, conditions, 4 + 4 + 1 + 1 + 8 + 2 + 1 + 1, [](auto& io, auto& c) {
			uint8_t numberCount = uint8_t(std::min<size_t>(c.Numbers.size(), 255));
			uint64_t pairCount = c.Pairs.size();
			io(c.Key)(c.Value)(c.Byte)(numberCount)(pairCount)(c.Value2)(c.Byte2)(c.Flag);
			Each(io, c.Pairs, pairCount, 5, [](auto& io, auto& pair) { io(pair.first)(pair.second); });
			Each(io, c.Numbers, numberCount, 4, [](auto& io, auto& n) { io(n); });
		});
		Each(io, t.Groups, groups, 4 + 8, [](auto& io, auto& g) {
			uint64_t members = g.Members.size();
			io(g.Key)(members);
			Each(io, g.Members, members, 10, [](auto& io, auto& m) { io(m.A)(m.B)(m.C)(m.D); });
		});
		Each(io, t.Texts, texts, 1, [](auto& io, auto& text) { io(text); });
	});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketPlanetType)

template<class Self, class IO>
void NetworkPacketSectorVersion::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketSectorVersion::LayoutElement(Self& e, IO& io)
{
	io(e.Sector)(e.Version);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketSectorVersion)

template<class Self, class IO>
void NetworkPacketSectorVersionInfo::LayoutStatic(Self& p, IO& io)
{
	io(p.m_Version);
}
template<class Self, class IO>
void NetworkPacketSectorVersionInfo::LayoutElement(Self& e, IO& io)
{
	io(e.Key)(e.Value);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketSectorVersionInfo)

template<class Self, class IO>
void NetworkPacketLua::Layout(Self& p, IO& io)
{
	io(p.m_PluginID)(p.m_Name)(Trailing{p.m_Value});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketLua)

NetworkPacketAddUniverseTime::NetworkPacketAddUniverseTime(unsigned long amount, unsigned long start,
                                                           unsigned long duration)
	: NetworkSinglePacketSendOnly(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>(), 85, 0xFFFFFFFFu,
	                              nullptr),
	  m_Amount(amount), m_Start(start), m_Duration(duration)
{
}

template<class Self, class IO>
void NetworkPacketAddUniverseTime::Layout(Self& p, IO& io)
{
	io(p.m_Amount)(p.m_Start)(p.m_Duration);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketAddUniverseTime)

template<class Self, class IO>
void NetworkPacketDungeonInfo::Layout(Self& p, IO& io)
{
	io(p.m_DungeonValue)(p.m_DungeonByte);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketDungeonInfo)

NetworkPacketGeneratedPoIData::NetworkPacketGeneratedPoIData(NetworkPacketID const& id,
                                                             SharedPointer<Player_t> const& player, NP_Type type,
                                                             std::vector<uint8_t> record)
	: NetworkSinglePacketSendOnly(id, player, type, 0xFFFFFFFFu, nullptr), m_Record(std::move(record))
{
}

template<class Self, class IO>
void NetworkPacketGeneratedPoIData::Layout(Self& p, IO& io)
{
	io(Trailing{p.m_Record});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketGeneratedPoIData)
