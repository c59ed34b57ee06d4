// A practical's dataset and its SQL steps: the checks of the authored tables
// and tasks, of the shape of a row set, and the comparison of a learner's rows
// with the expected ones. No SQL runs here; the learner's client runs queries.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::qbank {

// The most rows an author's expected rows may hold (a learner's: kResultRows).
inline constexpr std::size_t kExpectedRows = 50;

// A table or column name: the SQL-name pattern, at most 40 characters, not SQLite's own.
Result<void> checkSQLName(std::string_view label, std::string_view name);

// One value of a dataset row in a column of the type ("integer", "real" or "text").
Result<void> checkDataValue(std::string_view label, std::string_view type,
                            const practical::Any& value);

// The first table whose name equals `name` under simple case folding, or nullptr.
const practical::DataTable* table(const std::optional<practical::Dataset>& dataset,
                                  std::string_view name);

// The shape of a row set, named by `label` in messages, with at most `most` rows.
Result<void> validate(const practical::SQLRows& rows, std::string_view label, std::size_t most);

// Whether the learner's rows (possibly none) are the rows the task expects.
bool Right(const practical::SQLTask& task, const practical::SQLRows* rows);

// Whether two values are equal: null to null, numbers within the tolerance
// (widened by 1e-9 × max(1, |expected|)), texts byte for byte.
bool sameSQLValue(const practical::Any& expected, const practical::Any& got, double tolerance);

// Whether each expected value can have its own equal among `got`: a
// one-to-one matching of the values, so that a tolerance never makes the
// answer hang on the order of the values.
bool sameBag(std::span<const practical::Any> expected, std::span<const practical::Any> got,
             double tolerance);

// Whether the rows agree when expected column k is read from the learner's
// column assignment[k]; in order row by row ("ordered"), else by a one-to-one
// matching of the rows.
bool sameRowsAs(const practical::SQLRows& expected, const practical::SQLRows& got,
                std::span<const std::size_t> assignment, double tolerance, std::string_view order);

// Whether `got` holds the same rows as `expected`, under the task's order
// ("ordered" or "any"), tolerance for numbers and columns ("ordered" or "any").
// With columns "any" at most 5001 complete column assignments are checked.
bool SameRows(const practical::SQLRows& expected, std::string_view order, double tolerance,
              const practical::SQLRows& got, std::string_view columns);

// What one SameRows call searched, for tests and benchmarks.
struct SameRowsCount {
  std::size_t nodes = 0;        // partial column assignments entered
  std::size_t assignments = 0;  // complete assignments checked
};
bool SameRows(const practical::SQLRows& expected, std::string_view order, double tolerance,
              const practical::SQLRows& got, std::string_view columns, SameRowsCount& count);

}  // namespace velkora::qbank
