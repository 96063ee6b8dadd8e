// Network transport of the game protocol: the packet header in its two wire forms with
// the optional RSA signature of the payload, the packet base classes with their shared
// send buffers, the per-connection state `Client_t`, and `NetworkClass`: the process-wide
// listening sockets, the TLS context and key, the sixteen client threads, the send road
// and the UDP server query.
//
// Threads and locks: each connection is read and written only by the client thread that
// owns it (the accept loop services connections in the waiting queue). Any thread may queue
// a packet (`SendPacketToClient`); it holds only the connection's send lock while it pushes.
// Lock order: a client thread's client-list lock, then a player's edit lock, then a
// connection's send lock. Everything a peer sends is untrusted: announced sizes are bounded
// by the limits below before anything is allocated, and a peer past a limit loses only its
// own connection.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "characters/player.h"
#include "network/networkpriority.h"
#include "common/crossplatform.h"
#include "common/mutex.h"
#include "common/serialization.h"
#include "server/jobmanager.h"

struct ssl_st;
struct ssl_ctx_st;
struct evp_pkey_st;
struct x509_st;
struct pollfd;
class NetworkConnection;

using NP_Type = uint32_t;

inline constexpr size_t NumNetworkPriorities = 6;

enum EOnlineMode : uint32_t
{
    EOnlineMode_Offline = 0,
};

// Limits on what a peer may make this server hold. A header past them fails its connection.
namespace NetworkLimits
{
// Largest payload a received header may announce; the largest packets clients send carry a
// few kilobytes (settings up to 64 KiB), a player hand-over a few hundred.
inline constexpr uint64_t MaxReceivePayloadSize = 4ull << 20;
// Largest payload a connection that has not logged in (connection state 0) may announce: the
// largest packet admitted there is a player hand-over (type 100) carrying one exported
// character; logins (0, 1, 11) carry a few hundred bytes.
inline constexpr uint64_t MaxPreLoginPayloadSize = 1ull << 20;
// Largest signature a received header may announce (an RSA-8192 signature is 1,024 bytes).
inline constexpr uint64_t MaxReceiveSignatureLength = 1024;
// Received packets of one connection that may wait for their jobs; past either bound the
// connection is not read until they drain. Before login a client needs only a few.
inline constexpr uint64_t MaxPendingReceivedPackets = 256;
inline constexpr uint64_t MaxPendingReceivedBytes = 4ull << 20;
inline constexpr uint64_t MaxPendingReceivedPacketsBeforeLogin = 4;
// Received bytes of the whole server that may wait for their jobs; past it no connection is
// read until they drain.
inline constexpr uint64_t MaxPendingReceivedBytesTotal = 256ull << 20;
// A receive buffer starts with at most this many body bytes and grows as bytes arrive.
inline constexpr uint64_t InitialReceiveBufferSize = 4096;
// Bytes that may wait in one connection's send queues; a client that stops reading is
// dropped once its queues pass this.
inline constexpr uint64_t MaxQueuedSendBytes = 64ull << 20;
// TLS handshakes in progress at once on the game port; further connections wait in the
// listen backlog. The administrator port has slots of its own.
inline constexpr uint32_t MaxConcurrentHandshakes = 256;
inline constexpr uint32_t MaxConcurrentAdminHandshakes = 16;
// Per source address: handshakes in progress, and connections not yet logged in (handshakes
// included; the waiting queue not), on the game port and on the administrator port. A
// connection past them is closed as soon as it is accepted.
inline constexpr uint32_t MaxHandshakesPerAddress = 8;
inline constexpr uint32_t MaxUnauthenticatedPerAddress = 16;
inline constexpr uint32_t MaxUnauthenticatedAdminPerAddress = 4;
// Seconds a connection may stay in a client thread without logging in (connection state 0).
inline constexpr uint64_t PreLoginLimitSeconds = 30;
// Administrator connections at once (they do not count against the player limit).
inline constexpr uint32_t MaxAdminConnections = 16;
// A waiting client is dropped when it has waited this long without being admitted.
inline constexpr uint64_t WaitListIdleLimitSeconds = 1500;
// Seconds without a packet header after which a connection is dropped.
inline constexpr uint64_t ReceiveIdleLimitSeconds = 1500;
// Bytes of one body read in one call; a large body is spread over passes.
inline constexpr uint64_t ReceiveChunkSize = 32768;
// Bytes a waiting client may send before it is admitted (kept, read after admission).
inline constexpr uint64_t MaxEarlyInput = 63;
} // namespace NetworkLimits

