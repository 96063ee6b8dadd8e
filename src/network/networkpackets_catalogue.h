// The packet catalogue: one class per packet of the game protocol and the server links,
// with its fields as public members. Each class has one wire layout (its `Layout` in the
// networkpackets_<topic>.cpp of its topic) from which its size, writer and reader follow,
// in both directions, whatever the direction the protocol uses it in; so a test client or a
// linked server reads exactly what this server writes.
//
// Receiving: the receive factory builds a class with the (player, header) constructor; the
// job reads the payload field by field. A field that the payload does not hold keeps its
// start value (0, empty) and the handler runs all the same; counts and lengths are bounded
// by the bytes that remain. Sending: fill the members (multi packets: the fixed members,
// then each element in `m_Element` followed by `Write()`), then queue the packet; fields
// changed after the first queueing do not reach the wire.
//
// Handlers (`DoNetworkJob`, `DoJob*`) belong to the subsystems that own the behaviour; until
// they land a received packet is parsed and dropped. Not thread-safe: a packet object is
// filled by one thread before it is shared.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/networkpackets_atomic.h"
#include "terrain/terrainmodelposition.h"
#include "universe/universeposition.h"

namespace PacketWire
{
// A player across game servers: eight words, written word by word.
using GlobalID = std::array<uint64_t, 8>;
using Bytes64 = std::array<uint8_t, 64>;
using Vec3d = std::array<double, 3>;
using Vec3f = std::array<float, 3>;

// An item stack as packets carry it.
struct ItemStack
{
	uint64_t ItemID = 0;
	uint16_t Count = 0;
	uint16_t Flags = 0;
	std::vector<uint8_t> Data;
	bool operator==(ItemStack const&) const = default;
};
} // namespace PacketWire

// Declares the wire members of a single packet; bodies: VS_SINGLE_PACKET_WIRE_IMPL.
#define VS_SINGLE_PACKET_WIRE()                                                                                        \
public:                                                                                                                \
	uint64_t GetSerializedSize() const override;                                                                       \
	using NetworkPacket::Serialize;                                                                                    \
	Network::Buffer_t Serialize(Network::Buffer_t const& out) override;                                               \
	Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override;                                            \
	template<class Self, class IO>                                                                                     \
	static void Layout(Self& p, IO& io)

// Declares the wire members of a multi packet (fixed part and one element `m_Element` of
// type `Element_t`); bodies: VS_MULTI_PACKET_WIRE_IMPL.
#define VS_MULTI_PACKET_WIRE()                                                                                         \
public:                                                                                                                \
	uint64_t GetSerializedSizeStatic() const override;                                                                 \
	uint64_t GetSerializedSizePerElement() const override;                                                             \
	Network::Buffer_t SerializeStatic(Network::Buffer_t const& out) override;                                         \
	Network::CBuffer_t DeserializeStatic(Network::CBuffer_t const& in) override;                                      \
	using NetworkPacket::Serialize;                                                                                    \
	Network::Buffer_t Serialize(Network::Buffer_t const& out) override;                                               \
	Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override;                                            \
	template<class Self, class IO>                                                                                     \
	static void LayoutStatic(Self& p, IO& io);                                                                         \
	template<class Self, class IO>                                                                                     \
	static void LayoutElement(Self& e, IO& io);                                                                        \
	Element_t m_Element{}

// Receive-side element collection of a multi packet: the elements in payload order.
#define VS_MULTI_PACKET_COLLECT()                                                                                      \
	bool DoJobStaticBefore() override { return true; }                                                                 \
	void DoJobPerPacket() override { m_Elements.push_back(m_Element); }                                                \
	void DoJobStaticAfter() override {}                                                                                \
	std::vector<Element_t> m_Elements

// Shorthand for the receive constructor every class has.
#define VS_RECEIVE_CONSTRUCTOR(Class, Base)                                                                            \
	Class(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header) : Base(player, header) {}

// Sender of a single packet: packet ID and local ID, player, answered packet ID.
#define VS_SEND_CONSTRUCTOR(Class, Base, Type)                                                                         \
	Class(NetworkPacketID const& id, SharedPointer<Player_t> const& player, uint32_t answeredPacketID = 0xFFFFFFFFu)   \
		: Base(id, player, Type, answeredPacketID, nullptr)                                                            \
	{                                                                                                                  \
	}

// Sender of a multi packet built for `count` elements.
#define VS_MULTI_SEND_CONSTRUCTOR(Class, Base, Type)                                                                   \
	Class(NetworkPacketID const& id, SharedPointer<Player_t> const& player, uint32_t count,                            \
	      uint32_t answeredPacketID = 0xFFFFFFFFu)                                                                     \
		: Base(id, player, Type, count, answeredPacketID, nullptr)                                                     \
	{                                                                                                                  \
	}

// =============================================================================================
// Login, accounts and characters

// Type 0: login to a local account. hash 64 x u8, user name (z), salt (z).
class NetworkPacketLoginUserPW : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketLoginUserPW, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketLoginUserPW, NetworkSinglePacketReceiveOnly, 0)
	void DoNetworkJob() override;
	VS_SINGLE_PACKET_WIRE();
	PacketWire::Bytes64 m_PasswordHash{};
	std::string m_UserName;
	std::string m_Salt;
};

// Type 1: password change and login. current hash 64, new hash 64, user name (z), new salt (z).
class NetworkPacketLoginUserPWUpdate : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketLoginUserPWUpdate, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketLoginUserPWUpdate, NetworkSinglePacketReceiveOnly, 1)
	void DoNetworkJob() override;
	VS_SINGLE_PACKET_WIRE();
	PacketWire::Bytes64 m_PasswordHash{};
	PacketWire::Bytes64 m_NewPasswordHash{};
	std::string m_UserName;
	std::string m_NewSalt;
};

// Types 2 and 3: refused local login with the stored salt (trailing text).
class NetworkPacketWrongSalt : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketWrongSalt, NetworkSinglePacketSendOnly)
	// `type`: 2 the hash did not match; 3 also the client's salt differed from the stored one.
	NetworkPacketWrongSalt(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
	                       std::string const& storedSalt);
	VS_SINGLE_PACKET_WIRE();
	std::string m_StoredSalt;
};

// Type 11: login with a token of the login service. token 64, hash 64, user name (z), salt (z).
class NetworkPacketLoginGameServerToken : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketLoginGameServerToken, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketLoginGameServerToken, NetworkSinglePacketReceiveOnly, 11)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	PacketWire::Bytes64 m_Token{};
	PacketWire::Bytes64 m_PasswordHash{};
	std::string m_UserName;
	std::string m_Salt;
};

// Type 16: enter the world. character id (u64; all ones is ignored), language (z).
class NetworkPacketEnterWorld : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketEnterWorld, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketEnterWorld, NetworkSinglePacketReceiveOnly, 16)
	void DoNetworkJob() override;
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_CharacterID = 0;
	std::string m_Language;
	// Runs of this request that met the character's other copy still being removed (not on the wire).
	uint32_t m_RetryCount = 0;
};

// Type 17: the character list; one 204-byte element per character, no fixed part.
class NetworkPacketPlayerSelection : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		uint64_t CharacterID = 0;
		std::u16string Name;       // 22 UTF-16 units on the wire
		uint64_t ValueC = 0;
		std::u16string SecondName; // 32 UTF-16 units on the wire
		uint64_t SpeciesID = 0;
		uint8_t StateByte = 0;
		uint8_t Flags = 0; // bit 1 played last, bit 2 status 0, bit 3 other account
		std::array<uint64_t, 6> Equipment{};
		std::array<uint8_t, 3> ColoursA{};
		std::array<uint8_t, 3> ColoursB{};
		uint64_t AppearanceA = 0;
		uint64_t AppearanceB = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketPlayerSelection, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketPlayerSelection, NetworkMultiPacketSendOnly, 17)
	VS_MULTI_PACKET_WIRE();
};

// Type 18: create a character. name (z), species id, appearance a, b (u64), ship name (z).
class NetworkPacketCreateCharacter : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketCreateCharacter, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketCreateCharacter, NetworkSinglePacketReceiveOnly, 18)
	void DoNetworkJob() override;
	VS_SINGLE_PACKET_WIRE();
	std::string m_Name;
	uint64_t m_SpeciesID = 0;
	uint64_t m_AppearanceA = 0;
	uint64_t m_AppearanceB = 0;
	std::string m_ShipName;
};

