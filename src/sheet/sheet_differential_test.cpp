// Seeded small sheets worked out by the engine and by a plain recursive
// evaluator written here straight from the rules, at every budget from 0 up:
// the same values, the same "#LIMIT!".
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "sheet/sheet.h"
#include "sheet/sheet_test_support.h"

namespace velkora::sheet {
namespace {

using namespace velkora::sheet::testing;

// The rules as written, recursing through formulas and chains of cells.
class plainSheet {
 public:
  // A key that is not a cell name, a place off the grid and a blank text are all left out, so
  // cells_ holds just the entries with content inside the grid, and at() reads a missing entry as
  // an empty text.
  plainSheet(int cols, int rows, const CellMap& cells, std::int64_t budget)
      : cols_(cols), rows_(rows), left_(budget) {
    for (const auto& [k, v] : cells) {
      const auto p = ParseCellName(k);
      if (p && p->col < cols && p->row < rows && !utf8Blank(v)) cells_[{p->col, p->row}] = v;
    }
  }

  // The budget is looked at again after the read, because the read itself is charged: with 0 left,
  // a plain number is found, its read takes the budget to -1, and the answer is "#LIMIT!" instead
  // of the number.
  SheetValue Value(std::string_view name) {
    const auto p = ParseCellName(name);
    if (!p || p->col >= cols_ || p->row >= rows_) return err(kErrRef);
    SheetValue v = at({p->col, p->row});
    if (left_ < 0) return err(kErrLimit);
    return v;
  }

 private:
  static bool utf8Blank(const std::string& s) { return SheetLiteral(s).Kind == SheetEmpty; }
  bool inside(cellAt c) const { return c.col >= 0 && c.row >= 0 && c.col < cols_ && c.row < rows_; }
  // Text costs more to read the longer it is: 63 units cost 1, 64 cost 2 and 640 cost 1 + 10 = 11.
  // Other kinds cost 1.
  static std::int64_t readCost(const SheetValue& v) {
    return v.Kind == SheetText ? 1 + static_cast<std::int64_t>(units(v.Text) / 64) : 1;
  }

  // The order of these checks decides what is charged. A place off the grid and a cell already
  // being worked out return "#REF!" for nothing, while a stored value and a fresh one both pay
  // readCost. Moving a check would shift the budget at which "#LIMIT!" first shows.
  SheetValue at(cellAt c) {
    if (!inside(c)) return err(kErrRef);
    if (left_ < 0) return err(kErrLimit);
    if (auto it = done_.find(c); it != done_.end()) {
      left_ -= readCost(it->second);
      return it->second;
    }
    // A cell still in busy_ is being read by its own formula, directly or through others. With A1
    // "=B1" and B1 "=A1", reading A1 leads to B1 and back to A1, which yields "#REF!" here, and
    // that ends the recursion.
    if (busy_.count(c)) return err(kErrRef);
    const std::string text = cells_.count(c) ? cells_[c] : "";
    SheetValue v;
    // Trimming ASCII spaces is enough for the generated sheets, whose formulas start with "=" at
    // once. The untrimmed text still goes to SheetLiteral, which has its own view of blanks.
    std::string t = text;
    while (!t.empty() && t.front() == ' ') t.erase(t.begin());
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (!t.empty() && t[0] == '=') {
      busy_.insert(c);
      const auto f = parseFormula(t.substr(1));
      if (!f) {
        v = err(kErrError);
      } else {
        v = eval(*f, f->root);
        // A formula never leaves its cell empty: "=B1" with B1 empty gives 0.
        if (v.Kind == SheetEmpty) v = num(0);
      }
      busy_.erase(c);
    } else {
      v = SheetLiteral(text);
    }
    // A value cut short by the spent budget is not stored. left_ never rises again, so each later
    // read ends in "#LIMIT!" as well.
    if (left_ < 0) return err(kErrLimit);
    done_[c] = v;
    left_ -= readCost(v);
    return v;
  }

  struct list {
    std::vector<SheetValue> vs;
    bool fromRef = false;
  };