// What one connection's received packets cost while they wait for their jobs. Shared by the
// connection and its packets (so a packet never keeps the connection alive); atomics only.
struct ReceiveBudget_t
{
    std::atomic<uint64_t> Packets{0};
    std::atomic<uint64_t> Bytes{0};
    std::atomic<bool> Throttled{false}; // the connection is not read until this drains
};

// ---------------------------------------------------------------------------------------
// Packet header. Wire form: header, payload, signature (compact form with bit 6 only).
// Fixed form (first byte < 0x80), 13 bytes: type(1) payload size(4) packet ID(4)
//   answered packet ID(4).
// Compact form: flag byte, then type (1, or 2 with 0x04), packet ID (4, 0x01), answered
//   packet ID (4, 0x02), payload size (1/2/4/8 by bits 4-3), local ID (8, 0x20),
//   signature length (2, 0x40). 3 to 29 bytes.
class NetworkPacketHeader
{
public:
    static constexpr uint64_t FixedHeaderSize = 13;
    static constexpr uint64_t MaxHeaderSize = 29;

    NetworkPacketHeader();
    NetworkPacketHeader(NetworkPacketHeader const& other); // takes its own key reference
    NetworkPacketHeader& operator=(NetworkPacketHeader const& other);
    ~NetworkPacketHeader();

    // Writes the header bytes in the compact (true) or fixed form. With a payload pointer, a
    // signed header whose signature length is still 0 signs the payload first.
    void Serialize(bool compact, unsigned char* payload);
    // Reads the fields from the header bytes (both forms).
    void Deserialize();
    // 13 for the fixed form; else from the first byte at `bytes`, or from the fields when null.
    uint64_t GetSerializedSize(unsigned char const* bytes, bool compact) const;
    // Header size announced by a first byte.
    static uint64_t GetSerializedSizeFromFlags(uint8_t first);
    // Copies the signature that follows header and payload in a whole received packet.
    void InitializeSignature(unsigned char const* packet);

    void SetKey(evp_pkey_st* key); // takes its own reference; null releases
    evp_pkey_st* GetKey() const { return m_Key; }
    void Reset(); // start values of a header being received

    NP_Type m_Type = 255;
    std::atomic<uint64_t> m_PayloadSize{~0ull};
    uint32_t m_PacketID = 0xFFFFFFFFu;
    uint32_t m_AnsweredPacketID = 0xFFFFFFFFu;
    std::array<unsigned char, MaxHeaderSize> m_HeaderBytes{};
    uint64_t m_LocalID = ~0ull;
    bool m_UseLocalID = false;
    bool m_Signed = false;
    uint16_t m_SignatureLength = 0;
    std::vector<unsigned char> m_Signature;

private:
    uint8_t BuildFlags() const;
    evp_pkey_st* m_Key = nullptr;
};

// Signs bytes with SHA-256 and RSA (PKCS #1 v1.5). On failure the vector is left empty.
bool RSASign(evp_pkey_st* key, void const* data, unsigned long length, std::vector<unsigned char>& signature);

// A job that holds only a header: the outer header of a packet relayed over a link.
class NetworkHeaderData : public QueueJob
{
public:
    void DoJob() override {}
    NetworkPacketHeader m_Header;
};

// ---------------------------------------------------------------------------------------
// Packets. Every packet is a job: a received one runs its handler, one to be sent is
// serialised once into buffers that all its destinations share. A packet's fields must not
// change once it has been queued: the first queueing or size query builds the buffers.

