#include "qbank/practical_validate_seams.h"

#include "labs/lab.h"

namespace velkora::qbank {

using namespace practical;

// The lab's rules are the labs package's own.
Result<void> validate(const std::optional<Lab>& lab, const Practical& p) {
  return labs::validate(lab, p);
}

}  // namespace velkora::qbank