// Type 48: player search results; one 61-byte element per player, no fixed part.
class NetworkPacketPlayerList : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		uint64_t CharacterID = 0;
		std::u16string Name; // 22 UTF-16 units on the wire
		uint64_t Value = 0;
		uint8_t StateByte = 0;
	};
	static constexpr uint32_t MaxElements = 100;
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketPlayerList, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketPlayerList, NetworkMultiPacketSendOnly, 48)
	VS_MULTI_PACKET_WIRE();
};

// Type 121: the client's own settings, kept unread (the whole payload).
class NetworkPacketSettings : public NetworkSinglePacketReceiveOnly
{
public:
	// Larger settings are not stored.
	static constexpr uint64_t MaxStoredSize = 65536;
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketSettings, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketSettings, NetworkSinglePacketReceiveOnly, 121)
	void DoNetworkJob() override;
	VS_SINGLE_PACKET_WIRE();
	std::vector<uint8_t> m_Settings;
};

// =============================================================================================
// Server links, relays and server information

// The packed program version this server sends, as its own and as the oldest it supports.
inline constexpr uint32_t PacketProgramVersion = 0x00181013u;

// Type 4: hand-over to another game server. token 64, address (z), port u16, flag u8.
class NetworkPacketLoginOtherServer : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketLoginOtherServer, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketLoginOtherServer, NetworkSinglePacketReceiveOnly, 4)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	PacketWire::Bytes64 m_Token{};
	std::string m_Address;
	uint16_t m_Port = 0;
	uint8_t m_Flag = 0;
};

// Type 56 (peer link): login identifier 64, public address (z).
class NetworkPacketSocialServerLoginID : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketSocialServerLoginID, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketSocialServerLoginID, NetworkSinglePacketReceiveOnly, 56)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	PacketWire::Bytes64 m_LoginIdentifier{};
	std::string m_PublicAddress;
};

// Type 63 (login service): value, account flags, account id (u64 each).
class NetworkPacketGameServerLoginInfo : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketGameServerLoginInfo, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketGameServerLoginInfo, NetworkSinglePacketReceiveOnly, 63)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_Value = 0;
	uint64_t m_AccountFlags = 0;
	uint64_t m_AccountID = 0;
};

// Type 64 (to the login service): token 64, user name (z), products (list of u32), flags u8,
// signature (byte array), pool identifier 64 only when the high four bits of flags are 1.
class NetworkPacketGameServerLoginEx : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketGameServerLoginEx, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketGameServerLoginEx, NetworkSinglePacketSendOnly, 64)
	VS_SINGLE_PACKET_WIRE();
	bool HasPoolIdentifier() const { return (m_Flags >> 4) == 1; }
	PacketWire::Bytes64 m_Token{};
	std::string m_UserName;
	std::vector<uint32_t> m_Products;
	uint8_t m_Flags = 0;
	std::vector<uint8_t> m_Signature;
	PacketWire::Bytes64 m_PoolIdentifier{};
};

// Type 100, game server to game server: hand a player over.
class NetworkPacketAddTemporaryPlayer : public NetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketAddTemporaryPlayer, NetworkSinglePacket)
	VS_SEND_CONSTRUCTOR(NetworkPacketAddTemporaryPlayer, NetworkSinglePacket, 100)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	uint32_t m_RequestPacketID = 0;
	uint64_t m_CharacterID = 0;
	PacketWire::GlobalID m_GlobalID{};
	std::string m_Name;
	PacketWire::Bytes64 m_Token{};
	uint64_t m_LinkPlayerNumber = 0;
	uint64_t m_SpeciesID = 0;
	uint64_t m_Reserved = ~0ull;
	std::string m_Language;
	std::vector<uint8_t> m_PlayerData;
};

// Type 100, answer on a game-server link: the player number (u64).
class NetworkPacketAddTemporaryPlayerResponse : public NetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketAddTemporaryPlayerResponse, NetworkSinglePacket)
	VS_SEND_CONSTRUCTOR(NetworkPacketAddTemporaryPlayerResponse, NetworkSinglePacket, 100)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_PlayerNumber = 0;
};

// Type 104 (peer link): port u16, flags u16, program version, oldest version, product (u32),
// address (z), login identifier 64 only when flag bit 3 is clear.
class NetworkPacketServerInfoOnline : public NetworkSinglePacketSendOnly
{
public:
	static constexpr uint16_t FlagNoLoginIdentifier = 1u << 3;
	static constexpr uint16_t FlagShuttingDown = 1u << 5;
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketServerInfoOnline, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketServerInfoOnline, NetworkSinglePacketSendOnly, 104)
	VS_SINGLE_PACKET_WIRE();
	uint16_t m_Port = 0;
	uint16_t m_Flags = 0;
	uint32_t m_Version = PacketProgramVersion;
	uint32_t m_OldestVersion = PacketProgramVersion;
	uint32_t m_Product = 0;
	std::string m_Address;
	PacketWire::Bytes64 m_LoginIdentifier{};
};

// Type 105 (peer link): online mode u16, login identifier 64, address (z), port u16.
class NetworkPacketServerInfoOnlineUpdate : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketServerInfoOnlineUpdate, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketServerInfoOnlineUpdate, NetworkSinglePacketSendOnly, 105)
	VS_SINGLE_PACKET_WIRE();
	uint16_t m_OnlineMode = 0;
	PacketWire::Bytes64 m_LoginIdentifier{};
	std::string m_Address;
	uint16_t m_Port = 0;
};

// Type 110: social-service login of a character. global id, account id (u64).
class NetworkPacketSocialServerLoginCharacter : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketSocialServerLoginCharacter, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketSocialServerLoginCharacter, NetworkSinglePacketReceiveOnly, 110)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	PacketWire::GlobalID m_GlobalID{};
	uint64_t m_AccountID = 0;
};

// Type 111 on the peer link: global id.
class NetworkPacketSocialServerLogoutCharacter : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketSocialServerLogoutCharacter, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketSocialServerLogoutCharacter, NetworkSinglePacketSendOnly, 111)
	VS_SINGLE_PACKET_WIRE();
	PacketWire::GlobalID m_GlobalID{};
};

// Types 117 and 118 on relay links: the carried bytes (trailing). 117 carries one whole
// packet of a relayed client, header first; 118 one query datagram or its answer.
class NetworkPacketRelay : public NetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketRelay, NetworkSinglePacket)
	NetworkPacketRelay(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
	                   std::vector<uint8_t> carried);
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();

	// The packet a type-117 relay carries, split into its parts.
	struct CarriedPacket_t
	{
		NetworkPacketHeader Header;
		uint8_t const* Payload = nullptr; // Header.m_PayloadSize bytes
		uint8_t const* Signature = nullptr; // Header.m_SignatureLength bytes
	};
	// Splits carried bytes into header, payload and signature. Empty unless the bytes hold
	// the whole inner header and exactly the payload and signature it announces.
	static std::optional<CarriedPacket_t> ParseCarried(uint8_t const* bytes, uint64_t size);

	std::vector<uint8_t> m_Carried;
};

// Type 119 from a relay: public port u16, private key in PEM (trailing text).
class NetworkPacketRelayServerInfo : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketRelayServerInfo, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketRelayServerInfo, NetworkSinglePacketReceiveOnly, 119)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	uint16_t m_PublicPort = 0;
	std::string m_PrivateKey;
};

// Type 122 (to the login service): token 64, signature (byte array), pool identifier 64,
// address (z).
class NetworkPacketCheckGameServerTokenForOtherServer : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketCheckGameServerTokenForOtherServer, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketCheckGameServerTokenForOtherServer, NetworkSinglePacketSendOnly, 122)
	VS_SINGLE_PACKET_WIRE();
	PacketWire::Bytes64 m_Token{};
	std::vector<uint8_t> m_Signature;
	PacketWire::Bytes64 m_PoolIdentifier{};
	std::string m_Address;
};

// Every other type on a link to another game server: a packet for a handed-over player,
// passed on unread.
class NetworkPacketForward : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketForward, NetworkSinglePacketReceiveOnly)
	Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override { return in; }
	void DoNetworkJob() override {}
};

// =============================================================================================
// World, universe and planet information, events and scripts

