// Sheet steps: the check of an authored worksheet by working its solution out,
// the shape of a learner's filled-in cells, and their marking target by target.
#pragma once

#include <string_view>

#include "base/error.h"
#include "practical/practical.h"
#include "sheet/sheet.h"

namespace velkora::qbank {

// Whether the cell name is one of the task's grid. Only a name written the
// one way the grid writes it counts: "B+3" reads as B3 but is not B3's name,
// so it can neither stand for a given cell nor slip past a target's key.
bool cellIn(const practical::SheetTask& task, std::string_view name);

// The task's worksheet over `cells`, with the given cells put in last so that
// they always win.
sheet::Sheet sheetOf(const practical::SheetTask& task, const practical::CellMap& cells);

// Whether the value a cell shows meets the target.
bool rightValue(const practical::SheetTarget& target, const sheet::SheetValue& shown);

// A sheet step's worksheet, named by its step.
Result<void> validate(const practical::SheetTask& task, std::string_view name);

// The shape of a learner's cells for the sheet step numbered `step` from 1.
Result<void> validateTyped(const practical::SheetTask& task, int step,
                           const practical::CellMap& cells);

// One right or wrong per target of the sheet task, in the targets' order,
// for the learner's cells (possibly none).
practical::List<bool> CheckSheet(const practical::SheetTask& task, const practical::CellMap* cells);

}  // namespace velkora::qbank
