// Formula compiler: the expressions of the game data files (damage amounts, buff values, biome
// heights, conditions ...) are compiled once, when the data is loaded, into a flat list of steps
// and then evaluated many times against a domain context.
//
// What a caller may rely on:
//  * CompileFormula returns an empty pointer for a refused text and never logs; exceptions of the
//    standard library and of the domain's function handler pass through.
//  * A compiled formula is never changed after CompileFormula returns; any number of threads may
//    evaluate it at once (each run has its own value stack). The only state that runs share is
//    the calling thread's random generator of "rand" (CompiledFormulaHelper::RNG).
//  * Evaluation checks nothing: the caller passes a data array covering every data offset of the
//    map the formula was compiled with (or null when that map was empty).
// The template bodies live in compiled_formula_program.h; each domain module instantiates the
// kinds of formula it uses from its own context in its <name>_formula.cpp (nine kinds in all);
// this header only carries declarations and the run loop.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

enum class EFormulaInstruction : std::int32_t {
  Value = 0,
  Add = 1,
  Sub = 2,
  UnaryMinus = 3,
  Mul = 4,
  Div = 5,
  Pow = 6,
  Negate = 7,
  BinaryNegate = 8,
  And = 9,
  Or = 10,
  Function = 11,
  Equal = 12,
  LessEqual = 13,
  GreaterEqual = 14,
  Less = 15,
  Greater = 16,
  Mod = 17,
  None = 18,
};

enum class EOperatorType : int { Unary = 0, Binary = 1, Any = 2 };

// Kind byte of an operand table record.
enum class OperandKind : unsigned char { Constant = 0, Data = 1, DomainCall = 2 };

// Data name -> position in the data array of an evaluation.
using FormulaDataOffsets_t = std::unordered_map<std::string, unsigned long>;
// A child is (number, is-operand): an operand table index when the flag is set, else a node
// identifier (child 0 of a Function node holds the built-in routine's address instead).
using FormulaNodeChildren_t = std::vector<std::pair<unsigned long, bool>>;
using FormulaNodeMap_t = std::unordered_map<unsigned long, std::pair<EFormulaInstruction, FormulaNodeChildren_t>>;

// Limits on untrusted formula text: the compiler's passes are quadratic in the length and the
// step generator recurses once per tree level, so longer or deeper texts are refused.
constexpr unsigned long FORMULA_MAX_TEXT_LENGTH = 8192;
constexpr unsigned long FORMULA_MAX_TREE_DEPTH = 512;

// Recognises an operator at the start of `text` (two-character keys first). Both out-parameters
// may be null; for EOperatorType::Any the instruction is left untouched.
bool MatchOperator(const std::string& text, EOperatorType kind, unsigned long* length, EFormulaInstruction* instruction);
// Length of the ASCII name starting at `position`; 0 when none starts there; npos when the name
// runs to the end of the text or the position is not inside the text.
unsigned long IdentifierLength(const std::string& text, unsigned long position);

// Binary search over elements whose keys are strictly ascending; the index found, or all bits set.
template <class T, class K>
unsigned long FindInSortedArray(const T* elements, const K& key, const std::function<K(const T&)>& keyOf, long count) {
  long lo = 0;
  long hi = count - 1;
  if (hi < 0) return ~0UL;
  long probe = count / 2;
  for (;;) {
    const K probed = keyOf(elements[probe]);
    if (key == probed) return static_cast<unsigned long>(probe);
    if (key < probed)
      hi = probe - 1;
    else
      lo = probe + 1;
    if (lo > hi) return ~0UL;
    probe = (lo + hi) / 2;
  }
}

namespace CompiledFormulaHelper {
// State of the built-in random functions: one per thread, 0 when the thread first uses it.
extern thread_local unsigned long RNG;
}  // namespace CompiledFormulaHelper

// Internal passes of CompileFormula that do not depend on the instance.
namespace FormulaDetail {
// Literal, space and unary passes: `text` becomes the rewritten text, `literals` the cut texts.
bool RewriteText(std::string& text, std::vector<std::string>& literals);
// Tree builder over the rewritten text; the node map is validated before it is returned.
bool BuildNodeMap(const std::string& text, unsigned long operandCount,
                  unsigned long (*getFunction)(const std::string& name, unsigned long argumentCount),
                  FormulaNodeMap_t& nodes);
// Number literals, independent of the process locale.
unsigned long ParseUnsignedLiteral(const std::string& text);
double ParseDoubleLiteral(const std::string& text);
// Truncation toward zero that saturates (NaN and negatives give 0, 2^64 and above the maximum).
unsigned long DoubleToUnsigned(double value);
}  // namespace FormulaDetail