// Type 15: the world and the player at entry (350 bytes plus the variable parts).
class NetworkPacketWorldInfo : public NetworkSinglePacketSendOnly
{
public:
	struct NamedEntry_t
	{
		uint64_t Key = 0;
		std::string Name;
		uint16_t Value = 0;
		bool operator==(NamedEntry_t const&) const = default;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketWorldInfo, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketWorldInfo, NetworkSinglePacketSendOnly, 15)
	VS_SINGLE_PACKET_WIRE();
	std::array<int64_t, 3> m_LocationA{};
	std::array<int64_t, 3> m_LocationB{};
	std::array<uint64_t, 5> m_ValuesA{};
	std::array<int64_t, 3> m_LocationC{};
	PacketWire::Vec3d m_Zeros{};
	uint64_t m_ValueC = 0;
	PacketWire::Vec3d m_Position{};
	PacketWire::Vec3d m_Velocity{};
	PacketWire::Vec3f m_RotationA{};
	PacketWire::Vec3f m_RotationB{};
	uint16_t m_GameValue = 0;
	uint64_t m_WorldSeed = 0;
	std::array<uint64_t, 2> m_ValuesD{};
	uint64_t m_CharacterID = 0;
	PacketWire::GlobalID m_GlobalID{};
	uint64_t m_LinkPlayerNumber = ~0ull;
	std::vector<uint8_t> m_ClientSettings;
	std::array<uint8_t, 16> m_PoolIdentifier{};
	std::vector<NamedEntry_t> m_NamedEntries; // in key order
};

// Type 25 from the client: event numbers (u32 elements), collected in order.
class NetworkPacketEventReceive : public CharacterNetworkMultiPacket
{
public:
	using Element_t = uint32_t;
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketEventReceive, CharacterNetworkMultiPacket)
	VS_MULTI_PACKET_WIRE();
	bool DoJobStaticBefore() override { return true; }
	void DoJobPerPacket() override { m_Elements.push_back(m_Element); }
	// Carries out the first event code of the packet that this server handles.
	void DoJobStaticAfter() override;
	std::vector<Element_t> m_Elements;
};

// Type 25 to the client: event numbers (u32 elements).
class NetworkPacketEventSend : public NetworkMultiPacketSendOnly
{
public:
	using Element_t = uint32_t;
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketEventSend, NetworkMultiPacketSendOnly)
	NetworkPacketEventSend(SharedPointer<Player_t> const& player, unsigned short count, unsigned int answeredPacketID);
	VS_MULTI_PACKET_WIRE();
};

// Type 65: the planet types of the world.
class NetworkPacketPlanetType : public NetworkSinglePacketSendOnly
{
public:
	struct ConditionEntry_t
	{
		uint32_t Key = 0;
		uint32_t Value = 0;
		uint8_t Byte = 0;
		uint16_t Value2 = 0;
		uint8_t Byte2 = 0;
		bool Flag = false;
		std::vector<std::pair<uint32_t, int8_t>> Pairs;
		std::vector<uint32_t> Numbers; // at most 255 (its count is a byte)
		bool operator==(ConditionEntry_t const&) const = default;
	};
	struct GroupMember_t
	{
		uint32_t A = 0;
		uint32_t B = 0;
		uint8_t C = 0;
		uint8_t D = 0;
		bool operator==(GroupMember_t const&) const = default;
	};
	struct Group_t
	{
		uint32_t Key = 0;
		std::vector<GroupMember_t> Members;
		bool operator==(Group_t const&) const = default;
	};
	struct PlanetType_t
	{
		uint64_t TypeID = 0;
		uint32_t ValueA = 0, ValueB = 0;
		uint16_t ValueC = 0;
		float ValueD = 0, ValueE = 0;
		double ValueF = 0;
		uint32_t ValueG = 0;
		std::array<std::array<uint8_t, 3>, 5> Colours{};
		uint32_t ValueH = 0;
		uint16_t ValueI = 0, ValueJ = 0;
		std::vector<uint32_t> Numbers;
		std::vector<ConditionEntry_t> Conditions;
		std::vector<Group_t> Groups;
		std::vector<std::string> Texts;
		bool operator==(PlanetType_t const&) const = default;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketPlanetType, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketPlanetType, NetworkSinglePacketSendOnly, 65)
	VS_SINGLE_PACKET_WIRE();
	uint32_t m_NumberA = 0;
	uint32_t m_NumberB = 0;
	std::vector<std::string> m_Names;
	std::vector<PlanetType_t> m_Types;
};

// Type 66: sectors made with an older generator; element: sector x, y, z (i64), version (u64).
class NetworkPacketSectorVersion : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		std::array<int64_t, 3> Sector{};
		uint64_t Version = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketSectorVersion, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketSectorVersion, NetworkMultiPacketSendOnly, 66)
	VS_MULTI_PACKET_WIRE();
};

// Type 67: one generator version; fixed part the version (u64); element key, value (u32).
class NetworkPacketSectorVersionInfo : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		uint32_t Key = 0;
		uint32_t Value = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketSectorVersionInfo, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketSectorVersionInfo, NetworkMultiPacketSendOnly, 67)
	VS_MULTI_PACKET_WIRE();
	uint64_t m_Version = 0;
};

// Type 77, both ways: plug-in id (u64), name (z), one stored script value (trailing bytes).
class NetworkPacketLua : public NetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketLua, NetworkSinglePacket)
	VS_SEND_CONSTRUCTOR(NetworkPacketLua, NetworkSinglePacket, 77)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_PluginID = 0;
	std::string m_Name;
	std::vector<uint8_t> m_Value;
};

// Type 85: move the universe clock. amount, start, duration (u64, milliseconds).
class NetworkPacketAddUniverseTime : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketAddUniverseTime, NetworkSinglePacketSendOnly)
	NetworkPacketAddUniverseTime(unsigned long amount, unsigned long start, unsigned long duration);
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_Amount = 0;
	uint64_t m_Start = 0;
	uint64_t m_Duration = 0;
};

// Type 99: a dungeon entered. value (u64), byte (u8).
class NetworkPacketDungeonInfo : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketDungeonInfo, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketDungeonInfo, NetworkSinglePacketSendOnly, 99)
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_DungeonValue = 0;
	uint8_t m_DungeonByte = 0;
};

// Types 116 (dungeon) and 120 (village): a generated point of interest (trailing bytes).
class NetworkPacketGeneratedPoIData : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketGeneratedPoIData, NetworkSinglePacketSendOnly)
	NetworkPacketGeneratedPoIData(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
	                              std::vector<uint8_t> record);
	VS_SINGLE_PACKET_WIRE();
	std::vector<uint8_t> m_Record;
};

// =============================================================================================
// Characters, positions and movement

// Type 9 from the client: its position on a terrain (57 bytes).
class NetworkPacketPlayerPositionReceive : public CharacterNetworkSinglePacket
{
public:
	// The factory notes the arrival time; the handler measures against the previous report.
	NetworkPacketPlayerPositionReceive(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header);
	// Hands the report to Player_t::SetPlayerPosition (characters/player_position.cpp).
	void DoNetworkJob() override;
	VS_SINGLE_PACKET_WIRE();
	TIME m_ArrivalTime;
	PacketWire::Vec3d m_Position{};
	PacketWire::Vec3f m_Velocity{};
	PacketWire::Vec3f m_Rotation{};
	uint32_t m_MovementSequence = 0;
	uint8_t m_MovementFlags = 0;
	float m_ExtraValue = 0;
};

// Type 82 from the client: its position in space (229 bytes).
class NetworkPacketPlayerUniversePositionReceive : public CharacterNetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketPlayerUniversePositionReceive, CharacterNetworkSinglePacket)
	void DoNetworkJob() override;
	VS_SINGLE_PACKET_WIRE();
	UniversePositionHighPrecision_t m_FirstPosition{};
	UniversePositionHighPrecision_t m_SecondPosition{};
	PacketWire::Vec3d m_Rotation{};
	uint32_t m_MovementSequence = 0;
	uint8_t m_MovementFlags = 0;
	double m_ExtraValue = 0;
};

// Type 82 to the client: sets a player's position in space (169 bytes).
class NetworkPacketPlayerUniversePositionSend : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketPlayerUniversePositionSend, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketPlayerUniversePositionSend, NetworkSinglePacketSendOnly, 82)
	VS_SINGLE_PACKET_WIRE();
	TerrainAddress_t m_Terrain{};
	UniversePositionHighPrecision_t m_Position{};
	PacketWire::Vec3f m_Rotation{};
	uint32_t m_Sequence = 0;
	uint8_t m_Flags = 0;
	PacketWire::Vec3d m_Velocity{};
};

// Type 80: a player's own position on a terrain and a new movement sequence; fixed part 101
// bytes, one 57-byte element per pending correction record.
class NetworkPacketPlayerMovement : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		uint64_t RecordID = 0;
		uint8_t RecordKind = 0;
		PacketWire::Vec3d VectorA{};
		PacketWire::Vec3d VectorB{};
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketPlayerMovement, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketPlayerMovement, NetworkMultiPacketSendOnly, 80)
	VS_MULTI_PACKET_WIRE();
	TerrainAddress_t m_Terrain{};
	PacketWire::Vec3d m_Position{};
	PacketWire::Vec3f m_Rotation{};
	float m_ValueA = 0;
	float m_ValueB = 0;
	uint32_t m_MovementSequence = 0;
	uint8_t m_MovementFlags = 0;
	PacketWire::Vec3f m_Velocity{};
	uint64_t m_InstanceID = 0;
};

