/*
 * Tests the titration bench from its arithmetic up to whole labs. The end point and the burette
 * rounding are called directly with worked values. After that each case changes the fixture and
 * gives the message wanted, an empty string for a lab that passes, and expectLabCases runs the
 * list. validate stops at its first problem, so the cases also pin the order of its checks, and
 * one that moves the end point but should pass has to clear the expected volumes.
 */
#include "labs/titration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: columns 1 a text label, 2 the rough titration, 3 and 4
// accurate ones (tolerance 0.1); rows 1 final, 2 initial, 3 volume. The
// bench: 0.1 mol dm⁻³ NaOH, 25 cm³, 1 : 1 with 0.12 mol dm⁻³ HCl, so the
// end point is 25 × 0.1 ÷ 0.12 = 20.833… cm³ and the indicator changes at
// the next 0.05 up, 20.85 cm³; the table expects 20.85 in both accurate
// columns.
TitrationLab& lab(Practical& p) {
  return *p.Lab->Titration;
}

void expectVolume(Practical& p, std::size_t col, double v) {
  // Row 2, counted from 0, is the fixture's volume row. col counts from 0 too, while the messages
  // count from 1, so a col of 3 is reported as column 4.
  p.Table->Expected[2][col] = Expect{.Number = v};
}

void noExpected(Practical& p) {
  // Takes away the marks of the whole table, so that the bench's titre has nothing to disagree
  // with.
  p.Table->Expected.Reset();
}

const char* const kNames =
    "a titration lab names its acid and its base, in at most 60 characters each";
const char* const kConcentrations = "a titration lab's concentrations must be 0.01 to 2 mol dm⁻³";
const char* const kRatio =
    "a titration lab's acid_per_base (moles of acid to one mole of base) must be 0.5 to 3";
const char* const kPipette = "a titration lab's pipette must deliver 10 to 50 cm³";
const char* const kIndicator = "a titration lab's indicator is methyl_orange or phenolphthalein";
const char* const kRows =
    "a titration lab's final, initial and volume rows must be three different rows of the table "
    "(0 to 2)";
const char* const kRough =
    "a titration lab's rough column must be a column of the table with at least one accurate "
    "titration after it";
const char* const kRoughExpected =
    "titration lab: the rough titration is run past the end point on purpose, so its volume has "
    "no expected value";

std::string endPoint(const char* v) {
  // v is text, so that a case states the decimals as they must be printed: 50.00, not 50.
  return std::string("titration lab: the end point is at ") + v +
         " cm³; choose concentrations that put it between 10 and 40 cm³ of a 50 cm³ burette";
}

TEST(TitrationLab, MolesBalanceAtTheEndPoint) {
  struct Case {
    const char* name;
    double acid, base, ratio, pipette;
  };
  // HCl and NaOH react 1 : 1, HCl and Na₂CO₃ 2 : 1, H₂SO₄ and NaOH 1 : 2.
  const Case cases[] = {
      {"HCl and NaOH", 0.12, 0.1, 1, 25},
      {"HCl and Na2CO3", 0.2, 0.05, 2, 25},
      {"H2SO4 and NaOH", 0.05, 0.1, 0.5, 20},
  };
  for (const Case& c : cases) {
    // These four figures are what the formula reads; names, indicator and rows do not enter into
    // it.
    const TitrationLab s{.AcidMolarity = c.acid,
                         .BaseMolarity = c.base,
                         .AcidPerBase = c.ratio,
                         .PipetteCm3 = c.pipette};
    const double v = TitrationEndPoint(s);
    // Moles of acid run in = ratio × moles of base pipetted.
    EXPECT_NEAR(c.acid * v, c.ratio * c.base * c.pipette, 1e-12) << c.name;
  }
}

TEST(TitrationLab, TitreIsTheNextBuretteMark) {
  struct Case {
    double v, want;
  };
  // Two values lie on either side of the slack, a millionth of a 0.05 step or 5e-8 cm³: 4e-8 above
  // 25 is forgiven, 1e-6 above is not. 20.81 is 416.2 steps and goes up to 417, while 20.80 is a
  // mark already and stays at 416.
  const Case cases[] = {
      {25, 25.00},        {0.1 * 25 * 1 / 0.12, 20.85},  // 20.833…
      {12.5, 12.50},      {25 + 4e-8, 25.00},  // within a millionth of a step above 25: stays
      {25 + 1e-6, 25.05},                      // beyond it: the next mark
      {20.81, 20.85},     {20.80, 20.80},
  };
  // Multiplying by 0.05 may be off in the last place, so the marks are compared within 1e-9.
  for (const Case& c : cases) EXPECT_NEAR(TitrationTitre(c.v), c.want, 1e-9) << c.v;
}

