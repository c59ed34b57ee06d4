// Normalising an authored practical before it is validated.
#pragma once

#include <optional>

#include "practical/practical.h"

namespace velkora::qbank {

// Tidies an authored practical in place before it is validated: outer white
// space cut from typed texts, blank picture keys dropped, lists made present,
// checked steps given at least one mark. Never fails; a second run changes nothing.
void Normalise(practical::Practical& p);
void normalise(std::optional<practical::Run>& run);

}  // namespace velkora::qbank
