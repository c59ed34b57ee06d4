/*
 * Builds one practical that passes, breaks it in one or two places per case, and compares the
 * validator's first message with the exact text wanted, where an empty string means a pass. The
 * tables of cases cover limits on both sides, the order of checks across parts, and the order
 * inside each part. Smaller tests then call the screen, results table, number reader and cell
 * comparison directly, and read a practical from JSON. The last test gathers the cases of all the
 * tables and validates them from eight threads at once. The fixtures depend on each other's
 * values, so a change to the sound practical can change which fault a case meets first.
 */
#include "qbank/practical_validate.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qbank/practical_cell.h"
#include "qbank/practical_normalise.h"

namespace velkora::qbank {

using namespace practical;
namespace {

// A dataset and an SQL task that pass their own checks, for fixtures whose
// problem lies elsewhere.
Dataset oneTable() {
  // The table has a single integer key column and a single row holding 1, the same row that
  // oneTask expects as its result.
  return Dataset{.Tables = {DataTable{.Name = "runs",
                                      .Columns = {DataColumn{.Name = "id", .Type = "integer", .Key = true}},
                                      .Rows = {List<Any>{Any::Number(1)}}}}};
}
SQLTask oneTask() {
  // Expects one column id with one row holding 1, which is what oneTable contains. Use the two
  // together, because an sql step is checked against the practical's dataset.
  return SQLTask{.Order = "any",
                 .Columns = "ordered",
                 .Expected = SQLRows{.Columns = {"id"}, .Rows = {List<Any>{Any::Number(1)}}}};
}

// NaN compares false with every number, so it gets past a check written as "below the low end or
// above the high end". The cases use it to show that ranges and tolerances refuse it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Repeats whole pieces rather than bytes. With "é" as the piece, 2000 copies are 2000 characters
// but 4000 bytes, which tells a limit in characters from a limit in bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Makes a text of n letters; the validators' function of the same name measures one instead. One
// byte per letter means that length in bytes and in characters agree.
std::string chars(std::size_t n) {
  return std::string(n, 'a');
}

// The name part is 16 hexadecimal digits four times over, 64 in all. Cases that need a bad key
// change one thing in it, such as upper-case digits, a leading space or the ending.
const std::string kKey = "qbank/" + repeat("0123456789abcdef", 4) + ".png";

// An expected value with a number and an empty text list, the form that number and bit columns
// accept.
std::optional<Expect> num(double d) {
  return Expect{.Number = d, .Text = {}};
}
// An expected value with texts and no number, the form that a text column accepts. On a number or
// bit column it is a fault, which several cases use.
std::optional<Expect> texts(List<std::string> t) {
  return Expect{.Number = std::nullopt, .Text = std::move(t)};
}

// Every copy is identical, which suits count limits. As accepted answers the copies would also be
// duplicates, so there the count has to be tested before repetition for the message to name the
// count.
List<std::string> many(std::size_t n, const std::string& text) {
  return List<std::string>(std::vector<std::string>(n, text));
}

// A sound practical that uses every part this validator checks itself: each
// case below changes one or two things in it.
Practical sound() {
  Practical p;
  p.Aim = "Find g with a simple pendulum";
  // The first item carries a picture, its description and a label; the second has just a name.
  // Cases can then break a picture's rules on item 1 and add picture members without a picture to
  // item 2.
  p.Apparatus = {
      Apparatus{.Name = "Pendulum bob",
                .ImageKey = kKey,
                .ImageAlt = "a bob on a thread",
                .Labels = {Label{.Text = "thread", .X = 10, .Y = 20}}},
      Apparatus{.Name = "Stop-watch"},
  };
  p.Procedure = {"Set the length", "Time twenty swings"};
  ObservationTable t;
  // Columns 0 and 1 hold numbers, column 2 text matched without regard to case, and column 3 a
  // bit. Only T has a tolerance and only l and T have units. Cases reach the columns by these
  // indexes.
  t.Columns = {
      Column{.Heading = "l", .Unit = "cm"},
      Column{.Heading = "T", .Unit = "s", .Tolerance = 0.1},
      Column{.Heading = "flame", .Kind = "text", .Match = "ignore_case"},
      Column{.Heading = "lit", .Kind = "bit"},
  };
  // Row 1 gives l alone, so its other three cells can expect values. Row 2 gives l and the bit,
  // and leaves T and flame open with nothing expected, so these two are free cells.
  t.Rows = {{"50", "", "", ""}, {"100", "", "", "0"}};
  // Three cells expect a value, all in row 1, so the table must carry marks. The second row of
  // nulls is needed because the grid must have the table's own shape.
  t.Expected = {{std::nullopt, num(2.5), texts({"FA"}), num(1)},
                {std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  t.Marks = 3;
  p.Table = t;
  GraphTask g;
  g.Prompt = "Plot T against l";
  g.X = Axis{.Label = "l", .Unit = "cm", .Min = 0, .Max = 100};
  g.Y = Axis{.Label = "T", .Unit = "s", .Min = 0, .Max = 5};
  g.Points = {Point{.X = 50, .Y = 1.4}, Point{.X = 100, .Y = 2}};
  g.ToleranceX = 1;
  g.ToleranceY = 0.1;
  g.Marks = 2;
  // A list that is present but empty. The sound practical passes with it although the axes are not
  // chosen, so an empty list does not count as quantities offered.
  g.Quantities = List<std::string>::Empty();
  p.Graph = g;
  // Steps 1 to 3 are a number step with an answer, a text step with accepted answers, and a text
  // step that a person marks. A step that a case appends is therefore step 4 in the messages.
  p.Steps = {
      Step{.Prompt = "What is g?",
           .Kind = "number",
           .Unit = "m s⁻²",
           .Answer = 9.8,
           .Tolerance = 0.2,
           .Marks = 2},
      Step{.Prompt = "Name the flame",
           .Kind = "text",
           .Accept = {"FA"},
           .Match = "exact",
           .Marks = 1},
      Step{.Prompt = "Explain the method", .Kind = "text"},
  };
  p.Precautions = {"avoid parallax"};
  Run run;
  run.Intro = "One run of the experiment";
  // Frame 1 has a picture with a reading placed on it; frame 2 has just a screen and an unplaced
  // reading. Cases choose the frame by which of the two sets of rules they test.
  run.Frames = {
      RunFrame{
          .ImageKey = kKey,
          .ImageAlt = "the bob swinging",
          .Caption = "Timing the swings",
          .Readings = {Reading{.Label = "time", .Value = "25.0", .Unit = "s", .X = 50, .Y = 50}}},
      RunFrame{.Screen = Screen{.Title = "console", .Text = "    t = 25.0 s\n    T = 2.5 s"},
               .Caption = "The timer's output",
               .Readings = {Reading{.Label = "T", .Value = "2.5"}}},
  };
  // The cells agree with the table in each way it allows: "50", "100" and the last "0" repeat
  // given text, "2.5" and "1" meet expected values, "fa" matches "FA" because case is ignored, and
  // "2.0" and "a blue flame" fill the free cells.
  run.Table = {{"50", "2.5", "fa", "1"}, {"100", "2.0", "a blue flame", "0"}};
  p.Run = run;
  p.Checks = {"Did you give units?"};
  p.ModelAnswer = "g is about 9.8 m s⁻²";
  p.Rubric = {Criterion{.Text = "a clear method", .Marks = 2}};
  return p;
}

// The edit works in place on a fresh sound practical. The wanted text is the whole message, so a
// change of wording in a validator breaks the cases that quote it.
struct Case {
  const char* name;
  std::function<void(Practical&)> edit;
  std::string want;  // empty: the practical passes
};

// Turns the result into a string, so that one comparison covers both passing and failing cases and
// a mismatch prints the message that came instead.
std::string outcome(const Practical& p) {
  const auto r = Validate(p);
  return r ? std::string() : r.error().Text();
}

// Walks one table of cases.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A new practical for each case keeps one edit from leaking into the next.
    Practical p = sound();
    c.edit(p);
    // EXPECT rather than ASSERT lets the rest of the table run after a mismatch, and the printed
    // name tells which case it was.
    EXPECT_EQ(outcome(p), c.want) << c.name;
  }
}

// Shared by the cases about the number of self-checks here and in the two order tables.
const char* const kAtMost12 = "the practical has at most 12 checks";

// Covers the aim, apparatus, procedure, dataset use, precautions, self-checks, model answer and
// rubric. Most limits come as a pair, the last value that passes and the first that fails, such as
// an aim of 2000 and of 2001 characters.
std::vector<Case> generalCases() {
  return {
      {"sound", [](Practical&) {}, ""},
      {"aim 2000", [](Practical& p) { p.Aim = chars(2000); }, ""},
      {"aim 2001", [](Practical& p) { p.Aim = chars(2001); },
       "the aim is longer than 2000 characters"},
      {"aim 2000 two-byte", [](Practical& p) { p.Aim = repeat("é", 2000); }, ""},
      {"aim 2001 two-byte", [](Practical& p) { p.Aim = repeat("é", 2001); },
       "the aim is longer than 2000 characters"},
      {"empty aim", [](Practical& p) { p.Aim.clear(); }, ""},
      {"50 apparatus",
       [](Practical& p) { p.Apparatus = List<Apparatus>(std::vector(50, Apparatus{.Name = "x"})); },
       ""},
      {"51 apparatus",
       [](Practical& p) { p.Apparatus = List<Apparatus>(std::vector(51, Apparatus{.Name = "x"})); },
       "list at most 50 pieces of apparatus"},
      {"name 201", [](Practical& p) { p.Apparatus[1].Name = chars(201); },
       "apparatus item 2 must be 1 to 200 characters"},
      {"name empty", [](Practical& p) { p.Apparatus[0].Name.clear(); },
       "apparatus item 1 must be 1 to 200 characters"},
      {"upper-case key before the description",
       [](Practical& p) {
         // Two faults in one item: an upper-case key and no description. The message wanted is the
         // key's, so the key is tested before the description.
         p.Apparatus[0].ImageKey = "qbank/" + repeat("0123456789ABCDEF", 4) + ".png";
         p.Apparatus[0].ImageAlt.clear();
       },
       "apparatus item 1: the picture must be an image uploaded to velkora (PNG, JPEG or WebP)"},
      {"key with a space in front", [](Practical& p) { p.Apparatus[0].ImageKey = " " + kKey; },
       "apparatus item 1: the picture must be an image uploaded to velkora (PNG, JPEG or WebP)"},
      {"empty key present", [](Practical& p) { p.Apparatus[0].ImageKey = ""; },
       "apparatus item 1: the picture must be an image uploaded to velkora (PNG, JPEG or WebP)"},
      {"no description", [](Practical& p) { p.Apparatus[0].ImageAlt.clear(); },
       "apparatus item 1: describe the picture in 1 to 300 characters"},
      {"description 301", [](Practical& p) { p.Apparatus[0].ImageAlt = chars(301); },
       "apparatus item 1: describe the picture in 1 to 300 characters"},
      {"21 labels",
       [](Practical& p) {
         // Each of the 21 labels is sound by itself, so nothing but the count over 20 can be at
         // fault.
         p.Apparatus[0].Labels = List<Label>(std::vector(21, Label{.Text = "a", .X = 1, .Y = 1}));
       },
       "apparatus item 1 has more than 20 labels"},
      {"label text empty", [](Practical& p) { p.Apparatus[0].Labels[0].Text.clear(); },
       "apparatus item 1, label 1 must be 1 to 80 characters"},
      {"label text 81", [](Practical& p) { p.Apparatus[0].Labels[0].Text = chars(81); },
       "apparatus item 1, label 1 must be 1 to 80 characters"},
      {"label at 100, 0",
       [](Practical& p) {
         // One coordinate sits at the top of the range and the other at the bottom, so a single
         // case shows that both ends are allowed.
         p.Apparatus[0].Labels[0].X = 100;
         p.Apparatus[0].Labels[0].Y = 0;
       },
       ""},
      {"label at 100.5", [](Practical& p) { p.Apparatus[0].Labels[0].X = 100.5; },
       "apparatus item 1, label 1 must sit on the picture (0 to 100% across and down)"},
      {"label y NaN", [](Practical& p) { p.Apparatus[0].Labels[0].Y = kNaN; },
       "apparatus item 1, label 1 must sit on the picture (0 to 100% across and down)"},
      {"labels but no picture",
       [](Practical& p) { p.Apparatus[1].Labels = {Label{.Text = "a", .X = 1, .Y = 1}}; },
       "apparatus item 2 has a description or labels but no picture"},
      {"description but no picture",
       [](Practical& p) {
         // An absent key, not an empty one: an empty key that is present is reported as a bad
         // picture. The labels go too, which leaves the description as the one thing without a
         // picture.
         p.Apparatus[0].ImageKey.reset();
         p.Apparatus[0].Labels.Reset();
       },
       "apparatus item 1 has a description or labels but no picture"},
      {"procedure 30", [](Practical& p) { p.Procedure = many(30, "step"); }, ""},
      {"procedure 31", [](Practical& p) { p.Procedure = many(31, "step"); },
       "the procedure has at most 30 steps"},
      {"procedure step empty", [](Practical& p) { p.Procedure[1].clear(); },
       "procedure step 2 must be 1 to 2000 characters"},
      {"procedure step 2001", [](Practical& p) { p.Procedure[0] = chars(2001); },
       "procedure step 1 must be 1 to 2000 characters"},
      {"dataset without an sql step", [](Practical& p) { p.Dataset = oneTable(); },
       "the dataset is for SQL steps, and the practical has none"},
      {"dataset with an sql step",
       [](Practical& p) {
         // The dataset and a step that uses it have to come together. A dataset on its own is
         // refused because no step needs it, as the case before this shows.
         p.Dataset = oneTable();
         p.Steps.push_back(Step{.Prompt = "Query it", .Kind = "sql", .Marks = 1, .SQL = oneTask()});
       },
       ""},
      {"precautions 20", [](Practical& p) { p.Precautions = many(20, "care"); }, ""},
      {"precautions 21", [](Practical& p) { p.Precautions = many(21, "care"); },
       "list at most 20 precautions"},
      {"precaution empty",
       [](Practical& p) {
         // The fault is in the second entry, so the message must say precaution 2; entries are
         // counted from 1.
         p.Precautions = {"care", ""};
       },
       "precaution 2 must be 1 to 500 characters"},
      {"precaution 501", [](Practical& p) { p.Precautions = {chars(501)}; },
       "precaution 1 must be 1 to 500 characters"},
      {"12 self-checks", [](Practical& p) { p.Checks = many(12, "ok?"); }, ""},
      {"13 self-checks", [](Practical& p) { p.Checks = many(13, "ok?"); }, kAtMost12},
      {"empty first self-check",
       [](Practical& p) {
         // The empty check comes first and a sound one second, so the wanted number is 1. The next
         // case puts the fault second and wants 2.
         p.Checks = {"", "ok?"};
       },
       "the practical, check 1 must be 1 to 300 characters"},
      {"self-check 301",
       [](Practical& p) {
         p.Checks = {"ok?", chars(301)};
       },
       "the practical, check 2 must be 1 to 300 characters"},
      {"model answer 20000", [](Practical& p) { p.ModelAnswer = chars(20000); }, ""},
      {"model answer 20001", [](Practical& p) { p.ModelAnswer = chars(20001); },
       "the practical's model answer is too long"},
      {"rubric 30",
       [](Practical& p) {
         // Thirty criteria of 1 mark each pass. The validator limits the number of criteria and
         // the marks of each one, and this case stays inside both limits.
         p.Rubric = List<Criterion>(std::vector(30, Criterion{.Text = "x", .Marks = 1}));
       },
       ""},
      {"rubric 31",
       [](Practical& p) {
         p.Rubric = List<Criterion>(std::vector(31, Criterion{.Text = "x", .Marks = 1}));
       },
       "practical rubric has more than 30 criteria"},
      {"criterion of spaces", [](Practical& p) { p.Rubric[0].Text = "   "; },
       "practical rubric criterion 1 must be 1 to 1000 characters"},
      {"criterion 1000", [](Practical& p) { p.Rubric[0].Text = chars(1000); }, ""},
      {"criterion 1001", [](Practical& p) { p.Rubric[0].Text = chars(1001); },
       "practical rubric criterion 1 must be 1 to 1000 characters"},
      {"criterion worth 0", [](Practical& p) { p.Rubric[0].Marks = 0; },
       "practical rubric criterion 1 must be worth 1 to 100 marks"},
      {"criterion worth 101",
       [](Practical& p) { p.Rubric.push_back(Criterion{.Text = "x", .Marks = 101}); },
       "practical rubric criterion 2 must be worth 1 to 100 marks"},
      {"criterion worth 100", [](Practical& p) { p.Rubric[0].Marks = 100; }, ""},
  };
}

// What remains when the practical asks nothing of the learner but a table
// that is all given. (It carries no lab: a bench that records readings
// leaves cells of the table to the learner, so a valid one asks something.)
void onlyLabAndGivenTable(Practical& p) {
  // Steps, graph and precautions each count as asking something, so all three have to go before
  // the table alone decides.
  p.Steps.Reset();
  p.Graph.reset();
  p.Precautions.Reset();
  // The run has to go as well: its results row 1 says "2.5" where the new given cell says "2.4",
  // and that mismatch would be reported before the question of asking anything.
  p.Run.reset();
  p.Lab.reset();
  // All eight cells are filled, so the learner has none to complete.
  p.Table->Rows = {{"50", "2.4", "FA", "1"}, {"100", "2.0", "FB", "0"}};
  // An expected value on a filled cell is a fault of its own, so the grid goes. With nothing left
  // to check, marks must then be 0.
  p.Table->Expected.Reset();
  p.Table->Marks = 0;
}

// The message for a practical that leaves the learner nothing to do. It comes after the
// self-checks and before the model answer in the validator's order.
const char* const kAsksNothing =
    "a practical must ask the learner something: a step, a table to fill in, a graph or "
    "precautions";

// The first cases strip the practical until it asks nothing, then put back one thing at a time to
// show that each is enough. The rest add members that belong to theory questions, one part at a
// time, to a practical that is otherwise sound.
std::vector<Case> asksAndTheoryCases() {
  return {
      {"only a lab and a given table", onlyLabAndGivenTable, kAsksNothing},
      {"a table without rows",
       [](Practical& p) {
         // A table of no rows has no cell to fill, so its columns alone do not ask the learner
         // anything.
         onlyLabAndGivenTable(p);
         p.Table->Rows = List<List<std::string>>::Empty();
       },
       kAsksNothing},
      {"one empty cell to fill",
       [](Practical& p) {
         // One emptied cell is enough, even though it expects no value and carries no marks:
         // filling it in is still a task.
         onlyLabAndGivenTable(p);
         p.Table->Rows[1][1].clear();
       },
       ""},
      {"only precautions",
       [](Practical& p) {
         onlyLabAndGivenTable(p);
         p.Precautions = {"care"};
       },
       ""},
      {"only a graph",
       [](Practical& p) {
         // The graph is copied out first because the helper resets it; putting the copy back makes
         // it the one thing asked.
         const auto g = p.Graph;
         onlyLabAndGivenTable(p);
         p.Graph = g;
       },
       ""},
      {"only a step",
       [](Practical& p) {
         // The step has no answer and no marks, so a person marks it, and it still counts as
         // asking something.
         onlyLabAndGivenTable(p);
         p.Steps = {Step{.Prompt = "Why?", .Kind = "text"}};
       },
       ""},
      {"column expr", [](Practical& p) { p.Table->Columns[1].Expr = "2x"; },
       "observation table column 2: an equation is for a theory question's table"},
      {"column places", [](Practical& p) { p.Table->Columns[0].Places = 0; },
       "observation table column 1: an equation is for a theory question's table"},
      {"graph equations",
       [](Practical& p) { p.Graph->Equations = {GraphEquation{.Expr = "2x", .Join = "line"}}; },
       "equations, x_values, scale and join_marks are for a theory question's graph"},
      {"graph x_values", [](Practical& p) { p.Graph->XValues = {1}; },
       "equations, x_values, scale and join_marks are for a theory question's graph"},
      {"graph scale", [](Practical& p) { p.Graph->Scale = GraphScale{.X = 1, .Y = 1}; },
       "equations, x_values, scale and join_marks are for a theory question's graph"},
      {"graph join_marks", [](Practical& p) { p.Graph->JoinMarks = 1; },
       "equations, x_values, scale and join_marks are for a theory question's graph"},
      {"chart with equations",
       [](Practical& p) {
         // A bar chart goes to a check of its own, and this graph still has points, which a chart
         // may not have. The wanted message names the theory members, so these are tested before
         // the kind matters.
         p.Graph->Kind = "bar";
         p.Graph->JoinMarks = 2;
       },
       "equations, x_values, scale and join_marks are for a theory question's graph"},
      {"step read", [](Practical& p) { p.Steps[2].Read = "x"; },
       "practical step 3: read and gradient are for a theory question's readings"},
      {"step gradient", [](Practical& p) { p.Steps[0].Gradient = StepGradient{}; },
       "practical step 1: read and gradient are for a theory question's readings"},
  };
}

// Two faults in different parts: the one earlier in the order is reported.
std::vector<Case> orderCases() {
  // Read together, the cases trace this order: aim, apparatus, procedure, steps, use of the
  // dataset, table, theory members of table, graph and steps, graph, precautions, run,
  // self-checks, something asked, model answer, rubric. A check moved to another place makes at
  // least one of them report the other fault.
  return {
      {"aim before apparatus",
       [](Practical& p) {
         p.Aim = chars(2001);
         p.Apparatus[0].Name.clear();
       },
       "the aim is longer than 2000 characters"},
      {"apparatus before procedure",
       [](Practical& p) {
         p.Apparatus[0].Name.clear();
         p.Procedure[0].clear();
       },
       "apparatus item 1 must be 1 to 200 characters"},
      {"procedure before steps",
       [](Practical& p) {
         p.Procedure[0].clear();
         // Kinds are compared exactly, so "Number" with a capital is not a kind, and the steps
         // have a fault of their own waiting behind the procedure's.
         p.Steps[0].Kind = "Number";
       },
       "procedure step 1 must be 1 to 2000 characters"},
      {"steps before dataset use",
       [](Practical& p) {
         // The dataset has no sql step to use it and step 2 is worth 0. The steps are checked one
         // by one before anything asks whether the dataset is needed.
         p.Dataset = oneTable();
         p.Steps[1].Marks = 0;
       },
       "practical step 2 must be worth 1 to 50 marks"},
      {"dataset use before table",
       [](Practical& p) {
         p.Dataset = oneTable();
         p.Table->Columns[0].Heading.clear();
       },
       "the dataset is for SQL steps, and the practical has none"},
      {"steps before table",
       [](Practical& p) {
         p.Steps[0].Prompt = " ";
         p.Table->Columns.Reset();
       },
       "practical step 1 needs a prompt of at most 2000 characters"},
      {"table heading before equation",
       [](Practical& p) {
         // The equation is in column 2 and the missing heading in column 3, yet the heading is
         // reported. All of the table's own checks finish before theory members are looked for.
         p.Table->Columns[1].Expr = "2x";
         p.Table->Columns[2].Heading.clear();
       },
       "observation table column 3 needs a heading of at most 200 characters"},
      {"equation before graph",
       [](Practical& p) {
         // The theory test of the table stands between the table's own checks and the graph's.
         p.Table->Columns[1].Expr = "2x";
         p.Graph->Marks = 0;
       },
       "observation table column 2: an equation is for a theory question's table"},
      {"theory graph members before the graph's own checks",
       [](Practical& p) {
         // The theory members of the graph are refused before even its first own check, the
         // instruction.
         p.Graph->Prompt.clear();
         p.Graph->XValues = {1};
       },
       "equations, x_values, scale and join_marks are for a theory question's graph"},
      {"step read comes after the table",
       [](Practical& p) {
         // Although steps come before the table, a step's read member is not among the steps' own
         // checks. It is found later with the other theory members, so the table's marks are
         // reported first.
         p.Steps[0].Read = "x";
         p.Table->Marks = 0;
       },
       "the observation table's checked cells must be worth 1 to 50 marks"},
      {"graph before precautions",
       [](Practical& p) {
         p.Graph->Marks = 0;
         p.Precautions = {""};
       },
       "the graph must be worth 1 to 50 marks"},
      {"precautions before run",
       [](Practical& p) {
         p.Precautions = {""};
         p.Run->Frames.Reset();
       },
       "precaution 1 must be 1 to 500 characters"},
      {"table shape before the run's results",
       [](Practical& p) {
         // validateTable would take the popped cell as not given and let the "x" through. The
         // short row is caught by the table's own check, which has to run before the run is looked
         // at.
         p.Table->Rows[1].pop_back();
         p.Run->Table[1][3] = "x";
       },
       "observation table row 2 has 3 cells; the table has 4 columns"},
      {"run before self-checks",
       [](Practical& p) {
         // The run's first check meets a fault here and the self-checks have one too; 13 of them
         // are one over the limit.
         p.Run->Intro = chars(1001);
         p.Checks = many(13, "x");
       },
       "the run's introduction is longer than 1000 characters"},
      {"self-checks before asking something",
       [](Practical& p) {
         // The stripped practical asks nothing and also has too many self-checks. The self-checks
         // are reported, so they come before the test of whether anything is asked.
         onlyLabAndGivenTable(p);
         p.Checks = many(13, "x");
       },
       kAtMost12},
      {"asking something before model answer",
       [](Practical& p) {
         // With self-checks in order, the test of whether anything is asked comes next, ahead of
         // the overlong model answer.
         onlyLabAndGivenTable(p);
         p.ModelAnswer = chars(20001);
       },
       kAsksNothing},
      {"model answer before rubric",
       [](Practical& p) {
         // The rubric is the last part checked, so a bad criterion shows just when everything
         // before it is sound.
         p.ModelAnswer = chars(20001);
         p.Rubric[0].Marks = 0;
       },
       "the practical's model answer is too long"},
  };
}

// The index counts from 0 while the messages count from 1: step(p, 0) is the one called practical
// step 1. It returns a reference, so an edit through it changes the practical.
Step& step(Practical& p, std::size_t i) {
  return p.Steps[i];
}

std::vector<Case> stepCases() {
  // Adds a valid sql step as step 4, with the dataset it needs. The return type is spelled out as
  // a reference; without that the lambda would return a copy and the edits made through it would
  // be lost.
  const auto sqlStep = [](Practical& p) -> Step& {
    p.Dataset = oneTable();
    p.Steps.push_back(Step{.Prompt = "Query it", .Kind = "sql", .Marks = 1, .SQL = oneTask()});
    return p.Steps.back();
  };
  // The task is empty, which satisfies the step's own rules but not the sheet's. Cases about
  // members, marks or missing tasks stop earlier; the case without a grid relies on reaching the
  // sheet's check.
  const auto sheetStep = [](Practical& p) -> Step& {
    p.Steps.push_back(
        Step{.Prompt = "Fill it in", .Kind = "sheet", .Marks = 1, .Sheet = SheetTask{}});
    return p.Steps.back();
  };
  const char* const kWorkNumber = "practical step 1 must be worth 1 to 50 marks";
  // One message covers six members, so each case that uses it sets a different member and expects
  // the same words.
  const char* const kSQLHas =
      "practical step 4 is an sql step: it has no unit, answer, tolerance, accept, match or spaces";
  return {
      {"30 steps",
       [](Practical& p) {
         // Thirty steps without answers pass: a person marks them, so they need no marks.
         p.Steps = List<Step>(std::vector(30, Step{.Prompt = "Why?", .Kind = "text"}));
       },
       ""},
      {"31 steps before any step",
       [](Practical& p) {
         // All 31 steps have an empty prompt and a bad kind, yet the count is what is reported, so
         // no step is read when there are too many.
         p.Steps = List<Step>(std::vector(31, Step{.Prompt = "", .Kind = "bad"}));
       },
       "a practical has at most 30 steps"},
      {"prompt of spaces", [](Practical& p) { step(p, 0).Prompt = "   "; },
       "practical step 1 needs a prompt of at most 2000 characters"},
      {"prompt 2000", [](Practical& p) { step(p, 1).Prompt = chars(2000); }, ""},
      {"prompt 2000 with spaces around",
       [](Practical& p) { step(p, 1).Prompt = " " + chars(2000) + " "; },
       "practical step 2 needs a prompt of at most 2000 characters"},
      {"kind Number", [](Practical& p) { step(p, 0).Kind = "Number"; },
       "practical step 1 must be a text, number, sql or sheet step"},
      {"kind empty", [](Practical& p) { step(p, 2).Kind.clear(); },
       "practical step 3 must be a text, number, sql or sheet step"},
      {"text step with sql", [](Practical& p) { step(p, 2).SQL = oneTask(); },
       "practical step 3 is a text step: sql and sheet are for an sql or a sheet step"},
      {"number step with sheet", [](Practical& p) { step(p, 0).Sheet = SheetTask{}; },
       "practical step 1 is a number step: sql and sheet are for an sql or a sheet step"},
      {"number step with accept before its match",
       [](Practical& p) {
         // A match setting on a number step is a fault too, but accepted answers are refused
         // first. The next case, with the match alone, gets the other message.
         step(p, 0).Accept = {"9.8"};
         step(p, 0).Match = "exact";
       },
       "practical step 1: only a text step has accepted answers"},
      {"number step with match", [](Practical& p) { step(p, 0).Match = "exact"; },
       "practical step 1 is not answered in text, so it has no match or spaces"},
      {"text step without accept, match exact", [](Practical& p) { step(p, 2).Match = "exact"; },
       "practical step 3 is not answered in text, so it has no match or spaces"},
      {"text step without accept, spaces", [](Practical& p) { step(p, 2).Spaces = "ignore"; },
       "practical step 3 is not answered in text, so it has no match or spaces"},
      {"accept without match", [](Practical& p) { step(p, 1).Match.clear(); },
       "practical step 2: say how its text is matched: match is exact or ignore_case"},
      {"accept with spaces trim", [](Practical& p) { step(p, 1).Spaces = "trim"; },
       "practical step 2: spaces is collapse, ignore or left out"},
      {"accept 21", [](Practical& p) { step(p, 1).Accept = many(21, "FA"); },
       "practical step 2 accepts 1 to 20 answers"},
      {"accept of spaces",
       [](Practical& p) {
         // An answer made of spaces counts as empty, and the message names its place in the list,
         // 2.
         step(p, 1).Accept = {"FA", "  "};
       },
       "practical step 2, accepted answer 2 must be 1 to 200 characters"},
      {"accept twice once matched",
       [](Practical& p) {
         // "FA" and "fa" become the same text once case is ignored, so the second could add
         // nothing.
         step(p, 1).Accept = {"FA", "fa"};
         step(p, 1).Match = "ignore_case";
       },
       "practical step 2, accepted answer 2 is the same as another once matched (ignore_case)"},
      {"accept FA and fa exact",
       [](Practical& p) {
         // The same two answers pass here because the step still matches exactly, which keeps them
         // apart.
         step(p, 1).Accept = {"FA", "fa"};
       },
       ""},
      {"checked as text with tolerance", [](Practical& p) { step(p, 1).Tolerance = 0.5; },
       "practical step 2 is checked as text, so it has no number answer or tolerance"},
      {"checked as text with answer", [](Practical& p) { step(p, 1).Answer = 1; },
       "practical step 2 is checked as text, so it has no number answer or tolerance"},
      {"text step worth 0", [](Practical& p) { step(p, 1).Marks = 0; },
       "practical step 2 must be worth 1 to 50 marks"},
      {"text step worth 51", [](Practical& p) { step(p, 1).Marks = 51; },
       "practical step 2 must be worth 1 to 50 marks"},
      {"text step 7 self-checks", [](Practical& p) { step(p, 1).Checks = many(7, "ok?"); },
       "practical step 2 has at most 6 checks"},
      {"text step 6 self-checks", [](Practical& p) { step(p, 1).Checks = many(6, "ok?"); }, ""},
      {"step self-check empty",
       [](Practical& p) {
         step(p, 0).Checks = {"ok?", ""};
       },
       "practical step 1, check 2 must be 1 to 300 characters"},
      {"checked text step with a unit", [](Practical& p) { step(p, 1).Unit = "cm"; },
       "practical step 2 has a unit but is not a number step"},
      {"person-marked text step with a unit", [](Practical& p) { step(p, 2).Unit = "cm"; },
       "practical step 3 has a unit but is not a number step"},
      {"unit 40", [](Practical& p) { step(p, 0).Unit = chars(40); }, ""},
      {"unit 41", [](Practical& p) { step(p, 0).Unit = chars(41); },
       "practical step 1: the unit is longer than 40 characters"},
      {"number step no answer, marks 2",
       [](Practical& p) {
         // The tolerance is cleared and the marks stay at 2, so the marks alone cause the fault.
         // The next case is the mirror image: the marks are cleared and the tolerance of 0.2
         // stays.
         step(p, 0).Answer.reset();
         step(p, 0).Tolerance = 0;
       },
       "practical step 1 has a tolerance or marks but no answer; a person marks it under the "
       "rubric"},
      {"number step no answer, tolerance",
       [](Practical& p) {
         step(p, 0).Answer.reset();
         step(p, 0).Marks = 0;
       },
       "practical step 1 has a tolerance or marks but no answer; a person marks it under the "
       "rubric"},
      {"number step marked by a person",
       [](Practical& p) {
         // With answer, marks and tolerance all gone, the number step is one that a person marks,
         // and it passes.
         step(p, 0).Answer.reset();
         step(p, 0).Marks = 0;
         step(p, 0).Tolerance = 0;
       },
       ""},
      {"text step with an answer", [](Practical& p) { step(p, 2).Answer = 3; },
       "practical step 3: only a number step has an answer velkora checks"},
      {"answer NaN", [](Practical& p) { step(p, 0).Answer = kNaN; },
       "practical step 1 needs a real answer and a tolerance of 0 or more"},
      {"answer infinite", [](Practical& p) { step(p, 0).Answer = -kInf; },
       "practical step 1 needs a real answer and a tolerance of 0 or more"},
      {"tolerance negative", [](Practical& p) { step(p, 0).Tolerance = -0.1; },
       "practical step 1 needs a real answer and a tolerance of 0 or more"},
      {"tolerance NaN", [](Practical& p) { step(p, 0).Tolerance = kNaN; },
       "practical step 1 needs a real answer and a tolerance of 0 or more"},
      {"number step worth 0", [](Practical& p) { step(p, 0).Marks = 0; }, kWorkNumber},
      {"number step worth 50", [](Practical& p) { step(p, 0).Marks = 50; }, ""},
      {"sql step", [=](Practical& p) { sqlStep(p); }, ""},
      {"sql step with a unit", [=](Practical& p) { sqlStep(p).Unit = "cm"; }, kSQLHas},
      {"sql step with an answer", [=](Practical& p) { sqlStep(p).Answer = 0; }, kSQLHas},
      {"sql step with a tolerance", [=](Practical& p) { sqlStep(p).Tolerance = 1; }, kSQLHas},
      {"sql step with accept", [=](Practical& p) { sqlStep(p).Accept = {"x"}; }, kSQLHas},
      {"sql step with spaces", [=](Practical& p) { sqlStep(p).Spaces = "ignore"; }, kSQLHas},
      {"sheet step with match", [=](Practical& p) { sheetStep(p).Match = "exact"; },
       "practical step 4 is an sheet step: it has no unit, answer, tolerance, accept, match or "
       "spaces"},
      {"sql step 7 checks before its marks",
       [=](Practical& p) {
         // The reference lets one case set two members of the same new step. Seven self-checks are
         // reported before the marks of 0.
         Step& s = sqlStep(p);
         s.Checks = many(7, "x");
         s.Marks = 0;
       },
       "practical step 4 has at most 6 checks"},
      {"sql step worth 0", [=](Practical& p) { sqlStep(p).Marks = 0; },
       "practical step 4 must be worth 1 to 50 marks"},
      {"sql step without sql", [=](Practical& p) { sqlStep(p).SQL.reset(); },
       "practical step 4 is an sql step: it has its sql (and no sheet)"},
      {"sql step with sheet", [=](Practical& p) { sqlStep(p).Sheet = SheetTask{}; },
       "practical step 4 is an sql step: it has its sql (and no sheet)"},
      {"sheet step without a grid", [=](Practical& p) { sheetStep(p); },
       "practical step 4: a sheet has 1 to 12 columns and 1 to 20 rows"},
      {"sheet step",
       [=](Practical& p) {
         // A1 holds 4, the solution puts =A1*2 in B1, which gives 8, and the target expects 8
         // there. The sheet's check works the solution out, so these three must agree.
         sheetStep(p).Sheet =
             SheetTask{.Columns = 2,
                       .Rows = 1,
                       .Cells = CellMap{{"A1", "4"}},
                       .Targets = {SheetTarget{.Cell = "B1", .Value = Any::Number(8)}},
                       .Solution = CellMap{{"B1", "=A1*2"}}};
       },
       ""},
      {"sheet step whose solution is wrong",
       [=](Practical& p) {
         // The same sheet with a target of 9. The solution still gives 8, and the message shows
         // both numbers.
         sheetStep(p).Sheet =
             SheetTask{.Columns = 2,
                       .Rows = 1,
                       .Cells = CellMap{{"A1", "4"}},
                       .Targets = {SheetTarget{.Cell = "B1", .Value = Any::Number(9)}},
                       .Solution = CellMap{{"B1", "=A1*2"}}};
       },
       "practical step 4, target 1 (B1): the solution =A1*2 gives 8, but the target expects 9"},
      {"sheet step with sql and sheet", [=](Practical& p) { sheetStep(p).SQL = oneTask(); },
       "practical step 4 is a sheet step: it has its sheet (and no sql)"},
      {"sheet step without sheet", [=](Practical& p) { sheetStep(p).Sheet.reset(); },
       "practical step 4 is a sheet step: it has its sheet (and no sql)"},
  };
}

// A reference to a column by an index from 0. The practical must still have its table, because the
// optional is dereferenced without a test.
Column& column(Practical& p, std::size_t i) {
  return p.Table->Columns[i];
}

// Covers the table's shape, its columns by kind, the given cells, the expected grid and the marks.
// Where an edit changes the shape and the case is meant to pass, the grid, marks and results have
// to change with it.
std::vector<Case> tableCases() {
  const char* const kBitGiven =
      "observation table row 1, column 4 is a bit column: a given cell is 0 or 1";
  const char* const kBitExpect =
      "observation table row 1, column 4 is a bit column: its expected value is 0 or 1";
  return {
      {"no table",
       [](Practical& p) {
         // The run's results have to go with the table, since results without a table to compare
         // with are a fault of the run.
         p.Table.reset();
         p.Run->Table.Reset();
       },
       ""},
      {"no columns", [](Practical& p) { p.Table->Columns.Reset(); },
       "the observation table has 1 to 12 columns"},
      {"13 columns",
       [](Practical& p) {
         // The rows still have 4 cells and no longer fit, but the column count is tested first.
         p.Table->Columns = List<Column>(std::vector(13, Column{.Heading = "h"}));
       },
       "the observation table has 1 to 12 columns"},
      {"12 columns",
       [](Practical& p) {
         // Twelve number columns at the limit, with one row of 12 empty cells. The old grid, its
         // marks and the run's results were shaped for 4 columns and 2 rows, so all three are
         // cleared.
         p.Table->Columns = List<Column>(std::vector(12, Column{.Heading = "h"}));
         p.Table->Rows = {many(12, "")};
         p.Table->Expected.Reset();
         p.Table->Marks = 0;
         p.Run->Table.Reset();
       },
       ""},
      {"heading empty", [](Practical& p) { column(p, 0).Heading.clear(); },
       "observation table column 1 needs a heading of at most 200 characters"},
      {"heading 201", [](Practical& p) { column(p, 1).Heading = chars(201); },
       "observation table column 2 needs a heading of at most 200 characters"},
      {"unit 41", [](Practical& p) { column(p, 0).Unit = chars(41); },
       "observation table column 1: the unit is longer than 40 characters"},
      {"tolerance negative", [](Practical& p) { column(p, 1).Tolerance = -0.1; },
       "observation table column 2: the tolerance must be 0 or more"},
      {"tolerance infinite", [](Practical& p) { column(p, 1).Tolerance = kInf; },
       "observation table column 2: the tolerance must be 0 or more"},
      {"kind Text", [](Practical& p) { column(p, 2).Kind = "Text"; },
       "observation table column 3: kind is text, bit or left out (numbers)"},
      {"text column with tolerance", [](Practical& p) { column(p, 2).Tolerance = 0.1; },
       "observation table column 3 holds text, so it has no tolerance"},
      {"bit column with tolerance", [](Practical& p) { column(p, 3).Tolerance = 1; },
       "observation table column 4 holds bit, so it has no tolerance"},
      {"bit column with unit", [](Practical& p) { column(p, 3).Unit = "V"; },
       "observation table column 4 holds bits, so it has no unit"},
      {"text column without match", [](Practical& p) { column(p, 2).Match.clear(); },
       "observation table column 3: say how its text is matched: match is exact or ignore_case"},
      {"text column spaces bad", [](Practical& p) { column(p, 2).Spaces = "squash"; },
       "observation table column 3: spaces is collapse, ignore or left out"},
      {"number column with match", [](Practical& p) { column(p, 0).Match = "exact"; },
       "observation table column 1 is not answered in text, so it has no match or spaces"},
      {"bit column with spaces", [](Practical& p) { column(p, 3).Spaces = "ignore"; },
       "observation table column 4 is not answered in text, so it has no match or spaces"},
      {"50 rows",
       [](Practical& p) {
         // Fifty rows at the limit. The grid and the results still describe 2 rows and would fail
         // on shape, so they go, and the marks with them.
         p.Table->Rows =
             List<List<std::string>>(std::vector(50, List<std::string>{"1", "", "", ""}));
         p.Table->Expected.Reset();
         p.Table->Marks = 0;
         p.Run->Table.Reset();
       },
       ""},
      {"51 rows",
       [](Practical& p) {
         // Nothing else is cleared here: the row count fails before the grid, the marks or the
         // results are reached.
         p.Table->Rows =
             List<List<std::string>>(std::vector(51, List<std::string>{"1", "", "", ""}));
       },
       "the observation table has at most 50 rows"},
      {"row with a cell too many", [](Practical& p) { p.Table->Rows[1].push_back(""); },
       "observation table row 2 has 5 cells; the table has 4 columns"},
      {"cell 201", [](Practical& p) { p.Table->Rows[0][0] = chars(201); },
       "observation table row 1 has a cell longer than 200 characters"},
      {"cell 200 two-byte",
       [](Practical& p) { p.Table->Rows[0][0] = p.Run->Table[0][0] = repeat("é", 200); }, ""},
      {"bit given 1",
       [](Practical& p) {
         // A given cell may not expect a value, so the expected bit is removed, and the run
         // repeats the given "1". Two expected values are left in the row, so the marks of 3 still
         // stand.
         p.Table->Rows[0][3] = "1";
         p.Table->Expected[0][3].reset();
         p.Run->Table[0][3] = "1";
       },
       ""},
      {"bit given 2", [](Practical& p) { p.Table->Rows[0][3] = "2"; }, kBitGiven},
      {"bit given 01", [](Practical& p) { p.Table->Rows[0][3] = "01"; }, kBitGiven},
      {"bit given 1.0", [](Practical& p) { p.Table->Rows[0][3] = "1.0"; }, kBitGiven},
      {"bit given with a space", [](Practical& p) { p.Table->Rows[0][3] = " 1"; }, kBitGiven},
      {"expected grid short", [](Practical& p) { p.Table->Expected.pop_back(); },
       "the table's expected values have 1 rows; the table has 2"},
      {"present empty grid",
       [](Practical& p) { p.Table->Expected = decltype(p.Table->Expected)::Empty(); },
       "the table's expected values have 0 rows; the table has 2"},
      {"expected row missing a cell", [](Practical& p) { p.Table->Expected[0].pop_back(); },
       "expected values row 1 has 3 cells; the table has 4 columns"},
      {"expected on a given cell before its value",
       [](Practical& p) { p.Table->Expected[1][0] = texts({"not a number"}); },
       "observation table row 2, column 1 is filled in already, so it has no expected value"},
      {"bit expected 0",
       [](Practical& p) {
         // Zero is a real expected value, not a missing one. The run has to follow with "0", or
         // its own check would report a mismatch.
         p.Table->Expected[0][3] = num(0);
         p.Run->Table[0][3] = "0";
       },
       ""},
      {"bit expected 0.5", [](Practical& p) { p.Table->Expected[0][3] = num(0.5); }, kBitExpect},
      {"bit expected text 1", [](Practical& p) { p.Table->Expected[0][3] = texts({"1"}); },
       kBitExpect},
      {"number expected text", [](Practical& p) { p.Table->Expected[0][1] = texts({"2.5"}); },
       "observation table row 1, column 2: the expected value is not a number"},
      {"number expected NaN", [](Practical& p) { p.Table->Expected[0][1] = num(kNaN); },
       "observation table row 1, column 2: the expected value is not a number"},
      {"number expected nothing", [](Practical& p) { p.Table->Expected[0][1] = Expect{}; },
       "observation table row 1, column 2: the expected value is not a number"},
      {"text expected number", [](Practical& p) { p.Table->Expected[0][2] = num(1); },
       "observation table row 1, column 3 is a text column: its expected value is the accepted "
       "text, in quotes"},
      {"text expected empty list",
       [](Practical& p) { p.Table->Expected[0][2] = texts(List<std::string>::Empty()); },
       "observation table row 1, column 3 accepts 1 to 20 answers"},
      {"text expected the same once matched",
       [](Practical& p) {
         // The column ignores case, so the two accepted texts are one, by the same rule that a
         // text step's answers follow.
         p.Table->Expected[0][2] = texts({"FA", "fa"});
       },
       "observation table row 1, column 3, accepted answer 2 is the same as another once matched "
       "(ignore_case)"},
      {"marks 0 with expected values", [](Practical& p) { p.Table->Marks = 0; },
       "the observation table's checked cells must be worth 1 to 50 marks"},
      {"marks 51", [](Practical& p) { p.Table->Marks = 51; },
       "the observation table's checked cells must be worth 1 to 50 marks"},
      {"marks without expected values",
       [](Practical& p) {
         // Without a grid no cell is checked, so marks of 3 have nothing to be given for.
         p.Table->Expected.Reset();
         p.Table->Marks = 3;
       },
       "the observation table has marks but no expected values to check"},
      {"all-null grid with marks",
       [](Practical& p) {
         // The grid keeps its shape of 2 rows by 4 cells, but each cell is null. The count of
         // expected values is then 0, the same as with no grid at all.
         for (auto& row : p.Table->Expected) {
           for (auto& cell : row) cell.reset();
         }
       },
       "the observation table has marks but no expected values to check"},
  };
}

// Gives direct access to the graph; a case that has reset the graph must not call it.
GraphTask& graph(Practical& p) {
  return *p.Graph;
}

// Covers the instruction, the kind, charts, axes, expected points, tolerances, marks and the
// quantities offered. The sound graph runs from 0 to 100 across and 0 to 5 up, with points at (50,
// 1.4) and (100, 2).
std::vector<Case> graphCases() {
  const char* const kChartMembers =
      "categories, values, tolerance and measure are for a bar or pie chart";
  const char* const kXRange = "the graph's x axis must run from a smaller number to a larger one";
  const char* const kPoints = "the graph has 1 to 50 expected points";
  const char* const kQuantities =
      "a graph whose axes the learner chooses offers 2 to 12 quantities";
  // A valid choice of axes: three quantities, both axis labels among them. It serves as a case by
  // itself, and other cases call it first and then spoil the list.
  const auto choose = [](Practical& p) {
    graph(p).ChooseAxes = true;
    graph(p).Quantities = {"l", "T", "m"};
  };
  return {
      {"no graph", [](Practical& p) { p.Graph.reset(); }, ""},
      {"empty instruction", [](Practical& p) { graph(p).Prompt.clear(); },
       "the graph needs an instruction of 1 to 2000 characters"},
      {"empty instruction on a chart",
       [](Practical& p) {
         // The instruction is required of charts too, and is tested before the graph is treated as
         // one.
         graph(p).Kind = "pie";
         graph(p).Prompt.clear();
       },
       "the graph needs an instruction of 1 to 2000 characters"},
      {"instruction 2001", [](Practical& p) { graph(p).Prompt = chars(2001); },
       "the graph needs an instruction of 1 to 2000 characters"},
      {"kind line", [](Practical& p) { graph(p).Kind = "line"; },
       "a graph's kind is bar, pie or left out (an x–y graph)"},
      {"kind Bar", [](Practical& p) { graph(p).Kind = "Bar"; },
       "a graph's kind is bar, pie or left out (an x–y graph)"},
      {"a bar chart goes to the chart check",
       [](Practical& p) {
         // Changing the kind is not enough. A chart takes categories and values in place of points
         // and x and y tolerances, so the case has to clear those as well to pass.
         GraphTask& g = graph(p);
         g.Kind = "bar";
         g.Categories = {"red", "blue"};
         g.Values = {2, 3};
         g.X = Axis{.Label = "colour"};
         g.Points.Reset();
         g.ToleranceX = g.ToleranceY = 0;
       },
       ""},
      {"the chart check's problem is the graph's",
       [](Practical& p) {
         // The same change for a pie chart, but with the points and tolerances left in. The
         // chart's own check finds them, and its message comes back unchanged.
         GraphTask& g = graph(p);
         g.Kind = "pie";
         g.Categories = {"red", "blue"};
         g.Values = {2, 3};
         g.X = Axis{.Label = "colour"};
       },
       "a pie chart has categories and values, not points, chosen axes or x and y tolerances"},
      {"measure before the axes",
       [](Practical& p) {
         // A measure belongs to charts, and is refused on an x–y graph before the axes are read;
         // the x axis from 0 to 0 would be the next fault.
         graph(p).Measure = "degrees";
         graph(p).X.Max = 0;
       },
       kChartMembers},
      {"one category", [](Practical& p) { graph(p).Categories = {"red"}; }, kChartMembers},
      {"values", [](Practical& p) { graph(p).Values = {1}; }, kChartMembers},
      {"chart tolerance", [](Practical& p) { graph(p).Tolerance = 0.5; }, kChartMembers},
      {"x axis 0 to 0",
       [](Practical& p) {
         // An axis from 0 to 0 has no length. The points are removed too, so the case also shows
         // that the range is tested before the number of points.
         graph(p).X.Max = 0;
         graph(p).Points.Reset();
       },
       kXRange},
      {"x axis backwards", [](Practical& p) { graph(p).X.Min = 200; }, kXRange},
      {"x axis NaN", [](Practical& p) { graph(p).X.Min = kNaN; }, kXRange},
      {"x axis to infinity", [](Practical& p) { graph(p).X.Max = kInf; }, kXRange},
      {"x label empty", [](Practical& p) { graph(p).X.Label.clear(); },
       "the graph's x axis needs a label of 1 to 80 characters"},
      {"y label 81", [](Practical& p) { graph(p).Y.Label = chars(81); },
       "the graph's y axis needs a label of 1 to 80 characters"},
      {"y unit 41", [](Practical& p) { graph(p).Y.Unit = chars(41); },
       "the graph's y axis unit is longer than 40 characters"},
      {"y axis 1 to 1",
       [](Practical& p) {
         // Equal ends are refused at 1 as well as at 0, so the rule compares the two ends and does
         // not just look for zeros.
         graph(p).Y.Min = 1;
         graph(p).Y.Max = 1;
       },
       "the graph's y axis must run from a smaller number to a larger one"},
      {"labels both t/s",
       [](Practical& p) {
         // The labels must differ as text. In the next case "t" and "T" pass, so case counts as a
         // difference.
         graph(p).X.Label = "t/s";
         graph(p).Y.Label = "t/s";
       },
       "the graph's axes need different labels"},
      {"labels T and t", [](Practical& p) { graph(p).X.Label = "t"; }, ""},
      {"no points", [](Practical& p) { graph(p).Points = List<Point>::Empty(); }, kPoints},
      {"51 points",
       [](Practical& p) { graph(p).Points = List<Point>(std::vector(51, Point{.X = 1, .Y = 1})); },
       kPoints},
      {"50 points",
       [](Practical& p) { graph(p).Points = List<Point>(std::vector(50, Point{.X = 1, .Y = 1})); },
       ""},
      {"points on the bounds",
       [](Practical& p) {
         // The two points sit on opposite corners of the axes, (0, 0) and (100, 5). Points on the
         // bounds are inside; 100.01 across is not.
         graph(p).Points = {Point{.X = 0, .Y = 0}, Point{.X = 100, .Y = 5}};
       },
       ""},
      {"point beyond x", [](Practical& p) { graph(p).Points[1].X = 100.01; },
       "expected point 2 is off the graph's axes"},
      {"point below y", [](Practical& p) { graph(p).Points[0].Y = -0.5; },
       "expected point 1 is off the graph's axes"},
      {"point NaN", [](Practical& p) { graph(p).Points[0].X = kNaN; },
       "expected point 1 is off the graph's axes"},
      {"tolerance_y negative", [](Practical& p) { graph(p).ToleranceY = -0.1; },
       "the graph's tolerances must be 0 or more"},
      {"tolerance_x NaN", [](Practical& p) { graph(p).ToleranceX = kNaN; },
       "the graph's tolerances must be 0 or more"},
      {"marks 0", [](Practical& p) { graph(p).Marks = 0; },
       "the graph must be worth 1 to 50 marks"},
      {"marks 51", [](Practical& p) { graph(p).Marks = 51; },
       "the graph must be worth 1 to 50 marks"},
      {"quantities without choose_axes",
       [](Practical& p) {
         // Both labels are in the list, so the one thing wrong is that the learner does not choose
         // the axes.
         graph(p).Quantities = {"l", "T"};
       },
       "quantities are for a graph whose axes the learner chooses (choose_axes)"},
      {"choose_axes", choose, ""},
      {"choose_axes, one quantity",
       [=](Practical& p) {
         // One quantity gives no choice for two axes, so the least number is 2.
         choose(p);
         graph(p).Quantities = {"l"};
       },
       kQuantities},
      {"choose_axes, 13 quantities",
       [=](Practical& p) {
         // The 13 copies also repeat each other, but the count is tested first.
         choose(p);
         graph(p).Quantities = many(13, "q");
       },
       kQuantities},
      {"choose_axes, a quantity twice",
       [=](Practical& p) {
         // The third quantity repeats the first. The message names the later of the two.
         choose(p);
         graph(p).Quantities = {"l", "T", "l"};
       },
       "quantity 3 must be 1 to 80 characters and not repeat another"},
      {"choose_axes, an empty quantity",
       [=](Practical& p) {
         choose(p);
         graph(p).Quantities = {"l", "", "T"};
       },
       "quantity 2 must be 1 to 80 characters and not repeat another"},
      {"choose_axes, quantity 81",
       [=](Practical& p) {
         choose(p);
         graph(p).Quantities = {"l", "T", chars(81)};
       },
       "quantity 3 must be 1 to 80 characters and not repeat another"},
      {"choose_axes without the y label",
       [=](Practical& p) {
         // "t" is not "T": the comparison keeps case, so the y axis label is missing from the
         // list.
         choose(p);
         graph(p).Quantities = {"l", "t", "m"};
       },
       "the quantities offered must include both axes' labels"},
  };
}

// Gives direct access to the run. The plain name run belongs to the function that walks the cases.
Run& theRun(Practical& p) {
  return *p.Run;
}

// Covers the frames, their screens and readings, then the results table cell by cell. Frame 1 is
// the one with a picture, frame 2 the one with a screen, and results row 1 holds the expected
// values.
std::vector<Case> runCases() {
  const char* const kSitOn =
      "run frame 1, reading 1 must sit on the picture (0 to 100% across and down)";
  // Shared by the cells that strictNumber turns away: a unit, a space, a comma or a word in place
  // of a number. Each replaces the "2.5" in row 1, column 2.
  const char* const kMustBeNumber =
      "the run's results row 1, column 2 must be a number: the table expects 2.5 there";
  // Starts with one line and adds the rest with a newline in front, so n lines contain n - 1
  // newlines and none at the end. lines(80) has 79, which the validator counts as 80.
  const auto lines = [](std::size_t n) {
    std::string s = "line";
    for (std::size_t i = 1; i < n; ++i) s += "\nline";
    return s;
  };
  return {
      {"no run", [](Practical& p) { p.Run.reset(); }, ""},
      {"no frames", [](Practical& p) { theRun(p).Frames = List<RunFrame>::Empty(); },
       "a run has 1 to 30 frames"},
      {"31 frames",
       [](Practical& p) {
         // Copies the screen frame, which is sound, so just the count is over the limit. The new
         // list is complete before it replaces the old one, so reading frame 2 in the same
         // statement works.
         theRun(p).Frames = List<RunFrame>(std::vector(31, theRun(p).Frames[1]));
       },
       "a run has 1 to 30 frames"},
      {"30 frames",
       [](Practical& p) {
         theRun(p).Frames = List<RunFrame>(std::vector(30, theRun(p).Frames[1]));
       },
       ""},
      {"intro 1001", [](Practical& p) { theRun(p).Intro = chars(1001); },
       "the run's introduction is longer than 1000 characters"},
      {"intro 1000", [](Practical& p) { theRun(p).Intro = chars(1000); }, ""},
      {"neither picture nor screen", [](Practical& p) { theRun(p).Frames[1].Screen.reset(); },
       "run frame 2 needs a picture or a text screen"},
      {"description without a picture",
       [](Practical& p) { theRun(p).Frames[1].ImageAlt = "a bob"; },
       "run frame 2 describes a picture it does not have"},
      {"gif picture",
       [](Practical& p) {
         // Cuts the last three letters, "png", and puts "gif" in their place. The 64 digits stay
         // valid, so the kind of picture is the one fault.
         std::string& key = theRun(p).Frames[0].ImageKey;
         key = key.substr(0, key.size() - 3) + "gif";
       },
       "run frame 1 needs a picture uploaded to velkora (PNG, JPEG or WebP)"},
      {"picture without description", [](Practical& p) { theRun(p).Frames[0].ImageAlt.clear(); },
       "run frame 1: describe the picture in 1 to 300 characters"},
      {"picture and screen",
       [](Practical& p) { theRun(p).Frames[0].Screen = Screen{.Text = "ok"}; }, ""},
      {"screen title 81", [](Practical& p) { theRun(p).Frames[1].Screen->Title = chars(81); },
       "run frame 2: the screen's title is longer than 80 characters"},
      {"screen of spaces", [](Practical& p) { theRun(p).Frames[1].Screen->Text = "   "; },
       "run frame 2: the screen's text must be 1 to 4000 characters"},
      {"screen 4001", [](Practical& p) { theRun(p).Frames[1].Screen->Text = chars(4001); },
       "run frame 2: the screen's text must be 1 to 4000 characters"},
      {"screen of 80 lines", [=](Practical& p) { theRun(p).Frames[1].Screen->Text = lines(80); },
       ""},
      {"screen of 80 lines ending in CR LF",
       [=](Practical& p) {
         // 79 lines ending in CR LF and one without make exactly 80. Counting the CR as a line end
         // as well would give 159 and fail.
         std::string text;
         for (int i = 1; i < 80; ++i) text += "line\r\n";
         theRun(p).Frames[1].Screen->Text = text + "line";
       },
       ""},
      {"screen of 81 lines", [=](Practical& p) { theRun(p).Frames[1].Screen->Text = lines(81); },
       "run frame 2: the screen has 81 lines; at most 80"},
      {"caption empty", [](Practical& p) { theRun(p).Frames[0].Caption.clear(); },
       "run frame 1 needs a caption of 1 to 500 characters"},
      {"caption 501", [](Practical& p) { theRun(p).Frames[1].Caption = chars(501); },
       "run frame 2 needs a caption of 1 to 500 characters"},
      {"13 readings",
       [](Practical& p) {
         // Each reading is sound, so the count over 12 is the one fault.
         theRun(p).Frames[1].Readings =
             List<Reading>(std::vector(13, Reading{.Label = "T", .Value = "2"}));
       },
       "run frame 2 shows at most 12 readings"},
      {"reading label empty", [](Practical& p) { theRun(p).Frames[0].Readings[0].Label.clear(); },
       "run frame 1, reading 1 needs a label of 1 to 80 characters"},
      {"reading value 61", [](Practical& p) { theRun(p).Frames[1].Readings[0].Value = chars(61); },
       "run frame 2, reading 1 needs a value of 1 to 60 characters"},
      {"reading unit 41", [](Practical& p) { theRun(p).Frames[1].Readings[0].Unit = chars(41); },
       "run frame 2, reading 1: the unit is longer than 40 characters"},
      {"reading x without y", [](Practical& p) { theRun(p).Frames[0].Readings[0].Y.reset(); },
       "run frame 1, reading 1: give both x and y to put it on the picture, or neither"},
      {"reading placed on a screen",
       [](Practical& p) {
         // 50, 50 would be a fine place on a picture, but frame 2 has a screen and no picture to
         // place it on.
         theRun(p).Frames[1].Readings[0].X = 50;
         theRun(p).Frames[1].Readings[0].Y = 50;
       },
       "run frame 2, reading 1 is placed on a picture the frame does not have"},
      {"reading at y 101", [](Practical& p) { theRun(p).Frames[0].Readings[0].Y = 101; }, kSitOn},
      {"reading at x NaN", [](Practical& p) { theRun(p).Frames[0].Readings[0].X = kNaN; }, kSitOn},
      {"reading at 0, 100",
       [](Practical& p) {
         // Opposite ends of the two ranges, both allowed, in one case.
         theRun(p).Frames[0].Readings[0].X = 0;
         theRun(p).Frames[0].Readings[0].Y = 100;
       },
       ""},
      {"results without a table", [](Practical& p) { p.Table.reset(); },
       "the run has a results table but the practical has no table"},
      {"no results", [](Practical& p) { theRun(p).Table.Reset(); }, ""},
      {"results a row short", [](Practical& p) { theRun(p).Table.pop_back(); },
       "the run's results table has 1 rows; the practical's table has 2"},
      {"results row a cell short", [](Practical& p) { theRun(p).Table[1].pop_back(); },
       "the run's results row 2 has 3 cells; the table has 4 columns"},
      {"empty results cell", [](Practical& p) { theRun(p).Table[1][1].clear(); },
       "the run's results row 2, column 2 must be 1 to 200 characters: a run fills every cell"},
      {"results cell 201", [](Practical& p) { theRun(p).Table[1][2] = chars(201); },
       "the run's results row 2, column 3 must be 1 to 200 characters: a run fills every cell"},
      {"given cell written otherwise",
       [](Practical& p) {
         // The two are equal as numbers but not as text. A given cell must be repeated exactly as
         // it is written, trailing zero included.
         p.Table->Rows[0][0] = "12.50";
         theRun(p).Table[0][0] = "12.5";
       },
       "the run's results row 1, column 1 is \"12.5\", but the table gives \"12.50\""},
      {"2.6 within 0.1", [](Practical& p) { theRun(p).Table[0][1] = "2.6"; }, ""},
      {"2.4 within 0.1", [](Practical& p) { theRun(p).Table[0][1] = "2.4"; }, ""},
      {"2.61 beyond 0.1", [](Practical& p) { theRun(p).Table[0][1] = "2.61"; },
       "the run's results row 1, column 2 is 2.61, but the table expects 2.5 (± 0.1)"},
      {"2.5 cm", [](Practical& p) { theRun(p).Table[0][1] = "2.5 cm"; }, kMustBeNumber},
      {"2.5 s in the column's unit", [](Practical& p) { theRun(p).Table[0][1] = "2.5 s"; },
       kMustBeNumber},
      {"U+2212 minus",
       [](Practical& p) {
         p.Table->Expected[0][1] = num(-2.5);
         theRun(p).Table[0][1] = "\u22122.5";
       },
       "the run's results row 1, column 2 must be a number: the table expects -2.5 there"},
      {"hyphen minus",
       [](Practical& p) {
         // The same value with an ordinary hyphen passes.
         p.Table->Expected[0][1] = num(-2.5);
         theRun(p).Table[0][1] = "-2.5";
       },
       ""},
      {"inner space", [](Practical& p) { theRun(p).Table[0][1] = "2. 5"; }, kMustBeNumber},
      {"comma", [](Practical& p) { theRun(p).Table[0][1] = "2,5"; }, kMustBeNumber},
      {"infinity", [](Practical& p) { theRun(p).Table[0][1] = "Inf"; }, kMustBeNumber},
      {"slack is absolute, not scaled",
       [](Practical& p) {
         // The difference is 0.00000005 with a tolerance of 0, fifty times the slack of
         // 0.000000001. A slack scaled by the expected 1000 would be 0.000001 and would let it
         // pass.
         p.Table->Expected[0][1] = num(1000);
         p.Table->Columns[1].Tolerance = 0;
         theRun(p).Table[0][1] = "1000.00000005";
       },
       "the run's results row 1, column 2 is 1000.00000005, but the table expects 1000 (± 0)"},
      {"within the absolute slack",
       [](Practical& p) {
         // Here the difference is 0.0000000009, just inside the slack, so the cell passes although
         // the tolerance is 0.
         p.Table->Expected[0][1] = num(0.2);
         p.Table->Columns[1].Tolerance = 0;
         theRun(p).Table[0][1] = "0.2000000009";
       },
       ""},
      {"large expected shown in exponent form",
       [](Practical& p) {
         // The spaces between the digits make the cell no number. The message writes two million
         // as 2e+06, so a value this large is shown with an exponent.
         p.Table->Expected[0][1] = num(2e6);
         theRun(p).Table[0][1] = "2 000 000";
       },
       "the run's results row 1, column 2 must be a number: the table expects 2e+06 there"},
      {"text fa for FA under ignore_case", [](Practical& p) { theRun(p).Table[0][2] = "FA"; }, ""},
      {"text FB", [](Practical& p) { theRun(p).Table[0][2] = "FB"; },
       "the run's results row 1, column 3 is \"FB\", but the table accepts \"FA\" there"},
      {"text under exact", [](Practical& p) { p.Table->Columns[2].Match = "exact"; },
       "the run's results row 1, column 3 is \"fa\", but the table accepts \"FA\" there"},
      {"bit 0 where 1 is expected", [](Practical& p) { theRun(p).Table[0][3] = "0"; },
       "the run's results row 1, column 4 is \"0\", but the table accepts \"1\" there"},
      {"bit 01", [](Practical& p) { theRun(p).Table[0][3] = "01"; },
       "the run's results row 1, column 4 is \"01\", but the table accepts \"1\" there"},
      {"given bit repeated otherwise", [](Practical& p) { theRun(p).Table[1][3] = "1"; },
       "the run's results row 2, column 4 is \"1\", but the table gives \"0\""},
      {"free cell checked for length only", [](Practical& p) { theRun(p).Table[1][1] = "¿?"; }, ""},
  };
}

// Two faults inside one part: the check that comes first in that part's
// order is reported, whichever of them a careless reordering would hit.
std::vector<Case> innerOrderCases() {
  // Adds a valid sql step as step 4, as in the table of step cases, and returns a reference so
  // that the edits reach the practical.
  const auto sqlStep = [](Practical& p) -> Step& {
    p.Dataset = oneTable();
    p.Steps.push_back(Step{.Prompt = "Query it", .Kind = "sql", .Marks = 1, .SQL = oneTask()});
    return p.Steps.back();
  };
  // Turns on the choice of axes with any list the case needs. The list is taken by value and moved
  // in, since the caller has no more use for it.
  const auto choose = [](Practical& p, List<std::string> quantities) {
    p.Graph->ChooseAxes = true;
    p.Graph->Quantities = std::move(quantities);
  };
  return {
      // General parts.
      {"apparatus name before its picture",
       [](Practical& p) {
         // "bad" is no picture key, but the name is tested first.
         p.Apparatus[0].Name.clear();
         p.Apparatus[0].ImageKey = "bad";
       },
       "apparatus item 1 must be 1 to 200 characters"},
      {"picture description before labels",
       [](Practical& p) {
         p.Apparatus[0].ImageAlt.clear();
         p.Apparatus[0].Labels[0].Text.clear();
       },
       "apparatus item 1: describe the picture in 1 to 300 characters"},
      {"label count before label texts",
       [](Practical& p) { p.Apparatus[0].Labels = List<Label>(std::vector(21, Label{})); },
       "apparatus item 1 has more than 20 labels"},
      {"label text before its place",
       [](Practical& p) {
         // 101 is just beyond the picture; the empty text is reported before the place is looked
         // at.
         p.Apparatus[0].Labels[0].Text.clear();
         p.Apparatus[0].Labels[0].X = 101;
       },
       "apparatus item 1, label 1 must be 1 to 80 characters"},
      {"apparatus items in order",
       [](Practical& p) {
         // Item 1 fails at its picture, a late check, and item 2 at its name, the first one. Item
         // 1 is reported, so each item is finished before the next begins.
         p.Apparatus[0].ImageAlt.clear();
         p.Apparatus[1].Name.clear();
       },
       "apparatus item 1: describe the picture in 1 to 300 characters"},
      {"procedure count before its steps", [](Practical& p) { p.Procedure = many(31, ""); },
       "the procedure has at most 30 steps"},
      {"precaution count before the precautions",
       [](Practical& p) { p.Precautions = many(21, ""); }, "list at most 20 precautions"},
      {"self-check count before the checks", [](Practical& p) { p.Checks = many(13, ""); },
       kAtMost12},
      {"criteria count before the criteria",
       [](Practical& p) { p.Rubric = List<Criterion>(std::vector(31, Criterion{})); },
       "practical rubric has more than 30 criteria"},
      {"criterion text before its marks",
       [](Practical& p) { p.Rubric[0] = Criterion{.Text = " ", .Marks = 0}; },
       "practical rubric criterion 1 must be 1 to 1000 characters"},
      {"theory columns before the theory graph",
       [](Practical& p) {
         // Theory members are looked for in the table, then in the graph, then in the steps; this
         // case and the next each set two neighbours in that chain.
         p.Table->Columns[1].Expr = "2x";
         p.Graph->XValues = {1};
       },
       "observation table column 2: an equation is for a theory question's table"},
      {"theory graph before theory steps",
       [](Practical& p) {
         p.Graph->XValues = {1};
         p.Steps[0].Read = "x";
       },
       "equations, x_values, scale and join_marks are for a theory question's graph"},
      // Steps.
      {"prompt before kind",
       [](Practical& p) {
         // The prompt is tested before the kind picks one of the two paths, so it holds for all
         // kinds of step.
         p.Steps[0].Prompt = " ";
         p.Steps[0].Kind = "bad";
       },
       "practical step 1 needs a prompt of at most 2000 characters"},
      {"steps in order",
       [](Practical& p) {
         // Step 1 fails at its marks, the last test of a number step, and step 2 at its kind, an
         // early one. Steps are finished one at a time.
         p.Steps[0].Marks = 0;
         p.Steps[1].Kind = "bad";
       },
       "practical step 1 must be worth 1 to 50 marks"},
      {"sql and sheet before accepted answers on a number step",
       [](Practical& p) {
         // A sheet and accepted answers are both foreign to a number step; the foreign task is
         // refused first.
         p.Steps[0].Sheet = SheetTask{};
         p.Steps[0].Accept = {"9.8"};
       },
       "practical step 1 is a number step: sql and sheet are for an sql or a sheet step"},
      {"text settings before the accepted answers",
       [](Practical& p) {
         // 21 answers are too many, but how they are matched is settled first, because the search
         // for duplicates depends on it.
         p.Steps[1].Match.clear();
         p.Steps[1].Accept = many(21, "FA");
       },
       "practical step 2: say how its text is matched: match is exact or ignore_case"},
      {"accepted answers before the number answer",
       [](Practical& p) {
         // Under exact matching just identical texts are duplicates, so "FA" is given twice. The
         // answers are judged before the stray tolerance.
         p.Steps[1].Accept = {"FA", "FA"};
         p.Steps[1].Tolerance = 0.5;
       },
       "practical step 2, accepted answer 2 is the same as another once matched (exact)"},
      {"number answer of a text step before its marks",
       [](Practical& p) {
         // An answer of 1 does not belong on a step checked as text, and is reported before the
         // marks of 0.
         p.Steps[1].Answer = 1;
         p.Steps[1].Marks = 0;
       },
       "practical step 2 is checked as text, so it has no number answer or tolerance"},
      {"marks of a text step before its self-checks",
       [](Practical& p) {
         // For a step checked as text the marks come before the self-checks; for an sql step it is
         // the other way round, as the step cases show.
         p.Steps[1].Marks = 0;
         p.Steps[1].Checks = many(7, "x");
       },
       "practical step 2 must be worth 1 to 50 marks"},
      {"self-checks before the unit",
       [](Practical& p) {
         // A unit does not belong on a text step, but the self-checks, which apply to steps of
         // each kind, are tested first.
         p.Steps[1].Checks = many(7, "x");
         p.Steps[1].Unit = "cm";
       },
       "practical step 2 has at most 6 checks"},
      {"unit before the answer rules",
       [](Practical& p) {
         // Step 3 has no answer, so marks of 2 would be a fault as well. The unit is tested before
         // the rules about answers.
         p.Steps[2].Unit = "cm";
         p.Steps[2].Marks = 2;
       },
       "practical step 3 has a unit but is not a number step"},
      {"unit length before the answer rules",
       [](Practical& p) {
         // 41 characters are one over the limit for a unit, and this is reported before the answer
         // that is no number.
         p.Steps[0].Unit = chars(41);
         p.Steps[0].Answer = kNaN;
       },
       "practical step 1: the unit is longer than 40 characters"},
      {"a real answer before marks",
       [](Practical& p) {
         // The answer and tolerance have to be real numbers before the marks are weighed.
         p.Steps[0].Answer = kNaN;
         p.Steps[0].Marks = 0;
       },
       "practical step 1 needs a real answer and a tolerance of 0 or more"},
      {"sql step members before its self-checks",
       [=](Practical& p) {
         // A unit does not belong on an sql step. Members that do not fit the kind are refused
         // before the self-checks are counted.
         Step& s = sqlStep(p);
         s.Unit = "cm";
         s.Checks = many(7, "x");
       },
       "practical step 4 is an sql step: it has no unit, answer, tolerance, accept, match or "
       "spaces"},
      {"sql step marks before its task",
       [=](Practical& p) {
         // The step has lost its task and its marks. The marks are reported, so the task is tested
         // last and read just when the rest of the step is sound.
         Step& s = sqlStep(p);
         s.Marks = 0;
         s.SQL.reset();
       },
       "practical step 4 must be worth 1 to 50 marks"},
      // Observation table.
      {"heading before unit",
       [](Practical& p) {
         p.Table->Columns[0].Heading.clear();
         p.Table->Columns[0].Unit = chars(41);
       },
       "observation table column 1 needs a heading of at most 200 characters"},
      {"unit before tolerance",
       [](Practical& p) {
         // Within a column the order is heading, unit, tolerance range, then the rules of its
         // kind; this case sets the middle two.
         p.Table->Columns[1].Unit = chars(41);
         p.Table->Columns[1].Tolerance = -1;
       },
       "observation table column 2: the unit is longer than 40 characters"},
      {"tolerance before kind",
       [](Practical& p) {
         // -1 is out of range for any column, so it is reported although the kind is bad too. The
         // next case uses 0.1, which is in range, and there the kind is reported.
         p.Table->Columns[2].Tolerance = -1;
         p.Table->Columns[2].Kind = "Text";
       },
       "observation table column 3: the tolerance must be 0 or more"},
      {"kind before a text column's tolerance",
       [](Practical& p) {
         p.Table->Columns[2].Kind = "Text";
         p.Table->Columns[2].Tolerance = 0.1;
       },
       "observation table column 3: kind is text, bit or left out (numbers)"},
      {"a bit column's tolerance before its unit",
       [](Practical& p) {
         // A bit column may have neither a tolerance nor a unit; the tolerance is named first.
         p.Table->Columns[3].Tolerance = 1;
         p.Table->Columns[3].Unit = "V";
       },
       "observation table column 4 holds bit, so it has no tolerance"},
      {"a bit column's unit before its text settings",
       [](Practical& p) {
         // Match settings on a bit column are also a fault, found by the last test of a column.
         p.Table->Columns[3].Unit = "V";
         p.Table->Columns[3].Match = "exact";
       },
       "observation table column 4 holds bits, so it has no unit"},
      {"columns before rows",
       [](Practical& p) {
         // Column 2 fails at its unit and row 1 is a cell too wide. The columns must be sound
         // before rows are measured against them.
         p.Table->Columns[1].Unit = chars(41);
         p.Table->Rows[0].push_back("");
       },
       "observation table column 2: the unit is longer than 40 characters"},
      {"row count before the rows",
       [](Practical& p) {
         // Each of the 51 rows has 1 cell for 4 columns, so each is faulty as well, but the count
         // is tested before any of them.
         p.Table->Rows = List<List<std::string>>(std::vector(51, List<std::string>{"1"}));
       },
       "the observation table has at most 50 rows"},
      {"cell count before cell length", [](Practical& p) { p.Table->Rows[0] = {chars(201)}; },
       "observation table row 1 has 1 cells; the table has 4 columns"},
      {"cell length before the given-cell rule",
       [](Practical& p) { p.Table->Rows[1][3] = std::string(201, '2'); },
       "observation table row 2 has a cell longer than 200 characters"},
      {"rows before the expected grid",
       [](Practical& p) {
         // "2" is no bit, and the grid is a row short. The given rows are finished before the grid
         // is opened.
         p.Table->Rows[1][3] = "2";
         p.Table->Expected.pop_back();
       },
       "observation table row 2, column 4 is a bit column: a given cell is 0 or 1"},
      {"expected row count before its cells",
       [](Practical& p) {
         // Removing the second row leaves row 1 and its NaN in place. The number of rows is
         // compared before any value is read.
         p.Table->Expected.pop_back();
         p.Table->Expected[0][1] = num(kNaN);
       },
       "the table's expected values have 1 rows; the table has 2"},
      {"expected row shape before its values",
       [](Practical& p) {
         // Row 1 keeps 3 of its 4 cells, so index 1 is still there to hold the NaN. The width of a
         // row is tested before its values, which keeps the indexes into rows and columns in
         // range.
         p.Table->Expected[0].pop_back();
         p.Table->Expected[0][1] = num(kNaN);
       },
       "expected values row 1 has 3 cells; the table has 4 columns"},
      {"expected cells left to right",
       [](Practical& p) {
         // Text in a number column and a number in a text column, side by side: the left one is
         // reported.
         p.Table->Expected[0][1] = texts({"x"});
         p.Table->Expected[0][2] = num(1);
       },
       "observation table row 1, column 2: the expected value is not a number"},
      {"expected values before marks",
       [](Practical& p) {
         // The marks can be judged just after the expected values have been counted, so a bad
         // value comes first.
         p.Table->Expected[0][1] = num(kNaN);
         p.Table->Marks = 0;
       },
       "observation table row 1, column 2: the expected value is not a number"},
      // Graph.
      {"instruction before kind",
       [](Practical& p) {
         p.Graph->Prompt.clear();
         p.Graph->Kind = "line";
       },
       "the graph needs an instruction of 1 to 2000 characters"},
      {"kind before chart members",
       [](Practical& p) {
         // "line" is no kind and categories belong to charts. The kind has to be known before
         // anyone can say which members fit it.
         p.Graph->Kind = "line";
         p.Graph->Categories = {"a"};
       },
       "a graph's kind is bar, pie or left out (an x–y graph)"},
      {"x axis before y axis",
       [](Practical& p) {
         p.Graph->X.Label.clear();
         p.Graph->Y.Label.clear();
       },
       "the graph's x axis needs a label of 1 to 80 characters"},
      {"axis label before its unit",
       [](Practical& p) {
         // Both faults are on the y axis, so the x axis passes first and then the label is tested
         // before the unit.
         p.Graph->Y.Label.clear();
         p.Graph->Y.Unit = chars(41);
       },
       "the graph's y axis needs a label of 1 to 80 characters"},
      {"axis unit before its range",
       [](Practical& p) {
         p.Graph->X.Unit = chars(41);
         p.Graph->X.Max = 0;
       },
       "the graph's x axis unit is longer than 40 characters"},
      {"both axes before the labels are compared",
       [](Practical& p) {
         // The x label now equals the y label, and the y axis runs from 0 to 0. Each axis is
         // checked by itself before the two are compared.
         p.Graph->X.Label = "T";
         p.Graph->Y.Max = 0;
       },
       "the graph's y axis must run from a smaller number to a larger one"},
      {"labels before points",
       [](Practical& p) {
         p.Graph->X.Label = "T";
         p.Graph->Points = List<Point>::Empty();
       },
       "the graph's axes need different labels"},
      {"point count before the points",
       [](Practical& p) {
         // Each point lies far outside axes of 100 by 5, but the number of points is tested before
         // their places.
         p.Graph->Points = List<Point>(std::vector(51, Point{.X = 500, .Y = 500}));
       },
       "the graph has 1 to 50 expected points"},
      {"points before tolerances",
       [](Practical& p) {
         // A point at 500 is off the x axis, which ends at 100, and is reported before the
         // negative tolerance.
         p.Graph->Points[0].X = 500;
         p.Graph->ToleranceX = -1;
       },
       "expected point 1 is off the graph's axes"},
      {"tolerances before marks",
       [](Practical& p) {
         p.Graph->ToleranceY = -1;
         p.Graph->Marks = 0;
       },
       "the graph's tolerances must be 0 or more"},
      {"marks before quantities",
       [](Practical& p) {
         // The list of quantities has no choice of axes to go with it, a fault tested after the
         // marks.
         p.Graph->Marks = 0;
         p.Graph->Quantities = {"l", "T"};
       },
       "the graph must be worth 1 to 50 marks"},
      {"quantity count before the quantities", [=](Practical& p) { choose(p, many(13, "")); },
       "a graph whose axes the learner chooses offers 2 to 12 quantities"},
      {"quantities before the axes' labels",
       [=](Practical& p) {
         // "a" is repeated and neither axis label is offered. The list itself must be sound before
         // it is searched for the labels.
         choose(p, {"a", "a"});
       },
       "quantity 2 must be 1 to 80 characters and not repeat another"},
      {"the x axis's label is offered too",
       [=](Practical& p) {
         // "T", the y axis's label, is there and "l", the x axis's, is not. The earlier case
         // leaves out the other one, so the two together show that both are looked for.
         choose(p, {"T", "m"});
       },
       "the quantities offered must include both axes' labels"},
      // Run.
      {"introduction before frames",
       [](Practical& p) {
         p.Run->Intro = chars(1001);
         p.Run->Frames = List<RunFrame>::Empty();
       },
       "the run's introduction is longer than 1000 characters"},
      {"frames in order",
       [](Practical& p) {
         p.Run->Frames[0].Caption.clear();
         p.Run->Frames[1].Caption.clear();
       },
       "run frame 1 needs a caption of 1 to 500 characters"},
      {"a picture or a screen before a description without a picture",
       [](Practical& p) {
         // The frame shows nothing at all and yet describes a picture. That it shows nothing is
         // reported first.
         p.Run->Frames[1].Screen.reset();
         p.Run->Frames[1].ImageAlt = "a bob";
       },
       "run frame 2 needs a picture or a text screen"},
      {"picture key before its description",
       [](Practical& p) {
         // This key is wrong in both name and ending. The key is judged before the missing
         // description.
         p.Run->Frames[0].ImageKey = "qbank/x.gif";
         p.Run->Frames[0].ImageAlt.clear();
       },
       "run frame 1 needs a picture uploaded to velkora (PNG, JPEG or WebP)"},
      {"picture before screen",
       [](Practical& p) {
         // The added screen is empty and would fail by its text, but the picture's rules come
         // before the screen's.
         p.Run->Frames[0].ImageAlt.clear();
         p.Run->Frames[0].Screen = Screen{};
       },
       "run frame 1: describe the picture in 1 to 300 characters"},
      {"screen before caption",
       [](Practical& p) {
         p.Run->Frames[1].Screen->Title = chars(81);
         p.Run->Frames[1].Caption.clear();
       },
       "run frame 2: the screen's title is longer than 80 characters"},
      {"screen title before its text",
       [](Practical& p) { p.Run->Frames[1].Screen = Screen{.Title = chars(81), .Text = ""}; },
       "run frame 2: the screen's title is longer than 80 characters"},
      {"screen text before its lines",
       [](Practical& p) { p.Run->Frames[1].Screen->Text = repeat("line\n", 100) + chars(4000); },
       "run frame 2: the screen's text must be 1 to 4000 characters"},
      {"caption before readings",
       [](Practical& p) {
         // The 13 readings are too many and each is empty; the caption is tested before either
         // fault.
         p.Run->Frames[1].Caption.clear();
         p.Run->Frames[1].Readings = List<Reading>(std::vector(13, Reading{}));
       },
       "run frame 2 needs a caption of 1 to 500 characters"},
      {"reading count before the readings",
       [](Practical& p) { p.Run->Frames[1].Readings = List<Reading>(std::vector(13, Reading{})); },
       "run frame 2 shows at most 12 readings"},
      {"reading label before value",
       [](Practical& p) {
         // A reading's order is label, value, unit, place; this case and the next two each break
         // two neighbours in it.
         p.Run->Frames[1].Readings[0].Label.clear();
         p.Run->Frames[1].Readings[0].Value.clear();
       },
       "run frame 2, reading 1 needs a label of 1 to 80 characters"},
      {"reading value before unit",
       [](Practical& p) {
         p.Run->Frames[1].Readings[0].Value.clear();
         p.Run->Frames[1].Readings[0].Unit = chars(41);
       },
       "run frame 2, reading 1 needs a value of 1 to 60 characters"},
      {"reading unit before its place",
       [](Practical& p) {
         // Without y the place is half given, which is a fault as well, but the unit is tested
         // first.
         p.Run->Frames[0].Readings[0].Unit = chars(41);
         p.Run->Frames[0].Readings[0].Y.reset();
       },
       "run frame 1, reading 1: the unit is longer than 40 characters"},
      {"both or neither before the picture",
       [](Practical& p) { p.Run->Frames[1].Readings[0].X = 500; },
       "run frame 2, reading 1: give both x and y to put it on the picture, or neither"},
      {"the picture before the place on it",
       [](Practical& p) {
         // 500 is outside the 0 to 100 range, but with no picture in the frame the range has no
         // meaning, so the picture is asked for first.
         p.Run->Frames[1].Readings[0].X = 500;
         p.Run->Frames[1].Readings[0].Y = 500;
       },
       "run frame 2, reading 1 is placed on a picture the frame does not have"},
      {"readings in order",
       [](Practical& p) {
         // The first reading lacks its value and the second has nothing at all. The first is
         // reported although the second would fail at an earlier test.
         p.Run->Frames[1].Readings = {Reading{.Label = "a"}, Reading{}};
       },
       "run frame 2, reading 1 needs a value of 1 to 60 characters"},
      {"frames before the results table",
       [](Practical& p) {
         // The frames are finished before the results, so the caption wins over the missing
         // results row.
         p.Run->Frames[0].Caption.clear();
         p.Run->Table.pop_back();
       },
       "run frame 1 needs a caption of 1 to 500 characters"},
      {"results row count before the rows",
       [](Practical& p) {
         // Row 1 still exists and holds "x" where a number is expected, but the number of rows is
         // compared before any cell.
         p.Run->Table.pop_back();
         p.Run->Table[0][1] = "x";
       },
       "the run's results table has 1 rows; the practical's table has 2"},
      {"results rows in order",
       [](Practical& p) {
         // Row 1 is a cell short and row 2 has an empty cell. Width and cells are checked row by
         // row, so row 1 is reported.
         p.Run->Table[0].pop_back();
         p.Run->Table[1][1].clear();
       },
       "the run's results row 1 has 3 cells; the table has 4 columns"},
      {"results cell count before the cells", [](Practical& p) { p.Run->Table[0].push_back(""); },
       "the run's results row 1 has 5 cells; the table has 4 columns"},
      {"results cells left to right",
       [](Practical& p) {
         // "2.61" is 0.11 from the expected 2.5 and "FB" is not accepted; both would fail, and the
         // left one is reported.
         p.Run->Table[0][1] = "2.61";
         p.Run->Table[0][2] = "FB";
       },
       "the run's results row 1, column 2 is 2.61, but the table expects 2.5 (± 0.1)"},
      {"results cell length before the given cell",
       [](Practical& p) { p.Run->Table[0][0] = chars(201); },
       "the run's results row 1, column 1 must be 1 to 200 characters: a run fills every cell"},
  };
}

TEST(Validate, GeneralParts) {
  run(generalCases());
}

TEST(Validate, AsksSomethingAndTheoryMembers) {
  run(asksAndTheoryCases());
}

TEST(Validate, Order) {
  run(orderCases());
}

TEST(Validate, OrderWithinParts) {
  run(innerOrderCases());
}

TEST(Validate, Steps) {
  run(stepCases());
}

TEST(Validate, ObservationTable) {
  run(tableCases());
}

TEST(Validate, Graph) {
  run(graphCases());
}

TEST(Validate, Run) {
  run(runCases());
}

// An authored practical as it arrives: JSON with short forms, normalised
// before it is validated.
TEST(Validate, ReadNormalisedPractical) {
  const std::string key = kKey;
  // The text uses the forms an author may write: a plain string for an apparatus item or a column,
  // a capital in "Aim", spaces around text, a blank procedure step, a cell of one space, and a
  // member that nothing reads.
  const std::string text = R"({
    "Aim": "  Find the period  ",
    "apparatus": ["Metre rule", {"name": "Stop-watch", "image_key": ")" +
                           key +
                           R"(", "image_alt": "a watch"}],
    "procedure": ["Set up", "  ", "Time it"],
    "table": {"columns": ["Length", {"heading": "Time", "unit": "s", "tolerance": 0.1}],
              "rows": [["50", " "]], "expected": [[null, 1.4]], "marks": 1},
    "steps": [{"prompt": "Why twenty swings?", "kind": "text"}],
    "notes": "passed over"
  })";
  auto p = FromJSON<Practical>(text);
  // ASSERT stops the test here if reading failed, since the lines below dereference the result.
  ASSERT_TRUE(p) << p.error().Text();
  Normalise(*p);
  // The blank step is kept in the list, not dropped, so it is still step 2 and is reported as
  // such.
  EXPECT_EQ(outcome(*p), "procedure step 2 must be 1 to 2000 characters");
  p->Procedure[1] = "Release it";
  // That this passes also shows that the cell of one space became empty: a filled cell may not
  // expect a value, and this one expects 1.4.
  EXPECT_EQ(outcome(*p), "");
  // Set after normalising, so the validator meets the capital itself and refuses it.
  p->Table->Columns[0].Kind = "Text";
  EXPECT_EQ(outcome(*p), "observation table column 1: kind is text, bit or left out (numbers)");
}

