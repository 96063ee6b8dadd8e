// The instance-independent half of the formula compiler: operator recognition, the text passes,
// the tree builder, number literals and the argument parsers.
#include "formula/compiled_formula.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace CompiledFormulaHelper {
thread_local unsigned long RNG = 0;
}

namespace {

constexpr char kRefStart = '\x03';
constexpr char kRefEnd = '\x04';
constexpr char kListStart = '\x01';
constexpr char kListEnd = '\x02';

struct OperatorEntry {
  const char* Text;
  unsigned long Length;
  EFormulaInstruction Unary;
  EFormulaInstruction Binary;
};

// The operator list; its order is the order of precedence (earlier binds tighter).
constexpr OperatorEntry kOperators[] = {
    {"!", 1, EFormulaInstruction::Negate, EFormulaInstruction::None},
    {"~", 1, EFormulaInstruction::BinaryNegate, EFormulaInstruction::None},
    {"^", 1, EFormulaInstruction::None, EFormulaInstruction::Pow},
    {"%", 1, EFormulaInstruction::None, EFormulaInstruction::Mod},
    {"/", 1, EFormulaInstruction::None, EFormulaInstruction::Div},
    {"*", 1, EFormulaInstruction::None, EFormulaInstruction::Mul},
    {"-", 1, EFormulaInstruction::UnaryMinus, EFormulaInstruction::Sub},
    {"+", 1, EFormulaInstruction::None, EFormulaInstruction::Add},
    {"=", 1, EFormulaInstruction::None, EFormulaInstruction::Equal},
    {"<=", 2, EFormulaInstruction::None, EFormulaInstruction::LessEqual},
    {"<", 1, EFormulaInstruction::None, EFormulaInstruction::Less},
    {">", 1, EFormulaInstruction::None, EFormulaInstruction::Greater},
    {">=", 2, EFormulaInstruction::None, EFormulaInstruction::GreaterEqual},
    {"&", 1, EFormulaInstruction::None, EFormulaInstruction::And},
    {"|", 1, EFormulaInstruction::None, EFormulaInstruction::Or},
};

// kOperators indexed by first byte: the one-character key, and the two-character key that
// starts with that byte (the language has at most one per byte).
struct OperatorIndex {
  signed char Single[256];
  signed char Double[256];
};
constexpr OperatorIndex MakeOperatorIndex() {
  OperatorIndex index{};
  for (int c = 0; c < 256; ++c) index.Single[c] = index.Double[c] = -1;
  for (int i = 0; i < static_cast<int>(sizeof(kOperators) / sizeof(kOperators[0])); ++i) {
    const auto first = static_cast<unsigned char>(kOperators[i].Text[0]);
    (kOperators[i].Length == 2 ? index.Double : index.Single)[first] = static_cast<signed char>(i);
  }
  return index;
}
constexpr OperatorIndex kOperatorIndex = MakeOperatorIndex();

// The operator whose key stands at `pos` (two-character keys first), as an index into
// kOperators, or -1.
int OperatorAt(const std::string& text, std::size_t pos) {
  if (pos >= text.size()) return -1;
  const auto first = static_cast<unsigned char>(text[pos]);
  const int two = kOperatorIndex.Double[first];
  if (two >= 0 && pos + 1 < text.size() && text[pos + 1] == kOperators[two].Text[1]) return two;
  return kOperatorIndex.Single[first];
}

bool MatchAt(const std::string& text, std::size_t pos, EOperatorType kind, unsigned long* length,
             EFormulaInstruction* instruction) {
  const int i = OperatorAt(text, pos);
  if (i < 0) return false;
  const OperatorEntry& e = kOperators[i];
  if (kind == EOperatorType::Unary && e.Unary == EFormulaInstruction::None) return false;
  if (kind == EOperatorType::Binary && e.Binary == EFormulaInstruction::None) return false;
  if (length) *length = e.Length;
  if (instruction) {
    if (kind == EOperatorType::Unary) *instruction = e.Unary;
    if (kind == EOperatorType::Binary) *instruction = e.Binary;
  }
  return true;
}

// Names are ASCII only, whatever the process locale says.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsLetterOrDigit(char c) { return IsLetter(c) || (c >= '0' && c <= '9'); }

std::string MakeReference(char letter, unsigned long index) {
  std::string r(1, kRefStart);
  r += letter;
  r += std::to_string(index);
  r += kRefEnd;
  return r;
}

// End (inclusive) of the operand that follows a prefix operator at `q`: an operand reference, a
// parenthesised group, a call, or another prefix operator with its operand. npos = refused.
std::size_t PrefixOperandEnd(const std::string& text, std::size_t q, unsigned depth) {
  if (q >= text.size() || depth > FORMULA_MAX_TREE_DEPTH) return std::string::npos;
  auto groupEnd = [&](std::size_t open) -> std::size_t {
    long level = 1;
    for (std::size_t k = open + 1; k < text.size(); ++k) {
      if (text[k] == '(') ++level;
      if (text[k] == ')' && --level == 0) return k;
    }
    return std::string::npos;
  };
  if (text[q] == kRefStart) return text.find(kRefEnd, q);
  if (text[q] == '(') return groupEnd(q);
  const unsigned long name = IdentifierLength(text, q);
  if (name != 0 && name != std::string::npos) {
    if (q + name < text.size() && text[q + name] == '(') return groupEnd(q + name);
    return std::string::npos;
  }
  unsigned long len = 0;
  if (MatchAt(text, q, EOperatorType::Unary, &len, nullptr)) return PrefixOperandEnd(text, q + len, depth + 1);
  return std::string::npos;
}

bool LiteralPass(std::string& text, std::vector<std::string>& literals) {
  text += ' ';
  std::size_t p = 0;
  int countdown = 0;
  bool inBrace = false;
  bool pending = false;
  std::size_t start = 0;
  auto cut = [&](std::size_t from, std::size_t to /* exclusive */) {
    const std::string ref = MakeReference('l', literals.size());
    literals.push_back(text.substr(from, to - from));
    text.replace(from, to - from, ref);
    return from + ref.size();
  };
  while (p < text.size()) {
    const char c = text[p];
    if (countdown == 0) {
      if (c == '\\') {
        countdown = 2;
      } else if (c == '{') {
        // Braces do not nest; an inner "{" would silently restart the reference.
        if (inBrace) return false;
        // An operand written right before a brace would otherwise swallow the reference.
        if (pending) {
          p = cut(start, p);
          pending = false;
          continue;
        }
        start = p;
        inBrace = true;
        ++p;
        continue;
      } else if (c == '}') {
        if (!inBrace) return false;  // a stray "}"
        p = cut(start, p + 1);
        inBrace = false;
        continue;
      }
    }
    if (inBrace) {
      if (countdown) --countdown;
      ++p;
      continue;
    }
    unsigned long name = IdentifierLength(text, p);
    if (name == std::string::npos) name = text.size() - p;
    unsigned long advance = 1;
    bool delimiter = c == '(' || c == ' ' || c == ')' || c == ',';
    if (!delimiter) {
      unsigned long len = 0;
      if (MatchAt(text, p, EOperatorType::Any, &len, nullptr)) {
        delimiter = true;
        advance = len;
      }
    }
    if (!delimiter) {
      if (name == 0) {
        if (!pending) start = p;
        pending = true;
        ++p;
      } else {
        p += name;
      }
      if (countdown) --countdown;
      continue;
    }
    if (pending) {
      p = cut(start, p);
      pending = false;
      continue;
    }
    if (countdown) --countdown;
    p += advance;
  }
  return !inBrace;  // an unclosed "{"
}

bool UnaryPass(std::string& text) {
  std::size_t p = 0;
  while (p < text.size()) {
    const int op = OperatorAt(text, p);
    if (op < 0 || kOperators[op].Unary == EFormulaInstruction::None) {
      ++p;
      continue;
    }
    const bool unaryPosition = p == 0 || MatchAt(text, p - 1, EOperatorType::Any, nullptr, nullptr) ||
                               (p >= 2 && OperatorAt(text, p - 2) >= 0 && kOperators[OperatorAt(text, p - 2)].Length == 2);
    if (unaryPosition) {
      const std::size_t q = p + kOperators[op].Length;
      if (q >= text.size()) return false;
      const std::size_t end = PrefixOperandEnd(text, q, 0);
      if (end == std::string::npos) return false;
      text = text.substr(0, p) + "(" + text.substr(p, end + 1 - p) + ")" + text.substr(end + 1);
      continue;  // p now holds "(", and the operator after it is no longer in unary position
    }
    if (kOperators[op].Binary == EFormulaInstruction::None && text[p - 1] != '(') return false;
    ++p;
  }
  return true;
}

bool ReadReference(const std::string& text, std::size_t at, std::pair<unsigned long, bool>& child, std::size_t& end) {
  end = text.find(kRefEnd, at);
  if (end == std::string::npos || end < at + 3) return false;
  const char letter = text[at + 1];
  if (letter != 'l' && letter != 'f') return false;
  unsigned long value = 0;
  for (std::size_t k = at + 2; k < end; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    if (value > (ULONG_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<unsigned long>(text[k] - '0');
  }
  child = {value, letter == 'l'};
  return true;
}

bool ReferencesOf(const std::string& text, FormulaNodeChildren_t& children) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] != kRefStart) continue;
    std::pair<unsigned long, bool> child;
    std::size_t end = 0;
    if (!ReadReference(text, k, child, end)) return false;
    children.push_back(child);
    k = end;
  }
  return true;
}

