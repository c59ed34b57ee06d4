#include "qbank/practical_validate_seams.h"

#include "labs/lab.h"

namespace velkora::qbank {

using namespace practical;

// Each body below stands in for a check whose rules are not written yet and
// lets the part pass; replace it with the real check when those rules land.

Result<void> validate(const SheetTask& /*task*/, std::string_view /*name*/) {
  return Ok();
}

Result<void> validateChart(const GraphTask& /*graph*/) {
  return Ok();
}

// The lab's rules are the labs package's own.
Result<void> validate(const std::optional<Lab>& lab, const Practical& p) {
  return labs::validate(lab, p);
}

}  // namespace velkora::qbank