// Type 34: positions of objects on one terrain; fixed part 40 bytes, 82 bytes per object.
class NetworkPacketCharacterPositionEx : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		uint64_t EntityID = 0;
		PacketWire::Vec3d Position{};
		PacketWire::Vec3f Rotation{};
		PacketWire::Vec3f Velocity{};
		uint16_t StateWord = 0;
		uint32_t MovementSequence = 0;
		PacketWire::Vec3f VectorC{};
		float ValueD = 0;
		float ValueE = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketCharacterPositionEx, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketCharacterPositionEx, NetworkMultiPacketSendOnly, 34)
	VS_MULTI_PACKET_WIRE();
	TerrainAddress_t m_Terrain{};
	uint64_t m_TerrainDetail = 0;
};

// Type 81: the position of one object in space (178 bytes).
class NetworkPacketCharacterUniversePositionEx : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketCharacterUniversePositionEx, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketCharacterUniversePositionEx, NetworkSinglePacketSendOnly, 81)
	VS_SINGLE_PACKET_WIRE();
	TerrainAddress_t m_Terrain{};
	UniversePositionHighPrecision_t m_Position{};
	uint64_t m_EntityID = 0;
	PacketWire::Vec3f m_VectorA{};
	PacketWire::Vec3f m_VectorB{};
	PacketWire::Vec3f m_VectorC{};
	uint16_t m_StateWord = 0;
	uint32_t m_Extra = 0;
};

// Type 43, both ways: an event kind (u8, fixed part) about entities (u64 elements).
class NetworkPacketCharacterEvent : public NetworkMultiPacket
{
public:
	using Element_t = uint64_t;
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketCharacterEvent, NetworkMultiPacket)
	NetworkPacketCharacterEvent(SharedPointer<Player_t> const& player, uint8_t kind, uint32_t count);
	VS_MULTI_PACKET_WIRE();
	VS_MULTI_PACKET_COLLECT();
	uint8_t m_Kind = 0;
};

// Type 37 from the client: act on an NPC or a vehicle (27 bytes).
class NetworkPacketInteract : public CharacterNetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketInteract, CharacterNetworkSinglePacket)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_TargetID = 0;
	uint8_t m_Action = 0; // bits 7-6 target kind (01 NPC, 10 vehicle), bits 5-0 the action
	uint64_t m_QuestWord1 = 0;
	uint64_t m_QuestWord2 = 0;
	uint16_t m_QuestChoice = 0;
};

// Types 72 (interact) and 96 (quest state) from the client: one model position.
class NetworkPacketInteractModel : public CharacterNetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketInteractModel, CharacterNetworkSinglePacket)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	TerrainModelPosition_t m_Model{};
};

// Type 72 to clients: a character started or stopped interacting with a model (34 bytes).
class NetworkPacketCharacterInteractModel : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketCharacterInteractModel, NetworkSinglePacketSendOnly)
	NetworkPacketCharacterInteractModel(bool starts, bool characterIsNPC, uint64_t characterID, uint8_t spot,
	                                    TerrainModelPosition_t const& model);
	VS_SINGLE_PACKET_WIRE();
	uint8_t m_Flags = 0; // bit 0 the character is an NPC, bit 1 it starts
	uint8_t m_Spot = 0;
	uint64_t m_CharacterID = 0;
	TerrainModelPosition_t m_Model{};
};

// The same message sent by the quest-model interaction.
class NetworkPacketCharacterInteractModelQuest : public NetworkPacketCharacterInteractModel
{
public:
	using NetworkPacketCharacterInteractModel::NetworkPacketCharacterInteractModel;
};

// Type 39 from the client: beam through a marker. terrain, position (3 x f64), marker id.
class NetworkPacketBeamTo : public CharacterNetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketBeamTo, CharacterNetworkSinglePacket)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	TerrainAddress_t m_Terrain{};
	PacketWire::Vec3d m_Position{};
	uint64_t m_MarkerID = 0;
};

// Type 38 from the client: fly the ship to a space object. terrain, quest id (u64).
class NetworkPacketFlyToSpaceObject : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketFlyToSpaceObject, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketFlyToSpaceObject, NetworkSinglePacketReceiveOnly, 38)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	TerrainAddress_t m_Terrain{};
	uint64_t m_QuestID = 0;
};

// Type 79: one vehicle (120 bytes plus 9 per occupant).
class NetworkPacketVehicleInfo : public NetworkSinglePacketSendOnly
{
public:
	struct Occupant_t
	{
		uint64_t CharacterID = 0;
		uint8_t Seat = 0; // bit 6 a player, bits 5-0 the seat index
		bool operator==(Occupant_t const&) const = default;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketVehicleInfo, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketVehicleInfo, NetworkSinglePacketSendOnly, 79)
	VS_SINGLE_PACKET_WIRE();
	TerrainAddress_t m_Terrain{};
	uint64_t m_VehicleID = 0;
	uint64_t m_OccupantID = ~0ull;
	UniversePosition_t m_UniversePosition{};
	uint64_t m_VehicleType = 0;
	uint16_t m_StateFlags = 0;
	uint32_t m_RemainingSeconds = 0;
	uint64_t m_InstanceID = 0;
	std::vector<Occupant_t> m_Occupants; // u16 count on the wire
};

// Type 35: one NPC for one player (154 bytes plus entries and name).
class NetworkPacketNPCInfo : public NetworkSinglePacketSendOnly
{
public:
	struct Entry_t
	{
		uint64_t ID = 0;
		uint16_t Value = 0;
		uint16_t Flags = 0;
		std::string Text;
		uint64_t Extra = 0; // on the wire only when Flags > 0x3FFF
		bool operator==(Entry_t const&) const = default;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketNPCInfo, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketNPCInfo, NetworkSinglePacketSendOnly, 35)
	VS_SINGLE_PACKET_WIRE();
	TerrainAddress_t m_Terrain{};
	uint64_t m_NPCID = 0;
	double m_Health = 0;
	double m_SecondValue = 0;
	uint32_t m_CreationValue = 0;
	uint64_t m_NPCFlags = 0;
	uint8_t m_MinLevel = 0;
	uint8_t m_MaxLevel = 0;
	int8_t m_LevelOffset = 0;
	uint64_t m_SpeciesID = 0;
	uint64_t m_AIID = 0;
	uint64_t m_FactionID = 0;
	uint64_t m_MasterID = ~0ull;
	std::array<uint64_t, 2> m_Variation{};
	TerrainModelPosition_t m_Model{};
	uint8_t m_ModelSpot = 0;
	uint64_t m_InstanceID = 0;
	std::vector<Entry_t> m_Entries; // u16 count on the wire
	std::string m_Name;             // trailing
};

// Type 78: an NPC shown as another (48 bytes plus the name).
class NetworkPacketNPCInfoChange : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketNPCInfoChange, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketNPCInfoChange, NetworkSinglePacketSendOnly, 78)
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_NPCID = 0;
	uint64_t m_NPCFlags = 0;
	uint64_t m_SpeciesID = 0;
	uint64_t m_AIID = 0;
	std::array<uint64_t, 2> m_Variation{};
	std::string m_Name; // trailing
};

// Type 30: one player character (346 bytes plus names, item data and ability entries).
class NetworkPacketPlayerInfo : public NetworkSinglePacketSendOnly
{
public:
	static constexpr size_t EquipmentSlots = 11;
	struct AbilityEntry_t
	{
		uint64_t ID = 0;
		uint8_t Value = 0;
		bool operator==(AbilityEntry_t const&) const = default;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketPlayerInfo, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketPlayerInfo, NetworkSinglePacketSendOnly, 30)
	VS_SINGLE_PACKET_WIRE();
	TerrainAddress_t m_Terrain{};
	uint64_t m_CharacterID = 0;
	uint64_t m_AllianceID = ~0ull;
	uint32_t m_Health = 0;
	uint32_t m_FullHealth = 0;
	std::array<uint32_t, 2> m_StatWords{};
	std::array<uint16_t, 3> m_StatHalves{};
	std::string m_Name;
	std::string m_SecondName;
	uint64_t m_SpeciesID = 0;
	uint64_t m_SpeciesWord = 0;
	uint8_t m_Level = 0;
	uint8_t m_PlayerFlags = 0;
	uint8_t m_StateByte = 0;
	std::array<PacketWire::ItemStack, EquipmentSlots> m_Equipment{}; // id, count, data (no flags)
	std::array<uint64_t, 2> m_Variation{};
	TerrainModelPosition_t m_Model{};
	uint8_t m_ModelSpot = 0;
	uint64_t m_InstanceID = ~0ull;
	std::vector<AbilityEntry_t> m_AbilityEntries;
};

