// SameRows against the comparison said as plainly as it can be: every pair of
// cells compared, every column assignment tried in ascending order, over many
// generated row sets, with the values where a faster comparison could go
// wrong (within the tolerance but not equal, -0, NaN and infinities, texts
// that read as numbers, repeated rows, shuffled columns).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "practical/numbers.h"
#include "qbank/sql.h"

namespace velkora::qbank {
namespace {

using namespace practical;

constexpr std::size_t kCap = 5001;

bool equalCell(const Any& expected, const Any& got, double tolerance) {
  if (expected.kind != got.kind) return false;
  switch (expected.kind) {
    case Any::Kind::Null:
      return true;
    case Any::Kind::Number:
      return withinNumber(got.number, expected.number, tolerance);
    case Any::Kind::Text:
      return expected.text == got.text;
    default:
      return false;
  }
}

// Whether every left item can have its own right item, eq[i][r] saying which
// it may have: augmenting paths, one left item at a time.
bool perfect(const std::vector<std::vector<char>>& eq, std::size_t right) {
  std::vector<int> holder(right, -1);
  std::function<bool(std::size_t, std::vector<char>&)> place = [&](std::size_t i,
                                                                   std::vector<char>& seen) {
    for (std::size_t r = 0; r < right; ++r) {
      if (!eq[i][r] || seen[r]) continue;
      seen[r] = 1;
      if (holder[r] < 0 || place(static_cast<std::size_t>(holder[r]), seen)) {
        holder[r] = static_cast<int>(i);
        return true;
      }
    }
    return false;
  };
  for (std::size_t i = 0; i < eq.size(); ++i) {
    std::vector<char> seen(right, 0);
    if (!place(i, seen)) return false;
  }
  return true;
}

struct Verdict {
  bool same = false;
  std::size_t assignments = 0;
};

Verdict reference(const SQLRows& e, std::string_view order, double tolerance, const SQLRows& g,
                  std::string_view columns) {
  const std::size_t n = e.Columns.size(), rows = e.Rows.size();
  if (g.Columns.size() != n || g.Rows.size() != rows) return {};
  for (const auto& row : e.Rows) {
    if (row.size() != n) return {};
  }
  for (const auto& row : g.Rows) {
    if (row.size() != n) return {};
  }
  auto rowsEqual = [&](std::size_t i, std::size_t r, const std::vector<std::size_t>& a) {
    for (std::size_t k = 0; k < n; ++k) {
      if (!equalCell(e.Rows[i][k], g.Rows[r][a[k]], tolerance)) return false;
    }
    return true;
  };
  auto rowsAgree = [&](const std::vector<std::size_t>& a) {
    if (order == "ordered") {
      for (std::size_t i = 0; i < rows; ++i) {
        if (!rowsEqual(i, i, a)) return false;
      }
      return true;
    }
    std::vector<std::vector<char>> eq(rows, std::vector<char>(rows, 0));
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t r = 0; r < rows; ++r) eq[i][r] = rowsEqual(i, r, a);
    }
    return perfect(eq, rows);
  };
  std::vector<std::size_t> a(n);
  std::iota(a.begin(), a.end(), 0);
  if (columns != "any") return {rowsAgree(a), 1};
  std::vector<std::vector<char>> candidate(n, std::vector<char>(n, 0));
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < n; ++j) {
      std::vector<std::vector<char>> eq(rows, std::vector<char>(rows, 0));
      for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t r = 0; r < rows; ++r)
          eq[i][r] = equalCell(e.Rows[i][k], g.Rows[r][j], tolerance);
      }
      candidate[k][j] = perfect(eq, rows);
    }
  }
  Verdict v;
  do {
    bool fits = true;
    for (std::size_t k = 0; k < n; ++k) fits = fits && candidate[k][a[k]];
    if (!fits) continue;
    ++v.assignments;
    if (rowsAgree(a)) {
      v.same = true;
      return v;
    }
    if (v.assignments >= kCap) return v;
  } while (std::next_permutation(a.begin(), a.end()));
  return v;
}

