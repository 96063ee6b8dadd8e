// Formula evaluation and compile speed against muparser, on the kinds of double formulas the
// game data holds: biome-height-like nested lerp/min/max/smooth calls over 3 to 6 values,
// damage-like arithmetic, and constant-heavy texts that fold. Both engines get the same fully
// parenthesised formulas (the formula language has its own precedence) and read the same
// variables from memory. After the Google Benchmark runs, a table prints evaluations per
// second of both and their ratio (> 1 means the formula compiler is faster). The table counts
// the thread's own processor time, the two engines in alternating rounds, best round of each,
// so that other processes on a shared machine sway the ratio as little as possible.
#include <benchmark/benchmark.h>
#include <muParser.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "formula/compiled_formula.h"

namespace {

using Formula = CompiledFormula<double, void>;

struct Case {
  const char* Name;
  const char* Text;  // data names in braces; muparser gets the same text without braces
};

const Case kCases[] = {
    {"biome3", "lerp(smoothmax({a}, {b}), min({c}, {b}) * 0.5, 0.25)"},
    {"biome4", "max(lerp({a}, {b}, {c}), smoothmin({d} * 2, {a}))"},
    {"biome6", "lerp(lerp({a}, {b}, {c}), max(({d} * 2), smoothmin({e}, {f})), abs(({a} - {f})))"},
    {"biome6b", "smoothmax(min(({a} * 40), ({b} + ({c} * 12))), lerp({d}, ({e} * 3), min({f}, 1)))"},
    {"damage", "((({a} * 1.5) + ({b} * 0.25)) * (1 - ({c} / ({c} + 400))))"},
    {"damage2", "(({a} + ({b} * {c})) * (1 + ({d} / 100))) - ({e} * 0.5)"},
    {"fold", "(((2 * 3) + 4) * (({a} + (10 / 4)) - (1.5 * 2))) + ((7 - 2) * (3 + 1))"},
    {"foldonly", "((((2 * 3) + 4) * ((1 + (10 / 4)) - (1.5 * 2))) + ((7 - 2) * (3 + 1)))"},
};
constexpr int kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

const FormulaDataOffsets_t kOffsets{{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 4}, {"f", 5}};

std::string WithoutBraces(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p)
    if (*p != '{' && *p != '}') out += *p;
  return out;
}

double Lerp(double a, double b, double t) { return a + (b - a) * t; }
double SmoothMean(double x, double y, double k) {
  const double w1 = std::pow(2.718281828459045, k * x), w2 = std::pow(2.718281828459045, k * y);
  return (x * w1 + y * w2) / (w1 + w2);
}
double SmoothMax(double x, double y) { return SmoothMean(x, y, 5.0); }
double SmoothMin(double x, double y) { return SmoothMean(x, y, -5.0); }

struct MuFormula {
  double Vars[6] = {};
  mu::Parser Parser;
  explicit MuFormula(const char* text) {
    const char* names[] = {"a", "b", "c", "d", "e", "f"};
    for (int i = 0; i < 6; ++i) Parser.DefineVar(names[i], &Vars[i]);
    Parser.DefineFun("lerp", &Lerp);
    Parser.DefineFun("smoothmax", &SmoothMax);
    Parser.DefineFun("smoothmin", &SmoothMin);
    Parser.SetExpr(WithoutBraces(text));
    Parser.Eval();  // builds the byte code
  }
};

// Inputs that change on every run, so nothing can be hoisted out of the loop.
struct Inputs {
  std::vector<double> Values;
  explicit Inputs(std::size_t sets) {
    for (std::size_t i = 0; i < sets * 6; ++i) Values.push_back(0.1 + static_cast<double>((i * 7919) % 1000) / 250.0);
  }
  // The number of sets is a power of two: no division in the measured loop.
  const double* Set(std::size_t i) const { return &Values[(i & 63) * 6]; }
};
const Inputs kInputs(64);

void BM_FormulaEval(benchmark::State& state) {
  const auto formula = CompileFormula<double, void>(kCases[state.range(0)].Text, kOffsets, {});
  std::size_t i = 0;
  double results[64] = {};
  for (auto _ : state) {
    results[i & 63] = (*formula)(nullptr, kInputs.Set(i));
    ++i;
  }
  benchmark::DoNotOptimize(results);
  state.SetLabel(kCases[state.range(0)].Name);
  state.counters["steps"] = static_cast<double>(formula->Steps.size());
}