TEST(Validate, ScreenAlone) {
  // Calls the screen's check without a practical around it. An absent screen passes, and the 3
  // appears in the message and nowhere else.
  EXPECT_TRUE(validate(std::optional<Screen>(), 3));
  const auto r = validate(std::optional<Screen>(Screen{.Text = ""}), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "run frame 3: the screen's text must be 1 to 4000 characters");
}

TEST(Validate, RunTableReadsAShortTableSafely) {
  // Called on its own, the results check may meet a table that has not
  // passed its own check: missing cells count as neither given nor expected.
  ObservationTable t;
  // Two columns, but the one row and the grid each have a single cell, a shape that the table's
  // own check refuses.
  t.Columns = {Column{.Heading = "a"}, Column{.Heading = "b"}};
  t.Rows = {{"1"}};
  t.Expected = {{std::nullopt}};
  practical::Run r;
  // The results have the full width of 2, so the shape test passes. The second cell has no partner
  // in the table and needs just a valid length.
  r.Table = {{"1", "2"}};
  EXPECT_TRUE(validateTable(r, t));
  // The cell that the table does give is still compared, so a short table does not switch the
  // comparison off.
  r.Table = {{"3", "2"}};
  const auto v = validateTable(r, t);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(),
            "the run's results row 1, column 1 is \"3\", but the table gives \"1\"");
}