  // Reads an argument for a function that takes ranges. A reference is read with at() directly, so
  // it pays for the read but not the 1 that eval charges per node. fromRef tells the caller
  // whether the values came from cells, which SUM and COUNTIF treat differently from computed
  // ones.
  list values(const Formula& f, NodeId id) {
    if (id != kAbsent && f[id].kind == fkind::fRef) return {{at(f.from(id))}, true};
    if (id != kAbsent && f[id].kind == fkind::fRange) {
      const cellAt a = f.from(id), b = f.to(id);
      // One corner off the grid spoils the whole range before any cell is read. fromRef stays
      // false, so SUM returns the single "#REF!" as an error and COUNTIF recognises the case by
      // the flag.
      if (!inside(a) || !inside(b)) return {{err(kErrRef)}, false};
      list out;
      out.fromRef = true;
      // The corners may come in any order, so B3:A1 is walked as A1:B3, row by row. The order
      // counts, since each read is charged and may work out further cells.
      for (auto r = std::min(a.row, b.row); r <= std::max(a.row, b.row); ++r) {
        for (auto c = std::min(a.col, b.col); c <= std::max(a.col, b.col); ++c) {
          out.vs.push_back(at({c, r}));
        }
      }
      return out;
    }
    return {{eval(f, id)}, false};
  }

  SheetValue eval(const Formula& f, NodeId id) {
    // Each node costs 1 before anything else happens, an absent argument included, so "SUM(,)"
    // pays 1 for the call and 1 for each gap.
    left_ -= 1;
    if (left_ < 0) return err(kErrLimit);
    if (id == kAbsent) return {};
    const fnode& n = f[id];
    switch (n.kind) {
      case fkind::fNum:
        return num(n.v);
      case fkind::fStr:
        return text(std::string(f.s(id)));
      case fkind::fBool:
        return boolean(n.b);
      case fkind::fBad:
        return err(f.s(id));
      case fkind::fRef:
        return at(f.from(id));
      case fkind::fRange:
        // A range of one cell, such as A1:A1, stands for that cell. A larger one has no single
        // value outside a function that takes ranges.
        return f.from(id) == f.to(id) ? at(f.from(id)) : err(kErrValue);
      case fkind::fPct: {
        SheetValue v = toNumber(eval(f, n.x));
        return isErr(v) ? v : num(v.Num / 100);
      }
      case fkind::fUnary: {
        SheetValue v = toNumber(eval(f, n.x));
        if (n.op == fop::Minus && !isErr(v)) return num(-v.Num);
        return v;
      }
      case fkind::fBin: {
        SheetValue l = eval(f, n.x);
        // The right operand is evaluated even when the left is already an error, so its nodes and
        // reads are charged either way; binary then lets the left error win.
        SheetValue r = eval(f, n.r);
        return binary(n.op, l, r);
      }
      case fkind::fCall:
        return call(f, id);
    }
    return err(kErrValue);
  }

  // Handles the operators the generator writes: + - * / & = and <. Any other ends in the default
  // as "#VALUE!", so a new operator in the generator needs its case here first.
  SheetValue binary(fop op, SheetValue l, SheetValue r) {
    if (op == fop::Join) {
      l = toText(l);
      if (isErr(l)) return l;
      r = toText(r);
      if (isErr(r)) return r;
      // The length is checked before the charge, so a join that is too long costs nothing beyond
      // its operands. A join of 1280 units costs 1280 / 64 = 20, and one under 64 units is free.
      const auto n = units(l.Text) + units(r.Text);
      if (n > 32767) return err(kErrValue);
      left_ -= static_cast<std::int64_t>(n / 64);
      if (left_ < 0) return err(kErrLimit);
      return text(l.Text + r.Text);
    }
    if (op == fop::Eq || op == fop::Lt) {
      if (isErr(l)) return l;
      if (isErr(r)) return r;
      const int c = compareValues(l, r);
      return boolean(op == fop::Eq ? c == 0 : c < 0);
    }
    l = toNumber(l);
    if (isErr(l)) return l;
    r = toNumber(r);
    if (isErr(r)) return r;
    switch (op) {
      case fop::Plus:
        return num(l.Num + r.Num);
      case fop::Minus:
        return num(l.Num - r.Num);
      case fop::Times:
        return num(l.Num * r.Num);
      case fop::Divide:
        return r.Num == 0 ? err(kErrDiv0) : num(l.Num / r.Num);
      default:
        return err(kErrValue);
    }
  }

