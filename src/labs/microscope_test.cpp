/*
 * Tests what validate accepts and refuses, the lookup in epu and the JSON round trip, all but the
 * lookup starting from one worked slide. Each table of cases edits the fixture practical and pairs
 * the edit with the exact error, or with none where the lab should pass. As validate stops at its
 * first failure, some cases carry two faults to pin down which is reported, and cases that should
 * pass clear or replace the expected values their edit would make wrong.
 */
#include "labs/microscope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture, the worked slide: eyepiece ×10, stage divisions of 10 µm,
// objectives ×4 of 25 µm, ×10 of 10 µm and ×40 of 2.5 µm; cell A 200 µm with
// a nucleus of 20 µm, cell B 150 µm with 15 µm. Columns: eyepiece divisions,
// stage divisions (tolerance 0.5), length in µm (tolerance 5). Rows: the
// micrometer with ×10 against N = 50 (50 divisions, 500 µm); cell A with ×10
// (20 divisions, 200 µm); A's nucleus with ×40 (8 divisions, 20 µm).
MicroscopeLab& scope(Practical& p) {
  // The reference lets a case edit the practical in place. It needs a practical that has a
  // microscope lab, as nothing is checked before the dereference.
  return *p.Lab->Microscope;
}

std::string row(int r, const std::string& problem) {
  return "microscope lab, table row " + std::to_string(r) + ": " + problem;
}

// One message answers for an unknown power, a repeat and a wrong order, so the cases below share
// it.
const char* const kOrder =
    "a microscope lab's objectives are ×4, ×10 or ×40, each once, lowest power first";
const char* const kWhole =
    "the eyepiece divisions the micrometer is read against must be given, a whole number from 10 "
    "to 100";
const char* const kWorked =
    "what is read and worked out is the learner's, so the cell must be empty";

// One more table row, empty, and its lab row.
void addRow(Practical& p, MicroscopeRow r, const std::string& eyepiece = "") {
  // The table row, its expected row and the lab row are added together to keep the counts equal;
  // otherwise validate would stop at the count and never reach the row under test. Without
  // expected values the new row is judged only by its own measure, objective, cell and entries.
  p.Table->Rows.push_back(List<std::string>{eyepiece, "", ""});
  p.Table->Expected.push_back(
      List<std::optional<Expect>>{std::nullopt, std::nullopt, std::nullopt});
  scope(p).Rows.push_back(r);
}

