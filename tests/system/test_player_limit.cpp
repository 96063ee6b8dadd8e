// The player limit seen from outside: the real server with "--maxplayers 1" and test clients.
// The count of connected clients is read from the UDP query answer.
#include <gtest/gtest.h>

#include "system_files.h"

#include "support/serverprocess.h"
#include "support/testclient.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testclient::Header;
using testclient::TestClient;

namespace
{
using SystemTest::kTimeLimit;
class LimitedServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vs_limit_XXXXXX";
        m_Root = mkdtemp(pattern);
        m_Port = testserver::FreeServerPort();
        ASSERT_NE(m_Port, 0);
        m_Pid = testserver::SpawnInDirectory(m_Root / "run", {VS_SERVER_BINARY, "-s", (m_Root / "world").string(),
                                                              "--port", std::to_string(m_Port), "--maxplayers", "1"});
        m_Udp = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(m_Udp, 0);
    }
    void TearDown() override
    {
        if (m_Udp >= 0)
            close(m_Udp);
        if (m_Pid > 0)
        {
            kill(m_Pid, SIGTERM);
            int status = 0;
            auto const deadline = std::chrono::steady_clock::now() + kTimeLimit;
            while (waitpid(m_Pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(m_Pid, &status, WNOHANG) == 0)
            {
                kill(m_Pid, SIGKILL);
                waitpid(m_Pid, &status, 0);
            }
        }
        fs::remove_all(m_Root);
    }

    // The connected-client count of one UDP query answer, or nothing when none came in time.
    std::optional<uint32_t> QueryClientCount()
    {
        std::vector<uint8_t> const query{7, 0};
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_Port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_Udp, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        pollfd entry{m_Udp, POLLIN, 0};
        if (poll(&entry, 1, 1000) != 1)
            return std::nullopt;
        uint8_t answer[2048];
        ssize_t const n = recv(m_Udp, answer, sizeof(answer), 0);
        Header header;
        if (n <= 0 || !testclient::DecodeHeader(answer, static_cast<size_t>(n), header) || header.Type != 14 ||
            header.PayloadSize < 29)
            return std::nullopt;
        // Name, then reserved 2, flags 2, two versions and the limit (4 each), then the count.
        size_t const at = testclient::HeaderSizeFromFirstByte(answer[0]) + (header.PayloadSize - 29) + 16;
        if (at + 4 > static_cast<size_t>(n))
            return std::nullopt;
        return static_cast<uint32_t>(testclient::GetBE(answer + at, 4));
    }

    // Polls the count (answers are reused for a second and limited to a few per second) until
    // it equals `expected`; true when it did within the time limit.
    bool WaitForClientCount(uint32_t expected)
    {
        auto const deadline = std::chrono::steady_clock::now() + kTimeLimit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (QueryClientCount() == expected)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    }

    // Waits until the server takes TLS connections; the probe leaves again at once.
    bool WaitUntilReady()
    {
        auto const deadline = std::chrono::steady_clock::now() + kTimeLimit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            TestClient probe;
            if (probe.Connect("127.0.0.1", m_Port, 2000))
                return true;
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

    // The next waiting-queue position the client is told, or 0.
    static uint64_t NextPosition(TestClient& client)
    {
        for (int tries = 0; tries < 8; ++tries)
        {
            std::optional<testclient::Packet> const packet = client.ReadPacket();
            if (!packet)
                return 0;
            if (packet->Head.Type == 41 && packet->Payload.size() == 8)
                return testclient::GetBE(packet->Payload.data(), 8);
        }
        return 0;
    }

    fs::path m_Root;
    uint16_t m_Port = 0;
    pid_t m_Pid = -1;
    int m_Udp = -1;
};
} // namespace

TEST_F(LimitedServer, SecondClientWaitsUntilTheFirstLeaves)
{
    ASSERT_TRUE(WaitUntilReady());
    // The readiness probe has left: the count the test starts from.
    ASSERT_TRUE(WaitForClientCount(0));

    TestClient first, second, third;
    ASSERT_TRUE(first.Connect("127.0.0.1", m_Port));
    ASSERT_TRUE(WaitForClientCount(1));

    // The place is taken: the next two wait, told their places in turn, and are not counted.
    ASSERT_TRUE(second.Connect("127.0.0.1", m_Port));
    EXPECT_EQ(NextPosition(second), 1u);
    ASSERT_TRUE(third.Connect("127.0.0.1", m_Port));
    EXPECT_EQ(NextPosition(third), 2u);
    EXPECT_EQ(QueryClientCount(), 1u);

    // The first leaves: the second gets the place, the third moves up.
    first.Close();
    EXPECT_EQ(NextPosition(third), 1u);
    ASSERT_TRUE(WaitForClientCount(1));
    // The second is admitted, not dropped: its connection stays, and what it sends now is read
    // as from any admitted client (a chat message before login closes it).
    EXPECT_TRUE(second.StaysOpen(500));
    Header chat;
    chat.Type = 21;
    ASSERT_TRUE(second.SendPacket(chat, {'h', 'i', 0}));
    EXPECT_TRUE(second.WaitForClose());

    // Its place goes to the third; when that one leaves too, the count is back where it began.
    third.Close();
    EXPECT_TRUE(WaitForClientCount(0));
}
