/*
 * Judges one typed cell by its column's kind: bit is tried first, then text, and every other kind
 * is compared as a number.
 */
#include "qbank/practical_cell.h"

#include "base/utf8.h"
#include "practical/numbers.h"

namespace velkora::qbank {

using namespace practical;

bool Textual(const Column& column) {
  return column.Kind == "text";
}

bool RightCell(const Column& column, std::string_view typed,
               const std::optional<Expect>& expected) {
  if (!expected) return false;
  if (column.Kind == "bit") {
    const std::string_view digit = utf8::Trim(typed);
    if (digit != "0" && digit != "1") return false;
    // A bit cell whose expected value holds no number is wrong, whichever digit was typed.
    return expected->Number && *expected->Number == (digit == "1" ? 1.0 : 0.0);
  }
  if (Textual(column)) return SameText(typed, expected->Text, column.Match, column.Spaces);
  if (!expected->Number) return false;
  return within(typed, column.Unit, *expected->Number, column.Tolerance);
}

}  // namespace velkora::qbank