TEST(MicroscopeLab, Settings) {
  // An eyepiece of 15 sits on its limit and passes. The fourth objective also repeats ×40, yet the
  // count is what gets reported, since it is tested before any single objective.
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"eyepiece 4", [](Practical& p) { scope(p).Eyepiece = 4; },
       "a microscope lab's eyepiece magnifies 5 to 15 times"},
      {"eyepiece 16", [](Practical& p) { scope(p).Eyepiece = 16; },
       "a microscope lab's eyepiece magnifies 5 to 15 times"},
      {"eyepiece 15", [](Practical& p) { scope(p).Eyepiece = 15; }, ""},
      {"stage 0.9", [](Practical& p) { scope(p).StageDivisionUm = 0.9; },
       "a microscope lab's stage micrometer divisions are 1 to 100 µm"},
      {"stage 100.1", [](Practical& p) { scope(p).StageDivisionUm = 100.1; },
       "a microscope lab's stage micrometer divisions are 1 to 100 µm"},
      {"one objective", [](Practical& p) { scope(p).Objectives.resize(1); },
       "a microscope lab has 2 or 3 objectives"},
      {"four objectives",
       [](Practical& p) { scope(p).Objectives.push_back({.Power = 40, .EpuUm = 2.5}); },
       "a microscope lab has 2 or 3 objectives"},
      {"×10 then ×4",
       [](Practical& p) {
         // Both powers are known and both divisions come to 100 µm in the eyepiece, so only the
         // order is at fault.
         scope(p).Objectives = {{.Power = 10, .EpuUm = 10}, {.Power = 4, .EpuUm = 25}};
       },
       kOrder},
      {"×10 twice",
       [](Practical& p) {
         scope(p).Objectives = {{.Power = 10, .EpuUm = 10}, {.Power = 10, .EpuUm = 10}};
       },
       kOrder},
      {"×20", [](Practical& p) { scope(p).Objectives[1].Power = 20; }, kOrder},
      {"×20 first", [](Practical& p) { scope(p).Objectives[0].Power = 20; }, kOrder},
      {"×4 of 40 µm is 160 µm", [](Practical& p) { scope(p).Objectives[0].EpuUm = 40; },
       "a microscope lab's ×4 objective makes one graticule division 160 µm in the eyepiece; it "
       "should be 60 to 150 µm"},
      {"×40 of 1.4 µm is 56 µm", [](Practical& p) { scope(p).Objectives[2].EpuUm = 1.4; },
       "a microscope lab's ×40 objective makes one graticule division 56 µm in the eyepiece; it "
       "should be 60 to 150 µm"},
      {"order before the graticule",
       [](Practical& p) {
         // The first objective's 4 × 40 = 160 µm is reported although the second now repeats ×4:
         // each objective goes through both checks before the next is looked at.
         scope(p).Objectives[0].EpuUm = 40;
         scope(p).Objectives[1].Power = 4;
       },
       "a microscope lab's ×4 objective makes one graticule division 160 µm in the eyepiece; it "
       "should be 60 to 150 µm"},
      {"×4 of 15 µm and ×10 of 15 µm are 60 and 150",
       [](Practical& p) {
         // 4 × 15 = 60 and 10 × 15 = 150 both pass, shown by the error coming from a table row
         // instead. The third row has to move to ×10 as ×40 is gone, and the expected values go
         // because row 1 would now give 15 × 50 ÷ 10 = 75 stage divisions, not 50.
         scope(p).Objectives = {{.Power = 4, .EpuUm = 15}, {.Power = 10, .EpuUm = 15}};
         scope(p).Rows[2].Objective = 10;  // 20 µm is 1.33 divisions with ×10
         p.Table->Expected.Reset();
       },
       row(3,
           "20.0 µm is under 3 eyepiece divisions with the ×10 objective, too small to measure")},
  };
  expectLabCases("microscope", cases);
}

