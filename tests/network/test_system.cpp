// Black-box tests of the transport: the real server binary on a temporary world and a free
// loopback port, driven by the test client.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/serverprocess.h"
#include "support/testclient.h"

#ifdef VS_SERVER_BINARY
namespace
{
using testclient::Header;
using testclient::TestClient;

class ServerProcess
{
public:
    bool Start(std::vector<std::string> extra = {})
    {
        m_Dir = std::filesystem::temp_directory_path() / ("vs_net_" + std::to_string(getpid()) + "_" +
                                                          std::to_string(++Counter));
        std::filesystem::remove_all(m_Dir);
        std::filesystem::create_directories(m_Dir);
        m_Port = testserver::FreeServerPort();
        if (m_Port == 0) return false;
        std::vector<std::string> args = {VS_SERVER_BINARY, "-s", (m_Dir / "world").string() + "/", "--port",
                                         std::to_string(m_Port), "--disable_auto_update"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_Pid = testserver::SpawnInDirectory(m_Dir, args);
        // Ready once the game port takes TLS connections (bounded).
        for (int i = 0; i < 600; ++i)
        {
            TestClient probe;
            if (probe.Connect("127.0.0.1", m_Port, 2000)) return true;
            int status = 0;
            if (waitpid(m_Pid, &status, WNOHANG) == m_Pid)
            {
                m_Pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void Stop()
    {
        if (m_Pid > 0)
        {
            kill(m_Pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 600 && waitpid(m_Pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (waitpid(m_Pid, &status, WNOHANG) == 0)
            {
                kill(m_Pid, SIGKILL);
                waitpid(m_Pid, &status, 0);
            }
            m_Pid = -1;
        }
        if (!m_Dir.empty()) std::filesystem::remove_all(m_Dir);
    }

    ~ServerProcess() { Stop(); }

    uint16_t Port() const { return m_Port; }

private:
    static inline int Counter = 0;
    std::filesystem::path m_Dir;
    pid_t m_Pid = -1;
    uint16_t m_Port = 0;
};

std::vector<uint8_t> ObjectIDPayload(uint64_t id)
{
    std::vector<uint8_t> out;
    testclient::PutU64(out, id);
    return out;
}
} // namespace

TEST(ServerTransport, TlsPortsAdmissionAndOwnConnectionFailures)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    TestClient game, admin, bad, garbage;
    ASSERT_TRUE(game.Connect("127.0.0.1", server.Port()));
    ASSERT_TRUE(admin.Connect("127.0.0.1", static_cast<uint16_t>(server.Port() + 1)));

    // An admitted type before login: read and dropped, the connection stays.
    Header header;
    header.Type = 101;
    ASSERT_TRUE(game.SendPacket(header, ObjectIDPayload(1)));
    ASSERT_TRUE(admin.SendPacket(header, ObjectIDPayload(2)));

    // An announced oversize payload and garbage inside TLS close only their own connection.
    ASSERT_TRUE(bad.Connect("127.0.0.1", server.Port()));
    header.Type = 101;
    header.PayloadSize = 1ull << 40;
    ASSERT_TRUE(bad.SendRaw(testclient::EncodeHeader(header)));
    EXPECT_TRUE(bad.WaitForClose());
    ASSERT_TRUE(garbage.Connect("127.0.0.1", server.Port()));
    ASSERT_TRUE(garbage.SendRaw(std::vector<uint8_t>(40, 0xEE)));
    EXPECT_TRUE(garbage.WaitForClose());

    // The first connections are still read: a chat message before login closes them.
    Header chat;
    chat.Type = 21;
    ASSERT_TRUE(game.SendPacket(chat, {'h', 'i', 0}));
    EXPECT_TRUE(game.WaitForClose());
    ASSERT_TRUE(admin.SendPacket(chat, {'h', 'i', 0}));
    EXPECT_TRUE(admin.WaitForClose());
}

TEST(ServerTransport, WaitingQueueWithNoPlaces)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--maxplayers", "0"}));
    std::vector<TestClient> clients(3);
    for (size_t i = 0; i < clients.size(); ++i)
    {
        ASSERT_TRUE(clients[i].Connect("127.0.0.1", server.Port()));
        std::optional<testclient::Packet> position;
        // The start-up probe's connection may still be in the queue ahead of this one.
        for (int tries = 0; tries < 4; ++tries)
        {
            position = clients[i].ReadPacket();
            ASSERT_TRUE(position);
            if (position->Head.Type == 41 && testclient::GetBE(position->Payload.data(), 8) == i + 1) break;
        }
        EXPECT_EQ(position->Head.Type, 41u);
        EXPECT_EQ(testclient::GetBE(position->Payload.data(), 8), i + 1);
    }
}

TEST(ServerTransport, UdpQueryAnswersAndIgnoresMalformed)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--n", "Quarnis test"}));
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::vector<uint8_t> const& datagram :
         {std::vector<uint8_t>{7, 9, 'x'}, std::vector<uint8_t>{3, 0}, std::vector<uint8_t>{7, 0}})
        sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    pollfd entry{udp, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
    uint8_t answer[2048];
    ssize_t const n = recv(udp, answer, sizeof(answer), 0);
    ASSERT_GT(n, 0);
    Header header;
    ASSERT_TRUE(testclient::DecodeHeader(answer, static_cast<size_t>(n), header));
    EXPECT_EQ(header.Type, 14u);
    EXPECT_EQ(header.PayloadSize, 29u + 12u);
    size_t const at = testclient::HeaderSizeFromFirstByte(answer[0]);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(answer + at), 12), "Quarnis test");
    EXPECT_EQ(static_cast<size_t>(n), at + header.PayloadSize + header.SignatureLength);
    close(udp);
}
#endif
