// The text front end and the tree builder: operator matching, names, accepted and refused texts,
// the groupings that follow from the precedence list, and the node maps of typical formulas.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "formula_test_util.h"

namespace {

TEST(FormulaText, MatchOperator) {
  struct Case {
    const char* Text;
    EOperatorType Kind;
    bool Matches;
    unsigned long Length;
    EFormulaInstruction Instruction;
  } cases[] = {
      {"-", EOperatorType::Unary, true, 1, EFormulaInstruction::UnaryMinus},
      {"-", EOperatorType::Binary, true, 1, EFormulaInstruction::Sub},
      {"+", EOperatorType::Unary, false, 0, EFormulaInstruction::None},
      {"<=1", EOperatorType::Binary, true, 2, EFormulaInstruction::LessEqual},
      {"<=", EOperatorType::Unary, false, 0, EFormulaInstruction::None},
      {">=", EOperatorType::Binary, true, 2, EFormulaInstruction::GreaterEqual},
      {"=<", EOperatorType::Binary, true, 1, EFormulaInstruction::Equal},
      {"==", EOperatorType::Binary, true, 1, EFormulaInstruction::Equal},
      {"!", EOperatorType::Unary, true, 1, EFormulaInstruction::Negate},
      {"!", EOperatorType::Binary, false, 0, EFormulaInstruction::None},
      {"~", EOperatorType::Unary, true, 1, EFormulaInstruction::BinaryNegate},
      {"|", EOperatorType::Binary, true, 1, EFormulaInstruction::Or},
      {"", EOperatorType::Any, false, 0, EFormulaInstruction::None},
      {"a", EOperatorType::Any, false, 0, EFormulaInstruction::None},
      {"(", EOperatorType::Any, false, 0, EFormulaInstruction::None},
  };
  for (const auto& c : cases) {
    unsigned long length = 0;
    EFormulaInstruction instruction = EFormulaInstruction::None;
    EXPECT_EQ(MatchOperator(c.Text, c.Kind, &length, &instruction), c.Matches) << c.Text;
    EXPECT_EQ(length, c.Length) << c.Text;
    EXPECT_EQ(instruction, c.Instruction) << c.Text;
  }
  EXPECT_TRUE(MatchOperator("*", EOperatorType::Any, nullptr, nullptr));
}

TEST(FormulaText, IdentifierLength) {
  EXPECT_EQ(IdentifierLength("min(", 0), 3u);
  EXPECT_EQ(IdentifierLength("a1b2+", 0), 4u);
  EXPECT_EQ(IdentifierLength("2x+", 1), 0u);   // follows a digit
  EXPECT_EQ(IdentifierLength("1+2", 0), 0u);   // a digit starts no name
  EXPECT_EQ(IdentifierLength("_a+", 0), 0u);
  EXPECT_EQ(IdentifierLength("abc", 0), std::string::npos);  // runs to the end
  EXPECT_EQ(IdentifierLength("ab", 5), std::string::npos);
  EXPECT_EQ(IdentifierLength("\xC3\xA9t+", 0), 0u);          // bytes above 0x7F are no letters
}

// Handler of the test instance: "v<n>" is a call returning n.
DFormula::DomainCall_t TestHandler(const std::string& text) {
  if (text.size() > 1 && text[0] == 'v')
    return {{std::stoul(text.substr(1)), ""}, [](Buff::Context_t*, const std::tuple<unsigned long, std::string>& a) {
              return static_cast<double>(std::get<0>(a));
            }};
  return {{0, ""}, nullptr};
}

TEST(FormulaText, AcceptedAndRefusedTexts) {
  const char* accepted[] = {
      "1", "(1)", "((1))", " 1 ", "-{v1}", "5--3", "2/-(3+4)", "(-3)", "abs(-1)", "(!2)", "1+!2", "rand()",
      "rand()+1", "rand(1, 6)", "abs + 2", "min + 1 + 2", "1) + (2", "-abs({v1})", "--{v1}", "!-{v1}", "-min(1,2)*3",
      "smoothmin(1,2,3)", "smoothmax(1,2)", "lerp(1,2,3)", "1 <= 2 & 3", "1 >= 2 | 3 < 4", "{x}",
      "max(min(1, 2), 3)", "min(1,2)+max(3,4)", "(1)&(2)|(3)", "(1<2)&!0|~5", "\\{", "1.5e3", "1\t+ 2",
  };
  const char* refused[] = {
      "", "   ", "x", "x -", "1 2", "(1, 2)", "(-1 * 2)", "min(, 1)", "min(1, )", "min(1, x)", "foo(1)",
      "min(1,2,3)", "abs(1,2)", "lerp(1,2)", "rand(1)", "Min(1,2)", "abs()", "()", "(1))", "1!2", "min(1,!2)",
      "abs 2", "2(3)", "{v1}{v1}", "-", "1+", "1-", "(", "{v1", "v1}", "}", "{v1{v2}}", "2{v1}", "{unknown}",
      "-(1", "-)", "-,1", "min(-,1)", "-abs", "-+1", "1*-", "{v1} 2",
      "\x03l0\x04", "1+\x01", "\x02", "\x04", "{\x03}",
  };
  const FormulaDataOffsets_t offsets{{"x", 0}};
  for (const char* text : accepted) EXPECT_TRUE(Compile<DFormula>(text, offsets, TestHandler)) << "accept: " << text;
  for (const char* text : refused) EXPECT_FALSE(Compile<DFormula>(text, offsets, TestHandler)) << "refuse: " << text;

  const std::string tooLong(FORMULA_MAX_TEXT_LENGTH + 1, '1');
  EXPECT_FALSE(Compile<DFormula>(tooLong));
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "(";
  deep += "1";
  for (int i = 0; i < 2000; ++i) deep += ")";
  EXPECT_FALSE(Compile<DFormula>(deep));
  // A chain nests one level per operator: 400 terms are fine, 600 pass the depth limit.
  std::string chain = "1";
  for (int i = 0; i < 399; ++i) chain += "+1";
  auto f = Compile<UFormula>(chain);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)(nullptr, nullptr), 400u);
  for (int i = 0; i < 200; ++i) chain += "+1";
  EXPECT_FALSE(Compile<UFormula>(chain));
}

