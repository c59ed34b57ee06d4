// Marking a practice answer on this computer, for the question types whose
// mark needs nothing but the correct answer; the platform marks the rest.
#pragma once

#include <string_view>

#include "base/error.h"

namespace velkora::mark {

// Whether questions of this type are marked on the computer.
bool Objective(std::string_view kind);

// Marks one answer against the question's reveal (its JSON as the platform
// gave it). Fails for a type that the platform marks, before reading the
// reveal, and for a reveal that does not read.
Result<bool> Answer(std::string_view kind, std::string_view reveal, std::string_view answer);

}  // namespace velkora::mark
