/*
 * Tests the balance reading by worked values and the lab check by editing a fixture practical. In
 * the check's tests each case pairs one change with the exact message it must bring, an empty
 * message meaning that the lab passes. Since the check stops at its first failure, a case has to
 * keep everything checked earlier valid, and some cases clear expected masses for that reason. The
 * last test covers the JSON form.
 */
#include "labs/osmosis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: a 30-minute run, 0.1 g of surface solution, strips 2.10 → 2.45,
// 2.20 → 2.18 and 2.34 → 2.00; columns 0 concentration, 1 before, 2 after,
// the mass columns with a tolerance of 0.01.
OsmosisLab& bench(Practical& p) {
  // Gives a reference into the practical, so a case edits the lab in place. The practical must
  // hold an osmosis lab, as both pointers are followed unchecked.
  return *p.Lab->Osmosis;
}
// Counts from 0, while the messages count from 1: strip(p, 0) is the one reported as strip 1.
OsmosisStrip& strip(Practical& p, std::size_t i) {
  return bench(p).Strips[i];
}
// Also counted from 0. Resetting the entry leaves that cell with nothing to compare.
std::optional<Expect>& expected(Practical& p, std::size_t row, std::size_t col) {
  return p.Table->Expected[row][col];
}
// Replaces the whole entry, so whatever else it held goes back to its default.
void expectNumber(Practical& p, std::size_t row, std::size_t col, double n) {
  expected(p, row, col) = Expect{.Number = n};
}

const char* const kStrip1 =
    "osmosis lab, strip 1: a strip weighs 0.5 to 50 g, and changes by no more than half its mass";

// The mass is passed as text to keep both decimals, as in "2.00", which the message prints with
// %.2f.
std::string reads(int row, const char* grams) {
  return "osmosis lab, table row " + std::to_string(row) + ": the balance reads " + grams +
         " g, which the table would mark wrong";
}
std::string concentration(int row) {
  return "osmosis lab, table row " + std::to_string(row) + ": the concentration must be given";
}

TEST(OsmosisMass, ThePartsStrip) {
  // 2.34 g ending at 2.00 g in 30 minutes, 0.1 g on an unblotted strip.
  EXPECT_EQ(OsmosisMass(0, 30, true, 2.34, 2.00, 0.1), 2.34);
  EXPECT_EQ(OsmosisMass(15, 30, true, 2.34, 2.00, 0.1), 2.17);
  // The midpoint 2.17 g plus the full 0.1 g: the surface solution does not grow with time.
  EXPECT_EQ(OsmosisMass(15, 30, false, 2.34, 2.00, 0.1), 2.27);
  EXPECT_EQ(OsmosisMass(30, 30, true, 2.34, 2.00, 0.1), 2.00);
  // Past the end the strip stays as it ended.
  EXPECT_EQ(OsmosisMass(45, 30, true, 2.34, 2.00, 0.1), 2.00);
}

// The minute-6 case is a tenth of the run, so a tenth of the 1 g is gone and 3.90 g is left. The
// strip is blotted, so the 0.2 g of surface solution must not show in any reading.
TEST(OsmosisMass, LinearInWholeMinutes) {
  // A 4.00 g strip ending at 3.00 g over 60 minutes loses 1/60 g a minute.
  const struct {
    std::int64_t minutes;
    double grams;
  } cases[] = {{0, 4.00}, {15, 3.75}, {30, 3.50}, {45, 3.25}, {60, 3.00}, {6, 3.90}};
  for (const auto& c : cases) {
    // The minute is streamed so that a failure tells which case it was.
    EXPECT_EQ(OsmosisMass(c.minutes, 60, true, 4, 3, 0.2), c.grams) << c.minutes;
  }
}

TEST(OsmosisMass, SurfaceSolutionOnlyOnceInIt) {
  // At 0 minutes the strip has not been in the solution, blotted or not.
  EXPECT_EQ(OsmosisMass(0, 30, false, 2.34, 2.00, 0.1), 2.34);
  EXPECT_EQ(OsmosisMass(30, 30, false, 2.34, 2.00, 0.1), 2.10);
  // The strip's own mass stays at 3 g, so the added 0.5 g is all surface solution, complete after
  // one minute.
  EXPECT_EQ(OsmosisMass(1, 30, false, 3, 3, 0.5), 3.50);
}

