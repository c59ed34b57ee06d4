// Criteria of SUMIF, COUNTIF and AVERAGEIF: a criterion value read into its
// operator and operand, and the wildcard match of "*", "?" and "~".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sheet/value.h"

namespace velkora::sheet {

struct sheetCriterion {
  std::string op = "=";  // "=", "<>", "<", ">", "<=" or ">="
  std::optional<double> number;
  std::string text;  // after the operator, unchanged
  std::optional<bool> truth;
  std::vector<char32_t> pattern;  // the text in lower case
  // starsFrom[j]: whether pattern[j..] is stars only (one entry per place,
  // the end included), so a match never walks a run of trailing stars.
  std::vector<bool> starsFrom;
};

sheetCriterion parseCriterion(const SheetValue& v);

// The operator of a criterion applied to a comparison's result.
bool compareHolds(int cmp, const sheetCriterion& c);

struct wildResult {
  bool matched = false;
  std::int64_t steps = 0;
};

// Matches the criterion's pattern against a text (lower-cased as the match
// goes), giving up once the steps exceed the budget.
wildResult wildMatch(const sheetCriterion& c, std::string_view text, std::int64_t budget);

}  // namespace velkora::sheet