SQLRows table(std::size_t columns, const std::vector<std::vector<Any>>& cells) {
  SQLRows out;
  for (std::size_t c = 0; c < columns; ++c) out.Columns.push_back("c" + std::to_string(c));
  out.Rows.SetPresent();
  for (const auto& row : cells) out.Rows.push_back(List<Any>(row));
  return out;
}

// Values that sit close together, so that tolerances make some equal and not
// others, and the cells a comparison must never call equal to anything.
std::vector<Any> pool() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Any> p;
  for (double d : {0.0,  -0.0,  1.0,  1.0 + 4e-10, 1.0 + 2e-9, 0.3,    0.1 + 0.2, 2.5, 2.75, 3.0,
                   12.0, -7.25, 1e15, 1e15 + 0.5,  1e300,      -1e300, 5e-324,    inf, -inf, nan}) {
    p.push_back(Any::Number(d));
  }
  for (const char* s : {"", "1", "3", "a", "A", "a ", "north", "south"}) p.push_back(Any::Text(s));
  p.push_back(Any::Null());
  p.push_back(Any::Bool(true));
  p.push_back(Any::Bool(true));
  Any raw;
  raw.kind = Any::Kind::Raw;
  raw.text = "[1]";
  p.push_back(raw);
  return p;
}

// A learner's value near an expected one: nudged within or just past a
// tolerance, changed in kind, or the same.
Any nudged(const Any& v, double tolerance, std::mt19937& rng) {
  if (v.kind != Any::Kind::Number) return v;
  const double slack = tolerance + 1e-9 * std::max(1.0, std::fabs(v.number));
  switch (rng() % 6) {
    case 0:
      return Any::Number(v.number + slack * 0.5);
    case 1:
      return Any::Number(v.number - slack);
    case 2:
      return Any::Number(std::nextafter(v.number + slack, std::numeric_limits<double>::infinity()));
    case 3:
      return Any::Number(std::nextafter(v.number, 0.0));
    case 4:
      return Any::Text(std::to_string(v.number));
    default:
      return v;
  }
}

struct Case {
  SQLRows expected, got;
  double tolerance = 0;
};

// Expected rows from a few pool values, and the learner's the same rows and
// columns shuffled, some cells nudged; or rows of their own.
Case generated(std::mt19937& rng, const std::vector<Any>& values) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  static const double tolerances[] = {0, 0, 1e-12, 0.05, 0.25, 0.5, 1.0, 1e15, inf, -1, nan};
  Case c;
  c.tolerance = tolerances[rng() % std::size(tolerances)];
  // Now and then more rows than one word of bits holds.
  const bool many = rng() % 25 == 0;
  const std::size_t n = 1 + rng() % (many ? 3 : 5);
  const std::size_t rows = many ? 60 + rng() % 10 : rng() % 7;
  // Few distinct values, so that cells repeat and pairs are often equal.
  std::vector<Any> few;
  for (std::size_t i = 0, m = 1 + rng() % 5; i < m; ++i)
    few.push_back(values[rng() % values.size()]);
  std::vector<std::vector<Any>> e(rows, std::vector<Any>(n));
  for (auto& row : e) {
    for (auto& v : row) v = few[rng() % few.size()];
  }
  std::vector<std::vector<Any>> g = e;
  switch (rng() % 4) {
    case 0:
      for (auto& row : g) {
        for (auto& v : row) v = few[rng() % few.size()];
      }
      break;
    case 1:
      break;
    default:
      for (std::size_t i = 0, changes = rng() % 3; i < changes && rows > 0; ++i) {
        Any& v = g[rng() % rows][rng() % n];
        v = nudged(v, c.tolerance, rng);
      }
  }
  std::vector<std::size_t> rowOrder(rows), colOrder(n);
  std::iota(rowOrder.begin(), rowOrder.end(), 0);
  std::iota(colOrder.begin(), colOrder.end(), 0);
  if (rng() % 4 != 0) std::shuffle(rowOrder.begin(), rowOrder.end(), rng);
  if (rng() % 4 != 0) std::shuffle(colOrder.begin(), colOrder.end(), rng);
  std::vector<std::vector<Any>> shuffled(rows, std::vector<Any>(n));
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < n; ++k) shuffled[r][colOrder[k]] = g[rowOrder[r]][k];
  }
  c.expected = table(n, e);
  c.got = table(n, shuffled);
  return c;
}