void BM_MuParserEval(benchmark::State& state) {
  MuFormula mu(kCases[state.range(0)].Text);
  std::size_t i = 0;
  double results[64] = {};
  for (auto _ : state) {
    const double* in = kInputs.Set(i);
    for (int k = 0; k < 6; ++k) mu.Vars[k] = in[k];
    results[i & 63] = mu.Parser.Eval();
    ++i;
  }
  benchmark::DoNotOptimize(results);
  state.SetLabel(kCases[state.range(0)].Name);
}

void BM_FormulaCompile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CompileFormula<double, void>(kCases[state.range(0)].Text, kOffsets, {}));
  state.SetLabel(kCases[state.range(0)].Name);
}

void BM_MuParserCompile(benchmark::State& state) {
  for (auto _ : state) {
    MuFormula mu(kCases[state.range(0)].Text);
    benchmark::DoNotOptimize(mu.Parser.Eval());
  }
  state.SetLabel(kCases[state.range(0)].Name);
}

BENCHMARK(BM_FormulaEval)->DenseRange(0, kCaseCount - 1);
BENCHMARK(BM_MuParserEval)->DenseRange(0, kCaseCount - 1);
BENCHMARK(BM_FormulaCompile)->DenseRange(0, kCaseCount - 1);
BENCHMARK(BM_MuParserCompile)->DenseRange(0, kCaseCount - 1);

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Evaluations per second of one round. Each result goes to its own place in a small array
// instead of into a running sum: a sum carried from one run to the next is a chain of dependent
// additions, spilled to memory around the call, that costs both engines the same fixed time per
// run and would hide the difference between them.
template <class F>
double Round(F&& evaluate) {
  constexpr std::size_t kRuns = 1000000;
  double results[64] = {};
  const double start = ThreadSeconds();
  for (std::size_t i = 0; i < kRuns; ++i) results[i & 63] = evaluate(i);
  const double seconds = ThreadSeconds() - start;
  benchmark::DoNotOptimize(results);
  return static_cast<double>(kRuns) / seconds;
}

void PrintComparison() {
  std::printf("\n%-10s %16s %16s %8s  (evaluations per second, same formulas, same run)\n", "formula",
              "compiled_formula", "muparser", "ratio");
  double product = 1;
  for (const Case& c : kCases) {
    const auto formula = CompileFormula<double, void>(c.Text, kOffsets, {});
    MuFormula mu(c.Text);
    double ours = 0, theirs = 0;
    for (int round = 0; round < 7; ++round) {
      ours = std::max(ours, Round([&](std::size_t i) { return (*formula)(nullptr, kInputs.Set(i)); }));
      theirs = std::max(theirs, Round([&](std::size_t i) {
                          const double* in = kInputs.Set(i);
                          for (int k = 0; k < 6; ++k) mu.Vars[k] = in[k];
                          return mu.Parser.Eval();
                        }));
    }
    // Both engines must agree on the value before their speed means anything.
    for (int k = 0; k < 6; ++k) mu.Vars[k] = kInputs.Set(3)[k];
    const double a = (*formula)(nullptr, kInputs.Set(3)), b = mu.Parser.Eval();
    const bool agree = std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
    std::printf("%-10s %16.0f %16.0f %8.2f%s\n", c.Name, ours, theirs, ours / theirs, agree ? "" : "  VALUES DIFFER");
    product *= ours / theirs;
  }
  std::printf("geometric mean ratio: %.2f\n", std::pow(product, 1.0 / kCaseCount));
  // The biome formulas hold a smooth minimum or maximum: two calls of the C library's pow that
  // both engines make alike (the language asks for pow, and its results must not change). The
  // smooth function alone bounds what any engine reaches on them.
  double smooth = 0;
  for (int round = 0; round < 7; ++round)
    smooth = std::max(smooth, Round([](std::size_t i) {
                        const double* in = kInputs.Set(i);
                        return SmoothMax(in[0], in[1]);
                      }));
  std::printf("smoothmax alone (two pow calls): %.0f per second\n", smooth);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintComparison();
  return 0;
}