bool IsBinaryInstruction(EFormulaInstruction i) {
  switch (i) {
    case EFormulaInstruction::Add:
    case EFormulaInstruction::Sub:
    case EFormulaInstruction::Mul:
    case EFormulaInstruction::Div:
    case EFormulaInstruction::Pow:
    case EFormulaInstruction::And:
    case EFormulaInstruction::Or:
    case EFormulaInstruction::Equal:
    case EFormulaInstruction::LessEqual:
    case EFormulaInstruction::GreaterEqual:
    case EFormulaInstruction::Less:
    case EFormulaInstruction::Greater:
    case EFormulaInstruction::Mod:
      return true;
    default:
      return false;
  }
}

// Everything the step generator relies on: shapes, operand indices in range, children that
// exist, every node but the root with exactly one parent and reachable from it (so the map is a
// tree), and a bounded depth (the generator recurses once per level).
bool ValidateNodeMap(const FormulaNodeMap_t& nodes, unsigned long nodeCount, unsigned long operandCount) {
  if (nodes.size() != nodeCount || !nodes.count(0)) return false;
  std::vector<unsigned long> parents(nodeCount, 0);
  for (const auto& [id, node] : nodes) {
    if (id >= nodeCount) return false;
    const auto& [instruction, children] = node;
    std::size_t first = 0;
    if (instruction == EFormulaInstruction::Function) {
      if (children.empty() || children[0].first == 0) return false;
      first = 1;
    } else if (instruction == EFormulaInstruction::Value || instruction == EFormulaInstruction::UnaryMinus ||
               instruction == EFormulaInstruction::Negate || instruction == EFormulaInstruction::BinaryNegate) {
      if (children.size() != 1) return false;
    } else if (IsBinaryInstruction(instruction)) {
      if (children.size() != 2) return false;
    } else {
      return false;
    }
    for (std::size_t k = first; k < children.size(); ++k) {
      const auto& [number, isOperand] = children[k];
      if (isOperand ? number >= operandCount : number >= nodeCount) return false;
      if (!isOperand) ++parents[number];
    }
  }
  if (parents[0] != 0) return false;
  for (unsigned long id = 1; id < nodeCount; ++id)
    if (parents[id] != 1) return false;
  std::vector<std::pair<unsigned long, unsigned long>> open{{0, 0}};  // node, depth
  unsigned long reached = 0;
  while (!open.empty()) {
    const auto [id, depth] = open.back();
    open.pop_back();
    ++reached;
    if (depth > FORMULA_MAX_TREE_DEPTH) return false;
    const auto& [instruction, children] = nodes.at(id);
    for (std::size_t k = instruction == EFormulaInstruction::Function ? 1 : 0; k < children.size(); ++k)
      if (!children[k].second) open.push_back({children[k].first, depth + 1});
  }
  return reached == nodeCount;
}

