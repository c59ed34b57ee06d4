/*
 * Turns an answer into marks by comparing it with the expected values held in the practical. Check
 * is the entry for a whole answer: it runs checkTable, checkGraph and checkStep, adds up the marks
 * at stake and then the scores. CheckCell and CheckStep judge a single cell or step; the full
 * check uses the same RightCell for cells, and CheckStep itself for number and text steps. Answer
 * and practical are tied together by position, and at and textAt turn a missing entry into null or
 * empty text.
 */
#include "qbank/marking.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "json/json.h"
#include "practical/numbers.h"
#include "qbank/chart.h"
#include "qbank/marking_seams.h"
#include "qbank/sheet_step.h"
#include "qbank/practical_cell.h"

namespace velkora::qbank {

using namespace practical;

namespace {

// The flat slack of a plotted point, not scaled by the value.
constexpr double kPointSlack = 1e-9;

template <class T>
const T* at(const List<T>& l, std::size_t i) {
  return i < l.size() ? &l[i] : nullptr;
}

std::string_view textAt(const List<std::string>& l, std::size_t i) {
  return i < l.size() ? std::string_view(l[i]) : std::string_view();
}

bool isChart(const GraphTask& g) {
  return g.Kind == "bar" || g.Kind == "pie";
}

// True for an empty list, so a sheet with no targets counts as correct.
bool allTrue(const List<bool>& cells) {
  return std::all_of(cells.begin(), cells.end(), [](bool b) { return b; });
}

std::int64_t count(const List<bool>& cells) {
  return std::count(cells.begin(), cells.end(), true);
}

std::optional<TableCheck> checkTable(const ObservationTable& t, const PracticalAnswer& a) {
  // Gives no check at all when the table has no marks or its grid does not have one row per table
  // row, which callers can tell apart from a check that scored zero.
  if (t.Marks <= 0 || t.Expected.size() != t.Rows.size()) return std::nullopt;
  TableCheck out{.Cells = List<List<std::optional<bool>>>::Empty(), .Marks = t.Marks};
  for (std::size_t r = 0; r < t.Rows.size(); ++r) {
    List<std::optional<bool>> row = List<std::optional<bool>>::Empty();
    const auto& expected = t.Expected[r];
    const List<std::string>* typedRow = at(a.Table, r);
    for (std::size_t c = 0; c < t.Columns.size(); ++c) {
      const std::optional<Expect>* e = at(expected, c);
      // A cell with no expected value stays unjudged and out of Checked, so it neither gains nor
      // costs marks.
      if (e == nullptr || !e->has_value()) {
        row.push_back(std::nullopt);
        continue;
      }
      const std::string_view typed = typedRow ? textAt(*typedRow, c) : std::string_view();
      const bool right = RightCell(t.Columns[c], typed, *e);
      row.push_back(right);
      ++out.Checked;
      if (right) ++out.Right;
    }
    out.Cells.push_back(std::move(row));
  }
  // With 4 marks and 2 of 3 cells right, 4 × 2 ÷ 3 = 2.67 goes down to 2.5. The guard keeps a grid
  // of nulls from dividing by zero.
  if (out.Checked > 0) out.Score = halfDown(t.Marks, out.Right, out.Checked);
  return out;
}

GraphCheck checkGraph(const GraphTask& g, const GraphAnswer* a) {
  if (isChart(g)) return checkChart(g, a);
  GraphCheck out{
      .Expected = std::ssize(g.Points), .Plotted = a ? std::ssize(a->Points) : 0, .Marks = g.Marks};
  out.AxesRight = !g.ChooseAxes || (a && a->XAxis == g.X.Label && a->YAxis == g.Y.Label);
  std::span<const Point> plotted;
  if (a) plotted = a->Points;
  out.Matched = matchPoints(g.Points, plotted, g.ToleranceX, g.ToleranceY);
  // Dividing by the larger count makes surplus points cost marks: 4 matches for 5 expected and 6
  // plotted, out of 5 marks, give 5 × 4 ÷ 6 = 3.33, so 3.
  const std::int64_t of = std::max(out.Expected, out.Plotted);
  if (out.AxesRight && of > 0) out.Score = halfDown(g.Marks, out.Matched, of);
  return out;
}

StepCheck checkStep(const Step& s, std::size_t i, const PracticalAnswer& a) {
  StepCheck out{.Marks = s.Marks};
  // A step holding both tasks is judged by its sheet here, but by its SQL in CheckStep.
  if (s.Sheet) {
    const std::optional<CellMap>* sheet = at(a.Sheets, i);
    out.Checked = true;
    out.Cells = CheckSheet(*s.Sheet, sheet && *sheet ? &**sheet : nullptr);
    out.Correct = allTrue(out.Cells);
    // A task without targets (which validation refuses) scores nothing
    // rather than dividing by zero.
    if (!s.Sheet->Targets.empty()) {
      out.Score = halfDown(s.Marks, count(out.Cells), std::ssize(s.Sheet->Targets));
    }
    return out;
  }
  if (s.SQL) {
    const std::optional<SQLRows>* rows = at(a.Results, i);
    out.Checked = true;
    out.Correct = Right(*s.SQL, rows && *rows ? &**rows : nullptr);
  } else if (s.Answer || !s.Accept.empty()) {
    out.Checked = true;
    // An answer or accept list makes the step checked, but CheckStep also looks at Kind, so a text
    // step holding only a number is checked and wrong.
    out.Correct = CheckStep(s, textAt(a.Steps, i)).Correct;
  } else {
    // Nothing to compare with: Checked stays false and the score 0, while Marks is still reported.
    return out;
  }
  if (out.Correct) out.Score = static_cast<double>(s.Marks);
  return out;
}

}  // namespace

PracticalCheck Check(const Practical& p, const PracticalAnswer& a) {
  PracticalCheck out{.Steps = List<StepCheck>::Empty()};
  if (p.Table) {
    // Added before the check, so the marks stand even when checkTable returns nothing.
    out.Marks += p.Table->Marks;
    out.Table = checkTable(*p.Table, a);
  }
  if (p.Graph) {
    out.Marks += p.Graph->Marks;
    out.Graph = checkGraph(*p.Graph, a.Graph ? &*a.Graph : nullptr);
  }
  for (std::size_t i = 0; i < p.Steps.size(); ++i) {
    if (checked(p.Steps[i])) out.Marks += p.Steps[i].Marks;
    out.Steps.push_back(checkStep(p.Steps[i], i, a));
  }
  if (out.Table) out.Score += out.Table->Score;
  if (out.Graph) out.Score += out.Graph->Score;
  for (const StepCheck& s : out.Steps) out.Score += s.Score;
  return out;
}

CellCheck CheckCell(const ObservationTable* t, std::int64_t row, std::int64_t column,
                    std::string_view typed) {
  if (t == nullptr || row < 0 || column < 0 || row >= std::ssize(t->Rows) ||
      column >= std::ssize(t->Columns)) {
    return {};
  }
  const auto r = static_cast<std::size_t>(row);
  const auto c = static_cast<std::size_t>(column);
  CellCheck out{.Unit = t->Columns[c].Unit};
  const List<std::optional<Expect>>* expected = at(t->Expected, r);
  const std::optional<Expect>* e = expected ? at(*expected, c) : nullptr;
  // The unit is already filled in, but Checked stays false.
  if (e == nullptr || !e->has_value()) return out;
  out.Right = RightCell(t->Columns[c], typed, *e);
  out.Checked = true;
  out.Expected = *e;
  return out;
}

StepResult CheckStep(const Step& s, std::string_view answer) {
  if (s.SQL) {
    auto rows = FromJSON<SQLRows>(answer);
    if (!rows || !validate(*rows, "the rows", kResultRows)) return {false, true};
    return {SameRows(s.SQL->Expected, s.SQL->Order, s.SQL->Tolerance, *rows, s.SQL->Columns), true};
  }
  // The dereference holds because SheetCells returns nullopt only for a step without a sheet.
  if (s.Sheet) return {allTrue(*SheetCells(s, answer)), true};
  if (s.Kind == "number" && s.Answer) return {within(answer, s.Unit, *s.Answer, s.Tolerance), true};
  if (s.Kind == "text" && !s.Accept.empty()) {
    return {SameText(answer, s.Accept, s.Match, s.Spaces), true};
  }
  return {};
}

std::optional<List<bool>> SheetCells(const Step& s, std::string_view text) {
  if (!s.Sheet) return std::nullopt;
  // One false per target, so a refused answer still gives a list that can be indexed by target.
  const List<bool> wrong(std::vector<bool>(s.Sheet->Targets.size(), false));
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return wrong;
  CellMap cells;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return wrong;
    cells[it.key()] = it.value().get<std::string>();
  }
  if (!validateTyped(*s.Sheet, 0, cells)) return wrong;
  return CheckSheet(*s.Sheet, &cells);
}

