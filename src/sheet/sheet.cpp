#include "sheet/sheet.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/decimal.h"
#include "base/utf8.h"

namespace velkora::sheet {
namespace {

constexpr std::string_view kMinusSign = "\u2212";

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Whether a code point of the text begins at i (or the text ends there).
// Every byte but a continuation byte begins one: a valid sequence is a lead
// byte and its continuation bytes, and anything else is read a byte at a
// time. Lower-casing a text in two parts cut there gives what lowering it
// whole does.
bool startsCodePoint(std::string_view s, std::size_t i) {
  return i == s.size() || !continuation(s[i]);
}

// A text's lower-case bytes from a code point on, made a block at a time as
// a comparison reads them, so that two long texts that differ early cost
// only their start.
class lowerBlocks {
 public:
  lowerBlocks(std::string_view s, std::size_t from) : s_(s), i_(from) {}

  // The next block; empty at the end.
  std::string_view next() {
    buf_.clear();
    if (i_ >= s_.size()) return buf_;
    std::size_t end = std::min(i_ + kBlock, s_.size());
    while (!startsCodePoint(s_, end)) ++end;
    utf8::AppendLower(buf_, s_.substr(i_, end - i_));
    i_ = end;
    return buf_;
  }

 private:
  static constexpr std::size_t kBlock = 1024;
  std::string_view s_;
  std::size_t i_;
  std::string buf_;
};

// The length of the bytes two texts share at their start, cut back to where
// a code point begins in both.
std::size_t sharedStart(std::string_view a, std::string_view b) {
  constexpr std::size_t kStride = 64;
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i + kStride <= n && std::memcmp(a.data() + i, b.data() + i, kStride) == 0) i += kStride;
  while (i < n && a[i] == b[i]) ++i;
  while (i > 0 && !(startsCodePoint(a, i) && startsCodePoint(b, i))) --i;
  return i;
}

// Texts compared as their lower-case UTF-8 bytes (utf8::Lower). The bytes
// they share at their start lower alike, so only what follows is lowered.
int compareLower(std::string_view a, std::string_view b) {
  const std::size_t from = sharedStart(a, b);
  if (from == a.size() && from == b.size()) return 0;
  lowerBlocks x(a, from), y(b, from);
  std::string_view p, q;
  while (true) {
    if (p.empty()) p = x.next();
    if (q.empty()) q = y.next();
    if (p.empty() || q.empty()) return p.empty() ? (q.empty() ? 0 : -1) : 1;
    const std::size_t n = std::min(p.size(), q.size());
    if (const int c = std::memcmp(p.data(), q.data(), n); c != 0) return c < 0 ? -1 : 1;
    p.remove_prefix(n);
    q.remove_prefix(n);
  }
}

// The value of a cell text already trimmed of its white space.
SheetValue literalOf(std::string_view t) {
  if (t.empty()) return {};
  if (t[0] == '\'') return sheetText(std::string(t.substr(1)));
  if (utf8::EqualFold(t, "TRUE")) return sheetBool(true);
  if (utf8::EqualFold(t, "FALSE")) return sheetBool(false);
  if (const auto n = literalNumber(t)) return sheetNum(*n);
  return sheetText(std::string(t));
}

bool comparing(fop op) {
  return op == fop::Eq || op == fop::Ne || op == fop::Lt || op == fop::Gt || op == fop::Le ||
         op == fop::Ge;
}

int rankOf(SheetKind k) {
  switch (k) {
    case SheetNumber:
      return 0;
    case SheetText:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

SheetValue emptyAs(SheetKind k) {
  if (k == SheetText) return sheetText("");
  if (k == SheetBool) return sheetBool(false);
  return sheetNum(0);
}

SheetValue toNumber(const SheetValue& v) {
  switch (v.Kind) {
    case SheetNumber:
    case SheetError:
      return v;
    case SheetBool:
      return sheetNum(v.Bool ? 1 : 0);
    case SheetEmpty:
      return sheetNum(0);
    case SheetText: {
      const auto n = literalNumber(utf8::Trim(v.Text));
      return n ? sheetNum(*n) : sheetErr(kErrValue);
    }
  }
  return sheetErr(kErrValue);
}

SheetValue toBool(const SheetValue& v) {
  switch (v.Kind) {
    case SheetNumber:
      return sheetBool(v.Num != 0);
    case SheetBool:
      return v;
    case SheetText:
      if (utf8::EqualFold(v.Text, "TRUE")) return sheetBool(true);
      if (utf8::EqualFold(v.Text, "FALSE")) return sheetBool(false);
      return sheetErr(kErrValue);
    case SheetEmpty:
      return sheetBool(false);
    case SheetError:
      return v;
  }
  return sheetErr(kErrValue);
}

SheetValue toText(const SheetValue& v) {
  if (isErr(v)) return v;
  if (v.Kind == SheetText) return v;
  return sheetText(v.String());
}

std::size_t units(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) n += utf8::Next(text, i) > 0xFFFF ? 2 : 1;
  return n;
}

std::optional<double> literalNumber(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, kMinusSign.size()) == kMinusSign) {
      s += '-';
      i += kMinusSign.size();
    } else {
      s += text[i++];
    }
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E') continue;
    if ((c == '+' || c == '-') && (i == 0 || s[i - 1] == 'e' || s[i - 1] == 'E')) continue;
    return std::nullopt;
  }
  const auto v = decimal::Parse(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

SheetValue SheetLiteral(std::string_view text) {
  return literalOf(utf8::Trim(text));
}

int compareValues(const SheetValue& a0, const SheetValue& b0) {
  if (a0.Kind == SheetEmpty && b0.Kind == SheetEmpty) return 0;
  const SheetValue& a = a0.Kind == SheetEmpty ? emptyAs(b0.Kind) : a0;
  const SheetValue& b = b0.Kind == SheetEmpty ? emptyAs(a0.Kind) : b0;
  const int ra = rankOf(a.Kind), rb = rankOf(b.Kind);
  if (ra != rb) return ra - rb;
  if (a.Kind == SheetNumber && b.Kind == SheetNumber) {
    const double x = round15(a.Num), y = round15(b.Num);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.Kind == SheetText && b.Kind == SheetText) return compareLower(a.Text, b.Text);
  if (a.Kind == SheetBool && b.Kind == SheetBool) return a.Bool == b.Bool ? 0 : (a.Bool ? 1 : -1);
  return 0;
}

Sheet::Sheet(int cols, int rows, std::int64_t budget) : Cols(cols), Rows(rows), left_(budget) {}

void Sheet::fill(const CellMap& layer) {
  for (const auto& [name, text] : layer) put(name, text);
}

bool Sheet::put(std::string_view name, std::string_view text) {
  const auto pos = ParseCellName(name);
  if (!pos) return false;
  const cellAt c{pos->col, pos->row};
  const std::string_view t = utf8::Trim(text);
  if (!inside(c) || t.empty()) return false;
  // A cell keeps no list of the cells it read, so any value worked out
  // before may rest on this one.
  if (worked_) forgetValues();
  cellState& st = cells_[c];
  st.text = text;
  st.from = static_cast<std::size_t>(t.data() - text.data());
  st.len = t.size();
  st.refers.reset();
  return true;
}

void Sheet::forgetValues() {
  for (auto& entry : cells_) {
    cellState& st = entry.second;
    st.done.reset();
    st.cost = 0;
    st.lowered.reset();
  }
  worked_ = false;
}

std::optional<std::string_view> Sheet::formulaBody(const cellState& st) {
  const std::string_view t = st.trimmed();
  if (t.empty() || t[0] != '=') return std::nullopt;
  return t.substr(1);
}

const Sheet::parsedText& Sheet::parsedOf(std::string_view body) {
  for (const parsedText& p : recent_) {
    if (p.text == body) return p;
  }
  parsedText& p = recent_[nextRecent_++ % kRecent];
  p.text = body;
  auto f = parseFormula(body);
  p.refers = f && refers(*f, f->root);
  p.formula = f ? std::make_shared<const Formula>(std::move(*f)) : nullptr;
  return p;
}

bool Sheet::Refers(std::string_view name) {
  const auto pos = ParseCellName(name);
  if (!pos) return false;
  const auto it = cells_.find(cellAt{pos->col, pos->row});
  if (it == cells_.end()) return false;
  cellState& st = it->second;
  if (!st.refers) {
    const auto body = formulaBody(st);
    st.refers = body && parsedOf(*body).refers;
  }
  return *st.refers;
}

Sheet newSheetWithBudget(int cols, int rows, std::span<const CellMap* const> layers,
                         std::int64_t budget) {
  Sheet s(cols, rows, budget);
  for (const CellMap* layer : layers) s.fill(*layer);
  return s;
}

bool Sheet::inside(const cellAt& c) const {
  return c.col >= 0 && c.row >= 0 && c.col < Cols && c.row < Rows;
}

std::int64_t Sheet::readCost(const SheetValue& v) {
  if (v.Kind != SheetText) return 1;
  return 1 + static_cast<std::int64_t>(units(v.Text) / 64);
}

SheetValue Sheet::Value(std::string_view name) {
  const auto pos = ParseCellName(name);
  if (!pos) return sheetErr(kErrRef);
  const cellAt c{pos->col, pos->row};
  if (!inside(c)) return sheetErr(kErrRef);
  SheetValue v = at(c).get(driver_);
  if (spent()) return sheetErr(kErrLimit);
  return v;
}

Sheet::Value_ Sheet::at(cellAt c) {
  if (!inside(c)) return Value_::now(sheetErr(kErrRef));
  if (spent()) return Value_::now(sheetErr(kErrLimit));
  const auto it = cells_.find(c);
  if (it == cells_.end()) {
    // An empty cell reads as the empty value at 1 unit, fresh or memoised
    // alike, so it needs no entry of its own.
    spend(1);
    return Value_::now(SheetValue{});
  }
  cellState& st = it->second;
  if (st.done) {
    spend(st.cost);
    return Value_::now(*st.done);
  }
  if (st.busy) return Value_::now(sheetErr(kErrRef));
  if (formulaBody(st)) return Value_::later(&driver_, formulaCell(c));
  SheetValue v = literalOf(st.trimmed());
  if (spent()) return Value_::now(sheetErr(kErrLimit));
  st.done = v;
  st.cost = readCost(v);
  worked_ = true;
  spend(st.cost);
  return Value_::now(std::move(v));
}

Sheet::Task_ Sheet::formulaCell(cellAt c) {
  // Elements of an unordered_map stay where they are as it grows.
  cellState& st = cells_[c];
  st.busy = true;
  const std::string_view body = *formulaBody(st);
  SheetValue v;
  if (body.size() > kMaxFormulaUnits && units(body) > kMaxFormulaUnits) {
    v = sheetErr(kErrError);
  } else {
    const parsedText& p = parsedOf(body);
    st.refers = p.refers;
    // Held here: a cell read below may parse texts of its own over it.
    const std::shared_ptr<const Formula> f = p.formula;
    if (!f) {
      v = sheetErr(kErrError);
    } else {
      v = co_await eval(f.get(), f->root);
      if (v.Kind == SheetEmpty) v = sheetNum(0);
    }
  }
  st.busy = false;
  if (spent()) co_return sheetErr(kErrLimit);
  st.done = v;
  st.cost = readCost(v);
  worked_ = true;
  spend(st.cost);
  co_return v;
}

Sheet::Value_ Sheet::eval(const Formula* f, NodeId id) {
  spend(1);
  if (spent()) return Value_::now(sheetErr(kErrLimit));
  if (id == kAbsent) return Value_::now(SheetValue{});
  const fnode& n = (*f)[id];
  switch (n.kind) {
    case fkind::fNum:
      return Value_::now(sheetNum(n.v));
    case fkind::fStr:
      return Value_::now(sheetText(std::string(f->s(id))));
    case fkind::fBool:
      return Value_::now(sheetBool(n.b));
    case fkind::fBad:
      return Value_::now(sheetErr(f->s(id)));
    case fkind::fRef:
      return at(f->from(id));
    case fkind::fRange:
      if (f->from(id) == f->to(id)) return at(f->from(id));
      return Value_::now(sheetErr(kErrValue));
    case fkind::fPct:
      return Value_::later(&driver_, evalPct(f, id));
    case fkind::fUnary:
      return Value_::later(&driver_, evalUnary(f, id));
    case fkind::fBin:
      return Value_::later(&driver_, evalBin(f, id));
    case fkind::fCall:
      return Value_::later(&driver_, call(f, id));
  }
  return Value_::now(sheetErr(kErrValue));
}

// A left spine (1+2+3+…, thousands long in a long formula) is walked in one
// step: its nodes are charged top-down as each would be entered, then the
// operations applied bottom-up, each right operand evaluated in its turn.
Sheet::Task_ Sheet::evalBin(const Formula* f, NodeId id) {
  std::vector<NodeId> spine{id};
  NodeId n = (*f)[id].x;
  bool cut = false;
  while (n != kAbsent && (*f)[n].kind == fkind::fBin) {
    spend(1);
    if (spent()) {
      cut = true;
      break;
    }
    spine.push_back(n);
    n = (*f)[n].x;
  }
  // A comparison reads a cell already worked out in place rather than as a
  // copy: comparing long texts then neither copies nor lowers them again.
  SheetValue acc;
  cellState* accCell = nullptr;
  if (cut) {
    acc = sheetErr(kErrLimit);
  } else if (!comparing((*f)[spine.back()].op) || !(accCell = memoised(f, n))) {
    acc = co_await eval(f, n);
  }
  for (std::size_t i = spine.size(); i-- > 0;) {
    const fnode& node = (*f)[spine[i]];
    cellState* rCell = comparing(node.op) ? memoised(f, node.r) : nullptr;
    SheetValue r;
    if (!rCell) r = co_await eval(f, node.r);
    if (comparing(node.op)) {
      acc = compared(node.op, accCell ? *accCell->done : acc, accCell, rCell ? *rCell->done : r,
                     rCell);
    } else {
      acc = binary(node.op, std::move(acc), std::move(r));
    }
    accCell = nullptr;
  }
  co_return acc;
}

Sheet::cellState* Sheet::memoised(const Formula* f, NodeId id) {
  if (id == kAbsent) return nullptr;
  const fnode& n = (*f)[id];
  if (n.kind != fkind::fRef && !(n.kind == fkind::fRange && f->from(id) == f->to(id))) {
    return nullptr;
  }
  const cellAt c = f->from(id);
  if (!inside(c)) return nullptr;
  const auto it = cells_.find(c);
  // The unit of the node itself must leave the budget unspent, or eval has
  // "#LIMIT!" to give.
  if (it == cells_.end() || !it->second.done || left_ < 1) return nullptr;
  spend(1 + it->second.cost);
  return &it->second;
}

SheetValue Sheet::compared(fop op, const SheetValue& l, cellState* lc, const SheetValue& r,
                           cellState* rc) {
  if (isErr(l)) return l;
  if (isErr(r)) return r;
  int c = 0;
  if (lc && rc && l.Kind == SheetText && r.Kind == SheetText) {
    if (l.Text != r.Text) {
      for (cellState* st : {lc, rc}) {
        if (!st->lowered) st->lowered = utf8::Lower(st->done->Text);
      }
      c = lc->lowered->compare(*rc->lowered);
    }
  } else {
    c = compareValues(l, r);
  }
  switch (op) {
    case fop::Eq:
      return sheetBool(c == 0);
    case fop::Ne:
      return sheetBool(c != 0);
    case fop::Lt:
      return sheetBool(c < 0);
    case fop::Gt:
      return sheetBool(c > 0);
    case fop::Le:
      return sheetBool(c <= 0);
    default:
      return sheetBool(c >= 0);
  }
}

// A run of percent signs (50%%…) in one step, as a left spine is.
Sheet::Task_ Sheet::evalPct(const Formula* f, NodeId id) {
  std::size_t levels = 1;
  NodeId n = (*f)[id].x;
  bool cut = false;
  while (n != kAbsent && (*f)[n].kind == fkind::fPct) {
    spend(1);
    if (spent()) {
      cut = true;
      break;
    }
    ++levels;
    n = (*f)[n].x;
  }
  SheetValue acc;
  if (cut) {
    acc = sheetErr(kErrLimit);
  } else {
    acc = co_await eval(f, n);
  }
  for (std::size_t i = 0; i < levels; ++i) {
    acc = toNumber(acc);
    if (!isErr(acc)) acc = sheetNum(acc.Num / 100);
  }
  co_return acc;
}

Sheet::Task_ Sheet::evalUnary(const Formula* f, NodeId id) {
  SheetValue v = co_await eval(f, (*f)[id].x);
  v = toNumber(v);
  if ((*f)[id].op == fop::Minus && !isErr(v)) v = sheetNum(-v.Num);
  co_return v;
}

SheetValue Sheet::binary(fop op, SheetValue l, SheetValue r) {
  switch (op) {
    case fop::Join: {
      SheetValue a = toText(l);
      if (isErr(a)) return a;
      SheetValue b = toText(r);
      if (isErr(b)) return b;
      const std::size_t n = units(a.Text) + units(b.Text);
      if (n > kMaxJoinUnits) return sheetErr(kErrValue);
      spend(static_cast<std::int64_t>(n / 64));
      if (spent()) return sheetErr(kErrLimit);
      a.Text += b.Text;
      return a;
    }
    case fop::Eq:
    case fop::Ne:
    case fop::Lt:
    case fop::Gt:
    case fop::Le:
    case fop::Ge:
      return compared(op, l, nullptr, r, nullptr);
    case fop::Plus:
    case fop::Minus:
    case fop::Times:
    case fop::Divide:
    case fop::Power: {
      const SheetValue x = toNumber(l);
      if (isErr(x)) return x;
      const SheetValue y = toNumber(r);
      if (isErr(y)) return y;
      const double a = x.Num, b = y.Num;
      switch (op) {
        case fop::Plus:
          return sheetNum(a + b);
        case fop::Minus:
          return sheetNum(a - b);
        case fop::Times:
          return sheetNum(a * b);
        case fop::Divide:
          if (b == 0) return sheetErr(kErrDiv0);
          return sheetNum(a / b);
        default:
          if (a == 0 && b < 0) return sheetErr(kErrDiv0);
          if (a == 0 && b == 0) return sheetErr(kErrNum);
          return sheetNum(std::pow(a, b));
      }
    }
  }
  return sheetErr(kErrValue);
}

Sheet::rect Sheet::rectOf(const Formula& f, NodeId id) {
  const cellAt a = f.from(id);
  const cellAt b = f[id].kind == fkind::fRange ? f.to(id) : a;
  rect r;
  r.top = cellAt{std::min(a.col, b.col), std::min(a.row, b.row)};
  r.cols = std::max(a.col, b.col) - r.top.col + 1;
  r.rows = std::max(a.row, b.row) - r.top.row + 1;
  return r;
}

bool Sheet::rectInside(const rect& r) const {
  return inside(r.top) && inside(cellAt{r.top.col + r.cols - 1, r.top.row + r.rows - 1});
}

// The cells of a rectangle, row by row. Once the budget is spent nothing more
// can show but "#LIMIT!", so the reading stops there rather than walk on
// through a huge range one "#LIMIT!" at a time.
detail::Task<std::vector<SheetValue>> Sheet::readRectTask(rect r) {
  std::vector<SheetValue> out;
  out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(r.cols * r.rows, 4096)));
  for (std::int64_t row = 0; row < r.rows; ++row) {
    for (std::int64_t col = 0; col < r.cols; ++col) {
      if (spent()) {
        out.push_back(sheetErr(kErrLimit));
        co_return out;
      }
      SheetValue v = co_await at(cellAt{r.top.col + col, r.top.row + row});
      out.push_back(std::move(v));
    }
  }
  co_return out;
}

