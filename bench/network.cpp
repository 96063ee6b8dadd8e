// Network road benchmark on loopback: TLS handshakes per second next to the RSA-2048
// signatures per second that OpenSSL makes on the same machine in the same run, and with
// 1,000 TLS clients connected at once, packets echoed through the whole road (socket,
// framing, job, reply) per second with the p99 round trip.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

// The test client and the in-process road are shared with the tests.
#include "../tests/network/road_server.h"
#include "support/testclient.h"

namespace
{
constexpr int NumClients = 1000;
constexpr int NumThreads = 8;
constexpr int RoundsPerClient = 20;

void EchoObjectID(NetworkPacketObjectID& packet)
{
    NetworkClass::SendPacket(MakeShared<NetworkPacket>(new NetworkPacketObjectID(
                                 NetworkPacketID(packet.GetPlayer(), ~0ul), packet.GetPlayer(), 101, packet.m_ObjectID,
                                 packet.m_Header.m_PacketID)),
                             ENetworkPriority_1);
}

RoadServer& Server()
{
    static RoadServer server;
    static bool started = [] {
        Settings::MaxNumPlayers = 4 * NumClients;
        // Every client comes from 127.0.0.1 and none logs in: lift the per-address limits.
        NetworkClass::HandshakesPerAddress = 4 * NumClients;
        NetworkClass::UnauthenticatedPerAddress = 4 * NumClients;
        NetworkClass::PreLoginLimitSeconds = 3600;
        NetworkPacketObjectID::ReceivedHook = EchoObjectID;
        return server.Start(2);
    }();
    (void)started;
    return server;
}

void BM_RSA2048Sign(benchmark::State& state)
{
    evp_pkey_st* key = GetServerPrivateKey();
    if (!key) Server();
    key = GetServerPrivateKey();
    std::vector<unsigned char> payload(300, 7), signature;
    for (auto _ : state)
    {
        RSASign(key, payload.data(), payload.size(), signature);
        benchmark::DoNotOptimize(signature.data());
    }
    state.counters["signatures/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RSA2048Sign)->UseRealTime();

void BM_TlsHandshake(benchmark::State& state)
{
    uint16_t const port = Server().GamePort();
    for (auto _ : state)
    {
        testclient::TestClient client;
        if (!client.Connect("127.0.0.1", port, 30000)) state.SkipWithError("connect failed");
    }
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsHandshake)->UseRealTime()->Iterations(200);

// 1,000 clients at once, each echoing packets; prints the figures of the whole scenario.
void RunLoadScenario()
{
    uint16_t const port = Server().GamePort();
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
                    if (clients[i]->Connect("127.0.0.1", port, 60000)) ++connected;
                }
            });
        for (std::thread& thread : threads) thread.join();
    }
    double const connectSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - connectStart).count();

    std::vector<std::vector<double>> rtts(NumThreads);
    auto const echoStart = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < NumThreads; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < RoundsPerClient; ++round)
                    for (int i = t; i < NumClients; i += NumThreads)
                    {
                        if (!clients[i]->IsConnected()) continue;
                        uint64_t const id = uint64_t(i) * 1000 + round;
                        std::vector<uint8_t> payload;
                        testclient::PutU64(payload, id);
                        testclient::Header header;
                        header.Type = 101;
                        auto const sent = std::chrono::steady_clock::now();
                        if (!clients[i]->SendPacket(header, payload)) continue;
                        std::optional<testclient::Packet> answer = clients[i]->ReadPacket(30000);
                        if (!answer) continue;
                        rtts[t].push_back(
                            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
                    }
            });
        for (std::thread& thread : threads) thread.join();
    }
    double const echoSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - echoStart).count();
    std::vector<double> all;
    for (auto const& list : rtts) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    double const p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::printf("load scenario: %d of %d clients connected at once in %.2f s (%.0f handshakes/s)\n", connected.load(),
                NumClients, connectSeconds, connected.load() / connectSeconds);
    std::printf("load scenario: %zu echoes in %.2f s: %.0f packets/s, p50 %.0f us, p99 %.0f us\n", all.size(),
                echoSeconds, all.size() / echoSeconds, all.empty() ? 0 : all[all.size() / 2], p99);
}
} // namespace

int main(int argc, char** argv)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    RunLoadScenario();
    benchmark::Shutdown();
    Server().Stop();
    return 0;
}
