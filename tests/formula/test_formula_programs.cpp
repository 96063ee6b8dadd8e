// Step programs of compiled formulas (slots, handlers, MaxStackIndex, merged calls), built-in
// functions with the per-thread random generator, domain calls and the argument parsers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/math.h"
#include "content/modelvariation.h"
#include "formula_test_util.h"

namespace {

using Ops = UFormula::Operands_t;
using Step = std::pair<UFormula::StepHandler_t, Ops>;

thread_local int g_Calls = 0;

unsigned long Identity(QuestNpcChange_t::Context_t*, const std::tuple<unsigned long>& a) {
  ++g_Calls;
  return std::get<0>(a);
}
unsigned long Other(QuestNpcChange_t::Context_t*, const std::tuple<unsigned long>& a) {
  ++g_Calls;
  return std::get<0>(a) + 100;
}
unsigned long Throwing(QuestNpcChange_t::Context_t*, const std::tuple<unsigned long>&) {
  throw std::runtime_error("domain failure");
}

// "v<n>" and "w<n>" are two functions of one argument; "throw" throws at evaluation.
UFormula::DomainCall_t Handler(const std::string& text) {
  if (text == "throw") return {{0}, &Throwing};
  if (text.size() > 1 && (text[0] == 'v' || text[0] == 'w')) {
    const auto args = LoadArgsFromString<unsigned long>(text.substr(1));
    if (args.first == 1) return {args.second, text[0] == 'v' ? &Identity : &Other};
  }
  return {{0}, nullptr};
}

std::unique_ptr<UFormula> U(const std::string& text, const FormulaDataOffsets_t& offsets = {}) {
  return Compile<UFormula>(text, offsets, Handler);
}

TEST(FormulaPrograms, WorkedExamples) {
  const auto Min = reinterpret_cast<unsigned long>(&UFormula::Min);
  const unsigned long minus5 = 0UL - 5;
  struct Case {
    const char* Text;
    std::vector<Step> Steps;
    unsigned long MaxStackIndex;
  } cases[] = {
      {"2 + 3 * 4", {{&UFormula::StoreImmediate, {0, 0, 0, 14}}}, 0},
      {"7", {{&UFormula::StoreImmediate, {0, 0, 0, 7}}}, 0},
      {"((1 < 2) & !0 | ~5) - (-3)", {{&UFormula::StoreImmediate, {0, 0, 0, (1UL | ~5UL) - (0UL - 3)}}}, 0},
      {"{v1} * 2 + 1",
       {{&UFormula::Call, {0, 0, 0, 0}},
        {&UFormula::MulStackAndImmediate, {0, 0, 0, 2}},
        {&UFormula::AddStackAndImmediate, {0, 0, 0, 1}}},
       0},
      {"{v1} - {v2}",
       {{&UFormula::Call, {0, 0, 0, 0}}, {&UFormula::Call, {1, 1, 0, 0}}, {&UFormula::SubStackAndStack, {0, 0, 1, 0}}},
       1},
      {"min(5, {v1} - {v2})",
       {{&UFormula::StoreImmediate, {0, 0, 0, 5}},
        {&UFormula::Call, {1, 0, 0, 0}},
        {&UFormula::Call, {2, 1, 0, 0}},
        {&UFormula::SubStackAndStack, {1, 1, 2, 0}},
        {&UFormula::CallFunction, {0, Min, 0, 0}}},
       2},
      {"{x} + {v1} * 2",
       {{&UFormula::Call, {0, 0, 0, 0}},
        {&UFormula::MulStackAndImmediate, {0, 0, 0, 2}},
        {&UFormula::AddStackAndData, {0, 0, 3, 0}}},
       0},
      {"{x} - {v1} * 2",
       {{&UFormula::Call, {0, 0, 0, 0}},
        {&UFormula::MulStackAndImmediate, {0, 0, 0, 2}},
        {&UFormula::SubDataAndStack, {0, 3, 0, 0}}},
       0},
      {"6 - {x}", {{&UFormula::SubImmediateAndData, {0, 3, 0, 6}}}, 0},
      {"{x} - 6", {{&UFormula::SubDataAndImmediate, {0, 3, 0, 6}}}, 0},
      {"6 + {x}", {{&UFormula::AddDataAndImmediate, {0, 3, 0, 6}}}, 0},
      {"6 - {v1}", {{&UFormula::Call, {0, 0, 0, 0}}, {&UFormula::SubImmediateAndStack, {0, 0, 0, 6}}}, 0},
      {"6 * {v1}", {{&UFormula::Call, {0, 0, 0, 0}}, {&UFormula::MulStackAndImmediate, {0, 0, 0, 6}}}, 0},
      {"-{v1}", {{&UFormula::Call, {0, 0, 0, 0}}, {&UFormula::InvStack, {0, 0, 0, 0}}}, 0},
      {"-5", {{&UFormula::StoreImmediate, {0, 0, 0, minus5}}}, 0},
      {"{x}", {{&UFormula::StoreData, {0, 3, 0, 0}}}, 0},
      {"!{x}", {{&UFormula::StoreData, {0, 3, 0, 0}}, {&UFormula::NegStack, {0, 0, 0, 0}}}, 0},
      {"min(1, 2)",
       {{&UFormula::StoreImmediate, {0, 0, 0, 1}},
        {&UFormula::StoreImmediate, {1, 0, 0, 2}},
        {&UFormula::CallFunction, {0, Min, 0, 0}}},
       1},
      {"rand()", {{&UFormula::CallFunction, {0, reinterpret_cast<unsigned long>(&UFormula::Rand0), 0, 0}}}, 0},
      {"1 + rand()",
       {{&UFormula::CallFunction, {0, reinterpret_cast<unsigned long>(&UFormula::Rand0), 0, 0}},
        {&UFormula::AddStackAndImmediate, {0, 0, 0, 1}}},
       0},
      {"min(2 + 3, {x})",
       {{&UFormula::StoreImmediate, {0, 0, 0, 5}}, {&UFormula::StoreData, {1, 3, 0, 0}},
        {&UFormula::CallFunction, {0, Min, 0, 0}}},
       1},
      {"{v1} * 0", {{&UFormula::Call, {0, 0, 0, 0}}, {&UFormula::MulStackAndImmediate, {0, 0, 0, 0}}}, 0},
      // Equal calls run once: the first result is kept in a new top slot.
      {"{v1} + {v1}",
       {{&UFormula::Call, {0, 0, 0, 0}},
        {&UFormula::CopyStack, {2, 0, 0, 0}},
        {&UFormula::CopyStack, {1, 2, 0, 0}},
        {&UFormula::AddStackAndStack, {0, 0, 1, 0}}},
       2},
      {"{v1} + {v 1} - {v1}",  // same record written differently; the right chain nests
       {{&UFormula::Call, {0, 0, 0, 0}},
        {&UFormula::CopyStack, {3, 0, 0, 0}},
        {&UFormula::CopyStack, {1, 3, 0, 0}},
        {&UFormula::CopyStack, {2, 3, 0, 0}},
        {&UFormula::SubStackAndStack, {1, 1, 2, 0}},
        {&UFormula::AddStackAndStack, {0, 0, 1, 0}}},
       3},
  };
  for (const auto& c : cases) {
    auto f = U(c.Text, {{"x", 3}});
    ASSERT_TRUE(f) << c.Text;
    EXPECT_EQ(f->Steps, c.Steps) << c.Text;
    EXPECT_EQ(f->MaxStackIndex, c.MaxStackIndex) << c.Text;
  }
}

TEST(FormulaPrograms, MergedCallsRunOncePerEvaluation) {
  struct Case {
    const char* Text;
    int Calls;
    unsigned long Value;
    unsigned long ExtraSlots;  // over the same formula with distinct calls
  } cases[] = {
      {"{v1} + {v1}", 1, 2, 1},
      {"{v1} + {v1} + {v1}", 1, 3, 1},
      {"{v1} * {v2} + {v1} * {v2}", 2, 4, 2},
      {"{v1} + {v2}", 2, 3, 0},
      {"{v1} + {w1}", 2, 102, 0},  // equal arguments, other function
      {"{v1} + {v01}", 1, 2, 1},   // equal records from different texts
      {"rand() + rand()", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto f = U(c.Text);
    ASSERT_TRUE(f) << c.Text;
    g_Calls = 0;
    const unsigned long value = (*f)(nullptr, nullptr);
    EXPECT_EQ(g_Calls, c.Calls) << c.Text;
    if (c.Calls) {
      EXPECT_EQ(value, c.Value) << c.Text;
    }
    int callSteps = 0;
    for (const auto& s : f->Steps) callSteps += s.first == &UFormula::Call;
    EXPECT_EQ(callSteps, c.Calls) << c.Text;
    EXPECT_LE(c.ExtraSlots, f->MaxStackIndex) << c.Text;
  }
  // Calls keeps every record, also those no step names any more.
  EXPECT_EQ(U("{v1} + {v1} + {v1}")->Calls.size(), 3u);
}

TEST(FormulaPrograms, LargeStacksUseTheHeapAndSurviveThrowingCalls) {
  // Right-nested chains need one slot per level.
  std::string chain15 = "{v1}", chain16 = "{v1}";
  for (int i = 2; i <= 16; ++i) chain15 = "{v" + std::to_string(i) + "} - (" + chain15 + ")";
  chain16 = "{v17} - (" + chain15 + ")";
  auto f15 = U(chain15);
  auto f16 = U(chain16);
  ASSERT_TRUE(f15 && f16);
  EXPECT_EQ(f15->MaxStackIndex, 15u);
  EXPECT_EQ(f16->MaxStackIndex, 16u);
  // 16 - (15 - (14 - ... (2 - 1))) = 8 ; 17 - 8 = 9
  EXPECT_EQ((*f15)(nullptr, nullptr), 8u);
  EXPECT_EQ((*f16)(nullptr, nullptr), 9u);
  auto throwing = U("{v17} - (" + chain15 + " - {throw})");
  ASSERT_TRUE(throwing);
  EXPECT_GE(throwing->MaxStackIndex, 16u);
  EXPECT_THROW((*throwing)(nullptr, nullptr), std::runtime_error);  // the heap stack is freed (LeakSanitizer)
  // A left-nested chain stays in slots 0 and 1.
  EXPECT_EQ(U("{v1}-{v2}-{v3}-{v4}-{v5}-{v6}-{v7}")->MaxStackIndex, 1u);
}

TEST(FormulaPrograms, DomainHandlerOrderAndRefusal) {
  std::vector<std::string> asked;
  auto handler = [&](const std::string& text) -> UFormula::DomainCall_t {
    asked.push_back(text);
    return Handler(text);
  };
  EXPECT_FALSE(Compile<UFormula>("{v1} + {bad} + {v3}", {}, handler));
  EXPECT_EQ(asked, (std::vector<std::string>{"v1", "bad"}));
  asked.clear();
  EXPECT_FALSE(Compile<UFormula>("{v1} + {v2} +", {}, handler));  // the tree fails after every call was asked
  EXPECT_EQ(asked, (std::vector<std::string>{"v1", "v2"}));
  auto throwingHandler = [](const std::string&) -> UFormula::DomainCall_t { throw std::logic_error("handler"); };
  EXPECT_THROW(Compile<UFormula>("{a}", {}, throwingHandler), std::logic_error);
}

TEST(FormulaPrograms, ContextReachesDomainFunctions) {
  auto handler = [](const std::string&) -> DFormula::DomainCall_t {
    return {{0, "damage"}, [](Buff::Context_t* c, const std::tuple<unsigned long, std::string>&) {
              c->m_Cleared = true;
              return c->m_Damage;
            }};
  };
  auto f = CompileFormula<double, Buff::Context_t, unsigned long, std::string>("{incoming} * 0.5", {}, handler);
  ASSERT_TRUE(f);
  Buff::Context_t context;
  context.m_Damage = 80;
  EXPECT_DOUBLE_EQ((*f)(&context, nullptr), 40.0);
  EXPECT_TRUE(context.m_Cleared);
  // The plain-function form; a null function gives an empty handler.
  DFormula::DomainCall_t (*none)(const std::string&) = nullptr;
  EXPECT_TRUE((CompileFormula<double, Buff::Context_t, unsigned long, std::string>("2 * 3", {}, none)));
  EXPECT_THROW((CompileFormula<double, Buff::Context_t, unsigned long, std::string>("{x}", {}, none)),
               std::bad_function_call);
  // The terrain-effect kind: "Distance" is its one data name and no text is a function.
  auto refuseAll = [](const std::string&) -> VFormula::DomainCall_t { return {{}, nullptr}; };
  const FormulaDataOffsets_t distance{{"Distance", 0}};
  auto g = CompileFormula<double, void>("{Distance} * {Distance}", distance, refuseAll);
  ASSERT_TRUE(g);
  const double d = 3;
  EXPECT_DOUBLE_EQ((*g)(nullptr, &d), 9.0);
  EXPECT_FALSE((CompileFormula<double, void>("{distance}", distance, refuseAll)));
}

template <class F>
std::vector<typename std::tuple_element<3, typename F::Operands_t>::type> FreshThreadRuns(const std::string& text, int runs) {
  std::vector<typename std::tuple_element<3, typename F::Operands_t>::type> values;
  std::thread([&] {
    auto f = Compile<F>(text);
    for (int i = 0; i < runs; ++i) values.push_back((*f)(nullptr, nullptr));
  }).join();
  return values;
}

TEST(FormulaRandom, SequencesOfAFreshThread) {
  EXPECT_EQ(FreshThreadRuns<UFormula>("rand()", 1), std::vector<unsigned long>{12345});
  EXPECT_EQ(FreshThreadRuns<DFormula>("rand()", 1), std::vector<double>{12345 * 0x1p-64});
  EXPECT_EQ(FreshThreadRuns<UFormula>("rand(0, 9)", 4), (std::vector<unsigned long>{0, 0, 9, 4}));
  EXPECT_EQ(FreshThreadRuns<UFormula>("rand(1, 6)", 4), (std::vector<unsigned long>{1, 1, 6, 3}));
  EXPECT_EQ(FreshThreadRuns<DFormula>("rand(5, 10)", 1), std::vector<double>{5.0000000000000036});
  EXPECT_EQ(FreshThreadRuns<DFormula>("rand(10, 5)", 1), std::vector<double>{9.999999999999996});
  EXPECT_EQ(FreshThreadRuns<UFormula>("rand(5, 2)", 1), std::vector<unsigned long>{12349});
  EXPECT_EQ(FreshThreadRuns<UFormula>("rand(7, 6)", 1), std::vector<unsigned long>{7 + 12345});
  // rand(5, 5) still draws: the next rand() is the second value of the sequence.
  const auto second = FreshThreadRuns<UFormula>("rand()", 2)[1];
  EXPECT_EQ(FreshThreadRuns<UFormula>("rand(5, 5) * 0 + rand()", 1), std::vector<unsigned long>{second});
  EXPECT_EQ(FreshThreadRuns<UFormula>("rand(5, 5)", 1), std::vector<unsigned long>{5});
  // Two random calls in one formula are two draws, in step order.
  EXPECT_EQ(FreshThreadRuns<UFormula>("rand() - rand()", 1), std::vector<unsigned long>{12345 - second});
  // Every thread repeats the same sequence.
  EXPECT_EQ(FreshThreadRuns<UFormula>("rand(1, 1000000)", 50), FreshThreadRuns<UFormula>("rand(1, 1000000)", 50));
  // The whole range of values stays inside the bounds.
  for (unsigned long v : FreshThreadRuns<UFormula>("rand(3, 5)", 300)) {
    EXPECT_GE(v, 3u);
    EXPECT_LE(v, 5u);
  }
  for (double v : FreshThreadRuns<DFormula>("rand()", 300)) {
    EXPECT_GE(v, 0.0);
    EXPECT_LT(v, 1.0);
  }
}

TEST(FormulaRandom, BuiltInNamesAndCounts) {
  EXPECT_EQ(UFormula::GetFunction("min", 2), &UFormula::Min);
  EXPECT_EQ(UFormula::GetFunction("smoothmin", 3), &UFormula::SmoothMinEx);
  EXPECT_EQ(UFormula::GetFunction("smoothmax", 2), &UFormula::SmoothMax);
  EXPECT_EQ(UFormula::GetFunction("rand", 0), &UFormula::Rand0);
  EXPECT_EQ(UFormula::GetFunction("rand", 1), nullptr);
  EXPECT_EQ(UFormula::GetFunction("Min", 2), nullptr);
  EXPECT_EQ(UFormula::GetFunction("mi", 2), nullptr);
  EXPECT_EQ(UFormula::GetFunction("lerp", 2), nullptr);
  const double max0 = 0.0, maxNeg = -0.0;
  const double args[2] = {max0, maxNeg};
  EXPECT_FALSE(std::signbit(DFormula::Max(args)));
  const double args2[2] = {maxNeg, max0};
  EXPECT_TRUE(std::signbit(DFormula::Max(args2)));
}

TEST(FormulaArguments, Parsers) {
  using P2 = std::pair<unsigned long, std::tuple<long, long>>;
  struct Case {
    const char* Text;
    P2 Expected;
  } twoIntegers[] = {
      {"5,7", {2, {5, 7}}},       {"(5,7)", {2, {5, 7}}},      {"(5,7", {2, {5, 7}}},
      {"5,7)", {2, {5, 7}}},      {"(  5 , -7 )", {2, {5, -7}}}, {"5xyz,7", {2, {5, 7}}},
      {"5,,7", {1, {5, 0}}},      {"5", {1, {5, 0}}},          {"(5)", {1, {5, 0}}},
      {")", {0, {0, 0}}},         {"()", {0, {0, 0}}},         {"a,5", {0, {0, 0}}},
      {"+5", {1, {5, 0}}},        {"", {0, {0, 0}}},           {"(,5)", {0, {0, 0}}},
      {"99999999999999999999,1", {2, {9223372036854775807L, 1}}},
  };
  for (const auto& c : twoIntegers) EXPECT_EQ((LoadArgsFromStringEx<char, long, long>(c.Text)), c.Expected) << c.Text;

  using P1 = std::pair<unsigned long, std::tuple<long>>;
  EXPECT_EQ((LoadArgsFromStringEx<char, long>("0x1F")), (P1{1, {0}}));
  EXPECT_EQ((LoadArgsFromStringEx<char, long>("\t12")), (P1{1, {12}}));
  EXPECT_EQ((LoadArgsFromStringEx<char, long>("((12")), (P1{0, {0}}));
  using PU = std::pair<unsigned long, std::tuple<unsigned long>>;
  EXPECT_EQ(LoadArgsFromString<unsigned long>("-1"), (PU{1, {18446744073709551615UL}}));
  EXPECT_EQ(LoadArgsFromString<unsigned long>("(42)"), (PU{1, {42}}));

  using PS = std::pair<unsigned long, std::tuple<std::string, std::string>>;
  struct SCase {
    const char* Text;
    PS Expected;
  } strings[] = {
      {"('a,b', \"c\")", {2, {"a,b", "c"}}},
      {"'it\\'s'", {1, {"it's", ""}}},
      {"word", {0, {"", ""}}},
      {"'never closed", {0, {"", ""}}},
      {"\"say 'hi'\"", {1, {"say ", ""}}},  // a double-quoted string ends at a single quote
      {"'', 'x'", {2, {"", "x"}}},
      {"'a\\\\b'", {1, {"a\\b", ""}}},
      {"'a\\", {0, {"", ""}}},
  };
  for (const auto& c : strings)
    EXPECT_EQ((LoadArgsFromStringEx<char, std::string, std::string>(c.Text)), c.Expected) << c.Text;

  using P5 = std::pair<unsigned long, std::tuple<std::string, long, long, long, long>>;
  EXPECT_EQ((LoadArgsFromStringEx<char, std::string, long, long, long, long>("('Door', 1, 2, -3, 4)")),
            (P5{5, {"Door", 1, 2, -3, 4}}));
  EXPECT_EQ((LoadArgsFromStringEx<char, std::string, long, long, long, long>("('Door', 1, 2)")),
            (P5{3, {"Door", 1, 2, 0, 0}}));

  std::string text = "'abc' rest";
  std::string value;
  EXPECT_TRUE(LoadArgFromString(text, value));
  EXPECT_EQ(value, "abc");
  EXPECT_EQ(text, " rest");
  text = "x";
  long number = 9;
  EXPECT_FALSE(LoadArgFromString(text, number));
  EXPECT_EQ(number, 0);
  EXPECT_EQ(text, "x");
}

}  // namespace

namespace {

// The model-variation kind of formula: four integer arguments in two vectors and a name.
using MFormula = CompiledFormula<unsigned long, const ModelVariationSlot::Context_t, unsigned long, std::string,
                                 VECTOR2<long, long>, VECTOR2<long, long>>;
using MArgs = std::tuple<unsigned long, std::string, VECTOR2<long, long>, VECTOR2<long, long>>;
thread_local int g_ModelCalls = 0;

MFormula::DomainCall_t ModelHandler(const std::string& text) {
  auto count = [](const ModelVariationSlot::Context_t*, const MArgs& a) {
    ++g_ModelCalls;
    return static_cast<unsigned long>(std::get<2>(a).x + std::get<2>(a).z + std::get<3>(a).x + std::get<3>(a).z);
  };
  if (text.rfind("Side", 0) == 0) {
    const auto [n, v] = LoadArgsFromStringEx<char, long, long, long, long>(text.substr(4));
    if (n != 4) return {{}, nullptr};
    return {MArgs{1, "", {std::get<0>(v), std::get<1>(v)}, {std::get<2>(v), std::get<3>(v)}}, count};
  }
  if (text.rfind("Model", 0) == 0) {
    const auto [n, v] = LoadArgsFromStringEx<char, std::string, long, long, long, long>(text.substr(5));
    if (n < 1) return {{}, nullptr};
    if (n < 5) return {MArgs{2, std::get<0>(v), {-1, -1}, {-1, -1}}, count};
    return {MArgs{2, std::get<0>(v), {std::get<1>(v), std::get<2>(v)}, {std::get<3>(v), std::get<4>(v)}}, count};
  }
  return {{}, nullptr};
}

TEST(FormulaPrograms, RecordsWithVectorsMergeOnlyWhenEqual) {
  struct Case {
    const char* Text;
    int Calls;
    unsigned long Value;
  } cases[] = {
      {"{Side(1,2,3,4)} + {Side(1, 2, 3, 4)}", 1, 20},
      {"{Side(1,2,3,4)} + {Side(1,2,3,5)}", 2, 21},
      {"{Side(1,2,3,4)} + {Side(2,1,3,4)}", 2, 20},
      {"{Model('Door')} + {Model(\"Door\")}", 1, 0UL - 8},
      {"{Model('Door')} + {Model('door')}", 2, 0UL - 8},
      {"{Model('Door', 1, 1, 1, 1)} * 2", 1, 8},
  };
  for (const auto& c : cases) {
    auto f = CompileFormula<unsigned long, const ModelVariationSlot::Context_t, unsigned long, std::string,
                            VECTOR2<long, long>, VECTOR2<long, long>>(c.Text, {}, ModelHandler);
    ASSERT_TRUE(f) << c.Text;
    g_ModelCalls = 0;
    EXPECT_EQ((*f)(nullptr, nullptr), c.Value) << c.Text;
    EXPECT_EQ(g_ModelCalls, c.Calls) << c.Text;
  }
}

}  // namespace
