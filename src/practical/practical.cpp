/*
 * Answers small questions about question-bank records without changing them, mostly by testing
 * which optional members and lists hold something.
 */
#include "practical/practical.h"

#include <re2/re2.h>

#include "base/format.h"
#include "practical/tables.h"

namespace velkora::practical {

std::string Shown(const Expect* e) {
  if (e == nullptr) return "";
  if (e->Number) return FormatFloat(*e->Number);
  if (!e->Text.empty()) return e->Text.front();
  return "";
}

bool anyExpected(const ObservationTable& t) {
  for (const auto& row : t.Expected) {
    for (const auto& cell : row) {
      if (cell) return true;
    }
  }
  return false;
}

bool checked(const Step& s) {
  // Answer counts by being present, not by its value, so an expected 0 still makes the step
  // checked.
  return s.Answer.has_value() || !s.Accept.empty() || s.SQL.has_value() || s.Sheet.has_value();
}

bool ValidImageKey(std::string_view key) {
  return Matches(*tables().imageKey, key);
}

}  // namespace velkora::practical
