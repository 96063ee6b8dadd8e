// Per-player serial job queues against boost::asio strands doing the same work in the same
// run: 1,000 players with 100 jobs queued for each (interleaved, one job per player in turn),
// every player's jobs run one at a time in queuing order. Reported: jobs per second for the
// whole batch and the latency from queuing a job to the start of its run (p50 and p99 over
// the 100,000 jobs). Ours runs on the queue-0 workers that drain player queues, asio on a
// thread pool of the same size with one strand per player.
//
//   bench_players --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "characters/player.h"
#include "common/crossplatform.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "server/tick.h"
#include "terrain/terrainobjectgenerator.h"

namespace
{
constexpr int kPlayers = 1000;
constexpr int kJobsPerPlayer = 100;
constexpr int kJobs = kPlayers * kJobsPerPlayer;
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

// Workers per queue as the server starts them.
uint32_t WorkersPerQueue()
{
    uint32_t const cpus = std::max(1u, std::thread::hardware_concurrency());
    return 5 * cpus < 8 ? 1 : (5 * cpus) / 4;
}

// A little work so that a job is not empty: a few rounds of a 64-bit mix.
uint64_t Work(uint64_t x)
{
    for (int i = 0; i < 64; ++i)
        x = (x ^ (x >> 31)) * 0x9E3779B97F4A7C15ull;
    return x;
}

std::atomic<uint64_t> gSink{0};

// What one batch records: the queuing time and start time of every job, and per player the
// index of the last job that ran (to check the order).
struct Batch_t
{
    std::vector<Clock::time_point> Queued = std::vector<Clock::time_point>(kJobs);
    std::vector<int64_t> LatencyNs = std::vector<int64_t>(kJobs);
    std::vector<int> LastRun = std::vector<int>(kPlayers, -1);
    std::atomic<int> OutOfOrder{0};
    std::atomic<int> Left{kJobs};
    Event_t Done{false, true};

    // The body of job `j` of player `p`; runs serialised per player on both sides.
    void Run(int p, int j)
    {
        int const index = j * kPlayers + p;
        LatencyNs[index] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Queued[index]).count();
        if (LastRun[p] != j - 1)
            ++OutOfOrder;
        LastRun[p] = j;
        gSink += Work(static_cast<uint64_t>(index));
        if (--Left == 0)
            Done.SetSignaled();
    }
};

struct Result_t
{
    double JobsPerSecond = 0, P50Us = 0, P99Us = 0;
};
std::map<std::string, std::vector<Result_t>> gResults;

void Report(benchmark::State& state, Batch_t& batch, double seconds, char const* name)
{
    std::sort(batch.LatencyNs.begin(), batch.LatencyNs.end());
    auto const at = [&](double q) {
        return static_cast<double>(batch.LatencyNs[static_cast<size_t>(q * (batch.LatencyNs.size() - 1))]) / 1000.0;
    };
    Result_t const result{kJobs / seconds, at(0.50), at(0.99)};
    state.counters["jobs_per_s"] = result.JobsPerSecond;
    state.counters["p50_us"] = result.P50Us;
    state.counters["p99_us"] = result.P99Us;
    state.counters["out_of_order"] = batch.OutOfOrder.load();
    if (batch.OutOfOrder.load() != 0)
        state.SkipWithError("a player's jobs ran out of order");
    gResults[name].push_back(result);
}

void BM_PlayerQueues(benchmark::State& state)
{
    std::vector<SharedPointer<Player_t>> players;
    players.reserve(kPlayers);
    for (int p = 0; p < kPlayers; ++p)
        players.push_back(MakeShared(new Player_t()));
    for (auto _ : state)
    {
        Batch_t batch;
        Clock::time_point const start = Clock::now();
        for (int j = 0; j < kJobsPerPlayer; ++j)
            for (int p = 0; p < kPlayers; ++p)
            {
                auto job = MakeShared<QueueJob>(
                    new PlayerJobLambda(players[p], [&batch, p, j](SharedPointer<Player_t> const&) { batch.Run(p, j); }));
                batch.Queued[j * kPlayers + p] = Clock::now();
                JobManager::AddNewJob(QUEUE_PRIORITY_1, job);
            }
        batch.Done.Wait(INFINITE);
        double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        Report(state, batch, seconds, "ours");
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_AsioStrands(benchmark::State& state)
{
    boost::asio::thread_pool pool(WorkersPerQueue());
    std::vector<boost::asio::strand<boost::asio::thread_pool::executor_type>> strands;
    strands.reserve(kPlayers);
    for (int p = 0; p < kPlayers; ++p)
        strands.push_back(boost::asio::make_strand(pool.get_executor()));
    for (auto _ : state)
    {
        Batch_t batch;
        Clock::time_point const start = Clock::now();
        for (int j = 0; j < kJobsPerPlayer; ++j)
            for (int p = 0; p < kPlayers; ++p)
            {
                batch.Queued[j * kPlayers + p] = Clock::now();
                boost::asio::post(strands[p], [&batch, p, j] { batch.Run(p, j); });
            }
        batch.Done.Wait(INFINITE);
        double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        Report(state, batch, seconds, "asio");
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
    pool.join();
}

// Each pair (ours, then asio) is repeated so that both sides meet the same machine state; the
// summary gives the median of the rounds.
void RegisterRounds()
{
    for (int round = 0; round < kRounds; ++round)
    {
        benchmark::RegisterBenchmark("BM_PlayerQueues", BM_PlayerQueues)
            ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
        benchmark::RegisterBenchmark("BM_AsioStrands", BM_AsioStrands)
            ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
    }
}

double Median(std::vector<Result_t> const& runs, double Result_t::*field)
{
    std::vector<double> values;
    for (Result_t const& run : runs)
        values.push_back(run.*field);
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}
} // namespace

int main(int argc, char** argv)
{
    RegisterRounds();
    benchmark::Initialize(&argc, argv);
    System::ForceShutdown = false;
    // Player jobs queued with no delay need no tick managers; they are there as in the server.
    System::TickManagers[System::TickEvent::Fast] = new TickManager(5, 0, nullptr);
    System::TickManagers[System::TickEvent::Slow] = new TickManager(100, 0, nullptr);
    JobManager::StartWorkers(WorkersPerQueue(), SharedPointer<TerrainObjectGenerator>());
    benchmark::RunSpecifiedBenchmarks();
    System::ForceShutdown = true;
    JobManager::JoinWorkers();
    for (auto type : {System::TickEvent::Fast, System::TickEvent::Slow})
        delete System::TickManagers[type].exchange(nullptr);
    benchmark::Shutdown();

    auto const ours = gResults.find("ours");
    auto const asio = gResults.find("asio");
    if (ours == gResults.end() || asio == gResults.end())
        return 0;
    std::printf("\n%d players x %d jobs, %u workers, median of %zu rounds (ratio = ours / asio):\n", kPlayers,
                kJobsPerPlayer, WorkersPerQueue(), ours->second.size());
    std::printf("%-22s %14s %14s %8s\n", "", "ours", "asio strands", "ratio");
    auto const row = [&](char const* name, double Result_t::*field) {
        double const a = Median(ours->second, field), b = Median(asio->second, field);
        std::printf("%-22s %14.1f %14.1f %8.2f\n", name, a, b, b > 0 ? a / b : 0.0);
    };
    row("jobs per second", &Result_t::JobsPerSecond);
    row("queue-to-start p50 us", &Result_t::P50Us);
    row("queue-to-start p99 us", &Result_t::P99Us);
    return 0;
}
