// The whole transport road in one process: real TLS sockets on loopback, the accept loop,
// the client threads, the job workers and the send queues, driven by the test client.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "network/network.h"
#include "network/networkpackets.h"
#include "server/jobmanager.h"
#include "server/settings.h"
#include "server/system.h"
#include "road_server.h"
#include "support/testclient.h"

using testclient::Header;
using testclient::Packet;
using testclient::TestClient;

namespace
{
// Object-id packets the server received, in arrival order.
struct Received
{
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<uint64_t> IDs;

    bool WaitFor(uint64_t id, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return std::find(IDs.begin(), IDs.end(), id) != IDs.end();
        });
    }
};

// A payload of any size, for the send-queue limit.
class BulkPacket : public NetworkSinglePacketSendOnly
{
public:
    BulkPacket(SharedPointer<Player_t> const& player, uint64_t size)
        : NetworkSinglePacketSendOnly(NetworkPacketID(player, ~0ul), player, 200, 0xFFFFFFFFu, nullptr), m_Size(size)
    {
    }
    uint64_t GetSerializedSize() const override { return m_Size; }
    using NetworkSinglePacketSendOnly::Serialize;
    Network::Buffer_t Serialize(Network::Buffer_t const& out) override { return out; }
    uint64_t m_Size;
};

std::vector<uint8_t> U64(uint64_t value)
{
    std::vector<uint8_t> out;
    testclient::PutU64(out, value);
    return out;
}

class NetworkRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        System::ForceShutdown = false;
        Settings::MaxNumPlayers = 100;
        Settings::ForceIPv4 = false;
        NetworkClass::ReceiveIdleLimitSeconds = NetworkLimits::ReceiveIdleLimitSeconds;
        NetworkPacketObjectID::ReceivedHook = [this](NetworkPacketObjectID& packet) { OnObjectID(packet); };
        ASSERT_TRUE(m_Server.Start());
    }

    void TearDown() override
    {
        m_Server.Stop();
        NetworkPacketObjectID::ReceivedHook = nullptr;
    }

    void OnObjectID(NetworkPacketObjectID& packet)
    {
        SharedPointer<Client_t> client = NetworkClass::GetClient(packet.GetPlayer());
        uint64_t const id = packet.m_ObjectID;
        m_LastAccountID = packet.GetPlayer()->m_AccountID;
        // Commands for the test: 1000+ logs the connection in, 2000+ sends three packets at
        // priorities 3, 0, 5 in one go, 3000+ floods the send queue, 4000+ returns to
        // character selection; every id is echoed back first.
        NetworkClass::SendPacket(MakeShared<NetworkPacket>(new NetworkPacketObjectID(
                                     NetworkPacketID(packet.GetPlayer(), ~0ul), packet.GetPlayer(), 101, id,
                                     packet.m_Header.m_PacketID)),
                                 ENetworkPriority_1);
        if (client && id >= 1000 && id < 2000)
        {
            packet.GetPlayer()->m_AccountID = id;
            packet.GetPlayer()->m_AccountName = "account" + std::to_string(id);
            packet.GetPlayer()->m_ConnectionState = Player_t::ECS_AccountLoggedIn;
        }
        if (client && id >= 2000 && id < 3000)
        {
            LOCK lock(client->m_SendMutex); // all three are queued before any is written
            for (uint32_t priority : {3u, 0u, 5u})
                NetworkClass::SendPacket(MakeShared<NetworkPacket>(new NetworkPacketObjectID(
                                             NetworkPacketID(packet.GetPlayer(), ~0ul), packet.GetPlayer(), 101,
                                             priority)),
                                         static_cast<ENetworkPriority>(priority));
        }
        if (client && id >= 3000 && id < 4000)
            for (int i = 0; i < 80; ++i)
                NetworkClass::SendPacket(MakeShared<NetworkPacket>(new BulkPacket(packet.GetPlayer(), 1 << 20)),
                                         ENetworkPriority_5);
        if (client && id >= 4000 && id < 5000) packet.GetPlayer()->m_ConnectionState = Player_t::ECS_LoggingOut;
        {
            std::lock_guard<std::mutex> lock(m_Received.Mutex);
            m_Received.IDs.push_back(id);
        }
        m_Received.Changed.notify_all();
    }

    bool Connect(TestClient& client, bool admin = false)
    {
        return client.Connect("127.0.0.1", static_cast<uint16_t>(Settings::Port + (admin ? 1 : 0)));
    }

    bool SendObjectID(TestClient& client, uint64_t id, NP_Type type = 101)
    {
        Header header;
        header.Type = type;
        header.PacketID = static_cast<uint32_t>(id & 0xFFFF);
        return client.SendPacket(header, U64(id));
    }

    // Sends an object id and waits until the server has run it and its echo came back.
    bool RoundTrip(TestClient& client, uint64_t id)
    {
        if (!SendObjectID(client, id)) return false;
        for (int i = 0; i < 16; ++i)
        {
            std::optional<Packet> packet = client.ReadPacket();
            if (!packet) return false;
            if (packet->Head.Type == 101 && testclient::GetBE(packet->Payload.data(), 8) == id) return true;
        }
        return false;
    }

    bool LogIn(TestClient& client, uint64_t id) { return RoundTrip(client, 1000 + id); }

    RoadServer m_Server;
    Received m_Received;
    std::atomic<uint64_t> m_LastAccountID{0}; // of the player the last object id came from
};
} // namespace

