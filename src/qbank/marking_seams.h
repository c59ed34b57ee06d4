// The rules that marking and the reading of an answer take from the parts
// with rules of their own: bar and pie charts, sheet steps and SQL result
// rows. Until those rules are written each body in marking_seams.cpp is a
// one-line stand-in, so filling one in is a change to that body alone.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"
#include "qbank/answer.h"

namespace velkora::qbank {

// Marks a bar or pie chart against the learner's graph answer (possibly none).
practical::GraphCheck checkChart(const practical::GraphTask& graph, const GraphAnswer* answer);

// One right or wrong per target of the sheet task, in the targets' order,
// for the learner's cells (possibly none).
practical::List<bool> CheckSheet(const practical::SheetTask& task, const practical::CellMap* cells);

// The shape of a learner's cells for the sheet step numbered `step` from 1.
Result<void> validateTyped(const practical::SheetTask& task, int step,
                           const practical::CellMap& cells);

// The shape of a row set, named by `label` in messages, with at most `most` rows.
Result<void> validate(const practical::SQLRows& rows, std::string_view label, std::size_t most);

// Whether the learner's rows (possibly none) are the rows the task expects.
bool Right(const practical::SQLTask& task, const practical::SQLRows* rows);

// Whether `got` holds the same rows as `expected`, under the task's order
// ("ordered" or "any"), tolerance for numbers and columns ("ordered" or "any").
bool SameRows(const practical::SQLRows& expected, std::string_view order, double tolerance,
              const practical::SQLRows& got, std::string_view columns);

}  // namespace velkora::qbank