// Type 45: one space ship (293 bytes plus name and module records).
class NetworkPacketSpaceShip : public NetworkSinglePacketSendOnly
{
public:
	struct ModuleRecord_t
	{
		std::string SlotName;
		uint64_t Index = 0;
		uint64_t ItemID = 0;
		std::vector<uint8_t> Data;
		uint16_t Count = 0;
		bool operator==(ModuleRecord_t const&) const = default;
	};
	// Slot name to the items placed in it.
	using ModuleAssignment = std::map<std::string, std::vector<PacketWire::ItemStack>>;
	// The records to send: the items that differ from the type's default assignment (no
	// default list for the slot, another id at that index, data, or a count other than 0);
	// slots with an empty list are not looked at.
	static std::vector<ModuleRecord_t> SelectModuleRecords(ModuleAssignment const& ship,
	                                                       ModuleAssignment const& typeDefault);

	VS_RECEIVE_CONSTRUCTOR(NetworkPacketSpaceShip, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketSpaceShip, NetworkSinglePacketSendOnly, 45)
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_ShipID = 0;
	uint64_t m_OwnerID = 0;
	uint8_t m_ShipFlags = 0;
	uint64_t m_ShipValue = 0;
	uint32_t m_StateCount = 0;
	uint64_t m_CurrentObjectID = 0;
	uint64_t m_OriginObjectID = 0;
	std::array<int64_t, 3> m_CurrentSector{};
	std::array<int64_t, 3> m_OriginSector{};
	std::array<std::array<int64_t, 3>, 2> m_PositionSectors{};
	std::array<std::array<uint64_t, 3>, 2> m_PositionOffsets{};
	double m_CourseValue = 0;
	double m_SpeedFactor = 1.0;
	std::array<PacketWire::Vec3d, 3> m_Vectors{};
	std::string m_Name; // counted text
	std::vector<ModuleRecord_t> m_Modules;
};

// =============================================================================================
// Combat, abilities, buffs and terrain effects

// Type 24: changes of health and stats; 70 bytes per element, no fixed part. Also received
// from linked game servers.
class NetworkPacketDamage : public NetworkMultiPacket
{
public:
	struct Element_t
	{
		uint64_t TargetID = 0;
		uint64_t SourceID = 0;
		uint64_t SourceDetail = 0;
		double Health = 0;
		int64_t Amount = 0;
		uint32_t StatB = 0;
		uint16_t StatC = 0;
		uint16_t StatD = 0;
		uint32_t KindWord = 0; // low byte the kind; below 64 carries the target's new stats
		uint64_t DamageSequence = 0;
		uint64_t SecondSourceID = 0;
		uint16_t Extra = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketDamage, NetworkMultiPacket)
	NetworkPacketDamage(SharedPointer<Player_t> const& player, uint32_t count);
	VS_MULTI_PACKET_WIRE();
	VS_MULTI_PACKET_COLLECT();
	SharedPointer<Player_t> m_TargetPlayer; // filled by the receiving side
};

// Type 91: visual damage effects; 122 bytes per element, no fixed part.
class NetworkPacketDamageAnimation : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		uint64_t CharacterID = ~0ull;
		uint64_t SourceID = 0;
		uint16_t AnimationFlags = 0;
		UniversePosition_t Origin{};
		TerrainAddress_t Terrain{};
		PacketWire::Vec3f Direction{};
		float Value = 0;
		uint64_t AnimationID = 0;
	};
	// Ids of damage animations: the value after an atomic increment, process-wide.
	static std::atomic<uint64_t> Counter;
	static uint64_t NextAnimationID() { return ++Counter; }
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketDamageAnimation, NetworkMultiPacketSendOnly)
	NetworkPacketDamageAnimation(SharedPointer<Player_t> const& player, uint32_t count);
	VS_MULTI_PACKET_WIRE();
};

// Type 40: a cast starts (37 bytes).
class NetworkPacketBeginCast : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketBeginCast, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketBeginCast, NetworkSinglePacketSendOnly, 40)
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_CastSubjectID = 0;
	uint32_t m_CastTime = 0;
	uint32_t m_SecondTime = 0;
	uint64_t m_CasterID = 0;
	uint64_t m_TargetID = ~0ull;
	uint32_t m_TargetDetail = ~0u;
	uint8_t m_CastKind = 0;
};

// Type 123: a cast ended early. cast value (u32), reason (u8).
class NetworkPacketAbortCast : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketAbortCast, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketAbortCast, NetworkSinglePacketSendOnly, 123)
	VS_SINGLE_PACKET_WIRE();
	uint32_t m_CastValue = ~0u;
	uint8_t m_Reason = 0;
};

// Type 36 from the client: use an ability. target id, ability id (u64), target byte (u8), in
// this order: exactly `PayloadSize` bytes; any other size closes the connection.
class NetworkPacketUseAbility : public CharacterNetworkSinglePacket
{
public:
	static constexpr uint64_t PayloadSize = 17;
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketUseAbility, CharacterNetworkSinglePacket)
	void DoNetworkJob() override;
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_TargetID = 0;
	uint64_t m_AbilityID = 0;
	uint8_t m_TargetByte = 0; // bits 1-0 the target kind, bits 7-2 a ship value
};

// Type 86: cooldowns that start; 17 bytes per element.
class NetworkPacketAbilityCooldown : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		uint64_t CooldownID = 0;
		uint32_t Total = 0;
		uint32_t Remaining = 0;
		uint8_t CooldownType = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketAbilityCooldown, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketAbilityCooldown, NetworkMultiPacketSendOnly, 86)
	VS_MULTI_PACKET_WIRE();
};

// Types 113 (abilities) and 62 (recipes): the character id (u64) and one u64 id per element.
class NetworkPacketAbilityLearned : public NetworkMultiPacketSendOnly
{
public:
	using Element_t = uint64_t;
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketAbilityLearned, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketAbilityLearned, NetworkMultiPacketSendOnly, 113)
	VS_MULTI_PACKET_WIRE();
	uint64_t m_CharacterID = 0;

protected:
	NetworkPacketAbilityLearned(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
	                            uint32_t count, uint32_t answeredPacketID)
		: NetworkMultiPacketSendOnly(id, player, type, count, answeredPacketID, nullptr)
	{
	}
};

// Type 76: buffs shown on entities; 49 bytes per element.
class NetworkPacketBuff : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		uint64_t HolderID = 0;
		uint64_t CauserID = 0;
		uint64_t BuffID = 0;
		uint64_t BuffInstance = 0;
		uint32_t Duration = 0;
		uint32_t Progress = 0;
		uint32_t Stacks = 0;
		int32_t Damage = 0;
		uint8_t CauserFlags = 0;
	};
	// Buff causer kinds: NPC 0, player 1, space ship 2, vehicle 3.
	// 8 x causer code (player 0, NPC 1, vehicle 2, ship 3, other 4) + holder code (player 0,
	// NPC 1, vehicle 2, other 3).
	static uint8_t GetFlags(uint32_t causerKind, uint32_t holderKind);
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketBuff, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketBuff, NetworkMultiPacketSendOnly, 76)
	VS_MULTI_PACKET_WIRE();
};

// Type 69, both ways: the abilities in the weapon's slots; 10 bytes per element.
class NetworkPacketWeaponAbilities : public NetworkMultiPacket
{
public:
	struct Element_t
	{
		uint8_t Slot = 0;
		uint64_t AbilityID = 0;
		uint8_t SlotFlag = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketWeaponAbilities, NetworkMultiPacket)
	explicit NetworkPacketWeaponAbilities(uint32_t count);
	VS_MULTI_PACKET_WIRE();
	VS_MULTI_PACKET_COLLECT();
};

// Type 68: weapon experience per weapon type; 16 bytes per element.
class NetworkPacketWeaponExperience : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		uint64_t WeaponTypeID = ~0ull;
		uint32_t Experience = 0;
		uint16_t Level = 0;
		uint8_t ValueA = 0;
		uint8_t ValueB = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketWeaponExperience, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketWeaponExperience, NetworkMultiPacketSendOnly, 68)
	VS_MULTI_PACKET_WIRE();
};