TEST(TitrationLab, Settings) {
  // NaN is among the cases because it is neither below a minimum nor above a maximum: a range
  // check built from those two comparisons would let it through. Names of 60 and 61 letters pin
  // the length limit from both sides.
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"acid unnamed", [](Practical& p) { lab(p).AcidName = ""; }, kNames},
      {"base unnamed", [](Practical& p) { lab(p).BaseName = ""; }, kNames},
      {"acid of 60 letters", [](Practical& p) { lab(p).AcidName = std::string(60, 'a'); }, ""},
      {"acid of 61 letters", [](Practical& p) { lab(p).AcidName = std::string(61, 'a'); }, kNames},
      // Characters, not bytes: 60 of two bytes each.
      {"base of 60 accented letters",
       [](Practical& p) {
         lab(p).BaseName.clear();
         // The letter is added as a string, since in UTF-8 it takes two bytes and does not fit one
         // char. The name comes to 120 bytes and passes because characters are counted.
         for (int i = 0; i < 60; ++i) lab(p).BaseName += "é";
       },
       ""},
      // Taken as they stand: a blank name is a name.
      {"acid a blank", [](Practical& p) { lab(p).AcidName = " "; }, ""},
      {"acid 0.009", [](Practical& p) { lab(p).AcidMolarity = 0.009; }, kConcentrations},
      {"base 2.01", [](Practical& p) { lab(p).BaseMolarity = 2.01; }, kConcentrations},
      {"acid NaN",
       [](Practical& p) { lab(p).AcidMolarity = std::numeric_limits<double>::quiet_NaN(); },
       kConcentrations},
      {"ratio 0.4", [](Practical& p) { lab(p).AcidPerBase = 0.4; }, kRatio},
      {"ratio 3.1", [](Practical& p) { lab(p).AcidPerBase = 3.1; }, kRatio},
      {"ratio infinite",
       [](Practical& p) { lab(p).AcidPerBase = std::numeric_limits<double>::infinity(); }, kRatio},
      {"pipette 9", [](Practical& p) { lab(p).PipetteCm3 = 9; }, kPipette},
      {"pipette 51", [](Practical& p) { lab(p).PipetteCm3 = 51; }, kPipette},
      {"phenolphthalein", [](Practical& p) { lab(p).Indicator = "phenolphthalein"; }, ""},
      {"indicator capital", [](Practical& p) { lab(p).Indicator = "Methyl_orange"; }, kIndicator},
      {"indicator litmus", [](Practical& p) { lab(p).Indicator = "litmus"; }, kIndicator},
      // The first problem in the order is reported.
      {"names before concentrations",
       [](Practical& p) {
         // Both settings are wrong, 5 being above the limit of 2, and the names are checked first.
         lab(p).AcidName = "";
         lab(p).AcidMolarity = 5;
       },
       kNames},
  };
  expectLabCases("titration", cases);
}

