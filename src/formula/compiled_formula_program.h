// The instance-dependent half of the formula compiler: operations, step handlers, built-in
// functions, the step generator, the merge pass and CompileFormula, as template bodies.
//
// Include this only in a file that instantiates a formula, and instantiate with
// VS_FORMULA_INSTANCE(R, Ctx, Args...): each domain module does so for its own context in its
// own <name>_formula.cpp, so the compiler depends on no domain. Every instance is made in
// exactly one file; other files see only the declarations of compiled_formula.h.
#pragma once

#include "formula/compiled_formula.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "common/math.h"

#define VS_CF_TEMPLATE template <class R, class Ctx, class... Args>
#define VS_CF CompiledFormula<R, Ctx, Args...>

// ---- operations ---------------------------------------------------------------------------
VS_CF_TEMPLATE R VS_CF::Add(R a, R b) { return a + b; }
VS_CF_TEMPLATE R VS_CF::Sub(R a, R b) { return a - b; }
VS_CF_TEMPLATE R VS_CF::Mul(R a, R b) { return a * b; }
VS_CF_TEMPLATE R VS_CF::Div(R a, R b) {
  if constexpr (std::is_integral_v<R>)
    return b == 0 ? R(0) : a / b;  // an unsigned division by zero would trap
  else
    return a / b;
}
VS_CF_TEMPLATE R VS_CF::Pow(R a, R b) {
  if constexpr (std::is_integral_v<R>)
    return FormulaDetail::DoubleToUnsigned(std::pow(static_cast<double>(a), static_cast<double>(b)));
  else
    return std::pow(a, b);
}
VS_CF_TEMPLATE R VS_CF::Equal(R a, R b) { return a == b ? R(1) : R(0); }
VS_CF_TEMPLATE R VS_CF::LessEqual(R a, R b) { return a <= b ? R(1) : R(0); }
VS_CF_TEMPLATE R VS_CF::GreaterEqual(R a, R b) { return a >= b ? R(1) : R(0); }
VS_CF_TEMPLATE R VS_CF::Less(R a, R b) { return a < b ? R(1) : R(0); }
VS_CF_TEMPLATE R VS_CF::Greater(R a, R b) { return a > b ? R(1) : R(0); }

// ---- step handlers ------------------------------------------------------------------------
#define VS_IMM std::get<3>(o)
#define VS_D1 a.Data[std::get<1>(o)]
#define VS_D2 a.Data[std::get<2>(o)]
#define VS_S1 a.Stack[std::get<1>(o)]
#define VS_S2 a.Stack[std::get<2>(o)]
#define VS_HANDLER(Name, Expr) \
  VS_CF_TEMPLATE void VS_CF::Name(const Operands_t& o, const Args_t& a) { a.Stack[std::get<0>(o)] = Expr; }
