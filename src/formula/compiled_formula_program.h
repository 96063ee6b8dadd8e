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
// Every step handler, once; the position in this list is the handler's code in Codes.
#define VS_CODES5(X, F) X(F##DataAndImmediate) X(F##StackAndImmediate) X(F##DataAndData) X(F##StackAndData) X(F##StackAndStack)
#define VS_CODES8(X, F) VS_CODES5(X, F) X(F##ImmediateAndData) X(F##ImmediateAndStack) X(F##DataAndStack)
#define VS_ALL_HANDLERS(X)                                                                                   \
  VS_CODES5(X, Add) VS_CODES8(X, Sub) VS_CODES5(X, Mul) VS_CODES8(X, Div) VS_CODES8(X, Pow) VS_CODES5(X, And) \
  VS_CODES5(X, Or) VS_CODES5(X, Equal) VS_CODES8(X, LEQ) VS_CODES8(X, GEQ) VS_CODES8(X, Less)                \
  VS_CODES8(X, Greater) VS_CODES8(X, Mod) X(InvStack) X(NegStack) X(BinNegStack) X(StoreImmediate)           \
  X(StoreData) X(CopyStack) X(Call) X(CallFunction)
#define VS_HANDLER_ADDRESS(N) &N,
#define VS_COUNT_ONE(N) +1

namespace {
constexpr unsigned char kCodeEnd = 0 VS_ALL_HANDLERS(VS_COUNT_ONE);
static_assert(kCodeEnd < 255, "handler codes fit a byte");
}  // namespace

VS_CF_TEMPLATE void VS_CF::DeriveCodes() {
  static const StepHandler_t handlers[] = {VS_ALL_HANDLERS(VS_HANDLER_ADDRESS)};
  std::vector<unsigned char> codes;
  codes.reserve(Steps.size() + 1);
  for (const Step_t& step : Steps) {
    unsigned char code = 0;
    while (code < kCodeEnd && handlers[code] != step.first) ++code;
    if (code == kCodeEnd) {
      Codes.clear();
      return;
    }
    codes.push_back(code);
  }
  codes.push_back(kCodeEnd);
  Codes = std::move(codes);
}

// Threaded dispatch: each handler body ends in its own jump to the next step's body, so the
// processor predicts every transition on its own and no call, return or operand copy remains.
// Cross-jumping would merge those jumps back into one shared jump, so it is off here.
#if defined(__GNUC__) && !defined(__clang__)
#define VS_CF_NO_CROSSJUMPING __attribute__((optimize("no-crossjumping", "no-gcse")))
#else
#define VS_CF_NO_CROSSJUMPING
#endif
#define VS_LABEL_ADDRESS(N) &&Run##N,
#define VS_LABEL_BODY(N) \
  Run##N : N(step->second, args); \
  ++step;                          \
  goto* labels[*++code];

VS_CF_TEMPLATE VS_CF_NO_CROSSJUMPING void VS_CF::RunSteps(Ctx* context, const R* data,
                                                                                              R* stack) const {
  const Args_t args{data, context, stack, this};
  if (Codes.size() != Steps.size() + 1) {
    for (const Step_t& step : Steps) step.first(step.second, args);
    return;
  }
  static void* const labels[] = {VS_ALL_HANDLERS(VS_LABEL_ADDRESS) && RunEnd};
  const unsigned char* code = Codes.data();
  const Step_t* step = Steps.data();
  goto* labels[*code];
  VS_ALL_HANDLERS(VS_LABEL_BODY)
RunEnd:
  return;
}

#undef VS_LABEL_BODY
#undef VS_LABEL_ADDRESS
#undef VS_CF_NO_CROSSJUMPING
#undef VS_COUNT_ONE
#undef VS_HANDLER_ADDRESS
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
  DeriveCodes();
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