// ---- Argument-text parsers for function handlers -------------------------------------------
bool LoadArgFromString(std::string& text, long& value);
bool LoadArgFromString(std::string& text, unsigned long& value);
bool LoadArgFromString(std::string& text, std::string& value);

template <class C, class... T>
std::pair<unsigned long, std::tuple<T...>> LoadArgsFromStringEx(std::basic_string<C> text);

namespace FormulaDetail {
template <class C, class First, class... Rest>
std::pair<unsigned long, std::tuple<First, Rest...>> LoadArgsLevel(std::basic_string<C> text) {
  std::pair<unsigned long, std::tuple<First, Rest...>> result{0, {}};
  if (text.empty() || text[0] == ')') return result;
  if (text[0] == '(') {
    text.erase(0, 1);
    if (text.empty()) return result;
  }
  std::size_t spaces = 0;
  while (spaces < text.size() && text[spaces] == ' ') ++spaces;
  text.erase(0, spaces);
  if (text.empty() || text[0] == ',' || text[0] == ')') return result;
  First value{};
  if (!LoadArgFromString(text, value)) return result;
  std::get<0>(result.second) = value;
  result.first = 1;
  if constexpr (sizeof...(Rest) > 0) {
    const auto comma = text.find(',');
    if (comma == std::basic_string<C>::npos) return result;
    auto rest = LoadArgsFromStringEx<C, Rest...>(text.substr(comma + 1));
    result.first += rest.first;
    result.second = std::tuple_cat(std::tuple<First>(std::move(value)), std::move(rest.second));
  }
  return result;
}
}  // namespace FormulaDetail

// Parses leading arguments of the listed types; the count says how many were read, the rest
// keep their defaults. Never fails loudly: refusing is the handler's choice.
template <class C, class... T>
std::pair<unsigned long, std::tuple<T...>> LoadArgsFromStringEx(std::basic_string<C> text) {
  if constexpr (sizeof...(T) == 0)
    return {0, {}};
  else
    return FormulaDetail::LoadArgsLevel<C, T...>(std::move(text));
}

template <class... T>
std::pair<unsigned long, std::tuple<T...>> LoadArgsFromString(const std::string& text) {
  return LoadArgsFromStringEx<char, T...>(std::string(text));
}

// ---- The compiled program ------------------------------------------------------------------
#define VS_FORMULA_HANDLERS8(F)                                       \
  static void F##ImmediateAndData(const Operands_t&, const Args_t&);  \
  static void F##ImmediateAndStack(const Operands_t&, const Args_t&); \
  static void F##DataAndImmediate(const Operands_t&, const Args_t&);  \
  static void F##DataAndData(const Operands_t&, const Args_t&);       \
  static void F##DataAndStack(const Operands_t&, const Args_t&);      \
  static void F##StackAndImmediate(const Operands_t&, const Args_t&); \
  static void F##StackAndData(const Operands_t&, const Args_t&);      \
  static void F##StackAndStack(const Operands_t&, const Args_t&);
#define VS_FORMULA_HANDLERS5(F)                                       \
  static void F##DataAndImmediate(const Operands_t&, const Args_t&);  \
  static void F##StackAndImmediate(const Operands_t&, const Args_t&); \
  static void F##DataAndData(const Operands_t&, const Args_t&);       \
  static void F##StackAndData(const Operands_t&, const Args_t&);      \
  static void F##StackAndStack(const Operands_t&, const Args_t&);

template <class R, class Ctx, class... Args>
class CompiledFormula {
 public:
  struct Args_t;
  using Operands_t = std::tuple<unsigned long, unsigned long, unsigned long, R>;
  using StepHandler_t = void (*)(const Operands_t&, const Args_t&);
  using Step_t = std::pair<StepHandler_t, Operands_t>;
  using DomainFunction_t = R (*)(Ctx*, const std::tuple<Args...>&);
  using DomainCall_t = std::pair<std::tuple<Args...>, DomainFunction_t>;
  using FunctionHandler_t = std::function<DomainCall_t(const std::string&)>;
  using BuiltIn_t = R (*)(const R*);
  using Operand_t = std::pair<unsigned char, std::tuple<R, unsigned long>>;
  using OperandTable_t = std::vector<Operand_t>;

