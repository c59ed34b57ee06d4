/*
 * Exercises the sheet-step checks in two ways: tables of small edits to one sound task with the
 * exact message or verdict each must give, and a comparison of marking against a plain rewrite of
 * its steps. The table tests begin with a fresh sound task for each case, so an edit cannot leak
 * into the next one. The random test builds thousands of tasks, works out the expected verdicts
 * through the hand-written helpers and compares them with CheckSheet. The closing tests go through
 * answer parsing and the whole practical's check, then run validation and marking from several
 * threads over shared constant data.
 */
#include "qbank/sheet_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "qbank/marking.h"
#include "qbank/testdata.h"
#include "sheet/formula.h"

namespace velkora::qbank {
namespace {

using namespace practical;

// A 3 × 2 sheet: A1 and A2 given, B1 their sum (a formula), B2 a text.
SheetTask sound() {
  // The numbers agree with each other: 28.4 + 40.1 = 68.5, and the solution's "pass" meets the
  // target "Pass" because texts are compared without regard to case. C1 and C2 stay empty, so a
  // case can add a cell there without touching a target. Changing a value here shifts the messages
  // and verdicts of several tests below.
  return SheetTask{
      .Columns = 3,
      .Rows = 2,
      .Cells = CellMap{{"A1", "28.4"}, {"A2", "40.1"}},
      .Targets = {SheetTarget{.Cell = "B1", .Formula = true, .Value = Any::Number(68.5)},
                  SheetTarget{.Cell = "B2", .Value = Any::Text("Pass")}},
      .Solution = CellMap{{"B1", "=A1+A2"}, {"B2", "pass"}}};
}

// An empty string stands for a task that validates, which lets one table hold both sound and
// faulty cases. The fixed name passed in is what the wanted messages begin with.
std::string problem(const SheetTask& t) {
  const Result<void> r = validate(t, "practical step 2");
  return r ? "" : r.error().Text();
}

TEST(ValidateSheet, EachProblemInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::function<void(SheetTask&)> edit;
    std::string want;
  };
  // Targets are numbered from 1 in messages, so Targets[0] is target 1 and Targets[1] is target 2.
  const std::string t1 = "practical step 2, target 1 (B1)";
  const std::vector<Case> cases = {
      {"sound", [](SheetTask&) {}, ""},
      {"no columns", [](SheetTask& t) { t.Columns = 0; },
       "practical step 2: a sheet has 1 to 12 columns and 1 to 20 rows"},
      {"21 rows", [](SheetTask& t) { t.Rows = 21; },
       "practical step 2: a sheet has 1 to 12 columns and 1 to 20 rows"},
      {"M1 in a full grid",
       [](SheetTask& t) {
         // With 12 columns the last one is L, so M1 lies one column outside even the largest grid
         // allowed.
         t.Columns = 12;
         t.Rows = 20;
         (*t.Cells)["M1"] = "1";
       },
       "practical step 2: given cell M1 is not in the A1:L20 grid"},
      {"given cells in byte order",
       [](SheetTask& t) {
         (*t.Cells)["C9"] = "1";
         (*t.Cells)["A9"] = "1";
       },
       "practical step 2: given cell A9 is not in the A1:C2 grid"},
      {"blank given cell", [](SheetTask& t) { (*t.Cells)["C1"] = "  "; },
       "practical step 2: given cell C1 must be 1 to 200 characters"},
      {"given cell of 201 characters",
       [](SheetTask& t) { (*t.Cells)["C1"] = std::string(201, '1'); },
       "practical step 2: given cell C1 must be 1 to 200 characters"},
      {"no targets", [](SheetTask& t) { t.Targets.clear(); },
       "practical step 2 checks 1 to 60 cells"},
      {"target outside", [](SheetTask& t) { t.Targets[0].Cell = "D1"; },
       "practical step 2, target 1 (D1) is not a cell of the grid"},
      {"target on a given cell", [](SheetTask& t) { t.Targets[1].Cell = "A2"; },
       "practical step 2, target 2 (A2) is given already, so the learner cannot fill it in"},
      {"target twice", [](SheetTask& t) { t.Targets[1].Cell = "B1"; },
       "practical step 2, target 2 (B1) is checked twice"},
      {"infinite value", [&](SheetTask& t) { t.Targets[0].Value = Any::Number(inf); },
       t1 + ": the value is not a real number"},
      {"text of spaces", [](SheetTask& t) { t.Targets[1].Value = Any::Text("   "); },
       "practical step 2, target 2 (B2): the text must be 1 to 200 characters"},
      {"null value", [](SheetTask& t) { t.Targets[0].Value = Any::Null(); },
       t1 + ": the value is a number, a text or true/false"},
      {"text with a tolerance", [](SheetTask& t) { t.Targets[1].Tolerance = 0.5; },
       "practical step 2, target 2 (B2): only a number has a tolerance"},
      {"negative tolerance", [](SheetTask& t) { t.Targets[0].Tolerance = -1; },
       t1 + ": the tolerance must be 0 or more"},
      {"no solution", [](SheetTask& t) { t.Solution.reset(); },
       "practical step 2 needs its solution: the formulas that fill it in, so its values can be "
       "checked"},
      {"solution outside", [](SheetTask& t) { (*t.Solution)["C3"] = "1"; },
       "practical step 2: solution cell C3 is not in the grid"},
      {"solution on a given cell", [](SheetTask& t) { (*t.Solution)["A1"] = "1"; },
       "practical step 2: solution cell A1 is given already"},
      {"solution of 201 characters",
       [](SheetTask& t) { (*t.Solution)["C1"] = std::string(201, '1'); },
       "practical step 2: solution cell C1 is longer than 200 characters"},
      {"given cells in a cycle",
       [](SheetTask& t) {
         (*t.Cells)["C1"] = "=C2";
         (*t.Cells)["C2"] = "=C1";
       },
       "practical step 2: given cell C1 shows #REF!"},
      {"blank solution text", [](SheetTask& t) { (*t.Solution)["B2"] = " "; },
       "practical step 2, target 2 (B2) has nothing in the solution"},
      {"wrong solution, both number forms",
       [](SheetTask& t) {
         // The solution gives 28.4 × 1000000, shown in full as 28400000, while the expected
         // 1000000 is printed as 1e+06. The one message thus pins how a cell's value and a
         // target's value are each written.
         t.Targets[0].Value = Any::Number(1e6);
         (*t.Solution)["B1"] = "=A1*1000000";
       },
       t1 + ": the solution =A1*1000000 gives 28400000, but the target expects 1e+06"},
      {"wrong truth value",
       [](SheetTask& t) {
         // The solution still gives the number 68.5, and a number does not meet a target of true.
         t.Targets[0].Value = Any::Bool(true);
         // Without the demand for a formula, the kind of the value is the only thing left for this
         // case to fail on.
         t.Targets[0].Formula = false;
       },
       t1 + ": the solution =A1+A2 gives 68.5, but the target expects true"},
      {"formula target whose solution refers to nothing",
       [](SheetTask& t) { (*t.Solution)["B1"] = "=68.5"; },
       t1 + " asks for a formula, but the solution's \"=68.5\" is not one that refers to a cell"},
      {"formula target =2*5",
       [](SheetTask& t) {
         // 2 × 5 does give 10, so the value is met and the missing cell reference alone causes the
         // refusal.
         t.Targets[0].Value = Any::Number(10);
         (*t.Solution)["B1"] = "=2*5";
       },
       t1 + " asks for a formula, but the solution's \"=2*5\" is not one that refers to a cell"},
      {"true target",
       [](SheetTask& t) {
         // Replacing the whole target also puts Formula back to its default of false. The
         // comparison 28.4 < 40.1 then gives true, as expected.
         t.Targets[0] = SheetTarget{.Cell = "B1", .Value = Any::Bool(true)};
         (*t.Solution)["B1"] = "=A1<A2";
       },
       ""},
      // The mend: a second spelling of a name is no cell of the grid.
      {"given B+3 beside a target B3",
       [](SheetTask& t) {
         // A third row makes B3 a real cell of the grid, so B+3 is refused for its spelling and
         // not for lying outside.
         t.Rows = 3;
         (*t.Cells)["B+3"] = "7";
         // The solution has no B3, yet the wanted message is about the given cell: given names are
         // checked before the targets are held against the solution.
         t.Targets.push_back(SheetTarget{.Cell = "B3", .Value = Any::Number(7)});
       },
       "practical step 2: given cell B+3 is not in the A1:C3 grid"},
      {"target spelled B+2", [](SheetTask& t) { t.Targets[1].Cell = "B+2"; },
       "practical step 2, target 2 (B+2) is not a cell of the grid"},
      {"solution spelled b1", [](SheetTask& t) { (*t.Solution)["b1"] = "1"; },
       "practical step 2: solution cell b1 is not in the grid"},
  };
  // The case name is attached to each expectation, since all failures in the table come from the
  // same line.
  for (const Case& c : cases) {
    SheetTask t = sound();
    c.edit(t);
    EXPECT_EQ(problem(t), c.want) << c.name;
  }
}

TEST(RightValue, ByTheTargetsKind) {
  // No tolerance is set, yet a difference of 1e-9 passes while one of 0.001 does not: a computed
  // number need not match to the last bit.
  const SheetTarget ten{.Cell = "A1", .Value = Any::Number(10)};
  EXPECT_TRUE(rightValue(ten, sheet::sheetNum(10.000000001)));
  EXPECT_FALSE(rightValue(ten, sheet::sheetNum(10.001)));
  // Kinds are not converted into one another. The text "10" is not the number 10, just as the
  // number 1 further down is not true.
  EXPECT_FALSE(rightValue(ten, sheet::sheetText("10")));
  EXPECT_FALSE(rightValue(ten, sheet::SheetValue{}));
  // The space stands before the target's text and after the shown one, so both sides must be
  // trimmed before the comparison that ignores case.
  const SheetTarget pass{.Cell = "A1", .Value = Any::Text(" Pass")};
  EXPECT_TRUE(rightValue(pass, sheet::sheetText("PASS ")));
  EXPECT_FALSE(rightValue(pass, sheet::sheetText("Passed")));
  EXPECT_FALSE(rightValue(pass, sheet::sheetErr(sheet::kErrValue)));
  const SheetTarget yes{.Cell = "A1", .Value = Any::Bool(true)};
  EXPECT_TRUE(rightValue(yes, sheet::sheetBool(true)));
  EXPECT_FALSE(rightValue(yes, sheet::sheetBool(false)));
  EXPECT_FALSE(rightValue(yes, sheet::sheetNum(1)));
  // A target with no value set is met by nothing, not even by an empty cell.
  EXPECT_FALSE(rightValue(SheetTarget{.Cell = "A1"}, sheet::SheetValue{}));
}

TEST(CheckSheet, TargetByTarget) {
  struct Case {
    std::string name;
    CellMap cells;
    List<bool> want;
    CellMap alsoGiven = {};  // given cells beyond the sound task's A1 and A2
  };
  // Verdicts follow the order of the targets, B1 then B2, and a cell left out counts as false.
  // "=28.4+40.1" also comes to 68.5 but refers to no cell, so it fails the formula demand. The
  // learner's A1 of 0 would turn B1 into 40.1 if it were used. The IF case passes because a
  // reference is looked for in the formula's text, whether or not its branch is evaluated.
  std::vector<Case> cases = {
      {"both right", {{"B1", "=A1+A2"}, {"B2", "PASS "}}, {true, true}},
      {"typed value for a formula target", {{"B1", "68.5"}, {"B2", "pass"}}, {false, true}},
      {"formula without a reference", {{"B1", "=28.4+40.1"}}, {false, false}},
      {"blank", {{"B1", "  "}, {"B2", ""}}, {false, false}},
      // A learner's entry for a given cell changes nothing.
      {"given cell overwritten", {{"A1", "0"}, {"B1", "=A1+A2"}}, {true, false}},
      // A second spelling of a name is passed over.
      {"b1 and B+2", {{"b1", "=A1+A2"}, {"B+2", "pass"}}, {false, false}},
      {"a range and white space", {{"B1", " =SUM(A1:A2) "}, {"B2", "pass"}}, {true, true}},
      {"a reference in a branch never taken",
       {{"B1", "=IF(TRUE, 68.5, A1)"}, {"B2", "pass"}},
       {true, true}},
      {"one text in two cells", {{"B1", "=A1+A2"}, {"C1", "=A1+A2"}, {"B2", "pass"}}, {true, true}},
      {"a formula giving the text", {{"B1", "=A1+A2"}, {"B2", "=\"PASS\""}}, {true, true}},
  };
  // A task never validated may give a cell under a second spelling of a
  // target's name. One that reads as the target's cell takes its place in
  // the worksheet, so the value shown is the given one; whether a formula
  // was asked for is still judged by the learner's own text. A spelling that
  // reads as no cell (lower case, "$" marks, a leading zero, blanks) is
  // passed over, and the learner's cell shows its own value.
  for (const std::string alias : {"B+1", "B+01", "B+0001"}) {
    // B1 shows the given 68.5, which meets the value, and the learner's own text refers to cells,
    // which meets the formula demand.
    cases.push_back({"given " + alias + " holds the value, the learner a formula",
                     {{"B1", "=A1+A2"}, {"B2", "pass"}},
                     {true, true},
                     {{alias, "68.5"}}});
    // The given formula does show 68.5, but the learner typed a plain number, so the formula
    // demand fails.
    cases.push_back({"given " + alias + " holds a formula, the learner the value",
                     {{"B1", "68.5"}, {"B2", "pass"}},
                     {false, true},
                     {{alias, "=A1+A2"}}});
    // The given =A1 shows 28.4 in B1 in place of the learner's 68.5, so a formula that would be
    // right by itself is marked wrong.
    cases.push_back({"given " + alias + " wins over the learner's formula",
                     {{"B1", "=A1+A2"}, {"B2", "pass"}},
                     {false, true},
                     {{alias, "=A1"}}});
  }
  for (const std::string other : {"b1", "$B$1", "B01", " B1", "B1 ", "B 1", "B-1"}) {
    cases.push_back({"given " + other + " holds the value, the learner a formula",
                     {{"B1", "=A1+A2"}, {"B2", "pass"}},
                     {true, true},
                     {{other, "68.5"}}});
    cases.push_back({"given " + other + " holds a formula, the learner the value",
                     {{"B1", "68.5"}, {"B2", "pass"}},
                     {false, true},
                     {{other, "=A1+A2"}}});
    // The given text is the same =A1 as in the last case of the loop above, but here the verdict
    // is true. This is the one case that tells the two groups of spellings apart, since the other
    // two have equal verdicts in both loops.
    cases.push_back({"given " + other + " is no cell, the learner's formula shows",
                     {{"B1", "=A1+A2"}, {"B2", "pass"}},
                     {true, true},
                     {{other, "=A1"}}});
  }
  // B2 asks for no formula, so its verdict rests on the shown value alone: "fail" is not "Pass".
  cases.push_back({"given B+2 shows its own text in the learner's B2",
                   {{"B1", "=A1+A2"}, {"B2", "pass"}},
                   {true, false},
                   {{"B+2", "=\"fail\""}}});
  for (const Case& c : cases) {
    SheetTask t = sound();
    for (const auto& [cell, text] : c.alsoGiven) (*t.Cells)[cell] = text;
    EXPECT_EQ(CheckSheet(t, &c.cells), c.want) << c.name;
  }
  const SheetTask t = sound();
  // No cells at all still yields one false per target, not an empty list.
  EXPECT_EQ(CheckSheet(t, nullptr), (List<bool>{false, false}));
  // This task has no solution: marking works from the given cells, the targets and the learner's
  // cells. 5 × 2 and 2 × 5 both give 10, so only the reference to A1 separates the good answer
  // from the bad one.
  const SheetTask ten{
      .Columns = 2,
      .Rows = 1,
      .Cells = CellMap{{"A1", "5"}},
      .Targets = {SheetTarget{.Cell = "B1", .Formula = true, .Value = Any::Number(10)}}};
  const CellMap good{{"B1", "=A1*2"}}, bad{{"B1", "=2*5"}};
  EXPECT_EQ(CheckSheet(ten, &good), (List<bool>{true}));
  EXPECT_EQ(CheckSheet(ten, &bad), (List<bool>{false}));
  // A given B+1, which reads as B1: the learner's formula is right though the
  // given text shows, and a typed value is wrong though the given text is a
  // formula.
  SheetTask aliased = ten;
  // Assigning a new map also removes the given A1, leaving B+1 as the only given cell.
  aliased.Cells = CellMap{{"B+1", "5"}};
  aliased.Targets[0].Value = Any::Number(5);
  const CellMap formula{{"B1", "=A1+5"}}, value{{"B1", "5"}};
  EXPECT_EQ(CheckSheet(aliased, &formula), (List<bool>{true}));
  aliased.Cells = CellMap{{"B+1", "=A1+5"}};
  EXPECT_EQ(CheckSheet(aliased, &value), (List<bool>{false}));
  // A task never validated may reach past the largest grid: its cells there
  // are not in the worksheet, so they show "#REF!".
  SheetTask wide = ten;
  wide.Columns = 13;
  wide.Targets[0].Cell = "M1";
  // =A1*0 would come to exactly 0 in a cell of the worksheet, so the false verdict can come only
  // from M1 having no place there.
  wide.Targets[0].Value = Any::Number(0);
  const CellMap beyond{{"M1", "=A1*0"}};
  EXPECT_EQ(CheckSheet(wide, &beyond), (List<bool>{false}));
}

// The learner's cells that marking takes: those under the grid's own names
// that are not given.
CellMap takenCells(const SheetTask& t, const CellMap& cells) {
  CellMap copy;
  for (const auto& [cell, text] : cells) {
    // The test for a given cell goes by the exact name. A given B+1 therefore does not keep the
    // learner's B1 out, and the clash is left to the worksheet to settle. The task must have its
    // map of given cells set, even if empty, because it is read without a check.
    if (!t.Cells->contains(cell) && cellIn(t, cell)) copy.emplace(cell, text);
  }
  return copy;
}

// The worksheet of those cells with the given cells over them.
sheet::Sheet worksheetByHand(const SheetTask& t, const CellMap& copy) {
  return sheet::NewSheet(static_cast<int>(t.Columns), static_cast<int>(t.Rows), copy, *t.Cells);
}

// The marking's steps written out plainly: each target judged by the value
// its cell shows and the learner's own text for it.
List<bool> checkByHand(const SheetTask& t, const CellMap& cells) {
  const CellMap copy = takenCells(t, cells);
  sheet::Sheet ws = worksheetByHand(t, copy);
  std::vector<bool> out;
  for (const SheetTarget& target : t.Targets) {
    const auto typed = copy.find(target.Cell);
    // A missing or blank entry is wrong before the worksheet is consulted. Without this, a given
    // cell under another spelling could earn the mark for a learner who typed nothing. A target
    // whose own name is a second spelling ends here too, as takenCells never holds such a name.
    if (typed == copy.end() || utf8::Trim(typed->second).empty()) {
      out.push_back(false);
      continue;
    }
    // The two halves use different sources: the value comes from the worksheet, where a given cell
    // may have displaced the entry, and the reference is sought in what the learner typed.
    out.push_back(rightValue(target, ws.Value(target.Cell)) &&
                  (!target.Formula || sheet::FormulaRefers(typed->second)));
  }
  return List<bool>(std::move(out));
}

// Random small tasks, never validated, whose names are now and then written
// a second way: some read as a cell of the grid (B+1, B+01), some as none
// (b1, $B$1, B01, blanks). Marking must give what the steps by hand give.
TEST(CheckSheet, AsItsStepsByHandOnRandomTasks) {
  // The fixed seed makes a build produce the same tasks on each run, so the task number in a
  // failure can be found again.
  std::mt19937 rng(48);
  // Gives 0 to n - 1, so n must not be 0.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // The name of the cell at col and row, now and then written another way.
  const auto spelled = [&](int col, int row, int otherwise) {
    const std::string letter = sheet::ColumnName(col), number = std::to_string(row + 1);
    // The percentage is that of a second spelling: 0 would always give the plain name and 100
    // never does, as chance draws from 0 to 99.
    if (!chance(otherwise)) return letter + number;
    // Picks 0 to 2 give the "+" forms, which read as the cell; the other five give forms that read
    // as none. Of the second spellings, about 3 in 8 can thus take a cell's place.
    switch (pick(8)) {
      case 0:
      case 1:
        return letter + "+" + number;
      case 2:
        return letter + "+0" + number;
      case 3:
        // Only the first letter is lowered, which is enough here: with at most 4 columns and one
        // beyond, names reach no further than column E.
        return std::string(1, static_cast<char>(letter[0] - 'A' + 'a')) + number;
      case 4:
        return "$" + letter + "$" + number;
      case 5:
        return letter + "0" + number;
      case 6:
        return " " + letter + number;
      default:
        return letter + number + " ";
    }
  };
  // The mix covers numbers, blanks, plain and computed texts, truth values, an incomplete formula,
  // and references that can form a cycle or point at a second spelling.
  const std::vector<std::string> texts = {
      "1",    "2",     "3",  "5",    "=A1",         "=A1+1",     "=B1*2", "=A1+B1",
      "=2+3", "=A2",   "  ", "",     "pass",        "=\"pass\"", "TRUE",  "=A1<B1",
      "=A1+", "=C1-1", "'5", "=B+1", "=SUM(A1:B2)", "=a1*2",     "= B2 ", "=IF(TRUE,3,A1)"};
  const auto textOf = [&] {
    return chance(80) ? texts[pick(texts.size())] : std::to_string(pick(7));
  };
  int reached = 0, right = 0, wrong = 0, differ = 0;
  for (int task = 0; task < 4000; ++task) {
    SheetTask t;
    t.Columns = 1 + static_cast<std::int64_t>(pick(4));
    t.Rows = 1 + static_cast<std::int64_t>(pick(4));
    const int cols = static_cast<int>(t.Columns), rows = static_cast<int>(t.Rows);
    // Now and then a cell just beyond the grid.
    const auto anyCol = [&] { return static_cast<int>(pick(cols + (chance(10) ? 1 : 0))); };
    const auto anyRow = [&] { return static_cast<int>(pick(rows + (chance(10) ? 1 : 0))); };
    // The helpers read the given cells without checking that they are set, so a task with none
    // still needs an empty map.
    t.Cells = CellMap{};
    CellMap learner;
    for (std::size_t n = pick(4); n > 0; --n)
      (*t.Cells)[spelled(anyCol(), anyRow(), 25)] = textOf();
    for (std::size_t n = pick(4); n > 0; --n) learner[spelled(anyCol(), anyRow(), 25)] = textOf();
    for (std::size_t n = 1 + pick(4); n > 0; --n) {
      // The position is kept so that the learner's entry and the extra given cell land on the
      // target's own cell, however the target's name was spelled.
      const int col = anyCol(), row = anyRow();
      t.Targets.push_back(SheetTarget{.Cell = spelled(col, row, 10), .Formula = chance(50)});
      // The learner mostly fills the target in, and a given cell written
      // another way may take its place: the case that once went by the
      // given text.
      if (chance(75)) learner[sheet::CellName(col, row)] = textOf();
      if (chance(20)) (*t.Cells)[spelled(col, row, 100)] = textOf();
    }
    // Most targets ask for what their cell shows, so that both verdicts
    // come often.
    {
      // Expected values are drawn from the hand-built worksheet, not from CheckSheet, so the
      // function under test has no part in choosing them. This has to wait until all given and
      // learner cells are in, since a later cell could change what a target shows.
      sheet::Sheet ws = worksheetByHand(t, takenCells(t, learner));
      for (SheetTarget& target : t.Targets) {
        const sheet::SheetValue v = ws.Value(target.Cell);
        // Each kind has its own draw. A cell showing a number hands that number to its target 7
        // times in 10 and otherwise falls through to a random 0 to 6, as does a cell showing an
        // error or nothing.
        if (chance(70) && v.Kind == sheet::SheetNumber) {
          target.Value = Any::Number(v.Num);
        } else if (chance(70) && v.Kind == sheet::SheetText) {
          target.Value = Any::Text(v.Text);
        } else if (chance(70) && v.Kind == sheet::SheetBool) {
          target.Value = Any::Bool(v.Bool);
        } else {
          target.Value = Any::Number(static_cast<double>(pick(7)));
        }
      }
    }
    for (const SheetTarget& target : t.Targets) {
      // Only a target the learner filled in under the grid's own name is of interest. The guard
      // also has to come before the name is parsed, because the position is then used without a
      // check.
      if (!cellIn(t, target.Cell) || !takenCells(t, learner).contains(target.Cell)) continue;
      const auto pos = sheet::ParseCellName(target.Cell);
      for (const auto& [cell, text] : *t.Cells) {
        const auto at = sheet::ParseCellName(cell);
        // Counts given cells with a different name but the same position, such as B+1 against B1.
        // Blank given texts are left out, and a target with two such cells counts twice.
        if (cell != target.Cell && at && at->col == pos->col && at->row == pos->row &&
            !utf8::Trim(text).empty()) {
          ++reached;
        }
      }
    }
    const List<bool> want = checkByHand(t, learner);
    const List<bool> got = CheckSheet(t, &learner);
    right += static_cast<int>(std::count(want.begin(), want.end(), true));
    wrong += static_cast<int>(std::count(want.begin(), want.end(), false));
    // The increment runs only for a mismatch, so every differing task is counted but only the
    // first five are described.
    if (got != want && ++differ <= 5) {
      std::string seen = "given";
      for (const auto& [cell, text] : *t.Cells) seen += " [" + cell + "]=" + text;
      seen += "; learner";
      for (const auto& [cell, text] : learner) seen += " [" + cell + "]=" + text;
      seen += "; targets";
      for (const SheetTarget& target : t.Targets) {
        seen += " [" + target.Cell + "]" + (target.Formula ? " formula" : "");
      }
      // This failure does not end the test, so the loop goes on and the total below is complete.
      ADD_FAILURE() << "task " << task << " (" << cols << " x " << rows << "): " << seen;
    }
  }
  EXPECT_EQ(differ, 0);
  // The comparison means something only if every kind of case occurs often.
  EXPECT_GT(reached, 300);
  // If a change to the texts or the chances made one verdict rare, these limits would fail instead
  // of letting the comparison pass with little to compare.
  EXPECT_GT(right, 1000);
  EXPECT_GT(wrong, 1000);
  // The counts go into the test report, where a drift towards the limits can be seen before it
  // fails.
  RecordProperty("taken_targets", reached);
  RecordProperty("right", right);
  RecordProperty("wrong", wrong);
}

TEST(ValidateTyped, CountsAndNames) {
  SheetTask t = sound();
  t.Columns = 12;
  t.Rows = 20;
  CellMap full;
  for (int c = 0; c < 12; ++c) {
    for (int r = 0; r < 20; ++r) full[sheet::CellName(c, r)] = "";
  }
  // 12 × 20 = 240 distinct names. If two positions shared a name, the map would be smaller and the
  // limit below would not be reached.
  ASSERT_EQ(full.size(), 240u);
  EXPECT_TRUE(validateTyped(t, 3, full));
  CellMap over = full;
  over["M1"] = "1";
  // The 241st cell is also outside the grid, but the message is about the count, so the count is
  // checked before the names.
  EXPECT_EQ(validateTyped(t, 3, over).error().Text(), "step 3's sheet has 240 cells");
  EXPECT_EQ(validateTyped(t, 3, CellMap{{"B+3", "1"}}).error().Text(),
            "step 3's sheet has no cell B+3");
  EXPECT_EQ(validateTyped(t, 3, CellMap{{"M1", "1"}}).error().Text(),
            "step 3's sheet has no cell M1");
  EXPECT_EQ(validateTyped(t, 3, CellMap{{"A1", std::string(201, 'x')}}).error().Text(),
            "step 3, cell A1 is longer than 200 characters");
  // A1 is a given cell, and an entry for it is still accepted at exactly 200 characters: this
  // check looks at shape only, and marking passes the entry over.
  EXPECT_TRUE(validateTyped(t, 3, CellMap{{"A1", std::string(200, 'x')}}));
}

TEST(SheetStep, MarkedInsideCheck) {
  const Practical p = practicalOf(R"({"steps": [{"prompt": "s", "kind": "sheet", "marks": 2,
      "sheet": {"columns": 2, "rows": 3, "cells": {"A1": "1", "A2": "2", "A3": "3"},
        "targets": [{"cell": "B1", "value": 2}, {"cell": "B2", "value": 4}, {"cell": "B3", "value": 6}]}}]})");
  const ReadAnswer a = ParseAnswer(p, R"({"sheets": [{"B1": "=A1*2", "B2": "=A2*2", "B3": "5"}]})");
  // Stops here with the problem's text, so a faulty answer is never marked below.
  ASSERT_FALSE(a.Problem) << a.Problem->Text();
  const PracticalCheck r = Check(p, a.Answer);
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Cells, (List<bool>{true, true, false}));
  // B1 and B2 show 2 and 4 as asked, but B3 holds 5 instead of 6. The step earns 1 of its 2 marks
  // and does not count as correct.
  EXPECT_EQ(r.Steps[0].Score, 1);
  EXPECT_FALSE(r.Steps[0].Correct);
  // Text that cannot be read as cells is marked like an empty sheet, with one false for each of
  // the three targets.
  EXPECT_EQ(SheetCells(p.Steps[0], "not json"), (List<bool>{false, false, false}));
  EXPECT_EQ(SheetCells(p.Steps[0], R"({"B+1": "=A1*2"})"), (List<bool>{false, false, false}));
  EXPECT_EQ(SheetCells(p.Steps[0], R"({"B1": "=A1*2"})"), (List<bool>{true, false, false}));
}

TEST(SheetStep, EightThreadsAtOnce) {
  const SheetTask t = sound();
  const CellMap cells{{"B1", "=A1+A2"}, {"B2", "pass"}};
  // The threads only count failures, and the expectation is checked once on the main thread. The
  // counter is atomic because all eight may add to it.
  std::atomic<int> wrong{0};
  {
    // Each jthread joins when the vector is destroyed at the end of this block, so the count is
    // final when it is read. The task, the cells and the counter are declared outside the block
    // and so outlive the threads that refer to them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int round = 0; round < 50; ++round) {
          if (!validate(t, "s")) ++wrong;
          if (CheckSheet(t, &cells) != List<bool>{true, true}) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velkora::qbank
