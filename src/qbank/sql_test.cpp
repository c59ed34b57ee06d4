/*
 * Pins the exact messages of the checks on names, values, datasets and tasks, and the verdicts of
 * SameRows, with no database involved. Datasets and rows are written by hand through small
 * builders and passed straight to the function under test. The later SameRows tests also read a
 * SameRowsCount, which shows how much of the search for a column order was carried out and not
 * just its verdict.
 */
#include "qbank/sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qbank/compact_json.h"
#include "qbank/practical_validate_seams.h"

namespace velkora::qbank {
namespace {

using namespace practical;

Any N(double d) {
  return Any::Number(d);
}
Any T(std::string s) {
  return Any::Text(std::move(s));
}

// Columns are named c0, c1 and so on. Their count is given apart from the rows, so the caller must
// keep the two in step.
SQLRows rows(std::size_t columns, std::vector<std::vector<Any>> r) {
  SQLRows out;
  for (std::size_t c = 0; c < columns; ++c) out.Columns.push_back("c" + std::to_string(c));
  out.Rows.SetPresent();
  for (auto& row : r) out.Rows.push_back(List<Any>(row));
  return out;
}

// A passing check gives the empty text, so success and failure can both be tested with one
// EXPECT_EQ.
std::string problem(const Result<void>& r) {
  return r ? "" : r.error().Text();
}

// The prefix is refused in any mix of cases, but it needs its underscore: plain sqlite passes. The
// name of 41 letters is one over the limit, and only the first 13 characters of its message are
// compared.
TEST(SQLName, RefusesSQLitesOwnAndBadNames) {
  EXPECT_EQ(problem(checkSQLName("t", "SQLite_master")),
            "t: names starting sqlite_ are SQLite's own");
  EXPECT_EQ(problem(checkSQLName("t", "Sqlite_x")), "t: names starting sqlite_ are SQLite's own");
  EXPECT_EQ(problem(checkSQLName("t", "sqlite")), "");
  EXPECT_EQ(problem(checkSQLName("t", "1t")),
            "t: a name is 1 to 40 letters, digits and _, starting with a letter or _ (\"1t\")");
  EXPECT_EQ(problem(checkSQLName("t", std::string(41, 'a'))).substr(0, 13), "t: a name is ");
}

// 9007199254740992 is 2 to the 53rd, the largest value accepted here. The next double is
// 9007199254740994, since the odd number between them has no double of its own.
TEST(DataValue, Messages) {
  EXPECT_EQ(problem(checkDataValue("v", "integer", N(9007199254740992.0))), "");
  EXPECT_EQ(problem(checkDataValue("v", "integer", N(9007199254740994.0))),
            "v is too large to keep exactly");
  EXPECT_EQ(problem(checkDataValue("v", "integer", N(2.5))),
            "v is an integer column: 2.5 is not a whole number");
  EXPECT_EQ(problem(checkDataValue("v", "integer", T("12"))),
            "v is a integer column: its value is a number");
  EXPECT_EQ(problem(checkDataValue("v", "text", N(1))),
            "v is a text column: its value goes in quotes");
  EXPECT_EQ(problem(checkDataValue("v", "real", Any::Bool(true))), "v is a number, a text or null");
}

// The key column is real, so that minus zero and fractions can be tried as keys.
Dataset pupils(std::vector<std::vector<Any>> r) {
  DataTable t{.Name = "Pupils",
              .Columns = {DataColumn{.Name = "id", .Type = "real", .Key = true},
                          DataColumn{.Name = "name", .Type = "text"}}};
  t.Rows.SetPresent();
  for (auto& row : r) t.Rows.push_back(List<Any>(row));
  return Dataset{.Tables = {t}};
}

// N(1) and N(1.0) are the same double, while 0 and -0.0 differ in bits and still count as one key.
// Table names clash without regard to case, and the message counts tables from one.
TEST(Dataset, KeysByValue) {
  EXPECT_EQ(problem(validate(std::optional(pupils({{N(1), T("a")}, {N(1.0), T("b")}})))),
            "table Pupils, row 2, column id repeats the key 1");
  EXPECT_EQ(problem(validate(std::optional(pupils({{N(0), T("a")}, {N(-0.0), T("b")}})))),
            "table Pupils, row 2, column id repeats the key 0");
  EXPECT_EQ(problem(validate(std::optional(pupils({{N(0), T("a")}, {N(2), T("b")}})))), "");
  Dataset two = pupils({});
  two.Tables.push_back(two.Tables[0]);
  two.Tables[1].Name = "pupils";
  EXPECT_EQ(problem(validate(std::optional(two))),
            "dataset table 2: another table is called pupils");
}

TEST(Dataset, SizeCountsBytesOfCompactJSON) {
  Dataset d = pupils({{N(1), T("")}});
  // With the name empty, the size is everything but the name. A name of 20000 - base letters
  // brings the JSON to exactly 20000 bytes, which passes the size check and fails on the 200
  // characters. One letter more trips the size first.
  const std::size_t base = compactJSON(d).size();
  d.Tables[0].Rows[0][1] = T(std::string(20000 - base, 'x'));
  EXPECT_EQ(problem(validate(std::optional(d))),
            "table Pupils, row 1, column name is longer than 200 characters");
  d.Tables[0].Rows[0][1] = T(std::string(20001 - base, 'x'));
  EXPECT_EQ(problem(validate(std::optional(d))),
            "the dataset is 20001 bytes as JSON; at most 20000");
  // The sign < adds six bytes rather than one, as it is written as an escape. Numbers keep plain
  // digits at 1e20 and take an exponent at 1e21.
  EXPECT_EQ(compactJSON(pupils({{N(1), T("<")}})).size(), base + 6);
  EXPECT_EQ(compactNumber(1e-7), "1e-7");
  EXPECT_EQ(compactNumber(1e21), "1e+21");
  EXPECT_EQ(compactNumber(1e20), "100000000000000000000");
  EXPECT_EQ(compactNumber(-0.0), "-0");
}

TEST(SQLTask, ModifiesFindsTheTableWithoutCase) {
  Dataset d{.Tables = {DataTable{.Name = "Pupils",
                                 .Columns = {DataColumn{.Name = "name", .Type = "text"},
                                             DataColumn{.Name = "Age", .Type = "integer"}}}}};
  SQLTask t{.Modifies = "pupils",
            .Order = "any",
            .Columns = "ordered",
            .Expected = SQLRows{.Columns = {"NAME", "age"}, .Rows = List<List<Any>>::Empty()}};
  EXPECT_EQ(problem(validate(t, "s", std::optional(d))), "");
  // Only this field changes between the two checks, so the error can come from nothing else.
  t.Columns = "any";
  EXPECT_EQ(problem(validate(t, "s", std::optional(d))),
            "s modifies Pupils, whose columns come in the table's order: columns is ordered");
}

// The limit is the last argument and is inclusive: 51 rows pass at 51 and fail at 50.
TEST(SQLRowsShape, MostRows) {
  std::vector<std::vector<Any>> r(51, std::vector<Any>{N(1)});
  EXPECT_EQ(problem(validate(rows(1, r), "x", 51)), "");
  EXPECT_EQ(problem(validate(rows(1, r), "x", 50)), "x has 51 rows; at most 50");
}

TEST(SameRows, Basics) {
  const SQLRows e = rows(2, {{N(1), T("Ann")}, {N(2), T("Ben")}});
  const SQLRows swapped = rows(2, {{N(2), T("Ben")}, {N(1), T("Ann")}});
  EXPECT_FALSE(SameRows(e, "ordered", 0, swapped, "ordered"));
  EXPECT_TRUE(SameRows(e, "any", 0, swapped, "ordered"));
  const SQLRows cols = rows(2, {{T("Ann"), N(1)}, {T("Ben"), N(2)}});
  EXPECT_TRUE(SameRows(e, "ordered", 0, cols, "any"));
  EXPECT_FALSE(SameRows(e, "ordered", 0, cols, "ordered"));
  EXPECT_FALSE(
      SameRows(e, "any", 0, rows(3, {{N(1), T("Ann"), N(0)}, {N(2), T("Ben"), N(0)}}), "any"));
  // Even with tolerance 0 a difference of 1e-10 is forgiven, but 0.001 is not. A tolerance of 0.01
  // covers the 0.009 of the next case but one.
  EXPECT_TRUE(SameRows(rows(1, {{N(2.5)}}), "any", 0, rows(1, {{N(2.5000000001)}}), "any"));
  EXPECT_FALSE(SameRows(rows(1, {{N(2.5)}}), "any", 0, rows(1, {{N(2.501)}}), "any"));
  EXPECT_TRUE(SameRows(rows(1, {{N(2.5)}}), "any", 0.01, rows(1, {{N(2.509)}}), "any"));
  EXPECT_FALSE(SameRows(rows(1, {{T("Ann")}}), "any", 0, rows(1, {{T("ann")}}), "any"));
  EXPECT_FALSE(SameRows(rows(1, {{N(3)}}), "any", 0, rows(1, {{T("3")}}), "any"));
  EXPECT_FALSE(SameRows(rows(1, {{Any::Null()}}), "any", 0, rows(1, {{N(0)}}), "any"));
  // Rows in any order are still counted: 1, 1, 2 and 1, 2, 2 have the same length and the same
  // distinct values, yet differ.
  EXPECT_FALSE(SameRows(rows(1, {{N(1)}, {N(1)}, {N(2)}}), "any", 0,
                        rows(1, {{N(1)}, {N(2)}, {N(2)}}), "any"));
}

// Within 0.5, the expected 1.5 fits both 1.0 and 2.0, but the expected 1.0 fits only 1.0. Pairing
// 1.5 with the first value that fits would leave 1.0 against 2.0 and fail, so the values must be
// matched as a whole.
TEST(SameRows, ToleranceNeedsAMatchingOfTheValues) {
  const SQLRows e = rows(2, {{N(1.5), T("a")}, {N(1.0), T("b")}});
  const SQLRows g = rows(2, {{T("b"), N(1.0)}, {T("a"), N(2.0)}});
  EXPECT_TRUE(SameRows(e, "any", 0.5, g, "any"));
}

TEST(SameRows, CapChecks5001Assignments) {
  constexpr std::size_t n = 7;
  std::vector<std::vector<Any>> er(n, std::vector<Any>(n));
  // Row i, column k holds (i + k) % 7, so each column has the same seven values in its own order.
  // Just one column order fits, and there are 7! = 5040 to try, enough to pass the cap.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k) er[i][k] = N(static_cast<double>((i + k) % n));
  const SQLRows e = rows(n, er);
  // Gives the rows with their columns in the index-th order, counted from one in lexicographic
  // sequence: index 1 leaves them as they are, and each further step is one next_permutation.
  auto permuted = [&](std::size_t index) {
    std::vector<std::size_t> a(n);
    for (std::size_t k = 0; k < n; ++k) a[k] = k;
    for (std::size_t s = 1; s < index; ++s) std::next_permutation(a.begin(), a.end());
    std::vector<std::vector<Any>> gr(n, std::vector<Any>(n));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < n; ++k) gr[i][a[k]] = er[i][k];
    return rows(n, gr);
  };
  SameRowsCount c5001, c5002;
  EXPECT_TRUE(SameRows(e, "ordered", 0, permuted(5001), "any", c5001));
  EXPECT_EQ(c5001.assignments, 5001u);
  // The fitting order is number 5002, one past the cap, so the search ends at 5001 and the answer
  // is false.
  EXPECT_FALSE(SameRows(e, "ordered", 0, permuted(5002), "any", c5002));
  EXPECT_EQ(c5002.assignments, 5001u);
}

// Twelve expected columns hold 0, 1, 2, but only eleven given ones do; the last is all 99. Trying
// orders blindly would place eleven columns in up to 11! ways before failing, so the counts prove
// the dead end is seen at the start.
TEST(SameRows, DeadEndsArePruned) {
  constexpr std::size_t n = 12;
  std::vector<std::vector<Any>> er(3, std::vector<Any>(n)), gr(3, std::vector<Any>(n));
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < n; ++k) {
      er[i][k] = N(static_cast<double>(i));
      gr[i][k] = N(k == n - 1 ? 99.0 : static_cast<double>(i));
    }
  SameRowsCount c;
  EXPECT_FALSE(SameRows(rows(n, er), "any", 0, rows(n, gr), "any", c));
  EXPECT_LE(c.nodes, 1u);
  EXPECT_EQ(c.assignments, 0u);
}

}  // namespace
}  // namespace velkora::qbank
