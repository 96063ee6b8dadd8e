// Lateness of the 5-millisecond tick manager carrying 10,000 repeating events: how long
// after its due time each run starts (p50, p99 and the largest), over about two seconds.
//
//   bench_tick --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "common/crossplatform.h"
#include "server/tick.h"

namespace
{
constexpr int kEvents = 10000;
constexpr int64_t kRunForMs = 2000;
constexpr int64_t kBucketUs = 10;         // histogram resolution
constexpr int64_t kBuckets = 100000 / 10; // up to 100 ms; later runs land in the last bucket

std::atomic<uint64_t> gHistogram[kBuckets];

class LatenessEvent : public TickEvent
{
public:
    LatenessEvent(uint32_t interval) : TickEvent(false, interval, -1) {}
    void DoTickAction() override
    {
        int64_t const lateUs = std::max<int64_t>(0, (GetHighPrecisionTime() - m_DueTime).GetTimeInUs());
        gHistogram[std::min<int64_t>(lateUs / kBucketUs, kBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
    }
    void OnCompleted() override {}
    uint32_t GetType() const override { return 0; }
};

double Percentile(uint64_t total, double q)
{
    uint64_t const wanted = static_cast<uint64_t>(q * static_cast<double>(total));
    uint64_t seen = 0;
    for (int64_t i = 0; i < kBuckets; ++i)
    {
        seen += gHistogram[i].load();
        if (seen > wanted)
            return static_cast<double>(i * kBucketUs);
    }
    return static_cast<double>(kBuckets * kBucketUs);
}

void BM_FastTickManager_Lateness(benchmark::State& state)
{
    uint32_t const interval = static_cast<uint32_t>(state.range(0));
    for (auto& bucket : gHistogram)
        bucket = 0;
    for (auto _ : state)
    {
        TickManager manager(5, 0, nullptr);
        std::vector<SharedPointer<TickEvent>> events;
        TIME const now = GetHighPrecisionTime();
        for (int i = 0; i < kEvents; ++i)
        {
            events.push_back(MakeShared<TickEvent>(new LatenessEvent(interval)));
            // Spread the first runs over one interval so every tick carries a share.
            manager.AddEvent(events.back(), now + TIME::FromUs((i * 1000LL * interval) / kEvents), 0);
        }
        Sleep(static_cast<unsigned int>(kRunForMs));
        for (auto const& event : events)
            event->RequestDeletion();
    }
    uint64_t total = 0;
    for (auto const& bucket : gHistogram)
        total += bucket.load();
    state.counters["runs"] = static_cast<double>(total);
    state.counters["p50_us"] = Percentile(total, 0.50);
    state.counters["p99_us"] = Percentile(total, 0.99);
    state.counters["max_us"] = Percentile(total, 1.0);
}

// Intervals of 5 ms (every event every tick) and 50 ms (a tenth of them per tick).
BENCHMARK(BM_FastTickManager_Lateness)->Arg(5)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
