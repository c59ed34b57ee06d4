/*
 * Decides whether a graph paper lab can be drawn on its paper and agrees with the practical's
 * graph and table. validate runs the checks in a fixed order and returns the first failure: the
 * kind of graph, the x-axis, the y-axis, the levels, then the graphs. The order matters because
 * validateLevels divides by SmallY, which validateAxis has by then shown to be above 0.
 * validateGraphs collects a point from the table for each value of each graph and pairs these one
 * to one with the points the graph expects. It compares labels as they stand, so normalise should
 * have trimmed them first.
 */
#include "labs/graph_paper.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr std::size_t kLevels = 6;
constexpr std::size_t kGraphs = 4;
constexpr std::size_t kLabel = 60;
// An axis is 10 to 200 small squares long; the quotient may stray a little
// from a whole number through the float division.
constexpr double kFewestSquares = 9.999999999;
constexpr double kMostSquares = 200.000000001;
// Used on quotients counted in small squares, so it does not depend on the units of the axis.
constexpr double kOnLine = 1e-6;
// How close a table value must be to an expected point on both axes.
constexpr double kSamePoint = 1e-9;

// The length in squares is the axis range over the worth of one square: 0 to 10 at 0.05 is 200 and
// passes, at 0.04 it is 250 and fails. A reversed axis gives a negative length and is refused too.
Result<void> validateAxis(const Axis& axis, double small) {
  if (!finite(small) || !(small > 0)) {
    return Fail(Error("a graph paper lab's small squares must be worth more than 0"));
  }
  const double n = (axis.Max - axis.Min) / small;
  // Written as a negated range so that a NaN length fails as well.
  if (!(n >= kFewestSquares && n <= kMostSquares) || !nearWhole(n, kOnLine)) {
    return Fail(
        Error("a graph paper lab's axes must each be a whole number of small squares long, 10 to "
              "200"));
  }
  return Ok();
}

// A join other than "line" counts as a curve, so the caller checks Join before asking.
std::int64_t needs(const std::string& join) {
  return join == "line" ? 2 : 3;
}

}  // namespace

void normalise(std::optional<GraphPaperLab>& settings) {
  if (!settings) return;
  for (PaperGraph& g : settings->Graphs) g.Label = std::string(utf8::Trim(g.Label));
}

Result<void> validate(const GraphPaperLab& settings, const GraphTask* graph,
                      const ObservationTable* table) {
  if (graph == nullptr || graph->Kind == "bar" || graph->Kind == "pie") {
    return Fail(
        Error("a graph paper lab needs the practical's x–y graph: its plotted points are what it "
              "draws"));
  }
  if (auto r = validateAxis(graph->X, settings.SmallX); !r) return r;
  if (auto r = validateAxis(graph->Y, settings.SmallY); !r) return r;
  if (auto r = validateLevels(settings, *graph); !r) return r;
  // Without graphs the table is never looked at, so it may be absent.
  if (settings.Graphs.empty()) return Ok();
  return validateGraphs(settings, *graph, table);
}

Result<void> validateLevels(const GraphPaperLab& settings, const GraphTask& graph) {
  if (settings.Levels.size() > kLevels) {
    return Fail(Errorf("a graph paper lab gives at most %d levels", kLevels));
  }
  const Axis& y = graph.Y;
  for (std::size_t j = 0; j < settings.Levels.size(); ++j) {
    const double k = settings.Levels[j];
    bool ok = between(k, y.Min, y.Max) && nearWhole((k - y.Min) / settings.SmallY, kOnLine);
    // Looks back at earlier levels only, so of two equal levels the second is the one reported.
    for (std::size_t i = 0; ok && i < j; ++i) ok = settings.Levels[i] != k;
    if (!ok) {
      return Fail(Errorf(
          "graph paper lab, level %d: it must be on the y-axis, on a line of the paper, and not "
          "given twice",
          j + 1));
    }
  }
  return Ok();
}

