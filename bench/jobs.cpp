// Job system against boost::asio::thread_pool doing the same work in the same run:
// throughput (jobs per second for a burst of small jobs) and the latency from queuing a job
// to the start of its run (one job at a time, p50 and p99), on the machine as it is and with a
// second process keeping every core busy (a copy of this program started with --burn). Both
// pools are started once and serve every run, as a server keeps its pool: threads made fresh
// for a run have no scheduling history yet and are placed more favourably on a busy machine
// than threads that have worked for a while. The workers of queue 1 ask for a raised
// scheduling priority, which the system grants only to a privileged user; the summary says
// which case was measured.
//
//   bench_jobs --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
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

// The asio pool lives as long as the job system's workers do, started and stopped beside them,
// so that both sides run on threads of the same age and history.
boost::asio::thread_pool* gAsioPool = nullptr;

// p50 and p99 of each latency run, by name ("ours idle", "asio loaded" ...), one pair per
// repetition; the summary prints the medians.
std::map<std::string, std::vector<std::pair<double, double>>> gPercentiles;

void ReportPercentiles(benchmark::State& state, std::vector<int64_t>& samplesUs, std::string const& name)
{
    std::sort(samplesUs.begin(), samplesUs.end());
    auto at = [&](double q) { return static_cast<double>(samplesUs[static_cast<size_t>(q * (samplesUs.size() - 1))]); };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    gPercentiles[name].emplace_back(at(0.50), at(0.99));
}

// A second process that keeps every core busy while it lives: this program again, with --burn.
class Load
{
public:
    explicit Load(bool on)
    {
        if (!on)
            return;
        m_Child = fork();
        if (m_Child == 0)
        {
            execl("/proc/self/exe", "bench_jobs", "--burn", static_cast<char*>(nullptr));
            _exit(127);
        }
        usleep(200000);  // let the spinning threads reach every core
    }
    ~Load()
    {
        if (m_Child > 0)
        {
            kill(m_Child, SIGKILL);
            waitpid(m_Child, nullptr, 0);
        }
    }
    Load(Load const&) = delete;
    Load& operator=(Load const&) = delete;

private:
    pid_t m_Child = -1;
};

// Whether a thread of this process may raise its scheduling priority as the job workers ask.
bool RaisedPriorityAllowed()
{
    bool allowed = false;
    std::thread probe([&allowed] { allowed = setpriority(PRIO_PROCESS, 0, -2) == 0; });
    probe.join();
    return allowed;
}

[[noreturn]] void Burn()
{
    unsigned const cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> spinners;
    for (unsigned i = 1; i < cores; ++i)
        spinners.emplace_back([] {
            uint64_t x = 1;
            for (;;)
                benchmark::DoNotOptimize(x = Work(x));
        });
    uint64_t x = 1;
    for (;;)
        benchmark::DoNotOptimize(x = Work(x));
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
    boost::asio::thread_pool& pool = *gAsioPool;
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
}

void BM_JobManager_StartLatency(benchmark::State& state)
{
    Load const load(state.range(0) != 0);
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
    ReportPercentiles(state, samples, state.range(0) ? "ours loaded" : "ours idle");
}

void BM_AsioThreadPool_StartLatency(benchmark::State& state)
{
    boost::asio::thread_pool& pool = *gAsioPool;
    Load const load(state.range(0) != 0);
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
    ReportPercentiles(state, samples, state.range(0) ? "asio loaded" : "asio idle");
}

BENCHMARK(BM_JobManager_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsioThreadPool_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime();
// Argument 0: the machine as it is; 1: with every core kept busy by a second process. Each
// pair of runs is repeated so that the two sides meet the same machine state; the summary
// gives the median of the repetitions and, so that a bad round is not hidden by the median,
// the worst p99 of any round.
constexpr int kLatencyRounds = 5;
void RegisterLatencyRounds()
{
    auto const ours = [](int loaded) {
        benchmark::RegisterBenchmark("BM_JobManager_StartLatency", BM_JobManager_StartLatency)
            ->Arg(loaded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    };
    auto const asio = [](int loaded) {
        benchmark::RegisterBenchmark("BM_AsioThreadPool_StartLatency", BM_AsioThreadPool_StartLatency)
            ->Arg(loaded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    };
    // The side that goes first alternates from round to round: the first run on a freshly
    // loaded machine meets conditions the second does not.
    for (int round = 0; round < kLatencyRounds; ++round)
        for (int loaded = 0; loaded < 2; ++loaded)
        {
            if (round % 2 == 0)
            {
                ours(loaded);
                asio(loaded);
            }
            else
            {
                asio(loaded);
                ours(loaded);
            }
        }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--burn") == 0)
        Burn();
    RegisterLatencyRounds();
    benchmark::Initialize(&argc, argv);
    System::ForceShutdown = false;
    JobManager::StartWorkers(WorkersPerQueue(), SharedPointer<TerrainObjectGenerator>());
    auto asioPool = std::make_unique<boost::asio::thread_pool>(WorkersPerQueue());
    gAsioPool = asioPool.get();
    benchmark::RunSpecifiedBenchmarks();
    System::ForceShutdown = true;
    JobManager::JoinWorkers();
    asioPool->join();
    gAsioPool = nullptr;
    benchmark::Shutdown();
    std::printf("\nJob start latency (AddNewJob or post to the start of the job), microseconds, median of %d runs"
                " of %d jobs each:\n",
                kLatencyRounds, kLatencySamples);
    std::printf("(the job system's workers of queue 1 ask for a raised scheduling priority: %s)\n",
                RaisedPriorityAllowed() ? "granted" : "refused without the privilege, so they run as asio's threads do");
    std::printf("%-8s %10s %10s %10s %10s %10s %10s %12s %12s\n", "machine", "ours p50", "asio p50", "ratio", "ours p99",
                "asio p99", "ratio", "ours max p99", "asio max p99");
    for (char const* machine : {"idle", "loaded"})
    {
        auto const ours = gPercentiles.find(std::string("ours ") + machine);
        auto const asio = gPercentiles.find(std::string("asio ") + machine);
        if (ours == gPercentiles.end() || asio == gPercentiles.end())
            continue;
        auto const ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        auto const median = [](std::vector<std::pair<double, double>> runs, bool p99) {
            std::vector<double> values;
            for (auto const& run : runs)
                values.push_back(p99 ? run.second : run.first);
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        auto const worst = [](std::vector<std::pair<double, double>> const& runs) {
            double value = 0;
            for (auto const& run : runs)
                value = std::max(value, run.second);
            return value;
        };
        double const ours50 = median(ours->second, false), asio50 = median(asio->second, false);
        double const ours99 = median(ours->second, true), asio99 = median(asio->second, true);
        std::printf("%-8s %10.0f %10.0f %10.2f %10.0f %10.0f %10.2f %12.0f %12.0f\n", machine, ours50, asio50,
                    ratio(ours50, asio50), ours99, asio99, ratio(ours99, asio99), worst(ours->second),
                    worst(asio->second));
    }
    return 0;
}