std::string describe(const Case& c, std::string_view order, std::string_view columns) {
  std::string s = "order " + std::string(order) + ", columns " + std::string(columns) +
                  ", tolerance " + std::to_string(c.tolerance) + "\n";
  for (const SQLRows* t : {&c.expected, &c.got}) {
    for (const auto& row : t->Rows) {
      for (const Any& v : row) {
        switch (v.kind) {
          case Any::Kind::Number:
            s += std::to_string(v.number);
            break;
          case Any::Kind::Text:
            s += "'" + v.text + "'";
            break;
          case Any::Kind::Null:
            s += "null";
            break;
          default:
            s += "other";
        }
        s += " ";
      }
      s += "\n";
    }
    s += "--\n";
  }
  return s;
}

void expectAgrees(const Case& c, std::size_t& same, std::size_t& different) {
  for (std::string_view order : {"ordered", "any"}) {
    for (std::string_view columns : {"ordered", "any"}) {
      const Verdict want = reference(c.expected, order, c.tolerance, c.got, columns);
      SameRowsCount count;
      const bool got = SameRows(c.expected, order, c.tolerance, c.got, columns, count);
      ASSERT_EQ(got, want.same) << describe(c, order, columns);
      ASSERT_EQ(count.assignments, want.assignments) << describe(c, order, columns);
      ++(got ? same : different);
    }
  }
}

TEST(SameRowsAgainstPlainComparison, GeneratedRowSets) {
  std::mt19937 rng(20261215);
  const std::vector<Any> values = pool();
  std::size_t same = 0, different = 0;
  for (int i = 0; i < 6000; ++i) {
    expectAgrees(generated(rng, values), same, different);
    if (HasFatalFailure()) return;
  }
  // The cases are worth their name only if both verdicts come often.
  std::printf("%zu same, %zu different\n", same, different);
  EXPECT_GT(same, 4000u);
  EXPECT_GT(different, 4000u);
}

// Every column holding the same values in turn, so that every assignment is
// a candidate: the cap decides, and a right assignment sits before it, at it,
// just past it or nowhere.
TEST(SameRowsAgainstPlainComparison, CapWithEveryAssignmentACandidate) {
  std::mt19937 rng(43);
  constexpr std::size_t n = 7;
  for (std::size_t index : {1u, 2u, 720u, 5000u, 5001u, 5002u, 5040u}) {
    for (double tolerance : {0.0, 0.5}) {
      std::vector<std::vector<Any>> e(n, std::vector<Any>(n));
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
          e[i][k] = Any::Number(static_cast<double>((i + k) % n) + (k % 2 ? 1e-10 : 0));
        }
      }
      std::vector<std::size_t> a(n);
      std::iota(a.begin(), a.end(), 0);
      for (std::size_t s = 1; s < index; ++s) std::next_permutation(a.begin(), a.end());
      std::vector<std::vector<Any>> g(n, std::vector<Any>(n));
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) g[i][a[k]] = e[i][k];
      }
      std::shuffle(g.begin(), g.end(), rng);
      Case c{table(n, e), table(n, g), tolerance};
      std::size_t same = 0, different = 0;
      expectAgrees(c, same, different);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace velkora::qbank