  // Run state handed to every step.
  struct Args_t {
    const R* Data;
    Ctx* Context;
    R* Stack;
    const CompiledFormula* Formula;
  };

  std::vector<Step_t> Steps;
  std::vector<DomainCall_t> Calls;
  unsigned long MaxStackIndex = 0;
  // The run form of Steps that Compile derives, one entry per step and a closing entry. Each
  // entry holds its operands in place (32-bit slot and data indices) and the address of the run
  // loop's code for its handler, so a step costs one jump and no table lookup. The value that the
  // previous step wrote is kept in a register; a step that reads exactly that slot takes the
  // register form of its handler and does not wait for the value to come back from memory, and a
  // result that no later step reads from memory is not stored at all. Slot 0 holds the result
  // at the end as it does after the handlers; other slots may differ. Steps are not changed after
  // Compile (whoever assembles Steps by hand calls DeriveRunForm, or runs without a run form
  // through the handler pointers).
  struct RunStep_t {
    const void* Label;
    std::uint32_t Destination;
    std::uint32_t First;
    std::uint32_t Second;
    union {
      R Immediate;
      BuiltIn_t Function;  // CallFunction
    };
  };
  std::vector<RunStep_t> Run;
  // 0: no run form (the handler pointers run); 1: the leaf loop (no step calls out); 2: the full
  // loop; 3: a program of one StoreImmediate into slot 0 (leaf loop), whose value is RunConstant.
  unsigned char RunKind = 0;
  R RunConstant = R(0);

  // Fills Steps and MaxStackIndex from the tree, then merges repeated domain calls.
  void Compile(const FormulaNodeMap_t& nodes, OperandTable_t operands);
  // The step generator (the operand table is only read, so it is passed by reference).
  void RecursiveFormulaCompilation(const FormulaNodeMap_t& nodes, const OperandTable_t& operands, unsigned long node,
                                   unsigned long& maxStackIndex, unsigned long slot, std::pair<R, bool>& folded);

  // Runs the program once. The value stack lives in this frame up to 16 slots, else on the heap.
  R operator()(Ctx* context, const R* data) const {
    if (RunKind == 3) return RunConstant;
    if (MaxStackIndex < 16) {
      R frame[16];
      RunSteps(context, data, frame);
      return frame[0];
    }
    const std::unique_ptr<R[]> heap(new R[MaxStackIndex + 1]);
    RunSteps(context, data, heap.get());
    return heap[0];
  }

  // The run loop over a value stack of at least MaxStackIndex + 1 slots; slot 0 holds the result.
  // Every step runs once, in order, computing exactly what its handler computes.
  void RunSteps(Ctx* context, const R* data, R* stack) const {
    if (RunKind == 2)
      Execute(Run.data(), data, stack, context, Calls.data(), nullptr);
    else if (RunKind != 0)
      ExecuteLeaf(Run.data(), data, stack, nullptr);
    else
      RunHandlers(context, data, stack);
  }
  // Fills Run from Steps (left empty when a step has a handler of another kind or an index that
  // does not fit 32 bits).
  void DeriveRunForm();

  // ---- fold functions: exactly what the matching steps compute ----
  static R Add(R a, R b);
  static R Sub(R a, R b);
  static R Mul(R a, R b);
  static R Div(R a, R b);
  static R Pow(R a, R b);
  static R Equal(R a, R b);
  static R LessEqual(R a, R b);
  static R GreaterEqual(R a, R b);
  static R Less(R a, R b);
  static R Greater(R a, R b);
  template <class T>
  static T UnaryMinus(T a) {
    if constexpr (std::is_unsigned_v<T>)
      return T(0) - a;
    else
      return -a;
  }
  template <class T>
  static T Negate(T a) {
    return a == T(0) ? T(1) : T(0);
  }
  template <class T>
  static T BinaryNegate(T a) {
    if constexpr (std::is_integral_v<T>)
      return static_cast<T>(~a);
    else
      return a == T(0) ? T(1) : T(0);
  }
  template <class T>
  static T And(T a, T b) {
    if constexpr (std::is_integral_v<T>)
      return a & b;
    else
      return (a != T(0) && b != T(0)) ? T(1) : T(0);
  }
  template <class T>
  static T Or(T a, T b) {
    if constexpr (std::is_integral_v<T>)
      return a | b;
    else
      return (a != T(0) || b != T(0)) ? T(1) : T(0);
  }
  // An unsigned remainder by zero gives 0 (a hardware trap otherwise).
  template <class T>
  static T Mod(T a, T b);

