// Validating an authored, normalised practical before it is stored and set:
// every check answers nothing when the part is sound, or the first problem as
// one sentence for the author. The checks only read the record and the tables
// built at start, so they may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::qbank {

// The whole practical, part by part in its fixed order; the first problem wins.
Result<void> Validate(const practical::Practical& p);

// General parts.
Result<void> validateApparatus(const practical::Practical& p);
Result<void> validateNotWorked(const practical::Practical& p);
Result<void> validateChecks(std::string_view name, const practical::List<std::string>& checks,
                            std::size_t most);
Result<void> validateRubric(std::string_view name,
                            const practical::List<practical::Criterion>& criteria);
bool hasKind(const practical::Practical& p, std::string_view kind);
bool asksSomething(const practical::Practical& p);

// Work steps.
Result<void> validateSteps(const practical::Practical& p);
Result<void> validateWorkStep(const practical::Practical& p, std::string_view name,
                              const practical::Step& step);

// The observation table; `number` of a column counts from 1.
Result<void> validate(const std::optional<practical::ObservationTable>& table);
Result<void> validate(int number, const practical::Column& column);
Result<void> validateGiven(std::string_view name, std::string_view given,
                           const practical::Column& column);
Result<void> validateExpect(std::string_view name, const practical::Expect& expected,
                            const practical::Column& column);

// The x–y graph; a bar or pie chart goes to the chart check.
Result<void> validate(const std::optional<practical::GraphTask>& graph);

// The demonstration run against the practical's table.
Result<void> validate(const std::optional<practical::Run>& run,
                      const std::optional<practical::ObservationTable>& table);
Result<void> validate(const std::optional<practical::Screen>& screen, int frame);
Result<void> validateTable(const practical::Run& run,
                           const std::optional<practical::ObservationTable>& table);

// A number as the run's results table must write it: the whole text one
// plain floating-point literal, finite, with no unit, no U+2212 minus and no
// white space. Learners' answers are read more leniently (ParseNumber).
std::optional<double> strictNumber(std::string_view text);

}  // namespace velkora::qbank