// Packet ID and local ID of a packet about to be sent.
struct NetworkPacketID
{
    // Packet ID from the player's connection (0xFFFFFFFF without a player); local ID as given,
    // except that -1 with a player gives the player's identifier on a server link.
    NetworkPacketID(SharedPointer<Player_t> const& player, unsigned long localID);
    NetworkPacketID(uint32_t packetID, uint64_t localID) : m_PacketID(packetID), m_LocalID(localID) {}

    uint32_t m_PacketID = 0xFFFFFFFFu;
    uint64_t m_LocalID = ~0ull;
};

class NetworkPacket : public QueueJob
{
public:
    // Receive side: a copy of the received header, the sender as player.
    NetworkPacket(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header);
    ~NetworkPacket() override;
    NetworkPacket(NetworkPacket const&) = delete;
    NetworkPacket& operator=(NetworkPacket const&) = delete;

    // Payload size in bytes (for a multi packet: all elements and the common part).
    virtual uint64_t GetSerializedSize() const = 0;
    // Writes the payload (multi packet: one element).
    virtual Network::Buffer_t Serialize(Network::Buffer_t const& out) = 0;
    // Reads the payload (multi packet: one element).
    virtual Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) = 0;
    // Writes the payload into a send buffer right after the header.
    virtual void Serialize(unsigned char* payload) = 0;
    // Builds the buffers of the send side (with or without signature, optionally from the
    // received bytes) or the receive side.
    virtual void InitializeBuffer(bool send, bool withSignature, bool fromReceived);

    NP_Type GetType() const { return m_Header.m_Type; }

    // Receive buffer: header, payload, signature as received.
    unsigned char* GetReceiveBuffer();
    unsigned char* GetReceivePacketBuffer();
    uint64_t GetReceiveBufferSize() const;
    uint64_t GetReceivePayloadSize() const { return m_Header.m_PayloadSize.load(); }

    // Whole bytes to write for one destination (header, payload, signature when asked).
    uint64_t GetSendBufferSize(bool withSignature);
    uint64_t GetSendBufferSizeInternal(bool withSignature);
    // The bytes to write for a destination with that local ID.
    unsigned char const* GetSendBuffer(uint64_t localID, bool withSignature);
    unsigned char* GetSendPacketBuffer(bool withSignature);
    void ReleaseSendBuffer(uint64_t localID);

    bool ConfigureForForwarding(uint32_t packetID, uint32_t answeredPacketID, uint64_t localID, bool useLocalID);
    bool ConfigureForForwarding(Player_t const& player);
    bool ConfigureForForwarding();
    bool CanConfigureForForwarding() const { return m_ReceiveBuffer.load() != nullptr; }

    // The player the packet belongs to (for a packet from a server link: the player behind it).
    SharedPointer<Player_t> GetClient() const;
    SharedPointer<Player_t> const& GetPlayer() const { return m_Player; }
    void SetPlayer(SharedPointer<Player_t> const& player) { m_Player = player; }

    void UseUDP() { m_Datagram = true; }
    void UseTCP() { m_Datagram = false; }
    bool IsUsingUDP() const { return m_Datagram; }

    // Makes the payload size known (the virtual size, published once).
    uint64_t EnsurePayloadSize();

    // Receive side: the buffer after the header with room for at least `bytes` body bytes; it
    // grows with what arrives, never with what the header announces.
    unsigned char* GetReceivePacketBuffer(uint64_t bytes);
    // A received packet waiting for its job counts against its connection's budget and the
    // server's until its job has run or it is dropped.
    void HoldReceiveBudget(std::shared_ptr<ReceiveBudget_t> const& budget);
    void ReleaseReceiveBudget();

    NetworkPacketHeader m_Header;
    WeakPointer<NetworkPacket> m_Self;
    bool m_CompactHeader = true;

protected:
    // Send side: the subclass constructors fill the header.
    NetworkPacket(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
                  uint32_t answeredPacketID, evp_pkey_st* key);

    SharedPointer<Player_t> m_Player;
    bool m_Datagram = false;

