/*
 * Tests the converging lens bench by changing one valid fixture and comparing the exact sentence,
 * or "" for a pass. The cases follow the validator's own order, from the bench's sizes through the
 * columns to the rows, and some carry two faults to pin which is reported. Others sit right on a
 * limit, where rounding in doubles could tip the result. The formula is also checked by itself and
 * against its reciprocal form, and the record's JSON is compared to the letter.
 */
#include "labs/lens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: f = 15 cm, cross-wire at 10 cm on a 100 cm bench; u in column
// 0 (30, 20, 45) and v in column 1 (tolerance 0.1, expecting 30, 60, 22.5).
LensLab& lens(Practical& p) {
  // Looks through both optionals without a check, so it is meant for practicals read from a lens
  // fixture.
  return *p.Lab->Lens;
}

// Replaces the table's rows with one per u, v left to the learner and not checked.
void rowsOfU(Practical& p, const std::vector<std::string>& us) {
  p.Table->Rows = List<List<std::string>>::Empty();
  for (const std::string& u : us) p.Table->Rows.push_back(List<std::string>{u, ""});
  // The fixture's expected entries belong to the old values of u, so leaving them in would hold
  // the new rows against the wrong distances.
  p.Table->Expected.Reset();
}

// Replaces the whole entry in v's column and needs the expected grid to be there, so it can't
// follow rowsOfU. Rows count from 0 here, although the sentences count from 1.
void expectV(Practical& p, std::size_t row, double v) {
  p.Table->Expected[row][1] = Expect{.Number = v};
}

const char* const kFocal = "a lens lab's focal length must be 5 to 40 cm";
const char* const kAperture = "a lens lab's lens must be 2 to 6 cm across";
const char* const kBench = "a lens lab's object stands at 0 to 20 cm on a rule 100 to 200 cm long";
const char* const kNumbers = "a lens lab's u and v columns hold numbers";

// The limit is passed as text, just as the sentence prints it with one decimal: "16.5" for the
// fixture's 1.1 × 15. The row counts from 1.
std::string tooNear(int row, const char* nearest) {
  return "lens lab, table row " + std::to_string(row) + ": u must be given and at least 1.1 f (" +
         nearest + " cm), or no image can be caught on the screen";
}

TEST(LensLab, Settings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The passing edges are as telling as the failing ones. With the cross-wire at 0 the screens
  // stand at 60, 80 and 67.5 cm, still on the bench. A focal length of 5 is itself allowed, so
  // that case gets as far as the first row, where v = 6 meets an expected 30.
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"focal 4.9", [](Practical& p) { lens(p).FocalCm = 4.9; }, kFocal},
      {"focal 40.1", [](Practical& p) { lens(p).FocalCm = 40.1; }, kFocal},
      {"focal NaN", [nan](Practical& p) { lens(p).FocalCm = nan; }, kFocal},
      {"aperture 2", [](Practical& p) { lens(p).ApertureCm = 2; }, ""},
      {"aperture 6", [](Practical& p) { lens(p).ApertureCm = 6; }, ""},
      {"focal 5 passes, and row 1 then images at 30 × 5 ÷ 25",
       [](Practical& p) { lens(p).FocalCm = 5; },
       "lens lab, table row 1: the image forms at 6.00 cm, which the table would mark wrong"},
      {"aperture 1.9", [](Practical& p) { lens(p).ApertureCm = 1.9; }, kAperture},
      {"aperture 6.1", [](Practical& p) { lens(p).ApertureCm = 6.1; }, kAperture},
      {"object 0 passes", [](Practical& p) { lens(p).ObjectCm = 0; }, ""},
      {"object -0.1", [](Practical& p) { lens(p).ObjectCm = -0.1; }, kBench},
      {"object 20.1", [](Practical& p) { lens(p).ObjectCm = 20.1; }, kBench},
      {"bench 99.9", [](Practical& p) { lens(p).BenchCm = 99.9; }, kBench},
      {"bench 200.1", [](Practical& p) { lens(p).BenchCm = 200.1; }, kBench},
      {"bench +Inf",
       [](Practical& p) { lens(p).BenchCm = std::numeric_limits<double>::infinity(); }, kBench},
      {"focal before aperture",
       [](Practical& p) {
         // Both sizes are out of range, and the focal length is asked first.
         lens(p).FocalCm = 41;
         lens(p).ApertureCm = 7;
       },
       kFocal},
  };
  expectLabCases("lens", cases);
}

