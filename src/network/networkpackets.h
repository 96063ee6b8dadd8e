// The packet type table and the receive factory that turns a received header into an empty
// packet object and the job priority it runs on, and the packet classes of the transport
// road: error codes (13), the server-query answer (14), the waiting-list position (41), the
// object-id family and the stand-in for types without a class.
//
// `PacketTypeTable` is the one place that maps a type number to its received class, job
// priority and character binding; the factory reads it and nothing else decides dispatch.
// Admission by connection state belongs to the player (`Player_t::IsValidPacketTypeForCurrentState`).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "network/network.h"

// Packet type numbers this module builds or names.
enum ENetworkPacketType : NP_Type
{
    NP_LoginUserPW = 0,
    NP_LoginUserPWUpdate = 1,
    NP_LoginGameServerToken = 11,
    NP_ErrorCode = 13,
    NP_ServerInfo = 14,
    NP_ChatMessage = 21,
    NP_WaitListPosition = 41,
    NP_ObjectIDOtherServer = 101,
    NP_Relay = 117,
    NP_HighestKnownType = 130,
};

class NetworkPacketManager
{
public:
    // Reads the header the player's connection has just received; builds the packet and names
    // its priority, or returns an empty packet with priority 7 when the connection state does
    // not admit the type. Refreshes the connection's last receive time.
    static std::pair<SharedPointer<NetworkPacket>, EQueuePriority> SwitchPacketTypes(SharedPointer<Player_t> const& player);

    // Reads body bytes into `packet` (at most one chunk per call); when the packet is complete,
    // parks or queues it and returns true.
    static bool ReceiveData(SharedPointer<Player_t> const& player, EQueuePriority priority, uint64_t missing,
                            uint64_t read, SharedPointer<NetworkPacket> packet);
};

// One row of the type table: how a type received from a client is built.
struct PacketTypeEntry_t
{
    using Creator = NetworkPacket* (*)(SharedPointer<Player_t> const&, NetworkPacketHeader const&);
    Creator Create = nullptr;    // null: no received class (built as NetworkPacketUnknown)
    EQueuePriority Priority = QUEUE_PRIORITY_2;
    bool CharacterBound = false; // runs on the player's serial queue
    char const* Name = "";
    // False while the subsystem that acts on the type has not landed: the packet is parsed,
    // checked and dropped by an empty handler.
    bool HasHandler = false;
};

// Indexed by type 0..130.
extern std::array<PacketTypeEntry_t, NP_HighestKnownType + 1> const PacketTypeTable;
PacketTypeEntry_t const& GetPacketTypeEntry(NP_Type type);

// ---------------------------------------------------------------------------------------

// Type 13: a numeric refusal, notice or link message. Payload: code (uint32).
class NetworkPacketErrorCode : public NetworkSinglePacket
{
public:
    NetworkPacketErrorCode(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header);
    NetworkPacketErrorCode(NetworkPacketID const& id, SharedPointer<Player_t> const& player, uint32_t code,
                           uint32_t answeredPacketID = 0xFFFFFFFFu, evp_pkey_st* key = nullptr);

    uint64_t GetSerializedSize() const override { return 4; }
    using NetworkSinglePacket::Serialize;
    Network::Buffer_t Serialize(Network::Buffer_t const& out) override;
    Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override;
    void DoNetworkJob() override;

    uint32_t m_Code = 0;
};

// Type 14: the answer to a server query. Payload: server name (the first payload - 29
// bytes), reserved uint16 0, flags uint16, program version, oldest supported version, player
// limit, connected clients (uint32 each), character count uint8, reserved uint64 all ones.
class NetworkPacketServerInfo : public NetworkSinglePacketSendOnly
{
public:
    // Public information of an account as the query answer carries it.
    struct AccountInfo_t
    {
        uint8_t PrivilegeLevel = 0;
        uint8_t CharacterCount = 0;
    };

    NetworkPacketServerInfo(bool viaRelay, uint32_t answeredPacketID, uint16_t flags, uint32_t maxPlayers,
                            uint32_t connectedClients, std::string const& serverName, AccountInfo_t const& account);

    uint64_t GetSerializedSize() const override { return 29 + m_ServerName.size(); }
    using NetworkSinglePacketSendOnly::Serialize;
    Network::Buffer_t Serialize(Network::Buffer_t const& out) override;

    std::string m_ServerName;
    uint16_t m_Flags = 0;
    uint32_t m_MaxPlayers = 0;
    uint32_t m_ConnectedClients = 0;
    uint8_t m_CharacterCount = 0;
};

// Type 41: the player's place in the waiting queue, counting from 1. Payload: uint64.
class NetworkPacketWaitListPosition : public NetworkSinglePacket
{
public:
    NetworkPacketWaitListPosition(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header);
    NetworkPacketWaitListPosition(SharedPointer<Player_t> const& player, uint64_t position);

    uint64_t GetSerializedSize() const override { return 8; }
    using NetworkSinglePacket::Serialize;
    Network::Buffer_t Serialize(Network::Buffer_t const& out) override;
    Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override;
    void DoNetworkJob() override {}

    uint64_t m_Position = 0;
};

// Types 30, 35, 79, 88, 89, 90 (requests from clients), 37 and 101: one identifier whose
// meaning comes from the type. Payload: id (uint64).
class NetworkPacketObjectID : public NetworkSinglePacket
{
public:
    NetworkPacketObjectID(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header);
    NetworkPacketObjectID(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
                          uint64_t objectID, uint32_t answeredPacketID = 0xFFFFFFFFu);

    uint64_t GetSerializedSize() const override { return 8; }
    using NetworkSinglePacket::Serialize;
    Network::Buffer_t Serialize(Network::Buffer_t const& out) override;
    Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override;
    void DoNetworkJob() override;

    // Until the request handlers land, a received object-id packet is parsed and handed here
    // (when set) and otherwise dropped. Tests and benchmarks use it to answer over the road.
    static std::function<void(NetworkPacketObjectID&)> ReceivedHook;

    uint64_t m_ObjectID = 0;
};

// Every type without a received class: reads nothing, does nothing.
class NetworkPacketUnknown : public NetworkSinglePacketReceiveOnly
{
public:
    NetworkPacketUnknown(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header)
        : NetworkSinglePacketReceiveOnly(player, header)
    {
    }
    Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override { return in; }
    void DoNetworkJob() override {}
};

// ---- Packet catalogue ----
#include "network/networkpackets_catalogue.h"
// ---- End of packet catalogue ----
