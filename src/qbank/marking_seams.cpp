#include "qbank/marking_seams.h"

namespace velkora::qbank {

using namespace practical;

namespace {
List<bool> falses(std::size_t n) {
  return List<bool>(std::vector<bool>(n, false));
}
}  // namespace

// Each body below stands in for a rule that is not written yet: a chart, a
// sheet and a row set mark wrong, a learner's cells and rows pass unchecked.

GraphCheck checkChart(const GraphTask& g, const GraphAnswer* /*answer*/) {
  // clang-format off
  return {.AxesRight = true, .Expected = std::ssize(g.Categories), .Marks = g.Marks, .Values = falses(g.Categories.size())};
  // clang-format on
}

List<bool> CheckSheet(const SheetTask& task, const CellMap* /*cells*/) {
  return falses(task.Targets.size());
}

Result<void> validateTyped(const SheetTask& /*task*/, int /*step*/, const CellMap& /*cells*/) {
  return Ok();
}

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