TEST(LensLab, TableAndColumns) {
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a lens lab needs the practical's table: its readings are recorded in it"},
      {"no rows", [](Practical& p) { rowsOfU(p, {}); },
       "a lens lab needs the practical's table: its readings are recorded in it"},
      {"same column", [](Practical& p) { lens(p).VColumn = 0; },
       "a lens lab's columns must be different columns of the table (0 to 1)"},
      {"column 2", [](Practical& p) { lens(p).UColumn = 2; },
       "a lens lab's columns must be different columns of the table (0 to 1)"},
      {"columns swapped",
       [](Practical& p) {
         // Both columns exist, differ and hold numbers, so the swap is noticed only in the rows: u
         // is now read from the learner's empty cell, which gives no number.
         lens(p).UColumn = 1;
         lens(p).VColumn = 0;
       },
       tooNear(1, "16.5")},
      // Text columns are refused before any row is read, a bad u among them.
      {"v column text",
       [](Practical& p) {
         p.Table->Columns[1].Kind = "text";
         // A u of 2 would fail its row too, so getting the column sentence shows that kinds are
         // checked before rows.
         p.Table->Rows[0][0] = "2";
       },
       kNumbers},
      {"u column bit",
       [](Practical& p) {
         p.Table->Columns[0].Kind = "bit";
         p.Table->Rows[0][0] = "2";
       },
       kNumbers},
  };
  expectLabCases("lens", cases);
}

TEST(LensLab, ObjectDistances) {
  // At u = 16.5 the image forms at 16.5 × 15 ÷ 1.5 = 165 cm, which puts the screen at 10 + 16.5 +
  // 165 = 191.5. That is past the 98 a 100 cm bench allows but within the 198 of a 200 cm one.
  const LabCase cases[] = {
      {"u 16.5 is 1.1 f but the screen is off a 100 cm bench",
       [](Practical& p) { rowsOfU(p, {"16.5"}); },
       "lens lab, table row 1: the screen would have to stand at 191.5 cm, off the end of the 100 "
       "cm bench"},
      {"u 16.5 on a 200 cm bench, v 165",
       [](Practical& p) {
         lens(p).BenchCm = 200;
         p.Table->Rows[1][0] = "16.5";
         // The entry has to follow the new u, or the fixture's old 60 would be reported as marked
         // wrong.
         expectV(p, 1, 165);
       },
       ""},
      {"screen limit 198 on 200",
       [](Practical& p) {
         // u = 24, v = 40: the screen stands at 10 + 24 + 40 = 74; with the
         // cross-wire at 20 and u = 16.8, v = 140 puts it at 176.8.
         lens(p).BenchCm = 178.7;
         // The screen at 176.8 is 0.1 past the limit of 178.7 − 2 = 176.7.
         lens(p).ObjectCm = 20;
         rowsOfU(p, {"16.8"});
       },
       "lens lab, table row 1: the screen would have to stand at 176.8 cm, off the end of the "
       "178.7 cm bench"},
      {"screen 2 cm from the end passes",
       [](Practical& p) {
         // One millimetre more bench moves the limit to 176.8, exactly where the screen stands,
         // and the limit is inclusive.
         lens(p).BenchCm = 178.8;
         lens(p).ObjectCm = 20;
         rowsOfU(p, {"16.8"});
       },
       ""},
      {"u 16.4", [](Practical& p) { p.Table->Rows[2][0] = "16.4"; }, tooNear(3, "16.5")},
      {"u empty", [](Practical& p) { p.Table->Rows[1][0] = ""; }, tooNear(2, "16.5")},
      {"u a word", [](Practical& p) { p.Table->Rows[0][0] = "thirty"; }, tooNear(1, "16.5")},
      {"u with its unit", [](Practical& p) { p.Table->Rows[0][0] = "30 cm"; }, ""},
      {"u at f", [](Practical& p) { rowsOfU(p, {"15"}); }, tooNear(1, "16.5")},
      {"u below f", [](Practical& p) { rowsOfU(p, {"10"}); }, tooNear(1, "16.5")},
  };
  expectLabCases("lens", cases);
}

