/*
 * Turns formula text into a tree of nodes held in flat vectors and linked by index. The lexer
 * yields one token at a time, and the parser keeps one token of lookahead and descends through one
 * method per precedence level, from comparison down to primary. Errors travel through the shared
 * ok flag: once it is false, the levels unwind with kAbsent and parseFormula returns nothing. Cell
 * names are resolved to positions during the parse, while function names are stored as text. The
 * finished tree can also be searched for cell references.
 */
#include "sheet/formula.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/decimal.h"
#include "base/utf8.h"

namespace velkora::sheet {
namespace {

// Limits recursion so that deep nesting cannot exhaust the stack. Signs and operands share the
// count: 63 brackets around a number reach 64 and parse, one more fails.
constexpr int kMaxDepth = 64;
constexpr std::string_view kOneCharOps = "+-*/^&=<>%(),:";

bool isDigit(char32_t c) {
  return c >= '0' && c <= '9';
}

// The code point at i without moving past it; 0 at the end.
char32_t peekAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  return utf8::Next(s, i);
}

bool nameStart(char32_t c) {
  return c == '$' || c == '_' || utf8::IsLetter(c);
}

bool namePart(char32_t c) {
  return c == '$' || c == '_' || c == '.' || isDigit(c) || utf8::IsLetter(c);
}

// Caps a huge row or column at the 32-bit maximum, where a bare cast could turn it into a
// different, plausible position.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// Reads the tokens of a formula one at a time, so a parse holds one token
// and never the whole list.
class lexer {
 public:
  explicit lexer(std::string_view s) : s_(s) {}

  // The next token into out ("end" once the text is used up); false when
  // the text holds a character no token starts with, or an open string.
  bool next(ftoken& out) {
    const std::string_view s = s_;
    std::size_t& i = i_;
    while (i < s.size()) {
      std::size_t after = i;
      // The position moves only after the code point proves to be a space, so the first other
      // character is left for the token.
      if (!utf8::IsSpace(utf8::Next(s, after))) break;
      i = after;
    }
    if (i >= s.size()) {
      out = {"end", ""};
      return true;
    }
    const std::size_t start = i;
    std::size_t after = i;
    const char32_t c = utf8::Next(s, after);
    if (isDigit(c) || (c == '.' && isDigit(peekAt(s, after)))) {
      // Extra dots are accepted here, so "1.2.3" is one token and its validity is left to
      // decimal::Parse.
      i = after;
      while (i < s.size() && (isDigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // The exponent is taken only if a digit follows it: "2e5" is one number, but "2e" gives
        // the number 2 and then the name "E".
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && isDigit(static_cast<unsigned char>(s[j]))) {
          i = j;
          while (i < s.size() && isDigit(static_cast<unsigned char>(s[i]))) ++i;
        }
      }
      out = {"num", std::string(s.substr(start, i - start))};
      return true;
    }
    if (c == '"') {
      std::string text;
      i = after;
      while (i < s.size()) {
        // A doubled quote stands for one quote inside the string. Working by bytes is sound
        // because in UTF-8 the quote's byte does not occur inside a longer sequence.
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            text += '"';
            i += 2;
            continue;
          }
          ++i;
          out = {"str", std::move(text)};
          return true;
        }
        text += s[i++];
      }
      return false;
    }
    if (nameStart(c)) {
      i = after;
      while (i < s.size()) {
        std::size_t j = i;
        if (!namePart(utf8::Next(s, j))) break;
        i = j;
      }
      // Upper-casing here makes cell, function and truth names case-insensitive for the parser,
      // which compares against capitals.
      out = {"name", utf8::Upper(s.substr(start, i - start))};
      return true;
    }
    // Must precede the one-character operators, or "<=" would come out as "<" and "=".
    const std::string_view two = s.substr(i, 2);
    if (two == "<>" || two == "<=" || two == ">=") {
      out = {"op", std::string(two)};
      i += 2;
      return true;
    }
    char32_t op = c;
    // The multiplication, division and minus signs of Unicode are read as their ASCII operators;
    // after already covers their full width in bytes.
    if (c == 0x00D7) op = '*';
    if (c == 0x00F7) op = '/';
    if (c == 0x2212) op = '-';
    // The range test must come before the cast: U+222B, for one, would narrow to '+'.
    if (op >= 0x80 || kOneCharOps.find(static_cast<char>(op)) == std::string_view::npos) {
      return false;
    }
    out = {"op", std::string(1, static_cast<char>(op))};
    i = after;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// A recursive-descent parser that fills f as it goes. On entry to a parsing method cur is the
// first unread token, and on success it is the first token after what was parsed. Node ids
// returned while ok is false must not be used.
struct fparser {
  lexer lex;
  ftoken cur;
  bool ok = true;
  int depth = 0;
  Formula f;

