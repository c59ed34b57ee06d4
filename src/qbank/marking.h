// Marking a learner's answer against the practical's marker-only values: the
// table's cells, the x–y graph's points (a chart through its own rule) and
// the checked steps. Marking never fails and assumes nothing was validated:
// a missing, short or unreadable part of the answer is simply wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "practical/practical.h"
#include "qbank/answer.h"

namespace velkora::qbank {

// The check of the answer: the table (when it is marked), the graph, one
// result per step, the total score and the marks the system checks.
practical::PracticalCheck Check(const practical::Practical& p, const PracticalAnswer& a);

// One table cell judged on its own.
struct CellCheck {
  bool Right = false;
  bool Checked = false;
  std::optional<practical::Expect> Expected{};
  std::string Unit{};
};
// The cell at row and column (from 0) of the table (possibly none) with the
// typed text; outside the table nothing is checked and the unit is empty.
CellCheck CheckCell(const practical::ObservationTable* table, std::int64_t row, std::int64_t column,
                    std::string_view typed);

// One step judged on its own, the answer given as one text (an SQL step's
// rows and a sheet step's cells as their JSON).
struct StepResult {
  bool Correct = false;
  bool Checked = false;
};
StepResult CheckStep(const practical::Step& step, std::string_view answer);

// A sheet step's cells, given as a JSON object of texts, judged target by
// target; none for a step without a sheet task. Cells that do not read, or
// that the task refuses, are wrong at every target.
std::optional<practical::List<bool>> SheetCells(const practical::Step& step,
                                                std::string_view cells);

// How many expected points can each be given their own plotted point within
// the tolerances (plus a flat 1e-9): a maximum matching by augmenting paths,
// expected and plotted points tried in their order.
std::int64_t matchPoints(std::span<const practical::Point> expected,
                         std::span<const practical::Point> plotted, double toleranceX,
                         double toleranceY);

}  // namespace velkora::qbank
