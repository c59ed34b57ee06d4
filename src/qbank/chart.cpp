/*
 * Checks an authored bar or pie chart and marks a learner's typed values against it. validateChart
 * applies the rules both kinds share, then passes the chart to the rules of its own kind, and the
 * first problem ends the check. checkChart pairs categories, right values and typed values by
 * index, reads each typed value with the unit from chartUnit, and turns the number of matches into
 * a score.
 */
#include "qbank/chart.h"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include "base/format.h"
#include "practical/numbers.h"
#include "qbank/practical_validate_text.h"

namespace velkora::qbank {

using namespace practical;

namespace {

// Upper limits for an authored chart; either kind needs at least 2 categories.
constexpr std::size_t kBars = 12;
constexpr std::size_t kSlices = 8;
constexpr std::size_t kCategory = 80;
constexpr std::size_t kLabel = 80;
constexpr std::size_t kUnit = 40;
constexpr std::int64_t kMarks = 50;

Result<void> validateBar(const GraphTask& g) {
  if (!g.Measure.empty()) return Fail(Error("measure (degrees or percent) is for a pie chart"));
  if (!oneTo(g.Y.Label, kLabel) || chars(g.Y.Unit) > kUnit) {
    return Fail(Errorf("a bar chart's y axis needs a label of 1 to %d characters", kLabel));
  }
  // Equal ends are refused as well, so an axis left at 0 to 0 fails.
  if (!finite(g.Y.Min) || !finite(g.Y.Max) || !(g.Y.Min < g.Y.Max)) {
    return Fail(Error("the bar chart's y axis must run from a smaller number to a larger one"));
  }
  // Both ends belong to the axis: on 0 to 10, bars of 0 and 10 pass and -0.5 does not. A value
  // that is not a number is refused too.
  for (std::size_t i = 0; i < g.Values.size(); ++i) {
    if (!between(g.Values[i], g.Y.Min, g.Y.Max)) {
      return Fail(Errorf("bar %d's value is off the y axis", i + 1));
    }
  }
  return Ok();
}

Result<void> validatePie(const GraphTask& g) {
  // Compared exactly, so "Degrees" is refused.
  if (g.Measure != "degrees" && g.Measure != "percent") {
    return Fail(Error("a pie chart's measure is degrees or percent"));
  }
  if (!g.Y.Label.empty() || !g.Y.Unit.empty() || g.Y.Min != 0 || g.Y.Max != 0) {
    return Fail(Error("a pie chart has no y axis"));
  }
  double sum = 0;
  for (std::size_t i = 0; i < g.Values.size(); ++i) {
    // Finite is tested as well because infinity is more than 0.
    if (!finite(g.Values[i]) || !(g.Values[i] > 0)) {
      return Fail(Errorf("slice %d's value must be more than 0", i + 1));
    }
    sum += g.Values[i];
  }
  const double whole = g.Measure == "degrees" ? 360 : 100;
  // The sum may be off by 1% of the whole, the limit included: 3.6 degrees or 1 percent. So 363.5
  // degrees and 101 percent pass, while 364 and 101.5 do not.
  if (std::abs(sum - whole) > whole / 100) {
    return Fail(
        Errorf("a pie chart's slices add up to %v; in %s they make %v", sum, g.Measure, whole));
  }
  return Ok();
}

}  // namespace

Result<void> validateChart(const GraphTask& g) {
  const std::string_view kind = g.Kind;
  // Compared with 0 and not by sign, so a tolerance of -1 is refused here too.
  if (!g.Points.empty() || g.ChooseAxes || !g.Quantities.empty() || g.ToleranceX != 0 ||
      g.ToleranceY != 0) {
    return Fail(Errorf(
        "a %s chart has categories and values, not points, chosen axes or x and y tolerances",
        kind));
  }
  // Any kind other than "bar" takes the pie limits and rules from here on.
  const bool bar = kind == "bar";
  const std::size_t most = bar ? kBars : kSlices;
  if (g.Categories.size() < 2 || g.Categories.size() > most) {
    return Fail(Errorf("a %s chart has 2 to %d categories", kind, most));
  }
  // The views point into the chart's own strings, which outlive the set.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < g.Categories.size(); ++i) {
    const std::string& c = g.Categories[i];
    // A repeat is reported at its later place: apple, pear, apple names category 3. Names are
    // compared exactly, so "A" and "a" may stand together.
    if (!oneTo(c, kCategory) || !seen.insert(c).second) {
      return Fail(Errorf("category %d must be 1 to %d characters and not repeat another", i + 1,
                         kCategory));
    }
  }
  // checkChart pairs values with categories by index, so the counts must agree.
  if (g.Values.size() != g.Categories.size()) {
    return Fail(Errorf("a %s chart has a value for each of its %d categories; it has %d", kind,
                       g.Categories.size(), g.Values.size()));
  }
  // Finite comes first because a NaN is not less than 0 and would pass the second test.
  if (!finite(g.Tolerance) || g.Tolerance < 0) {
    return Fail(Error("the chart's tolerance must be 0 or more"));
  }
  if (!oneTo(g.X.Label, kLabel)) {
    return Fail(Errorf(
        "the chart needs a label of 1 to %d characters for what its categories are (x.label)",
        kLabel));
  }
  if (!g.X.Unit.empty() || g.X.Min != 0 || g.X.Max != 0) {
    return Fail(Error("a chart's categories have no unit or range (x.unit, x.min, x.max)"));
  }
  if (g.Marks < 1 || g.Marks > kMarks) {
    return Fail(Errorf("the chart must be worth 1 to %d marks", kMarks));
  }
  return bar ? validateBar(g) : validatePie(g);
}

std::string chartUnit(const GraphTask& g) {
  if (g.Kind == "bar") return g.Y.Unit;
  return g.Measure == "degrees" ? "°" : "%";
}

GraphCheck checkChart(const GraphTask& g, const GraphAnswer* answer) {
  // The count comes from the chart, so surplus typed values are ignored and missing ones count as
  // wrong.
  const std::size_t n = g.Categories.size();
  GraphCheck out{.AxesRight = true,
                 .Expected = static_cast<std::int64_t>(n),
                 .Marks = g.Marks,
                 .Values = List<bool>(std::vector<bool>(n, false))};
  const std::string unit = chartUnit(g);
  for (std::size_t i = 0; i < n; ++i) {
    // A missing answer or a short list reads as blank text.
    const std::string_view typed =
        answer && i < answer->Values.size() ? std::string_view(answer->Values[i]) : "";
    // Counts what was typed, right or wrong.
    if (!blank(typed)) ++out.Plotted;
    // A chart that lacks the category's right value cannot have it met.
    if (i < g.Values.size() && within(typed, unit, g.Values[i], g.Tolerance)) {
      out.Values[i] = true;
      ++out.Matched;
    }
  }
  // The divisor is the number of categories, not of values typed: 1 right of 3 for 3 marks scores
  // 1. The test for 0 keeps a chart without categories from dividing by it.
  if (n > 0) out.Score = halfDown(g.Marks, out.Matched, static_cast<std::int64_t>(n));
  return out;
}

}  // namespace velkora::qbank