TEST_F(NetworkRoad, TlsOnGameAndAdministratorPortsAndAPacketRoundTrip)
{
    TestClient game, admin;
    ASSERT_TRUE(Connect(game));
    ASSERT_TRUE(Connect(admin, true));
    EXPECT_TRUE(RoundTrip(game, 11));
    EXPECT_TRUE(RoundTrip(admin, 12));
    EXPECT_EQ(NetworkClass::OverallClientCount.load(), 1u); // administrators are not counted
}

TEST_F(NetworkRoad, BeforeLoginOnlyTheAdmittedTypesPass)
{
    TestClient chat, unknown, objectID;
    ASSERT_TRUE(Connect(chat));
    ASSERT_TRUE(Connect(unknown));
    ASSERT_TRUE(Connect(objectID));

    Header header;
    header.Type = 21;
    ASSERT_TRUE(chat.SendPacket(header, {'h', 'i', 0}));
    EXPECT_TRUE(chat.WaitForClose());

    // Without an account, a type the protocol does not know is refused as well.
    header.Type = 131;
    ASSERT_TRUE(unknown.SendPacket(header, {1, 2, 3}));
    EXPECT_TRUE(unknown.WaitForClose());

    EXPECT_TRUE(RoundTrip(objectID, 77));
}

TEST_F(NetworkRoad, AfterLoginAnUnknownTypeIsReadAndDroppedAndTheConnectionStays)
{
    TestClient client;
    ASSERT_TRUE(Connect(client));
    ASSERT_TRUE(LogIn(client, 1));
    Header header;
    for (NP_Type type : {5u, 131u, 300u})
    {
        header.Type = type;
        ASSERT_TRUE(client.SendPacket(header, {1, 2, 3, 4}));
    }
    EXPECT_TRUE(RoundTrip(client, 21)); // the bodies were consumed exactly
}

TEST_F(NetworkRoad, LargeBodyAcrossPassesInBothHeaderForms)
{
    TestClient client;
    ASSERT_TRUE(Connect(client));
    ASSERT_TRUE(LogIn(client, 2));
    std::vector<uint8_t> body(100000);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
    Header header;
    header.Type = 131;
    ASSERT_TRUE(client.SendPacket(header, body));
    header.Type = 5; // the fixed 13-byte form tells only types below 128 apart
    ASSERT_TRUE(client.SendPacket(header, body, false));
    EXPECT_TRUE(RoundTrip(client, 22));

    // A header that arrives one byte at a time.
    header.Type = 101;
    header.PacketID = 9;
    std::vector<uint8_t> bytes = testclient::EncodeHeader(header);
    bytes.back() = 8;
    std::vector<uint8_t> const payload = U64(23);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    for (uint8_t byte : bytes) ASSERT_TRUE(client.SendRaw({byte}));
    EXPECT_TRUE(m_Received.WaitFor(23, 10000));
}

