// Gradient noise: building a six-dimensional table object (22,527 draws and six tables), single
// noise values of three and six dimensions, and an eight-octave three-dimensional sum as the
// height formulas and noise caches use it.
//
//   bench_noise
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "terrain/perlin.h"

namespace
{
Perlin6D const& Table()
{
    static std::unique_ptr<Perlin6D> const table = [] {
        std::mt19937 rng(12345);
        return std::make_unique<Perlin6D>(rng);
    }();
    return *table;
}

void BM_BuildPerlin6D(benchmark::State& state)
{
    std::mt19937 rng(1);
    for (auto _ : state)
    {
        auto table = std::make_unique<Perlin6D>(rng);
        benchmark::DoNotOptimize(table.get());
    }
}
BENCHMARK(BM_BuildPerlin6D);

void BM_Noise3(benchmark::State& state)
{
    Perlin6D const& t = Table();
    double v[3] = {0.37, 11.9, -4.25};
    double sum = 0;
    for (auto _ : state)
    {
        sum += t.noise3(v);
        v[0] += 0.173;
        v[2] += 0.071;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Noise3);

void BM_Noise6(benchmark::State& state)
{
    Perlin6D const& t = Table();
    double v[6] = {0.37, 11.9, -4.25, 3.5, 7.125, -9.75};
    double sum = 0;
    for (auto _ : state)
    {
        sum += t.noise6(v);
        v[0] += 0.173;
        v[3] += 0.071;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Noise6);

void BM_OctaveSum3D(benchmark::State& state)
{
    PerlinNoise3D const noise(8, 1.0, 0.01, 0.01, 0.02, &Table());
    double x = 0;
    double sum = 0;
    for (auto _ : state)
    {
        double v[3] = {x, 64.0, x * 0.5};
        sum += noise.perlin_noise_3D(v);
        x += 1.0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OctaveSum3D);
} // namespace

BENCHMARK_MAIN();
