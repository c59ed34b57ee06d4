/*
 * Gives lab validators bounds-checked access to an observation table and tolerant comparisons
 * against bench values. Row, column and step indexes are signed and may be out of range; the
 * lookups turn a bad one into null, an empty optional or a fault value instead of reading past the
 * end. The comparisons of expected cells build on those lookups and treat an absent expectation as
 * agreement. Numeric comparisons against a tolerance or limit share one small slack, so values on
 * the boundary pass.
 */
#include "labs/kit.h"

#include <cmath>
#include <vector>

#include "base/format.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// With n of 0 no index passes. The sign is tested before the cast, which would turn -1 into a huge
// unsigned number.
bool inside(std::int64_t i, std::size_t n) {
  return i >= 0 && static_cast<std::uint64_t>(i) < n;
}

// Non-null only when the cell exists and holds an expectation, so callers may dereference both
// levels after one null test.
const std::optional<Expect>* expectedEntry(const ObservationTable& t, std::int64_t row,
                                           std::int64_t col) {
  if (!inside(row, t.Expected.size())) return nullptr;
  const auto& cells = t.Expected[static_cast<std::size_t>(row)];
  // Checked against this row's own length, since rows need not be equally long.
  if (!inside(col, cells.size())) return nullptr;
  const auto& e = cells[static_cast<std::size_t>(col)];
  return e ? &e : nullptr;
}

}  // namespace

// An empty column list passes once the table has a row.
Result<void> labColumns(std::string_view name, const ObservationTable* table,
                        std::span<const std::int64_t> columns) {
  if (table == nullptr || table->Rows.empty()) {
    return Fail(Errorf("%s needs the practical's table: its readings are recorded in it", name));
  }
  const std::size_t n = table->Columns.size();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    bool ok = inside(columns[i], n);
    // Compares with earlier entries only, so {0, 2, 0} fails at the third. Testing ok first keeps
    // an out-of-range result from being overwritten.
    for (std::size_t j = 0; ok && j < i; ++j) ok = columns[j] != columns[i];
    if (!ok) {
      return Fail(Errorf("%s's columns must be different columns of the table (0 to %d)", name,
                         static_cast<std::int64_t>(n) - 1));
    }
  }
  return Ok();
}

const Column* column(const ObservationTable& table, std::int64_t col) {
  if (!inside(col, table.Columns.size())) return nullptr;
  return &table.Columns[static_cast<std::size_t>(col)];
}

const std::string* cell(const ObservationTable& table, std::int64_t row, std::int64_t col) {
  if (!inside(row, table.Rows.size())) return nullptr;
  const auto& cells = table.Rows[static_cast<std::size_t>(row)];
  if (!inside(col, cells.size())) return nullptr;
  return &cells[static_cast<std::size_t>(col)];
}

// An empty Kind marks a number column. A column that doesn't exist gives false, and an empty list
// gives true.
bool numberColumns(const ObservationTable& table, std::span<const std::int64_t> columns) {
  for (std::int64_t c : columns) {
    const Column* col = column(table, c);
    if (col == nullptr || !col->Kind.empty()) return false;
  }
  return true;
}

std::optional<double> givenNumber(const ObservationTable& table, std::int64_t row,
                                  std::int64_t col) {
  const Column* c = column(table, col);
  const std::string* text = cell(table, row, col);
  // Both tests are needed: the column may exist while this row is too short to reach it.
  if (c == nullptr || text == nullptr) return std::nullopt;
  return ParseNumber(*text, c->Unit);
}

// A cell outside the table counts as empty too.
bool learnerEmpty(const ObservationTable& table, std::int64_t row, std::int64_t col) {
  const std::string* text = cell(table, row, col);
  return text == nullptr || text->empty();
}

// Empty both when nothing is expected and when the expectation has no number.
std::optional<double> labExpected(const ObservationTable& table, std::int64_t row,
                                  std::int64_t col) {
  const std::optional<Expect>* e = expectedEntry(table, row, col);
  if (e == nullptr) return std::nullopt;
  return (*e)->Number;
}

// The bounds are inclusive. In doubles 1.1 - 1.0 comes out just above 0.1, so without the slack a
// tolerance of 0.1 would reject it. NaN never agrees.
bool agrees(double value, double bench, double tolerance) {
  return std::abs(value - bench) <= tolerance + kSlack;
}

bool expectedNumberAgrees(const ObservationTable& table, std::int64_t row, std::int64_t col,
                          double bench) {
  const Column* c = column(table, col);
  const std::optional<Expect>* e = expectedEntry(table, row, col);
  // True here means nothing contradicts the bench value, not that a number was found; labExpected
  // tells the two apart.
  if (c == nullptr || e == nullptr || !(*e)->Number) return true;
  return agrees(*(*e)->Number, bench, c->Tolerance);
}

bool expectedTextAgrees(const ObservationTable& table, std::int64_t row, std::int64_t col,
                        std::string_view bench) {
  const Column* c = column(table, col);
  const std::optional<Expect>* e = expectedEntry(table, row, col);
  if (c == nullptr || e == nullptr) return true;
  return SameText(bench, (*e)->Text, c->Match, c->Spaces);
}

// Faults are tested in order, so the answer is read only once it is known to exist. Passing no
// unit skips the unit test, whereas an empty unit must match exactly.
StepFault checkStep(const Practical& p, std::int64_t index, std::optional<std::string_view> unit,
                    double bench) {
  if (!inside(index, p.Steps.size())) return StepFault::kMissing;
  const Step& s = p.Steps[static_cast<std::size_t>(index)];
  if (s.Kind != "number" || !s.Answer || (unit && s.Unit != *unit)) return StepFault::kNotNumber;
  if (!agrees(*s.Answer, bench, s.Tolerance)) return StepFault::kWrong;
  return StepFault::kNone;
}

// With eps 0.05, 2.98 passes at 0.02 from 3, while 2.5 fails at 0.5.
bool nearWhole(double x, double eps) {
  return std::abs(x - std::round(x)) <= eps;
}

bool noMore(double x, double limit) {
  return x <= limit + kSlack;
}

// Mirrors noMore, so a value equal to the limit passes both.
bool noLess(double x, double limit) {
  return x >= limit - kSlack;
}

}  // namespace velkora::labs