TEST(Validate, StrictNumber) {
  // A local type that hides the file's Case: here a text is paired with the number it reads as, or
  // with nothing.
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // Accepted forms include a sign, digits missing on one side of the point, exponents, a single
  // underscore between digits, and hexadecimal: 0x1p-2 is 1 times 2 to the power -2, or 0.25.
  // 1e-400 is too small for a double and reads as 0, while 1e999 is too large and is refused, as
  // are infinity and NaN.
  const Case cases[] = {
      {"2.5", 2.5},
      {"-2.5", -2.5},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e-3", 0.001},
      {"1E+2", 100},
      {"0x1p-2", 0.25},
      {"1_000", 1000},
      {"1e-400", 0},
      {"2.5 cm", std::nullopt},
      {"\u22122.5", std::nullopt},
      {" 2.5", std::nullopt},
      {"2.5\u00a0", std::nullopt},
      {"2 5", std::nullopt},
      {"", std::nullopt},
      {"Inf", std::nullopt},
      {"NaN", std::nullopt},
      {"1e999", std::nullopt},
      {"1,5", std::nullopt},
      {"1..5", std::nullopt},
      {"1__0", std::nullopt},
  };
  // Compares the optionals, so "no number" and "0" are different results, and the numbers must be
  // equal exactly.
  for (const Case& c : cases) EXPECT_EQ(strictNumber(c.text), c.want) << c.text;
}