#define VS_FAMILY5(F, Op)                          \
  VS_HANDLER(F##DataAndImmediate, Op(VS_D1, VS_IMM)) \
  VS_HANDLER(F##StackAndImmediate, Op(VS_S1, VS_IMM)) \
  VS_HANDLER(F##DataAndData, Op(VS_D1, VS_D2))      \
  VS_HANDLER(F##StackAndData, Op(VS_S1, VS_D2))     \
  VS_HANDLER(F##StackAndStack, Op(VS_S1, VS_S2))
#define VS_FAMILY8(F, Op)                           \
  VS_FAMILY5(F, Op)                                 \
  VS_HANDLER(F##ImmediateAndData, Op(VS_IMM, VS_D1)) \
  VS_HANDLER(F##ImmediateAndStack, Op(VS_IMM, VS_S1)) \
  VS_HANDLER(F##DataAndStack, Op(VS_D1, VS_S2))

VS_FAMILY5(Add, Add)
VS_FAMILY8(Sub, Sub)
VS_FAMILY5(Mul, Mul)
VS_FAMILY8(Div, Div)
VS_FAMILY8(Pow, Pow)
VS_FAMILY5(And, And<R>)
VS_FAMILY5(Or, Or<R>)
VS_FAMILY5(Equal, Equal)
VS_FAMILY8(LEQ, LessEqual)
VS_FAMILY8(GEQ, GreaterEqual)
VS_FAMILY8(Less, Less)
VS_FAMILY8(Greater, Greater)
VS_FAMILY8(Mod, Mod<R>)
VS_HANDLER(InvStack, UnaryMinus<R>(VS_S1))
VS_HANDLER(NegStack, Negate<R>(VS_S1))
VS_HANDLER(BinNegStack, BinaryNegate<R>(VS_S1))
VS_HANDLER(StoreImmediate, VS_IMM)
VS_HANDLER(StoreData, VS_D1)
VS_HANDLER(CopyStack, VS_S1)

VS_CF_TEMPLATE void VS_CF::Call(const Operands_t& o, const Args_t& a) {
  const DomainCall_t& call = a.Formula->Calls[std::get<1>(o)];
  a.Stack[std::get<0>(o)] = call.second(a.Context, call.first);
}

VS_CF_TEMPLATE void VS_CF::CallFunction(const Operands_t& o, const Args_t& a) {
  const BuiltIn_t routine = reinterpret_cast<BuiltIn_t>(std::get<1>(o));
  a.Stack[std::get<0>(o)] = routine(a.Stack + std::get<2>(o));
}

// ---- the run loop -------------------------------------------------------------------------
// Every step handler, once, in the order of their codes, with
//  * what elements 1 and 2 name (0 nothing, 1 a data offset, 2 a stack slot, 3 the built-in),
//  * the element whose stack slot the register form takes from the previous step (0 none),
//  * whether the handler calls out (the C library or a function of the formula).
#define VS_CODES5(X, F, C)                                                                       \
  X(F##DataAndImmediate, 1, 0, 0, C) X(F##StackAndImmediate, 2, 0, 1, C) X(F##DataAndData, 1, 1, 0, C) \
  X(F##StackAndData, 2, 1, 1, C) X(F##StackAndStack, 2, 2, 2, C)
#define VS_CODES8(X, F, C) \
  VS_CODES5(X, F, C) X(F##ImmediateAndData, 1, 0, 0, C) X(F##ImmediateAndStack, 2, 0, 1, C) X(F##DataAndStack, 1, 2, 2, C)
#define VS_ALL_HANDLERS(X)                                                                                     \
  VS_CODES5(X, Add, 0) VS_CODES8(X, Sub, 0) VS_CODES5(X, Mul, 0) VS_CODES8(X, Div, 0) VS_CODES8(X, Pow, 1)    \
  VS_CODES5(X, And, 0) VS_CODES5(X, Or, 0) VS_CODES5(X, Equal, 0) VS_CODES8(X, LEQ, 0) VS_CODES8(X, GEQ, 0)   \
  VS_CODES8(X, Less, 0) VS_CODES8(X, Greater, 0) VS_CODES8(X, Mod, 1) X(InvStack, 2, 0, 1, 0)                \
  X(NegStack, 2, 0, 1, 0) X(BinNegStack, 2, 0, 1, 0) X(StoreImmediate, 0, 0, 0, 0) X(StoreData, 1, 0, 0, 0) \
  X(CopyStack, 2, 0, 1, 0) X(Call, 0, 0, 0, 1) X(CallFunction, 3, 2, 0, 1)
// The built-in functions, each with whether it calls out; a CallFunction step of one of them
// runs its body in place instead of calling it through the step's pointer.
#define VS_BUILTINS(X)                                                                                       \
  X(Min, 0) X(Max, 0) X(Abs, 0) X(Lerp, 0) X(SmoothMin, 1) X(SmoothMinEx, 1) X(SmoothMax, 1) X(SmoothMaxEx, 1) \
  X(Rand0, 1) X(Rand2, 1)
#define VS_BUILTIN_ADDRESS(N, C) &N,
#define VS_BUILTIN_CALLS_OUT(N, C) C,
#define VS_BUILTIN_COUNT_ONE(N, C) +1
#define VS_HANDLER_ADDRESS(N, U1, U2, Acc, C) &N,
#define VS_HANDLER_SHAPE(N, U1, U2, Acc, C) {U1, U2, Acc, C},
#define VS_COUNT_ONE(N, U1, U2, Acc, C) +1

namespace {
constexpr unsigned kFormulaHandlerCount = 0 VS_ALL_HANDLERS(VS_COUNT_ONE);
constexpr unsigned kFormulaBuiltInCount = 0 VS_BUILTINS(VS_BUILTIN_COUNT_ONE);
// Size of a run loop's table of code addresses: the four forms of every handler, the end, and
// the stored and the kept form of every built-in.
constexpr unsigned kFormulaLabelCount = 4 * kFormulaHandlerCount + 1 + 2 * kFormulaBuiltInCount;
struct FormulaHandlerShape {
  unsigned char First, Second, Register, CallsOut;
};
// Forms of a step in the run loop's tables: operand from memory or from the register, result
// stored in its slot or only kept in the register.
enum FormulaRunForm : unsigned { kFormStored = 0, kFormRegisterStored = 1, kFormKept = 2, kFormRegisterKept = 3 };
}  // namespace

VS_CF_TEMPLATE void VS_CF::RunHandlers(Ctx* context, const R* data, R* stack) const {
  const Args_t args{data, context, stack, this};
  for (const Step_t& step : Steps) step.first(step.second, args);
}

VS_CF_TEMPLATE void VS_CF::DeriveRunForm() {
  static const StepHandler_t handlers[] = {VS_ALL_HANDLERS(VS_HANDLER_ADDRESS)};
  static const FormulaHandlerShape shapes[] = {VS_ALL_HANDLERS(VS_HANDLER_SHAPE)};
  static const BuiltIn_t builtIns[] = {VS_BUILTINS(VS_BUILTIN_ADDRESS)};
  static const unsigned char builtInCallsOut[] = {VS_BUILTINS(VS_BUILTIN_CALLS_OUT)};
  Run.clear();
  RunKind = 0;
  RunConstant = R(0);
  const std::size_t n = Steps.size();
  std::vector<unsigned> codes(n);
  std::vector<bool> fromRegister(n, false);
  std::vector<unsigned> builtIn(n, kFormulaBuiltInCount);  // kFormulaBuiltInCount: none
  bool callsOut = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Step_t& step = Steps[i];
    unsigned code = 0;
    while (code < kFormulaHandlerCount && handlers[code] != step.first) ++code;
    if (code == kFormulaHandlerCount) return;
    const auto& [e0, e1, e2, e3] = step.second;
    const FormulaHandlerShape& shape = shapes[code];
    if (e0 > UINT32_MAX || (shape.First != 3 && e1 > UINT32_MAX) || e2 > UINT32_MAX) return;
    codes[i] = code;
    if (shape.First == 3) {
      unsigned b = 0;
      while (b < kFormulaBuiltInCount && reinterpret_cast<unsigned long>(builtIns[b]) != e1) ++b;
      builtIn[i] = b;
      callsOut = callsOut || b == kFormulaBuiltInCount || builtInCallsOut[b];
    } else {
      callsOut = callsOut || shape.CallsOut;
    }
    if (i > 0) {
      const unsigned long previous = std::get<0>(Steps[i - 1].second);
      fromRegister[i] = (shape.Register == 1 && e1 == previous) || (shape.Register == 2 && e2 == previous);
    }
  }
  // Which stack slots a step reads from memory (a built-in reads its arguments from the slot
  // named by element 2 upwards; how many is not needed here, every later slot counts).
  auto readsFromMemory = [&](std::size_t j, unsigned long slot) {
    const FormulaHandlerShape& shape = shapes[codes[j]];
    const auto& operands = Steps[j].second;
    if (shape.First == 3) return slot >= std::get<2>(operands);
    const bool first = shape.First == 2 && !(fromRegister[j] && shape.Register == 1) && std::get<1>(operands) == slot;
    const bool second = shape.Second == 2 && !(fromRegister[j] && shape.Register == 2) && std::get<2>(operands) == slot;
    return first || second;
  };
  // A result is stored only when a later step reads its slot from memory before the slot is
  // written again, or when it is the final content of slot 0.
  auto mustStore = [&](std::size_t i) {
    const unsigned long slot = std::get<0>(Steps[i].second);
    for (std::size_t j = i + 1; j < n; ++j) {
      if (readsFromMemory(j, slot)) return true;
      if (std::get<0>(Steps[j].second) == slot) return false;
    }
    return slot == 0;
  };
  const void* const* labels = nullptr;
  if (callsOut)
    Execute(nullptr, nullptr, nullptr, nullptr, nullptr, &labels);
  else
    ExecuteLeaf(nullptr, nullptr, nullptr, &labels);
  std::vector<RunStep_t> run(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [e0, e1, e2, e3] = Steps[i].second;
    RunStep_t& entry = run[i];
    entry.Destination = static_cast<std::uint32_t>(e0);
    entry.First = static_cast<std::uint32_t>(e1);
    entry.Second = static_cast<std::uint32_t>(e2);
    if (shapes[codes[i]].First == 3)
      entry.Function = reinterpret_cast<BuiltIn_t>(e1);
    else
      entry.Immediate = e3;
    const bool store = mustStore(i);
    if (builtIn[i] < kFormulaBuiltInCount) {
      entry.Label = labels[4 * kFormulaHandlerCount + 1 + (store ? 0 : kFormulaBuiltInCount) + builtIn[i]];
      continue;
    }
    const unsigned form = (store ? kFormStored : kFormKept) + (fromRegister[i] ? 1 : 0);
    entry.Label = labels[form * kFormulaHandlerCount + codes[i]];
  }
  run[n].Label = labels[4 * kFormulaHandlerCount];
  Run = std::move(run);
  if (n == 1 && Steps.front().first == &StoreImmediate && std::get<0>(Steps.front().second) == 0) {
    RunKind = 3;
    RunConstant = std::get<3>(Steps.front().second);
  } else {
    RunKind = callsOut ? 2 : 1;
  }
}

// Threaded dispatch: each handler body ends in its own jump to the next step's code, so the
// processor predicts every transition on its own and no call, return or operand copy remains.
// Cross-jumping would merge those jumps back into one shared jump, so it is off here. The code
// addresses are handed out and kept in the run form, so each run function must exist exactly
// once: it is never inlined or cloned. The leaf form holds only the handlers that call nothing,
// so it saves no registers on entry; programs with a call run in the full form.
#if defined(__GNUC__) && !defined(__clang__)
#define VS_CF_RUN_ATTRIBUTES __attribute__((noinline, noclone, optimize("no-crossjumping", "no-gcse")))
#else
#define VS_CF_RUN_ATTRIBUTES __attribute__((noinline))
#endif
#define VS_R_IMM step->Immediate
#define VS_R_D1 data[step->First]
#define VS_R_D2 data[step->Second]
#define VS_R_S1 stack[step->First]
#define VS_R_S2 stack[step->Second]
// Each body in its two forms: result stored in its slot, and result only kept in the register.
#define VS_R_BODY(Name, Value)      \
  Name : {                          \
    acc = (Value);                  \
    stack[step->Destination] = acc; \
    ++step;                         \
    goto* step->Label;              \
  }                                 \
  Name##Kept : {                    \
    acc = (Value);                  \
    ++step;                         \
    goto* step->Label;              \
  }
#define VS_R_FAMILY5(F, Op)                                   \
  VS_R_BODY(Run##F##DataAndImmediate, Op(VS_R_D1, VS_R_IMM))  \
  VS_R_BODY(Run##F##StackAndImmediate, Op(VS_R_S1, VS_R_IMM)) \
  VS_R_BODY(Run##F##DataAndData, Op(VS_R_D1, VS_R_D2))        \
  VS_R_BODY(Run##F##StackAndData, Op(VS_R_S1, VS_R_D2))       \
  VS_R_BODY(Run##F##StackAndStack, Op(VS_R_S1, VS_R_S2))      \
  VS_R_BODY(Acc##F##StackAndImmediate, Op(acc, VS_R_IMM))     \
  VS_R_BODY(Acc##F##StackAndData, Op(acc, VS_R_D2))           \
  VS_R_BODY(Acc##F##StackAndStack, Op(VS_R_S1, acc))
#define VS_R_FAMILY8(F, Op)                                   \
  VS_R_FAMILY5(F, Op)                                         \
  VS_R_BODY(Run##F##ImmediateAndData, Op(VS_R_IMM, VS_R_D1))  \
  VS_R_BODY(Run##F##ImmediateAndStack, Op(VS_R_IMM, VS_R_S1)) \
  VS_R_BODY(Run##F##DataAndStack, Op(VS_R_D1, VS_R_S2))       \
  VS_R_BODY(Acc##F##ImmediateAndStack, Op(VS_R_IMM, acc))     \
  VS_R_BODY(Acc##F##DataAndStack, Op(VS_R_D1, acc))
#define VS_R_UNARY(N, Op)                   \
  VS_R_BODY(Run##N, Op(VS_R_S1))            \
  VS_R_BODY(Acc##N, Op(acc))
// The bodies of the handlers that call nothing.
#define VS_R_LEAF_BODIES                     \
  VS_R_FAMILY5(Add, Add)                     \
  VS_R_FAMILY8(Sub, Sub)                     \
  VS_R_FAMILY5(Mul, Mul)                     \
  VS_R_FAMILY8(Div, Div)                     \
  VS_R_FAMILY5(And, And<R>)                  \
  VS_R_FAMILY5(Or, Or<R>)                    \
  VS_R_FAMILY5(Equal, Equal)                 \
  VS_R_FAMILY8(LEQ, LessEqual)               \
  VS_R_FAMILY8(GEQ, GreaterEqual)            \
  VS_R_FAMILY8(Less, Less)                   \
  VS_R_FAMILY8(Greater, Greater)             \
  VS_R_UNARY(InvStack, UnaryMinus<R>)        \
  VS_R_UNARY(NegStack, Negate<R>)            \
  VS_R_UNARY(BinNegStack, BinaryNegate<R>)   \
  VS_R_BODY(RunStoreImmediate, VS_R_IMM)     \
  VS_R_BODY(RunStoreData, VS_R_D1)           \
  VS_R_BODY(RunCopyStack, VS_R_S1)           \
  VS_R_BODY(AccCopyStack, acc)               \
  VS_R_BODY(RunBuiltInMin, Min(stack + step->Second)) \
  VS_R_BODY(RunBuiltInMax, Max(stack + step->Second)) \
  VS_R_BODY(RunBuiltInAbs, Abs(stack + step->Second)) \
  VS_R_BODY(RunBuiltInLerp, Lerp(stack + step->Second))
// Code addresses: four tables of one entry per handler code (the forms, in the order of
// FormulaRunForm), then the end. A handler without a register form has its plain code there
// (never chosen); in the leaf form a handler that calls out has the end (never chosen either).
#define VS_L_PLAIN(N, Suffix) &&Run##N##Suffix,
#define VS_L_ACC_0(N, Suffix) &&Run##N##Suffix,
#define VS_L_ACC_1(N, Suffix) &&Acc##N##Suffix,
#define VS_L_ACC_2(N, Suffix) &&Acc##N##Suffix,
#define VS_L_STORED(N, U1, U2, Acc, C) VS_L_PLAIN(N, )
#define VS_L_REG_STORED(N, U1, U2, Acc, C) VS_L_ACC_##Acc(N, )
#define VS_L_KEPT(N, U1, U2, Acc, C) VS_L_PLAIN(N, Kept)
#define VS_L_REG_KEPT(N, U1, U2, Acc, C) VS_L_ACC_##Acc(N, Kept)
#define VS_L_LEAF_0(X) X
#define VS_L_LEAF_1(X) &&RunEnd,
#define VS_L_LEAF_STORED(N, U1, U2, Acc, C) VS_L_LEAF_##C(VS_L_STORED(N, U1, U2, Acc, C))
#define VS_L_LEAF_REG_STORED(N, U1, U2, Acc, C) VS_L_LEAF_##C(VS_L_REG_STORED(N, U1, U2, Acc, C))
#define VS_L_LEAF_KEPT(N, U1, U2, Acc, C) VS_L_LEAF_##C(VS_L_KEPT(N, U1, U2, Acc, C))
#define VS_L_LEAF_REG_KEPT(N, U1, U2, Acc, C) VS_L_LEAF_##C(VS_L_REG_KEPT(N, U1, U2, Acc, C))
#define VS_L_BI_STORED(N, C) &&RunBuiltIn##N,
#define VS_L_BI_KEPT(N, C) &&RunBuiltIn##N##Kept,
#define VS_L_LEAF_BI_STORED(N, C) VS_L_LEAF_##C(VS_L_BI_STORED(N, C))
#define VS_L_LEAF_BI_KEPT(N, C) VS_L_LEAF_##C(VS_L_BI_KEPT(N, C))

VS_CF_TEMPLATE VS_CF_RUN_ATTRIBUTES void VS_CF::Execute(const RunStep_t* step, const R* data, R* stack, Ctx* context,
                                                        const DomainCall_t* calls, const void* const** labels) {
  static const void* const table[] = {VS_ALL_HANDLERS(VS_L_STORED) VS_ALL_HANDLERS(VS_L_REG_STORED)
                                          VS_ALL_HANDLERS(VS_L_KEPT) VS_ALL_HANDLERS(VS_L_REG_KEPT) && RunEnd,
                                      VS_BUILTINS(VS_L_BI_STORED) VS_BUILTINS(VS_L_BI_KEPT)};
  static_assert(sizeof(table) / sizeof(table[0]) == kFormulaLabelCount, "one code address per form");
  if (labels) {
    *labels = table;
    return;
  }
  R acc = R(0);
  goto* step->Label;
  VS_R_LEAF_BODIES
  VS_R_FAMILY8(Pow, Pow)
  VS_R_FAMILY8(Mod, Mod<R>)
  VS_R_BODY(RunCall, calls[step->First].second(context, calls[step->First].first))
  VS_R_BODY(RunCallFunction, step->Function(stack + step->Second))
  VS_R_BODY(RunBuiltInSmoothMin, SmoothMin(stack + step->Second))
  VS_R_BODY(RunBuiltInSmoothMinEx, SmoothMinEx(stack + step->Second))
  VS_R_BODY(RunBuiltInSmoothMax, SmoothMax(stack + step->Second))
  VS_R_BODY(RunBuiltInSmoothMaxEx, SmoothMaxEx(stack + step->Second))
  VS_R_BODY(RunBuiltInRand0, Rand0(stack + step->Second))
  VS_R_BODY(RunBuiltInRand2, Rand2(stack + step->Second))
RunEnd:
  return;
}

VS_CF_TEMPLATE VS_CF_RUN_ATTRIBUTES void VS_CF::ExecuteLeaf(const RunStep_t* step, const R* data, R* stack,
                                                            const void* const** labels) {
  static const void* const table[] = {VS_ALL_HANDLERS(VS_L_LEAF_STORED) VS_ALL_HANDLERS(VS_L_LEAF_REG_STORED)
                                          VS_ALL_HANDLERS(VS_L_LEAF_KEPT) VS_ALL_HANDLERS(VS_L_LEAF_REG_KEPT) &&
                                      RunEnd,
                                      VS_BUILTINS(VS_L_LEAF_BI_STORED) VS_BUILTINS(VS_L_LEAF_BI_KEPT)};
  static_assert(sizeof(table) / sizeof(table[0]) == kFormulaLabelCount, "one code address per form");
  if (labels) {
    *labels = table;
    return;
  }
  R acc = R(0);
  goto* step->Label;
  VS_R_LEAF_BODIES
RunEnd:
  return;
}

#undef VS_L_LEAF_BI_KEPT
#undef VS_L_LEAF_BI_STORED
#undef VS_L_BI_KEPT
#undef VS_L_BI_STORED
#undef VS_L_LEAF_REG_KEPT
#undef VS_L_LEAF_KEPT
#undef VS_L_LEAF_REG_STORED
#undef VS_L_LEAF_STORED
#undef VS_L_LEAF_1
#undef VS_L_LEAF_0
#undef VS_L_REG_KEPT
#undef VS_L_KEPT
#undef VS_L_REG_STORED
#undef VS_L_STORED
#undef VS_L_ACC_2
#undef VS_L_ACC_1
#undef VS_L_ACC_0
#undef VS_L_PLAIN
#undef VS_R_LEAF_BODIES
#undef VS_R_UNARY
#undef VS_R_FAMILY8
#undef VS_R_FAMILY5
#undef VS_R_BODY
#undef VS_R_S2
#undef VS_R_S1
#undef VS_R_D2
#undef VS_R_D1
#undef VS_R_IMM
#undef VS_CF_RUN_ATTRIBUTES
#undef VS_COUNT_ONE
#undef VS_HANDLER_SHAPE
#undef VS_HANDLER_ADDRESS
#undef VS_BUILTIN_COUNT_ONE
#undef VS_BUILTIN_CALLS_OUT
#undef VS_BUILTIN_ADDRESS
#undef VS_BUILTINS
#undef VS_ALL_HANDLERS
#undef VS_CODES8
#undef VS_CODES5

// ---- compile tables -----------------------------------------------------------------------
VS_CF_TEMPLATE const typename VS_CF::UnaryRow_t* VS_CF::UnaryTable() {
  static const UnaryRow_t rows[3] = {
      {EFormulaInstruction::UnaryMinus, &UnaryMinus<R>, &InvStack},
      {EFormulaInstruction::Negate, &Negate<R>, &NegStack},
      {EFormulaInstruction::BinaryNegate, &BinaryNegate<R>, &BinNegStack},
  };
  return rows;
}

#define VS_ROW8(I, Fold, F)                                                                           \
  BinaryRow_t { EFormulaInstruction::I, Fold, &F##ImmediateAndData, &F##ImmediateAndStack, &F##DataAndImmediate, \
                &F##DataAndData, &F##DataAndStack, &F##StackAndImmediate, &F##StackAndData, &F##StackAndStack }
#define VS_ROW5(I, Fold, F)                                                                               \
  BinaryRow_t { EFormulaInstruction::I, Fold, &F##DataAndImmediate, &F##StackAndImmediate, &F##DataAndImmediate, \
                &F##DataAndData, &F##StackAndData, &F##StackAndImmediate, &F##StackAndData, &F##StackAndStack }

VS_CF_TEMPLATE const typename VS_CF::BinaryRow_t* VS_CF::BinaryTable() {
  static const BinaryRow_t rows[13] = {
      VS_ROW5(Add, &Add, Add),
      VS_ROW8(Sub, &Sub, Sub),
      VS_ROW5(Mul, &Mul, Mul),
      VS_ROW8(Div, &Div, Div),
      VS_ROW8(Pow, &Pow, Pow),
      VS_ROW5(And, &And<R>, And),
      VS_ROW5(Or, &Or<R>, Or),
      VS_ROW5(Equal, &Equal, Equal),
      VS_ROW8(LessEqual, &LessEqual, LEQ),
      VS_ROW8(GreaterEqual, &GreaterEqual, GEQ),
      VS_ROW8(Less, &Less, Less),
      VS_ROW8(Greater, &Greater, Greater),
      VS_ROW8(Mod, &Mod<R>, Mod),
  };
  return rows;
}

// ---- built-in functions -------------------------------------------------------------------
namespace FormulaProgramDetail {
constexpr double kEuler = 2.718281828459045;

inline unsigned long NextRandom() {
  CompiledFormulaHelper::RNG = CompiledFormulaHelper::RNG * 1103515245UL + 12345UL;
  return CompiledFormulaHelper::RNG;
}

inline double UnitRandom() {
  const double u = static_cast<double>(NextRandom()) * 0x1p-64;
  return u >= 1.0 ? 1.0 - 0x1p-53 : u;
}

inline double SmoothMean(double x, double y, double kx, double ky) {
  const double w1 = std::pow(kEuler, kx);
  const double w2 = std::pow(kEuler, ky);
  const double a = x * w1;
  const double b = y * w2;
  return (a + b) / (w1 + w2);
}
}  // namespace FormulaProgramDetail

VS_CF_TEMPLATE R VS_CF::Min(const R* a) { return a[1] < a[0] ? a[1] : a[0]; }
VS_CF_TEMPLATE R VS_CF::Max(const R* a) { return a[1] > a[0] ? a[1] : a[0]; }
VS_CF_TEMPLATE R VS_CF::Abs(const R* a) {
  if constexpr (std::is_integral_v<R>)
    return a[0];
  else
    return std::fabs(a[0]);
}
VS_CF_TEMPLATE R VS_CF::Lerp(const R* a) {
  const R difference = a[1] - a[0];
  const R product = difference * a[2];
  return a[0] + product;
}

namespace FormulaProgramDetail {
// k × x for the two arguments; the unsigned instances work in double and truncate back.
template <class R>
R Smooth(const R* a, double sharpness, bool negate) {
  const double x = static_cast<double>(a[0]);
  const double y = static_cast<double>(a[1]);
  const double kx = negate ? (-x) * sharpness : sharpness * x;
  const double ky = negate ? (-y) * sharpness : sharpness * y;
  const double mean = SmoothMean(x, y, kx, ky);
  if constexpr (std::is_integral_v<R>)
    return FormulaDetail::DoubleToUnsigned(mean);
  else
    return mean;
}
}  // namespace FormulaProgramDetail

VS_CF_TEMPLATE R VS_CF::SmoothMin(const R* a) { return FormulaProgramDetail::Smooth<R>(a, -5.0, false); }
VS_CF_TEMPLATE R VS_CF::SmoothMax(const R* a) { return FormulaProgramDetail::Smooth<R>(a, 5.0, false); }
VS_CF_TEMPLATE R VS_CF::SmoothMinEx(const R* a) { return FormulaProgramDetail::Smooth<R>(a, static_cast<double>(a[2]), true); }
VS_CF_TEMPLATE R VS_CF::SmoothMaxEx(const R* a) { return FormulaProgramDetail::Smooth<R>(a, static_cast<double>(a[2]), false); }

VS_CF_TEMPLATE R VS_CF::Rand0(const R*) {
  if constexpr (std::is_integral_v<R>)
    return FormulaProgramDetail::NextRandom();
  else
    return FormulaProgramDetail::UnitRandom();
}

VS_CF_TEMPLATE R VS_CF::Rand2(const R* a) {
  if constexpr (std::is_integral_v<R>) {
    const unsigned long low = a[0];
    const unsigned long span = a[1] - a[0];
    if (span == ULONG_MAX) return low + FormulaProgramDetail::NextRandom();
    const unsigned long range = span + 1;
    unsigned __int128 product = static_cast<unsigned __int128>(FormulaProgramDetail::NextRandom()) * range;
    unsigned long lowBits = static_cast<unsigned long>(product);
    if (lowBits < range) {
      const unsigned long threshold = (0UL - range) % range;
      while (lowBits < threshold) {
        product = static_cast<unsigned __int128>(FormulaProgramDetail::NextRandom()) * range;
        lowBits = static_cast<unsigned long>(product);
      }
    }
    return low + static_cast<unsigned long>(product >> 64);
  } else {
    const double u = FormulaProgramDetail::UnitRandom();
    const double difference = a[1] - a[0];
    const double product = difference * u;
    return product + a[0];
  }
}

VS_CF_TEMPLATE typename VS_CF::BuiltIn_t VS_CF::GetFunction(const std::string& name, unsigned long argumentCount) {
  struct Entry {
    const char* Name;
    unsigned long Count;
    BuiltIn_t Routine;
  };
  static const Entry table[] = {
      {"min", 2, &Min},         {"max", 2, &Max},
      {"abs", 1, &Abs},         {"lerp", 3, &Lerp},
      {"smoothmin", 2, &SmoothMin}, {"smoothmin", 3, &SmoothMinEx},
      {"smoothmax", 2, &SmoothMax}, {"smoothmax", 3, &SmoothMaxEx},
      {"rand", 0, &Rand0},      {"rand", 2, &Rand2},
  };
  for (const Entry& e : table)
    if (e.Count == argumentCount && name == e.Name) return e.Routine;
  return nullptr;
}

VS_CF_TEMPLATE unsigned long VS_CF::GetFunctionAddress(const std::string& name, unsigned long argumentCount) {
  return reinterpret_cast<unsigned long>(GetFunction(name, argumentCount));
}

// ---- step generation ----------------------------------------------------------------------
VS_CF_TEMPLATE void VS_CF::RecursiveFormulaCompilation(const FormulaNodeMap_t& nodes, const OperandTable_t& operands,
                                                      unsigned long node, unsigned long& maxStackIndex,
                                                      unsigned long slot, std::pair<R, bool>& folded) {
  folded = {R(0), false};
  // Plain references, not a structured binding: a lambda below uses the instruction, and older
  // compilers (clang 14, used by the fuzz builds) cannot capture a binding.
  const auto& nodeEntry = nodes.at(node);
  const auto& instruction = std::get<0>(nodeEntry);
  const auto& children = std::get<1>(nodeEntry);
  const unsigned long S = slot;
  auto emit = [this](StepHandler_t handler, unsigned long e0, unsigned long e1, unsigned long e2, R e3) {
    Steps.push_back({handler, Operands_t{e0, e1, e2, e3}});
  };

  if (instruction == EFormulaInstruction::Function) {
    for (std::size_t k = 1; k < children.size(); ++k) {
      const unsigned long A = S + k - 1;
      const auto& [number, isOperand] = children[k];
      if (isOperand) {
        const auto& [kind, payload] = operands[number];
        if (kind == static_cast<unsigned char>(OperandKind::Constant))
          emit(&StoreImmediate, A, 0, 0, std::get<0>(payload));
        else if (kind == static_cast<unsigned char>(OperandKind::Data))
          emit(&StoreData, A, std::get<1>(payload), 0, R(0));
        else
          emit(&Call, A, std::get<1>(payload), 0, R(0));
      } else {
        std::pair<R, bool> sub;
        RecursiveFormulaCompilation(nodes, operands, number, maxStackIndex, A, sub);
        if (sub.second) emit(&StoreImmediate, A, 0, 0, sub.first);
      }
      if (maxStackIndex < A) maxStackIndex = A;
    }
    emit(&CallFunction, S, children[0].first, S, R(0));
    return;
  }

  const std::function<EFormulaInstruction(const UnaryRow_t&)> unaryKey = [](const UnaryRow_t& r) { return std::get<0>(r); };
  const std::function<EFormulaInstruction(const BinaryRow_t&)> binaryKey = [](const BinaryRow_t& r) { return std::get<0>(r); };
  const unsigned long unaryIndex = FindInSortedArray(UnaryTable(), instruction, unaryKey, 3);
  const UnaryRow_t* unaryRow = unaryIndex < 3 ? &UnaryTable()[unaryIndex] : nullptr;

  enum class Place { Immediate, Data, Stack };
  Place leftPlace = Place::Immediate, rightPlace = Place::Immediate;
  R leftValue = R(0), rightValue = R(0);
  unsigned long leftOffset = 0, rightOffset = 0;
  const bool single = children.size() == 1;

  auto foldLeft = [&](R v) {
    leftPlace = Place::Immediate;
    leftValue = v;
    if (instruction == EFormulaInstruction::Value)
      folded = {v, true};
    else if (unaryRow)
      folded = {std::get<1>(*unaryRow)(v), true};
  };

  {
    const auto& [number, isOperand] = children[0];
    if (isOperand) {
      const auto& [kind, payload] = operands[number];
      if (kind == static_cast<unsigned char>(OperandKind::Constant)) {
        foldLeft(std::get<0>(payload));
      } else if (kind == static_cast<unsigned char>(OperandKind::Data)) {
        leftPlace = Place::Data;
        leftOffset = std::get<1>(payload);
        if (single) {
          emit(&StoreData, S, leftOffset, 0, R(0));
          if (unaryRow) emit(std::get<2>(*unaryRow), S, S, 0, R(0));
        }
      } else {
        emit(&Call, S, std::get<1>(payload), 0, R(0));
        leftPlace = Place::Stack;
        if (single && unaryRow) emit(std::get<2>(*unaryRow), S, S, 0, R(0));
      }
    } else {
      std::pair<R, bool> sub;
      RecursiveFormulaCompilation(nodes, operands, number, maxStackIndex, S, sub);
      if (sub.second) {
        foldLeft(sub.first);
      } else {
        leftPlace = Place::Stack;
        if (unaryRow) emit(std::get<2>(*unaryRow), S, S, 0, R(0));
      }
    }
  }

  if (!single) {
    const unsigned long P = leftPlace == Place::Stack ? S + 1 : S;
    const auto& [number, isOperand] = children[1];
    bool usesP = false;
    if (isOperand) {
      const auto& [kind, payload] = operands[number];
      if (kind == static_cast<unsigned char>(OperandKind::Constant)) {
        rightValue = std::get<0>(payload);
      } else if (kind == static_cast<unsigned char>(OperandKind::Data)) {
        rightPlace = Place::Data;
        rightOffset = std::get<1>(payload);
      } else {
        emit(&Call, P, std::get<1>(payload), 0, R(0));
        rightPlace = Place::Stack;
        usesP = true;
      }
    } else {
      std::pair<R, bool> sub;
      RecursiveFormulaCompilation(nodes, operands, number, maxStackIndex, P, sub);
      usesP = true;
      if (sub.second)
        rightValue = sub.first;
      else
        rightPlace = Place::Stack;
    }
    if (usesP && P == S + 1 && maxStackIndex < S + 1) maxStackIndex = S + 1;

    const unsigned long binaryIndex = FindInSortedArray(BinaryTable(), instruction, binaryKey, 13);
    if (binaryIndex < 13) {
      const BinaryRow_t& row = BinaryTable()[binaryIndex];
      if (leftPlace == Place::Immediate && rightPlace == Place::Immediate) {
        folded = {std::get<1>(row)(leftValue, rightValue), true};
      } else if (leftPlace == Place::Immediate) {
        if (rightPlace == Place::Data)
          emit(std::get<2>(row), S, rightOffset, 0, leftValue);
        else
          emit(std::get<3>(row), S, S, 0, leftValue);
      } else if (leftPlace == Place::Data) {
        if (rightPlace == Place::Immediate)
          emit(std::get<4>(row), S, leftOffset, 0, rightValue);
        else if (rightPlace == Place::Data)
          emit(std::get<5>(row), S, leftOffset, rightOffset, R(0));
        else if (std::get<6>(row) == std::get<8>(row))
          emit(std::get<6>(row), S, S, leftOffset, R(0));  // commutative: StackAndData
        else
          emit(std::get<6>(row), S, leftOffset, S, R(0));
      } else {
        if (rightPlace == Place::Immediate)
          emit(std::get<7>(row), S, S, 0, rightValue);
        else if (rightPlace == Place::Data)
          emit(std::get<8>(row), S, S, rightOffset, R(0));
        else
          emit(std::get<9>(row), S, S, S + 1, R(0));
      }
    }
  }

  if (node == 0 && Steps.empty()) emit(&StoreImmediate, 0, 0, 0, folded.first);
}

VS_CF_TEMPLATE void VS_CF::Compile(const FormulaNodeMap_t& nodes, OperandTable_t operands) {
  std::pair<R, bool> folded;
  RecursiveFormulaCompilation(nodes, operands, 0, MaxStackIndex, 0, folded);

  // Each set of equal domain calls runs once: the first result is kept in a slot of its own
  // above everything the generator used, and the later calls become copies of it.
  for (std::size_t i = 0; i < Steps.size();) {
    const std::size_t c = i++;
    if (Steps[c].first != &Call || c + 1 == Steps.size()) continue;
    const DomainCall_t& first = Calls[std::get<1>(Steps[c].second)];
    std::vector<std::size_t> equal;
    for (std::size_t j = c + 1; j < Steps.size(); ++j)
      if (Steps[j].first == &Call && Calls[std::get<1>(Steps[j].second)] == first) equal.push_back(j);
    if (equal.empty()) continue;
    const unsigned long s = ++MaxStackIndex;
    Steps.insert(Steps.begin() + static_cast<long>(c) + 1,
                 Step_t{&CopyStack, Operands_t{s, std::get<0>(Steps[c].second), 0, R(0)}});
    for (std::size_t j : equal) {
      Step_t& step = Steps[j + 1];
      step = Step_t{&CopyStack, Operands_t{std::get<0>(step.second), s, 0, R(0)}};
    }
  }
  DeriveRunForm();
}

// ---- entry points -------------------------------------------------------------------------
template <class R, class Ctx, class... Args>
std::unique_ptr<CompiledFormula<R, Ctx, Args...>> CompileFormula(
    std::string text, const FormulaDataOffsets_t& dataOffsets,
    const typename CompiledFormula<R, Ctx, Args...>::FunctionHandler_t& handler) {
  using Formula = CompiledFormula<R, Ctx, Args...>;
  std::vector<std::string> literals;
  if (!FormulaDetail::RewriteText(text, literals)) return nullptr;

  typename Formula::OperandTable_t operands;
  std::vector<typename Formula::DomainCall_t> calls;
  operands.reserve(literals.size());
  for (const std::string& literal : literals) {
    if (literal.empty() || literal[0] != '{') {
      R value;
      if constexpr (std::is_integral_v<R>)
        value = FormulaDetail::ParseUnsignedLiteral(literal);
      else
        value = FormulaDetail::ParseDoubleLiteral(literal);
      operands.push_back({static_cast<unsigned char>(OperandKind::Constant), {value, 0}});
      continue;
    }
    const std::string name = literal.substr(1, literal.size() - 2);
    const auto data = dataOffsets.find(name);
    if (data != dataOffsets.end()) {
      operands.push_back({static_cast<unsigned char>(OperandKind::Data), {R(0), data->second}});
      continue;
    }
    operands.push_back({static_cast<unsigned char>(OperandKind::DomainCall), {R(0), calls.size()}});
    calls.push_back(handler(name));
    if (calls.back().second == nullptr) return nullptr;
  }

  FormulaNodeMap_t nodes;
  if (!FormulaDetail::BuildNodeMap(text, operands.size(), &Formula::GetFunctionAddress, nodes)) return nullptr;
  std::unique_ptr<Formula> formula(new Formula());
  formula->Calls = std::move(calls);
  formula->Compile(nodes, std::move(operands));
  return formula;
}

// ---- instantiation ------------------------------------------------------------------------
#define VS_FORMULA_INSTANCE(...)                                                                       \
  template class CompiledFormula<__VA_ARGS__>;                                                         \
  template std::unique_ptr<CompiledFormula<__VA_ARGS__>> CompileFormula<__VA_ARGS__>(                  \
      std::string, const FormulaDataOffsets_t&, const typename CompiledFormula<__VA_ARGS__>::FunctionHandler_t&);
