/*
 * Feeds answer texts to ParseAnswer and compares the first problem, the answer kept beside it, its
 * emptiness and its JSON with what is expected. Three practicals, each built once and shared,
 * cover the shapes an answer can meet: one with a table, a point graph and three steps, one with a
 * bar chart alone, and one with nothing to fill in. Results and sheets are matched to steps by
 * position, so the texts carry null for the steps before the one they answer. Limits are tried in
 * pairs, the largest size that passes and the smallest that fails.
 */
#include "qbank/answer.h"

#include <gtest/gtest.h>

#include <string>

#include "qbank/testdata.h"

namespace velkora::qbank {
namespace {

using namespace practical;

// Expected when the value itself cannot be read: broken syntax, an unknown key, a wrong type, a
// null point or coordinate, a number too large for a double, or row values nested thousands deep.
constexpr std::string_view kJSON =
    "a practical's answer must be its table, graph, steps and precautions as JSON";
// Expected when a first value was read whole but something other than white space follows it, as
// in {} {}.
constexpr std::string_view kOne = "a practical's answer is one JSON object";

// A table of 2 rows × 2 columns, an x–y graph, a text, an sql and a sheet step.
const Practical& xy() {
  // Built on the first call and kept for the whole run, so the cases can hold its address. Step 2
  // is the SQL step and step 3 the sheet step, so a valid results entry sits at index 1 and a
  // valid sheets entry at index 2. The sheet is 1 × 1 and takes a single cell.
  static const Practical p = practicalOf(R"({
    "table": {"columns": ["a", "b"], "rows": [["", ""], ["", ""]], "expected": [[1, 2], [3, 4]], "marks": 2},
    "graph": {"prompt": "p", "x": {"label": "l"}, "y": {"label": "t"}, "points": [{"x": 0, "y": 0}], "marks": 1},
    "steps": [{"prompt": "a", "kind": "text"},
              {"prompt": "b", "kind": "sql", "sql": {"order": "any", "columns": "any", "expected": {"columns": ["x"], "rows": [[1]]}}},
              {"prompt": "c", "kind": "sheet", "sheet": {"columns": 1, "rows": 1, "targets": [{"cell": "A1", "value": 1}]}}]})");
  return p;
}

// A bar chart of two categories with no table and no steps. It takes up to two typed values, and a
// third is one too many.
const Practical& chart() {
  static const Practical p = practicalOf(R"({
    "graph": {"kind": "bar", "prompt": "p", "categories": ["a", "b"], "values": [1, 2], "marks": 1}})");
  return p;
}

// Has no table, graph or steps, so a table row or a graph object is refused, while an empty table
// or a null graph passes as nothing answered.
const Practical& bare() {
  static const Practical p = practicalOf(R"({"aim": "nothing to fill in"})");
  return p;
}

// Repeats the whole of s, not one byte. With a two-byte character, n copies are n characters in 2n
// bytes, which shows that a limit counts characters: 200 of them fit in a cell although they take
// 400 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// n one-value rows: [1],[1],...
std::string rowsOf(std::size_t n) {
  // The comma goes before each row but the first, so the result can be pasted between the brackets
  // of a rows array: rowsOf(2) gives [1],[1].
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",[1]" : "[1]";
  return out;
}

// Gives the problem as text, with the empty string for none, so a case that should pass and one
// that should fail are compared in the same way.
std::string problem(const Practical& p, std::string_view text) {
  const ReadAnswer r = ParseAnswer(p, text);
  return r.Problem ? r.Problem->Text() : "";
}

// Holds a pointer to one of the static practicals above, which outlive the table of cases.
struct Case {
  std::string name;
  const Practical* p;
  std::string text;
  std::string want;  // the problem; empty when the answer is fit to mark
};