TEST(RightCell, ByKind) {
  // Named objects rather than temporaries, because each case below keeps a reference to its
  // column.
  const Column bit{.Heading = "b", .Kind = "bit"};
  const Column text{.Heading = "t", .Kind = "text", .Match = "ignore_case", .Spaces = "collapse"};
  const Column number{.Heading = "n", .Unit = "cm", .Tolerance = 0.1};
  struct Case {
    const Column& column;
    const char* typed;
    std::optional<Expect> expected;
    bool want;
  };
  // A learner's cell is read more kindly than a run's: " 1 " is the bit 1, "f  a" matches "F A"
  // once spaces collapse and case is ignored, and "12.5 cm" and a U+2212 minus are numbers. Limits
  // remain: "01" is no bit, "CM" is not the unit "cm", 12.7 is 0.2 from 12.5, and a blank is wrong
  // even where the accepted text is empty.
  const Case cases[] = {
      {bit, " 1 ", num(1), true},
      {bit, "0", num(0), true},
      {bit, "1", num(0), false},
      {bit, "01", num(1), false},
      {bit, "1.0", num(1), false},
      {bit, "1", texts({"1"}), false},
      {bit, "1", std::nullopt, false},
      {text, "f  a", texts({"F A"}), true},
      {text, "fb", texts({"FA", "FB"}), true},
      {text, "  ", texts({""}), false},
      {text, "FA", num(1), false},
      {number, "12.5 cm", num(12.5), true},
      {number, "12.6", num(12.5), true},
      {number, "12.7", num(12.5), false},
      {number, "12.5 CM", num(12.5), false},
      {number, "\u221212.5", num(-12.5), true},
      {number, "12.5", texts({"12.5"}), false},
      {number, "12.5", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RightCell(c.column, c.typed, c.expected), c.want)
        << c.column.Heading << " " << c.typed;
  }
  // A bit column is not textual, although its cells are compared by their written form.
  EXPECT_TRUE(Textual(text));
  EXPECT_FALSE(Textual(bit));
}

