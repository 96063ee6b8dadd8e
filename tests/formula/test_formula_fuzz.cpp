// Random formula texts: compiling never crashes, every accepted program only names slots, data
// offsets and call records that exist (ASan checks the runs as well), and a run gives exactly what
// calling each step's handler in turn gives.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "formula_test_util.h"

namespace {

enum Use { None = 0, DataSlot = 1, StackSlot = 2 };

// Which of elements 1 and 2 a handler reads from the data array or the value stack.
template <class F>
std::map<typename F::StepHandler_t, std::pair<Use, Use>> OperandUse() {
  std::map<typename F::StepHandler_t, std::pair<Use, Use>> use;
  for (int r = 0; r < 13; ++r) {
    const auto& row = F::BinaryTable()[r];
    use[std::get<2>(row)] = {DataSlot, None};
    use[std::get<3>(row)] = {StackSlot, None};
    use[std::get<4>(row)] = {DataSlot, None};
    use[std::get<5>(row)] = {DataSlot, DataSlot};
    use[std::get<6>(row)] = {DataSlot, StackSlot};
    use[std::get<7>(row)] = {StackSlot, None};
    use[std::get<8>(row)] = {StackSlot, DataSlot};  // also the commutative rows' DataAndStack entry
    use[std::get<9>(row)] = {StackSlot, StackSlot};
  }
  for (int r = 0; r < 3; ++r) use[std::get<2>(F::UnaryTable()[r])] = {StackSlot, None};
  use[&F::StoreImmediate] = {None, None};
  use[&F::StoreData] = {DataSlot, None};
  use[&F::CopyStack] = {StackSlot, None};
  return use;
}

template <class F>
void CheckProgram(const F& f, unsigned long dataCount, const std::string& text) {
  static const auto use = OperandUse<F>();
  ASSERT_FALSE(f.Steps.empty()) << text;
  for (const auto& [handler, operands] : f.Steps) {
    const unsigned long e0 = std::get<0>(operands), e1 = std::get<1>(operands), e2 = std::get<2>(operands);
    ASSERT_LE(e0, f.MaxStackIndex) << text;
    if (handler == &F::Call) {
      ASSERT_LT(e1, f.Calls.size()) << text;
      ASSERT_TRUE(f.Calls[e1].second) << text;
      continue;
    }
    if (handler == &F::CallFunction) {
      ASSERT_LE(e2, f.MaxStackIndex + 1) << text;
      continue;
    }
    const auto it = use.find(handler);
    ASSERT_NE(it, use.end()) << text;
    const auto check = [&](Use u, unsigned long e) {
      if (u == DataSlot) {
        ASSERT_LT(e, dataCount) << text;
      }
      if (u == StackSlot) {
        ASSERT_LE(e, f.MaxStackIndex) << text;
      }
    };
    check(it->second.first, e1);
    check(it->second.second, e2);
  }
}

// The run loop against the plain definition of a run: every handler called in order.
template <class F, class Ctx, class R>
void CheckRunEqualsHandlers(const F& f, Ctx* context, const R* data, const std::string& text) {
  std::vector<R> stack(f.MaxStackIndex + 1);
  const typename F::Args_t args{data, context, stack.data(), &f};
  CompiledFormulaHelper::RNG = 12345;
  for (const auto& [handler, operands] : f.Steps) handler(operands, args);
  CompiledFormulaHelper::RNG = 12345;
  const R run = f(context, data);
  EXPECT_PRED2(SameValue, run, stack[0]) << text;
}

const char* const kTokens[] = {
    "1", "2", "0", "7.5", "1e3", "0x1f", "x", "min", "max", "abs", "lerp", "smoothmin", "smoothmax", "rand",
    "Min", "(", ")", ")", "(", ",", ",", "+", "-", "-", "*", "/", "%", "^", "!", "~", "=", "<", "<=", ">", ">=",
    "&", "|", " ", " ", "{a}", "{b}", "{x}", "{", "}", "\\", "{a", "\x01", "\x02", "\x03", "\x04", "l0", "f1",
    "\t", "'", "\"", "_", "\xC3", "\xFF", "--", "()", "(1,2)",
};

DFormula::DomainCall_t FuzzHandler(const std::string& text) {
  if (text == "a" || text == "b")
    return {{text.size(), text}, [](Buff::Context_t*, const std::tuple<unsigned long, std::string>& t) {
              return static_cast<double>(std::get<1>(t)[0]);
            }};
  return {{0, ""}, nullptr};
}

UFormula::DomainCall_t FuzzHandlerU(const std::string& text) {
  if (text == "a" || text == "b")
    return {{static_cast<unsigned long>(text[0])},
            [](QuestNpcChange_t::Context_t*, const std::tuple<unsigned long>& t) { return std::get<0>(t); }};
  return {{0}, nullptr};
}

TEST(FormulaFuzz, RandomTextsNeverCrashAndStayInRange) {
  std::mt19937_64 random(20261216);
  const FormulaDataOffsets_t offsets{{"x", 1}};
  unsigned long accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    const int tokens = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < tokens; ++i) {
      if (random() % 16 == 0)
        text += static_cast<char>(random() % 256);
      else
        text += kTokens[random() % (sizeof(kTokens) / sizeof(kTokens[0]))];
    }
    auto d = Compile<DFormula>(text, offsets, FuzzHandler);
    auto u = Compile<UFormula>(text, offsets, FuzzHandlerU);
    EXPECT_EQ(static_cast<bool>(d), static_cast<bool>(u)) << text;  // the language does not depend on R
    if (d) {
      ++accepted;
      CheckProgram(*d, 2, text);
      const std::unique_ptr<double[]> data(new double[2]{3, 4});
      Buff::Context_t context;
      (*d)(&context, data.get());
      CheckRunEqualsHandlers(*d, &context, data.get(), text);
    }
    if (u) {
      CheckProgram(*u, 2, text);
      const std::unique_ptr<unsigned long[]> data(new unsigned long[2]{3, 4});
      (*u)(nullptr, data.get());
      CheckRunEqualsHandlers(*u, static_cast<QuestNpcChange_t::Context_t*>(nullptr), data.get(), text);
    }
  }
  EXPECT_GT(accepted, 300u);  // the generator reaches the accepting paths too
}