// Type 83, both ways: talent set id, character id (fixed part); talent id (u64), points (u8).
class NetworkPacketTalentPoints : public NetworkMultiPacket
{
public:
	struct Element_t
	{
		uint64_t TalentID = 0;
		uint8_t Points = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketTalentPoints, NetworkMultiPacket)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketTalentPoints, NetworkMultiPacket, 83)
	VS_MULTI_PACKET_WIRE();
	bool DoJobStaticBefore() override { return true; }
	void DoJobPerPacket() override { m_Points[m_Element.TalentID] = m_Element.Points; }
	void DoJobStaticAfter() override {}
	uint64_t m_TalentSetID = 0;
	uint64_t m_CharacterID = 0;
	std::map<uint64_t, uint8_t> m_Points; // received: talent id to points
};

// Type 42: experience gained. amount (u64), values a, b (u32), flag (u8), source (z).
class NetworkPacketExperience : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketExperience, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketExperience, NetworkSinglePacketSendOnly, 42)
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_Amount = 0;
	uint32_t m_ValueA = 0;
	uint32_t m_ValueB = 0;
	uint8_t m_Flag = 0;
	std::string m_Source;
};

// Type 94 from the client: the id of a terrain effect it does not know.
class NetworkPacketSeenTerrainEffect : public CharacterNetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketSeenTerrainEffect, CharacterNetworkSinglePacket)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_EffectID = 0;
};

// Type 94 to the client: a terrain effect (136 bytes plus 36 per area and 24 per point).
class NetworkPacketTerrainEffectInfo : public NetworkSinglePacketSendOnly
{
public:
	struct Area_t
	{
		std::array<int64_t, 3> Block{};
		std::array<uint32_t, 3> Values{};
		bool operator==(Area_t const&) const = default;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketTerrainEffectInfo, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketTerrainEffectInfo, NetworkSinglePacketSendOnly, 94)
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_EffectID = 0;
	PacketWire::Vec3d m_VectorA{};
	PacketWire::Vec3d m_VectorB{};
	PacketWire::Vec3d m_VectorC{};
	std::array<uint64_t, 4> m_Values{};
	int64_t m_SignedValue = 0;
	std::vector<Area_t> m_Areas;
	std::vector<PacketWire::Vec3d> m_Points;
};

// Type 97: recent positions of a moving damage effect; two values and the effect id
// (fixed part), one position (3 x f64) per element.
class NetworkPacketTerrainEffectMovingDamage : public NetworkMultiPacketSendOnly
{
public:
	using Element_t = PacketWire::Vec3d;
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketTerrainEffectMovingDamage, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketTerrainEffectMovingDamage, NetworkMultiPacketSendOnly, 97)
	VS_MULTI_PACKET_WIRE();
	std::array<uint64_t, 2> m_Values{};
	uint64_t m_EffectID = 0;
};

// =============================================================================================
// Items, crafting and currency

// Type 20: one inventory slot. item id, item data (byte array), flags, count, slot (u16),
// bag (u8).
class NetworkPacketItem : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketItem, NetworkSinglePacketSendOnly)
	NetworkPacketItem(SharedPointer<Player_t> const& player, uint64_t itemID, std::vector<uint8_t> itemData,
	                  uint16_t flags, uint16_t count, uint16_t slot, uint8_t bag, uint32_t requestID);
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_ItemID = 0;
	std::vector<uint8_t> m_ItemData;
	uint16_t m_Flags = 0;
	uint16_t m_Count = 0;
	uint16_t m_Slot = 0;
	uint8_t m_Bag = 0;
};

// Types 23 use, 47 drop, 70 destroy, 92 repair, 93 repair at a vendor: slot (u16), bag (u8).
class NetworkPacketItemPosition : public CharacterNetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketItemPosition, CharacterNetworkSinglePacket)
	void DoNetworkJob() override;
	VS_SINGLE_PACKET_WIRE();
	uint16_t m_Slot = 0;
	uint8_t m_Bag = 0;
};

// Type 23 to the client: a used stack. item id, character id, data (byte array), count (u16),
// result flag (u8).
class NetworkPacketUseItemInfo : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketUseItemInfo, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketUseItemInfo, NetworkSinglePacketSendOnly, 23)
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_ItemID = 0;
	uint64_t m_CharacterID = 0;
	std::vector<uint8_t> m_ItemData;
	uint16_t m_Count = 0;
	uint8_t m_ResultFlag = 1;
};

// Type 32 from the client: move, split or merge items: exactly `PayloadSize` bytes, any other
// size closes the connection. Target bag 111 uses the profession ability `m_ID` on the source
// item; bag 110 takes item `m_ID` from the creative catalogue.
class NetworkPacketMoveItem : public CharacterNetworkSinglePacket
{
public:
	static constexpr uint64_t PayloadSize = 19;
	static constexpr uint8_t TargetBagPlaceAbility = 111;
	static constexpr uint8_t TargetBagCreateStack = 110;
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketMoveItem, CharacterNetworkSinglePacket)
	void DoNetworkJob() override;
	VS_SINGLE_PACKET_WIRE();
	uint16_t m_SourceSlot = 0;
	uint8_t m_SourceBag = 0;
	uint16_t m_TargetSlot = 0;
	uint8_t m_TargetBag = 0;
	uint16_t m_Count = 0;
	uint64_t m_ID = 0;
	uint8_t m_ThirdBag = 0;
	uint16_t m_ThirdSlot = 0;
};

// Type 44 from the client: craft a recipe. recipe id (u64), count (u32), flag (u8); one
// material position per element: bag (u8), slot (u8).
class NetworkPacketStartCrafting : public NetworkMultiPacketReceiveOnly
{
public:
	struct Element_t
	{
		uint8_t Bag = 0;
		uint8_t Slot = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketStartCrafting, NetworkMultiPacketReceiveOnly)
	VS_MULTI_PACKET_WIRE();
	VS_MULTI_PACKET_COLLECT();
	uint64_t m_RecipeID = 0;
	uint32_t m_Count = 0;
	uint8_t m_Flag = 0;
};

// Type 61: profession skills. character id (fixed part); profession id (u64), skill,
// second skill value (u16) per element.
class NetworkPacketProfessionSkill : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		uint64_t ProfessionID = 0;
		uint16_t Skill = 0;
		uint16_t SecondSkill = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketProfessionSkill, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketProfessionSkill, NetworkMultiPacketSendOnly, 61)
	VS_MULTI_PACKET_WIRE();
	uint64_t m_CharacterID = 0;
};

// Type 62: learned recipes; the form of type 113.
class NetworkPacketRecipeLearned : public NetworkPacketAbilityLearned
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketRecipeLearned, NetworkPacketAbilityLearned)
	NetworkPacketRecipeLearned(NetworkPacketID const& id, SharedPointer<Player_t> const& player, uint32_t count,
	                           uint32_t answeredPacketID = 0xFFFFFFFFu);
};

// Type 75: the amount of one currency. amount (u64), currency name (trailing).
class NetworkPacketCurrency : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketCurrency, NetworkSinglePacketSendOnly)
	NetworkPacketCurrency(SharedPointer<Player_t> const& player, std::string const& currency, uint64_t amount);
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_Amount = 0;
	std::string m_Currency;
};

// =============================================================================================
// Quests, scenarios, dialogs and achievements

// Types 49, 50, 73, 74, 98 and 112: a quest id as two words (a third with header type 52).
class NetworkPacketQuestID : public NetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketQuestID, NetworkSinglePacket)
	NetworkPacketQuestID(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
	                     uint64_t word1, uint64_t word2, uint32_t answeredPacketID = 0xFFFFFFFFu);
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();

	// The mark toggle of type 74: 0 <-> 4 and 6 <-> 7; other states do not change.
	static std::optional<uint64_t> ToggledMarkState(uint64_t state);
	// The per-player set of quest ids that type 74 collects is bounded: a client cannot make
	// the server keep more than this many. Adds the id unless the set is full; true when the
	// id is in the set afterwards.
	static constexpr size_t MaxMarkedQuests = 1024;
	using MarkedQuests_t = std::set<std::pair<uint64_t, uint64_t>>;
	static bool AddMarkedQuest(MarkedQuests_t& marked, uint64_t word1, uint64_t word2);

	uint64_t m_Word1 = 0;
	uint64_t m_Word2 = 0;
	uint64_t m_Word3 = 0; // only with header type 52
};

// Type 49 to the client: a generated quest (its network form, written by the quest model)
// and a value (u64).
class NetworkPacketQuestInfo : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketQuestInfo, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketQuestInfo, NetworkSinglePacketSendOnly, 49)
	VS_SINGLE_PACKET_WIRE();
	std::vector<uint8_t> m_QuestRecord; // written as is, without count
	uint64_t m_Value = 0;
};

