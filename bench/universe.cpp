// Universe positions and sectors: the products of fixed-point coordinates with doubles next to
// the same products done wholly in Boost.Multiprecision (113-bit float, 256-bit integer) and with
// the compiler's __int128 and __float128, in one run; and the time to generate one sector (4,096
// stars with their planets, moons and stations) from synthetic planet-type tables. The ratios
// (ours / peer; below 1 is faster) are printed at the end.
//
//   bench_universe
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"
#include "universe/universeposition_quad.h"

#include "bench_ratio.h"

namespace
{
constexpr std::size_t kValues = 4096;

struct Inputs_t
{
    std::vector<__int128> Native;
    std::vector<int128_t> Ours;
    std::vector<int256_t> Wide;
    std::vector<double> Factors;
};

// Coordinates up to 2^100 steps and factors between 1e-6 and 1e6, both signs: the range of
// orbit and course arithmetic.
Inputs_t const& Inputs()
{
    static Inputs_t const inputs = [] {
        Inputs_t in;
        std::mt19937_64 random(42);
        std::uniform_real_distribution<double> exponent(-6.0, 6.0);
        for (std::size_t i = 0; i < kValues; ++i)
        {
            __int128 v = (static_cast<__int128>(random() >> 28) << 64) | random();
            if (random() & 1)
                v = -v;
            in.Native.push_back(v);
            int128_t const ours(static_cast<std::int64_t>(v >> 64), static_cast<std::uint64_t>(v));
            in.Ours.push_back(ours);
            in.Wide.push_back(int256_t::FromHigh128(ours));
            double const f = std::pow(10.0, exponent(random));
            in.Factors.push_back((random() & 1) ? f : -f);
        }
        return in;
    }();
    return inputs;
}

void Ours_Product128(benchmark::State& state)
{
    Inputs_t const& in = Inputs();
    std::size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(in.Ours[i] * in.Factors[i]);
        i = (i + 1) % kValues;
    }
}

// The same rounding done directly in Boost: integer to 113-bit float, product, halves away from
// zero, back to the integer.
void Boost_Product128(benchmark::State& state)
{
    Inputs_t const& in = Inputs();
    std::vector<UniverseCppInt256_t> values;
    for (__int128 v : in.Native)
    {
        unsigned __int128 const m = v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
        UniverseCppInt256_t big = (UniverseCppInt256_t(static_cast<std::uint64_t>(m >> 64)) << 64) |
                                  UniverseCppInt256_t(static_cast<std::uint64_t>(m));
        values.push_back(v < 0 ? UniverseCppInt256_t(-big) : big);
    }
    std::size_t i = 0;
    for (auto _ : state)
    {
        UniverseQuad_t const p = UniverseQuad_t(values[i]) * UniverseQuad_t(in.Factors[i]);
        UniverseQuad_t const r = p >= 0 ? floor(p + UniverseQuad_t(0.5)) : ceil(p - UniverseQuad_t(0.5));
        benchmark::DoNotOptimize(r.convert_to<UniverseCppInt256_t>());
        i = (i + 1) % kValues;
    }
}

// The compiler's types: __float128 has the same 113-bit significand.
void Int128_Product128(benchmark::State& state)
{
    Inputs_t const& in = Inputs();
    std::size_t i = 0;
    for (auto _ : state)
    {
        __float128 const p = static_cast<__float128>(in.Native[i]) * static_cast<__float128>(in.Factors[i]);
        __float128 const shifted = p >= 0 ? p + __float128(0.5) : p - __float128(0.5);
        benchmark::DoNotOptimize(static_cast<__int128>(shifted));
        i = (i + 1) % kValues;
    }
}

void Ours_Product256(benchmark::State& state)
{
    Inputs_t const& in = Inputs();
    std::size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(in.Wide[i] * in.Factors[i]);
        i = (i + 1) % kValues;
    }
}

void Boost_Product256(benchmark::State& state)
{
    Inputs_t const& in = Inputs();
    std::vector<UniverseCppInt256_t> values;
    for (int256_t const& v : in.Wide)
        values.push_back(Int256ToCppInt(v));
    std::size_t i = 0;
    for (auto _ : state)
    {
        UniverseQuad_t const p = UniverseQuad_t(values[i]) * UniverseQuad_t(in.Factors[i]);
        UniverseQuad_t const r = p >= 0 ? floor(p + UniverseQuad_t(0.5)) : ceil(p - UniverseQuad_t(0.5));
        benchmark::DoNotOptimize(r.convert_to<UniverseCppInt256_t>());
        i = (i + 1) % kValues;
    }
}

// One sector from scratch: planet types of one file in one version, stations possible.
void Ours_SectorGeneration(benchmark::State& state)
{
    Universe::Seed = 0x0123456789ABCDEFull;
    Planet::TypeKey_t const file{1, 1};
    Planet::PossiblePlanetTypes[{0, file}] = {{10, 1.0}, {11, 3.0}, {12, 2.0}};
    for (unsigned long id : {10ul, 11ul, 12ul})
    {
        Planet::PlanetTypeInfo_t type;
        type.MinTemperature = 200;
        type.MaxTemperature = 300;
        type.MinLevel = static_cast<uint16_t>(id);
        Planet::PossibleBiomes[file][id] = type;
    }
    Planet::SpaceStationTypeInfo_t station;
    station.Probability = 0.5;
    Planet::PossibleSpaceStations[{0, file}] = {{7, station}};
    long x = 0;
    std::size_t objects = 0;
    for (auto _ : state)
    {
        Sector sector({x++, -3, 5});
        sector.Initialize(0);
        objects += sector.SpaceObjects.size();
    }
    state.counters["objects/sector"] = static_cast<double>(objects) / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(Ours_Product128);
BENCHMARK(Boost_Product128);
BENCHMARK(Int128_Product128);
BENCHMARK(Ours_Product256);
BENCHMARK(Boost_Product256);
BENCHMARK(Ours_SectorGeneration)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto const ratio = [&](char const* label, char const* ours, char const* peer) {
        auto const a = reporter.Times.find(ours);
        auto const b = reporter.Times.find(peer);
        if (a != reporter.Times.end() && b != reporter.Times.end() && b->second > 0)
            std::printf("  %-44s %7.2f\n", label, a->second / b->second);
    };
    std::printf("\nOurs / peer (time per product, same inputs):\n");
    ratio("128-bit position x double / Boost.Multiprecision", "Ours_Product128", "Boost_Product128");
    ratio("128-bit position x double / __int128 + __float128", "Ours_Product128", "Int128_Product128");
    ratio("256-bit position x double / Boost.Multiprecision", "Ours_Product256", "Boost_Product256");
    auto const generation = reporter.Times.find("Ours_SectorGeneration");
    if (generation != reporter.Times.end())
        std::printf("Sector generation: %.2f ms per sector\n", generation->second * 1000.0);
    benchmark::Shutdown();
    return 0;
}