// Readings at minute 0 or at the end take the interpolation out, leaving only the rounding to two
// decimals to be tested.
TEST(OsmosisMass, RoundsToTheBalance) {
  EXPECT_EQ(OsmosisMass(0, 30, true, 2.344, 2, 0.1), 2.34);
  EXPECT_EQ(OsmosisMass(0, 30, true, 2.346, 2, 0.1), 2.35);
  // std::round takes halves away from zero, so 234.5 becomes 235 and the reading 2.35 g.
  EXPECT_EQ(OsmosisMass(30, 30, true, 3, 2.345, 0.1), std::round(234.5) / 100);
  // In floating point 1.005 × 100 is just under 100.5, so the reading is 1.00 g and not 1.01 g.
  // The expected value is computed the same way to keep that visible.
  EXPECT_EQ(OsmosisMass(30, 30, true, 3, 1.005, 0.1), std::round(1.005 * 100) / 100);
}

// Values on and just outside the limits. A single blank counts as a one-character solute and
// passes, and a NaN surface mass is refused like one out of range.
TEST(OsmosisLab, Settings) {
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"no solute", [](Practical& p) { bench(p).Solute = ""; },
       "an osmosis lab names its solute, in at most 40 characters"},
      {"41 characters", [](Practical& p) { bench(p).Solute = std::string(41, 's'); },
       "an osmosis lab names its solute, in at most 40 characters"},
      {"40 characters", [](Practical& p) { bench(p).Solute = std::string(40, 's'); }, ""},
      {"a blank", [](Practical& p) { bench(p).Solute = " "; }, ""},
      {"minutes 9", [](Practical& p) { bench(p).Minutes = 9; },
       "an osmosis lab leaves its strips for 10 to 180 minutes"},
      {"minutes 10", [](Practical& p) { bench(p).Minutes = 10; }, ""},
      {"minutes 180", [](Practical& p) { bench(p).Minutes = 180; }, ""},
      {"minutes 181", [](Practical& p) { bench(p).Minutes = 181; },
       "an osmosis lab leaves its strips for 10 to 180 minutes"},
      {"surface 0.019", [](Practical& p) { bench(p).SurfaceG = 0.019; },
       "an osmosis lab's surface_g (solution clinging to an unblotted strip) must be 0.02 to 0.5 "
       "g"},
      {"surface 0.5", [](Practical& p) { bench(p).SurfaceG = 0.5; }, ""},
      {"surface NaN",
       [](Practical& p) { bench(p).SurfaceG = std::numeric_limits<double>::quiet_NaN(); },
       "an osmosis lab's surface_g (solution clinging to an unblotted strip) must be 0.02 to 0.5 "
       "g"},
  };
  expectLabCases("osmosis", cases);
}

// The fixture's columns are 0 to 2, so 3 is out of range, and a final column of 1 collides with
// the initial one.
TEST(OsmosisLab, TableAndColumns) {
  const LabCase cases[] = {
      {"no rows", [](Practical& p) { p.Table->Rows.clear(); },
       "an osmosis lab needs the practical's table: its readings are recorded in it"},
      {"before and after one column", [](Practical& p) { bench(p).FinalColumn = 1; },
       "an osmosis lab's columns must be different columns of the table (0 to 2)"},
      {"column 3", [](Practical& p) { bench(p).ConcentrationColumn = 3; },
       "an osmosis lab's columns must be different columns of the table (0 to 2)"},
      {"a text column",
       [](Practical& p) {
         // The column's index is still valid, so the failure comes from its kind alone.
         p.Table->Columns[0].Kind = "text";
         p.Table->Columns[0].Match = "exact";
       },
       "an osmosis lab's concentration and mass columns hold numbers"},
      {"a strip short", [](Practical& p) { bench(p).Strips.pop_back(); },
       "an osmosis lab has a strip for each row of the table: it has 2, the table has 3 rows"},
  };
  expectLabCases("osmosis", cases);
}

