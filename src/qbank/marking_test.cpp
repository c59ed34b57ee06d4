/*
 * Checks marking through its public functions, mostly by building a small practical from JSON,
 * marking an answer and comparing the result with figures worked out by hand. The helpers table
 * and graph build practicals that vary in one or two respects, answerOf reads an answer as JSON,
 * and plotted builds a graph answer directly. Some tests fill a PracticalAnswer by hand, which
 * lets them pass shapes to Check without going through ParseAnswer. The last tests compare with
 * stored fixtures and run the marking on several threads.
 */
#include "qbank/marking.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "json/json.h"
#include "qbank/testdata.h"

namespace velkora::qbank {
namespace {

using namespace practical;

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. After a problem the test goes on with whatever was read.
PracticalAnswer answerOf(const Practical& p, std::string_view text) {
  ReadAnswer r = ParseAnswer(p, text);
  EXPECT_FALSE(r.Problem) << text << ": " << (r.Problem ? r.Problem->Text() : "");
  return r.Answer;
}

// A number table of 2 × 2 cells worth 4; `expected` is its grid.
Practical table(std::string_view expected, int marks = 4) {
  // Only column "a" has a tolerance, 0.1, so a typed 1.05 is right for 1 there.
  return practicalOf(R"({"table": {"columns": [{"heading": "a", "tolerance": 0.1}, "b"],
      "rows": [["", ""], ["", ""]], "expected": )" +
                     std::string(expected) + R"(, "marks": )" + std::to_string(marks) + "}}");
}

TEST(Check, TableScoresHalfMarksDown) {
  struct Case {
    std::string expected;
    std::string answer;
    double score;
    std::int64_t right, checked;
  };
  // The first case has 3 of 4 cells right: 4 × 3 ÷ 4 = 3. In the second the null leaves three
  // checked cells, two of them right, so 4 × 2 ÷ 3 = 2.67 goes down to 2.5. In the third nothing
  // was typed, and the three cells still count as checked and wrong.
  const std::vector<Case> cases = {
      {"[[1, 2], [3, 4]]", R"({"table": [["1.05", "2"], ["3", "5"]]})", 3, 3, 4},
      {"[[1, 2], [3, null]]", R"({"table": [["1", "x"], ["3"]]})", 2.5, 2, 3},
      {"[[1, 2], [3, null]]", "{}", 0, 0, 3},
  };
  for (const Case& c : cases) {
    const Practical p = table(c.expected);
    const PracticalCheck r = Check(p, answerOf(p, c.answer));
    ASSERT_TRUE(r.Table) << c.expected;
    EXPECT_EQ(r.Table->Score, c.score) << c.answer;
    EXPECT_EQ(r.Table->Right, c.right) << c.answer;
    EXPECT_EQ(r.Table->Checked, c.checked) << c.answer;
    EXPECT_EQ(r.Table->Marks, 4);
    EXPECT_EQ(r.Score, c.score);
  }
  const Practical p = table("[[1, 2], [3, null]]");
  const PracticalCheck r = Check(p, answerOf(p, R"({"table": [["1", "x"]]})"));
  // The answer has no second row. Its cell expecting 3 is judged as empty text and is wrong, while
  // the null cell stays without a verdict.
  EXPECT_EQ(r.Table->Cells,
            (List<List<std::optional<bool>>>{{true, false}, {false, std::nullopt}}));
}

// Covers both halves of the guard in checkTable: marks of 0, and a grid whose number of rows is
// not the table's two.
TEST(Check, TableIsNotMarkedWithoutMarksOrAMatchingGrid) {
  struct Case {
    std::string name;
    Practical p;
  };
  // A null grid reads as one without rows, so it falls under the row count mismatch.
  Practical noGrid = table("null");
  const std::vector<Case> cases = {
      {"marks 0", table("[[1, 2], [3, 4]]", 0)},
      {"no grid", noGrid},
      {"fewer grid rows", table("[[1, 2]]")},
      {"more grid rows", table("[[1, 2], [3, 4], [5, 6]]")},
  };
  for (const Case& c : cases) {
    const PracticalCheck r = Check(c.p, answerOf(c.p, R"({"table": [["1", "2"]]})"));
    EXPECT_FALSE(r.Table) << c.name;
    EXPECT_EQ(r.Marks, c.p.Table->Marks) << c.name;  // its marks count either way
    EXPECT_EQ(r.Score, 0) << c.name;
    // Parsing the text and writing it again must change nothing, so ToJSON already gives the form
    // of the general writer.
    EXPECT_EQ(json::Write(*json::Parse(ToJSON(r))), ToJSON(r));
    EXPECT_NE(ToJSON(r).find(R"("table":null)"), std::string::npos) << c.name;
  }
  // A grid with no value at all is marked with nothing checked: no score.
  const Practical empty = table("[[null, null], [null, null]]");
  // An empty grid passes the guard because it has the right number of rows; only the division is
  // skipped.
  const PracticalCheck r = Check(empty, {});
  ASSERT_TRUE(r.Table);
  EXPECT_EQ(r.Table->Checked, 0);
  EXPECT_EQ(r.Table->Score, 0);
}

// A bit is compared as a digit and not as a number: spaces around it are accepted, but "01" and
// "1.0" are wrong although both equal 1. Check and CheckCell are both asked, since they reach
// RightCell by different routes.
TEST(Check, BitCells) {
  const Practical p = practicalOf(R"({"table": {"columns": [{"heading": "d", "kind": "bit"}],
      "rows": [[""]], "expected": [[1]], "marks": 1}})");
  for (const auto& [typed, right] : std::vector<std::pair<std::string, bool>>{
           {" 1 ", true}, {"1", true}, {"01", false}, {"1.0", false}, {"0", false}, {"", false}}) {
    PracticalAnswer a{.Table = {{typed}}};
    EXPECT_EQ(Check(p, a).Table->Right, right ? 1 : 0) << '"' << typed << '"';
    EXPECT_EQ(CheckCell(&*p.Table, 0, 0, typed).Right, right) << typed;
  }
}

