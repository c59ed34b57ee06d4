// The worksheet's functions, by exact name.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sheet/sheet.h"

namespace velkora::sheet {
namespace {

// Both bounds are inclusive. An argument left empty still counts, so F(,) has two.
struct arity {
  std::string_view name;
  std::size_t min, max;
};
constexpr std::size_t kAny = SIZE_MAX;
// A name added here also needs its own branch in Sheet::call; without one it falls through to the
// last branch and is handled as a conditional function. Names are matched exactly, in upper case,
// as the tokenizer delivers them.
constexpr arity kFunctions[] = {
    {"IF", 1, 3},      {"AND", 1, kAny},     {"OR", 1, kAny},    {"NOT", 1, 1},
    {"MOD", 2, 2},     {"INT", 1, 1},        {"SUM", 1, kAny},   {"MAX", 1, kAny},
    {"MIN", 1, kAny},  {"AVERAGE", 1, kAny}, {"COUNT", 0, kAny}, {"ROUND", 2, 2},
    {"RANK", 2, 3},    {"SUMIF", 2, 3},      {"COUNTIF", 2, 2},  {"AVERAGEIF", 2, 3},
    {"VLOOKUP", 3, 4},
};

// The exact powers of ten that ROUND scales by.
constexpr double kTens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Beyond this quotient a float remainder says nothing: the quotient's units
// are no longer whole.
constexpr double kWholeLimit = 9007199254740992.0;  // 2^53

// Whether a call's number of arguments is within its function's range.
bool argCount(std::size_t n, const arity& a) {
  return n >= a.min && n <= a.max;
}

// The kAbsent test must come first, as -1 indexes no node.
bool isRefNode(const Formula& f, NodeId id) {
  return id != kAbsent && (f[id].kind == fkind::fRef || f[id].kind == fkind::fRange);
}

}  // namespace

// x rounded half away from zero to `digits` places (negative digits round to
// tens, hundreds, …); the scaled value is first rounded to 15 digits.
SheetValue roundHalfAway(double digits, double x) {
  // Tested before the cast and the table lookup, so the conversion to int is in range and the
  // index stays within the 16 entries of kTens. Outside these bounds x comes back as it is.
  if (digits < -15 || digits > 15) return sheetNum(x);
  const int d = static_cast<int>(digits);
  const double p = kTens[d < 0 ? -d : d];
  // Negative digits divide by an exact power of ten instead of multiplying by an inexact fraction:
  // 1234 at -2 becomes 12.34, then 12, then 1200.
  const double scaled = d >= 0 ? x * p : x / p;
  // A number that overflows once scaled has no digits left to round there.
  if (!std::isfinite(scaled)) return sheetNum(round15(x));
  // Removes the binary error of scaling before the half is judged: 1.005 * 100 gives
  // 100.49999999999999, which becomes 100.5 and rounds to 101, hence 1.01.
  const double y = round15(scaled);
  // Works on the magnitude and restores the sign afterwards, so -2.5 gives -3; floor(-2.5 + 0.5)
  // would give -2.
  double m = std::floor(std::fabs(y) + 0.5);
  if (y < 0) m = -m;
  return sheetNum(d >= 0 ? m / p : m * p);
}

// Looks up the name, then checks the argument count, and only then evaluates anything, so an
// unknown function gives kErrName whatever its arguments hold. The tree behind f must outlive the
// call; formulaCell holds it for that time.
Sheet::Task_ Sheet::call(const Formula* f, NodeId id) {
  const std::string name(f->s(id));
  const auto span = f->argsOf(id);
  // An owned list, passed on by value, so each function's coroutine keeps its own copy across
  // suspensions.
  std::vector<NodeId> args(span.begin(), span.end());
  const auto fn = std::find_if(std::begin(kFunctions), std::end(kFunctions),
                               [&](const arity& a) { return a.name == name; });
  if (fn == std::end(kFunctions)) co_return sheetErr(kErrName);
  if (!argCount(args.size(), *fn)) co_return sheetErr(kErrValue);
  SheetValue v;
  if (name == "IF") {
    v = co_await detail::Await<SheetValue>::later(&driver_, ifCall(f, args));
  } else if (name == "AND" || name == "OR") {
    v = co_await detail::Await<SheetValue>::later(&driver_, andOr(f, args, name == "AND"));
  } else if (name == "NOT") {
    v = co_await eval(f, args[0]);
    v = toBool(v);
    if (!isErr(v)) v = sheetBool(!v.Bool);
  } else if (name == "MOD" || name == "ROUND") {
    v = co_await detail::Await<SheetValue>::later(&driver_, twoNumbers(f, args, name));
  } else if (name == "INT") {
    v = co_await eval(f, args[0]);
    v = toNumber(v);
    // Rounding to 15 digits first keeps a result just under a whole number from losing a unit:
    // (0.1+0.7)*10 is 7.999999999999999 and gives 8. Floor goes downward, so -1.5 gives -2.
    if (!isErr(v)) v = sheetNum(std::floor(round15(v.Num)));
  } else if (name == "SUM" || name == "MAX" || name == "MIN" || name == "AVERAGE") {
    v = co_await detail::Await<SheetValue>::later(&driver_, aggregate(f, args, name));
  } else if (name == "COUNT") {
    v = co_await detail::Await<SheetValue>::later(&driver_, count(f, args));
  } else if (name == "RANK") {
    v = co_await detail::Await<SheetValue>::later(&driver_, rank(f, args));
  } else if (name == "VLOOKUP") {
    v = co_await detail::Await<SheetValue>::later(&driver_, vlookup(f, args));
  } else {
    // SUMIF, COUNTIF and AVERAGEIF are the names left at this point.
    v = co_await detail::Await<SheetValue>::later(&driver_, conditional(f, args, name));
  }
  co_return v;
}

Sheet::Task_ Sheet::ifCall(const Formula* f, std::vector<NodeId> args) {
  SheetValue cond = co_await eval(f, args[0]);
  cond = toBool(cond);
  if (isErr(cond)) co_return cond;
  const std::size_t branch = cond.Bool ? 1 : 2;
  // A branch that was not written yields the condition itself: IF(FALSE,5) has 2 arguments, the
  // false branch is index 2, so the result is FALSE. IF(FALSE,5,) does have a third, absent
  // argument and gives 0.
  if (args.size() <= branch) co_return sheetBool(cond.Bool);
  SheetValue v = co_await ifBranch(f, args[branch]);
  co_return v;
}

// Only the chosen branch is evaluated; an absent one is the number 0.
Sheet::Value_ Sheet::ifBranch(const Formula* f, NodeId id) {
  // Handled here because eval would return the empty value for an absent id, not a number.
  if (id == kAbsent) return Value_::now(sheetNum(0));
  return eval(f, id);
}

Sheet::Task_ Sheet::andOr(const Formula* f, std::vector<NodeId> args, bool isAnd) {
  bool tested = false, all = true, any = false;
  // There is no early exit once the result is settled, so OR(TRUE,1/0) still gives the division
  // error.
  for (NodeId a : args) {
    valueList vs = co_await values(f, a);
    for (const SheetValue& v : vs.list) {
      if (isErr(v)) co_return v;
      // Text and empty cells reached through a reference are passed over, while a direct argument
      // must convert: "abc" written in the call is an error, and an absent argument counts as
      // FALSE.
      if (vs.fromRef && v.Kind != SheetNumber && v.Kind != SheetBool) continue;
      const SheetValue b = toBool(v);
      if (isErr(b)) co_return b;
      tested = true;
      all = all && b.Bool;
      any = any || b.Bool;
    }
  }
  // Reached when references held nothing but skipped cells; without this AND would report TRUE for
  // no values.
  if (!tested) co_return sheetErr(kErrValue);
  co_return sheetBool(isAnd ? all : any);
}

Sheet::Task_ Sheet::twoNumbers(const Formula* f, std::vector<NodeId> args, std::string name) {
  SheetValue a = co_await eval(f, args[0]);
  SheetValue b = co_await eval(f, args[1]);
  a = toNumber(a);
  b = toNumber(b);
  // Both arguments are evaluated by now; if both are errors, the first one's is returned.
  if (isErr(a)) co_return a;
  if (isErr(b)) co_return b;
  if (name == "ROUND") co_return roundHalfAway(std::trunc(b.Num), a.Num);
  if (b.Num == 0) co_return sheetErr(kErrDiv0);
  const double q = a.Num / b.Num;
  // Written as a negated less-than so that a NaN quotient is refused along with one that is too
  // large.
  if (!(std::fabs(q) < kWholeLimit)) co_return sheetErr(kErrNum);
  // Flooring the quotient gives the result the divisor's sign: for -7 and 3, floor(-2.33) is -3
  // and -7 + 9 is 2; for 7 and -3 it is 7 - 9 = -2.
  co_return sheetNum(round15(a.Num - b.Num * std::floor(q)));
}

Sheet::Task_ Sheet::aggregate(const Formula* f, std::vector<NodeId> args, std::string name) {
  if (args.empty()) co_return sheetErr(kErrValue);
  numberList ns = co_await detail::Await<numberList>::later(&driver_, numbers(f, args));
  if (ns.err) co_return *ns.err;
  if (name == "SUM" || name == "AVERAGE") {
    // Only AVERAGE fails without numbers; SUM gives 0, as MAX and MIN do below.
    if (name == "AVERAGE" && ns.nums.empty()) co_return sheetErr(kErrDiv0);
    double sum = 0;
    for (double x : ns.nums) sum += x;
    if (name == "SUM") co_return sheetNum(sum);
    co_return sheetNum(sum / static_cast<double>(ns.nums.size()));
  }
  if (ns.nums.empty()) co_return sheetNum(0);
  // Starting from the first number rather than 0 keeps MAX(-3,-5) at -3.
  double best = ns.nums[0];
  for (double x : ns.nums) {
    if (name == "MAX" ? x > best : x < best) best = x;
  }
  co_return sheetNum(best);
}

Sheet::Task_ Sheet::count(const Formula* f, std::vector<NodeId> args) {
  double n = 0;
  for (NodeId a : args) {
    valueList vs = co_await values(f, a);
    for (const SheetValue& v : vs.list) {
      // Errors are passed over rather than returned, which is why this reads values and not
      // numbers. Cells count only when they hold a number; direct arguments also count when they
      // convert, so COUNT("12",TRUE,"x") is 2.
      if (v.Kind == SheetNumber) {
        ++n;
      } else if (!vs.fromRef && v.Kind != SheetEmpty && !isErr(v) &&
                 toNumber(v).Kind == SheetNumber) {
        ++n;
      }
    }
  }
  co_return sheetNum(n);
}

Sheet::Task_ Sheet::rank(const Formula* f, std::vector<NodeId> args) {
  SheetValue x = co_await eval(f, args[0]);
  x = toNumber(x);
  if (isErr(x)) co_return x;
  bool ascending = false;
  if (args.size() > 2 && args[2] != kAbsent) {
    SheetValue o = co_await eval(f, args[2]);
    o = toNumber(o);
    if (isErr(o)) co_return o;
    ascending = o.Num != 0;
  }
  valueList vs = co_await values(f, args[1]);
  if (!vs.fromRef) co_return sheetErr(kErrValue);
  bool found = false;
  // One plus the number of cells ahead of x, so ties share a rank: among 10, 8, 8, 5 in descending
  // order, 8 ranks 2 and 5 ranks 4.
  double r = 1;
  for (const SheetValue& c : vs.list) {
    if (isErr(c)) co_return c;
    if (c.Kind != SheetNumber) continue;
    const int cmp = compareValues(c, x);
    if (cmp == 0) found = true;
    if (ascending ? cmp < 0 : cmp > 0) ++r;
  }
  // x must itself occur in the range, equal after rounding to 15 digits.
  if (!found) co_return sheetErr(kErrNA);
  co_return sheetNum(r);
}

Sheet::Task_ Sheet::vlookup(const Formula* f, std::vector<NodeId> args) {
  SheetValue key = co_await eval(f, args[0]);
  if (isErr(key)) co_return key;
  if (!isRefNode(*f, args[1])) co_return sheetErr(kErrValue);
  SheetValue col = co_await eval(f, args[2]);
  col = toNumber(col);
  if (isErr(col)) co_return col;
  bool approximate = true;
  if (args.size() > 3 && args[3] != kAbsent) {
    SheetValue m = co_await eval(f, args[3]);
    m = toBool(m);
    if (isErr(m)) co_return m;
    approximate = m.Bool;
  }
  // rectOf sorts the corners, so B3:A1 is searched as A1:B3.
  const rect table = rectOf(*f, args[1]);
  if (!rectInside(table)) co_return sheetErr(kErrRef);
  const double c = std::trunc(col.Num);
  if (c < 1) co_return sheetErr(kErrValue);
  // Compared as doubles before the later cast to an integer, so a huge column number ends here and
  // cannot overflow it.
  if (c > static_cast<double>(table.cols)) co_return sheetErr(kErrRef);
  // Empty cells are skipped in the search, so an empty key could match nothing; as 0 it can match
  // numbers.
  if (key.Kind == SheetEmpty) key = sheetNum(0);
  std::int64_t match = -1;
  // Cells are read one at a time, so rows past the stopping point cost no budget.
  for (std::int64_t row = 0; row < table.rows; ++row) {
    if (spent()) co_return sheetErr(kErrLimit);  // nothing else can show now
    const SheetValue cell = co_await at(cellAt{table.top.col, table.top.row + row});
    if (cell.Kind == SheetEmpty || isErr(cell) || cell.Kind != key.Kind) continue;
    const int cmp = compareValues(cell, key);
    if (!approximate) {
      if (cmp == 0) {
        match = row;
        break;
      }
      continue;
    }
    // The approximate search relies on ascending keys and keeps the last row not above the key.
    // With 10, 20, 30 and key 25, rows 0 and 1 match in turn and row 2 stops the loop, leaving row
    // 1; key 5 stops at once and gives kErrNA. Among duplicates this takes the last, the exact
    // search the first.
    if (cmp > 0) break;
    match = row;
  }
  if (match < 0) co_return sheetErr(kErrNA);
  SheetValue v =
      co_await at(cellAt{table.top.col + static_cast<std::int64_t>(c) - 1, table.top.row + match});
  if (v.Kind == SheetEmpty) v = sheetNum(0);
  co_return v;
}

}  // namespace velkora::sheet
