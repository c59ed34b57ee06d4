// The virtual lab of a practical: its normalising, its validation, the
// dispatch by kind to the kind's own checks, and the rule that a lab carries
// only its own kind's settings.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// Trims the title and introduction, then tidies the graph paper settings and
// the guide; no other kind's settings are touched. An absent lab is left alone.
void normalise(std::optional<practical::Lab>& lab);

// The lab against the practical that holds it (whose table, steps and graph
// have passed their own checks); an absent lab passes.
Result<void> validate(const std::optional<practical::Lab>& lab, const practical::Practical& p);

// The dispatch: the kind's settings must be there, then the kind's validator
// runs, then `only`.
Result<void> bench(const practical::Lab& lab, const practical::Practical& p);

// The kind validator's error when it gave one; otherwise the first other
// settings member the lab carries, in the order they are written, is named.
Result<void> only(const practical::Lab& lab, std::string_view kind, Result<void> validated);

}  // namespace velkora::labs