private:
    uint64_t HeaderSizeForSend() const;
    void BuildSendBuffer(bool fromReceived);

    // Buffers are built at most once under this lock and then only read.
    MUTEX m_BufferMutex;
    std::atomic<unsigned char*> m_SignedSendBuffer{nullptr};
    std::atomic<unsigned char*> m_SendBuffer{nullptr};
    std::atomic<unsigned char*> m_ReceiveBuffer{nullptr};
    uint64_t m_ReceiveHeaderSize = 0;
    uint64_t m_ReceiveCapacity = 0; // body bytes the receive buffer has room for
    uint64_t m_SendHeaderSize = 0;
    std::shared_ptr<ReceiveBudget_t> m_Budget;
    std::atomic<uint64_t> m_BudgetBytes{0};
    std::atomic<bool> m_BudgetHeld{false};
    // Copies whose header carries another local ID, guarded by `SendBufferMapMutex`.
    std::map<uint64_t, std::unique_ptr<unsigned char[]>> m_PerDestinationBuffers;
};

class NetworkSinglePacket : public NetworkPacket
{
public:
    using NetworkPacket::NetworkPacket;
    NetworkSinglePacket(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
                        uint32_t answeredPacketID, evp_pkey_st* key);

    void DoJob() override;
    using NetworkPacket::Serialize;
    void Serialize(unsigned char* payload) override;
    // The handler; runs after the payload has been read.
    virtual void DoNetworkJob() = 0;
};

class NetworkSinglePacketSendOnly : public NetworkSinglePacket
{
public:
    using NetworkSinglePacket::NetworkSinglePacket;
    Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override { return in; }
    void DoNetworkJob() override {}
};

class NetworkSinglePacketReceiveOnly : public NetworkSinglePacket
{
public:
    using NetworkSinglePacket::NetworkSinglePacket;
    uint64_t GetSerializedSize() const override { return m_Header.m_PayloadSize.load(); }
    using NetworkSinglePacket::Serialize;
    Network::Buffer_t Serialize(Network::Buffer_t const& out) override { return out; }
};

// Runs on the sending player's own serial queue.
class CharacterNetworkSinglePacket : public NetworkSinglePacketReceiveOnly
{
public:
    CharacterNetworkSinglePacket(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header)
        : NetworkSinglePacketReceiveOnly(player, header)
    {
    }
    void AddToJobQueue(SharedPointer<QueueJob> const& self) override;
};

class NetworkMultiPacket : public NetworkPacket
{
public:
    NetworkMultiPacket(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header)
        : NetworkPacket(player, header)
    {
    }
    NetworkMultiPacket(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
                       uint32_t elementCount, uint32_t answeredPacketID, evp_pkey_st* key);

    void DoJob() override;
    uint64_t GetSerializedSize() const override;
    using NetworkPacket::Serialize;
    void Serialize(unsigned char* payload) override;

    // Writes the current element (filled by the subclass) into the send buffer.
    virtual bool Write();
    // Reads the next element of a received packet.
    virtual bool Read();
    virtual uint64_t GetSerializedSizeStatic() const = 0;
    virtual uint64_t GetSerializedSizePerElement() const = 0;
    virtual Network::Buffer_t SerializeStatic(Network::Buffer_t const& out) = 0;
    virtual Network::CBuffer_t DeserializeStatic(Network::CBuffer_t const& in) = 0;
    virtual bool DoJobStaticBefore() = 0;
    virtual void DoJobStaticAfter() = 0;
    virtual void DoJobPerPacket() = 0;

    // Elements in a received payload; 0 when it is not longer than the common part.
    uint64_t GetReceivedElementCount() const;

    uint32_t m_ElementCount = 0;
    uint32_t m_ElementIndex = 0;
};

class NetworkMultiPacketSendOnly : public NetworkMultiPacket
{
public:
    using NetworkMultiPacket::NetworkMultiPacket;
    Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override { return in; }
    Network::CBuffer_t DeserializeStatic(Network::CBuffer_t const& in) override { return in; }
    bool DoJobStaticBefore() override { return true; }
    void DoJobStaticAfter() override {}
    void DoJobPerPacket() override {}
};