Result<void> validateGraphs(const GraphPaperLab& settings, const GraphTask& graph,
                            const ObservationTable* table) {
  if (settings.Graphs.size() > kGraphs) {
    return Fail(Errorf("a graph paper lab draws at most %d graphs", kGraphs));
  }
  if (table == nullptr || table->Rows.empty()) {
    return Fail(
        Error("a graph paper lab's graphs are drawn from the practical's table, and it has none"));
  }
  // A named variable because the span needs an address to point at.
  const std::int64_t x = 0;
  if (!numberColumns(*table, std::span(&x, 1))) {
    return Fail(Error("a graph paper lab's table holds x in its first column, as numbers"));
  }
  const std::size_t rows = table->Rows.size();
  std::vector<double> xs;
  xs.reserve(rows);
  // Every row must give its x, even one where no graph has a value; this keeps xs in step with the
  // row numbers.
  for (std::size_t r = 0; r < rows; ++r) {
    auto v = givenNumber(*table, static_cast<std::int64_t>(r), 0);
    if (!v)
      return Fail(Errorf("graph paper lab, table row %d: the value of x must be given", r + 1));
    xs.push_back(*v);
  }

  // With x as the only column this is 0, and the range 1 to 0 leaves no column a graph could use.
  const std::int64_t lastColumn = static_cast<std::int64_t>(table->Columns.size()) - 1;
  std::vector<Point> gathered;
  for (std::size_t j = 0; j < settings.Graphs.size(); ++j) {
    const PaperGraph& g = settings.Graphs[j];
    const std::size_t number = j + 1;
    bool labelOK = !g.Label.empty() && utf8::Count(g.Label) <= kLabel;
    bool columnOK = g.Column >= 1 && g.Column <= lastColumn;
    for (std::size_t i = 0; i < j; ++i) {
      labelOK = labelOK && settings.Graphs[i].Label != g.Label;
      columnOK = columnOK && settings.Graphs[i].Column != g.Column;
    }
    if (!labelOK) {
      return Fail(Errorf(
          "graph paper lab, graph %d: its label must be 1 to %d characters and not another graph's",
          number, kLabel));
    }
    if (g.Join != "line" && g.Join != "curve") {
      return Fail(
          Errorf("graph paper lab, graph %d: its points are joined by a curve or a line", number));
    }
    if (!columnOK) {
      return Fail(
          Errorf("graph paper lab, graph %d: its column must be a column of the table after x (1 "
                 "to %d), not another graph's",
                 number, lastColumn));
    }
    // Comes after the range check, so a column outside the table never gets this far.
    if (!numberColumns(*table, std::span(&g.Column, 1))) {
      return Fail(Errorf("graph paper lab, graph %d: its column holds numbers", number));
    }
    std::int64_t values = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      const auto row = static_cast<std::int64_t>(r);
      const std::string* text = cell(*table, row, g.Column);
      // A filled cell that reads as no number gives no value: the learner's
      // graph simply has no point there.
      std::optional<double> y = text != nullptr && !text->empty()
                                    ? givenNumber(*table, row, g.Column)
                                    : labExpected(*table, row, g.Column);
      if (!y) continue;
      gathered.push_back(Point{.X = xs[r], .Y = *y});
      ++values;
    }
    if (values < needs(g.Join)) {
      return Fail(
          Errorf("graph paper lab, graph %d: the table gives it %d values, and a %s needs %d",
                 number, values, g.Join, needs(g.Join)));
    }
  }

  // Equal numbers here, and a separate value for each expected point below, together mean that no
  // table value is left over.
  if (gathered.size() != graph.Points.size()) {
    return Fail(Errorf(
        "graph paper lab: its graphs' values in the table are %d points, and the graph expects %d",
        gathered.size(), graph.Points.size()));
  }
  std::vector<bool> taken(gathered.size(), false);
  for (std::size_t p = 0; p < graph.Points.size(); ++p) {
    const Point& want = graph.Points[p];
    bool matched = false;
    // Takes the first free value within the tolerance. A value is used once, so a point expected
    // twice needs two equal values in the table. The values are not tied to a graph, so the order
    // and the graph they came from do not matter.
    for (std::size_t i = 0; i < gathered.size() && !matched; ++i) {
      if (taken[i]) continue;
      if (std::abs(gathered[i].X - want.X) <= kSamePoint &&
          std::abs(gathered[i].Y - want.Y) <= kSamePoint) {
        taken[i] = true;
        matched = true;
      }
    }
    if (!matched) {
      return Fail(Errorf(
          "graph paper lab: expected point %d, (%g, %g), is not a value of any of its graphs in "
          "the table",
          p + 1, want.X, want.Y));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