// Expected points lie at (0, 0), (1, 0) and so on, one apart with a tolerance of 0.1, so a plotted
// point can be close to one of them at most. The graph is worth 5 marks.
Practical graph(int expected, bool choose = false) {
  std::string points;
  for (int i = 0; i < expected; ++i) {
    points += (i ? "," : "") + std::string(R"({"x": )") + std::to_string(i) + R"(, "y": 0})";
  }
  return practicalOf(R"({"graph": {"prompt": "p", "choose_axes": )" +
                     std::string(choose ? "true" : "false") +
                     R"(, "x": {"label": "l"}, "y": {"label": "T²"}, "points": [)" + points +
                     R"(], "tolerance_x": 0.1, "tolerance_y": 0.1, "marks": 5}})");
}

// The axis names default to empty, which is enough for a graph that does not ask for axes to be
// chosen.
GraphAnswer plotted(std::vector<Point> points, std::string x = "", std::string y = "") {
  return GraphAnswer{
      .XAxis = std::move(x), .YAxis = std::move(y), .Points = List<Point>(std::move(points))};
}

TEST(Check, GraphCountsSurplusPointsAgainstTheScore) {
  // Five expected points and 5 marks make each match worth one mark until surplus points raise the
  // divisor.
  const Practical p = graph(5);
  // Four of five plotted points close to an expected one.
  std::vector<Point> five = {{0, 0}, {1.05, 0.05}, {2, -0.1}, {3.1, 0}, {9, 9}};
  // The point at 3.1 is on the edge of the tolerance and (9, 9) is close to nothing, so 4 match
  // and 5 × 4 ÷ 5 = 4.
  GraphCheck g = *Check(p, PracticalAnswer{.Graph = plotted(five)}).Graph;
  EXPECT_EQ(
      g,
      (GraphCheck{
          .AxesRight = true, .Matched = 4, .Expected = 5, .Plotted = 5, .Score = 4, .Marks = 5}));
  // A sixth point that matches nothing makes the divisor 6: 5 × 4 ÷ 6 = 3.33, which goes down to
  // 3.
  five.push_back({8, 8});
  g = *Check(p, PracticalAnswer{.Graph = plotted(five)}).Graph;
  EXPECT_EQ(g.Matched, 4);
  EXPECT_EQ(g.Plotted, 6);
  EXPECT_EQ(g.Score, 3);
  // No answer: nothing plotted, nothing scored.
  g = *Check(p, {}).Graph;
  // The axes are right even without an answer, because this graph gives no choice of axes.
  EXPECT_EQ(g, (GraphCheck{.AxesRight = true, .Expected = 5, .Marks = 5}));
  // No expected and no plotted points: no score, no division.
  const Practical none = graph(0);
  EXPECT_EQ(Check(none, {}).Graph->Score, 0);
}

