/*
 * Tests the graph paper checks by editing the stored fixture and comparing the message that comes
 * out, where an empty string means a pass. The fixture has x from 0 to 10 and one graph, "y =
 * x/2", a line drawn from column 1 at x = 0, 2 and 4. Each case is arranged so that the checks
 * before the one under test still pass, or sets two faults on purpose to fix which is reported
 * first. Only the last test calls normalise directly.
 */
#include "labs/graph_paper.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

const char* const kWorth = "a graph paper lab's small squares must be worth more than 0";
const char* const kLength =
    "a graph paper lab's axes must each be a whole number of small squares long, 10 to 200";

// With no graphs left, validation ends after the levels, so a case can change the y-axis or drop
// the table without touching the expected points.
void noGraphs(Practical& p) {
  p.Lab->GraphPaper->Graphs.Reset();
}

TEST(GraphPaperLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("graph_paper")), "");
}

TEST(GraphPaperLab, NeedsAnXYGraph) {
  const std::string needs =
      "a graph paper lab needs the practical's x–y graph: its plotted points are what it draws";
  const LabCase cases[] = {
      {"no graph", [](Practical& p) { p.Graph.reset(); }, needs},
      {"bar chart", [](Practical& p) { p.Graph->Kind = "bar"; }, needs},
      {"pie chart", [](Practical& p) { p.Graph->Kind = "pie"; }, needs},
  };
  expectLabCases("graph_paper", cases);
}

// The limits are tested from both sides: 200 squares pass and 201 fail, 10 pass and 8 fail. An
// error in the worth of a square is told apart from one in the length.
TEST(GraphPaperLab, AxesAreWholeSmallSquares) {
  const LabCase cases[] = {
      // x from 0 to 10: 0.1 is 100 squares, 0.3 is 33.3.
      {"x 0.3", [](Practical& p) { p.Lab->GraphPaper->SmallX = 0.3; }, kLength},
      {"x 0.05 is 200", [](Practical& p) { p.Lab->GraphPaper->SmallX = 0.05; }, ""},
      {"x 0.04 is 250", [](Practical& p) { p.Lab->GraphPaper->SmallX = 0.04; }, kLength},
      {"x 1 is 10", [](Practical& p) { p.Lab->GraphPaper->SmallX = 1; }, ""},
      {"x -2 to 2 with 0.5 is 8",
       [](Practical& p) {
         // The range of 4 is a whole number of squares, 8, so this fails for being under 10 and
         // not for being uneven.
         p.Graph->X.Min = -2;
         p.Graph->X.Max = 2;
         p.Lab->GraphPaper->SmallX = 0.5;
       },
       kLength},
      {"y 0 to 200 with 1",
       [](Practical& p) {
         noGraphs(p);
         p.Graph->Y.Max = 200;
         p.Lab->GraphPaper->SmallY = 1;
         // Replaces the fixture's levels with one that lies on a line of the new axis, since this
         // case has to pass the level check as well.
         p.Lab->GraphPaper->Levels = {2};
       },
       ""},
      {"y 0 to 201 with 1",
       [](Practical& p) {
         noGraphs(p);
         // The levels can stay as they are, because the axis is refused before they are read.
         p.Graph->Y.Max = 201;
         p.Lab->GraphPaper->SmallY = 1;
       },
       kLength},
      {"x worth 0", [](Practical& p) { p.Lab->GraphPaper->SmallX = 0; }, kWorth},
      {"x worth negative", [](Practical& p) { p.Lab->GraphPaper->SmallX = -0.1; }, kWorth},
      {"x worth NaN",
       [](Practical& p) { p.Lab->GraphPaper->SmallX = std::numeric_limits<double>::quiet_NaN(); },
       kWorth},
      {"y worth infinite",
       [](Practical& p) { p.Lab->GraphPaper->SmallY = std::numeric_limits<double>::infinity(); },
       kWorth},
      // The worth is checked before the length, axis by axis.
      {"x worth 0 on a bad axis",
       [](Practical& p) {
         // 3.33 at the fixture's 0.1 would be 33.3 squares, a fault of its own, but the worth of 0
         // must be reported.
         p.Graph->X.Max = 3.33;
         p.Lab->GraphPaper->SmallX = 0;
       },
       kWorth},
  };
  expectLabCases("graph_paper", cases);
}

