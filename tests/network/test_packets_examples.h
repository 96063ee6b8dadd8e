// A filled example of every packet class of the catalogue, with the payload size the
// protocol's tables give for it, and the generic encode/decode the catalogue tests share.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"
#include "network/networkpackets_wire.h"

namespace PacketExamples
{
inline NetworkPacketHeader MakeHeader(NP_Type type, uint64_t payloadSize)
{
	NetworkPacketHeader header;
	header.m_Type = type;
	header.m_PayloadSize = payloadSize;
	header.m_PacketID = 7;
	header.Serialize(true, nullptr);
	return header;
}

inline PacketWire::Bytes64 Fill64(uint8_t seed)
{
	PacketWire::Bytes64 bytes{};
	for (size_t i = 0; i < bytes.size(); ++i)
		bytes[i] = uint8_t(seed + i);
	return bytes;
}

inline PacketWire::GlobalID Global(uint64_t seed)
{
	PacketWire::GlobalID id{};
	for (size_t i = 0; i < id.size(); ++i)
		id[i] = seed * 0x0101010101ull + i;
	return id;
}

inline std::vector<uint8_t> Bytes(size_t count, uint8_t seed)
{
	std::vector<uint8_t> bytes(count);
	for (size_t i = 0; i < count; ++i)
		bytes[i] = uint8_t(seed + 3 * i);
	return bytes;
}

inline TerrainAddress_t TerrainAt(int64_t seed)
{
	return {{seed, -seed, seed * 1000}, uint64_t(seed) << 33};
}

// Word w of axis a on the wire (least significant word first) is seed + 10 a + w.
inline UniversePositionHighPrecision_t HighPrecision(uint64_t seed)
{
	std::array<std::array<uint64_t, 4>, 3> wire{};
	for (size_t a = 0; a < 3; ++a)
		for (size_t w = 0; w < 4; ++w)
			wire[a][w] = seed + a * 10 + w;
	return UniversePositionHighPrecision_t(VECTOR3<int256_t, int256_t, int256_t>(
	    PacketWire::FromWireWords(wire[0].data()), PacketWire::FromWireWords(wire[1].data()),
	    PacketWire::FromWireWords(wire[2].data())));
}

// The payload that a packet's send road writes (header stripped).
inline std::vector<uint8_t> SentPayload(NetworkPacket& packet)
{
	uint64_t const total = packet.GetSendBufferSize(false);
	uint64_t const payload = packet.EnsurePayloadSize();
	unsigned char const* bytes = packet.GetSendBuffer(packet.m_Header.m_LocalID, false);
	return std::vector<uint8_t>(bytes + (total - payload), bytes + total);
}

// A packet object on the receive side with the payload in its receive buffer.
inline SharedPointer<NetworkPacket> Received(std::function<NetworkPacket*(NetworkPacketHeader const&)> const& make,
                                             NP_Type type, std::vector<uint8_t> const& payload)
{
	SharedPointer<NetworkPacket> packet(MakeShared(make(MakeHeader(type, payload.size()))));
	if (!payload.empty())
		std::memcpy(packet->GetReceivePacketBuffer(), payload.data(), payload.size());
	else
		packet->GetReceiveBuffer();
	return packet;
}

// Reads a received payload field by field and writes what was read again, through the
// packet's own reader and writer (multi packets: fixed part, then element by element).
inline std::vector<uint8_t> ReadAndWriteBack(NetworkPacket& packet, std::vector<uint8_t> const& payload)
{
	if (auto* multi = dynamic_cast<NetworkMultiPacket*>(&packet))
	{
		uint64_t const common = multi->GetSerializedSizeStatic();
		uint64_t const element = multi->GetSerializedSizePerElement();
		uint64_t const count = multi->GetReceivedElementCount();
		std::vector<uint8_t> out(common + count * element);
		multi->DeserializeStatic(Network::CBuffer_t(payload.data(), std::min<uint64_t>(common, payload.size())));
		multi->SerializeStatic(Network::Buffer_t(out.data(), common));
		for (uint64_t i = 0; i < count; ++i)
		{
			multi->Deserialize(Network::CBuffer_t(payload.data() + common + i * element, element));
			multi->Serialize(Network::Buffer_t(out.data() + common + i * element, element));
		}
		return out;
	}
	packet.Deserialize(Network::CBuffer_t(payload.data(), payload.size()));
	std::vector<uint8_t> out(packet.GetSerializedSize());
	packet.Serialize(Network::Buffer_t(out.data(), out.size()));
	return out;
}

struct Case
{
	std::string Name;
	NP_Type Type = 0;
	uint64_t ExpectedSize = 0; // payload size by the protocol's table for the example
	std::function<std::vector<uint8_t>()> Encode;
	std::function<NetworkPacket*(NetworkPacketHeader const&)> Make;
};

template<class P>
NetworkPacket* Make(NetworkPacketHeader const& header)
{
	return new P(SharedPointer<Player_t>(), header);
}

// A single packet: a receive-side object of the class, filled, written by the send road.
template<class P, class Fill>
Case Single(char const* name, NP_Type type, uint64_t expected, Fill fill)
{
	return {name, type, expected,
	        [type, fill]() {
		        P packet(SharedPointer<Player_t>(), MakeHeader(type, ~0ull));
		        fill(packet);
		        return SentPayload(packet);
	        },
	        &Make<P>};
}

// A multi packet: fixed part filled, then each element written with `Write`.
template<class P, class Fill>
Case Multi(char const* name, NP_Type type, uint64_t expected, Fill fill,
           std::vector<typename P::Element_t> elements)
{
	return {name, type, expected,
	        [type, fill, elements]() {
		        P packet(SharedPointer<Player_t>(), MakeHeader(type, ~0ull));
		        fill(packet);
		        packet.m_ElementCount = uint32_t(elements.size());
		        for (auto const& e : elements)
		        {
			        packet.m_Element = e;
			        EXPECT_TRUE(packet.Write());
		        }
		        EXPECT_FALSE(packet.Write());
		        return SentPayload(packet);
	        },
	        &Make<P>};
}

inline auto NoFill = [](auto&) {};

// One example per packet class (the examples are compiled once, in test_packets_examples.cpp).
std::vector<Case> const& AllCases();
} // namespace PacketExamples