  // ---- built-in functions ----
  static BuiltIn_t GetFunction(const std::string& name, unsigned long argumentCount);
  static unsigned long GetFunctionAddress(const std::string& name, unsigned long argumentCount);
  static R Min(const R* a);
  static R Max(const R* a);
  static R Abs(const R* a);
  static R Lerp(const R* a);
  static R SmoothMin(const R* a);
  static R SmoothMinEx(const R* a);
  static R SmoothMax(const R* a);
  static R SmoothMaxEx(const R* a);
  static R Rand0(const R* a);
  static R Rand2(const R* a);

  // ---- step handlers ----
  VS_FORMULA_HANDLERS5(Add)
  VS_FORMULA_HANDLERS8(Sub)
  VS_FORMULA_HANDLERS5(Mul)
  VS_FORMULA_HANDLERS8(Div)
  VS_FORMULA_HANDLERS8(Pow)
  VS_FORMULA_HANDLERS5(And)
  VS_FORMULA_HANDLERS5(Or)
  VS_FORMULA_HANDLERS5(Equal)
  VS_FORMULA_HANDLERS8(LEQ)
  VS_FORMULA_HANDLERS8(GEQ)
  VS_FORMULA_HANDLERS8(Less)
  VS_FORMULA_HANDLERS8(Greater)
  VS_FORMULA_HANDLERS8(Mod)
  static void InvStack(const Operands_t&, const Args_t&);
  static void NegStack(const Operands_t&, const Args_t&);
  static void BinNegStack(const Operands_t&, const Args_t&);
  static void StoreImmediate(const Operands_t&, const Args_t&);
  static void StoreData(const Operands_t&, const Args_t&);
  static void CopyStack(const Operands_t&, const Args_t&);
  static void Call(const Operands_t&, const Args_t&);
  static void CallFunction(const Operands_t&, const Args_t&);

  // ---- run loop ----
  // Runs the run form from `step` to its closing entry. With `labels` set it only hands out its
  // table of code addresses (handlers in the order of the run form's codes, each handler's
  // register form after them) and runs nothing.
  static void Execute(const RunStep_t* step, const R* data, R* stack, Ctx* context, const DomainCall_t* calls,
                      const void* const** labels);
  static void ExecuteLeaf(const RunStep_t* step, const R* data, R* stack, const void* const** labels);
  void RunHandlers(Ctx* context, const R* data, R* stack) const;

  // ---- compile tables, sorted by instruction ----
  using UnaryRow_t = std::tuple<EFormulaInstruction, R (*)(R), StepHandler_t>;
  using BinaryRow_t = std::tuple<EFormulaInstruction, R (*)(R, R), StepHandler_t, StepHandler_t, StepHandler_t,
                                 StepHandler_t, StepHandler_t, StepHandler_t, StepHandler_t, StepHandler_t>;
  static const UnaryRow_t* UnaryTable();    // 3 rows
  static const BinaryRow_t* BinaryTable();  // 13 rows
};

#undef VS_FORMULA_HANDLERS8
#undef VS_FORMULA_HANDLERS5

template <class R, class Ctx, class... Args>
template <class T>
T CompiledFormula<R, Ctx, Args...>::Mod(T a, T b) {
  if constexpr (std::is_integral_v<T>)
    return b == T(0) ? T(0) : a % b;
  else
    return std::fmod(a, b);
}

// Compiles a formula text; an empty result means the text was refused.
template <class R, class Ctx, class... Args>
std::unique_ptr<CompiledFormula<R, Ctx, Args...>> CompileFormula(
    std::string text, const FormulaDataOffsets_t& dataOffsets,
    const typename CompiledFormula<R, Ctx, Args...>::FunctionHandler_t& handler);

// The same with a plain function as handler (a null pointer gives an empty handler). Only a real
// function pointer selects this form, so lambdas go to the form above without ambiguity.
template <class R, class Ctx, class... Args, class Handler>
  requires std::is_same_v<Handler, typename CompiledFormula<R, Ctx, Args...>::DomainCall_t (*)(const std::string&)>
std::unique_ptr<CompiledFormula<R, Ctx, Args...>> CompileFormula(const std::string& text,
                                                                 const FormulaDataOffsets_t& dataOffsets,
                                                                 Handler handler) {
  typename CompiledFormula<R, Ctx, Args...>::FunctionHandler_t wrapped;
  if (handler) wrapped = handler;
  return CompileFormula<R, Ctx, Args...>(std::string(text), dataOffsets, wrapped);
}