TEST(MicroscopeLab, Cells) {
  // The name limit counts bytes, so é passes with two and Aé fails with three. Cases that single
  // out a size keep the other limits met: a 41 µm nucleus in the 150 µm cell is under its third of
  // 50, so only the 40 µm cap stops it.
  const LabCase cases[] = {
      {"A twice", [](Practical& p) { scope(p).Cells[1].Name = "A"; },
       "microscope lab, cell 2 needs a letter of its own"},
      {"a and A", [](Practical& p) { scope(p).Cells[1].Name = "a"; }, ""},
      {"empty name", [](Practical& p) { scope(p).Cells[0].Name = ""; },
       "microscope lab, cell 1 needs a letter of its own"},
      {"three bytes", [](Practical& p) { scope(p).Cells[1].Name = "ABC"; },
       "microscope lab, cell 2 needs a letter of its own"},
      {"Aé is two characters in three bytes", [](Practical& p) { scope(p).Cells[1].Name = "Aé"; },
       "microscope lab, cell 2 needs a letter of its own"},
      {"é is two bytes", [](Practical& p) { scope(p).Cells[1].Name = "é"; }, ""},
      {"A2", [](Practical& p) { scope(p).Cells[1].Name = "A2"; }, ""},
      {"the first repeat is named",
       [](Practical& p) {
         // The names become A, B, B, A. Cell 3 is the first to be seen already, so the check never
         // gets to cell 4.
         scope(p).Cells.push_back({.Name = "B", .LengthUm = 100, .NucleusUm = 10});
         scope(p).Cells.push_back({.Name = "A", .LengthUm = 100, .NucleusUm = 10});
       },
       "microscope lab, cell 3 needs a letter of its own"},
      {"length 49", [](Practical& p) { scope(p).Cells[1].LengthUm = 49; },
       "microscope lab, cell B: 50 to 500 µm long, with a nucleus of 5 to 40 µm, less than a third "
       "of its length"},
      {"length 501", [](Practical& p) { scope(p).Cells[0].LengthUm = 501; },
       "microscope lab, cell A: 50 to 500 µm long, with a nucleus of 5 to 40 µm, less than a third "
       "of its length"},
      {"nucleus 4.9", [](Practical& p) { scope(p).Cells[1].NucleusUm = 4.9; },
       "microscope lab, cell B: 50 to 500 µm long, with a nucleus of 5 to 40 µm, less than a third "
       "of its length"},
      {"nucleus 41", [](Practical& p) { scope(p).Cells[1].NucleusUm = 41; },
       "microscope lab, cell B: 50 to 500 µm long, with a nucleus of 5 to 40 µm, less than a third "
       "of its length"},
      {"nucleus over a third",
       [](Practical& p) {
         scope(p).Cells[1].LengthUm = 60;
         scope(p).Cells[1].NucleusUm = 20.5;
       },
       "microscope lab, cell B: 50 to 500 µm long, with a nucleus of 5 to 40 µm, less than a third "
       "of its length"},
      {"nucleus a third exactly",
       [](Practical& p) {
         // Equality is accepted. Cell B is the one to change here because no table row measures
         // it, so the expected values stay right.
         scope(p).Cells[1].LengthUm = 60;
         scope(p).Cells[1].NucleusUm = 20;
       },
       ""},
      {"a cell named %d",
       [](Practical& p) {
         // The name goes in as an argument of the format, not as part of it, so %d is printed as
         // it stands. The 100 µm nucleus is there to bring out the message that quotes the name.
         scope(p).Cells[1].Name = "%d";
         scope(p).Cells[1].NucleusUm = 100;
       },
       "microscope lab, cell %d: 50 to 500 µm long, with a nucleus of 5 to 40 µm, less than a "
       "third of its length"},
      {"name before size",
       [](Practical& p) {
         scope(p).Cells[1].Name = "";
         scope(p).Cells[1].LengthUm = 1;
       },
       "microscope lab, cell 2 needs a letter of its own"},
      {"cells before the table",
       [](Practical& p) {
         // The settings are checked before the table is touched, so the cell is reported and the
         // absent table is not.
         scope(p).Cells[0].LengthUm = 1;
         p.Table.reset();
       },
       "microscope lab, cell A: 50 to 500 µm long, with a nucleus of 5 to 40 µm, less than a third "
       "of its length"},
  };
  expectLabCases("microscope", cases);
}

TEST(MicroscopeLab, TableAndRowCount) {
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a microscope lab needs the practical's table: its readings are recorded in it"},
      {"stage in the length column", [](Practical& p) { scope(p).StageColumn = 2; },
       "a microscope lab's columns must be different columns of the table (0 to 2)"},
      {"length column text", [](Practical& p) { p.Table->Columns[2].Kind = "text"; },
       "a microscope lab's columns of divisions and lengths hold numbers"},
      {"3 rows for 4, a bad row among them",
       [](Practical& p) {
         // The ×20 would fail in row 1, but the counts are compared before any row is read.
         p.Table->Rows.push_back(List<std::string>{"", "", ""});
         p.Table->Expected.Reset();
         scope(p).Rows[0].Objective = 20;
       },
       "a microscope lab says what each row of the table measures: it has 3, the table has 4 rows"},
      {"4 rows for 3",
       [](Practical& p) { scope(p).Rows.push_back({.Measure = "cell", .Objective = 4}); },
       "a microscope lab says what each row of the table measures: it has 4, the table has 3 rows"},
  };
  expectLabCases("microscope", cases);
}