// Stage 1: cut groups and call arguments until a pass cuts nothing.
bool CutGroups(std::string& t, std::vector<std::string>& work) {
  for (;;) {
    long depth = 0;
    std::size_t n = 0;
    bool nameFlag = false;
    bool listFlag = false;
    bool didCut = false;
    for (std::size_t k = 0; k < t.size() && !didCut; ++k) {
      const char c = t[k];
      if (depth == 0) {
        const unsigned long name = IdentifierLength(t, k);
        if (name == std::string::npos) return false;
        if (name > 0) {
          nameFlag = true;
          k += name - 1;
          continue;
        }
        if (c == '(') {
          n = k;
          depth = 1;
          if (k + 1 == t.size()) return false;
        } else if (c == ')') {
          depth = -1;
        } else if (c == ',') {
          listFlag = true;
          n = k;
          depth = 1;
        } else {
          nameFlag = false;
        }
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) {
          const std::string inner = t.substr(n + 1, k - n - 1);
          std::string replacement;
          if (nameFlag && !listFlag && inner.empty()) {
            replacement = {kListStart, kListEnd};
          } else {
            if (nameFlag && !listFlag) replacement += kListStart;
            replacement += MakeReference('f', work.size());
            if (nameFlag || listFlag) replacement += kListEnd;
            work.push_back(inner);
          }
          t.replace(n, k - n + 1, replacement);
          didCut = true;
        }
      } else if (c == ',' && depth == 1) {
        std::string replacement;
        if (!listFlag) replacement += kListStart;
        replacement += MakeReference('f', work.size());
        work.push_back(t.substr(n + 1, k - n - 1));
        t.replace(n, k - n, replacement);
        didCut = true;
      }
      if (work.size() > FORMULA_MAX_TEXT_LENGTH) return false;
    }
    if (!didCut) return depth == 0;
  }
}

