// The cave-noise table (128^3 cells, eight octaves of six-dimensional gradient noise sampled on
// circles) next to libnoise's three-dimensional Perlin module computing as many samples with the
// same eight octaves, in the same run, on one thread and on all hardware threads. Prints the
// ratio of the times at the end (ours / libnoise; below 1 is faster than libnoise). Without
// libnoise (libnoise-dev) only our side runs.
//
//   bench_caves
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "terrain/perlin.h"
#include "terrain/terrain.h"

#ifdef VS_HAVE_LIBNOISE
#include <libnoise/noise.h>
#endif

namespace {

constexpr unsigned SLICES = 8; // 131,072 cells per single-thread run

struct CaveNoise
{
    CaveNoise() : m_Rng(7), m_Perlin(m_Rng), m_Noise(8, 1.0, 6.0, 6.0, 6.0, 6.0, 6.0, 6.0, &m_Perlin) {}
    std::mt19937 m_Rng;
    Perlin6D m_Perlin;
    PerlinNoise6D m_Noise;
};

std::vector<uint8_t>& Table()
{
    static std::vector<uint8_t> table(128 * 128 * 128);
    return table;
}

void Ours_Cells(benchmark::State& state)
{
    CaveNoise const noise;
    for (auto _ : state)
    {
        Terrain::GenerateCaveNoise(0, SLICES, noise.m_Noise, Table().data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * SLICES * 16384);
}

void Ours_Table(benchmark::State& state)
{
    for (auto _ : state)
    {
        Terrain::ComputeCaveNoise(Table().data(), std::thread::hardware_concurrency());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 128 * 128 * 128);
}

#ifdef VS_HAVE_LIBNOISE
// Modules own raw arrays: configured in place, never copied.
void Configure(noise::module::Perlin& perlin)
{
    perlin.SetOctaveCount(8);
    perlin.SetFrequency(6.0);
    perlin.SetPersistence(0.5);
    perlin.SetSeed(7);
    perlin.SetNoiseQuality(noise::QUALITY_STD);
}

// Samples the same cells' angles as points of the unit cube, one byte per cell.
void Slices(noise::module::Perlin const& perlin, unsigned first, unsigned end, uint8_t* table)
{
    for (unsigned x = first; x < end; ++x)
        for (unsigned y = 0; y < 128; ++y)
            for (unsigned z = 0; z < 128; ++z)
            {
                double const v = perlin.GetValue((x + 0.5) / 128, (y + 0.5) / 128, (z + 0.5) / 128);
                double const b = (v + 0.5) * 382.5;
                table[std::size_t(x) * 16384 + y * 128 + z] = b >= 255 ? 255 : b > 0 ? uint8_t(b + 0.5) : 0;
            }
}

void Libnoise_Cells(benchmark::State& state)
{
    noise::module::Perlin perlin;
    Configure(perlin);
    for (auto _ : state)
    {
        Slices(perlin, 0, SLICES, Table().data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * SLICES * 16384);
}

void Libnoise_Table(benchmark::State& state)
{
    noise::module::Perlin perlin;
    Configure(perlin);
    for (auto _ : state)
    {
        std::vector<std::thread> workers;
        for (auto const& [first, end] : Terrain::CaveNoiseSlices(std::thread::hardware_concurrency()))
        {
            unsigned const a = first, b = end;
            workers.emplace_back([&perlin, a, b] { Slices(perlin, a, b, Table().data()); });
        }
        for (std::thread& w : workers)
            w.join();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 128 * 128 * 128);
}
#endif

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (Run const& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                Times[run.run_name.function_name] = run.real_accumulated_time / double(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> Times;
};

} // namespace

BENCHMARK(Ours_Cells)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ours_Table)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
#ifdef VS_HAVE_LIBNOISE
BENCHMARK(Libnoise_Cells)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Libnoise_Table)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
#endif

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
#ifdef VS_HAVE_LIBNOISE
    std::printf("\nOurs (8 octaves of 6-D noise) / libnoise (8 octaves of 3-D Perlin), same cell count, %u threads for "
                "the table:\n",
                std::thread::hardware_concurrency());
    for (char const* what : {"Cells", "Table"})
    {
        auto const a = reporter.Times.find(std::string("Ours_") + what);
        auto const b = reporter.Times.find(std::string("Libnoise_") + what);
        if (a != reporter.Times.end() && b != reporter.Times.end() && b->second > 0)
            std::printf("  %-6s %6.2f\n", what, a->second / b->second);
    }
#else
    std::printf("\nlibnoise is not installed (libnoise-dev): no comparison.\n");
#endif
    benchmark::Shutdown();
    return 0;
}