class NetworkMultiPacketReceiveOnly : public NetworkMultiPacket
{
public:
    using NetworkMultiPacket::NetworkMultiPacket;
    using NetworkMultiPacket::Serialize;
    Network::Buffer_t Serialize(Network::Buffer_t const& out) override { return out; }
    Network::Buffer_t SerializeStatic(Network::Buffer_t const& out) override { return out; }
};

class CharacterNetworkMultiPacket : public NetworkMultiPacketReceiveOnly
{
public:
    CharacterNetworkMultiPacket(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header)
        : NetworkMultiPacketReceiveOnly(player, header)
    {
    }
    void AddToJobQueue(SharedPointer<QueueJob> const& self) override;
};

// ---------------------------------------------------------------------------------------
// Connections

// One queued send of one packet to one player.
struct SendList_t
{
    SendList_t(SharedPointer<NetworkPacket> const& packet, SharedPointer<Player_t> const& player)
        : m_Packet(packet), m_Player(player)
    {
    }
    SharedPointer<NetworkPacket> m_Packet;
    SharedPointer<Player_t> m_Player;
    uint64_t m_BytesWritten = 0;
    uint64_t m_TotalBytes = 0; // counted against the connection's queue limit
};

class NetworkClass;

// The state of one TLS connection, owned by its player object. Receive state is touched
// only by the client thread that serves the connection.
class Client_t
{
public:
    Client_t();
    Client_t(Client_t const&) = delete;
    Client_t& operator=(Client_t const&) = delete;

    // Running packet ID of this connection; 0xFFFFFFFF is never handed out.
    uint32_t GetNextPacketID();
    // The key that signs packets for this connection.
    evp_pkey_st* GetServerPrivateKey() const;
    // Moves up to `count` early bytes to `destination`; returns how many.
    uint16_t ReadDataFromWaitListVector(void* destination, uint16_t count);
    void ClearReceiveState();

    // Players reached through this connection when the peer is another server.
    SharedMutex m_LinkPlayersMutex;
    std::map<uint64_t, SharedPointer<Player_t>> m_LinkPlayers; // guarded by m_LinkPlayersMutex
    std::atomic<bool> m_StandsForOtherServer{false};

    int m_Socket = -1;
    ssl_st* m_SSL = nullptr;
    bool m_Administration = false;

    // Guards the send queues, the current item and the queued byte count.
    MUTEX m_SendMutex;
    std::array<std::deque<SharedPointer<SendList_t>>, NumNetworkPriorities> m_SendQueues;
    SharedPointer<SendList_t> m_CurrentSendItem;
    uint64_t m_QueuedBytes = 0;

    TIME m_LastReceiveTime;
    TIME m_WaitListSince; // when the connection entered the waiting queue

    uint64_t m_BodyBytesMissing = 0;
    uint64_t m_BodyBytesRead = 0;
    SharedPointer<NetworkPacket> m_PacketBeingRead;
    NetworkPacketHeader m_HeaderBeingRead;
    EQueuePriority m_PriorityBeingRead{};
    uint16_t m_HeaderBytesRead = 0;

    // 0 open; 1 the peer closed the TLS connection; 2 failed. Only grows.
    std::atomic<int32_t> m_FailureState{0};
    void Fail(int32_t state);

    WeakPointer<NetworkClass> m_Owner;
    std::shared_ptr<ReceiveBudget_t> m_ReceiveBudget = std::make_shared<ReceiveBudget_t>();
    // The source address (raw bytes) and whether this connection holds one of its unlogged
    // slots; when it entered a client thread.
    std::string m_Address;
    bool m_HoldsAddressSlot = false;
    TIME m_AdmittedAt;
    std::vector<unsigned char> m_EarlyInput;
    uint64_t m_IdentifierOnLink = ~0ull;
    std::atomic<uint32_t> m_NextPacketID{0};

};

// One client thread and its connections; sixteen of them live in `NetworkClassArray`.
class NetworkClass
{
public:
    static constexpr size_t NumClientThreads = 16;

    NetworkClass();
    ~NetworkClass();

