// Job system against boost::asio::thread_pool doing the same work in the same run:
// throughput (jobs per second for a burst of small jobs) and the latency from queuing a job
// to the start of its run (one job at a time, p50 and p99).
//
//   bench_jobs --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/crossplatform.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "terrain/terrainobjectgenerator.h"

namespace
{
constexpr int kBurst = 20000;
constexpr int kLatencySamples = 2000;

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

void ReportPercentiles(benchmark::State& state, std::vector<int64_t>& samplesUs)
{
    std::sort(samplesUs.begin(), samplesUs.end());
    auto at = [&](double q) { return static_cast<double>(samplesUs[static_cast<size_t>(q * (samplesUs.size() - 1))]); };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

void BM_JobManager_Throughput(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::atomic<int> left{kBurst};
        Event_t done(false, true);
        for (int i = 0; i < kBurst; ++i)
            JobManager::AddNewJob(QUEUE_PRIORITY_1, MakeShared<QueueJob>(new QueueJobLambda([&left, &done, i] {
                                      gSink += Work(i);
                                      if (--left == 0)
                                          done.SetSignaled();
                                  })));
        done.Wait(INFINITE);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_AsioThreadPool_Throughput(benchmark::State& state)
{
    boost::asio::thread_pool pool(WorkersPerQueue());
    for (auto _ : state)
    {
        std::atomic<int> left{kBurst};
        Event_t done(false, true);
        for (int i = 0; i < kBurst; ++i)
            boost::asio::post(pool, [&left, &done, i] {
                gSink += Work(i);
                if (--left == 0)
                    done.SetSignaled();
            });
        done.Wait(INFINITE);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    pool.join();
}

void BM_JobManager_StartLatency(benchmark::State& state)
{
    std::vector<int64_t> samples;
    for (auto _ : state)
    {
        samples.clear();
        for (int i = 0; i < kLatencySamples; ++i)
        {
            Event_t started(false, true);
            TIME const queued = GetHighPrecisionTime();
            std::atomic<int64_t> latency{0};
            JobManager::AddNewJob(QUEUE_PRIORITY_1, MakeShared<QueueJob>(new QueueJobLambda([&] {
                                      latency = (GetHighPrecisionTime() - queued).GetTimeInUs();
                                      started.SetSignaled();
                                  })));
            started.Wait(INFINITE);
            samples.push_back(latency);
        }
    }
    ReportPercentiles(state, samples);
}

void BM_AsioThreadPool_StartLatency(benchmark::State& state)
{
    boost::asio::thread_pool pool(WorkersPerQueue());
    std::vector<int64_t> samples;
    for (auto _ : state)
    {
        samples.clear();
        for (int i = 0; i < kLatencySamples; ++i)
        {
            Event_t started(false, true);
            TIME const queued = GetHighPrecisionTime();
            std::atomic<int64_t> latency{0};
            boost::asio::post(pool, [&] {
                latency = (GetHighPrecisionTime() - queued).GetTimeInUs();
                started.SetSignaled();
            });
            started.Wait(INFINITE);
            samples.push_back(latency);
        }
    }
    ReportPercentiles(state, samples);
    pool.join();
}

BENCHMARK(BM_JobManager_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsioThreadPool_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobManager_StartLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AsioThreadPool_StartLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    System::ForceShutdown = false;
    JobManager::StartWorkers(WorkersPerQueue(), SharedPointer<TerrainObjectGenerator>());
    benchmark::RunSpecifiedBenchmarks();
    System::ForceShutdown = true;
    JobManager::JoinWorkers();
    benchmark::Shutdown();
    return 0;
}