TEST(FormulaText, PrefixOperatorsWrapWhatFollows) {
  struct Case {
    const char* Text;
    double Expected;
  } cases[] = {
      {"5--3", 8}, {"2/-(3+4)", -2.0 / 7}, {"-abs({v3})", -3}, {"--{v3}", 3}, {"1+!2", 1}, {"!-{v3}", 0},
      {"-min(1,2)*3", -3}, {"-2^2", 4}, {"2^-1", 0.5}, {"1 < -{v3}", 0},
  };
  for (const auto& c : cases) {
    auto f = Compile<DFormula>(c.Text, {}, TestHandler);
    ASSERT_TRUE(f) << c.Text;
    EXPECT_DOUBLE_EQ((*f)(nullptr, nullptr), c.Expected) << c.Text;
  }
}

// Every operator is a level of its own, in the order ! ~ ^ % / * - + = <= < > >= & |, and the
// leftmost occurrence of one operator is cut first.
TEST(FormulaText, GroupingsFollowThePrecedenceList) {
  struct Case {
    const char* Text;
    const char* Grouped;
  } cases[] = {
      {"a+b*c", "a+(b*c)"},       {"a-b+c", "(a-b)+c"},       {"a+b-c", "a+(b-c)"},
      {"a*b/c", "a*(b/c)"},       {"a/b*c", "(a/b)*c"},       {"a*b%c", "a*(b%c)"},
      {"a/b%c", "a/(b%c)"},       {"a%b/c", "(a%b)/c"},       {"a^b*c", "(a^b)*c"},
      {"a^b^c", "(a^b)^c"},       {"a-b-c", "(a-b)-c"},       {"a/b/c", "(a/b)/c"},
      {"a<b<c", "(a<b)<c"},       {"a>b<c", "a>(b<c)"},       {"a=b<=c", "(a=b)<=c"},
      {"a<=b&c", "(a<=b)&c"},     {"a&b|c&d", "(a&b)|(c&d)"}, {"a>=b|c<d", "(a>=b)|(c<d)"},
      {"a*b+c*d", "(a*b)+(c*d)"}, {"a-b*c", "a-(b*c)"},       {"a+b=c", "(a+b)=c"},
      {"a^b%c", "(a^b)%c"},       {"a>b>c", "(a>b)>c"},       {"a<b>c", "(a<b)>c"},
  };
  const FormulaDataOffsets_t offsets{{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}};
  auto braced = [](std::string text) {
    std::string out;
    for (char c : text) out += (c >= 'a' && c <= 'd') ? std::string("{") + c + "}" : std::string(1, c);
    return out;
  };
  const unsigned long uData[][4] = {{7, 3, 2, 5}, {2, 3, 4, 1}, {9, 2, 3, 1}};
  const double dData[][4] = {{7, 3, 2, 5}, {2, 3, 4, 1}, {9, 2, 3, 1}, {1, 2, 2, 0}};
  for (const auto& c : cases) {
    auto u = Compile<UFormula>(braced(c.Text), offsets);
    auto ug = Compile<UFormula>(braced(c.Grouped), offsets);
    auto d = Compile<DFormula>(braced(c.Text), offsets);
    auto dg = Compile<DFormula>(braced(c.Grouped), offsets);
    ASSERT_TRUE(u && ug && d && dg) << c.Text;
    for (const auto& data : uData) EXPECT_EQ((*u)(nullptr, data), (*ug)(nullptr, data)) << c.Text;
    for (const auto& data : dData) EXPECT_PRED2(SameValue, (*d)(nullptr, data), (*dg)(nullptr, data)) << c.Text;
  }
  // A few of them where the usual grouping would give another number.
  EXPECT_EQ((*Compile<UFormula>("3*5/2"))(nullptr, nullptr), 6u);   // 3*(5/2), not 15/2
  EXPECT_EQ((*Compile<UFormula>("8/4%3"))(nullptr, nullptr), 8u);   // 8/(4%3)
  EXPECT_EQ((*Compile<UFormula>("5-3+1"))(nullptr, nullptr), 3u);
  EXPECT_EQ((*Compile<UFormula>("3>2<1"))(nullptr, nullptr), 1u);   // 3>(2<1)
  EXPECT_EQ((*Compile<UFormula>("2=2<=1"))(nullptr, nullptr), 1u);  // (2=2)<=1
}