TEST(GraphPaperLab, Levels) {
  const std::string level2 =
      "graph paper lab, level 2: it must be on the y-axis, on a line of the paper, and not given "
      "twice";
  // A y-axis from −5 to 5 in squares of 0.5, 20 squares long. Starting below 0 shows that the
  // lines are counted from the bottom of the axis.
  auto axis = [](Practical& p) {
    noGraphs(p);
    p.Graph->Y.Min = -5;
    p.Graph->Y.Max = 5;
    p.Lab->GraphPaper->SmallY = 0.5;
  };
  const LabCase cases[] = {
      {"2.5 on a line",
       [&](Practical& p) {
         axis(p);
         // 2.5 is 7.5 above the bottom, which is 15 squares.
         p.Lab->GraphPaper->Levels = {0, 2.5};
       },
       ""},
      {"2.3 off the lines",
       [&](Practical& p) {
         axis(p);
         // 7.3 above the bottom is 14.6 squares, between two lines.
         p.Lab->GraphPaper->Levels = {0, 2.3};
       },
       level2},
      {"6 off the axis",
       [&](Practical& p) {
         axis(p);
         p.Lab->GraphPaper->Levels = {0, 6};
       },
       level2},
      {"-5 and 5 at the ends",
       [&](Practical& p) {
         axis(p);
         // Both ends of the axis count as on it.
         p.Lab->GraphPaper->Levels = {-5, 5};
       },
       ""},
      {"2.5 twice",
       [&](Practical& p) {
         axis(p);
         // The first 2.5 is accepted and the repeat is blamed, hence level 2 in the message.
         p.Lab->GraphPaper->Levels = {2.5, 2.5};
       },
       level2},
      {"NaN",
       [&](Practical& p) {
         axis(p);
         p.Lab->GraphPaper->Levels = {1, std::numeric_limits<double>::quiet_NaN()};
       },
       level2},
      {"seven levels",
       [&](Practical& p) {
         axis(p);
         // All seven are on lines and differ, so the limit of 6 is the only thing that can refuse
         // them.
         p.Lab->GraphPaper->Levels = {0, 0.5, 1, 1.5, 2, 2.5, 3};
       },
       "a graph paper lab gives at most 6 levels"},
  };
  expectLabCases("graph_paper", cases);
}

TEST(GraphPaperLab, WithoutGraphsNoTableIsNeeded) {
  const LabCase cases[] = {
      {"no graphs, no table",
       [](Practical& p) {
         noGraphs(p);
         p.Table.reset();
       },
       ""},
      {"graphs, no table", [](Practical& p) { p.Table.reset(); },
       "a graph paper lab's graphs are drawn from the practical's table, and it has none"},
      {"graphs, no rows", [](Practical& p) { p.Table->Rows = List<List<std::string>>::Empty(); },
       "a graph paper lab's graphs are drawn from the practical's table, and it has none"},
      {"five graphs",
       [](Practical& p) {
         // The copies repeat the label and column of the first graph, but the number of graphs is
         // checked before either.
         auto& g = p.Lab->GraphPaper->Graphs;
         while (g.size() < 5) g.push_back(g.front());
       },
       "a graph paper lab draws at most 4 graphs"},
  };
  expectLabCases("graph_paper", cases);
}