TEST(TitrationLab, EndPointOnTheBurette) {
  // Where a case should pass, the fixture's expected 20.85 would clash with the moved end point,
  // so noExpected removes it. A refused end point returns before the table is read, which is why
  // the last two cases can leave the values in place.
  const LabCase cases[] = {
      // 0.1 × 12 ÷ 0.12 = 10.
      {"10 cm³",
       [](Practical& p) {
         noExpected(p);
         lab(p).PipetteCm3 = 12;
       },
       ""},
      {"9.99 cm³",
       [](Practical& p) {
         noExpected(p);
         // 0.1 × 11.988 ÷ 0.12 = 9.99, short of 10 by far more than a float's width.
         lab(p).PipetteCm3 = 11.988;
       },
       endPoint("9.99")},
      // 0.12 × 40.01 ÷ 0.12 = 40.01: past the limit.
      {"40.01 cm³",
       [](Practical& p) {
         noExpected(p);
         // With acid and base at the same concentration and a ratio of 1, the end point equals the
         // pipette's volume.
         lab(p).BaseMolarity = 0.12;
         lab(p).PipetteCm3 = 40.01;
       },
       endPoint("40.01")},
      // 0.08 × 20 × 3 ÷ 0.12 = 40 exactly, though the floats give a hair over.
      {"40 cm³ worked a hair over",
       [](Practical& p) {
         noExpected(p);
         lab(p).BaseMolarity = 0.08;
         lab(p).PipetteCm3 = 20;
         lab(p).AcidPerBase = 3;
       },
       ""},
      // 0.1 × 50 ÷ 0.1 = 50, well past the burette.
      {"50 cm³",
       [](Practical& p) {
         lab(p).AcidMolarity = 0.1;
         // 50 cm³ is the most the pipette may deliver, so that setting passes and the end point is
         // what gets refused.
         lab(p).PipetteCm3 = 50;
       },
       endPoint("50.00")},
      // The end point is printed as worked, not rounded to the burette's mark.
      {"unrounded 41.67", [](Practical& p) { lab(p).PipetteCm3 = 50; }, endPoint("41.67")},
  };
  expectLabCases("titration", cases);
  // The 40 cm³ case does land past 40 in floats: the slack is what passes it.
  EXPECT_GT(TitrationEndPoint(TitrationLab{
                .AcidMolarity = 0.12, .BaseMolarity = 0.08, .AcidPerBase = 3, .PipetteCm3 = 20}),
            40.0);
}

TEST(TitrationLab, TableAndRows) {
  const std::string needs =
      "a titration lab needs the practical's table: its burette readings are recorded in it";
  // The fixture has 3 rows and 4 columns, so row 3 and column 4 are the first past the ends. A
  // rough column of 3 exists, but has no accurate titration after it.
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); }, needs},
      {"no rows",
       [](Practical& p) {
         p.Table->Rows.Reset();
         noExpected(p);
       },
       needs},
      {"final equals initial", [](Practical& p) { lab(p).InitialRow = 0; }, kRows},
      {"volume equals final", [](Practical& p) { lab(p).VolumeRow = 0; }, kRows},
      {"volume row 3 of 3", [](Practical& p) { lab(p).VolumeRow = 3; }, kRows},
      {"final row -1", [](Practical& p) { lab(p).FinalRow = -1; }, kRows},
      {"rows in another order",
       [](Practical& p) {
         // Final and initial are swapped: the rows have to differ, but no order between them is
         // asked for.
         lab(p).FinalRow = 1;
         lab(p).InitialRow = 0;
       },
       ""},
      {"rough is the last column", [](Practical& p) { lab(p).RoughColumn = 3; }, kRough},
      {"rough beyond the table", [](Practical& p) { lab(p).RoughColumn = 4; }, kRough},
      {"rough -1", [](Practical& p) { lab(p).RoughColumn = -1; }, kRough},
      // Column 1 is the text labels: taken as the rough one it is read.
      {"rough on the label column", [](Practical& p) { lab(p).RoughColumn = 0; },
       "titration lab, table column 1: a titration's readings are numbers"},
      {"text column after the rough one",
       [](Practical& p) {
         // The column becomes a text one throughout, with no tolerance and a text answer, and the
         // lab still refuses it because it lies after the rough column.
         p.Table->Columns[3].Kind = "text";
         p.Table->Columns[3].Tolerance = 0;
         p.Table->Expected[2][3] = Expect{.Text = {"x"}};
       },
       "titration lab, table column 4: a titration's readings are numbers"},
      {"bit column after the rough one",
       [](Practical& p) {
         noExpected(p);
         // This is the first accurate column; the rough one before it holds numbers and passes, so
         // the message names column 3.
         p.Table->Columns[2].Kind = "bit";
         p.Table->Columns[2].Unit = "";
         p.Table->Columns[2].Tolerance = 0;
       },
       "titration lab, table column 3: a titration's readings are numbers"},
  };
  expectLabCases("titration", cases);
}