TEST(Check, ChosenAxesMustMatchByteForByte) {
  const Practical p = graph(2, true);
  const std::vector<Point> both = {{0, 0}, {1, 0}};
  struct Case {
    std::string x, y;
    bool right;
  };
  // A trailing space, a capital letter and swapped axes each make the choice wrong.
  for (const Case& c : std::vector<Case>{
           {"l", "T²", true}, {"l ", "T²", false}, {"L", "T²", false}, {"T²", "l", false}}) {
    const GraphCheck g = *Check(p, PracticalAnswer{.Graph = plotted(both, c.x, c.y)}).Graph;
    EXPECT_EQ(g.AxesRight, c.right) << '"' << c.x << '"';
    EXPECT_EQ(g.Matched, 2) << c.x;  // counted whether the axes are right or not
    // Wrong axes cost the whole score, even with both points matched.
    EXPECT_EQ(g.Score, c.right ? 5 : 0) << c.x;
  }
  // When axes must be chosen, giving no graph answer counts as a wrong choice.
  EXPECT_FALSE(Check(p, {}).Graph->AxesRight);
}

TEST(MatchPoints, AugmentsInTheFixedOrder) {
  // P1 is close to E1 and E2, P2 to E1 only.
  const std::vector<Point> expected = {{0, 0}, {1, 0}};
  const std::vector<Point> points = {{0.5, 0}, {-0.5, 0}};
  // E1 first takes P1, the only point E2 can reach. E2 then makes E1 move over to P2, which gives
  // 2 where taking points greedily would stop at 1.
  EXPECT_EQ(matchPoints(expected, points, 0.5, 0), 2);
  EXPECT_EQ(matchPoints(expected, points, 0.4, 0), 0);
  // The slack is a flat 1e-9, not scaled by the value.
  const std::vector<Point> far = {{1e6, 0}};
  EXPECT_EQ(matchPoints(far, std::vector<Point>{{1e6 + 0.1 + 5e-10, 0}}, 0.1, 0), 1);
  // A slack scaled by the value would be 1e-3 at 1e6 and would let this 1e-4 through.
  EXPECT_EQ(matchPoints(far, std::vector<Point>{{1e6 + 0.1 + 1e-4, 0}}, 0.1, 0), 0);
  // Each plotted point serves one expected point.
  EXPECT_EQ(matchPoints(std::vector<Point>{{0, 0}, {0, 0}}, std::vector<Point>{{0, 0}}, 0, 0), 1);
  // With nothing expected the search loop never runs, however many points are plotted.
  EXPECT_EQ(matchPoints({}, points, 1, 1), 0);
}

TEST(MatchPoints, LongAugmentingPathsNeedNoDeepStack) {
  // E(i) at i + 0.5 reaches P(i) and P(i+1); the last expected point reaches
  // only P(0), so its path runs through every other point.
  const std::size_t n = 3000;
  // The first n expected points each take the plotted point of their own index, which leaves P(n)
  // free. The last one then wants P(0), so E(0) moves to P(1), E(1) to P(2) and so on up to P(n):
  // a path of 3001 frames, held in a vector and not on the call stack.
  std::vector<Point> expected, points;
  for (std::size_t i = 0; i < n; ++i) expected.push_back({static_cast<double>(i) + 0.5, 0});
  expected.push_back({-0.25, 0});
  for (std::size_t i = 0; i <= n; ++i) points.push_back({static_cast<double>(i), 0});
  // All n + 1 expected points are matched only if the whole chain shifts by one.
  EXPECT_EQ(matchPoints(expected, points, 0.5, 0), static_cast<std::int64_t>(n + 1));
}