TEST(LensLab, LearnerAndExpectedCells) {
  const char* const filled =
      "lens lab, table row 1: the image distance is the learner's reading, so its cell must be "
      "empty";
  // A filled cell is refused even when its value is right, and so is a lone blank. For the
  // expected entries the fixture's tolerance is 0.1: 60.1 against 60 passes and 22.61 against 22.5
  // does not. A null entry, a text entry or no grid at all leaves nothing to compare.
  const LabCase cases[] = {
      {"v filled with the right value", [](Practical& p) { p.Table->Rows[0][1] = "30"; }, filled},
      {"v a blank", [](Practical& p) { p.Table->Rows[0][1] = " "; }, filled},
      {"30.004 at tolerance 0",
       [](Practical& p) {
         // At tolerance 0 just the slack of 1e-9 is left, so 0.004 is too far, even though the
         // sentence rounds v to 30.00.
         p.Table->Columns[1].Tolerance = 0;
         expectV(p, 0, 30.004);
       },
       "lens lab, table row 1: the image forms at 30.00 cm, which the table would mark wrong"},
      {"30.004 at tolerance 0.01",
       [](Practical& p) {
         p.Table->Columns[1].Tolerance = 0.01;
         expectV(p, 0, 30.004);
       },
       ""},
      {"exactly the tolerance away", [](Practical& p) { expectV(p, 1, 60.1); }, ""},
      {"past the tolerance", [](Practical& p) { expectV(p, 2, 22.61); },
       "lens lab, table row 3: the image forms at 22.50 cm, which the table would mark wrong"},
      {"an expected null", [](Practical& p) { p.Table->Expected[1][1] = std::nullopt; }, ""},
      {"an expected text", [](Practical& p) { p.Table->Expected[1][1] = Expect{.Text = {"60"}}; },
       ""},
      {"no expected grid", [](Practical& p) { p.Table->Expected.Reset(); }, ""},
      // Order: within a row the given u, then the screen, then the learner's cell.
      {"bad u and a filled v",
       [](Practical& p) {
         // A u of 16 is below 16.5, so the row fails before its filled cell is looked at.
         p.Table->Rows[0][0] = "16";
         p.Table->Rows[0][1] = "30";
       },
       tooNear(1, "16.5")},
      {"screen off the bench and a filled v",
       [](Practical& p) {
         // Here u is acceptable, and the screen at 191.5 is what stops the row ahead of the filled
         // cell.
         p.Table->Rows[0][0] = "16.5";
         p.Table->Rows[0][1] = "165";
       },
       "lens lab, table row 1: the screen would have to stand at 191.5 cm, off the end of the 100 "
       "cm bench"},
      {"filled v before a wrong expected elsewhere",
       [](Practical& p) {
         // Row 2 holds the filled cell and row 3 the wrong entry. Rows are finished one at a time,
         // so the earlier row is reported though its fault belongs to a later check.
         p.Table->Rows[1][1] = "60";
         expectV(p, 2, 99);
       },
       "lens lab, table row 2: the image distance is the learner's reading, so its cell must be "
       "empty"},
  };
  expectLabCases("lens", cases);
}

// Worked-out values that land on a limit must not fall past it by a float's
// last bit.
TEST(LensLab, LimitsHoldTheirOwnValues) {
  const LabCase cases[] = {
      {"12 cm lens, u 13.2 is 1.1 f",
       [](Practical& p) {
         // In doubles 1.1 × 12 lands just above 13.2, so a bare comparison would refuse a u that
         // equals the printed limit.
         lens(p).FocalCm = 12;
         lens(p).BenchCm = 200;
         rowsOfU(p, {"13.2"});  // v = 145.2, the screen at 168.4
       },
       ""},
      {"12 cm lens, u 13.1",
       [](Practical& p) {
         lens(p).FocalCm = 12;
         rowsOfU(p, {"13.1"});
       },
       tooNear(1, "13.2")},
      {"screen exactly 2 cm from the end",
       [](Practical& p) {
         // The limit is 127.6 − 2 = 125.6, the very place of the screen, so the sums on both sides
         // may differ in their last bits and the slack has to cover that.
         lens(p).FocalCm = 12;
         lens(p).BenchCm = 127.6;
         rowsOfU(p, {"13.6"});  // v = 102, the screen at 10 + 13.6 + 102 = 125.6
       },
       ""},
      {"the same a millimetre shorter",
       [](Practical& p) {
         // Now the limit is 125.5 and the screen is a full 0.1 past it, far more than the slack
         // forgives.
         lens(p).FocalCm = 12;
         lens(p).BenchCm = 127.5;
         rowsOfU(p, {"13.6"});
       },
       "lens lab, table row 1: the screen would have to stand at 125.6 cm, off the end of the "
       "127.5 cm bench"},
  };
  expectLabCases("lens", cases);
}

