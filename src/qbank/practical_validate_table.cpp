// The observation table: its columns, the given rows, then the expected grid.
// Later checks (the run's results, the labs) index the table's cells and grid
// only after this one has passed.
#include <string>

#include "base/format.h"
#include "practical/numbers.h"
#include "qbank/practical_validate.h"
#include "qbank/practical_validate_text.h"

namespace velkora::qbank {

using namespace practical;

namespace {

constexpr std::size_t kColumns = 12;
constexpr std::size_t kHeading = 200;
constexpr std::size_t kUnit = 40;
constexpr std::size_t kRows = 50;
constexpr std::size_t kCell = 200;
constexpr std::int64_t kTableMarks = 50;

// Takes numbers that already count from 1; callers add 1 to their indexes.
std::string cellName(std::size_t row, std::size_t column) {
  return Sprintf("observation table row %d, column %d", row, column);
}

// For each column, the heading, unit and tolerance range come before the kind's own rules. A text
// column with a tolerance of -1 is therefore told that the tolerance must be 0 or more, not that
// text has none.
Result<void> validateColumns(const ObservationTable& t) {
  if (t.Columns.empty() || t.Columns.size() > kColumns) {
    return Fail(Errorf("the observation table has 1 to %d columns", kColumns));
  }
  for (std::size_t i = 0; i < t.Columns.size(); ++i) {
    const Column& c = t.Columns[i];
    const std::size_t number = i + 1;
    if (!oneTo(c.Heading, kHeading)) {
      return Fail(Errorf("observation table column %d needs a heading of at most %d characters",
                         number, kHeading));
    }
    if (chars(c.Unit) > kUnit) {
      return Fail(Errorf("observation table column %d: the unit is longer than %d characters",
                         number, kUnit));
    }
    // Infinity and NaN are refused along with negative values.
    if (!finite(c.Tolerance) || c.Tolerance < 0) {
      return Fail(Errorf("observation table column %d: the tolerance must be 0 or more", number));
    }
    if (auto r = validate(static_cast<int>(number), c); !r) return r;
  }
  return Ok();
}

// Relies on validateColumns having passed. A row's width is tested before its cells, which makes
// t.Columns[c] valid in the inner loop.
Result<void> validateRows(const ObservationTable& t) {
  if (t.Rows.size() > kRows) {
    return Fail(Errorf("the observation table has at most %d rows", kRows));
  }
  for (std::size_t r = 0; r < t.Rows.size(); ++r) {
    const auto& row = t.Rows[r];
    if (row.size() != t.Columns.size()) {
      return Fail(Errorf("observation table row %d has %d cells; the table has %d columns", r + 1,
                         row.size(), t.Columns.size()));
    }
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (chars(row[c]) > kCell) {
        return Fail(
            Errorf("observation table row %d has a cell longer than %d characters", r + 1, kCell));
      }
      if (auto v = validateGiven(cellName(r + 1, c + 1), row[c], t.Columns[c]); !v) return v;
    }
  }
  return Ok();
}

// Checks the grid's shape and values and counts the cells that expect one.
Result<std::size_t> validateExpected(const ObservationTable& t) {
  // An absent grid differs from an empty one: absent means nothing is checked, while a present
  // grid of 0 rows fails against a table of 2.
  if (t.Expected.Absent()) return 0;
  if (t.Expected.size() != t.Rows.size()) {
    return Fail(Errorf("the table's expected values have %d rows; the table has %d",
                       t.Expected.size(), t.Rows.size()));
  }
  std::size_t counted = 0;
  for (std::size_t r = 0; r < t.Expected.size(); ++r) {
    const auto& row = t.Expected[r];
    // Once this holds, Rows[r][c] and Columns[c] are both in range for the cells below, because
    // validateRows has matched the given rows to the same width.
    if (row.size() != t.Columns.size()) {
      return Fail(Errorf("expected values row %d has %d cells; the table has %d columns", r + 1,
                         row.size(), t.Columns.size()));
    }
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (!row[c]) continue;
      // A cell is either given or expected. Both together would ask the learner for something
      // already printed.
      if (!t.Rows[r][c].empty()) {
        return Fail(Errorf(
            "observation table row %d, column %d is filled in already, so it has no expected value",
            r + 1, c + 1));
      }
      if (auto v = validateExpect(cellName(r + 1, c + 1), *row[c], t.Columns[c]); !v) {
        // The error is wrapped anew because this function's result carries a count, while
        // validateExpect's carries nothing.
        return Fail(v.error());
      }
      ++counted;
    }
  }
  return counted;
}

}  // namespace

