// Shared helpers of the formula tests: the instances under test, a compile shortcut and a
// comparison that treats two NaNs as equal.
#pragma once

#include <cmath>
#include <cstring>
#include <string>

#include "content/buffmanager.h"
#include "formula/compiled_formula.h"
#include "quests/quest.h"

// An unsigned instance and two double instances of the game.
using UFormula = CompiledFormula<unsigned long, QuestNpcChange_t::Context_t, unsigned long>;
using DFormula = CompiledFormula<double, Buff::Context_t, unsigned long, std::string>;
using VFormula = CompiledFormula<double, void>;

template <class F>
struct Compiler;
template <class R, class Ctx, class... A>
struct Compiler<CompiledFormula<R, Ctx, A...>> {
  static std::unique_ptr<CompiledFormula<R, Ctx, A...>> Run(
      const std::string& text, const FormulaDataOffsets_t& offsets,
      const typename CompiledFormula<R, Ctx, A...>::FunctionHandler_t& handler) {
    return CompileFormula<R, Ctx, A...>(text, offsets, handler);
  }
};

template <class F>
std::unique_ptr<F> Compile(const std::string& text, const FormulaDataOffsets_t& offsets = {},
                           const typename F::FunctionHandler_t& handler = {}) {
  return Compiler<F>::Run(text, offsets, handler);
}

// Equal bit for bit (so 0.0 and -0.0 differ), or both NaN.
struct SameValueFn {
  bool operator()(double a, double b) const {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  bool operator()(unsigned long a, unsigned long b) const { return a == b; }
};
inline constexpr SameValueFn SameValue{};