  const ftoken& peek() const { return cur; }
  // Moves one token on, never past the "end"; a text that cannot be read
  // fails the parse there.
  void next() {
    if (cur.kind == "end") return;
    if (!lex.next(cur)) {
      ok = false;
      // Pretending the text has ended makes the operator and argument loops stop by themselves.
      cur = {"end", ""};
    }
  }
  bool isOp(std::initializer_list<std::string_view> ops) const {
    const ftoken& t = peek();
    if (t.kind != "op") return false;
    return std::find(ops.begin(), ops.end(), std::string_view(t.text)) != ops.end();
  }
  // Each successful call must be matched by a --depth once the nested parse returns; a refused
  // call adds nothing.
  bool deeper() {
    if (depth + 1 > kMaxDepth) {
      ok = false;
      return false;
    }
    ++depth;
    return true;
  }
  NodeId fail() {
    ok = false;
    return kAbsent;
  }
  // Nodes are handed round by index because the vector may move when it grows. Operands are added
  // before the node that uses them.
  NodeId add(fnode n) {
    f.nodes.push_back(n);
    return static_cast<NodeId>(f.nodes.size() - 1);
  }
  std::int32_t addText(std::string s) {
    f.texts.push_back(std::move(s));
    return static_cast<std::int32_t>(f.texts.size() - 1);
  }
  NodeId bin(fop op, NodeId l, NodeId r) {
    fnode n;
    n.kind = fkind::fBin;
    n.op = op;
    n.x = l;
    n.r = r;
    return add(n);
  }

  // One left-associative level: operands from `operand`, operators from the table.
  template <class Operand>
  NodeId level(std::initializer_list<std::pair<std::string_view, fop>> ops, Operand operand) {
    // Folding to the left makes "8-3-2" into (8-3)-2, which is 3. The loop adds no depth, so a
    // long chain of operators is not bound by kMaxDepth.
    NodeId tree = (this->*operand)();
    while (ok) {
      const ftoken& t = peek();
      if (t.kind != "op") break;
      const auto it =
          std::find_if(ops.begin(), ops.end(), [&](const auto& o) { return o.first == t.text; });
      if (it == ops.end()) break;
      // This replaces the token t refers to; it points into the table and remains usable.
      next();
      const NodeId right = (this->*operand)();
      if (!ok) return kAbsent;
      tree = bin(it->second, tree, right);
    }
    return ok ? tree : kAbsent;
  }

  NodeId comparison() {
    return level({{"=", fop::Eq},
                  {"<>", fop::Ne},
                  {"<", fop::Lt},
                  {">", fop::Gt},
                  {"<=", fop::Le},
                  {">=", fop::Ge}},
                 &fparser::concat);
  }
  NodeId concat() { return level({{"&", fop::Join}}, &fparser::additive); }
  NodeId additive() {
    return level({{"+", fop::Plus}, {"-", fop::Minus}}, &fparser::multiplicative);
  }
  NodeId multiplicative() {
    return level({{"*", fop::Times}, {"/", fop::Divide}}, &fparser::power);
  }
  // Operands are unary expressions, so a sign binds tighter than "^": "-2^2" is (-2)^2, or 4. The
  // level is left-associative too: "2^3^2" is 8^2, or 64.
  NodeId power() { return level({{"^", fop::Power}}, &fparser::unary); }