TEST(MicroscopeLab, Rows) {
  // Within a row the objective is looked up first, then the repeat, then what the measure itself
  // demands. Added rows that pass stay in range: cell A with ×40 is 200 ÷ 2.5 = 80 divisions, and
  // the micrometer with ×4 at N = 40 covers 1000 µm.
  const LabCase cases[] = {
      {"no ×20", [](Practical& p) { scope(p).Rows[1].Objective = 20; },
       row(2, "there is no ×20 objective on the nosepiece")},
      {"no ×40 on a two-objective nosepiece", [](Practical& p) { scope(p).Objectives.resize(2); },
       row(3, "there is no ×40 objective on the nosepiece")},
      {"cell 0 with ×10 twice",
       [](Practical& p) { addRow(p, {.Measure = "cell", .Objective = 10}); },
       "microscope lab, table row 4 repeats a measurement"},
      {"cell 0 with ×10 and ×40",
       [](Practical& p) { addRow(p, {.Measure = "cell", .Objective = 40}); }, ""},
      {"the micrometer twice",
       [](Practical& p) { addRow(p, {.Measure = "micrometer", .Objective = 10}, "40"); },
       "microscope lab, table row 4 repeats a measurement"},
      {"the micrometer with ×4 too",
       [](Practical& p) { addRow(p, {.Measure = "micrometer", .Objective = 4}, "40"); }, ""},
      // The measure is compared as written, before it is checked.
      {"Cell is not cell", [](Practical& p) { addRow(p, {.Measure = "Cell", .Objective = 10}); },
       row(4, "measure is micrometer, cell or nucleus")},
      {"a repeat before its measure is checked",
       [](Practical& p) {
         // Row 1 is not yet a repeat when it is read, so it fails on its measure and row 2 is
         // never reached.
         scope(p).Rows[0] = {.Measure = "stage", .Objective = 4};
         scope(p).Rows[1] = {.Measure = "stage", .Objective = 4};
       },
       row(1, "measure is micrometer, cell or nucleus")},
      {"the objective before the repeat",
       [](Practical& p) { addRow(p, {.Measure = "cell", .Objective = 20}); },
       row(4, "there is no ×20 objective on the nosepiece")},
      {"a micrometer row on cell 1", [](Practical& p) { scope(p).Rows[0].Cell = 1; },
       row(1, "the stage micrometer has no cell")},
      {"N 10.5", [](Practical& p) { p.Table->Rows[0][0] = "10.5"; }, row(1, kWhole)},
      {"N 9", [](Practical& p) { p.Table->Rows[0][0] = "9"; }, row(1, kWhole)},
      {"N 101", [](Practical& p) { p.Table->Rows[0][0] = "101"; }, row(1, kWhole)},
      {"N empty", [](Practical& p) { p.Table->Rows[0][0] = ""; }, row(1, kWhole)},
      {"N a word", [](Practical& p) { p.Table->Rows[0][0] = "fifty"; }, row(1, kWhole)},
      {"N 100",
       [](Practical& p) {
         // The answers grow with N: 10 × 100 = 1000 µm, which is 100 stage divisions of 10 µm. The
         // fixture's 50 and 500 would be marked wrong.
         p.Table->Rows[0][0] = "100";
         p.Table->Expected[0] = List<std::optional<Expect>>{std::nullopt, Expect{.Number = 100},
                                                            Expect{.Number = 1000}};
       },
       ""},
      {"N 10",
       [](Practical& p) {
         p.Table->Rows[0][0] = "10";
         p.Table->Expected[0] =
             List<std::optional<Expect>>{std::nullopt, Expect{.Number = 10}, Expect{.Number = 100}};
       },
       ""},
      {"N 50.0", [](Practical& p) { p.Table->Rows[0][0] = "50.0"; }, ""},
      {"cell 5 of 2", [](Practical& p) { scope(p).Rows[1].Cell = 5; },
       row(2, "there is no marked cell 5")},
      {"cell 2 of 2", [](Practical& p) { scope(p).Rows[2].Cell = 2; },
       row(3, "there is no marked cell 2")},
      {"cell -1", [](Practical& p) { scope(p).Rows[1].Cell = -1; },
       row(2, "there is no marked cell -1")},
      {"nucleus with ×4 is 0.8 divisions", [](Practical& p) { scope(p).Rows[2].Objective = 4; },
       row(3, "20.0 µm is under 3 eyepiece divisions with the ×4 objective, too small to measure")},
      {"a 250 µm cell with ×40 is 100 divisions",
       [](Practical& p) {
         // 250 ÷ 2.5 = 100, beyond the limit of 90. The expected values can stay, as the row fails
         // before they are compared.
         scope(p).Cells[0].LengthUm = 250;
         scope(p).Rows[1].Objective = 40;
       },
       row(2,
           "250 µm is 100 eyepiece divisions with the ×40 objective, too long to measure against "
           "the graticule")},
      {"a 225 µm cell with ×40 is 90 divisions",
       [](Practical& p) {
         // 225 ÷ 2.5 = 90 is on the limit and passes. The row's expected values are cleared
         // because they still ask for 20 divisions and 200 µm.
         scope(p).Cells[0].LengthUm = 225;
         scope(p).Rows[1].Objective = 40;
         p.Table->Expected[1].assign(3, std::nullopt);
       },
       ""},
      {"Micrometer", [](Practical& p) { scope(p).Rows[0].Measure = "Micrometer"; },
       row(1, "measure is micrometer, cell or nucleus")},
      {"empty measure", [](Practical& p) { scope(p).Rows[2].Measure = ""; },
       row(3, "measure is micrometer, cell or nucleus")},
  };
  expectLabCases("microscope", cases);
}

