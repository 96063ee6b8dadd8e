// CPU cost of buffs that tick: 10,000 stackable buffs on 1,000 NPCs, each ticking every 50 ms
// for two seconds, driven once by the 5-millisecond tick manager and once by boost::asio steady
// timers (one re-arming timer per buff, as many threads as the manager has workers) that call
// the same tick. Prints the process CPU time per wall second of each and their ratio.
//
//   bench_buffs --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "characters/npc.h"
#include "common/crossplatform.h"
#include "content/buffmanager.h"
#include "server/tick.h"
#include "server/tickevents.h"

namespace
{
constexpr int kHolders = 1000;
constexpr int kBuffsPerHolder = 10;
constexpr int64_t kRunForMs = 2000;

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct World_t
{
    std::vector<SharedPointer<NPC_t>> holders;
    std::vector<SharedPointer<TickEventStackableBuff>> events;

    World_t()
    {
        for (int h = 0; h < kHolders; ++h)
            holders.push_back(MakeShared(new NPC_t(1000000 + h)));
        TIME const now = GetHighPrecisionTime();
        for (int b = 0; b < kBuffsPerHolder; ++b)
        {
            SharedPointer<Buff> definition = MakeShared<Buff>(new StackableBuff());
            definition->m_ID = 900000 + b;
            // A base duration of 0 never runs out, so every buff ticks for the whole run.
            for (SharedPointer<NPC_t> const& holder : holders)
                events.push_back(MakeShared(new TickEventStackableBuff(holder, SharedPointer<Entity>(),
                                                                       Entity::INVALID_BUFF_CAUSER_ID, definition, now, 0,
                                                                       Buff::EOnAddStack_ResetDuration)));
        }
    }
};

double g_TickManagerCpuPerSecond = 0.0;

void BM_Buffs_TickManager(benchmark::State& state)
{
    World_t world;
    for (auto _ : state)
    {
        TickManager manager(5, 0, nullptr);
        TIME const now = GetHighPrecisionTime();
        double const cpu = ProcessCpuSeconds();
        for (size_t i = 0; i < world.events.size(); ++i)
            manager.AddEvent(world.events[i], now + TIME::FromUs(static_cast<int64_t>(i * 50000 / world.events.size())), 0);
        Sleep(static_cast<unsigned int>(kRunForMs));
        g_TickManagerCpuPerSecond = (ProcessCpuSeconds() - cpu) / (kRunForMs / 1000.0);
        for (auto const& event : world.events)
            event->RequestDeletion();
        state.counters["workers"] = static_cast<double>(manager.GetWorkerCount());
    }
    state.counters["cpu_s_per_s"] = g_TickManagerCpuPerSecond;
}

void BM_Buffs_AsioSteadyTimers(benchmark::State& state)
{
    World_t world;
    unsigned const threads = std::max(1u, std::thread::hardware_concurrency() * 2 / 3);
    double asioCpuPerSecond = 0.0;
    for (auto _ : state)
    {
        boost::asio::io_context io;
        std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
        auto const start = std::chrono::steady_clock::now();
        auto const stop = start + std::chrono::milliseconds(kRunForMs);
        std::function<void(size_t)> arm = [&](size_t i) {
            timers[i]->expires_at(timers[i]->expiry() + std::chrono::milliseconds(50));
            timers[i]->async_wait([&, i](boost::system::error_code const& error) {
                if (error || std::chrono::steady_clock::now() >= stop)
                    return;
                world.events[i]->DoTickAction();
                arm(i);
            });
        };
        for (size_t i = 0; i < world.events.size(); ++i)
        {
            timers.push_back(std::make_unique<boost::asio::steady_timer>(io));
            timers.back()->expires_at(start + std::chrono::microseconds(i * 50000 / world.events.size()));
            arm(i);
        }
        double const cpu = ProcessCpuSeconds();
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&io] { io.run(); });
        for (std::thread& t : pool)
            t.join();
        asioCpuPerSecond = (ProcessCpuSeconds() - cpu) / (kRunForMs / 1000.0);
    }
    state.counters["threads"] = threads;
    state.counters["cpu_s_per_s"] = asioCpuPerSecond;
    state.counters["tickmanager_to_asio"] =
        asioCpuPerSecond > 0 ? g_TickManagerCpuPerSecond / asioCpuPerSecond : 0.0;
}

BENCHMARK(BM_Buffs_TickManager)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Buffs_AsioSteadyTimers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