// Each text is read on its own and its first problem compared. Where a text has two faults, the
// case fixes which one is told: {"x": 1} {} has both an unknown key and a trailing object, and the
// key's message is the one expected.
TEST(ParseAnswer, ProblemsInOrder) {
  const std::string ae = "\u00e9";  // two bytes, one character
  // Left open after the hundredth point, so that one case closes it with ]}} and another first
  // adds point 101. The std::string around the point is needed because two string literals cannot
  // be joined with +.
  const std::string points100 = [] {
    std::string s = R"({"graph": {"points": [)";
    for (int i = 0; i < 100; ++i) s += (i ? "," : "") + std::string(R"({"x": 1, "y": 2})");
    return s;
  }();
  // The 37 taken off the size cases is the JSON around the cell: 31 characters before it and 6
  // after. So 19963 two-byte characters make a text of exactly 20000 characters, though nearly
  // 40000 bytes. The text nested 6000 deep is balanced and about 12000 characters long, so its
  // depth and not its length is what gets refused. A single array as a row value, by contrast, is
  // read and then refused with a message naming its step, row and column.
  const std::vector<Case> cases = {
      {"spaces", &xy(), std::string(30000, ' '), ""},
      {"other white space", &xy(), "\n\t \u00a0\u3000", ""},
      {"null", &xy(), " null ", ""},
      {"empty object", &xy(), "{}", ""},
      {"capital key", &xy(), R"({"Table": [["1"]], "STEPS": ["x"]})", ""},
      {"unknown key", &xy(), R"({"notes": "x"})", std::string(kJSON)},
      {"unknown graph key", &xy(), R"({"graph": {"colour": "red"}})", std::string(kJSON)},
      {"third point key", &xy(), R"({"graph": {"points": [{"x": 1, "y": 2, "z": 3}]}})",
       std::string(kJSON)},
      {"unknown result key", &xy(), R"({"results": [null, {"columns": [], "extra": 1}]})",
       std::string(kJSON)},
      {"null point", &xy(), R"({"graph": {"points": [null]}})", std::string(kJSON)},
      {"null coordinate", &xy(), R"({"graph": {"points": [{"x": null, "y": 0}]}})",
       std::string(kJSON)},
      {"cell as a number", &xy(), R"({"table": [[5]]})", std::string(kJSON)},
      {"not JSON", &xy(), "{table", std::string(kJSON)},
      {"a list", &xy(), "[]", std::string(kJSON)},
      {"too large a number", &xy(), R"({"graph": {"points": [{"x": 1e400, "y": 0}]}})",
       std::string(kJSON)},
      {"invalid byte", &xy(), "{\"steps\": [\"\xff\"]}", std::string(kJSON)},
      {"row value nested 10000 deep, unclosed", &xy(),
       R"({"results": [null, {"rows": [[)" + std::string(10000, '['), std::string(kJSON)},
      {"row value nested 6000 deep", &xy(),
       R"({"results": [null, {"rows": [[)" + std::string(6000, '[') + std::string(6000, ']') +
           "]]}]}",
       std::string(kJSON)},
      {"trailing object", &xy(), "{} {}", std::string(kOne)},
      {"trailing word", &xy(), "{\"steps\": []} x", std::string(kOne)},
      {"trailing after null", &xy(), "null null", std::string(kOne)},
      {"unknown key before trailing", &xy(), R"({"x": 1} {})", std::string(kJSON)},
      {"20000 characters", &xy(),
       R"({"results": [null, {"rows": [[")" + repeat(ae, 20000 - 37) + R"("]]}]})",
       "step 2's rows has 1 to 12 columns"},  // within the size, so the rows are looked at
      {"20001 characters", &xy(),
       R"({"results": [null, {"rows": [[")" + repeat(ae, 20001 - 37) + R"("]]}]})",
       "a practical's answer is at most 20000 characters"},
      {"empty table, no table", &bare(), R"({"table": []})", ""},
      {"a row, no table", &bare(), R"({"table": [[]]})", "this practical has no table to fill in"},
      {"rows", &xy(), R"({"table": [[], [], []]})", "the table has 2 rows"},
      {"cells", &xy(), R"({"table": [[], ["", "", ""]]})",
       "table row 2 has more cells than the table has columns"},
      {"cell 200", &xy(), R"({"table": [[")" + repeat(ae, 200) + R"("]]})", ""},
      {"cell 201", &xy(), R"({"table": [[], ["", ")" + repeat("a", 201) + R"("]]})",
       "table row 2 has a cell longer than 200 characters"},
      {"steps", &xy(), R"({"steps": ["", "", "", ""]})", "the practical has 3 steps"},
      {"step 2000", &xy(), R"({"steps": [")" + repeat(ae, 2000) + R"("]})", ""},
      {"step 2001", &xy(), R"({"steps": ["", ")" + repeat("a", 2001) + R"("]})",
       "the answer to step 2 is longer than 2000 characters"},
      {"results too many", &xy(), R"({"results": [null, null, null, null]})",
       "the practical has 3 steps"},
      {"sheets too many", &xy(), R"({"sheets": [null, null, null, null]})",
       "the practical has 3 steps"},
      {"results null on a text step", &xy(), R"({"results": [null]})", ""},
      {"results object on a text step", &xy(), R"({"results": [{}]})",
       "step 1 is not an SQL step, so it has no rows"},
      {"results on the sql step", &xy(),
       R"({"results": [null, {"columns": ["x"], "rows": [[1]]}]})", ""},
      {"51 result rows", &xy(),
       R"({"results": [null, {"columns": ["x"], "rows": [)" + rowsOf(51) + "]}]}", ""},
      {"52 result rows", &xy(),
       R"({"results": [null, {"columns": ["x"], "rows": [)" + rowsOf(52) + "]}]}",
       "step 2's rows has 52 rows; at most 51"},
      {"an array as a row value", &xy(),
       R"({"results": [null, {"columns": ["x"], "rows": [[[1]]]}]})",
       "step 2's rows, row 1, column 1 is a number, a text or null"},
      {"sheets on a non-sheet step", &xy(), R"({"sheets": [null, {"A1": "1"}]})",
       "step 2 is not a sheet step, so it has no cells"},
      {"sheets on the sheet step", &xy(), R"({"sheets": [null, null, {"A1": "=1"}]})", ""},
      {"sheet cell as a number", &xy(), R"({"sheets": [null, null, {"A1": 1}]})",
       std::string(kJSON)},
      {"precautions 5000", &xy(), R"({"precautions": ")" + repeat("a", 5000) + R"("})", ""},
      {"precautions 5001", &xy(), R"({"precautions": ")" + repeat("a", 5001) + R"("})",
       "the precautions are longer than 5000 characters"},
      {"graph, no graph", &bare(), R"({"graph": {}})", "this practical has no graph to plot"},
      {"null graph, no graph", &bare(), R"({"graph": null})", ""},
      {"chart values", &chart(), R"({"graph": {"values": ["1"]}})", ""},
      {"chart value too many", &chart(), R"({"graph": {"values": ["1", "2", "3"]}})",
       "the chart has 2 categories"},
      {"chart x_axis space", &chart(), R"({"graph": {"x_axis": " "}})",
       "a chart is answered with a value for each category, not points or axes"},
      {"chart points", &chart(), R"({"graph": {"points": [{"x": 1, "y": 1}]}})",
       "a chart is answered with a value for each category, not points or axes"},
      {"chart value 61", &chart(), R"({"graph": {"values": ["", ")" + repeat("1", 61) + R"("]}})",
       "value 2 is longer than 60 characters"},
      {"x-y with values", &xy(), R"({"graph": {"values": ["1"]}})",
       "this graph is plotted with points, not values"},
      {"100 points", &xy(), points100 + "]}}", ""},
      {"101 points", &xy(), points100 + R"(, {"x": 0, "y": 0}]}})", "plot at most 100 points"},
      {"axis 80", &xy(), R"({"graph": {"x_axis": ")" + repeat(ae, 80) + R"("}})", ""},
      {"axis 81", &xy(), R"({"graph": {"y_axis": ")" + repeat("a", 81) + R"("}})",
       "an axis is named by one of the quantities offered"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide those after it; the name tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(problem(*c.p, c.text), c.want) << c.name;
}

// One text touches each member of the answer, with mixed-case keys, a duplicate key, nulls, and a
// sheet that breaks its size.
TEST(ParseAnswer, ReadsEveryMember) {
  // The answer has two tables under keys that differ in case, and two sheet keys, a1 and A1, which
  // must stay apart because cell names are data and not member names.
  const ReadAnswer r = ParseAnswer(xy(), R"({
    "table": [["1", null], ["2"]], "TABLE": [["3"]],
    "graph": {"X_Axis": "l", "y_axis": "t", "points": [{"X": 0.5, "y": -1}]},
    "steps": ["a", null], "precautions": null,
    "results": [null, {"Columns": ["x", "y", "z", "w"], "rows": [[1, "a", null, 2.5]]}],
    "sheets": [null, null, {"a1": "=1", "A1": "2"}]})");
  // The 1 × 1 sheet cannot hold two cells, but what was read is kept beside
  // the problem.
  ASSERT_TRUE(r.Problem);
  // Two cells were given for a 1 × 1 sheet. Index 2 of sheets is step 3 in the message, which
  // counts from 1.
  EXPECT_EQ(r.Problem->Text(), "step 3's sheet has 1 cells");
  const PracticalAnswer& a = r.Answer;
  // The second table replaces the first whole and is not merged with it; otherwise the row holding
  // "2" would still be there.
  EXPECT_EQ(a.Table, (List<List<std::string>>{{"3"}}));  // the later duplicate wins
  ASSERT_TRUE(a.Graph);
  EXPECT_EQ(a.Graph->XAxis, "l");
  // The point's key was written as a capital X, so case is ignored inside points as well.
  EXPECT_EQ(a.Graph->Points, (List<Point>{{0.5, -1}}));
  EXPECT_EQ(a.Steps, (List<std::string>{"a", ""}));  // null is the empty text
  // Stops the test here if the size is wrong, since the lines below index into the list.
  ASSERT_EQ(a.Results.size(), 2u);
  // A null entry stays as an absent result, which keeps the SQL step's rows at index 1.
  EXPECT_FALSE(a.Results[0]);
  // The null in [1, "a", null, 2.5] is a value of its own and keeps its place, so four values
  // remain.
  EXPECT_EQ(a.Results[1]->Rows[0].size(), 4u);
  // Cell names are exact keys.
  EXPECT_EQ(*a.Sheets[2], (CellMap{{"A1", "2"}, {"a1", "=1"}}));
  // Written back with its empty members left out, it reads the same.
  const std::string written = ToJSON(a);
  // Precautions were read from null as the empty text, so the key is not written.
  EXPECT_EQ(written.find("precautions"), std::string::npos);
  // Compares the answers alone: the sheet still holds two cells, so the second read meets the same
  // problem.
  EXPECT_EQ(ParseAnswer(xy(), written).Answer, a);
  EXPECT_EQ(ToJSON(PracticalAnswer{}), "{}");
}

// Covers two kinds of failure. Four answers to three steps are well-formed and are all kept, while
// an unknown key breaks the read itself and what came before it is kept.
TEST(ParseAnswer, KeepsWhatWasReadBesideTheProblem) {
  const ReadAnswer r = ParseAnswer(xy(), R"({"steps": ["a", "b", "c", "d"]})");
  ASSERT_TRUE(r.Problem);
  EXPECT_EQ(r.Answer.Steps.size(), 4u);
  // The precautions stand before the unknown key; the order matters to what this case shows.
  const ReadAnswer partial = ParseAnswer(xy(), R"({"precautions": "p", "notes": 1})");
  ASSERT_TRUE(partial.Problem);
  EXPECT_EQ(partial.Answer.Precautions, "p");
}

// Texts are parsed first and then given to Empty, so a case must also be fit to mark.
TEST(ParseAnswer, EmptyAnswers) {
  struct EmptyCase {
    std::string text;
    bool empty;
  };
  // A result counts as answered as soon as it is there, even with one blank column name and no
  // rows, whereas a sheet whose one cell is a space is still empty. A point at 0, 0 counts too,
  // since its presence matters and not its numbers.
  const std::vector<EmptyCase> cases = {
      {"{}", true},
      {R"({"table": [["  ", ""]], "steps": [" "], "precautions": "\t"})", true},
      {R"({"table": [["", "x"]]})", false},
      {R"({"steps": ["", "x"]})", false},
      {R"({"results": [null, {"columns": [""]}]})", false},
      {R"({"results": [null]})", true},
      {R"({"sheets": [null, null, {"A1": " "}]})", true},
      {R"({"sheets": [null, null, {"A1": "1"}]})", false},
      {R"({"graph": {}})", true},
      {R"({"graph": {"x_axis": " "}})", false},
      {R"({"graph": {"y_axis": "t"}})", false},
      {R"({"graph": {"points": [{"x": 0, "y": 0}]}})", false},
      {R"({"precautions": " p "})", false},
  };
  for (const EmptyCase& c : cases) {
    const ReadAnswer r = ParseAnswer(xy(), c.text);
    // The message is built only when the assertion fails, so Problem is dereferenced only when it
    // is set.
    ASSERT_FALSE(r.Problem) << c.text << ": " << r.Problem->Text();
    EXPECT_EQ(Empty(r.Answer), c.empty) << c.text;
  }
  // Built by hand because the practical used above has a point graph, for which ParseAnswer
  // refuses chart values.
  GraphAnswer values;
  values.Values = {" ", ""};
  // The graph is present here, yet the answer is empty: a graph that holds nothing but blank
  // values does not count.
  EXPECT_TRUE(Empty(PracticalAnswer{.Graph = values}));
  values.Values = {" ", "1"};
  EXPECT_FALSE(Empty(PracticalAnswer{.Graph = values}));
}

}  // namespace
}  // namespace velkora::qbank
