/*
 * Validates a whole practical and holds the checks for its general parts: apparatus, procedure,
 * precautions, checks and rubric. Validate calls the part checks in a fixed order and returns the
 * first error unchanged, so moving a call changes which sentence an author sees when several parts
 * are faulty. The record should have been through Normalise first, since some tests here compare
 * with an empty string and rely on trimmed text.
 */
#include "qbank/practical_validate.h"

#include "base/format.h"
#include "practical/numbers.h"
#include "qbank/practical_validate_seams.h"
#include "qbank/practical_validate_text.h"

namespace velkora::qbank {

using namespace practical;

namespace {

// List limits are compared with size(), while the limits on whole texts such as the aim are
// compared with chars(). The aim and the model answer have only an upper limit, so either may be
// empty.
constexpr std::size_t kAim = 2000;
constexpr std::size_t kApparatus = 50;
constexpr std::size_t kApparatusName = 200;
constexpr std::size_t kImageAlt = 300;
constexpr std::size_t kLabels = 20;
constexpr std::size_t kLabelText = 80;
constexpr std::size_t kProcedure = 30;
constexpr std::size_t kProcedureStep = 2000;
constexpr std::size_t kPrecautions = 20;
constexpr std::size_t kPrecaution = 500;
constexpr std::size_t kPracticalChecks = 12;
constexpr std::size_t kCheck = 300;
constexpr std::size_t kModelAnswer = 20000;
constexpr std::size_t kCriteria = 30;
constexpr std::size_t kCriterion = 1000;
constexpr std::int64_t kCriterionMarks = 100;

Result<void> validateProcedure(const Practical& p) {
  if (p.Procedure.size() > kProcedure) {
    return Fail(Errorf("the procedure has at most %d steps", kProcedure));
  }
  for (std::size_t i = 0; i < p.Procedure.size(); ++i) {
    // Normalise trims a blank step to an empty string but keeps it in the list, so it is refused
    // here under the number the author gave it.
    if (!oneTo(p.Procedure[i], kProcedureStep)) {
      return Fail(Errorf("procedure step %d must be 1 to %d characters", i + 1, kProcedureStep));
    }
  }
  return Ok();
}

Result<void> validatePrecautions(const Practical& p) {
  if (p.Precautions.size() > kPrecautions) {
    return Fail(Errorf("list at most %d precautions", kPrecautions));
  }
  for (std::size_t i = 0; i < p.Precautions.size(); ++i) {
    if (!oneTo(p.Precautions[i], kPrecaution)) {
      return Fail(Errorf("precaution %d must be 1 to %d characters", i + 1, kPrecaution));
    }
  }
  return Ok();
}

// The item number already counts from 1, while j counts from 0 and has 1 added in the messages.
Result<void> validateLabels(std::size_t item, const List<Label>& labels) {
  if (labels.size() > kLabels) {
    return Fail(Errorf("apparatus item %d has more than %d labels", item, kLabels));
  }
  for (std::size_t j = 0; j < labels.size(); ++j) {
    const Label& l = labels[j];
    if (!oneTo(l.Text, kLabelText)) {
      return Fail(Errorf("apparatus item %d, label %d must be 1 to %d characters", item, j + 1,
                         kLabelText));
    }
    if (!between(l.X, 0, 100) || !between(l.Y, 0, 100)) {
      return Fail(
          Errorf("apparatus item %d, label %d must sit on the picture (0 to 100%% across and down)",
                 item, j + 1));
    }
  }
  return Ok();
}

// An empty cell is one the learner fills in. Only a truly empty string counts, so this relies on
// Normalise having trimmed the cells; a table with no rows has none.
bool hasEmptyGivenCell(const ObservationTable& t) {
  for (const auto& row : t.Rows) {
    for (const auto& cell : row) {
      if (cell.empty()) return true;
    }
  }
  return false;
}

}  // namespace

Result<void> Validate(const Practical& p) {
  if (chars(p.Aim) > kAim) return Fail(Errorf("the aim is longer than %d characters", kAim));
  if (auto r = validateApparatus(p); !r) return r;
  if (auto r = validateProcedure(p); !r) return r;
  if (auto r = validate(p.Dataset); !r) return r;
  if (auto r = validateSteps(p); !r) return r;
  // Tested after the steps, so a fault in a step is reported before a dataset that no step uses.
  if (p.Dataset && !hasKind(p, "sql")) {
    return Fail(Error("the dataset is for SQL steps, and the practical has none"));
  }
  if (auto r = validate(p.Table); !r) return r;
  // This looks at the table, the graph and the steps together, and runs before the graph's own
  // check: a graph with equations gets this error rather than one about its axes or points.
  if (auto r = validateNotWorked(p); !r) return r;
  if (auto r = validate(p.Graph); !r) return r;
  if (auto r = validatePrecautions(p); !r) return r;
  // The run and the lab are both checked against the table, so they come after the table has been
  // found sound.
  if (auto r = validate(p.Run, p.Table); !r) return r;
  if (auto r = validate(p.Lab, p); !r) return r;
  if (auto r = validateChecks("the practical", p.Checks, kPracticalChecks); !r) return r;
  // A practical that asks nothing is refused only once its parts are sound, so a fault within a
  // part is reported first.
  if (!asksSomething(p)) {
    return Fail(
        Error("a practical must ask the learner something: a step, a table to fill in, a graph or "
              "precautions"));
  }
  if (chars(p.ModelAnswer) > kModelAnswer) {
    return Fail(Error("the practical's model answer is too long"));
  }
  return validateRubric("practical rubric", p.Rubric);
}

Result<void> validateApparatus(const Practical& p) {
  if (p.Apparatus.size() > kApparatus) {
    return Fail(Errorf("list at most %d pieces of apparatus", kApparatus));
  }
  for (std::size_t i = 0; i < p.Apparatus.size(); ++i) {
    const Apparatus& a = p.Apparatus[i];
    const std::size_t item = i + 1;
    if (!oneTo(a.Name, kApparatusName)) {
      return Fail(Errorf("apparatus item %d must be 1 to %d characters", item, kApparatusName));
    }
    // Normalise has already dropped blank keys, so a key of only spaces counts as no picture here.
    // Without a picture the item may have neither description nor labels, and the picture checks
    // below are skipped.
    if (!a.ImageKey) {
      if (!a.ImageAlt.empty() || !a.Labels.empty()) {
        return Fail(Errorf("apparatus item %d has a description or labels but no picture", item));
      }
      continue;
    }
    if (!ValidImageKey(*a.ImageKey)) {
      return Fail(Errorf(
          "apparatus item %d: the picture must be an image uploaded to velkora (PNG, JPEG or WebP)",
          item));
    }
    if (!oneTo(a.ImageAlt, kImageAlt)) {
      return Fail(
          Errorf("apparatus item %d: describe the picture in 1 to %d characters", item, kImageAlt));
    }
    if (auto r = validateLabels(item, a.Labels); !r) return r;
  }
  return Ok();
}

Result<void> validateNotWorked(const Practical& p) {
  if (p.Table) {
    for (std::size_t i = 0; i < p.Table->Columns.size(); ++i) {
      const Column& c = p.Table->Columns[i];
      if (!c.Expr.empty() || c.Places) {
        return Fail(Errorf(
            "observation table column %d: an equation is for a theory question's table", i + 1));
      }
    }
  }
  // The presence test on g comes first in the condition because every later operand reads through
  // it.
  if (const auto& g = p.Graph;
      g && (!g->Equations.empty() || !g->XValues.empty() || g->Scale || g->JoinMarks != 0)) {
    return Fail(
        Error("equations, x_values, scale and join_marks are for a theory question's graph"));
  }
  for (std::size_t i = 0; i < p.Steps.size(); ++i) {
    const Step& s = p.Steps[i];
    if (!s.Read.empty() || s.Gradient) {
      return Fail(Errorf(
          "practical step %d: read and gradient are for a theory question's readings", i + 1));
    }
  }
  return Ok();
}

// The name opens each message: with "the practical" and a limit of 12, a list of 13 gives "the
// practical has at most 12 checks". An empty list is sound.
Result<void> validateChecks(std::string_view name, const List<std::string>& checks,
                            std::size_t most) {
  if (checks.size() > most) return Fail(Errorf("%s has at most %d checks", name, most));
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (!oneTo(checks[i], kCheck)) {
      return Fail(Errorf("%s, check %d must be 1 to %d characters", name, i + 1, kCheck));
    }
  }
  return Ok();
}

