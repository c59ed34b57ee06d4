#include "qbank/marking_seams.h"

namespace velkora::qbank {

using namespace practical;

// Each body below stands in for a rule that is not written yet: a row set
// marks wrong, a learner's rows pass unchecked.

Result<void> validate(const SQLRows& /*rows*/, std::string_view /*label*/, std::size_t /*most*/) {
  return Ok();
}

bool Right(const SQLTask& /*task*/, const SQLRows* /*rows*/) {
  return false;
}

bool SameRows(const SQLRows& /*expected*/, std::string_view /*order*/, double /*tolerance*/,
              const SQLRows& /*got*/, std::string_view /*columns*/) {
  return false;
}

}  // namespace velkora::qbank