// A word in the x column is an error, unlike a word in a graph's own column, which just gives no
// point.
TEST(GraphPaperLab, XIsGivenInTheFirstColumn) {
  const LabCase cases[] = {
      {"first column text", [](Practical& p) { p.Table->Columns[0].Kind = "text"; },
       "a graph paper lab's table holds x in its first column, as numbers"},
      {"x empty", [](Practical& p) { p.Table->Rows[1][0].clear(); },
       "graph paper lab, table row 2: the value of x must be given"},
      {"x a word", [](Practical& p) { p.Table->Rows[2][0] = "four"; },
       "graph paper lab, table row 3: the value of x must be given"},
  };
  expectLabCases("graph_paper", cases);
}

// A second graph in a third column; the fixture's table gains the column.
void secondGraph(Practical& p, std::string label, std::int64_t column, std::string join) {
  // The new column is index 2 whatever the column argument says, so a case can ask for a wrong one
  // while the table stays well formed.
  p.Table->Columns.push_back(Column{.Heading = "z"});
  p.Table->Rows[0].push_back("1");
  p.Table->Rows[1].push_back("2");
  p.Table->Rows[2].push_back("3");
  p.Lab->GraphPaper->Graphs.push_back(PaperGraph{.Label = label, .Column = column, .Join = join});
  // These go after the fixture's three points and so become expected points 4 to 6, at the x of
  // the table's rows.
  p.Graph->Points.push_back(Point{.X = 0, .Y = 1});
  p.Graph->Points.push_back(Point{.X = 2, .Y = 2});
  p.Graph->Points.push_back(Point{.X = 4, .Y = 3});
}

TEST(GraphPaperLab, EachGraph) {
  // With the added column the table has three, so a graph may use 1 or 2. Column 0 is x itself and
  // column 1 already belongs to the first graph.
  const std::string afterX =
      "graph paper lab, graph 2: its column must be a column of the table after x (1 to 2), not "
      "another graph's";
  const std::string label =
      "graph paper lab, graph 2: its label must be 1 to 60 characters and not another graph's";
  // The faulty cases leave the points and values in agreement, so what is refused is the label,
  // join or column. The huge column shows that the range is tested before the number is used as an
  // index.
  const LabCase cases[] = {
      {"second graph", [](Practical& p) { secondGraph(p, "z", 2, "curve"); }, ""},
      {"same label", [](Practical& p) { secondGraph(p, "y = x/2", 2, "curve"); }, label},
      {"empty label", [](Practical& p) { secondGraph(p, "", 2, "curve"); }, label},
      {"61 characters", [](Practical& p) { secondGraph(p, std::string(61, 'z'), 2, "curve"); },
       label},
      {"60 characters", [](Practical& p) { secondGraph(p, std::string(60, 'z'), 2, "curve"); }, ""},
      {"join dashed", [](Practical& p) { secondGraph(p, "z", 2, "dashed"); },
       "graph paper lab, graph 2: its points are joined by a curve or a line"},
      {"column 0", [](Practical& p) { secondGraph(p, "z", 0, "curve"); }, afterX},
      {"column 3", [](Practical& p) { secondGraph(p, "z", 3, "curve"); }, afterX},
      {"column of graph 1", [](Practical& p) { secondGraph(p, "z", 1, "curve"); }, afterX},
      {"column huge",
       [](Practical& p) { secondGraph(p, "z", std::numeric_limits<std::int64_t>::max(), "line"); },
       afterX},
      {"text column",
       [](Practical& p) {
         secondGraph(p, "z", 2, "curve");
         // Column 2 is in range and free, so the case reaches the check on the column's kind.
         p.Table->Columns[2].Kind = "text";
       },
       "graph paper lab, graph 2: its column holds numbers"},
  };
  expectLabCases("graph_paper", cases);
}