TEST(MicroscopeLab, LearnerAndExpectedCells) {
  // Agreement is judged by the column's tolerance. For stage divisions it is 0.5, so 50.5 passes
  // against 50 and 51 does not; for lengths it is 5, and 480 is 20 away from 500. A blank in a
  // learner's cell counts as filled.
  const LabCase cases[] = {
      // Of the two sentences that meet on a cell row's eyepiece cell, the
      // first is the one given.
      {"a cell row's eyepiece cell", [](Practical& p) { p.Table->Rows[1][0] = "20"; },
       row(2, "the eyepiece divisions are the learner's reading, so the cell must be empty")},
      {"a cell row's length cell", [](Practical& p) { p.Table->Rows[1][2] = "200"; },
       row(2, kWorked)},
      {"a micrometer row's stage cell", [](Practical& p) { p.Table->Rows[0][1] = "50"; },
       row(1, kWorked)},
      {"a micrometer row's length cell, a blank", [](Practical& p) { p.Table->Rows[0][2] = " "; },
       row(1, kWorked)},
      {"stage divisions 51 against 50",
       [](Practical& p) { p.Table->Expected[0][1] = Expect{.Number = 51}; },
       row(1, "the slide gives 50.00, which the table would mark wrong")},
      {"stage divisions 50.5 against 50 passes",
       [](Practical& p) { p.Table->Expected[0][1] = Expect{.Number = 50.5}; }, ""},
      {"micrometer length 480 against 500",
       [](Practical& p) { p.Table->Expected[0][2] = Expect{.Number = 480}; },
       row(1, "the slide gives 500.00, which the table would mark wrong")},
      {"nucleus divisions 9 against 8",
       [](Practical& p) { p.Table->Expected[2][0] = Expect{.Number = 9}; },
       row(3, "the slide gives 8.00, which the table would mark wrong")},
      {"nucleus length 30 against 20",
       [](Practical& p) { p.Table->Expected[2][2] = Expect{.Number = 30}; },
       row(3, "the slide gives 20.00, which the table would mark wrong")},
      {"the first value before the second",
       [](Practical& p) {
         // Row 2 has two faults: an expected 2 against 20 divisions, and a filled length cell. The
         // eyepiece column is finished first, so its value is the one reported.
         p.Table->Expected[1][0] = Expect{.Number = 2};
         p.Table->Rows[1][2] = "200";
       },
       row(2, "the slide gives 20.00, which the table would mark wrong")},
      {"no expected grid", [](Practical& p) { p.Table->Expected.Reset(); }, ""},
      {"the 2 µm stage micrometer",
       [](Practical& p) {
         scope(p).StageDivisionUm = 2;
         p.Table->Expected[0][1] = Expect{.Number = 250};  // 10 × 50 ÷ 2
       },
       ""},
  };
  expectLabCases("microscope", cases);
}

