// Load test: 1,000 TLS clients connected at once on loopback, each echoing packets through
// the whole road (socket, framing, job, reply). Bounded in time and size; it runs only when
// VS_LOAD_TESTS is set, so the default test run skips it (ctest -R LoadTest with the variable).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "road_server.h"
#include "support/testclient.h"

namespace
{
constexpr int NumClients = 1000;
constexpr int NumThreads = 8;
constexpr int RoundsPerClient = 5;

void EchoObjectID(NetworkPacketObjectID& packet)
{
    NetworkClass::SendPacket(MakeShared<NetworkPacket>(new NetworkPacketObjectID(
                                 NetworkPacketID(packet.GetPlayer(), ~0ul), packet.GetPlayer(), 101, packet.m_ObjectID,
                                 packet.m_Header.m_PacketID)),
                             ENetworkPriority_1);
}
} // namespace

TEST(LoadTest, ThousandConcurrentTlsClientsEchoThroughTheRoad)
{
    if (!std::getenv("VS_LOAD_TESTS")) GTEST_SKIP() << "set VS_LOAD_TESTS=1 to run the load test";
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(2 * NumClients + 256));

    Settings::MaxNumPlayers = 2 * NumClients;
    // Every client comes from 127.0.0.1 and none logs in: lift the per-address limits.
    NetworkClass::HandshakesPerAddress = 2 * NumClients;
    NetworkClass::UnauthenticatedPerAddress = 2 * NumClients;
    NetworkClass::PreLoginLimitSeconds = 3600;
    NetworkPacketObjectID::ReceivedHook = EchoObjectID;
    RoadServer server;
    ASSERT_TRUE(server.Start(2));

    std::vector<std::unique_ptr<testclient::TestClient>> clients(NumClients);
    std::atomic<int> connected{0};
    auto const connectStart = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < NumThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < NumClients; i += NumThreads)
                {
                    clients[i] = std::make_unique<testclient::TestClient>();
                    if (clients[i]->Connect("127.0.0.1", server.GamePort(), 60000)) ++connected;
                }
            });
        for (std::thread& thread : threads) thread.join();
    }
    double const connectSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - connectStart).count();
    ASSERT_EQ(connected.load(), NumClients);

    std::vector<std::vector<double>> rtts(NumThreads);
    std::atomic<int> echoes{0};
    auto const echoStart = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < NumThreads; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < RoundsPerClient; ++round)
                    for (int i = t; i < NumClients; i += NumThreads)
                    {
                        uint64_t const id = uint64_t(i) * 100 + round;
                        std::vector<uint8_t> payload;
                        testclient::PutU64(payload, id);
                        testclient::Header header;
                        header.Type = 101;
                        auto const sent = std::chrono::steady_clock::now();
                        if (!clients[i]->SendPacket(header, payload)) return;
                        std::optional<testclient::Packet> answer = clients[i]->ReadPacket(30000);
                        if (!answer || answer->Payload.size() != 8 || testclient::GetBE(answer->Payload.data(), 8) != id)
                            return;
                        rtts[t].push_back(
                            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
                        ++echoes;
                    }
            });
        for (std::thread& thread : threads) thread.join();
    }
    double const echoSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - echoStart).count();
    EXPECT_EQ(echoes.load(), NumClients * RoundsPerClient);
    EXPECT_EQ(NetworkClass::OverallClientCount.load(), static_cast<uint64_t>(NumClients));

    std::vector<double> all;
    for (auto const& list : rtts) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    double const p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::printf("load: %d clients connected in %.2f s (%.0f handshakes/s); %d echoes in %.2f s (%.0f packets/s), "
                "p99 round trip %.0f us\n",
                NumClients, connectSeconds, NumClients / connectSeconds, echoes.load(), echoSeconds,
                echoes.load() / echoSeconds, p99);

    clients.clear();
    server.Stop();
    NetworkPacketObjectID::ReceivedHook = nullptr;
}