// Zero is a concentration like any other and may carry its unit; an empty cell, a word or a
// negative number all bring the same message.
TEST(OsmosisLab, Concentrations) {
  const LabCase cases[] = {
      {"empty", [](Practical& p) { p.Table->Rows[1][0] = ""; }, concentration(2)},
      {"a word", [](Practical& p) { p.Table->Rows[2][0] = "strong"; }, concentration(3)},
      {"-0.1", [](Practical& p) { p.Table->Rows[0][0] = "-0.1"; }, concentration(1)},
      {"0 with its unit", [](Practical& p) { p.Table->Rows[2][0] = "0 mol dm⁻³"; }, ""},
      {"1.5", [](Practical& p) { p.Table->Rows[2][0] = "1.5"; }, ""},
  };
  expectLabCases("osmosis", cases);
}

TEST(OsmosisLab, Strips) {
  // Puts a 4 g strip in the first row, whose allowed final masses are then 2 to 6 g. Its expected
  // masses are cleared because numbers meant for another strip would fail the reading check and
  // spoil the passing cases.
  auto fourGrams = [](double after) {
    return [after](Practical& p) {
      strip(p, 0) = {4, after};
      p.Table->Expected[0][1].reset();
      p.Table->Expected[0][2].reset();
    };
  };
  const LabCase cases[] = {
      {"4 g to 2 g", fourGrams(2), ""},
      {"4 g to 6 g", fourGrams(6), ""},
      {"4 g to 1.99 g", fourGrams(1.99), kStrip1},
      {"4 g to 6.01 g", fourGrams(6.01), kStrip1},
      {"4 g unchanged", fourGrams(4), ""},
      {"0.49 g",
       [](Practical& p) {
         // The mass does not change, so only the 0.5 g lower limit can fail.
         strip(p, 2) = {0.49, 0.49};
       },
       "osmosis lab, strip 3: a strip weighs 0.5 to 50 g, and changes by no more than half its "
       "mass"},
      {"50.01 g",
       [](Practical& p) {
         // The change is 0.01 g, so only the 50 g upper limit can fail.
         strip(p, 1) = {50.01, 50};
       },
       "osmosis lab, strip 2: a strip weighs 0.5 to 50 g, and changes by no more than half its "
       "mass"},
      {"final NaN",
       [](Practical& p) { strip(p, 0).FinalG = std::numeric_limits<double>::quiet_NaN(); },
       kStrip1},
      {"final infinite",
       [](Practical& p) { strip(p, 0).FinalG = std::numeric_limits<double>::infinity(); }, kStrip1},
      {"concentration before the strip",
       [](Practical& p) {
         // This strip is too light as well: the concentration has to be the fault reported.
         strip(p, 0).InitialG = 0.1;
         p.Table->Rows[0][0] = "";
       },
       concentration(1)},
  };
  expectLabCases("osmosis", cases);
}

TEST(OsmosisLab, EndsOfTheChangeAreIncluded) {
  // 1.5 × 0.7 is 1.0499999999999998 and 0.5 × 0.7 is 0.35: both ends are a
  // strip's own.
  auto ending = [](double after) {
    return [after](Practical& p) {
      strip(p, 1) = {0.7, after};
      // The expected mass before is the fixture's 2.20 g, which a 0.7 g strip would fail.
      p.Table->Expected[1][1].reset();
    };
  };
  const LabCase cases[] = {
      {"0.7 g to 1.05 g", ending(1.05), ""},
      {"0.7 g to 1.06 g", ending(1.06),
       "osmosis lab, strip 2: a strip weighs 0.5 to 50 g, and changes by no more than half its "
       "mass"},
      {"0.7 g to 0.35 g", ending(0.35), ""},
      {"0.7 g to 0.34 g", ending(0.34),
       "osmosis lab, strip 2: a strip weighs 0.5 to 50 g, and changes by no more than half its "
       "mass"},
  };
  // Shows that the slack is needed: a plain comparison with 1.5 × 0.7 would refuse 1.05.
  EXPECT_LT(1.5 * 0.7, 1.05);
  expectLabCases("osmosis", cases);
}

