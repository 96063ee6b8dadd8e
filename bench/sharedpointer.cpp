// SharedPointer against std::shared_ptr in the same run: copy and release (alone and with
// four threads on one object), weak promotion, and wrapping a new object. Prints the
// time ratio SharedPointer / std::shared_ptr for each pair at the end.
#include "common/crossplatform.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Object
{
    virtual ~Object() = default;
    long value = 42;
};

SharedPointer<Object> gShared = MakeShared(new Object);
std::shared_ptr<Object> gStd(new Object);

void BM_CopyRelease_SharedPointer(benchmark::State& state)
{
    SharedPointer<Object> const& source = gShared;
    for (auto _ : state) {
        SharedPointer<Object> copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
void BM_CopyRelease_StdSharedPtr(benchmark::State& state)
{
    std::shared_ptr<Object> const& source = gStd;
    for (auto _ : state) {
        std::shared_ptr<Object> copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
// Four threads copying one object: every copy contends on the same counts.
BENCHMARK(BM_CopyRelease_SharedPointer);
BENCHMARK(BM_CopyRelease_StdSharedPtr);
BENCHMARK(BM_CopyRelease_SharedPointer)->Threads(4)->UseRealTime();
BENCHMARK(BM_CopyRelease_StdSharedPtr)->Threads(4)->UseRealTime();

void BM_WeakPromotion_SharedPointer(benchmark::State& state)
{
    WeakPointer<Object> weak(gShared);
    for (auto _ : state) {
        SharedPointer<Object> strong = weak.GetShared();
        benchmark::DoNotOptimize(strong);
    }
}
void BM_WeakPromotion_StdSharedPtr(benchmark::State& state)
{
    std::weak_ptr<Object> weak(gStd);
    for (auto _ : state) {
        std::shared_ptr<Object> strong = weak.lock();
        benchmark::DoNotOptimize(strong);
    }
}
BENCHMARK(BM_WeakPromotion_SharedPointer);
BENCHMARK(BM_WeakPromotion_StdSharedPtr);

// Wrapping a finished object: both allocate the object and a separate counts block.
void BM_Wrap_SharedPointer(benchmark::State& state)
{
    for (auto _ : state) {
        SharedPointer<Object> p = MakeShared(new Object);
        benchmark::DoNotOptimize(p);
    }
}
void BM_Wrap_StdSharedPtr(benchmark::State& state)
{
    for (auto _ : state) {
        std::shared_ptr<Object> p(new Object);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_Wrap_SharedPointer);
BENCHMARK(BM_Wrap_StdSharedPtr);

// Keeps the time per iteration of every run so that main can print the ratios.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (Run const& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                m_Times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_Times;
};
} // namespace

int main(int argc, char** argv)
{
    // libstdc++ skips the atomic operations of std::shared_ptr while a process has never
    // started a thread; the server always runs many, so compare in that state.
    std::thread([] {}).join();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nSharedPointer / std::shared_ptr time ratio (below 1 = SharedPointer faster):\n");
    for (auto const& [name, time] : reporter.m_Times) {
        std::string::size_type at = name.find("_SharedPointer");
        if (at == std::string::npos)
            continue;
        std::string other = name.substr(0, at) + "_StdSharedPtr" + name.substr(at + std::string("_SharedPointer").size());
        auto it = reporter.m_Times.find(other);
        if (it != reporter.m_Times.end() && it->second > 0)
            std::printf("  %-48s %6.2f\n", name.c_str(), time / it->second);
    }
    return 0;
}