// Every operation between every kind of operand (constant, data, domain call, sub-expression,
// built-in call), alone and as the left or right side of a further operation, and nested deep
// enough to need a stack on the heap: the run form gives what the handlers give, whichever
// operand it takes from the register and whichever results it leaves unstored.
TEST(FormulaFuzz, RunFormEqualsHandlersOnEveryOperandShape) {
  const char* const operators[] = {"+", "-", "*", "/", "^", "%", "&", "|", "=", "<=", ">=", "<", ">"};
  const char* const operands[] = {"3", "{x}", "{a}", "({x} + 1)", "min({x}, 2)", "(-{b})", "({a} - {x})"};
  std::vector<std::string> texts;
  for (const char* op : operators)
    for (const char* left : operands)
      for (const char* right : operands) {
        const std::string pair = std::string(left) + " " + op + " " + right;
        texts.push_back(pair);
        texts.push_back("(" + pair + ") - {x}");
        texts.push_back("2 / (" + pair + ")");
        texts.push_back("({a} * {x}) + (" + pair + ")");
        texts.push_back("lerp(" + pair + ", {x}, (" + pair + "))");
      }
  std::string deep = "{x}";
  for (int level = 0; level < 20; ++level) deep = "{a} - ({x} * (" + deep + "))";
  texts.push_back(deep);
  const FormulaDataOffsets_t offsets{{"x", 1}};
  for (const std::string& text : texts) {
    auto d = Compile<DFormula>(text, offsets, FuzzHandler);
    auto u = Compile<UFormula>(text, offsets, FuzzHandlerU);
    ASSERT_TRUE(d && u) << text;
    const double dData[2] = {0, 2.5};
    Buff::Context_t context;
    CheckRunEqualsHandlers(*d, &context, dData, text);
    const unsigned long uData[2] = {0, 6};
    CheckRunEqualsHandlers(*u, static_cast<QuestNpcChange_t::Context_t*>(nullptr), uData, text);
  }
}

}  // namespace