TEST(Check, Steps) {
  const Practical p = practicalOf(R"({"steps": [
      {"prompt": "n", "kind": "number", "unit": "s", "answer": 2.5, "tolerance": 0.1, "marks": 2},
      {"prompt": "t", "kind": "text", "accept": ["FA"], "match": "ignore_case", "marks": 3},
      {"prompt": "w", "kind": "text", "marks": 4},
      {"prompt": "s", "kind": "sheet", "sheet": {"columns": 1, "rows": 1, "targets": []}, "marks": 2},
      {"prompt": "q", "kind": "sql", "sql": {"order": "any", "columns": "any", "expected": {"columns": ["x"], "rows": [[1]]}}, "marks": 1},
      {"prompt": "t2", "kind": "text", "accept": ["x"], "match": "exact", "marks": 1}]})");
  // Only three entries are given for six steps. "2.55 s" is within 0.1 of 2.5 with the right unit,
  // " fa " matches "FA" with case ignored, and "words" goes to a step that nothing checks.
  const PracticalCheck r = Check(p, answerOf(p, R"({"steps": ["2.55 s", " fa ", "words"]})"));
  ASSERT_EQ(r.Steps.size(), 6u);
  EXPECT_EQ(r.Steps[0], (StepCheck{.Checked = true, .Correct = true, .Score = 2, .Marks = 2}));
  EXPECT_EQ(r.Steps[1], (StepCheck{.Checked = true, .Correct = true, .Score = 3, .Marks = 3}));
  // A person marks it: it stands with its marks, which the result does not count.
  EXPECT_EQ(r.Steps[2], (StepCheck{.Marks = 4}));
  // A sheet task without targets scores nothing instead of dividing by zero.
  EXPECT_EQ(
      r.Steps[3],
      (StepCheck{.Checked = true, .Correct = true, .Marks = 2, .Cells = List<bool>::Empty()}));
  // No result at its place: wrong.
  EXPECT_EQ(r.Steps[4], (StepCheck{.Checked = true, .Marks = 1}));
  // No entry in steps: the empty text is never right.
  EXPECT_EQ(r.Steps[5], (StepCheck{.Checked = true, .Marks = 1}));
  // The 4 marks of the step "w" are left out, giving 9.
  EXPECT_EQ(r.Marks, 2 + 3 + 2 + 1 + 1);
  // Only the first two steps score: 2 + 3.
  EXPECT_EQ(r.Score, 5);
  // The closing brace right after the marks shows that an empty list of cells is left out of the
  // JSON.
  EXPECT_NE(ToJSON(r).find(R"({"checked":true,"correct":true,"score":0,"marks":2})"),
            std::string::npos)
      << ToJSON(r);
}

