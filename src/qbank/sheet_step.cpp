#include "qbank/sheet_step.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "practical/numbers.h"
#include "qbank/practical_validate_text.h"
#include "sheet/formula.h"

namespace velkora::qbank {

using namespace practical;

namespace {

constexpr std::int64_t kColumns = 12;
constexpr std::int64_t kRows = 20;
constexpr std::size_t kTargets = 60;
constexpr std::size_t kCellText = 200;

const CellMap& givenOf(const SheetTask& t) {
  static const CellMap none;
  return t.Cells ? *t.Cells : none;
}

// The grid's size as the worksheet takes it; a task that was never validated
// may hold any number, which must not wrap round.
int dimension(std::int64_t n, std::int64_t most) {
  return static_cast<int>(std::clamp<std::int64_t>(n, 0, most));
}

// The task's grid with nothing in it yet.
sheet::Sheet emptySheetOf(const SheetTask& t) {
  return sheet::Sheet(dimension(t.Columns, kColumns), dimension(t.Rows, kRows),
                      sheet::kSheetBudget);
}

// The target's value as messages print it (%v).
std::string shownTarget(const Any& v) {
  switch (v.kind) {
    case Any::Kind::Number:
      return FormatFloat(v.number);
    case Any::Kind::Bool:
      return v.boolean ? "true" : "false";
    case Any::Kind::Null:
      return "null";
    default:
      return v.text;
  }
}

Result<void> validateTarget(const SheetTask& t, const SheetTarget& target,
                            std::unordered_set<std::string_view>& seen, std::string_view label) {
  if (!cellIn(t, target.Cell)) return Fail(Errorf("%s is not a cell of the grid", label));
  if (givenOf(t).contains(target.Cell)) {
    return Fail(Errorf("%s is given already, so the learner cannot fill it in", label));
  }
  if (!seen.insert(target.Cell).second) return Fail(Errorf("%s is checked twice", label));
  const Any& v = target.Value;
  switch (v.kind) {
    case Any::Kind::Number:
      if (!finite(v.number)) return Fail(Errorf("%s: the value is not a real number", label));
      break;
    case Any::Kind::Text:
      if (blank(v.text) || chars(v.text) > kCellText) {
        return Fail(Errorf("%s: the text must be 1 to %d characters", label, kCellText));
      }
      break;
    case Any::Kind::Bool:
      break;
    default:
      return Fail(Errorf("%s: the value is a number, a text or true/false", label));
  }
  if (v.kind != Any::Kind::Number) {
    if (target.Tolerance != 0) return Fail(Errorf("%s: only a number has a tolerance", label));
  } else if (!finite(target.Tolerance) || target.Tolerance < 0) {
    return Fail(Errorf("%s: the tolerance must be 0 or more", label));
  }
  return Ok();
}

}  // namespace

namespace {

// The position of a cell name of the task's grid, as cellIn takes it.
std::optional<sheet::CellPos> gridPos(const SheetTask& t, std::string_view name) {
  const auto pos = sheet::ParseCellName(name);
  if (!pos || sheet::CellName(pos->col, pos->row) != name || pos->col >= t.Columns ||
      pos->row >= t.Rows) {
    return std::nullopt;
  }
  return pos;
}

}  // namespace

bool cellIn(const SheetTask& t, std::string_view name) {
  return gridPos(t, name).has_value();
}

sheet::Sheet sheetOf(const SheetTask& t, const CellMap& cells) {
  sheet::Sheet ws = emptySheetOf(t);
  ws.fill(cells);
  ws.fill(givenOf(t));
  return ws;
}

bool rightValue(const SheetTarget& target, const sheet::SheetValue& shown) {
  const Any& v = target.Value;
  switch (v.kind) {
    case Any::Kind::Bool:
      return shown.Kind == sheet::SheetBool && shown.Bool == v.boolean;
    case Any::Kind::Number:
      return shown.Kind == sheet::SheetNumber &&
             withinNumber(shown.Num, v.number, target.Tolerance);
    case Any::Kind::Text:
      return shown.Kind == sheet::SheetText &&
             utf8::EqualFold(utf8::Trim(shown.Text), utf8::Trim(v.text));
    default:
      return false;
  }
}

Result<void> validate(const SheetTask& t, std::string_view name) {
  if (t.Columns < 1 || t.Columns > kColumns || t.Rows < 1 || t.Rows > kRows) {
    return Fail(Errorf("%s: a sheet has 1 to %d columns and 1 to %d rows", name, kColumns, kRows));
  }
  const CellMap& given = givenOf(t);
  // A CellMap keeps its names in byte order, the order the messages follow.
  for (const auto& [cell, text] : given) {
    if (!cellIn(t, cell)) {
      return Fail(Errorf("%s: given cell %s is not in the %s1:%s grid", name, cell, "A",
                         sheet::CellName(t.Columns - 1, t.Rows - 1)));
    }
    if (blank(text) || chars(text) > kCellText) {
      return Fail(Errorf("%s: given cell %s must be 1 to %d characters", name, cell, kCellText));
    }
  }
  if (t.Targets.empty() || t.Targets.size() > kTargets) {
    return Fail(Errorf("%s checks 1 to %d cells", name, kTargets));
  }
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < t.Targets.size(); ++i) {
    const std::string label = Sprintf("%s, target %d (%s)", name, i + 1, t.Targets[i].Cell);
    if (auto r = validateTarget(t, t.Targets[i], seen, label); !r) return r;
  }
  if (!t.Solution || t.Solution->empty()) {
    return Fail(Errorf(
        "%s needs its solution: the formulas that fill it in, so its values can be checked", name));
  }
  const CellMap& solution = *t.Solution;
  for (const auto& [cell, text] : solution) {
    if (!cellIn(t, cell))
      return Fail(Errorf("%s: solution cell %s is not in the grid", name, cell));
    if (given.contains(cell)) {
      return Fail(Errorf("%s: solution cell %s is given already", name, cell));
    }
    if (chars(text) > kCellText) {
      return Fail(
          Errorf("%s: solution cell %s is longer than %d characters", name, cell, kCellText));
    }
  }
  // One worksheet for the given cells and then the targets: its memo and work
  // budget are shared, so what one cell spent the next one no longer has.
  sheet::Sheet ws = sheetOf(t, solution);
  for (const auto& [cell, text] : given) {
    const sheet::SheetValue v = ws.Value(cell);
    if (sheet::isErr(v)) return Fail(Errorf("%s: given cell %s shows %s", name, cell, v.Text));
  }
  for (std::size_t i = 0; i < t.Targets.size(); ++i) {
    const SheetTarget& target = t.Targets[i];
    const std::string label = Sprintf("%s, target %d (%s)", name, i + 1, target.Cell);
    const auto found = solution.find(target.Cell);
    if (found == solution.end() || blank(found->second)) {
      return Fail(Errorf("%s has nothing in the solution", label));
    }
    const sheet::SheetValue v = ws.Value(target.Cell);
    if (!rightValue(target, v)) {
      return Fail(Errorf("%s: the solution %s gives %s, but the target expects %s", label,
                         found->second, v.String(), shownTarget(target.Value)));
    }
    if (target.Formula && !ws.Refers(target.Cell)) {
      return Fail(
          Errorf("%s asks for a formula, but the solution's %q is not one that refers to a cell",
                 label, found->second));
    }
  }
  return Ok();
}

