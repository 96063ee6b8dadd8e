// Operations, folding and the run loop: the value tables of both result types, and the property
// that every fold gives exactly what its step handlers compute.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "formula_test_util.h"

namespace {

constexpr unsigned long kMax = std::numeric_limits<unsigned long>::max();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct UCase {
  const char* Text;
  unsigned long Expected;
};
struct DCase {
  const char* Text;
  double Expected;
};

TEST(FormulaValues, UnsignedResults) {
  const UCase cases[] = {
      {"0 - 1", kMax},
      {"-1", kMax},
      {"(0 - 1) < 5", 0},
      {"~0", kMax},
      {"!0", 1},
      {"!7", 0},
      {"~(1 < 2)", kMax - 1},
      {"6 & 3", 2},
      {"2 & 1", 0},
      {"6 | 3", 7},
      {"7 / 2", 3},
      {"7 % 3", 1},
      {"2 ^ 10", 1024},
      {"0 ^ 0", 1},
      {"2 ^ 63", 9223372036854775808UL},
      {"3 ^ 40", 12157665459056928768UL},  // above 2^63: exact in double, converted without loss
      {"2 ^ 64", kMax},                    // out of range: saturates
      {"10 ^ 30", kMax},
      {"7 / 0", 0},                        // no trap
      {"7 % 0", 0},
      {"18446744073709551615 * 2", kMax - 1},
      {"99999999999999999999999", kMax},   // literal saturates
      {"1.5", 1},
      {"1e3", 1},
      {"0x10", 0},
      {"2x", 2},
      {"1e-5", static_cast<unsigned long>(-4)},  // the literal 1e, minus 5
      {"abs(3-5)", kMax - 1},
      {"min(0 - 1, 5)", 5},
      {"max(0 - 1, 5)", kMax},
      {"lerp(20, 10, 1)", 10},
      {"lerp(10, 20, 3)", 40},
      {"smoothmax(1, 2)", 1},
      {"smoothmin(1, 2)", 1},
      {"smoothmax(3, 3)", 3},
      {"smoothmax(0, 10)", 10},
      {"smoothmin(200, 300)", 0},  // 0/0 inside: NaN converts to 0
      {"smoothmax(1, 2, 0)", 1},
      {"2 * 3 / 4", 0},
      {"2 * 3 % 4", 6},
      {"1 = 1", 1},
      {"2 <= 1", 0},
      {"2 >= 2", 1},
  };
  for (const auto& c : cases) {
    auto f = Compile<UFormula>(c.Text);
    ASSERT_TRUE(f) << c.Text;
    EXPECT_EQ((*f)(nullptr, nullptr), c.Expected) << c.Text;
  }
}

TEST(FormulaValues, DoubleResults) {
  const DCase cases[] = {
      {"~5", 0.0},
      {"~0", 1.0},
      {"6 & 3", 1.0},
      {"0.5 | 0", 1.0},
      {"0 | 0", 0.0},
      {"4 & 3", 1.0},
      {"7 % 2", 1.0},
      {"1 / 0", kInf},
      {"-1 / 0", -kInf},
      {"0 / 0", kNaN},
      {"5 % 0", kNaN},
      {"-7 % 3", -1.0},
      {"0 = -0", 1.0},
      {"-0", -0.0},
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {"0x10", 16.0},
      {".25", 0.25},
      {"1e-5", -4.0},
      {"abs(3-5)", 2.0},
      {"abs(-0)", 0.0},
      {"min(0/0, 1)", kNaN},
      {"min(1, 0/0)", 1.0},
      {"max(0, -0)", 0.0},
      {"max(-0, 0)", -0.0},
      {"lerp(10, 20, 0.25)", 12.5},
      {"lerp(10, 20, 1.5)", 25.0},
      {"smoothmax(3, 7, 0)", 5.0},
      {"smoothmax(141, 0)", kInf},
      {"smoothmax(142, 0)", kNaN},
      {"smoothmin(200, 300)", kNaN},
      {"-2 ^ 2", 4.0},
      {"2 ^ 3 ^ 2", 64.0},
      {"(-8) ^ 0.5", kNaN},
      {"(0/0) ^ 0", 1.0},
      {"0/0 < 1", 0.0},
      {"0/0 <= 1", 0.0},
      {"0/0 > 1", 0.0},
      {"0/0 >= 1", 0.0},
      {"0/0 = 0/0", 0.0},
      {"(0/0) & 1", 1.0},
      {"(0/0) | 0", 1.0},
      {"!(0/0)", 0.0},
      {"2 * 3 % 4", 6.0},
  };
  for (const auto& c : cases) {
    auto f = Compile<DFormula>(c.Text);
    ASSERT_TRUE(f) << c.Text;
    EXPECT_PRED2(SameValue, (*f)(nullptr, nullptr), c.Expected) << c.Text;
  }
  auto f = Compile<DFormula>("smoothmax(1, 2)");
  EXPECT_NEAR((*f)(nullptr, nullptr), 1.99331, 1e-5);
  f = Compile<DFormula>("smoothmin(1, 2)");
  EXPECT_NEAR((*f)(nullptr, nullptr), 1.00669, 1e-5);
  f = Compile<DFormula>("smoothmax(140, 0)");
  EXPECT_NEAR((*f)(nullptr, nullptr), 140.0, 1e-9);
}

// The same values must come out whether constants folded or the steps computed them at run time.
TEST(FormulaValues, FoldedAndComputedAgree) {
  const char* texts[] = {"{a} - {b}", "{a} / {b}", "{a} % {b}", "{a} ^ {b}", "{a} & {b}", "{a} | {b}",
                         "{a} = {b}", "{a} < {b}", "-{a}", "!{a}", "~{a}", "{a} <= {b}", "{a} >= {b}"};
  const std::pair<unsigned long, unsigned long> operands[] = {{7, 0}, {0, 1}, {2, 64}, {kMax, 3}, {5, 5}, {3, 40}};
  for (const char* text : texts)
    for (const auto& [a, b] : operands) {
      std::string constant = text;
      constant.replace(constant.find("{a}"), 3, std::to_string(a));
      if (constant.find("{b}") != std::string::npos) constant.replace(constant.find("{b}"), 3, std::to_string(b));
      auto folded = Compile<UFormula>(constant);
      auto computed = Compile<UFormula>(text, {{"a", 0}, {"b", 1}});
      ASSERT_TRUE(folded && computed) << text;
      ASSERT_EQ(folded->Steps.size(), 1u) << constant;
      const unsigned long data[2] = {a, b};
      EXPECT_EQ((*folded)(nullptr, nullptr), (*computed)(nullptr, data)) << constant;
    }
}

template <class F>
using Value = typename std::tuple_element<3, typename F::Operands_t>::type;

// Every handler of every binary row, and the unary rows, against the row's fold function.
template <class F>
void CheckFoldsAgainstSteps(const std::vector<Value<F>>& samples) {
  using R = Value<F>;
  std::mt19937_64 random(12345);
  auto pick = [&] { return samples[random() % samples.size()]; };
  for (int round = 0; round < 400; ++round) {
    const R a = pick(), b = pick();
    R data[4] = {R(0), a, b, R(0)};
    R stack[4];
    const typename F::Args_t args{data, nullptr, stack, nullptr};
    auto run = [&](typename F::StepHandler_t h, unsigned long e1, unsigned long e2, R e3) {
      stack[1] = a;
      stack[2] = b;
      stack[0] = R(0);
      h(typename F::Operands_t{0, e1, e2, e3}, args);
      return stack[0];
    };
    for (int r = 0; r < 13; ++r) {
      const auto& row = F::BinaryTable()[r];
      const R expected = std::get<1>(row)(a, b);
      const bool commutative = std::get<6>(row) == std::get<8>(row);
      SCOPED_TRACE(testing::Message() << "row " << r << " a=" << a << " b=" << b);
      EXPECT_PRED2(SameValue, run(std::get<2>(row), 2, 0, a), commutative ? std::get<1>(row)(b, a) : expected);
      EXPECT_PRED2(SameValue, run(std::get<3>(row), 2, 0, a), commutative ? std::get<1>(row)(b, a) : expected);
      EXPECT_PRED2(SameValue, run(std::get<4>(row), 1, 0, b), expected);
      EXPECT_PRED2(SameValue, run(std::get<5>(row), 1, 2, R(0)), expected);
      if (commutative)
        EXPECT_PRED2(SameValue, run(std::get<6>(row), 2, 1, R(0)), std::get<1>(row)(b, a));
      else
        EXPECT_PRED2(SameValue, run(std::get<6>(row), 1, 2, R(0)), expected);
      EXPECT_PRED2(SameValue, run(std::get<7>(row), 1, 0, b), expected);
      EXPECT_PRED2(SameValue, run(std::get<8>(row), 1, 2, R(0)), expected);
      EXPECT_PRED2(SameValue, run(std::get<9>(row), 1, 2, R(0)), expected);
    }
    for (int r = 0; r < 3; ++r) {
      const auto& row = F::UnaryTable()[r];
      EXPECT_PRED2(SameValue, run(std::get<2>(row), 1, 0, R(0)), std::get<1>(row)(a)) << "unary row " << r;
    }
  }
}

TEST(FormulaFolding, EveryFoldEqualsItsSteps) {
  std::mt19937_64 random(99);
  std::vector<unsigned long> u = {0, 1, 2, 3, 7, 64, kMax, kMax - 1, 1UL << 63, 1UL << 32};
  for (int i = 0; i < 20; ++i) u.push_back(random());
  CheckFoldsAgainstSteps<UFormula>(u);
  std::vector<double> d = {0.0, -0.0, 1.0, -1.0, 2.5, -7.0, 3.0, 1e308, -1e-308, kInf, -kInf, kNaN, 0.5};
  for (int i = 0; i < 20; ++i) d.push_back(std::uniform_real_distribution<double>(-1e6, 1e6)(random));
  CheckFoldsAgainstSteps<DFormula>(d);
}

TEST(FormulaRun, HandAssembledProgram) {
  UFormula f;
  f.MaxStackIndex = 1;
  f.Steps = {{&UFormula::StoreData, {1, 1, 0, 0}},
             {&UFormula::AddDataAndImmediate, {0, 0, 0, 10}},
             {&UFormula::MulStackAndStack, {0, 0, 1, 0}}};
  const unsigned long data[2] = {5, 7};
  EXPECT_EQ(f(nullptr, data), 105u);
}

TEST(FormulaRun, HandlerNamesReadTheirOperandsInOrder) {
  const unsigned long data[1] = {5};
  struct Case {
    const char* Text;
    UFormula::StepHandler_t Handler;
    unsigned long Expected;
  } cases[] = {
      {"20 - {x}", &UFormula::SubImmediateAndData, 15},
      {"{x} - 2", &UFormula::SubDataAndImmediate, 3},
      {"20 + {x}", &UFormula::AddDataAndImmediate, 25},
      {"{x} + 20", &UFormula::AddDataAndImmediate, 25},
      {"1 < {x}", &UFormula::LessImmediateAndData, 1},
      {"{x} > 1", &UFormula::GreaterDataAndImmediate, 1},
      {"{x} <= 4", &UFormula::LEQDataAndImmediate, 0},
      {"9 >= {x}", &UFormula::GEQImmediateAndData, 1},
      {"{x} - {x}", &UFormula::SubDataAndData, 0},
  };
  for (const auto& c : cases) {
    auto f = Compile<UFormula>(c.Text, {{"x", 0}});
    ASSERT_TRUE(f) << c.Text;
    ASSERT_EQ(f->Steps.size(), 1u) << c.Text;
    EXPECT_EQ(f->Steps[0].first, c.Handler) << c.Text;
    EXPECT_EQ((*f)(nullptr, data), c.Expected) << c.Text;
  }
}

}  // namespace