TEST(Check, AssumesNothingWasValidated) {
  // Short expected rows, an answer longer than the practical, a step with
  // both tasks and a number step typed as text.
  const Practical p = practicalOf(R"({
      "table": {"columns": ["a", "b", "c"], "rows": [["", "", ""]], "expected": [[1]], "marks": 2},
      "graph": {"prompt": "p", "points": [{"x": 1, "y": 1}], "marks": 1},
      "steps": [{"prompt": "both", "kind": "sql", "marks": 1,
                 "sql": {"order": "any", "columns": "any", "expected": {"rows": [[]]}},
                 "sheet": {"columns": 1, "rows": 1, "targets": [{"cell": "A1"}, {"cell": "A2"}]}},
                {"prompt": "n", "kind": "text", "answer": 5, "marks": 1}]})");
  PracticalAnswer a;
  // One row of three cells is expected, so the fourth cell and the two further rows have no
  // counterpart and must be ignored.
  a.Table = {{"1", "2", "3", "4"}, {"5"}, {}};
  a.Steps = {"x", "5", "extra", "extra"};
  // Results and sheets are indexed by step, with an entry more than there are steps.
  a.Results = {std::nullopt, SQLRows{}, SQLRows{}};
  a.Sheets = {CellMap{{"A1", "1"}}, std::nullopt, CellMap{}};
  a.Graph = plotted({{1, 1}, {1, 1}, {1, 1}});
  const PracticalCheck r = Check(p, a);
  ASSERT_TRUE(r.Table);
  EXPECT_EQ(r.Table->Cells, (List<List<std::optional<bool>>>{{true, std::nullopt, std::nullopt}}));
  // Only one cell has an expected value and it is right: 2 × 1 ÷ 1 = 2.
  EXPECT_EQ(r.Table->Score, 2);
  // Repeated points all count as plotted, though only one of them can match.
  EXPECT_EQ(r.Graph->Plotted, 3);
  EXPECT_EQ(r.Graph->Score, 0);  // halfDown(1 × 1 ÷ 3)
  ASSERT_EQ(r.Steps.size(), 2u);
  EXPECT_EQ(r.Steps[0].Cells.size(), 2u);  // the sheet task is tried first
  EXPECT_TRUE(r.Steps[1].Checked);
  // The typed "5" equals the step's number, but its kind is text and it has no accept list, so
  // CheckStep finds nothing to judge it by.
  EXPECT_FALSE(r.Steps[1].Correct);  // a text step is not judged by its number
  // Out of the table: nothing checked, no unit.
  for (auto [row, col] : std::vector<std::pair<int, int>>{{-1, 0}, {0, -1}, {1, 0}, {0, 3}}) {
    // The four positions go just past each edge: before the first row and column, and after the
    // last of one row and three columns.
    const CellCheck c = CheckCell(&*p.Table, row, col, "1");
    EXPECT_FALSE(c.Checked);
    EXPECT_FALSE(c.Expected);
  }
  EXPECT_FALSE(CheckCell(nullptr, 0, 0, "1").Checked);
  // This column is inside the table, but the expected row has only one entry, so there is nothing
  // to compare with.
  const CellCheck shortRow = CheckCell(&*p.Table, 0, 2, "1");
  EXPECT_FALSE(shortRow.Checked);
}

TEST(CheckCell, GivesTheExpectedCellAndUnit) {
  const Practical p =
      practicalOf(R"({"table": {"columns": [{"heading": "l", "unit": "cm", "tolerance": 0.5}, "b"],
      "rows": [["", ""]], "expected": [[12.5, null]], "marks": 1}})");
  // 12.8 is 0.3 from 12.5 and so within the tolerance of 0.5; the 13.1 below is 0.6 away.
  const CellCheck c = CheckCell(&*p.Table, 0, 0, "12.8 cm");
  EXPECT_TRUE(c.Right);
  EXPECT_TRUE(c.Checked);
  EXPECT_EQ(c.Expected, (Expect{.Number = 12.5}));
  EXPECT_EQ(c.Unit, "cm");
  EXPECT_FALSE(CheckCell(&*p.Table, 0, 0, "13.1").Right);
  // The expected value is null here, so even typed text is not checked, and column "b" has no unit
  // to give.
  const CellCheck none = CheckCell(&*p.Table, 0, 1, "x");
  EXPECT_FALSE(none.Checked);
  EXPECT_EQ(none.Unit, "");
}

TEST(CheckStep, OneEntryOnItsOwn) {
  const Practical p = practicalOf(R"({"steps": [
      {"prompt": "n", "kind": "number", "unit": "m", "answer": 5, "marks": 1},
      {"prompt": "t", "kind": "text", "accept": ["F A"], "match": "exact", "spaces": "ignore", "marks": 1},
      {"prompt": "q", "kind": "sql", "sql": {"order": "any", "columns": "any", "expected": {"columns": ["x"], "rows": [[1]]}}, "marks": 1},
      {"prompt": "s", "kind": "sheet", "sql": {"order": "any", "columns": "any"}, "sheet": {"columns": 1, "rows": 1, "targets": [{"cell": "A1", "value": 1}]}, "marks": 1},
      {"prompt": "w", "kind": "text", "marks": 0},
      {"prompt": "x", "kind": "number", "marks": 1}]})");
  const auto& s = p.Steps;
  struct Case {
    std::size_t step;
    std::string answer;
    bool correct, checked;
  };
  // Text that does not read as rows is checked and wrong, not unchecked. Only the last two steps
  // are unchecked, having no accept list and no number to compare with.
  for (const Case& c : std::vector<Case>{
           {0, "5 m", true, true},
           {0, "5 cm", false, true},
           {1, "FA", true, true},
           {1, " ", false, true},
           {2, "not json", false, true},
           {2, R"({"columns": 5})", false, true},
           {2, R"({"Columns": ["x"], "rows": [[1]], "extra": 1})", true, true},  // lenient
           {2, R"({"columns": ["y"], "rows": [[1]]})", true, true},
           {2, R"({"columns": ["x"], "rows": [[2]]})", false, true},
           {2, R"({"columns": ["x"], "rows": [[[1]]]})", false, true},
           {2, R"({"columns": ["x"], "rows": [[1], [1]]})", false, true},
           {3, "{}", false, true},  // the SQL task is tried first
           {4, "anything", false, false},
           {5, "1", false, false}}) {
    const StepResult r = CheckStep(s[c.step], c.answer);
    EXPECT_EQ(r.Correct, c.correct) << c.step << " " << c.answer;
    EXPECT_EQ(r.Checked, c.checked) << c.step << " " << c.answer;
  }
}