  SheetValue call(const Formula& f, NodeId id) {
    const std::string name(f.s(id));
    const auto args = f.argsOf(id);
    if (name == "IF") {
      if (args.empty() || args.size() > 3) return err(kErrValue);
      SheetValue c = toBool(eval(f, args[0]));
      if (isErr(c)) return c;
      // k is the index of the chosen branch. IF(0,5) has two arguments and k = 2, so there is no
      // such branch and the condition itself, FALSE, is the result. A branch left blank gives 0
      // without a call to eval, and so without a charge.
      const std::size_t k = c.Bool ? 1 : 2;
      if (args.size() <= k) return boolean(c.Bool);
      return args[k] == kAbsent ? num(0) : eval(f, args[k]);
    }
    if (name == "SUM") {
      if (args.empty()) return err(kErrValue);
      double s = 0;
      for (NodeId a : args) {
        list l = values(f, a);
        for (const SheetValue& v : l.vs) {
          if (isErr(v)) return v;
          // From cells only numbers are added, and texts and booleans are passed over. A value
          // written as an argument is converted instead, so TRUE adds 1 and "x" is an error.
          if (l.fromRef) {
            if (v.Kind == SheetNumber) s += v.Num;
            continue;
          }
          SheetValue x = toNumber(v);
          if (isErr(x)) return x;
          s += x.Num;
        }
      }
      return num(s);
    }
    if (name == "COUNTIF") {
      if (args.size() != 2) return err(kErrValue);
      // An absent first argument is given a kind that fails the next test, which avoids indexing
      // the formula with kAbsent. The rejection comes before the criterion is evaluated, so it
      // costs only the call's own node.
      const fkind k = args[0] == kAbsent ? fkind::fNum : f[args[0]].kind;
      if (k != fkind::fRef && k != fkind::fRange) return err(kErrValue);
      SheetValue cv = eval(f, args[1]);
      if (isErr(cv)) return cv;
      const sheetCriterion c = parseCriterion(cv);
      list l = values(f, args[0]);
      if (!l.fromRef) return err(kErrRef);
      double n = 0;
      for (const SheetValue& v : l.vs) n += holds(c, v) ? 1 : 0;
      return num(n);
    }
    return err(kErrName);
  }

  bool holds(const sheetCriterion& c, const SheetValue& v) {
    if (isErr(v)) return false;
    // A number criterion is compared with numbers alone. A cell of another kind counts only for
    // "<>", so "<>3" holds for a text and for an empty cell. The truth criterion below works
    // alike.
    if (c.number) {
      return v.Kind == SheetNumber ? compareHolds(compareValues(v, num(*c.number)), c)
                                   : c.op == "<>";
    }
    if (c.truth) {
      return v.Kind == SheetBool ? compareHolds(compareValues(v, boolean(*c.truth)), c)
                                 : c.op == "<>";
    }
    if (c.text.empty()) {
      const bool blank = v.Kind == SheetEmpty || (v.Kind == SheetText && v.Text.empty());
      return c.op == "=" ? blank : (c.op == "<>" ? !blank : false);
    }
    if (c.op == "=" || c.op == "<>") {
      bool m = false;
      if (v.Kind == SheetText) {
        // Only text cells reach the matcher, so only they cost steps. Taking the steps from left_
        // here can spend the budget in the middle of a count, and the check in Value then turns
        // the answer into "#LIMIT!".
        const auto w = wildMatch(c, v.Text, left_);
        left_ -= w.steps;
        m = w.matched;
      }
      return c.op == "=" ? m : !m;
    }
    return v.Kind == SheetText && compareHolds(compareValues(v, text(c.text)), c);
  }

  int cols_, rows_;
  std::int64_t left_;
  std::map<cellAt, std::string> cells_;
  std::map<cellAt, SheetValue> done_;
  std::set<cellAt> busy_;
};

// Writes random sheets as text, to be parsed like typed ones. A seed repeats its sheet within one
// build, but the distribution and the order in which operands are evaluated are left to the
// library and the compiler, so another toolchain may draw other sheets from it.
class generator {
 public:
  explicit generator(unsigned seed) : rng_(seed) {}