// Type 51: progress of one quest. quest words, state (u64), progress (trailing bytes).
class NetworkPacketQuestProgress : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketQuestProgress, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketQuestProgress, NetworkSinglePacketSendOnly, 51)
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_Word1 = 0;
	uint64_t m_Word2 = 0;
	uint64_t m_State = 0;
	std::vector<uint8_t> m_Progress;
};

// Type 52 from the client: hand in a quest. quest words, end character id (fixed part);
// a chosen reward (two u64) per element.
class NetworkPacketCompleteQuest : public NetworkMultiPacketReceiveOnly
{
public:
	struct Element_t
	{
		uint64_t First = 0;
		uint64_t Second = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketCompleteQuest, NetworkMultiPacketReceiveOnly)
	VS_MULTI_PACKET_WIRE();
	VS_MULTI_PACKET_COLLECT();
	uint64_t m_Word1 = 0;
	uint64_t m_Word2 = 0;
	uint64_t m_EndCharacterID = 0;
};

// Type 84: achievement progress. achievement id, second id, state (fixed part); column index,
// progress (u64 each) per element.
class NetworkPacketAchievementProgress : public NetworkMultiPacketSendOnly
{
public:
	struct Element_t
	{
		uint64_t Column = 0;
		uint64_t Progress = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketAchievementProgress, NetworkMultiPacketSendOnly)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketAchievementProgress, NetworkMultiPacketSendOnly, 84)
	VS_MULTI_PACKET_WIRE();
	uint64_t m_AchievementID = 0;
	uint64_t m_SecondID = 0;
	uint64_t m_State = 0;
};

// Type 95 from the client: scenario id (u64), stage (u16).
class NetworkPacketStartScenario : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketStartScenario, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketStartScenario, NetworkSinglePacketReceiveOnly, 95)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_ScenarioID = 0;
	uint16_t m_Stage = 0;
};

// Type 95 to the client: scenario progress (27 bytes plus the entries).
class NetworkPacketScenarioProgress : public NetworkSinglePacketSendOnly
{
public:
	struct Entry_t
	{
		uint64_t Key = 0;
		std::vector<uint8_t> Bytes;
		bool operator==(Entry_t const&) const = default;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketScenarioProgress, NetworkSinglePacketSendOnly)
	NetworkPacketScenarioProgress(uint64_t scenarioID, uint64_t instanceID, uint16_t stage, uint8_t stateFlags,
	                              std::map<uint64_t, std::vector<uint8_t>> const& progress);
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_ScenarioID = 0;
	uint64_t m_InstanceID = 0;
	uint16_t m_Stage = 0;
	uint8_t m_StateFlags = 0;
	std::vector<Entry_t> m_Entries; // ascending key order
};

// Type 111 from the client: dialog name (z), option (u64).
class NetworkPacketAIDialog : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketAIDialog, NetworkSinglePacketReceiveOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketAIDialog, NetworkSinglePacketReceiveOnly, 111)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	std::string m_DialogName;
	uint64_t m_Option = 0;
};

// Type 112 to the client: a shared quest. quest words, the sharer's character id.
class NetworkPacketShareQuest : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketShareQuest, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketShareQuest, NetworkSinglePacketSendOnly, 112)
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_Word1 = 0;
	uint64_t m_Word2 = 0;
	uint64_t m_SharerID = 0;
};

// =============================================================================================
// Chat, friends, parties, markers and favourite planets

// Type 21, both ways: sender id (u64), parameter (u32), message type (u8), text (trailing).
class NetworkPacketChatMessage : public NetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketChatMessage, NetworkSinglePacket)
	NetworkPacketChatMessage(std::string const& text, uint64_t senderID, uint32_t parameter, uint8_t messageType);
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	uint64_t m_SenderID = 0;
	uint32_t m_Parameter = 0;
	uint8_t m_MessageType = 0;
	std::string m_Text;
};

// Type 29, both ways: party changes; character id (u64), change kind (u8) per element.
class NetworkPacketPartyChange : public NetworkMultiPacket
{
public:
	struct Element_t
	{
		uint64_t CharacterID = 0;
		uint8_t Kind = 0;
	};
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketPartyChange, NetworkMultiPacket)
	VS_MULTI_SEND_CONSTRUCTOR(NetworkPacketPartyChange, NetworkMultiPacket, 29)
	VS_MULTI_PACKET_WIRE();
	VS_MULTI_PACKET_COLLECT();
};

// Type 71, both ways: an operation byte, then a body whose form depends on the direction.
class NetworkPacketMarkers : public NetworkSinglePacket
{
public:
	struct Marker_t
	{
		uint8_t Type = 0; // 0 map marker, 1 teleporter, 2 a further teleporter kind
		uint64_t ID = 0;
		PacketWire::Vec3d Position{};
		std::array<uint64_t, 2> TeleporterValues{}; // on the wire for types other than 0
		std::string Name;
	};
	// A client request, read from the body of a received packet.
	struct Request_t
	{
		uint8_t Operation = 0; // 0 rename, 1 add, 2 delete, 7 load
		TerrainAddress_t Terrain{};
		uint64_t MarkerID = 0;
		PacketWire::Vec3d Position{};
		std::string Name;
	};

	VS_RECEIVE_CONSTRUCTOR(NetworkPacketMarkers, NetworkSinglePacket)
	NetworkPacketMarkers(SharedPointer<Player_t> const& player, uint8_t operation, std::vector<uint8_t> body);
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();

	// Appends one marker record.
	static void SerializeMarker(std::vector<uint8_t>& bytes, Marker_t const& marker);
	// Operation 0: every marker of the terrain, in ascending id order.
	static SharedPointer<NetworkPacketMarkers> GetPacketReplace(SharedPointer<Player_t> const& player,
	                                                            TerrainAddress_t const& terrain,
	                                                            std::map<uint64_t, Marker_t> const& markers);
	// Operation 1: new or changed markers.
	static SharedPointer<NetworkPacketMarkers> GetPacketAppend(SharedPointer<Player_t> const& player,
	                                                           TerrainAddress_t const& terrain,
	                                                           std::vector<Marker_t> const& markers);
	// Operation 2: removed marker ids.
	static SharedPointer<NetworkPacketMarkers> GetPacketRemoveID(SharedPointer<Player_t> const& player,
	                                                             TerrainAddress_t const& terrain,
	                                                             std::vector<uint64_t> const& ids);
	// The request a client's operation and body describe; empty for an unknown operation, a
	// body below its operation's minimum or a name length past the bytes left.
	std::optional<Request_t> GetRequest() const;

	uint8_t m_Operation = 0;
	std::vector<uint8_t> m_Body; // trailing
};

// Type 87, both ways: operation (0 add, 1 remove), terrain, name (trailing).
class NetworkPacketFavoritePlanets : public NetworkSinglePacket
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketFavoritePlanets, NetworkSinglePacket)
	VS_SEND_CONSTRUCTOR(NetworkPacketFavoritePlanets, NetworkSinglePacket, 87)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	uint8_t m_Operation = 0;
	TerrainAddress_t m_Terrain{};
	std::string m_Name;
};

// Type 125 to the client: one entry or change of the friend or ignore list. Kind 0 ignored
// player: global id, name (z), note (z). Kind 4 level change: character id, level. Every
// other kind (1, 3 friends): character id, global id, name (z), note (z), value (u64), level.
class NetworkPacketFriendData : public NetworkSinglePacketSendOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketFriendData, NetworkSinglePacketSendOnly)
	VS_SEND_CONSTRUCTOR(NetworkPacketFriendData, NetworkSinglePacketSendOnly, 125)
	VS_SINGLE_PACKET_WIRE();
	uint8_t m_Kind = 0;
	uint64_t m_CharacterID = 0;
	PacketWire::GlobalID m_GlobalID{};
	std::string m_Name;
	std::string m_Note;
	uint64_t m_FriendValue = 0;
	uint8_t m_Level = 0;
};

// Types 125 (add a friend) and 126 (ignore) from the client: one name (z).
class NetworkPacketAddFriendByName : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketAddFriendByName, NetworkSinglePacketReceiveOnly)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	std::string m_Name;
};

// Types 127 to 130 from the client: global id, text (z).
class NetworkPacketEditFriend : public NetworkSinglePacketReceiveOnly
{
public:
	VS_RECEIVE_CONSTRUCTOR(NetworkPacketEditFriend, NetworkSinglePacketReceiveOnly)
	void DoNetworkJob() override {}
	VS_SINGLE_PACKET_WIRE();
	PacketWire::GlobalID m_GlobalID{};
	std::string m_Text;
};

