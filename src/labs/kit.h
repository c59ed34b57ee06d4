// The rules that every lab bench's validator shares: the table and the
// columns its settings name, the given, learner and expected cells of the
// table, the steps a setting names, and the slack allowed when an authored
// value is held against what the bench works out. Each bench keeps its own
// sentences; these answer only yes or no (or which of rule 9's sentences).
//
// Indexes come from authored settings and may be anything: every reader here
// answers "none" (or false) outside the table, its rows or its expected grid,
// so a validator called on its own never reads out of bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// How far an authored value may stray beyond the tolerance from what the
// bench works out: an absolute margin, unlike marking's scaled one.
inline constexpr double kSlack = 1e-9;

// The practical's table, or none.
inline const practical::ObservationTable* tableOf(const practical::Practical& p) {
  return p.Table ? &*p.Table : nullptr;
}

// The lab needs the table with at least one row, and `columns` (indexes from
// 0, in the order given) must be different columns of it. `name` is the lab's
// name as a sentence begins with it ("a Hooke's law lab").
Result<void> labColumns(std::string_view name, const practical::ObservationTable* table,
                        std::span<const std::int64_t> columns);

// The column at an index, or none outside the table.
const practical::Column* column(const practical::ObservationTable& table, std::int64_t col);
// The authored text of a cell, or none outside the table.
const std::string* cell(const practical::ObservationTable& table, std::int64_t row,
                        std::int64_t col);

// Whether every named column holds numbers (its kind left out); false when
// one lies outside the table.
bool numberColumns(const practical::ObservationTable& table, std::span<const std::int64_t> columns);

// A given cell's number, read by ParseNumber under its column's unit; none
// when the cell is outside the table or does not read as a finite number.
std::optional<double> givenNumber(const practical::ObservationTable& table, std::int64_t row,
                                  std::int64_t col);

// Whether a cell the learner fills in from the bench is empty in the
// authored table: any text in it, even a blank, is not. Outside the table
// there is no cell to fill, so the answer is true.
bool learnerEmpty(const practical::ObservationTable& table, std::int64_t row, std::int64_t col);

// The expected entry's number of a cell: none when the table has no
// expected values, the entry is null or outside the grid, or holds no number.
std::optional<double> labExpected(const practical::ObservationTable& table, std::int64_t row,
                                  std::int64_t col);

// Whether a number lies within `tolerance` plus the slack of the bench's value.
bool agrees(double value, double bench, double tolerance);

// Whether a number cell's expected entry, when it has one, agrees with the
// bench's value under its column's tolerance. A null entry is not compared.
bool expectedNumberAgrees(const practical::ObservationTable& table, std::int64_t row,
                          std::int64_t col, double bench);

// Whether a text cell's expected entry, when it has one, accepts the bench's
// text under its column's match and spaces. A null entry is not compared.
bool expectedTextAgrees(const practical::ObservationTable& table, std::int64_t row,
                        std::int64_t col, std::string_view bench);

// Which of rule 9's sentences a step that a setting names gets.
enum class StepFault {
  kNone,       // the step agrees with the bench
  kMissing,    // no such step: the setting "must name the step that asks for" the value
  kNotNumber,  // not a number step with an answer (in the unit): it "must ask for a number in"
  kWrong,      // its answer is off: ", which its step would mark wrong"
};

// Checks the step at `index` (from 0) against the bench's value. A unit, when
// given, must be the step's exactly ("° C" is not "°C").
StepFault checkStep(const practical::Practical& p, std::int64_t index,
                    std::optional<std::string_view> unit, double bench);

// Whether x lies within eps of its nearest whole number, halves rounded away
// from zero.
bool nearWhole(double x, double eps);

// A worked-out value against a limit that includes it, with the slack given
// toward passing: x ≤ limit + 1e-9, and x ≥ limit − 1e-9. Not-a-number fails.
bool noMore(double x, double limit);
bool noLess(double x, double limit);

}  // namespace velkora::labs
