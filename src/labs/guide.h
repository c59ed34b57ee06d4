// The lab's guide: the events each bench reports and the parts it can point
// out, and the guide's normalising and checks against its lab's kind.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The names a bench reports (or points out), in the order messages print
// them, and that list joined by ", ".
struct BenchNames {
  std::vector<std::string_view> Names;
  std::string Joined;
  bool Has(std::string_view name) const;
};

// What the bench of a kind reports and points out; none for a kind without
// a bench to guide (graph_paper) or an unknown one. Built once, then only read.
const BenchNames* benchEvents(std::string_view kind);
const BenchNames* benchParts(std::string_view kind);

// Trims the guide's texts and lowers its terms; an absent guide is left alone.
void normalise(std::optional<practical::LabGuide>& guide);

// Checks the guide against its lab's kind; an absent guide passes.
Result<void> validate(const std::optional<practical::LabGuide>& guide, std::string_view kind);

// A text of 1 to `limit` characters; `name` opens the message and is used as
// it stands (it is never a format).
Result<void> guideText(std::string_view name, std::string_view text, std::size_t limit);

}  // namespace velkora::labs
