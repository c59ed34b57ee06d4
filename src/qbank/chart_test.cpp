/*
 * Checks the rules for authored charts, the unit chosen for each kind, and the marking of typed
 * values. Two builders make a bar chart and a pie chart, and the validation cases alter a fresh
 * copy, so that the expected message can be traced to the change. Marking is tried on checkChart
 * directly, with full, short and absent answers, and once through ParseAnswer and Check to show
 * that the chart's score reaches the practical's total.
 */
#include "qbank/chart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qbank/marking.h"
#include "qbank/testdata.h"

namespace velkora::qbank {
namespace {

using namespace practical;

// Passes validation as it stands. Its last value lies exactly on the top of the y axis, so the
// unchanged chart also shows that the upper end is allowed. The three marks over three categories
// make each match worth one.
GraphTask bar() {
  return GraphTask{.Kind = "bar",
                   .Prompt = "Draw it",
                   .X = Axis{.Label = "fruit"},
                   .Y = Axis{.Label = "count", .Unit = "kg", .Min = 0, .Max = 10},
                   .Marks = 3,
                   .Categories = {"apple", "pear", "plum"},
                   .Values = {1, 5, 10},
                   .Tolerance = 0.5};
}

// Names one category per value, c0, c1 and so on, so the two counts agree whatever is passed. The
// y axis is left unset, as a pie chart must have none. Nothing is validated here, so it also
// builds faulty charts, even one with no slices.
GraphTask pie(std::string measure, List<double> values) {
  List<std::string> cats;
  for (std::size_t i = 0; i < values.size(); ++i) cats.push_back("c" + std::to_string(i));
  return GraphTask{.Kind = "pie",
                   .Prompt = "Draw it",
                   .X = Axis{.Label = "colour"},
                   .Marks = 3,
                   .Categories = cats,
                   .Values = values,
                   .Tolerance = 2,
                   .Measure = std::move(measure)};
}

// An empty string stands for a chart that passes, so passing and failing cases share one
// comparison.
std::string problem(const GraphTask& g) {
  const Result<void> r = validateChart(g);
  return r ? "" : r.error().Text();
}

// The title's order shows in the charts with more than one fault, where the message expected is
// that of the rule checked first.
TEST(ValidateChart, EachProblemInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  // Holds a function and not a chart, so each chart is built when its case runs and no case sees
  // another's change.
  struct Case {
    std::string name;
    std::function<GraphTask()> make;
    std::string want;
  };
  // Takes the chart by value, so the change is made to a copy, which is then returned. The second
  // parameter is auto so that any lambda can be passed.
  const auto with = [](GraphTask g, auto change) {
    change(g);
    return g;
  };
  const std::string kPoints =
      "a %s chart has categories and values, not points, chosen axes or x and y tolerances";
  // Puts the chart's kind in place of the first %s, which is 2 characters long. The string is
  // taken by value, so the pattern stays whole for the next case.
  const auto kind = [](std::string s, std::string k) { return s.replace(s.find("%s"), 2, k); };
  const std::vector<Case> cases = {
      {"sound bar", [] { return bar(); }, ""},
      {"sound pie",
       [] {
         // Adds up to 363.5, which is 3.5 over the whole turn and within the 3.6 allowed.
         return pie("degrees", {90, 90, 90, 93.5});
       },
       ""},
      {"points", [&] { return with(bar(), [](GraphTask& g) { g.Points = {Point{}}; }); },
       kind(kPoints, "bar")},
      {"chosen axes", [&] { return with(bar(), [](GraphTask& g) { g.ChooseAxes = true; }); },
       kind(kPoints, "bar")},
      {"quantities", [&] { return with(bar(), [](GraphTask& g) { g.Quantities = {"q"}; }); },
       kind(kPoints, "bar")},
      {"tolerance_x before categories",
       [&] {
         // This chart has two faults, a tolerance on x and no categories, and the message must be
         // the one about points and tolerances, which is checked first.
         return with(pie("degrees", {}), [](GraphTask& g) {
           g.ToleranceX = 0.5;
           g.Categories.clear();
         });
       },
       kind(kPoints, "pie")},
      {"tolerance_y", [&] { return with(bar(), [](GraphTask& g) { g.ToleranceY = -1; }); },
       kind(kPoints, "bar")},
      {"one category",
       [&] {
         // The values are cut to one as well, so the two lists still agree and the small count is
         // the only fault.
         return with(bar(), [](GraphTask& g) {
           g.Categories = {"a"};
           g.Values = {1};
         });
       },
       "a bar chart has 2 to 12 categories"},
      {"13 bars",
       [&] {
         // Thirteen names and thirteen values, each value on the axis, leave the count as the only
         // fault. The case after it has twelve of each and passes, which fixes the limit.
         return with(bar(), [](GraphTask& g) {
           g.Categories.clear();
           g.Values.clear();
           for (int i = 0; i < 13; ++i) {
             g.Categories.push_back("b" + std::to_string(i));
             g.Values.push_back(1);
           }
         });
       },
       "a bar chart has 2 to 12 categories"},
      {"12 bars",
       [&] {
         return with(bar(), [](GraphTask& g) {
           g.Categories.clear();
           g.Values.clear();
           for (int i = 0; i < 12; ++i) {
             g.Categories.push_back("b" + std::to_string(i));
             g.Values.push_back(1);
           }
         });
       },
       ""},
      {"9 slices",
       [] {
         // Nine slices of 40 make exactly 360, so the sum is right and only the number of slices
         // is wrong.
         return pie("degrees", {40, 40, 40, 40, 40, 40, 40, 40, 40});
       },
       "a pie chart has 2 to 8 categories"},
      {"one slice", [] { return pie("degrees", {360}); }, "a pie chart has 2 to 8 categories"},
      {"empty category", [&] { return with(bar(), [](GraphTask& g) { g.Categories[1] = ""; }); },
       "category 2 must be 1 to 80 characters and not repeat another"},
      {"category of 81 characters",
       [&] { return with(bar(), [](GraphTask& g) { g.Categories[0] = std::string(81, 'a'); }); },
       "category 1 must be 1 to 80 characters and not repeat another"},
      {"category of 80 two-byte characters",
       [&] {
         // Each é takes two bytes, so this name is 80 characters in 160 bytes and shows that the
         // limit counts characters.
         return with(bar(), [](GraphTask& g) {
           g.Categories[0].clear();
           for (int i = 0; i < 80; ++i) g.Categories[0] += "é";
         });
       },
       ""},
      {"repeated category",
       [&] { return with(bar(), [](GraphTask& g) { g.Categories[2] = "apple"; }); },
       "category 3 must be 1 to 80 characters and not repeat another"},
      {"case-only twins",
       [&] {
         // Names that differ only in case are different categories.
         return with(bar(), [](GraphTask& g) {
           g.Categories[0] = "A";
           g.Categories[1] = "a";
         });
       },
       ""},
      {"too few values", [&] { return with(bar(), [](GraphTask& g) { g.Values.pop_back(); }); },
       "a bar chart has a value for each of its 3 categories; it has 2"},
      {"negative tolerance", [&] { return with(bar(), [](GraphTask& g) { g.Tolerance = -0.1; }); },
       "the chart's tolerance must be 0 or more"},
      {"infinite tolerance", [&] { return with(bar(), [&](GraphTask& g) { g.Tolerance = inf; }); },
       "the chart's tolerance must be 0 or more"},
      {"no x label", [&] { return with(bar(), [](GraphTask& g) { g.X.Label = ""; }); },
       "the chart needs a label of 1 to 80 characters for what its categories are (x.label)"},
      {"x unit", [&] { return with(bar(), [](GraphTask& g) { g.X.Unit = "m"; }); },
       "a chart's categories have no unit or range (x.unit, x.min, x.max)"},
      {"x max", [&] { return with(bar(), [](GraphTask& g) { g.X.Max = 1; }); },
       "a chart's categories have no unit or range (x.unit, x.min, x.max)"},
      {"marks 0", [&] { return with(bar(), [](GraphTask& g) { g.Marks = 0; }); },
       "the chart must be worth 1 to 50 marks"},
      {"marks 51", [&] { return with(bar(), [](GraphTask& g) { g.Marks = 51; }); },
       "the chart must be worth 1 to 50 marks"},
      {"bar with measure", [&] { return with(bar(), [](GraphTask& g) { g.Measure = "percent"; }); },
       "measure (degrees or percent) is for a pie chart"},
      {"bar without y label", [&] { return with(bar(), [](GraphTask& g) { g.Y.Label = ""; }); },
       "a bar chart's y axis needs a label of 1 to 80 characters"},
      {"bar with a long unit",
       [&] { return with(bar(), [](GraphTask& g) { g.Y.Unit = std::string(41, 'u'); }); },
       "a bar chart's y axis needs a label of 1 to 80 characters"},
      {"bar y axis reversed", [&] { return with(bar(), [](GraphTask& g) { g.Y.Min = 10; }); },
       "the bar chart's y axis must run from a smaller number to a larger one"},
      {"bar y axis infinite", [&] { return with(bar(), [&](GraphTask& g) { g.Y.Max = inf; }); },
       "the bar chart's y axis must run from a smaller number to a larger one"},
      {"bar at min", [&] { return with(bar(), [](GraphTask& g) { g.Values[0] = 0; }); }, ""},
      {"bar just above max",
       [&] { return with(bar(), [](GraphTask& g) { g.Values[2] = std::nextafter(10.0, 11.0); }); },
       "bar 3's value is off the y axis"},
      {"bar below min", [&] { return with(bar(), [](GraphTask& g) { g.Values[1] = -0.5; }); },
       "bar 2's value is off the y axis"},
      {"bar not a number",
       [&] { return with(bar(), [](GraphTask& g) { g.Values[0] = std::nan(""); }); },
       "bar 1's value is off the y axis"},
      {"pie without measure",
       [] {
         return pie("", {50, 50});
       },
       "a pie chart's measure is degrees or percent"},
      {"pie measure in capitals",
       [] {
         // The values are right for degrees, so the capital letter alone is what fails.
         return pie("Degrees", {180, 180});
       },
       "a pie chart's measure is degrees or percent"},
      {"pie with y label",
       [&] {
         return with(pie("percent", {50, 50}), [](GraphTask& g) { g.Y.Label = "y"; });
       },
       "a pie chart has no y axis"},
      {"pie with y unit",
       [&] {
         return with(pie("percent", {50, 50}), [](GraphTask& g) { g.Y.Unit = "%"; });
       },
       "a pie chart has no y axis"},
      {"pie with y min",
       [&] {
         // A negative end is refused like a positive one, since the axis must be left at 0 on both
         // ends.
         return with(pie("percent", {50, 50}), [](GraphTask& g) { g.Y.Min = -1; });
       },
       "a pie chart has no y axis"},
      {"pie with y max",
       [&] {
         return with(pie("percent", {50, 50}), [](GraphTask& g) { g.Y.Max = 100; });
       },
       "a pie chart has no y axis"},
      {"slice of 0",
       [] {
         // The slices add up to 100, so the sum would pass; the slice of 0 is refused on its own.
         return pie("percent", {100, 0});
       },
       "slice 2's value must be more than 0"},
      {"slice infinite",
       [&] {
         // Infinity is more than 0, so this case depends on the check that a value is finite.
         return pie("percent", {inf, 50});
       },
       "slice 1's value must be more than 0"},
      {"pie of 364 degrees",
       [] {
         // 364 is 4 degrees over, just past the 3.6 allowed.
         return pie("degrees", {90, 90, 90, 94});
       },
       "a pie chart's slices add up to 364; in degrees they make 360"},
      {"pie of 356 degrees",
       [] {
         // 4 degrees under fails just as 4 over does: the difference is taken without its sign.
         return pie("degrees", {90, 90, 90, 86});
       },
       "a pie chart's slices add up to 356; in degrees they make 360"},
      {"pie of 101 percent",
       [] {
         // 1 over is exactly the slack for percent, and the limit itself passes.
         return pie("percent", {50, 51});
       },
       ""},
      {"pie of 101.5 percent",
       [] {
         return pie("percent", {50, 51.5});
       },
       "a pie chart's slices add up to 101.5; in percent they make 100"},
      {"pie of a million percent",
       [] {
         // Fixes how a large sum is written in the message: 1000000 appears as 1e+06.
         return pie("percent", {500000, 500000});
       },
       "a pie chart's slices add up to 1e+06; in percent they make 100"},
  };
  for (const Case& c : cases) EXPECT_EQ(problem(c.make()), c.want) << c.name;
}

// The pies have no slices, which does no harm because chartUnit reads the kind, the measure and
// the y axis's unit and not the values.
TEST(ChartUnit, ByKindAndMeasure) {
  EXPECT_EQ(chartUnit(bar()), "kg");
  EXPECT_EQ(chartUnit(pie("degrees", {})), "°");
  EXPECT_EQ(chartUnit(pie("percent", {})), "%");
}

// Follows one answer through the marking. With a tolerance of 2 around 120, "121°" is 1 off and
// matches, the blank is not counted as plotted, and "117" is plotted but 3 off. That gives 2
// plotted, 1 matched and 1 of the 3 marks.
TEST(CheckChart, CountsPlottedAndMatchedValues) {
  GraphTask g = pie("degrees", {120, 120, 120});
  const GraphAnswer a{.Values = {"121°", "  ", "117"}};
  const GraphCheck r = checkChart(g, &a);
  EXPECT_TRUE(r.AxesRight);
  EXPECT_EQ(r.Expected, 3);
  EXPECT_EQ(r.Plotted, 2);
  EXPECT_EQ(r.Matched, 1);
  EXPECT_EQ(r.Values, (List<bool>{true, false, false}));
  EXPECT_EQ(r.Marks, 3);
  EXPECT_EQ(r.Score, 1);
}

// A null answer is allowed and is marked as if each value were blank.
TEST(CheckChart, AbsentAnswerScoresNothing) {
  const GraphCheck r = checkChart(pie("degrees", {120, 120, 120}), nullptr);
  EXPECT_EQ(r.Plotted, 0);
  EXPECT_EQ(r.Matched, 0);
  EXPECT_EQ(r.Score, 0);
  // The list keeps one entry per category even without an answer.
  EXPECT_EQ(r.Values, (List<bool>{false, false, false}));
}

TEST(CheckChart, ReadsTheUnitAndKeepsTheDivisor) {
  // A bar value may carry the y axis's unit; percent values their sign.
  const GraphAnswer bars{.Values = {"1 kg", "5kg", "9.4"}};
  // "9.4" is 0.6 away from 10, past the tolerance of 0.5, so two of three match and the score is
  // 2.
  GraphCheck r = checkChart(bar(), &bars);
  EXPECT_EQ(r.Values, (List<bool>{true, true, false}));
  EXPECT_EQ(r.Score, 2);
  // The second value leaves out its sign and still matches: the unit may be typed but need not be.
  const GraphAnswer percent{.Values = {"25%", "75"}};
  EXPECT_EQ(checkChart(pie("percent", {25, 75}), &percent).Matched, 2);
  // Fewer values than categories: the missing ones are wrong, the divisor stays.
  const GraphAnswer one{.Values = {"1"}};
  // Had the divisor been the one value typed, this answer would score all 3 marks instead of 1.
  r = checkChart(bar(), &one);
  EXPECT_EQ(r.Plotted, 1);
  EXPECT_EQ(r.Matched, 1);
  EXPECT_EQ(r.Score, 1);
}

// Takes the whole path from JSON: the practical is built, the answer read, then both are marked by
// Check.
TEST(CheckChart, MarkedInsideCheck) {
  const Practical p = practicalOf(R"({"graph": {"kind": "pie", "prompt": "Draw it",
      "x": {"label": "colour"}, "categories": ["red", "blue"], "values": [180, 180],
      "tolerance": 1, "measure": "degrees", "marks": 2}})");
  // The degree sign is accepted by the reader and left for the marking to interpret. "170" is 10
  // off with a tolerance of 1, so one of two slices matches.
  const ReadAnswer a = ParseAnswer(p, R"({"graph": {"values": ["180°", "170"]}})");
  // Ends the test if the answer was refused, as the marks below would then mean nothing.
  ASSERT_FALSE(a.Problem);
  const PracticalCheck r = Check(p, a.Answer);
  ASSERT_TRUE(r.Graph);
  EXPECT_EQ(r.Graph->Values, (List<bool>{true, false}));
  EXPECT_EQ(r.Graph->Score, 1);
  // The chart is the only part of this practical, so the totals are the chart's own: 1 of 2 marks.
  EXPECT_EQ(r.Score, 1);
  EXPECT_EQ(r.Marks, 2);
}

}  // namespace
}  // namespace velkora::qbank