Result<void> validateRubric(std::string_view name, const List<Criterion>& criteria) {
  if (criteria.size() > kCriteria) {
    return Fail(Errorf("%s has more than %d criteria", name, kCriteria));
  }
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    const Criterion& c = criteria[i];
    // Normalise does not trim rubric texts, so a criterion of only spaces can arrive here and
    // needs the blank test. Outer spaces on other criteria count towards the limit.
    if (blank(c.Text) || chars(c.Text) > kCriterion) {
      return Fail(Errorf("%s criterion %d must be 1 to %d characters", name, i + 1, kCriterion));
    }
    if (c.Marks < 1 || c.Marks > kCriterionMarks) {
      return Fail(
          Errorf("%s criterion %d must be worth 1 to %d marks", name, i + 1, kCriterionMarks));
    }
  }
  return Ok();
}

bool hasKind(const Practical& p, std::string_view kind) {
  for (const Step& s : p.Steps) {
    if (s.Kind == kind) return true;
  }
  return false;
}

// A graph asks something by being present, but a table only when it leaves a cell empty: a table
// given in full is just data to read.
bool asksSomething(const Practical& p) {
  return !p.Steps.empty() || p.Graph || !p.Precautions.empty() ||
         (p.Table && hasEmptyGivenCell(*p.Table));
}

}  // namespace velkora::qbank