TEST(SheetCells, ReadsAnObjectOfTexts) {
  // The step is copied out of the temporary practical, so it stays valid after that statement.
  const Step sheet = practicalOf(R"({"steps": [{"prompt": "s", "kind": "sheet",
      "sheet": {"columns": 1, "rows": 2, "targets": [{"cell": "A1", "value": 1}, {"cell": "A2", "value": 2}]}}]})")
                         .Steps[0];
  // A step without a sheet gives no list at all, unlike unreadable cells, which give one false per
  // target.
  EXPECT_FALSE(SheetCells(Step{.Kind = "text"}, "{}"));
  // In turn: no text, an array, a number and a null where a text belongs, and an object cut short.
  // One bad value makes all targets wrong, not just its own.
  for (std::string_view bad : {"", "[]", "{\"A1\": 1}", "{\"A1\": null}", "{"}) {
    EXPECT_EQ(SheetCells(sheet, bad), (List<bool>{false, false})) << bad;
  }
  // Looks only at the number of results, one for each target.
  EXPECT_EQ(SheetCells(sheet, R"({"A1": "1", "A2": "=A1*2"})")->size(), 2u);
  Step none = sheet;
  // The list is emptied on a copy, so the step used above keeps its two targets.
  none.Sheet->Targets = List<SheetTarget>::Empty();
  EXPECT_EQ(SheetCells(none, "{}"), List<bool>::Empty());
  EXPECT_TRUE(CheckStep(none, "{}").Correct);  // no targets: every cell is right
}

TEST(Check, GoldenCheckOfTheFixtureAnswer) {
  const Practical p = practicalOf(readFixture("practical_marked.json"));
  const PracticalAnswer a = answerOf(p, readFixture("answer_marked.json"));
  const PracticalCheck r = Check(p, a);
  const auto golden = FromJSON<PracticalCheck>(readFixture("check_marked.json"));
  ASSERT_TRUE(golden);
  // The structs are compared first, so a difference in values shows apart from one in the written
  // text.
  EXPECT_EQ(r, *golden) << ToJSON(r);
  // Parsing and rewriting the fixture removes its layout, so only members, their order and values
  // can differ.
  EXPECT_EQ(ToJSON(r), json::Write(*json::Parse(readFixture("check_marked.json"))));
}

// The threads share one practical and one text, both const, and each marks its own freshly read
// answer. State shared behind ParseAnswer or Check could show up as a result that differs from
// want.
TEST(Check, ReadsAndMarksOnEightThreadsAtOnce) {
  const Practical p = practicalOf(readFixture("practical_marked.json"));
  const std::string text = readFixture("answer_marked.json");
  const PracticalCheck want = Check(p, answerOf(p, text));
  // One counter per thread, so no two threads write the same element. The elements are ints
  // because neighbours in a vector<bool> share storage and would race.
  std::vector<int> same(8, 0);
  {
    // A jthread joins when destroyed, so leaving this block waits for all eight before the
    // counters are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          const ReadAnswer r = ParseAnswer(p, text);
          // Mismatches are only counted here and asserted after the join, where the test's own
          // thread reports them.
          if (!r.Problem && Check(p, r.Answer) == want) ++same[t];
        }
      });
    }
  }
  for (int n : same) EXPECT_EQ(n, 50);
}

}  // namespace
}  // namespace velkora::qbank
