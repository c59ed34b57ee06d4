// The work steps: text and number steps here, sql and sheet steps through
// their tasks' own checks.
#include <string>

#include "base/format.h"
#include "practical/numbers.h"
#include "qbank/practical_validate.h"
#include "qbank/practical_validate_seams.h"
#include "qbank/sheet_step.h"
#include "qbank/practical_validate_text.h"

namespace velkora::qbank {

using namespace practical;

namespace {

constexpr std::size_t kSteps = 30;
constexpr std::size_t kPrompt = 2000;
constexpr std::size_t kStepChecks = 6;
constexpr std::size_t kUnit = 40;
constexpr std::int64_t kStepMarks = 50;

// Both ends pass. Zero fails, so a step that a person marks has to leave validateAnswered before
// this test.
bool worth(std::int64_t marks) {
  return marks >= 1 && marks <= kStepMarks;
}

// A text or number step; `number` counts from 1.
Result<void> validateAnswered(std::size_t number, const std::string& name, const Step& s) {
  // Three shapes arrive here: a text step with accepted answers, a number step with an answer, and
  // a step of either kind with neither, which a person marks.
  if (s.SQL || s.Sheet) {
    return Fail(
        Errorf("%s is a %s step: sql and sheet are for an sql or a sheet step", name, s.Kind));
  }
  const bool isNumber = s.Kind == "number";
  const bool hasAccept = !s.Accept.empty();
  if (isNumber && hasAccept) {
    return Fail(Errorf("%s: only a text step has accepted answers", name));
  }
  // This runs for number steps as well. hasAccept is then false, so a match or spaces setting on
  // them is refused.
  if (auto r = validateTextMatch(name, hasAccept, s.Match, s.Spaces); !r) return r;
  if (hasAccept) {
    if (auto r = validateAccept(name, s.Accept, s.Match, s.Spaces); !r) return r;
    // A step checked as text leaves before the answer rules at the end, so its number members and
    // its marks have to be tested here.
    if (s.Answer || s.Tolerance != 0) {
      return Fail(Errorf("%s is checked as text, so it has no number answer or tolerance", name));
    }
    if (!worth(s.Marks)) return Fail(Errorf("%s must be worth 1 to %d marks", name, kStepMarks));
  }
  // Self-checks and the unit apply to all three shapes, so they stand between the text rules and
  // the number rules.
  if (auto r = validateChecks(name, s.Checks, kStepChecks); !r) return r;
  if (!s.Unit.empty() && !isNumber) {
    return Fail(Errorf("practical step %d has a unit but is not a number step", number));
  }
  if (chars(s.Unit) > kUnit) {
    return Fail(Errorf("practical step %d: the unit is longer than %d characters", number, kUnit));
  }
  if (hasAccept) return Ok();
  // Without an answer, tolerance and marks must both be 0: removing the answer but leaving marks
  // of 2 is refused.
  if (!s.Answer) {
    if (s.Tolerance != 0 || s.Marks != 0) {
      return Fail(Errorf(
          "practical step %d has a tolerance or marks but no answer; a person marks it under the "
          "rubric",
          number));
    }
    return Ok();
  }
  if (!isNumber) {
    return Fail(
        Errorf("practical step %d: only a number step has an answer velkora checks", number));
  }
  // The finite tests are needed beside the sign test, because NaN < 0 is false and would let a NaN
  // tolerance through.
  if (!finite(*s.Answer) || !finite(s.Tolerance) || s.Tolerance < 0) {
    return Fail(
        Errorf("practical step %d needs a real answer and a tolerance of 0 or more", number));
  }
  if (!worth(s.Marks)) {
    return Fail(Errorf("practical step %d must be worth 1 to %d marks", number, kStepMarks));
  }
  return Ok();
}

}  // namespace

// The count is settled before any step is read. Each step then shows its prompt and takes one of
// two paths by its kind, and the first fault ends the walk.
Result<void> validateSteps(const Practical& p) {
  if (p.Steps.size() > kSteps) return Fail(Errorf("a practical has at most %d steps", kSteps));
  for (std::size_t i = 0; i < p.Steps.size(); ++i) {
    const Step& s = p.Steps[i];
    const std::size_t number = i + 1;
    const std::string name = Sprintf("practical step %d", number);
    // The spaces around a prompt count towards its length, so 2000 letters with a space on each
    // side are too long.
    if (blank(s.Prompt) || chars(s.Prompt) > kPrompt) {
      return Fail(
          Errorf("practical step %d needs a prompt of at most %d characters", number, kPrompt));
    }
    if (s.Kind == "sql" || s.Kind == "sheet") {
      if (auto r = validateWorkStep(p, name, s); !r) return r;
      continue;
    }
    if (s.Kind != "text" && s.Kind != "number") {
      return Fail(Errorf("practical step %d must be a text, number, sql or sheet step", number));
    }
    if (auto r = validateAnswered(number, name, s); !r) return r;
  }
  return Ok();
}

// The order is foreign members, self-checks, marks, then the task itself, whose presence is tested
// before it is dereferenced. An sql task is checked against the practical's dataset; a sheet task
// needs nothing beyond itself.
Result<void> validateWorkStep(const Practical& p, std::string_view name, const Step& s) {
  if (!s.Unit.empty() || s.Answer || s.Tolerance != 0 || !s.Accept.empty() || !s.Match.empty() ||
      !s.Spaces.empty()) {
    return Fail(
        Errorf("%s is an %s step: it has no unit, answer, tolerance, accept, match or spaces", name,
               s.Kind));
  }
  if (auto r = validateChecks(name, s.Checks, kStepChecks); !r) return r;
  if (!worth(s.Marks)) return Fail(Errorf("%s must be worth 1 to %d marks", name, kStepMarks));
  if (s.Kind == "sql") {
    if (!s.SQL || s.Sheet)
      return Fail(Errorf("%s is an sql step: it has its sql (and no sheet)", name));
    return validate(*s.SQL, name, p.Dataset);
  }
  // validateSteps sends just sql and sheet steps here; a caller that has not sorted the kinds gets
  // this message.
  if (s.Kind != "sheet") return Fail(Errorf("%s must be a text, number, sql or sheet step", name));
  if (!s.Sheet || s.SQL)
    return Fail(Errorf("%s is a sheet step: it has its sheet (and no sql)", name));
  return validate(*s.Sheet, name);
}

}  // namespace velkora::qbank