    // Network start-up: key and certificate, TLS context, game, administrator and UDP
    // endpoints, UDP thread. False (logged to the start-up log) when any step fails.
    static bool Initialize(bool portForwarding, EOnlineMode onlineMode, bool waitForPort);
    // Starts the sixteen client threads (after `Initialize`).
    static void StartClientThreads();
    // Joins the client threads, the handshake threads and the UDP thread; closes the sockets.
    // Called with `System::ForceShutdown` set.
    static void ShutdownStatic();

    uint64_t GetClientCount() const { return m_ClientCount.load(); }
    // A temporary player carried by one of this thread's links counts as one of its clients.
    void ChangeClientCount(int64_t delta) { m_ClientCount.fetch_add(static_cast<uint64_t>(delta)); }
    void Shutdown();
    static void* NetworkThread(void* entry);

    // `address`: the raw source address whose unlogged slot the connection takes over (empty:
    // none).
    void ClientListAdd(int socket, ssl_st* ssl, bool administration, std::string const& address = {});
    void ClientListAdd(SharedPointer<Player_t> const& player);
    static SharedPointer<Player_t> GetWaitListClient(int socket, ssl_st* ssl);
    static bool SendWaitListData(SharedPointer<Player_t> const& player);
    void ClientListRemove(SharedPointer<Player_t> const& player);
    // Closes a connection that leaves the waiting queue without being admitted.
    static void DropWaitingPlayer(SharedPointer<Player_t> const& player);
    bool ReceiveDataFromClients(std::vector<pollfd>& pollList);
    bool ReceiveData(SharedPointer<Player_t> const& player);
    bool ReceivePacketType(SharedPointer<Player_t> const& player);

    static void SendPacketToClient(SharedPointer<NetworkPacket> const& packet, SharedPointer<Player_t> const& player,
                                   ENetworkPriority priority);
    static void SendPacket(SharedPointer<NetworkPacket> const& packet, ENetworkPriority priority);
    static void SendError(SharedPointer<Player_t> const& player, uint32_t code, ENetworkPriority priority);
    // Closes the connection a malformed packet came on (that connection only, as a failure);
    // the client thread drops it on its next poll.
    static void CloseForBadPacket(SharedPointer<Player_t> const& player);
    static bool SendData(SharedPointer<Player_t> const& player);
    static bool SendData(SharedPointer<SendList_t> const& item);
    static uint64_t SendData(SharedPointer<Client_t> const& client, char const* data, uint64_t length);
    static void DeleteSendDataList(SharedPointer<Player_t> const& player);

    static bool UseLocalIDInHeader(uint64_t localID, NP_Type type);

    static void* UDPNetworkThread(void*);
    // Answers or ignores one query datagram; `reply` receives the answer bytes.
    static void HandleUDPReceived(void const* data, unsigned long length, bool viaRelay,
                                  std::function<void(void const*, unsigned long)> const& reply);

    static std::pair<std::string, uint16_t> GetPublicAddress();

    // Handshake threads: a slot of the port is taken before a connection is accepted and
    // given back when its thread ends; false when the port's slots are all in use.
    static bool TryStartHandshake(bool administration = false);
    static void HandshakeFinished(bool administration = false);
    static uint32_t GetHandshakeCount();
    // Per source address: a connection takes a handshake slot and an unlogged slot when it is
    // accepted (false when either is full: close it); the handshake slot goes when the
    // handshake ends, the unlogged slot when the connection logs in, waits in the queue or
    // closes.
    static bool TakeAddressSlots(std::string const& address, bool administration);
    static void HandshakeAddressDone(std::string const& address);
    static void ReleaseAddressSlot(std::string const& address, bool administration);
    static void ReleaseAddressSlot(Client_t& client);
    // Limits above, raised only by tests that open many connections from one address.
    static std::atomic<uint32_t> HandshakesPerAddress;
    static std::atomic<uint32_t> UnauthenticatedPerAddress;
    static std::atomic<uint32_t> UnauthenticatedAdminPerAddress;
    static std::atomic<int64_t> PreLoginLimitSeconds;
    // Received bytes of every connection that wait for their jobs.
    static std::atomic<uint64_t> PendingReceivedBytes;
    // Wakes this client thread at once (a packet was queued, a client added, a budget drained).
    void Wake();
    // Wakes every client thread (the server-wide budget drained).
    static void WakeAll();
    // Waits until the socket is readable (or writable) or `ms` have passed.
    static void WaitForSocket(int socket, bool forWriting, int ms);

