// The checks of the practical's parts that have rules of their own elsewhere:
// the dataset and its SQL tasks, sheet tasks, bar and pie charts, and the
// virtual lab. The validator calls them at their place in its order; until
// their own rules are written each answers no problem, so filling one in is a
// change to its body in practical_validate_seams.cpp alone.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::qbank {

// The dataset's own checks; a practical without a dataset passes.
Result<void> validate(const std::optional<practical::Dataset>& dataset);

// An sql step's task, named by its step, against the practical's dataset
// (which it refuses to be without).
Result<void> validate(const practical::SQLTask& task, std::string_view name,
                      const std::optional<practical::Dataset>& dataset);

// The virtual lab against the practical that holds it; no lab passes. Its
// error is the practical's error unchanged.
Result<void> validate(const std::optional<practical::Lab>& lab, const practical::Practical& p);

}  // namespace velkora::qbank