// Stage 2: cut every call that does not span the whole text.
bool CutCalls(std::string& t, std::vector<std::string>& work) {
restart:
  std::size_t s = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k] == kRefStart) {
      const std::size_t end = t.find(kRefEnd, k);
      if (end == std::string::npos) return false;
      k = end;
      continue;
    }
    const unsigned long name = IdentifierLength(t, k);
    if (name == std::string::npos) return false;
    if (name > 0) {
      if (t.size() - (k + name) < 2) return false;
      s = k;
      k += name;  // this byte is looked at below, then the scan goes on after it
    }
    if (t[k] == kListEnd) {
      if (s == 0 && k + 1 == t.size()) return true;
      const std::string ref = MakeReference('f', work.size());
      work.push_back(t.substr(s, k - s + 1));
      t.replace(s, k - s + 1, ref);
      goto restart;
    }
  }
  return true;
}

// One scan over a text: its references, its operators (each taken whole) and the operator to
// split first, the earliest in the precedence list at its leftmost occurrence.
struct TextCounts {
  std::size_t References = 0;
  std::size_t Operators = 0;
  std::size_t SplitPosition = 0;
  int SplitEntry = -1;
};

TextCounts CountText(const std::string& t) {
  TextCounts counts;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k] == kRefStart) {
      ++counts.References;
      continue;
    }
    const int op = OperatorAt(t, k);
    if (op < 0) continue;
    ++counts.Operators;
    if (counts.SplitEntry < 0 || op < counts.SplitEntry) {
      counts.SplitEntry = op;
      counts.SplitPosition = k;
    }
    k += kOperators[op].Length - 1;
  }
  return counts;
}

// Stage 3: split by precedence until the text is one node, then form it.
bool FormNode(std::string& t, std::vector<std::string>& work, unsigned long j,
              unsigned long (*getFunction)(const std::string&, unsigned long), FormulaNodeMap_t& nodes) {
  for (;;) {
    const unsigned long name = IdentifierLength(t, 0);
    if (name == std::string::npos) return false;
    if (name > 0) {
      FormulaNodeChildren_t children{{0, false}};
      if (!ReferencesOf(t, children)) return false;
      const unsigned long routine = getFunction(t.substr(0, name), children.size() - 1);
      if (routine == 0) return false;
      children[0].first = routine;
      nodes[j] = {EFormulaInstruction::Function, std::move(children)};
      return true;
    }
    const TextCounts counts = CountText(t);
    if (counts.References <= 2) break;
    if (counts.Operators == 0) return false;
    const std::size_t p = counts.SplitPosition;
    const std::size_t last = p + kOperators[counts.SplitEntry].Length - 1;
    std::size_t left = p;
    for (std::size_t q = p; q-- > 0;) {
      if (t[q] == kRefStart) {
        left = q;
        break;
      }
      if (MatchAt(t, q, EOperatorType::Any, nullptr, nullptr)) break;
    }
    std::size_t right = last;
    for (std::size_t q = last + 1; q < t.size(); ++q) {
      if (t[q] == kRefEnd) {
        right = q;
        break;
      }
      if (MatchAt(t, q, EOperatorType::Any, nullptr, nullptr)) break;
    }
    const std::string ref = MakeReference('f', work.size());
    work.push_back(t.substr(left, right - left + 1));
    t.replace(left, right - left + 1, ref);
  }

  // A simple node: at most two references and one operator.
  const TextCounts counts = CountText(t);
  if (counts.References == 0 || (counts.References == 2 && counts.Operators == 0) || counts.Operators > 1) return false;
  bool seen = false;
  int entry = -1;
  unsigned long before = 0, after = 0;
  for (std::size_t k = 0; k < t.size();) {
    unsigned long len = 0;
    if (t[k] == kRefStart) {
      (seen ? after : before) += 1;
      ++k;
    } else if (MatchAt(t, k, EOperatorType::Unary, &len, nullptr)) {
      if (seen || after) return false;
      seen = true;
      entry = OperatorAt(t, k);
      k += len;
    } else if (MatchAt(t, k, EOperatorType::Binary, &len, nullptr)) {
      if (before == 0 || after || seen) return false;
      seen = true;
      entry = OperatorAt(t, k);
      k += len;
    } else {
      ++k;
    }
  }
  if (seen) {
    if (before > 1 || after != 1) return false;
    if (kOperators[entry].Unary == EFormulaInstruction::None && before != 1) return false;
  } else if (before != 1) {
    return false;
  }
  FormulaNodeChildren_t children;
  if (!ReferencesOf(t, children)) return false;
  EFormulaInstruction instruction = EFormulaInstruction::Value;
  if (seen) {
    if (kOperators[entry].Unary != EFormulaInstruction::None && before == 0)
      instruction = kOperators[entry].Unary;
    else
      instruction = kOperators[entry].Binary;
    if (instruction == EFormulaInstruction::None) return false;
  }
  nodes[j] = {instruction, std::move(children)};
  return true;
}

locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

bool MatchOperator(const std::string& text, EOperatorType kind, unsigned long* length, EFormulaInstruction* instruction) {
  return MatchAt(text, 0, kind, length, instruction);
}

unsigned long IdentifierLength(const std::string& text, unsigned long position) {
  if (position > 0 && position <= text.size() && IsLetterOrDigit(text[position - 1])) return 0;
  if (position >= text.size()) return std::string::npos;
  if (!IsLetter(text[position])) return 0;
  std::size_t k = position + 1;
  while (k < text.size() && IsLetterOrDigit(text[k])) ++k;
  if (k == text.size()) return std::string::npos;
  return k - position;
}

namespace FormulaDetail {

bool RewriteText(std::string& text, std::vector<std::string>& literals) {
  if (text.size() > FORMULA_MAX_TEXT_LENGTH) return false;
  // These bytes are the compiler's own marks; in the text they would forge references.
  for (char c : text)
    if (c >= '\x01' && c <= '\x04') return false;
  if (!LiteralPass(text, literals)) return false;
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != ' ') compact += c;
  text.swap(compact);
  if (text.empty()) return true;
  return UnaryPass(text);
}

bool BuildNodeMap(const std::string& text, unsigned long operandCount,
                  unsigned long (*getFunction)(const std::string&, unsigned long), FormulaNodeMap_t& nodes) {
  std::vector<std::string> work{text};
  for (unsigned long j = 0; j < work.size(); ++j) {
    std::string t = work[j];
    if (!t.empty()) {
      if (!CutGroups(t, work)) return false;
      if (!CutCalls(t, work)) return false;
    }
    if (!FormNode(t, work, j, getFunction, nodes)) return false;
    work[j].clear();
    work[j].shrink_to_fit();
  }
  return ValidateNodeMap(nodes, work.size(), operandCount);
}

unsigned long ParseUnsignedLiteral(const std::string& text) {
  return std::strtoul(text.c_str(), nullptr, 10);
}

double ParseDoubleLiteral(const std::string& text) {
  // The server sets a locale at start-up; a comma decimal point must not turn 1.5 into 1.
  return strtod_l(text.c_str(), nullptr, CLocale());
}

unsigned long DoubleToUnsigned(double value) {
  if (!(value > 0.0)) return 0;  // NaN, zero and negatives
  if (value >= 18446744073709551616.0) return ULONG_MAX;
  if (value >= 9223372036854775808.0)
    return static_cast<unsigned long>(static_cast<long>(value - 9223372036854775808.0)) | (1UL << 63);
  return static_cast<unsigned long>(value);
}

}  // namespace FormulaDetail

bool LoadArgFromString(std::string& text, long& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  value = std::strtol(begin, &end, 10);
  if (end == begin) return false;
  text.erase(0, static_cast<std::size_t>(end - begin));
  return true;
}

bool LoadArgFromString(std::string& text, unsigned long& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  value = std::strtoul(begin, &end, 10);
  if (end == begin) return false;
  text.erase(0, static_cast<std::size_t>(end - begin));
  return true;
}

bool LoadArgFromString(std::string& text, std::string& value) {
  if (text.size() < 2 || (text[0] != '"' && text[0] != '\'')) return false;
  for (std::size_t k = 1; k < text.size();) {
    const char c = text[k];
    if (c == '\\') {
      text.erase(k, 1);
      if (k >= text.size()) return false;
      ++k;  // the protected character is taken as it is
      continue;
    }
    if (c == '"' || c == '\'') {
      value = text.substr(1, k - 1);
      text.erase(0, k + 1);
      return true;
    }
    ++k;
  }
  return false;
}