unsigned long FakeFunction(const std::string& name, unsigned long count) {
  static const std::map<std::pair<std::string, unsigned long>, unsigned long> known{
      {{"min", 2}, 1001}, {{"max", 2}, 1002}, {{"abs", 1}, 1003}, {{"rand", 0}, 1004}, {{"rand", 2}, 1005}};
  const auto it = known.find({name, count});
  return it == known.end() ? 0 : it->second;
}

FormulaNodeMap_t Tree(std::string text) {
  std::vector<std::string> literals;
  FormulaNodeMap_t nodes;
  if (!FormulaDetail::RewriteText(text, literals)) return nodes;
  if (!FormulaDetail::BuildNodeMap(text, literals.size(), &FakeFunction, nodes)) nodes.clear();
  return nodes;
}

using I = EFormulaInstruction;
TEST(FormulaTree, NodeMapsOfTheExamples) {
  const auto op = [](unsigned long i) { return std::make_pair(i, true); };
  const auto nd = [](unsigned long i) { return std::make_pair(i, false); };
  struct Case {
    const char* Text;
    FormulaNodeMap_t Expected;
  } cases[] = {
      {"1 + 2 * 3", {{0, {I::Add, {op(0), nd(1)}}}, {1, {I::Mul, {op(1), op(2)}}}}},
      {"min(1, 2) + max(3, 4)",
       {{0, {I::Add, {nd(5), nd(6)}}},
        {1, {I::Value, {op(0)}}},
        {2, {I::Value, {op(1)}}},
        {3, {I::Value, {op(2)}}},
        {4, {I::Value, {op(3)}}},
        {5, {I::Function, {nd(1001), nd(1), nd(2)}}},
        {6, {I::Function, {nd(1002), nd(3), nd(4)}}}}},
      {"max(min(1, 2), 3)",
       {{0, {I::Function, {nd(1002), nd(1), nd(2)}}},
        {1, {I::Function, {nd(1001), nd(3), nd(4)}}},
        {2, {I::Value, {op(2)}}},
        {3, {I::Value, {op(0)}}},
        {4, {I::Value, {op(1)}}}}},
      {"(1)", {{0, {I::Value, {nd(1)}}}, {1, {I::Value, {op(0)}}}}},
      {"1", {{0, {I::Value, {op(0)}}}}},
      {"abs(-1)", {{0, {I::Function, {nd(1003), nd(1)}}}, {1, {I::UnaryMinus, {op(0)}}}}},
      {"rand()", {{0, {I::Function, {nd(1004)}}}}},
      {"rand() + 1", {{0, {I::Add, {nd(1), op(0)}}}, {1, {I::Function, {nd(1004)}}}}},
      {"abs + 2", {{0, {I::Function, {nd(1003), op(0)}}}}},
      {"1 <= 2 & 3", {{0, {I::And, {nd(1), op(2)}}}, {1, {I::LessEqual, {op(0), op(1)}}}}},
      {"1 >= 2 | 3 < 4",
       {{0, {I::Or, {nd(2), nd(1)}}}, {1, {I::Less, {op(2), op(3)}}}, {2, {I::GreaterEqual, {op(0), op(1)}}}}},
      {"1) + (2", {{0, {I::Add, {op(0), op(1)}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tree(c.Text), c.Expected) << c.Text;
  EXPECT_EQ(Tree("((1))").size(), 3u);
}

TEST(FormulaText, BracesBackslashesAndNames) {
  std::vector<std::string> seen;
  auto handler = [&](const std::string& text) -> DFormula::DomainCall_t {
    seen.push_back(text);
    return {{seen.size(), text}, [](Buff::Context_t*, const std::tuple<unsigned long, std::string>& a) {
              return static_cast<double>(std::get<1>(a).size());
            }};
  };
  const FormulaDataOffsets_t offsets{{"my value", 0}, {"", 1}};
  const double data[2] = {4, 9};
  auto f = Compile<DFormula>("{my value} + { my value} + {a\\}b} + {}", offsets, handler);
  ASSERT_TRUE(f);
  EXPECT_EQ(seen, (std::vector<std::string>{" my value", "a\\}b"}));
  EXPECT_DOUBLE_EQ((*f)(nullptr, data), 4 + 9 + 9 + 4);
  // An empty reference that is no data name goes to the handler.
  seen.clear();
  ASSERT_TRUE(Compile<DFormula>("{}", {}, handler));
  EXPECT_EQ(seen, std::vector<std::string>{""});
  // An empty handler is harmless while every reference is a data name.
  EXPECT_TRUE(Compile<DFormula>("{my value} * 2", offsets));
  EXPECT_THROW(Compile<DFormula>("{other}", offsets), std::bad_function_call);
}

// The server sets a locale at start-up; with a comma as decimal point the C library would read
// 1.5 as 1. The test builds such a locale into a temporary folder when none is installed.
TEST(FormulaText, NumbersDoNotDependOnTheProcessLocale) {
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  char folder[] = "/tmp/vs_formula_locale_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const char* set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  if (!set) {
    const std::string command = std::string("localedef -i de_DE -f UTF-8 ") + folder + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0 || std::filesystem::exists(std::string(folder) + "/de_DE.UTF-8")) {
      setenv("LOCPATH", folder, 1);
      set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    }
  }
  double plain = 0;
  std::unique_ptr<DFormula> f;
  if (set) {
    plain = std::strtod("1.5", nullptr);
    f = Compile<DFormula>("1.5 + 0.25");
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
  unsetenv("LOCPATH");
  std::filesystem::remove_all(folder);
  if (!set) GTEST_SKIP() << "no locale with a comma decimal point could be set up";
  EXPECT_EQ(plain, 1.0);  // the locale is really in effect
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ((*f)(nullptr, nullptr), 1.75);
}

}  // namespace
