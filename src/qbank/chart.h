// Bar and pie charts: the check of an authored chart and the marking of a
// learner's typed value per category.
#pragma once

#include <string>

#include "base/error.h"
#include "practical/practical.h"
#include "qbank/answer.h"

namespace velkora::qbank {

// A bar or pie chart, once its instruction has passed: the first problem.
Result<void> validateChart(const practical::GraphTask& graph);

// The unit a chart's values are typed in: the y axis's for a bar chart, "°"
// for a pie chart in degrees and "%" otherwise.
std::string chartUnit(const practical::GraphTask& graph);

// Marks a bar or pie chart against the learner's graph answer (possibly none).
practical::GraphCheck checkChart(const practical::GraphTask& graph, const GraphAnswer* answer);

}  // namespace velkora::qbank