  NodeId unary() {
    if (isOp({"-", "+"})) {
      const fop sign = peek().text == "-" ? fop::Minus : fop::Plus;
      next();
      if (!deeper()) return kAbsent;
      // The recursion takes in trailing percent signs, so "-5%" negates 5%.
      const NodeId operand = unary();
      --depth;
      if (!ok) return kAbsent;
      fnode n;
      n.kind = fkind::fUnary;
      n.op = sign;
      n.x = operand;
      return add(n);
    }
    NodeId tree = primary();
    // Percent is a suffix and may repeat; each one wraps the tree built so far.
    while (ok && isOp({"%"})) {
      next();
      fnode n;
      n.kind = fkind::fPct;
      n.x = tree;
      tree = add(n);
    }
    return ok ? tree : kAbsent;
  }

  NodeId primary() {
    if (!deeper()) return kAbsent;
    const NodeId node = primaryOperand();
    --depth;
    return ok ? node : kAbsent;
  }

  NodeId primaryOperand() {
    // The token is taken out before next() overwrites cur.
    const ftoken t = std::move(cur);
    next();
    if (t.kind == "num") {
      const auto v = decimal::Parse(t.text);
      // A literal too large for a finite double fails the whole formula.
      if (!v || !std::isfinite(*v)) return fail();
      fnode n;
      n.kind = fkind::fNum;
      n.v = *v;
      return add(n);
    }
    if (t.kind == "str") {
      fnode n;
      n.kind = fkind::fStr;
      n.text = addText(t.text);
      return add(n);
    }
    // Tested before the plain name, so any name followed by "(" is a call, even one that also
    // reads as a cell.
    if (t.kind == "name" && isOp({"("})) return call(t.text);
    if (t.kind == "name") return name(t.text);
    if (t.kind == "op" && t.text == "(") {
      const NodeId inner = comparison();
      if (!ok) return kAbsent;
      if (!isOp({")"})) return fail();
      next();
      return inner;
    }
    return fail();
  }

  NodeId call(const std::string& fname) {
    next();  // the "("
    std::vector<NodeId> args;
    if (!isOp({")"})) {
      while (true) {
        // A place left blank stays in the list as kAbsent: "F(1,,2)" has three arguments and
        // "F(,)" two, while "F()" has none.
        NodeId arg = kAbsent;
        if (!isOp({",", ")"})) {
          arg = comparison();
          if (!ok) return kAbsent;
        }
        args.push_back(arg);
        if (!isOp({","})) break;
        next();
      }
    }
    if (!isOp({")"})) return fail();
    next();
    fnode n;
    n.kind = fkind::fCall;
    n.text = addText(fname);
    // x is the start and r the length of this call's run in f.args. The run is appended after its
    // arguments are parsed, so nested calls do not split it: in "SUM(1,MAX(2,3))" MAX owns entries
    // 0 and 1, SUM 2 and 3.
    n.x = static_cast<NodeId>(f.args.size());
    n.r = static_cast<NodeId>(args.size());
    f.args.insert(f.args.end(), args.begin(), args.end());
    return add(n);
  }

  NodeId name(const std::string& text) {
    fnode n;
    if (text == "TRUE" || text == "FALSE") {
      n.kind = fkind::fBool;
      n.b = text == "TRUE";
      return add(n);
    }
    const auto from = parseRef(text);
    if (!from) {
      // An unknown name becomes a node carrying the name error, so the rest of the formula still
      // parses.
      n.kind = fkind::fBad;
      n.text = addText(std::string(kErrName));
      return add(n);
    }
    n.col1 = clamp32(from->col);
    n.row1 = clamp32(from->row);
    if (!isOp({":"})) {
      n.kind = fkind::fRef;
      return add(n);
    }
    next();
    const ftoken& t = peek();
    const auto to = t.kind == "name" ? parseRef(t.text) : std::nullopt;
    // Unlike an unknown name, a colon without a cell name after it fails the parse.
    if (!to) return fail();
    next();
    n.kind = fkind::fRange;
    // The corners are kept in the order written; "B2:A1" is not turned round here.
    n.col2 = clamp32(to->col);
    n.row2 = clamp32(to->row);
    return add(n);
  }
};

}  // namespace