TEST(LensLab, LensFormula) {
  // Exact equality holds because the operands and results here are exact in binary: 450 ÷ 15 = 30
  // and 247.5 ÷ 1.5 = 165.
  EXPECT_EQ(LensImage(30, 15), 30);
  EXPECT_EQ(LensImage(16.5, 15), 165);
  EXPECT_EQ(LensImage(15, 15), std::numeric_limits<double>::infinity());
  const double f = 15;
  // The list starts at 1.1 f, and every u lies beyond f, which is why each v must be positive.
  for (double u : {16.5, 18.0, 20.0, 25.0, 30.0, 37.5, 45.0, 60.0}) {
    const double v = LensImage(u, f);
    // The formula is checked in its reciprocal form, with room for rounding in the last bits and
    // no more.
    EXPECT_NEAR(1 / u + 1 / v, 1 / f, 1e-15) << u;
    EXPECT_GT(v, 0) << u;
  }
}

// The bench agrees with 1/u + 1/v = 1/f over a table of u, at tolerance 0,
// and holds a value 0.01 cm off.
TEST(LensLab, TableOfUAgainstTheLensFormula) {
  const std::vector<double> us = {18, 20, 24, 25, 30, 40, 60, 90};
  const double f = 15;
  Practical p = labFixture("lens");
  // The fixture's 100 cm would be too short: u = 18 gives v = 90 and a screen at 118.
  lens(p).BenchCm = 200;
  p.Table->Columns[1].Tolerance = 0;
  p.Table->Rows = List<List<std::string>>::Empty();
  p.Table->Expected = List<List<std::optional<Expect>>>::Empty();
  for (double u : us) {
    // std::to_string writes six decimals, such as "18.000000", which loses nothing for these whole
    // numbers.
    p.Table->Rows.push_back(List<std::string>{std::to_string(u), ""});
    // Worked out by the reciprocal form and not by LensImage, so the two routes check each other.
    // They may differ in the last bits, which the slack absorbs at tolerance 0.
    const double v = 1 / (1 / f - 1 / u);
    p.Table->Expected.push_back(List<std::optional<Expect>>{std::nullopt, Expect{.Number = v}});
  }
  EXPECT_EQ(labOutcome(p), "");
  for (std::size_t r = 0; r < us.size(); ++r) {
    // A fresh copy for each row keeps the others right, so the row named must be the one moved by
    // 0.01.
    Practical off = p;
    off.Table->Expected[r][1]->Number = *off.Table->Expected[r][1]->Number + 0.01;
    // rfind from position 0 gives 0 when the sentence starts with this text. The comparison stops
    // before the distance, so the test needn't repeat how it is rounded.
    EXPECT_EQ(labOutcome(off).rfind(
                  "lens lab, table row " + std::to_string(r + 1) + ": the image forms at ", 0),
              0u)
        << us[r];
  }
}

TEST(LensLab, RecordJSON) {
  Practical p = labFixture("lens");
  // Pins the names and the order of the keys, which stored records depend on.
  EXPECT_EQ(ToJSON(*p.Lab),
            R"({"kind":"lens","title":"Converging lens","intro":"Move the screen until the )"
            R"(image of the cross-wire is sharp, then read v.","lens":{"u_column":0,"v_column":1,)"
            R"("focal_cm":15,"aperture_cm":4,"object_cm":10,"bench_cm":100}})");
  // An empty title and introduction are left out of the JSON, as are absent members, but the lens
  // settings are written even when they are 0.
  Lab zero{.Kind = "lens", .Lens = LensLab{}};
  EXPECT_EQ(ToJSON(zero),
            R"({"kind":"lens","lens":{"u_column":0,"v_column":0,"focal_cm":0,"aperture_cm":0,)"
            R"("object_cm":0,"bench_cm":0}})");
  // Reading back what was written must give an equal lab, so no field is lost on the way.
  auto back = FromJSON<Lab>(ToJSON(*p.Lab));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *p.Lab);
}

}  // namespace
}  // namespace velkora::labs
