// The graph: its instruction, then a bar or pie chart goes to the chart check
// and an x–y graph is checked here.
#include <string>
#include <unordered_set>

#include "base/format.h"
#include "practical/numbers.h"
#include "qbank/practical_validate.h"
#include "qbank/chart.h"
#include "qbank/practical_validate_seams.h"
#include "qbank/practical_validate_text.h"

namespace velkora::qbank {

using namespace practical;

namespace {

constexpr std::size_t kPrompt = 2000;
constexpr std::size_t kAxisLabel = 80;
constexpr std::size_t kAxisUnit = 40;
constexpr std::size_t kPoints = 50;
constexpr std::int64_t kGraphMarks = 50;
constexpr std::size_t kQuantities = 12;
constexpr std::size_t kQuantity = 80;

Result<void> validateAxis(std::string_view letter, const Axis& a) {
  if (!oneTo(a.Label, kAxisLabel)) {
    return Fail(
        Errorf("the graph's %s axis needs a label of 1 to %d characters", letter, kAxisLabel));
  }
  if (chars(a.Unit) > kAxisUnit) {
    return Fail(Errorf("the graph's %s axis unit is longer than %d characters", letter, kAxisUnit));
  }
  // Written as !(Min < Max) so that equal ends are refused too: an axis from 5 to 5 has no length.
  // The point checks later use this range.
  if (!finite(a.Min) || !finite(a.Max) || !(a.Min < a.Max)) {
    return Fail(
        Errorf("the graph's %s axis must run from a smaller number to a larger one", letter));
  }
  return Ok();
}

Result<void> validateQuantities(const GraphTask& g) {
  if (g.Quantities.size() < 2 || g.Quantities.size() > kQuantities) {
    return Fail(
        Errorf("a graph whose axes the learner chooses offers 2 to %d quantities", kQuantities));
  }
  // The set holds views into the strings of g.Quantities, which must not change while it is in
  // use.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < g.Quantities.size(); ++i) {
    const std::string& q = g.Quantities[i];
    // The length is tested first, then insert reports a repeat through its second value. For
    // "mass", "mass" the second insert fails and the message names quantity 2. The comparison is
    // exact, so it relies on the texts having been trimmed.
    if (!oneTo(q, kQuantity) || !seen.insert(q).second) {
      return Fail(Errorf("quantity %d must be 1 to %d characters and not repeat another", i + 1,
                         kQuantity));
    }
  }
  // The two labels are already known to differ, so an offer of just two quantities must be exactly
  // the axes' labels.
  if (!seen.contains(g.X.Label) || !seen.contains(g.Y.Label)) {
    return Fail(Error("the quantities offered must include both axes' labels"));
  }
  return Ok();
}

}  // namespace

// An absent graph is sound. The instruction is checked for every kind before a chart leaves for
// its own check, so validateChart gets a graph whose prompt has passed.
Result<void> validate(const std::optional<GraphTask>& graph) {
  if (!graph) return Ok();
  const GraphTask& g = *graph;
  if (!oneTo(g.Prompt, kPrompt)) {
    return Fail(Errorf("the graph needs an instruction of 1 to %d characters", kPrompt));
  }
  if (g.Kind == "bar" || g.Kind == "pie") return validateChart(g);
  if (!g.Kind.empty()) {
    return Fail(Error("a graph's kind is bar, pie or left out (an x–y graph)"));
  }
  // Chart settings on an x–y graph are refused rather than ignored, so the author learns that they
  // would have no effect here.
  if (!g.Categories.empty() || !g.Values.empty() || g.Tolerance != 0 || !g.Measure.empty()) {
    return Fail(Error("categories, values, tolerance and measure are for a bar or pie chart"));
  }
  if (auto r = validateAxis("x", g.X); !r) return r;
  if (auto r = validateAxis("y", g.Y); !r) return r;
  if (g.X.Label == g.Y.Label) return Fail(Error("the graph's axes need different labels"));
  if (g.Points.empty() || g.Points.size() > kPoints) {
    return Fail(Errorf("the graph has 1 to %d expected points", kPoints));
  }
  for (std::size_t i = 0; i < g.Points.size(); ++i) {
    const Point& pt = g.Points[i];
    // The axes were checked above, so their ranges can be trusted. On an x axis from 0 to 10, a
    // point at x = 12 is refused whatever its y.
    if (!between(pt.X, g.X.Min, g.X.Max) || !between(pt.Y, g.Y.Min, g.Y.Max)) {
      return Fail(Errorf("expected point %d is off the graph's axes", i + 1));
    }
  }
  // The finite tests are needed beside the sign tests, as NaN < 0 is false and NaN would otherwise
  // pass.
  if (!finite(g.ToleranceX) || g.ToleranceX < 0 || !finite(g.ToleranceY) || g.ToleranceY < 0) {
    return Fail(Error("the graph's tolerances must be 0 or more"));
  }
  if (g.Marks < 1 || g.Marks > kGraphMarks) {
    return Fail(Errorf("the graph must be worth 1 to %d marks", kGraphMarks));
  }
  // Without a choice of axes, a list of quantities is an error; with one, validateQuantities
  // requires it.
  if (!g.ChooseAxes) {
    if (!g.Quantities.empty()) {
      return Fail(Error("quantities are for a graph whose axes the learner chooses (choose_axes)"));
    }
    return Ok();
  }
  return validateQuantities(g);
}

}  // namespace velkora::qbank
