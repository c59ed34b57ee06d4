// The one rule for a table cell: whether a typed text is right for the
// expected value of its cell, under the rules of the cell's column. Marking
// and the check of a demonstration run's results both judge cells with it.
#pragma once

#include <optional>
#include <string_view>

#include "practical/practical.h"

namespace velkora::qbank {

// Whether the column's kind is "text".
bool Textual(const practical::Column& column);

// A bit cell must be 0 or 1 (white space around it aside) and equal the
// expected number; a text cell must match one accepted text under the
// column's match and spaces; a number cell must lie within the tolerance of
// the expected number. No expected value: wrong.
bool RightCell(const practical::Column& column, std::string_view typed,
               const std::optional<practical::Expect>& expected);

}  // namespace velkora::qbank