TEST(Validate, ManyThreadsOverSharedPracticals) {
  // The edited practical with the message it must give, so that the threads do no editing of their
  // own.
  struct Fixture {
    Practical p;
    std::string want;
  };
  std::vector<Fixture> fixtures;
  // Takes all eight tables, so both passing and failing paths run at the same time. The practicals
  // are complete before the first thread starts.
  for (const auto& table : {generalCases(), asksAndTheoryCases(), orderCases(), stepCases(),
                            tableCases(), graphCases(), runCases(), innerOrderCases()}) {
    for (const Case& c : table) {
      Practical p = sound();
      c.edit(p);
      // The practical is moved in after its edit; nothing reads the local one afterwards.
      fixtures.push_back({std::move(p), c.want});
    }
  }
  // The threads see the fixtures through a const reference, so they share them for reading and
  // need no lock. What this puts to the test is that validating changes no shared state.
  const std::vector<Fixture>& shared = fixtures;
  // Both counters are written by all the threads, so they are atomic. A mismatch is counted in the
  // threads and judged once at the end.
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  {
    // The block around this vector matters: each jthread joins when it is destroyed, so all the
    // work is finished at the closing brace, before the counters are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value because the loop changes it while threads run. The
      // other three are captured by reference and outlive the block.
      threads.emplace_back([&shared, &wrong, &done, t] {
        for (int round = 0; round < 5; ++round) {
          // Each thread walks the fixtures from its own starting point, so
          // that different threads validate the same practical at once.
          for (std::size_t i = 0; i < shared.size(); ++i) {
            // Thread t begins 7t places along: thread 0 at the first fixture, thread 7 at an
            // offset of 49. The remainder wraps the index round, so each thread still visits each
            // fixture once per round.
            const Fixture& f = shared[(i + static_cast<std::size_t>(t) * 7) % shared.size()];
            if (outcome(f.p) != f.want) ++wrong;
            ++done;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // Zero mismatches would also be the result if no thread had done anything. The total of 8
  // threads times 5 rounds times the number of fixtures shows that all the checks took place.
  EXPECT_EQ(done.load(), static_cast<int>(8 * 5 * fixtures.size()));
}

}  // namespace
}  // namespace velkora::qbank