  CellMap sheet(int cols, int rows) {
    CellMap m;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        // Of ten rolls, two leave the cell empty, two give a literal and six a formula.
        const int roll = pick(10);
        if (roll < 2) continue;
        std::string t;
        if (roll < 4) {
          t = literal();
        } else {
          t = "=" + expr(3);
        }
        m[CellName(c, r)] = t;
      }
    }
    return m;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // The extra column and row lie just off the grid, so 1 - (4/5)² = 36% of the references, 9 in
  // 25, end in "#REF!". cols_ and rows_ have to agree with the size passed to sheet().
  std::string ref() { return CellName(pick(cols_ + 1), pick(rows_ + 1)); }
  std::string range() { return ref() + ":" + ref(); }
  std::string literal() {
    static const char* kinds[] = {"1", "2.5", "-3", "0", "abc", "'7", "TRUE", "false", "x", "ab"};
    return kinds[pick(10)];
  }
  // Each step calls itself with depth - 1, so the text ends. Parts are joined without parentheses:
  // a sum placed beside "*" is regrouped by precedence, so the formula parsed is often not the
  // tree drawn here.
  std::string expr(int depth) {
    if (depth == 0) {
      switch (pick(5)) {
        case 0:
          return std::to_string(pick(4));
        case 1:
          return "\"" + std::string(pick(2) ? "a" : "") + (pick(2) ? "*" : "") + "\"";
        default:
          return ref();
      }
    }
    switch (pick(12)) {
      case 0:
        return expr(depth - 1) + "+" + expr(depth - 1);
      case 1:
        return expr(depth - 1) + "-" + expr(depth - 1) + "-" + expr(depth - 1);
      case 2:
        return expr(depth - 1) + "*" + expr(depth - 1);
      case 3:
        return expr(depth - 1) + "/" + expr(depth - 1);
      case 4:
        return expr(depth - 1) + "&" + expr(depth - 1);
      case 5:
        return expr(depth - 1) + (pick(2) ? "=" : "<") + expr(depth - 1);
      case 6:
        return "IF(" + expr(depth - 1) + "," + expr(depth - 1) +
               (pick(2) ? "," + expr(depth - 1) : "") + ")";
      case 7:
        return "SUM(" + range() + (pick(2) ? "," + expr(depth - 1) : "") + ")";
      case 8: {
        static const char* crit[] = {"\">1\"", "\"a*\"", "\"<>\"", "\"\"", "1", "TRUE", "\"?\""};
        return "COUNTIF(" + range() + "," + crit[pick(7)] + ")";
      }
      case 9:
        return "-" + expr(depth - 1) + (pick(2) ? "%" : "");
      case 10:
        return "(" + expr(depth - 1) + ")";
      default:
        return expr(depth - 1);
    }
  }

  std::mt19937 rng_;
  int cols_ = 4, rows_ = 4;
};

// The budget is shared by all reads of a sheet, so both sides are asked for the 16 cells in the
// same order. At budget cost the last read leaves exactly 0, and cost + 1 leaves 1 to spare.
TEST(SheetDifferential, MatchesPlainEvaluatorAtEveryBudget) {
  const int cols = 4, rows = 4;
  int compared = 0, limited = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    generator g(seed);
    const CellMap m = g.sheet(cols, rows);
    std::vector<std::string> order;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) order.push_back(CellName(c, r));
    }
    // The whole cost with an ample budget, then every budget up to it.
    const CellMap* layers[] = {&m};
    Sheet full = newSheetWithBudget(cols, rows, layers, 1 << 30);
    for (const auto& n : order) full.Value(n);
    const std::int64_t cost = (1 << 30) - full.left();
    for (std::int64_t budget = 0; budget <= cost + 1; ++budget) {
      // Both sheets are new for each budget, since values stored in an earlier round would make
      // the reads cheaper.
      Sheet s = newSheetWithBudget(cols, rows, layers, budget);
      plainSheet p(cols, rows, m, budget);
      for (const auto& n : order) {
        const SheetValue a = s.Value(n), b = p.Value(n);
        ++compared;
        limited += a == err(kErrLimit);
        if (a != b) {
          std::string cells;
          for (const auto& [k, v] : m) cells += k + "=" + v + "  ";
          FAIL() << "seed " << seed << " budget " << budget << " cell " << n << ": engine "
                 << describe(a) << ", plain " << describe(b) << "\n"
                 << cells;
        }
      }
    }
  }
  // Guards against a run that proves nothing, such as one where nearly all answers were "#LIMIT!"
  // or nearly none.
  EXPECT_GT(limited, 1000) << "the budgets reached their edge";
  EXPECT_GT(compared - limited, 1000) << "and values were compared below it";
}

}  // namespace
}  // namespace velkora::sheet