detail::Await<std::vector<SheetValue>> Sheet::readRect(rect r) {
  return detail::Await<std::vector<SheetValue>>::later(&driver_, readRectTask(r));
}

detail::Await<Sheet::valueList> Sheet::values(const Formula* f, NodeId id) {
  return detail::Await<valueList>::later(&driver_, valuesTask(f, id));
}

detail::Task<Sheet::valueList> Sheet::valuesTask(const Formula* f, NodeId id) {
  valueList out;
  const fkind k = id == kAbsent ? fkind::fNum : (*f)[id].kind;
  if (id != kAbsent && k == fkind::fRef) {
    SheetValue v = co_await at(f->from(id));
    out.list.push_back(std::move(v));
    out.fromRef = true;
    out.width = 1;
    co_return out;
  }
  if (id != kAbsent && k == fkind::fRange) {
    const rect r = rectOf(*f, id);
    if (!rectInside(r)) {
      out.list.push_back(sheetErr(kErrRef));
      co_return out;
    }
    out.fromRef = true;
    out.width = r.cols;
    out.list = co_await readRect(r);
    co_return out;
  }
  SheetValue v = co_await eval(f, id);
  out.list.push_back(std::move(v));
  co_return out;
}

detail::Task<Sheet::numberList> Sheet::numbers(const Formula* f, std::vector<NodeId> args) {
  numberList out;
  for (NodeId a : args) {
    valueList vs = co_await values(f, a);
    for (SheetValue& v : vs.list) {
      if (isErr(v)) {
        out.err = std::move(v);
        co_return out;
      }
      if (vs.fromRef) {
        if (v.Kind == SheetNumber) out.nums.push_back(v.Num);
        continue;
      }
      const SheetValue n = toNumber(v);
      if (isErr(n)) {
        out.err = n;
        co_return out;
      }
      out.nums.push_back(n.Num);
    }
  }
  co_return out;
}

}  // namespace velkora::sheet