TEST(TitrationLab, BuretteReadingsAreTheLearners) {
  // Messages count from 1, so Rows[0][2] is row 1, column 3. A lone space counts as filled in,
  // while the label column, left of the rough one, may hold text. The cases on expected readings
  // leave the cells empty, since a filled cell is reported first.
  const LabCase cases[] = {
      {"final given in an accurate column",
       [](Practical& p) {
         p.Table->Rows[0][2] = "21.00";
         p.Table->Expected[2][2] = Expect{.Number = 30};  // not reached
       },
       "titration lab, table row 1, column 3: a burette reading is the learner's, so its cell "
       "must be empty"},
      {"initial given in the rough column", [](Practical& p) { p.Table->Rows[1][1] = " "; },
       "titration lab, table row 2, column 2: a burette reading is the learner's, so its cell "
       "must be empty"},
      {"volume given in the last column", [](Practical& p) { p.Table->Rows[2][3] = "20.85"; },
       "titration lab, table row 3, column 4: a burette reading is the learner's, so its cell "
       "must be empty"},
      {"label column is left alone", [](Practical& p) { p.Table->Rows[2][0] = "Titre"; }, ""},
      {"expected final reading",
       [](Practical& p) { p.Table->Expected[0][2] = Expect{.Number = 21}; },
       "titration lab, table row 1, column 3: a burette reading depends on where the learner "
       "started, so it has no expected value"},
      {"expected initial reading in the rough column",
       [](Practical& p) { p.Table->Expected[1][1] = Expect{.Number = 0}; },
       "titration lab, table row 2, column 2: a burette reading depends on where the learner "
       "started, so it has no expected value"},
      {"rough volume expected as the bench's", [](Practical& p) { expectVolume(p, 1, 20.85); },
       kRoughExpected},
      {"rough volume expected otherwise", [](Practical& p) { expectVolume(p, 1, 21.5); },
       kRoughExpected},
  };
  expectLabCases("titration", cases);
}

TEST(TitrationLab, ExpectedVolumeAgainstTheBench) {
  const std::string wrong3 =
      "titration lab, table column 3: the indicator changes at 20.85 cm³, which the table would "
      "mark wrong";
  // The gap between the expected figure and the 20.85 mark decides these cases. 20.83 is 0.02
  // away, outside a tolerance of 0 or 0.01 but inside the fixture's 0.1; 21.0 is 0.15 away and
  // fails even there.
  const LabCase cases[] = {
      {"20.85 at 0",
       [](Practical& p) {
         p.Table->Columns[2].Tolerance = 0;
         expectVolume(p, 2, 20.85);
       },
       ""},
      {"20.83 at 0",
       [](Practical& p) {
         p.Table->Columns[2].Tolerance = 0;
         expectVolume(p, 2, 20.83);
       },
       wrong3},
      {"20.83 at 0.1", [](Practical& p) { expectVolume(p, 2, 20.83); }, ""},
      // The worked end point is not the reading: the indicator changes at the mark.
      {"20.83 at 0.01",
       [](Practical& p) {
         // 20.83 is within 0.01 of the worked 20.8333 but not of the mark, so this case tells
         // apart a check against the mark from one against the end point.
         p.Table->Columns[2].Tolerance = 0.01;
         expectVolume(p, 2, 20.83);
       },
       wrong3},
      {"second accurate column off", [](Practical& p) { expectVolume(p, 3, 21.0); },
       "titration lab, table column 4: the indicator changes at 20.85 cm³, which the table would "
       "mark wrong"},
      {"an accurate column unmarked", [](Practical& p) { p.Table->Expected[2][3].reset(); }, ""},
      {"no expected values at all", noExpected, ""},
      // Na₂CO₃ 0.05 × 25 × 2 ÷ 0.1 = 25.00 exactly.
      {"carbonate at 25.00",
       [](Practical& p) {
         lab(p).AcidMolarity = 0.1;
         lab(p).BaseMolarity = 0.05;
         lab(p).AcidPerBase = 2;
         p.Table->Columns[2].Tolerance = 0;
         p.Table->Columns[3].Tolerance = 0;
         // 25 is exactly 500 steps and has to stay there: column 3 agrees with it, while column 4,
         // which expects the next mark up, is refused.
         expectVolume(p, 2, 25);
         expectVolume(p, 3, 25.05);
       },
       "titration lab, table column 4: the indicator changes at 25.00 cm³, which the table would "
       "mark wrong"},
  };
  expectLabCases("titration", cases);
}

}  // namespace
}  // namespace velkora::labs