// =============================================================================================
// Atomic player actions: lasting changes to a visiting player, sent as one batch (type 115)
// over the player's home link to the server that holds its record, and applied there all
// together or not at all.

// The two player-side interfaces live in network/networkpackets_atomic.h (the player record
// implements them).

class AtomicPlayerActionPart
{
public:
	enum EKind : uint8_t
	{
		AddExperience = 0,
		SetItem = 1,
		AddAchievementProgress = 2,
		SetQuestProgress = 3,
		ChangeWeaponAbility = 4,
		SetTalentPoints = 5,
		SetProfessionSkill = 6,
		SetCurrencyAmount = 7,
		AddLearnedRecipe = 8,
		AddLearnedAbility = 9,
		UpdateSpaceship = 10,
		UpdateBuff = 11,
		Friend = 12,
		KindCount = 13,
	};

	virtual ~AtomicPlayerActionPart() = default;
	// Size of the part's own form (without its kind byte).
	virtual uint64_t GetSerializedSize() const = 0;
	virtual Network::Buffer_t Serialize(Network::Buffer_t const& out) const = 0;
	virtual Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) = 0;
	// Reads the part's form; false when any field is missing from the bytes.
	virtual bool TryDeserialize(Network::CBuffer_t& in) = 0;
	// Applies the part to the player.
	virtual bool Do(AtomicPlayerActionTarget& player) { return player.ApplyAtomicPlayerActionPart(*this); }
	virtual uint8_t GetType() const = 0;

	// A new, empty part of that kind owned by `packet`; nothing for a kind outside 0 to 12.
	static std::unique_ptr<AtomicPlayerActionPart> Create(uint8_t kind, NetworkPacketAtomicPlayerAction* packet);

	NetworkPacketAtomicPlayerAction* m_Packet = nullptr;
	std::function<void(AtomicPlayerActionTarget&)> m_Undo;
	std::function<void(AtomicPlayerActionTarget&, AtomicPlayerActionPart&)> m_After;
};

#define VS_ATOMIC_PART_WIRE(Kind)                                                                                      \
public:                                                                                                                \
	static constexpr uint8_t KindValue = Kind;                                                                         \
	uint8_t GetType() const override { return Kind; }                                                                  \
	uint64_t GetSerializedSize() const override;                                                                       \
	Network::Buffer_t Serialize(Network::Buffer_t const& out) const override;                                         \
	Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override;                                            \
	bool TryDeserialize(Network::CBuffer_t& in) override;                                                              \
	template<class Self, class IO>                                                                                     \
	static void Layout(Self& p, IO& io)

class PlayerActionAddExperience : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(AddExperience);
	uint32_t m_Experience = 0;
};

class PlayerActionSetItem : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(SetItem);
	uint8_t m_Bag = 0;
	uint16_t m_Slot = 0;
	uint64_t m_ItemID = 0;
	uint16_t m_Flags = 0;
	std::vector<uint8_t> m_ItemData;
	uint16_t m_Count = 0;
};

class PlayerActionAddAchievementProgress : public AtomicPlayerActionPart
{
public:
	struct Inner_t
	{
		uint64_t Key = 0;
		std::vector<uint8_t> Progress;
		bool operator==(Inner_t const&) const = default;
	};
	struct Outer_t
	{
		uint64_t Key = 0;
		std::vector<Inner_t> Entries; // u32 count on the wire
		bool operator==(Outer_t const&) const = default;
	};
	VS_ATOMIC_PART_WIRE(AddAchievementProgress);
	uint64_t m_AchievementID = 0;
	uint64_t m_SecondValue = 0;
	std::vector<Outer_t> m_Entries; // u32 count on the wire
};

class PlayerActionSetQuestProgress : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(SetQuestProgress);
	uint64_t m_Word1 = 0;
	uint64_t m_Word2 = 0;
	uint64_t m_State = 0;
	std::vector<uint8_t> m_FirstBytes;
	std::vector<uint8_t> m_SecondBytes;
};

class PlayerActionChangeWeaponAbility : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(ChangeWeaponAbility);
	std::string m_FirstName;
	std::string m_SecondName;
	uint64_t m_AbilityID = 0;
	bool m_Flag = false;
	uint8_t m_Slot = 0;
};

class PlayerActionSetTalentPoints : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(SetTalentPoints);
	std::string m_TalentSetName;
	std::map<uint64_t, uint8_t> m_Points; // u32 count, then ascending talent id
};

class PlayerActionSetProfessionSkill : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(SetProfessionSkill);
	uint64_t m_ProfessionID = 0;
	uint16_t m_Skill = 0;
	uint16_t m_SecondSkill = 0;
};

class PlayerActionSetCurrencyAmount : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(SetCurrencyAmount);
	std::string m_Currency;
	uint64_t m_Amount = 0;
};

// Kinds 8 and 9 share their form: one id.
class PlayerActionAddLearnedRecipe : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(AddLearnedRecipe);
	uint64_t m_ID = 0;
};

class PlayerActionAddLearnedAbility : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(AddLearnedAbility);
	uint64_t m_ID = 0;
};

class PlayerActionUpdateSpaceship : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(UpdateSpaceship);
	uint64_t m_ShipID = 0;
	std::string m_Name;
	std::vector<uint8_t> m_ShipData;
};

class PlayerActionUpdateBuff : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(UpdateBuff);
	uint8_t m_CauserKind = 0; // 254 and 253 are special values of the player code
	uint64_t m_CauserID = 0;
	uint64_t m_BuffID = 0;
	std::vector<uint8_t> m_BuffData;
};

class PlayerActionFriend : public AtomicPlayerActionPart
{
	VS_ATOMIC_PART_WIRE(Friend);
	PacketWire::GlobalID m_GlobalID{};
	std::string m_Name;
	std::string m_Note;
	uint8_t m_FriendAction = 0;
};

// Type 115 (server links only): the parts one after the other, each as its kind byte and its
// form; no count, no end mark.
class NetworkPacketAtomicPlayerAction : public NetworkSinglePacket
{
public:
	// Held by parts of the space-ship kind while the batch is applied; the ship code derives
	// the lock holder from it.
	struct LockedSpaceShip_t
	{
		virtual ~LockedSpaceShip_t() = default;
	};

	VS_RECEIVE_CONSTRUCTOR(NetworkPacketAtomicPlayerAction, NetworkSinglePacket)
	NetworkPacketAtomicPlayerAction(NetworkPacketID const& id, SharedPointer<Player_t> const& player);
	~NetworkPacketAtomicPlayerAction() override;

	uint64_t GetSerializedSize() const override;
	using NetworkPacket::Serialize;
	Network::Buffer_t Serialize(Network::Buffer_t const& out) override;
	// Decodes the whole batch. A kind outside 0 to 12 or a part cut short marks the batch
	// malformed, and a malformed batch is never applied.
	Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override;
	void DoNetworkJob() override {}

	// Applies the batch to the player: nothing when the batch is malformed or the player
	// does not accept batches; otherwise each part in order, and when one fails its undo and
	// those of every part before it, from the failing one back to the first, then the
	// player's failure. The after functions of every part run in both cases. True when every
	// part was applied. The caller holds the player's edit lock.
	bool Apply(AtomicPlayerActionTarget& player);

	std::vector<std::unique_ptr<AtomicPlayerActionPart>> m_Parts;
	bool m_Malformed = false;
	std::unique_ptr<LockedSpaceShip_t> m_LockedShip;
	// Runs when the packet object is destroyed.
	std::function<void()> m_Completion;
};

// A batch of parts bound to one visiting player; it sends itself.
class AutoAtomicPlayerAction
{
public:
	explicit AutoAtomicPlayerAction(SharedPointer<AtomicPlayerActionHome> const& player);
	// Sends what is left (see `Send`), then discards any parts still held.
	~AutoAtomicPlayerAction();
	AutoAtomicPlayerAction(AutoAtomicPlayerAction const&) = delete;
	AutoAtomicPlayerAction& operator=(AutoAtomicPlayerAction const&) = delete;

	void Add(std::unique_ptr<AtomicPlayerActionPart> part);
	// When the player has a home link and the batch holds parts: counts one action in flight,
	// moves the parts into a new packet whose completion function drops that count again, and
	// sends it. Otherwise nothing happens and the parts stay.
	void Send();

	std::vector<std::unique_ptr<AtomicPlayerActionPart>> m_Parts;

private:
	SharedPointer<AtomicPlayerActionHome> m_Player;
};