std::int64_t matchPoints(std::span<const Point> expected, std::span<const Point> plotted, double tx,
                         double ty) {
  auto close = [&](const Point& e, const Point& p) {
    // The slack absorbs rounding: 3.1 − 3 comes out slightly above 0.1 and would miss a tolerance
    // of 0.1 without it.
    return std::fabs(e.X - p.X) <= tx + kPointSlack && std::fabs(e.Y - p.Y) <= ty + kPointSlack;
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // holder[p]: the expected point that plotted point p is given to.
  std::vector<std::size_t> holder(plotted.size(), kNone);
  std::vector<bool> visited(plotted.size());
  // The search of one augmenting path, kept on an explicit stack: each frame
  // is an expected point and the next plotted point it will try; while a
  // deeper frame runs, next - 1 is the plotted point it would take.
  struct Frame {
    std::size_t e;
    std::size_t next;
  };
  std::vector<Frame> stack;
  std::int64_t matched = 0;
  for (std::size_t start = 0; start < expected.size(); ++start) {
    // Reset for each search: a plotted point that led nowhere is not tried again within one
    // search, but may serve a later one.
    std::fill(visited.begin(), visited.end(), false);
    stack.assign(1, Frame{start, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      while (f.next < plotted.size() &&
             (visited[f.next] || !close(expected[f.e], plotted[f.next]))) {
        ++f.next;
      }
      // This expected point has run out of candidates, so the frame beneath resumes with its next
      // one; once the stack is empty, start stays unmatched.
      if (f.next == plotted.size()) {
        stack.pop_back();
        continue;
      }
      const std::size_t p = f.next++;
      visited[p] = true;
      if (holder[p] == kNone) {
        // A free plotted point completes the path. Each frame takes the point it tried last, so
        // the earlier holders all move over and the total grows by one.
        for (const Frame& g : stack) holder[g.next - 1] = g.e;
        ++matched;
        break;
      }
      // The point is taken, so its holder must now look for another one.
      stack.push_back(Frame{holder[p], 0});  // `f` is not used after this
    }
  }
  return matched;
}

}  // namespace velkora::qbank