// Worked-out divisions that land on a limit must not fall past it by a
// float's last bit.
TEST(MicroscopeLab, LimitsHoldTheirOwnValues) {
  // Both changed epus keep their objective valid: 40 × 3.2 = 128 µm and 40 × 1.66 = 66.4 µm lie
  // within 60 to 150.
  const LabCase cases[] = {
      {"a 9.6 µm nucleus under ×40 of 3.2 µm spans 3 divisions",
       [](Practical& p) {
         // Only row 3 uses ×40, so only its expected values, 8 divisions and 20 µm, no longer
         // hold.
         scope(p).Objectives[2].EpuUm = 3.2;
         scope(p).Cells[0].NucleusUm = 9.6;
         p.Table->Expected[2].assign(3, std::nullopt);
       },
       ""},
      {"a 9.5 µm nucleus does not",
       [](Practical& p) {
         // 9.5 ÷ 3.2 is about 2.97, a real shortfall that the allowance for rounding must not
         // hide.
         scope(p).Objectives[2].EpuUm = 3.2;
         scope(p).Cells[0].NucleusUm = 9.5;
       },
       row(3, "9.5 µm is under 3 eyepiece divisions with the ×40 objective, too small to measure")},
      {"a 149.4 µm cell under ×40 of 1.66 µm spans 90",
       [](Practical& p) {
         // Two rows now use ×40. Row 2 reads 149.4 ÷ 1.66 = 90, and row 3 about 12 in place of 8,
         // so both lose their expected values.
         scope(p).Objectives[2].EpuUm = 1.66;
         scope(p).Cells[0].LengthUm = 149.4;
         scope(p).Rows[1].Objective = 40;
         p.Table->Expected[1].assign(3, std::nullopt);
         p.Table->Expected[2].assign(3, std::nullopt);
       },
       ""},
      {"a 149.5 µm cell does not",
       [](Practical& p) {
         // 149.5 ÷ 1.66 is about 90.06. The message rounds to whole numbers, hence its 90 for a
         // reading over 90.
         scope(p).Objectives[2].EpuUm = 1.66;
         scope(p).Cells[0].LengthUm = 149.5;
         scope(p).Rows[1].Objective = 40;
       },
       row(2,
           "150 µm is 90 eyepiece divisions with the ×40 objective, too long to measure against "
           "the graticule")},
  };
  expectLabCases("microscope", cases);
}

TEST(MicroscopeLab, EpuIsTheFirstObjectiveOfThatPower) {
  MicroscopeLab lab;
  // validate would refuse this lab for its second ×10, so epu is called on it directly. The two
  // ×10 entries differ in EpuUm to show which one is found.
  lab.Objectives = {
      {.Power = 10, .EpuUm = 10}, {.Power = 10, .EpuUm = 12}, {.Power = 40, .EpuUm = 2.5}};
  EXPECT_EQ(epu(lab, 10), 10);
  EXPECT_EQ(epu(lab, 40), 2.5);
  EXPECT_FALSE(epu(lab, 4));
}

TEST(MicroscopeLab, RecordJSON) {
  Practical p = labFixture("microscope");
  // A cell other than 0 makes the field appear in the JSON: the first two rows, on cell 0, are
  // written without it.
  scope(p).Rows[2].Cell = 1;
  const std::string written = ToJSON(*p.Lab);
  // Compares from the microscope key to the end of the text, so that object has to be the last in
  // the lab. If the key were absent, find would return npos and substr would throw.
  EXPECT_EQ(written.substr(written.find("\"microscope\":")),
            R"("microscope":{"eyepiece_column":0,"stage_column":1,"length_column":2,)"
            R"("eyepiece":10,"stage_division_um":10,"objectives":[{"power":4,"epu_um":25},)"
            R"({"power":10,"epu_um":10},{"power":40,"epu_um":2.5}],"cells":[{"name":"A",)"
            R"("length_um":200,"nucleus_um":20},{"name":"B","length_um":150,"nucleus_um":15}],)"
            R"("rows":[{"measure":"micrometer","objective":10},{"measure":"cell","objective":10},)"
            R"({"measure":"nucleus","objective":40,"cell":1}]}})");
  auto back = FromJSON<Lab>(written);
  ASSERT_TRUE(back);
  // Comparing the whole lab also shows that a row written without a cell comes back as cell 0.
  EXPECT_EQ(*back, *p.Lab);
}

}  // namespace
}  // namespace velkora::labs