std::string_view opText(fop op) {
  switch (op) {
    case fop::Plus:
      return "+";
    case fop::Minus:
      return "-";
    case fop::Times:
      return "*";
    case fop::Divide:
      return "/";
    case fop::Power:
      return "^";
    case fop::Join:
      return "&";
    case fop::Eq:
      return "=";
    case fop::Ne:
      return "<>";
    case fop::Lt:
      return "<";
    case fop::Gt:
      return ">";
    case fop::Le:
      return "<=";
    case fop::Ge:
      return ">=";
  }
  return "";
}

// The returned list includes the closing "end" token, and an unreadable character discards the
// whole list.
std::optional<std::vector<ftoken>> tokenize(std::string_view s) {
  std::vector<ftoken> out;
  lexer lex(s);
  ftoken t;
  do {
    if (!lex.next(t)) return std::nullopt;
    out.push_back(t);
  } while (t.kind != "end");
  return out;
}

std::optional<Formula> parseFormula(std::string_view text) {
  fparser p{lexer(text), {}, true, 0, {}};
  // A starting estimate, not a limit: "1+2+3" reserves 3 places and needs 5 nodes.
  p.f.nodes.reserve(text.size() / 2 + 1);
  // Loads the first token directly, as the parsing methods expect cur to be filled.
  if (!p.lex.next(p.cur)) return std::nullopt;
  const NodeId root = p.comparison();
  // Leftover tokens mean the text was more than one expression, as in "1 2".
  if (!p.ok || p.peek().kind != "end") return std::nullopt;
  p.f.root = root;
  return std::move(p.f);
}

// Accepts "$" before the column, the row or both, and drops it from the result, so "$A$1" and "A1"
// give the same position.
std::optional<cellAt> parseRef(std::string_view name) {
  if (std::count(name.begin(), name.end(), '$') > 2 || (!name.empty() && name.back() == '$')) {
    return std::nullopt;
  }
  std::string bare;
  for (char c : name) {
    if (c != '$') bare += c;
  }
  const auto pos = ParseCellName(bare);
  if (!pos) return std::nullopt;
  std::string_view rest = name;
  // With a leading mark gone, any other must stand between letters and digits. "$A$1" leaves "A"
  // and "1" around it; "$$A1" leaves nothing before it and "A$B1" a letter after it, so both are
  // refused.
  if (!rest.empty() && rest[0] == '$') rest.remove_prefix(1);
  const std::size_t mark = rest.find('$');
  if (mark != std::string_view::npos) {
    const std::string_view before = rest.substr(0, mark);
    const std::string_view after = rest.substr(mark + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto capitalOrMark = [](char c) { return c == '$' || (c >= 'A' && c <= 'Z'); };
    if (before.empty() || std::any_of(before.begin(), before.end(), digit) ||
        std::any_of(after.begin(), after.end(), capitalOrMark)) {
      return std::nullopt;
    }
  }
  return cellAt{pos->col, pos->row};
}

bool refers(const Formula& f, NodeId id) {
  // An explicit stack is used because a long chain such as "1+1+1" builds a left-leaning tree as
  // deep as it has operators.
  std::vector<NodeId> pending{id};
  while (!pending.empty()) {
    const NodeId n = pending.back();
    pending.pop_back();
    // Blank call arguments arrive here as kAbsent and must not be used as an index.
    if (n == kAbsent) continue;
    const fnode& node = f[n];
    switch (node.kind) {
      case fkind::fRef:
      case fkind::fRange:
        return true;
      case fkind::fUnary:
      case fkind::fPct:
        pending.push_back(node.x);
        break;
      case fkind::fBin:
        pending.push_back(node.r);
        pending.push_back(node.x);
        break;
      case fkind::fCall:
        for (NodeId a : f.argsOf(n)) pending.push_back(a);
        break;
      default:
        break;
    }
  }
  return false;
}

// Text without a leading "=" after trimming, or a formula that does not parse, counts as referring
// to nothing.
bool FormulaRefers(std::string_view text) {
  const std::string_view t = utf8::Trim(text);
  if (t.empty() || t[0] != '=') return false;
  const auto f = parseFormula(t.substr(1));
  return f && refers(*f, f->root);
}

}  // namespace velkora::sheet
