// Hostile clients against the real server binary on loopback, each with an honest client
// measured beside it: a flood of admitted packets before login, headers that announce much and
// send nothing, thousands of half-open connections, silent TLS connections, and an idle server.
// Bounded in time and size; they run only when VS_LOAD_TESTS is set ("load" label). Numbers are
// printed for the record.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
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
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class Server
{
public:
    bool Start()
    {
        m_Dir = std::filesystem::temp_directory_path() / ("vs_attack_" + std::to_string(getpid()));
        std::filesystem::remove_all(m_Dir);
        m_Port = testserver::FreeServerPort();
        if (m_Port == 0) return false;
        // The sanitizer's quarantine would keep freed memory resident and hide what the server holds.
        setenv("ASAN_OPTIONS", "quarantine_size_mb=4:detect_leaks=0", 1);
        m_Pid = testserver::SpawnInDirectory(m_Dir, {VS_SERVER_BINARY, "-s", (m_Dir / "world").string() + "/", "--port",
                                                     std::to_string(m_Port), "--disable_auto_update", "--maxplayers", "100"});
        for (int i = 0; i < 600; ++i)
        {
            TestClient probe;
            if (probe.Connect("127.0.0.1", m_Port, 2000, true, "127.0.0.254")) return true;
            if (waitpid(m_Pid, nullptr, WNOHANG) == m_Pid) return (m_Pid = -1), false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    ~Server()
    {
        if (m_Pid > 0)
        {
            kill(m_Pid, SIGTERM);
            for (int i = 0; i < 600 && waitpid(m_Pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        std::filesystem::remove_all(m_Dir);
    }
    // KiB from /proc/<pid>/status ("VmRSS:", "VmHWM:").
    long Memory(char const* field) const
    {
        std::ifstream status("/proc/" + std::to_string(m_Pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
        return -1;
    }
    // Processor seconds (user + system) the server has used; with a name, only its threads of
    // that name.
    double CpuSeconds(std::string const& threadName = {}) const
    {
        std::string const base = "/proc/" + std::to_string(m_Pid);
        std::vector<std::string> stats;
        if (threadName.empty())
            stats.push_back(base + "/stat");
        else
            for (auto const& task : std::filesystem::directory_iterator(base + "/task"))
            {
                std::ifstream comm(task.path() / "comm");
                std::string name;
                std::getline(comm, name);
                if (name == threadName) stats.push_back((task.path() / "stat").string());
            }
        unsigned long long total = 0;
        for (std::string const& path : stats)
        {
            std::ifstream stat(path);
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            if (text.empty()) continue;
            std::istringstream fields(text.substr(text.rfind(')') + 2));
            std::string field;
            for (int i = 3; i <= 15 && fields >> field; ++i)
                if (i == 14 || i == 15) total += std::stoull(field);
        }
        return double(total) / double(sysconf(_SC_CLK_TCK));
    }
    uint16_t Port() const { return m_Port; }
    pid_t Pid() const { return m_Pid; }

private:
    std::filesystem::path m_Dir;
    pid_t m_Pid = -1;
    uint16_t m_Port = 0;
};

// Seconds an honest TLS handshake from `source` takes (port offset 1: the administrator port);
// -1 when it fails.
double HonestHandshake(Server const& server, std::string const& source, int portOffset = 0)
{
    TestClient client;
    auto const start = Clock::now();
    if (!client.Connect("127.0.0.1", static_cast<uint16_t>(server.Port() + portOffset), 10000, true, source)) return -1;
    double const took = Seconds(start);
    // Admitted, not dropped at once.
    return client.StaysOpen(300) ? took : -1;
}

void RaiseFileLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

#define SKIP_UNLESS_LOAD()                                                                                             \
    if (!std::getenv("VS_LOAD_TESTS")) GTEST_SKIP() << "set VS_LOAD_TESTS=1 to run the attack tests"
} // namespace

// Item 1: clients flood admitted type-0 packets before login. The connection is not read while
// its packets wait, so the server's memory stays bounded.
TEST(LoadTest, FloodOfAdmittedPacketsBeforeLoginKeepsMemoryBounded)
{
    SKIP_UNLESS_LOAD();
    Server server;
    ASSERT_TRUE(server.Start());
    long const before = server.Memory("VmRSS:");
    constexpr int Flooders = 8;
    constexpr double FloodSeconds = 10;
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> threads;
    for (int f = 0; f < Flooders; ++f)
        threads.emplace_back([&, f] {
            TestClient client;
            if (!client.Connect("127.0.0.1", server.Port(), 10000, true, "127.0.1." + std::to_string(1 + f))) return;
            std::vector<uint8_t> packet = {0x80, 0x00, 0xC8};
            packet.resize(3 + 200, 0x41);
            std::vector<uint8_t> burst;
            for (int i = 0; i < 64; ++i) burst.insert(burst.end(), packet.begin(), packet.end());
            auto const start = Clock::now();
            while (Seconds(start) < FloodSeconds && client.SendRaw(burst, 2000)) sent += 64;
        });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double const honest = HonestHandshake(server, "127.0.0.2");
    for (std::thread& thread : threads) thread.join();
    long const peak = server.Memory("VmHWM:");
    std::printf("flood: %d clients, %llu packets sent in %.0f s; server memory %ld KiB before, peak %ld KiB; "
                "honest handshake %.3f s\n",
                Flooders, static_cast<unsigned long long>(sent.load()), FloodSeconds, before, peak, honest);
    // Bound: the per-connection budget before login (4 packets, 1 MiB) and the server-wide
    // budget (256 MiB) cap what waits; the rest is the TLS state of a few connections.
    EXPECT_LT(peak - before, 128 * 1024);
    EXPECT_GE(honest, 0);
    EXPECT_LT(honest, 2.0);
}

// Item 2: headers that announce a large payload and then send nothing cost a small buffer at
// most; one announcing more than a packet before login may have closes its connection.
TEST(LoadTest, HeadersThatAnnounceMuchAndSendNothingCostLittle)
{
    SKIP_UNLESS_LOAD();
    RaiseFileLimit();
    Server server;
    ASSERT_TRUE(server.Start());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long const before = server.Memory("VmRSS:");
    constexpr int Connections = 100;
    std::vector<std::unique_ptr<TestClient>> clients;
    int closed = 0;
    for (int i = 0; i < Connections; ++i)
    {
        auto client = std::make_unique<TestClient>();
        ASSERT_TRUE(client->Connect("127.0.0.1", server.Port(), 10000, true,
                                    "127.0.2." + std::to_string(1 + i))) << i;
        Header header;
        header.Type = 0;
        // Half announce exactly 4 MiB, half the largest payload admitted before login.
        header.PayloadSize = i % 2 ? (4u << 20) : (1u << 20);
        ASSERT_TRUE(client->SendRaw(testclient::EncodeHeader(header)));
        clients.push_back(std::move(client));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long const held = server.Memory("VmRSS:");
    for (int i = 1; i < Connections; i += 2) closed += clients[i]->WaitForClose(5000) ? 1 : 0;
    double const honest = HonestHandshake(server, "127.0.0.2");
    double const perConnection = double(held - before) / Connections;
    std::printf("announcing headers: %d connections, server memory %ld -> %ld KiB (%.1f KiB each); "
                "%d of %d announcing 4 MiB closed; honest handshake %.3f s\n",
                Connections, before, held, perConnection, closed, Connections / 2, honest);
    EXPECT_LT(perConnection, 1024.0);
    EXPECT_EQ(closed, Connections / 2);
    EXPECT_GE(honest, 0);
    EXPECT_LT(honest, 2.0);
}

// Item 3: thousands of TCP connections from one address that never start TLS hold only that
// address's few handshake slots; another address and the administrator port get in at once.
TEST(LoadTest, HalfOpenConnectionsFromOneAddressDoNotDelayOthers)
{
    SKIP_UNLESS_LOAD();
    RaiseFileLimit();
    Server server;
    ASSERT_TRUE(server.Start());
    constexpr int HalfOpen = 2000;
    std::vector<std::unique_ptr<TestClient>> clients;
    int opened = 0;
    auto const start = Clock::now();
    for (int i = 0; i < HalfOpen; ++i)
    {
        auto client = std::make_unique<TestClient>();
        if (client->Connect("127.0.0.1", server.Port(), 2000, false, "127.0.3.1")) ++opened;
        clients.push_back(std::move(client));
    }
    double const opening = Seconds(start);
    double const honest = HonestHandshake(server, "127.0.0.2");
    double const admin = HonestHandshake(server, "127.0.0.3", 1);
    std::printf("half-open: %d of %d TCP connections made in %.1f s; honest handshake %.3f s, administrator "
                "handshake %.3f s\n",
                opened, HalfOpen, opening, honest, admin);
    EXPECT_GE(honest, 0);
    EXPECT_LT(honest, 2.0);
    EXPECT_GE(admin, 0);
    EXPECT_LT(admin, 2.0);
}

// Item 4: silent TLS connections neither lock out the administrator nor push honest players
// into the waiting queue, and they are closed at the limit for connections that do not log in.
TEST(LoadTest, SilentConnectionsAreClosedAndNeverLockOutTheAdministrator)
{
    SKIP_UNLESS_LOAD();
    RaiseFileLimit();
    Server server;
    ASSERT_TRUE(server.Start());
    std::vector<std::unique_ptr<TestClient>> admitted, refused;
    int adminAdmitted = 0, gameAdmitted = 0;
    for (int i = 0; i < 116; ++i)
    {
        bool const toAdmin = i < 16;
        auto client = std::make_unique<TestClient>();
        bool const in = client->Connect("127.0.0.1", static_cast<uint16_t>(server.Port() + (toAdmin ? 1 : 0)), 5000,
                                        true, toAdmin ? "127.0.4.1" : "127.0.4.2") &&
                        client->StaysOpen(50);
        if (in) (toAdmin ? adminAdmitted : gameAdmitted) += 1;
        (in ? admitted : refused).push_back(std::move(client));
    }
    double const admin = HonestHandshake(server, "127.0.0.3", 1);
    // An honest player is served, not queued: no waiting position arrives.
    TestClient honest;
    ASSERT_TRUE(honest.Connect("127.0.0.1", server.Port(), 10000, true, "127.0.0.2"));
    std::optional<testclient::Packet> position = honest.ReadPacket(1000);
    EXPECT_FALSE(position && position->Head.Type == 41u);

    auto const start = Clock::now();
    int closed = 0;
    for (auto& client : admitted) closed += client->WaitForClose(45000) ? 1 : 0;
    double const closing = Seconds(start);
    std::printf("silent: %d of 16 administrator and %d of 100 game connections from one address admitted; "
                "administrator handshake from another address %.3f s; the admitted ones closed after %.1f s\n",
                adminAdmitted, gameAdmitted, admin, closing);
    EXPECT_GE(admin, 0);
    EXPECT_LT(admin, 2.0);
    EXPECT_LE(adminAdmitted, 4);
    EXPECT_LE(gameAdmitted, 16);
    EXPECT_EQ(closed, int(admitted.size()));
    EXPECT_LT(closing, 45.0);
}

// An idle server's client threads wait on their sockets: over 10 s they use next to no
// processor time. The whole process's use is printed beside it.
TEST(LoadTest, IdleServerUsesNextToNoProcessor)
{
    SKIP_UNLESS_LOAD();
    Server server;
    ASSERT_TRUE(server.Start());
    std::this_thread::sleep_for(std::chrono::seconds(3)); // start-up work settles
    double const before = server.CpuSeconds();
    double const clientsBefore = server.CpuSeconds("vs-client");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double const used = server.CpuSeconds() - before;
    double const clients = server.CpuSeconds("vs-client") - clientsBefore;
    std::printf("idle: the 16 client threads used %.3f processor seconds in 10 s (%.2f%%); the whole process "
                "%.3f s (%.2f%%)\n",
                clients, clients * 10, used, used * 10);
    EXPECT_LT(clients, 0.1);
}
#endif