TEST(GraphPaperLab, ValuesFromGivenAndExpectedCells) {
  const std::string curveOfTwo =
      "graph paper lab, graph 1: the table gives it 2 values, and a curve needs 3";
  const LabCase cases[] = {
      {"line of two",
       [](Practical& p) {
         // The empty cell has no expected number, so the line keeps two values, the fewest it may
         // have. The expected point at x = 4 is dropped to match.
         p.Table->Rows[2][1] = "";
         p.Graph->Points.pop_back();
       },
       ""},
      {"curve of two",
       [](Practical& p) {
         // The expected points are left at three: too few values for a curve is reported before
         // the totals are compared.
         p.Lab->GraphPaper->Graphs[0].Join = "curve";
         p.Table->Rows[2][1] = "";
       },
       curveOfTwo},
      // A word in a graph's cell gives no point and no error.
      {"a word is no point",
       [](Practical& p) {
         p.Table->Rows[2][1] = "two";
         p.Graph->Points.pop_back();
       },
       ""},
      // An empty cell with an expected number gives a point.
      {"expected number",
       [](Practical& p) {
         p.Table->Rows[2][1] = "";
         // The 2 stands in the last row, where x is 4, so it supplies the point (4, 2) that the
         // empty cell would otherwise lose.
         p.Table->Expected = {{std::nullopt, std::nullopt},
                              {std::nullopt, std::nullopt},
                              {std::nullopt, Expect{.Number = 2}}};
       },
       ""},
      {"expected text is no point",
       [](Practical& p) {
         p.Table->Rows[2][1] = "";
         // An expected text gives no number even when it reads "2". The line still has its two
         // values, so the failure shows up in the totals.
         p.Table->Expected = {{std::nullopt, std::nullopt},
                              {std::nullopt, std::nullopt},
                              {std::nullopt, Expect{.Text = {"2"}}}};
       },
       "graph paper lab: its graphs' values in the table are 2 points, and the graph expects 3"},
      {"one point too many expected",
       [](Practical& p) { p.Graph->Points.push_back(Point{.X = 6, .Y = 3}); },
       "graph paper lab: its graphs' values in the table are 3 points, and the graph expects 4"},
  };
  expectLabCases("graph_paper", cases);
}

TEST(GraphPaperLab, ExpectedPointsMatchTheTableOnceEach) {
  const LabCase cases[] = {
      {"any order",
       [](Practical& p) {
         secondGraph(p, "z", 2, "curve");
         // Mixes the two graphs' points as well as turning their order round, so the matching
         // cannot rely on either.
         std::reverse(p.Graph->Points.begin(), p.Graph->Points.end());
       },
       ""},
      {"y off by 1e-8",
       [](Practical& p) {
         secondGraph(p, "z", 2, "curve");
         // Points[4] is the second graph's (2, 2). The shift is ten times the tolerance of 1e-9,
         // and no other table value is close enough to take its place.
         p.Graph->Points[4].Y = 2 + 1e-8;
       },
       "graph paper lab: expected point 5, (2, 2.00000001), is not a value of any of its graphs in "
       "the table"},
      {"within 1e-9", [](Practical& p) { p.Graph->Points[1].X = 2 + 0.5e-9; }, ""},
      // Duplicates must appear as often on both sides.
      {"a point twice", [](Practical& p) { p.Graph->Points[2] = p.Graph->Points[1]; },
       "graph paper lab: expected point 3, (2, 1), is not a value of any of its graphs in the "
       "table"},
  };
  // The repeated point keeps the total at three, so the count check passes. Its first copy uses up
  // the table's only (2, 1), and the second finds nothing left to match.
  expectLabCases("graph_paper", cases);
}

TEST(GraphPaperLab, NormaliseTrimsLabels) {
  std::optional<GraphPaperLab> none;
  // Absent settings must stay absent and not be created by the call.
  normalise(none);
  EXPECT_FALSE(none);
  std::optional<GraphPaperLab> s = GraphPaperLab{
      .Graphs = {PaperGraph{.Label = " \t y = sin x \n"}, PaperGraph{.Label = "a  b"}}};
  normalise(s);
  EXPECT_EQ(s->Graphs[0].Label, "y = sin x");
  // Only the ends are trimmed; the two spaces inside the label stay.
  EXPECT_EQ(s->Graphs[1].Label, "a  b");
}

}  // namespace
}  // namespace velkora::labs