// Expected masses are compared with the blotted reading. Strip 3 ends at 2.00 g, so an expected
// 2.10 g, its unblotted reading, is refused, while 2.01 g lies just on the 0.01 tolerance and
// passes.
TEST(OsmosisLab, Readings) {
  const LabCase cases[] = {
      {"before written in", [](Practical& p) { p.Table->Rows[1][1] = "2.2"; },
       "osmosis lab, table row 2: a mass is the learner's reading, so its cell must be empty"},
      {"after a blank", [](Practical& p) { p.Table->Rows[1][2] = " "; },
       "osmosis lab, table row 2: a mass is the learner's reading, so its cell must be empty"},
      {"2.346 at tolerance 0",
       [](Practical& p) {
         // The balance shows 2.35 g for 2.346 g, which is 0.004 g off the expected number, so a
         // tolerance of 0 refuses it.
         strip(p, 0) = {2.346, 2.4};
         expectNumber(p, 0, 1, 2.346);
         expected(p, 0, 2).reset();
         p.Table->Columns[1].Tolerance = 0;
       },
       reads(1, "2.35")},
      {"2.346 at tolerance 0.005",
       [](Practical& p) {
         // The same 0.004 g difference now lies within the 0.005 tolerance.
         strip(p, 0) = {2.346, 2.4};
         expectNumber(p, 0, 1, 2.346);
         expected(p, 0, 2).reset();
         p.Table->Columns[1].Tolerance = 0.005;
       },
       ""},
      {"after expected unblotted", [](Practical& p) { expectNumber(p, 2, 2, 2.10); },
       reads(3, "2.00")},
      {"after by exactly the tolerance", [](Practical& p) { expectNumber(p, 2, 2, 2.01); }, ""},
      {"before checked first",
       [](Practical& p) {
         // Both masses disagree, 2.10 and 2.45 against 2.2, and the one before is reported.
         expectNumber(p, 0, 1, 2.2);
         expectNumber(p, 0, 2, 2.2);
       },
       reads(1, "2.10")},
      {"a later row", [](Practical& p) { expectNumber(p, 1, 2, 2.2); }, reads(2, "2.18")},
      {"no expected values",
       [](Practical& p) {
         p.Table->Expected.clear();
         p.Table->Marks = 0;
         // Allowed, since 2.9 g is below 1.5 × 2.34 = 3.51 g; with no expected values the changed
         // reading has nothing to disagree with.
         strip(p, 2).FinalG = 2.9;
       },
       ""},
  };
  expectLabCases("osmosis", cases);
}

TEST(OsmosisLab, JSON) {
  Lab lab{.Kind = "osmosis"};
  // One strip and three columns all left at 0 would not pass the lab check; writing JSON does not
  // run it.
  lab.Osmosis = OsmosisLab{.Solute = "salt", .Minutes = 20, .SurfaceG = 0.05, .Strips = {{2, 1.5}}};
  const std::string json = ToJSON(lab);
  EXPECT_EQ(json, R"({"kind":"osmosis","osmosis":{"concentration_column":0,"initial_column":0,)"
                  R"("final_column":0,"solute":"salt","minutes":20,"surface_g":0.05,)"
                  R"("strips":[{"initial_g":2,"final_g":1.5}]}})");
  EXPECT_EQ(FromJSON<Lab>(json), lab);
  const Practical p = labFixture("osmosis");
  // Stops the test here if the lab is absent, as the lines below dereference it.
  ASSERT_TRUE(p.Lab && p.Lab->Osmosis);
  EXPECT_EQ(p.Lab->Osmosis->Strips.size(), 3u);
  EXPECT_EQ(FromJSON<Lab>(ToJSON(*p.Lab)), *p.Lab);
}

}  // namespace
}  // namespace velkora::labs