// The three parts run in this order because each indexes the table by what the one before has
// proved. The count from the last then decides the marks.
Result<void> validate(const std::optional<ObservationTable>& table) {
  if (!table) return Ok();
  const ObservationTable& t = *table;
  if (auto r = validateColumns(t); !r) return r;
  if (auto r = validateRows(t); !r) return r;
  auto counted = validateExpected(t);
  if (!counted) return Fail(counted.error());
  // A grid whose cells are all null counts 0, the same as no grid, and then marks must be 0 too.
  if (*counted == 0) {
    if (t.Marks != 0)
      return Fail(Error("the observation table has marks but no expected values to check"));
    return Ok();
  }
  if (t.Marks < 1 || t.Marks > kTableMarks) {
    return Fail(
        Errorf("the observation table's checked cells must be worth 1 to %d marks", kTableMarks));
  }
  return Ok();
}

// An empty kind means a number column. The kind is settled first, since the tolerance, unit and
// text rules depend on it; the last call refuses match and spaces on number and bit columns.
Result<void> validate(int number, const Column& column) {
  const std::string name = Sprintf("observation table column %d", number);
  const std::string& kind = column.Kind;
  if (!kind.empty() && kind != "text" && kind != "bit") {
    return Fail(Errorf("%s: kind is text, bit or left out (numbers)", name));
  }
  if (!kind.empty() && column.Tolerance != 0) {
    return Fail(Errorf("%s holds %s, so it has no tolerance", name, kind));
  }
  if (kind == "bit" && !column.Unit.empty()) {
    return Fail(Errorf("%s holds bits, so it has no unit", name));
  }
  return validateTextMatch(name, kind == "text", column.Match, column.Spaces);
}

// Only bit columns restrict a given cell, and by its exact text: "01", "1.0" and " 1" are refused.
// An empty cell passes as one to fill.
Result<void> validateGiven(std::string_view name, std::string_view given, const Column& column) {
  if (column.Kind == "bit" && !given.empty() && given != "0" && given != "1") {
    return Fail(Errorf("%s is a bit column: a given cell is 0 or 1", name));
  }
  return Ok();
}

Result<void> validateExpect(std::string_view name, const Expect& expected, const Column& column) {
  if (column.Kind == "bit") {
    // NaN is refused as well, since it differs from both 0 and 1.
    if (!expected.Number || (*expected.Number != 0 && *expected.Number != 1)) {
      return Fail(Errorf("%s is a bit column: its expected value is 0 or 1", name));
    }
    return Ok();
  }
  if (column.Kind == "text") {
    // A number in a text column is refused rather than turned into text; the accepted texts then
    // follow the same rules as a text step's answers.
    if (expected.Number) {
      return Fail(
          Errorf("%s is a text column: its expected value is the accepted text, in quotes", name));
    }
    return validateAccept(name, expected.Text, column.Match, column.Spaces);
  }
  // Number is tested before it is read, so an expected value that holds just text, or nothing,
  // fails here.
  if (!expected.Number || !finite(*expected.Number)) {
    return Fail(Errorf("%s: the expected value is not a number", name));
  }
  return Ok();
}

}  // namespace velkora::qbank
