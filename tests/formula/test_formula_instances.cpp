// The nine kinds of formula of the game: the same language in each, with integer or floating
// arithmetic by result type, and domain calls that reach each kind's context type.
#include <gtest/gtest.h>

#include "common/math.h"
#include "content/abilityloader.h"
#include "content/achievement.h"
#include "content/modelvariation.h"
#include "formula_test_util.h"
#include "terrain/biome.h"
#include "terrain/specialterrains.h"

namespace {

using Encounter = CompiledFormula<unsigned long, TerrainInstance::Encounter_t::ConditionFormulaContext_t, unsigned long,
                                  std::string>;
using TerrainEffect = CompiledFormula<double, void>;
using NpcChange = CompiledFormula<unsigned long, QuestNpcChange_t::Context_t, unsigned long>;
using Ability = CompiledFormula<double, AbilityDamage::Context_t, unsigned long, std::string>;
using BuffValue = CompiledFormula<double, Buff::Context_t, unsigned long, std::string>;
using AchievementCondition =
    CompiledFormula<unsigned long, const Achievement::EventHandler_t::Context_t, unsigned long, std::string>;
using ModelSlot = CompiledFormula<unsigned long, const ModelVariationSlot::Context_t, unsigned long, std::string,
                                  VECTOR2<long, long>, VECTOR2<long, long>>;
using Height = CompiledFormula<double, Biome_t::Context_t, unsigned long>;
using Height2D = CompiledFormula<double, Biome_t::Context2D_t, unsigned long>;

template <class F>
void CheckLanguage(bool isUnsigned) {
  using R = typename std::tuple_element<3, typename F::Operands_t>::type;
  struct Case {
    const char* Text;
    double Floating;
    unsigned long Integer;
  } cases[] = {
      {"1.5", 1.5, 1},          {"1e3", 1000, 1},   {"0x10", 16, 0},   {"~0", 1, ~0UL},
      {"4&3", 1, 0},            {"7%2", 1, 1},      {"abs(3-5)", 2, ~0UL - 1}, {"2*3/4", 1.5, 0},
      {"min(1, 2) + lerp(0, 10, 1)", 11, 11},
  };
  for (const auto& c : cases) {
    auto f = Compile<F>(c.Text);
    ASSERT_TRUE(f) << c.Text;
    const R value = (*f)(nullptr, nullptr);
    if (isUnsigned)
      EXPECT_EQ(static_cast<unsigned long>(value), c.Integer) << c.Text;
    else
      EXPECT_DOUBLE_EQ(static_cast<double>(value), c.Floating) << c.Text;
  }
  EXPECT_FALSE(Compile<F>("min(1, 2, 3)"));
  EXPECT_FALSE(Compile<F>("{unknown}", {}, [](const std::string&) { return typename F::DomainCall_t{}; }));
}

TEST(FormulaInstances, OneLanguageTwoArithmetics) {
  CheckLanguage<Encounter>(true);
  CheckLanguage<TerrainEffect>(false);
  CheckLanguage<NpcChange>(true);
  CheckLanguage<Ability>(false);
  CheckLanguage<BuffValue>(false);
  CheckLanguage<AchievementCondition>(true);
  CheckLanguage<ModelSlot>(true);
  CheckLanguage<Height>(false);
  CheckLanguage<Height2D>(false);
}

thread_local int g_NoiseCalls = 0;

// Height formulas: "Noise(i)" is a call with one index; equal indices run once per evaluation.
TEST(FormulaInstances, HeightFormulasMergeEqualNoiseCalls) {
  auto handler = [](const std::string& text) -> Height::DomainCall_t {
    if (text.rfind("Noise(", 0) != 0) return {{0}, nullptr};
    const auto [count, args] = LoadArgsFromStringEx<char, unsigned long>(text.substr(5));
    if (count != 1 || std::get<0>(args) > 3) return {{0}, nullptr};
    return {args, [](Biome_t::Context_t*, const std::tuple<unsigned long>& a) {
              ++g_NoiseCalls;
              return 10.0 * static_cast<double>(std::get<0>(a) + 1);
            }};
  };
  struct Case {
    const char* Text;
    int Calls;
    double Value;
  } cases[] = {
      {"{Noise(0)} + {Noise(0)}", 1, 20},
      {"{Noise(0)} + {Noise(1)}", 2, 30},
      {"lerp({Noise(0)}, {Noise(1)}, 0.5) * smoothmax({Noise(0)}, {Noise( 1 )}, 0)", 2, 15 * 15},
  };
  for (const auto& c : cases) {
    auto f = CompileFormula<double, Biome_t::Context_t, unsigned long>(c.Text, {}, handler);
    ASSERT_TRUE(f) << c.Text;
    g_NoiseCalls = 0;
    EXPECT_DOUBLE_EQ((*f)(nullptr, nullptr), c.Value) << c.Text;
    EXPECT_EQ(g_NoiseCalls, c.Calls) << c.Text;
  }
  EXPECT_FALSE((CompileFormula<double, Biome_t::Context_t, unsigned long>("{Noise(9)}", {}, handler)));
  EXPECT_FALSE((CompileFormula<double, Biome_t::Context_t, unsigned long>("{Crater}", {}, handler)));
}

// NPC-change conditions read their progress as the data name "NpcProgress".
TEST(FormulaInstances, NpcChangeConditionReadsProgress) {
  auto handler = [](const std::string& text) -> NpcChange::DomainCall_t {
    const auto [count, args] = LoadArgsFromString<unsigned long>(text.substr(text.find('(') == std::string::npos ? 0 : text.find('(')));
    if (text.rfind("Done", 0) != 0 || count != 1) return {{0}, nullptr};
    return {args, [](QuestNpcChange_t::Context_t*, const std::tuple<unsigned long>& a) { return std::get<0>(a) % 2; }};
  };
  auto f = CompileFormula<unsigned long, QuestNpcChange_t::Context_t, unsigned long>(
      "{NpcProgress} >= 2 & -{Done(3)} < 5", {{"NpcProgress", 0}}, handler);
  ASSERT_TRUE(f);
  for (unsigned long progress : {0UL, 1UL, 2UL, 7UL}) EXPECT_EQ((*f)(nullptr, &progress), 0u) << progress;
  auto g = CompileFormula<unsigned long, QuestNpcChange_t::Context_t, unsigned long>("{NpcProgress} >= 2 & {Done(3)}",
                                                                                     {{"NpcProgress", 0}}, handler);
  const unsigned long low = 1, high = 2;
  EXPECT_EQ((*g)(nullptr, &low), 0u);
  EXPECT_EQ((*g)(nullptr, &high), 1u);
}

}  // namespace
