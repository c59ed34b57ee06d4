#include "qbank/practical_validate_seams.h"

namespace velkora::qbank {

using namespace practical;

// Each body below stands in for a check whose rules are not written yet and
// lets the part pass; replace it with the real check when those rules land.

Result<void> validate(const std::optional<Dataset>& /*dataset*/) {
  return Ok();
}

Result<void> validate(const SQLTask& /*task*/, std::string_view /*name*/,
                      const std::optional<Dataset>& /*dataset*/) {
  return Ok();
}

Result<void> validate(const std::optional<Lab>& /*lab*/, const Practical& /*p*/) {
  return Ok();
}

}  // namespace velkora::qbank