TEST_F(NetworkRoad, OversizeGarbageAndHalfOpenConnectionsCloseOnlyThemselves)
{
    TestClient good;
    ASSERT_TRUE(Connect(good));
    ASSERT_TRUE(LogIn(good, 3));

    TestClient oversize;
    ASSERT_TRUE(Connect(oversize));
    ASSERT_TRUE(LogIn(oversize, 4));
    Header header;
    header.Type = 131;
    header.PayloadSize = 1ull << 40;
    ASSERT_TRUE(oversize.SendRaw(testclient::EncodeHeader(header)));
    EXPECT_TRUE(oversize.WaitForClose());

    // Plain bytes where a TLS handshake belongs.
    TestClient garbage;
    ASSERT_TRUE(garbage.Connect("127.0.0.1", static_cast<uint16_t>(Settings::Port), 10000, false));
    char const junk[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(garbage.GetSocket(), junk, sizeof(junk) - 1, 0), static_cast<ssize_t>(sizeof(junk) - 1));
    pollfd entry{garbage.GetSocket(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
    char scratch[256];
    EXPECT_LE(recv(garbage.GetSocket(), scratch, sizeof(scratch), 0), 64); // an alert at most, then closed

    // Connections that never finish their handshake hold nothing up (one source address may
    // hold only a few of them; the attack tests go past that).
    std::vector<TestClient> halfOpen(NetworkLimits::MaxHandshakesPerAddress - 1);
    for (TestClient& c : halfOpen)
        ASSERT_TRUE(c.Connect("127.0.0.1", static_cast<uint16_t>(Settings::Port), 10000, false));

    // Garbage inside TLS, after the handshake.
    TestClient noise;
    ASSERT_TRUE(Connect(noise));
    ASSERT_TRUE(noise.SendRaw(std::vector<uint8_t>(64, 0xFF)));
    EXPECT_TRUE(noise.WaitForClose());

    EXPECT_TRUE(RoundTrip(good, 24));
    TestClient late;
    ASSERT_TRUE(Connect(late));
    EXPECT_TRUE(RoundTrip(late, 25));
}

TEST_F(NetworkRoad, SilentClientIsDropped)
{
    NetworkClass::ReceiveIdleLimitSeconds = 0; // dropped once a whole second has passed
    TestClient silent;
    ASSERT_TRUE(Connect(silent));
    EXPECT_TRUE(silent.WaitForClose(10000));
}

TEST_F(NetworkRoad, WaitingQueuePositionsAndPromotion)
{
    Settings::MaxNumPlayers = 0;
    std::vector<TestClient> clients(3);
    for (size_t i = 0; i < clients.size(); ++i)
    {
        ASSERT_TRUE(Connect(clients[i]));
        std::optional<Packet> position = clients[i].ReadPacket();
        ASSERT_TRUE(position);
        EXPECT_EQ(position->Head.Type, 41u);
        EXPECT_EQ(testclient::GetBE(position->Payload.data(), 8), i + 1);
    }
    // Administrators are still served.
    TestClient admin;
    ASSERT_TRUE(Connect(admin, true));
    EXPECT_TRUE(RoundTrip(admin, 31));

    // A packet sent while waiting is kept and runs after admission.
    ASSERT_TRUE(SendObjectID(clients[1], 32));

    // Two places: the first two get in, the third moves to position 1.
    Settings::MaxNumPlayers = 2;
    std::optional<Packet> moved = clients[2].ReadPacket();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->Head.Type, 41u);
    EXPECT_EQ(testclient::GetBE(moved->Payload.data(), 8), 1u);
    EXPECT_TRUE(m_Received.WaitFor(32, 10000));
    EXPECT_TRUE(RoundTrip(clients[0], 33));
}

TEST_F(NetworkRoad, WaitingClientThatSendsTooMuchIsDropped)
{
    Settings::MaxNumPlayers = 0;
    TestClient client;
    ASSERT_TRUE(Connect(client));
    ASSERT_TRUE(client.ReadPacket());
    ASSERT_TRUE(client.SendRaw(std::vector<uint8_t>(64, 0)));
    EXPECT_TRUE(client.WaitForClose());
}

TEST_F(NetworkRoad, MoreUrgentQueuesAreWrittenFirst)
{
    TestClient client;
    ASSERT_TRUE(Connect(client));
    ASSERT_TRUE(SendObjectID(client, 2000));
    std::vector<uint64_t> order;
    for (int i = 0; i < 4; ++i)
    {
        std::optional<Packet> packet = client.ReadPacket();
        ASSERT_TRUE(packet);
        uint64_t const id = testclient::GetBE(packet->Payload.data(), 8);
        if (id != 2000) order.push_back(id); // the echo may come before or among them
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 3, 5}));
}

TEST_F(NetworkRoad, ClientThatStopsReadingIsDroppedPastTheQueueLimit)
{
    TestClient reader, stalled;
    ASSERT_TRUE(Connect(reader));
    ASSERT_TRUE(Connect(stalled));
    ASSERT_TRUE(SendObjectID(stalled, 3000)); // 80 MiB for a client that reads nothing
    ASSERT_TRUE(m_Received.WaitFor(3000, 60000));
    EXPECT_TRUE(stalled.WaitForClose(60000));
    EXPECT_TRUE(RoundTrip(reader, 41));
}