    // Seconds without a packet header after which a connection is dropped, and seconds a
    // connection may wait in the waiting queue; the limits above, lowered only by tests.
    static std::atomic<int64_t> ReceiveIdleLimitSeconds;
    static std::atomic<int64_t> WaitListIdleLimitSeconds;

    // The client thread with the fewest clients (lowest slot on a tie), or empty.
    static SharedPointer<NetworkClass> GetLeastLoaded();

    // The connection of a player made by the accept road, from its creation until its
    // removal; empty for any other player.
    static SharedPointer<Client_t> GetClient(Player_t const* player);
    static SharedPointer<Client_t> GetClient(SharedPointer<Player_t> const& player) { return GetClient(player.Get()); }
    // Makes the player object of a new connection and registers its connection.
    static SharedPointer<Player_t> CreatePlayer(SharedPointer<Client_t> const& client);
    static void ForgetPlayer(Player_t const* player);

    // Process-wide state, written by `Initialize` on the main thread before any network
    // thread runs.
    static int Socket;
    static int AdminSocket;
    static int UDPSocket;
    static ssl_ctx_st* ctx;
    static std::atomic<uint64_t> OverallClientCount;
    static std::atomic<uint64_t> NumConnectedOtherServers;
    static std::atomic<uint32_t> NumAdminConnections;
    static EOnlineMode OnlineMode;
    static THREAD UDPThreadHandle;
    static MUTEX UDPSocketMutex; // serialises every send on UDPSocket
    static MUTEX RelayServerAddressMutex;
    static std::pair<std::string, uint16_t> PublicAddress;      // guarded by RelayServerAddressMutex
    static std::pair<std::string, uint16_t> RelayServerAddress; // guarded by RelayServerAddressMutex

private:
    std::pair<SharedPointer<Player_t>, SharedPointer<Client_t>> HandOverConnection(
        SharedPointer<Player_t> const& old, SharedPointer<Client_t> const& from, std::vector<pollfd>& pollList);
    void ClientListRemove(SharedPointer<Player_t> const& player, SharedPointer<Client_t> const& client);
    // Closes every connection of this thread (shutdown).
    void CloseAll();

    THREAD m_Thread;
    MUTEX m_ClientListMutex; // guards m_Clients
    // The players this thread serves, ordered by address, with their connections.
    std::map<SharedPointer<Player_t>, SharedPointer<Client_t>> m_Clients;
    std::atomic<bool> m_Stop{false};
    std::atomic<uint64_t> m_ClientCount{0};

    int m_WakeDescriptor = -1; // eventfd the thread polls beside its sockets

public:
    std::atomic<bool> m_Wake{false};
    WeakPointer<NetworkClass> m_Self;
};

extern std::array<SharedPointer<NetworkClass>, NetworkClass::NumClientThreads> NetworkClassArray;

// The server's RSA key: certificate key and packet-signing key.
evp_pkey_st* GetServerPrivateKey();
// The certificate made at start-up (for tests and tools that check signatures).
x509_st* GetServerCertificate();

bool CreateSSLCertificate(x509_st*& certificate, evp_pkey_st*& key);
int mkcert(x509_st** certificate, evp_pkey_st** key, int bits, int serial, int days);
int add_ext(x509_st* certificate, int nid, char const* value);
int callback(int type, int n, void* arg);
std::vector<unsigned int> GetNetworkInterfaceIndices(unsigned int);

// The waiting queue of the accept loop (kept with `System::AcceptClients`).
size_t GetWaitListSize();
// Closes every waiting connection (shutdown).
void ClearWaitList();

namespace Network
{
// Splits "host:port" ("[v6]:port" keeps its brackets); the default port when none is given.
void DecodeAddressString(std::string address, std::string& host, std::string& port, unsigned short defaultPort);
} // namespace Network