Result<void> validateTyped(const SheetTask& t, int step, const CellMap& cells) {
  const std::int64_t size =
      std::max<std::int64_t>(t.Columns, 0) * std::max<std::int64_t>(t.Rows, 0);
  if (static_cast<std::int64_t>(cells.size()) > size) {
    return Fail(Errorf("step %d's sheet has %d cells", step, size));
  }
  for (const auto& [cell, text] : cells) {
    if (!cellIn(t, cell)) return Fail(Errorf("step %d's sheet has no cell %s", step, cell));
    if (chars(text) > kCellText) {
      return Fail(Errorf("step %d, cell %s is longer than %d characters", step, cell, kCellText));
    }
  }
  return Ok();
}

List<bool> CheckSheet(const SheetTask& t, const CellMap* cells) {
  List<bool> out(std::vector<bool>(t.Targets.size(), false));
  if (!cells) return out;
  // A learner cannot overwrite a given cell, nor reach one through a second
  // spelling of its name.
  const CellMap& given = givenOf(t);
  sheet::Sheet ws = emptySheetOf(t);
  // What the learner typed at each place of the worksheet, and whether the
  // worksheet still holds it there.
  struct typedCell {
    const std::string* text = nullptr;
    bool held = false;
  };
  std::vector<typedCell> typed(static_cast<std::size_t>(ws.Cols) *
                               static_cast<std::size_t>(ws.Rows));
  const auto place = [&](const sheet::CellPos& p) {
    return static_cast<std::size_t>(p.row) * static_cast<std::size_t>(ws.Cols) +
           static_cast<std::size_t>(p.col);
  };
  for (const auto& [cell, text] : *cells) {
    if (given.contains(cell)) continue;
    const auto pos = gridPos(t, cell);
    if (pos && ws.put(cell, text)) typed[place(*pos)] = {&text, true};
  }
  // A given cell wins its place even under a second spelling of its name (a
  // task never validated may hold one), and then the place no longer holds
  // what the learner typed.
  for (const auto& [cell, text] : given) {
    if (!ws.put(cell, text)) continue;
    if (const auto pos = sheet::ParseCellName(cell)) typed[place(*pos)].held = false;
  }
  for (std::size_t i = 0; i < t.Targets.size(); ++i) {
    const SheetTarget& target = t.Targets[i];
    // Only a target named as the grid names it can be one of the learner's
    // cells; one beyond the worksheet (a task never validated) shows "#REF!".
    const auto pos = gridPos(t, target.Cell);
    if (!pos || pos->col >= ws.Cols || pos->row >= ws.Rows) continue;
    const typedCell& learner = typed[place(*pos)];
    if (!learner.text) continue;
    // Whether a formula was asked for is judged by the learner's own text:
    // from the parse its value was worked out with while the worksheet
    // holds it, else from the text itself, which nothing else parses.
    out[i] = rightValue(target, ws.Value(target.Cell)) &&
             (!target.Formula ||
              (learner.held ? ws.Refers(target.Cell) : sheet::FormulaRefers(*learner.text)));
  }
  return out;
}

}  // namespace velkora::qbank
