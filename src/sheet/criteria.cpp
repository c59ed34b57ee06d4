/*
 * Selects cells for the conditional functions and adds them up. A criterion value is parsed once
 * into an operator plus a number, a truth value or a text pattern, then holds tests it against
 * each cell. Text equality goes through a wildcard matcher whose steps are charged to the sheet's
 * budget; other comparisons go through compareValues. The coroutine conditional ties this
 * together: it checks the arguments, awaits the cell values and folds the matching ones into a
 * count, sum or average.
 */
#include "sheet/criteria.h"

#include <algorithm>

#include "base/utf8.h"
#include "sheet/sheet.h"

namespace velkora::sheet {
namespace {

// One code point in lower case (the simple mapping); an invalid byte stays
// the replacement character it decodes to.
char32_t lowerAt(std::string_view s, std::size_t& i) {
  const char32_t cp = utf8::Next(s, i);
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  if (cp == utf8::kInvalid) return cp;
  return utf8::ToLower(cp);
}

std::vector<char32_t> lowerCodePoints(std::string_view s) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte length is enough room.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(lowerAt(s, i));
  return out;
}

// A text's code points in lower case, decoded only as far as a match reads.
class lowerText {
 public:
  explicit lowerText(std::string_view s) : s_(s) {}
  // Whether a code point exists at k; decodes up to it.
  bool has(std::size_t k) {
    while (cps_.size() <= k && i_ < s_.size()) cps_.push_back(lowerAt(s_, i_));
    return k < cps_.size();
  }
  char32_t operator[](std::size_t k) const { return cps_[k]; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<char32_t> cps_;
};

}  // namespace

sheetCriterion parseCriterion(const SheetValue& v) {
  sheetCriterion c;
  if (v.Kind == SheetNumber) {
    c.number = v.Num;
  } else if (v.Kind == SheetBool) {
    c.truth = v.Bool;
  }
  if (v.Kind != SheetText) {
    // An empty pattern still needs the entry for its end, because wildMatch may read starsFrom at
    // the pattern's length.
    c.starsFrom.assign(1, true);
    return c;
  }
  std::string_view rest = v.Text;
  // Two-character operators come first; otherwise "<=5" would be read as "<" with the operand
  // "=5".
  for (std::string_view op : {"<>", "<=", ">=", "=", "<", ">"}) {
    if (rest.starts_with(op)) {
      c.op = op;
      rest.remove_prefix(op.size());
      break;
    }
  }
  c.text = rest;
  c.pattern = lowerCodePoints(rest);
  c.starsFrom.assign(c.pattern.size() + 1, true);
  // Runs from the end so that each entry can use the one after it: "a**" gives false, true, true,
  // true.
  for (std::size_t j = c.pattern.size(); j-- > 0;) {
    c.starsFrom[j] = c.pattern[j] == '*' && c.starsFrom[j + 1];
  }
  if (!utf8::Trim(rest).empty()) {
    // A numeric operand wins: ">=5" becomes ">=" with number 5, and holds then looks at the number
    // before the text.
    if (const auto n = literalNumber(utf8::Trim(rest))) {
      c.number = *n;
      return c;
    }
  }
  if (utf8::EqualFold(rest, "TRUE")) c.truth = true;
  if (utf8::EqualFold(rest, "FALSE")) c.truth = false;
  return c;
}

bool compareHolds(int cmp, const sheetCriterion& c) {
  if (c.op == "=") return cmp == 0;
  if (c.op == "<>") return cmp != 0;
  if (c.op == "<") return cmp < 0;
  if (c.op == ">") return cmp > 0;
  if (c.op == "<=") return cmp <= 0;
  return cmp >= 0;
}

// A greedy match that remembers just the latest star. For "a*c" against "abcc", the star first
// takes nothing, then "b"; "c" matches too early with text left over, so the star grows to "bc"
// and the last "c" completes the match.
wildResult wildMatch(const sheetCriterion& c, std::string_view text, std::int64_t budget) {
  const std::vector<char32_t>& p = c.pattern;
  const std::size_t m = p.size();
  lowerText t(text);
  std::size_t i = 0, j = 0, mark = 0;
  std::optional<std::size_t> star;
  wildResult r;
  while (t.has(i)) {
    // Running out of budget reports no match, with steps one above the budget.
    if (++r.steps > budget) return r;
    if (j < m) {
      if (p[j] == '*') {
        star = j;
        mark = i;
        ++j;
        continue;
      }
      if (p[j] == '?') {
        ++i, ++j;
        continue;
      }
      char32_t want = p[j];
      std::size_t width = 1;
      // "~" makes the next pattern character literal, so "~*" matches a real star. Consuming both
      // places at once keeps that star from being seen as a wildcard.
      if (want == '~' && j + 1 < m) want = p[j + 1], width = 2;
      if (want == t[i]) {
        ++i;
        j += width;
        continue;
      }
    }
    if (!star) return r;
    // The latest star takes one more character and the pattern restarts just after it.
    i = ++mark;
    j = *star + 1;
  }
  // Whatever is left of the pattern must be stars; known per criterion, so a
  // pattern of thousands of trailing stars is not walked once per text.
  r.matched = j >= m || c.starsFrom[j];
  return r;
}

bool Sheet::holds(const sheetCriterion& c, const SheetValue& v) {
  // An error cell satisfies no criterion, not even "<>".
  if (isErr(v)) return false;
  if (c.number) {
    // A value of another kind is unequal to the number, so "<>" holds and the other operators do
    // not.
    if (v.Kind != SheetNumber) return c.op == "<>";
    return compareHolds(compareValues(v, sheetNum(*c.number)), c);
  }
  if (c.truth) {
    if (v.Kind != SheetBool) return c.op == "<>";
    return compareHolds(compareValues(v, sheetBool(*c.truth)), c);
  }
  if (c.text.empty()) {
    const bool blank = v.Kind == SheetEmpty || (v.Kind == SheetText && v.Text.empty());
    if (c.op == "=") return blank;
    if (c.op == "<>") return !blank;
    return false;
  }
  if (c.op == "=" || c.op == "<>") {
    bool matched = false;
    if (v.Kind == SheetText) {
      // The match may use at most the steps left, and those it took are charged whether or not it
      // matched.
      const wildResult w = wildMatch(c, v.Text, left_);
      spend(w.steps);
      matched = w.matched;
    }
    return c.op == "=" ? matched : !matched;
  }
  // Ordering operators take the operand as plain text, wildcards included, and hold for text cells
  // only.
  if (v.Kind != SheetText) return false;
  return compareHolds(compareValues(v, sheetText(c.text)), c);
}

// The arguments and name are taken by value so that the coroutine frame owns them across
// suspensions; f is a bare pointer and must outlive the task.
Sheet::Task_ Sheet::conditional(const Formula* f, std::vector<NodeId> args, std::string name) {
  const bool isCount = name == "COUNTIF";
  if (isCount ? args.size() != 2 : (args.size() < 2 || args.size() > 3)) {
    co_return sheetErr(kErrValue);
  }
  const auto isRef = [&](NodeId id) {
    return id != kAbsent && ((*f)[id].kind == fkind::fRef || (*f)[id].kind == fkind::fRange);
  };
  if (!isRef(args[0])) co_return sheetErr(kErrValue);
  SheetValue cv = co_await eval(f, args[1]);
  if (isErr(cv)) co_return cv;
  const sheetCriterion crit = parseCriterion(cv);
  const rect range = rectOf(*f, args[0]);
  if (!rectInside(range)) co_return sheetErr(kErrRef);
  valueList cells = co_await values(f, args[0]);
  valueList sums;
  const bool separate = args.size() == 3;
  if (separate) {
    if (!isRef(args[2])) co_return sheetErr(kErrValue);
    rect r = rectOf(*f, args[2]);
    // Only the position of the third argument counts; its size comes from the criteria range. With
    // A1:A3 and C1, the cells added are C1:C3.
    r.cols = range.cols;
    r.rows = range.rows;
    // The whole rectangle must lie in the grid, as the criteria range must:
    // a part of it outside would pair one "#REF!" with the first cell only.
    if (!rectInside(r)) co_return sheetErr(kErrRef);
    sums.list = co_await readRect(r);
  }
  const std::vector<SheetValue>& added = separate ? sums.list : cells.list;
  double n = 0, sum = 0;
  for (std::size_t k = 0; k < cells.list.size(); ++k) {
    if (!holds(crit, cells.list[k])) continue;
    if (isCount) {
      ++n;
      continue;
    }
    if (k >= added.size()) continue;
    const SheetValue& a = added[k];
    // Only an error in a selected cell ends the calculation; errors beside cells that fail the
    // criterion are passed over.
    if (isErr(a)) co_return a;
    if (a.Kind == SheetNumber) {
      ++n;
      sum += a.Num;
    }
  }
  if (isCount) co_return sheetNum(n);
  if (name == "SUMIF") co_return sheetNum(sum);
  // For an average n counts numeric cells, so matches that are all text or blank also end here.
  if (n == 0) co_return sheetErr(kErrDiv0);
  co_return sheetNum(sum / n);
}

}  // namespace velkora::sheet