TEST_F(NetworkRoad, ReturnToCharacterSelectionKeepsTheConnection)
{
    TestClient client;
    ASSERT_TRUE(Connect(client));
    ASSERT_TRUE(LogIn(client, 5));
    ASSERT_TRUE(SendObjectID(client, 4000));
    bool sawError500 = false;
    for (int i = 0; i < 4 && !sawError500; ++i)
    {
        std::optional<Packet> packet = client.ReadPacket();
        ASSERT_TRUE(packet);
        sawError500 = packet->Head.Type == 13 && testclient::GetBE(packet->Payload.data(), 4) == 500;
    }
    EXPECT_TRUE(sawError500);
    // The new player object is in state 1: unknown types pass again.
    Header header;
    header.Type = 131;
    ASSERT_TRUE(client.SendPacket(header, {9}));
    EXPECT_TRUE(RoundTrip(client, 51));
    EXPECT_EQ(m_LastAccountID.load(), 1005u); // the fresh player object keeps the account
}

TEST_F(NetworkRoad, UdpQueryAnswersTheLayoutAndIgnoresMalformedDatagrams)
{
    Settings::ServerName = "Test server";
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(Settings::Port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto sendQuery = [&](std::vector<uint8_t> const& datagram) {
        sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
    };
    // Malformed first (wrong length byte, unknown kind, too short, kind 8 cut short), then a
    // good one: the first answer that arrives must be the good one's.
    sendQuery({7, 5, 'a', 'b'});
    sendQuery({9, 0});
    sendQuery({7});
    sendQuery({8, 0, 1, 2, 3});
    sendQuery({7, 3, 'b', 'o', 'b'});

    pollfd entry{udp, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
    uint8_t answer[2048];
    ssize_t const n = recv(udp, answer, sizeof(answer), 0);
    ASSERT_GT(n, 0);
    Header header;
    ASSERT_TRUE(testclient::DecodeHeader(answer, static_cast<size_t>(n), header));
    size_t const headerSize = testclient::HeaderSizeFromFirstByte(answer[0]);
    EXPECT_EQ(header.Type, 14u);
    EXPECT_EQ(header.SignatureLength, 256);
    std::string const name = Settings::ServerName;
    ASSERT_EQ(header.PayloadSize, 29 + name.size());
    ASSERT_EQ(static_cast<size_t>(n), headerSize + header.PayloadSize + 256);
    uint8_t const* p = answer + headerSize;
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(p), name.size()), name);
    p += name.size();
    EXPECT_EQ(testclient::GetBE(p, 2), 0u);
    EXPECT_EQ(testclient::GetBE(p + 2, 2), 0u); // game mode 0, not via relay
    EXPECT_EQ(testclient::GetBE(p + 4, 4), 0x00181013u);
    EXPECT_EQ(testclient::GetBE(p + 8, 4), 0x00181013u);
    EXPECT_EQ(testclient::GetBE(p + 12, 4), 100u);
    EXPECT_EQ(testclient::GetBE(p + 16, 4), 0u);
    EXPECT_EQ(p[20], 0u);
    EXPECT_EQ(testclient::GetBE(p + 21, 8), ~0ull);

    // A burst from one source draws only a bounded number of answers.
    for (int i = 0; i < 50; ++i) sendQuery({7, 0});
    int answers = 0;
    while (poll(&entry, 1, 500) == 1 && recv(udp, answer, sizeof(answer), 0) > 0) ++answers;
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, 8);
    close(udp);
}

// A connection whose packets wait for their jobs is not read until they drain: before login
// at most a few wait, and every packet still runs, in order, once the jobs move again.
TEST_F(NetworkRoad, ConnectionIsNotReadWhileItsPacketsWait)
{
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    std::vector<uint64_t> ran;
    std::mutex ranMutex;
    NetworkPacketObjectID::ReceivedHook = [&](NetworkPacketObjectID& packet) {
        std::lock_guard<std::mutex> wait(gate);
        std::lock_guard<std::mutex> lock(ranMutex);
        ran.push_back(packet.m_ObjectID);
    };
    TestClient client;
    ASSERT_TRUE(Connect(client));
    constexpr uint64_t Count = 40;
    for (uint64_t id = 1; id <= Count; ++id) ASSERT_TRUE(SendObjectID(client, id));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // One job runs (held at the gate), the others wait; the rest stays unread on the socket.
    uint64_t const waiting = NetworkClass::PendingReceivedBytes.load();
    EXPECT_GT(waiting, 0u);
    EXPECT_LE(waiting, NetworkLimits::MaxPendingReceivedPacketsBeforeLogin * 64);
    hold.unlock();
    for (int i = 0; i < 200; ++i)
    {
        {
            std::lock_guard<std::mutex> lock(ranMutex);
            if (ran.size() == Count) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard<std::mutex> lock(ranMutex);
    ASSERT_EQ(ran.size(), Count);
    for (uint64_t i = 0; i < Count; ++i) EXPECT_EQ(ran[i], i + 1);
    EXPECT_EQ(NetworkClass::PendingReceivedBytes.load(), 0u);
}
