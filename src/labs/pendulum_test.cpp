/*
 * Tests the period against an exact formula and the lab check by editing a fixture practical. Each
 * case pairs a change with the message it must bring, an empty one meaning that the lab passes.
 * The check stops at its first failure, so cases with several faults pin down the order in which
 * they are found. A change to the period or to the oscillations also has to move or clear the
 * fixture's expected time when the case is meant to pass.
 */
#include "labs/pendulum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: lengths in cm in column 0 (50 and 100), times for 20
// oscillations in column 1 with a tolerance of 0.1, g 9.81, released from 5°;
// row 2 expects 40.14 s.
PendulumLab& pend(Practical& p) {
  // Gives a reference into the practical, so cases edit it in place; the practical must hold a
  // pendulum lab.
  return *p.Lab->Pendulum;
}
ObservationTable& table(Practical& p) {
  // Must not be called once a case has reset p.Table.
  return *p.Table;
}

const char* const kNeedsTable =
    "a pendulum lab needs the practical's table: its lengths are set from it and its times "
    "recorded in it";
const char* const kColumns2 =
    "a pendulum lab's length and time columns must be two different columns of the table (0 to 1)";
const char* const kNumbers = "a pendulum lab's length and time columns hold numbers";

// Takes the row number as the message prints it, from 1, while the cases index rows from 0:
// lengthRow(1) goes with Rows[0].
std::string lengthRow(int n) {
  return "pendulum lab, table row " + std::to_string(n) +
         ": the length must be given, from 0.05 to 2 m";
}

// The exact period of a pendulum released from θ: 2π √(L/g) ÷ AGM(1, cos θ/2).
double exactPeriod(double length, double g, double deg) {
  const double theta = deg * std::numbers::pi / 180;
  double a = 1;
  double b = std::cos(theta / 2);
  // The two means close in on each other quadratically, so 40 rounds are far more than a double
  // needs.
  for (int i = 0; i < 40; ++i) {
    // Kept apart until b is computed, because b needs the old a as well.
    const double next = (a + b) / 2;
    b = std::sqrt(a * b);
    a = next;
  }
  return 2 * std::numbers::pi * std::sqrt(length / g) / a;
}

// The baseline for the other cases: the unchanged fixture passes, so a message there comes from
// the case's own edit.
TEST(PendulumLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("pendulum")), "");
}

TEST(PendulumLab, TwentyOscillationsOfAMetre) {
  // θ = 0.0872665 rad: 20 × 2π √(1/9.81) × (1 + θ²/16 + 11θ⁴/3072).
  const double theta = 0.0872665;
  // Written out apart from the function, with θ typed in as a rounded number, so a slip in the
  // function's degree conversion or coefficients would show.
  const double textbook = 20 * 2 * std::numbers::pi * std::sqrt(1 / 9.81) *
                          (1 + theta * theta / 16 + 11 * std::pow(theta, 4) / 3072);
  EXPECT_NEAR(20 * PendulumPeriod(1, 9.81, 5), textbook, 1e-5);
  // The time is 40.1404 s, which is where the fixture's expected 40.14 comes from.
  EXPECT_NEAR(20 * PendulumPeriod(1, 9.81, 5), 40.14, 0.005);
}

// Compares the ratio of the periods, so one tolerance serves lengths from 0.05 to 2 m. What the
// series leaves out is largest at 15°, where it is still below a millionth of the period.
TEST(PendulumLab, SeriesAgreesWithTheExactPeriodUpTo15Degrees) {
  for (double deg : {2.0, 5.0, 8.0, 10.0, 12.5, 15.0}) {
    for (double length : {0.05, 0.5, 1.0, 2.0}) {
      const double exact = exactPeriod(length, 9.81, deg);
      EXPECT_NEAR(PendulumPeriod(length, 9.81, deg) / exact, 1, 1e-6)
          << deg << "° " << length << " m";
    }
  }
  // Beyond the small-angle period: at 15° the finite amplitude adds about 0.43 %.
  const double small = 2 * std::numbers::pi * std::sqrt(1 / 9.81);
  // At 15°, θ² is 0.0685, so θ²/16 adds 0.00428 and the next term about 0.00002, making 1.0043.
  EXPECT_NEAR(PendulumPeriod(1, 9.81, 15) / small, 1.0043, 1e-4);
}

// The unit alone decides: 150 in cm and 1.5 in m are the same length.
TEST(PendulumLab, Metres) {
  PendulumLab cm{.LengthUnit = "cm"};
  PendulumLab m{.LengthUnit = "m"};
  EXPECT_DOUBLE_EQ(metres(cm, 5), 0.05);
  EXPECT_DOUBLE_EQ(metres(cm, 150), 1.5);
  EXPECT_DOUBLE_EQ(metres(m, 1.5), 1.5);
}

TEST(PendulumLab, Settings) {
  const LabCase cases[] = {
      {"unit M", [](Practical& p) { pend(p).LengthUnit = "M"; },
       "a pendulum lab's lengths are in cm or m"},
      {"unit mm", [](Practical& p) { pend(p).LengthUnit = "mm"; },
       "a pendulum lab's lengths are in cm or m"},
      {"unit before everything else",
       [](Practical& p) {
         // The unit, the oscillations and the table are all wrong here; the unit has to be the
         // fault reported.
         pend(p).LengthUnit = "mm";
         pend(p).Oscillations = 0;
         p.Table.reset();
       },
       "a pendulum lab's lengths are in cm or m"},
      {"4 oscillations", [](Practical& p) { pend(p).Oscillations = 4; },
       "a pendulum lab times 5 to 50 oscillations"},
      {"51 oscillations", [](Practical& p) { pend(p).Oscillations = 51; },
       "a pendulum lab times 5 to 50 oscillations"},
      {"5 oscillations",
       [](Practical& p) {
         pend(p).Oscillations = 5;
         // Five periods of 2.00702 s make 10.035 s, so the fixture's 40.14 would be refused; 10.04
         // is within 0.1.
         table(p).Expected[1][1]->Number = 10.04;
       },
       ""},
      {"50 oscillations",
       [](Practical& p) {
         pend(p).Oscillations = 50;
         // Fifty periods make 100.351 s, again within 0.1 of the number set here.
         table(p).Expected[1][1]->Number = 100.35;
       },
       ""},
      {"g 0.99", [](Practical& p) { pend(p).G = 0.99; },
       "a pendulum lab's g must be 1 to 30 m s⁻²"},
      {"g 30.01", [](Practical& p) { pend(p).G = 30.01; },
       "a pendulum lab's g must be 1 to 30 m s⁻²"},
      {"g not a number", [](Practical& p) { pend(p).G = std::nan(""); },
       "a pendulum lab's g must be 1 to 30 m s⁻²"},
      {"amplitude 1.9", [](Practical& p) { pend(p).AmplitudeDeg = 1.9; },
       "a pendulum lab's amplitude must be 2 to 15 degrees: beyond that it is no longer a simple "
       "pendulum"},
      {"amplitude 15.1", [](Practical& p) { pend(p).AmplitudeDeg = 15.1; },
       "a pendulum lab's amplitude must be 2 to 15 degrees: beyond that it is no longer a simple "
       "pendulum"},
      {"amplitude 15 and no expected times",
       [](Practical& p) {
         pend(p).AmplitudeDeg = 15;
         // At 15° twenty oscillations take about 40.29 s, more than 0.1 from the fixture's 40.14,
         // so the expected times are cleared to test the amplitude limit alone.
         table(p).Expected.Reset();
       },
       ""},
  };
  expectLabCases("pendulum", cases);
}

// The table has columns 0 and 1, so both 2 and -1 are out of range. A table without rows is
// refused with the same message as no table at all.
TEST(PendulumLab, TableAndColumns) {
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); }, kNeedsTable},
      {"no rows",
       [](Practical& p) {
         table(p).Rows.Reset();
         table(p).Expected.Reset();
       },
       kNeedsTable},
      {"one column twice", [](Practical& p) { pend(p).TimeColumn = 0; }, kColumns2},
      {"column 2", [](Practical& p) { pend(p).TimeColumn = 2; }, kColumns2},
      {"column -1", [](Practical& p) { pend(p).LengthColumn = -1; }, kColumns2},
      {"time in a text column",
       [](Practical& p) {
         // Both columns exist and differ, so the failure comes from the kind.
         table(p).Columns[1].Kind = "text";
         table(p).Columns[1].Match = "exact";
       },
       kNumbers},
      {"length in a bit column", [](Practical& p) { table(p).Columns[0].Kind = "bit"; }, kNumbers},
      {"columns swapped round",
       [](Practical& p) {
         // The two columns are still different and numeric, so the column checks pass and the
         // first row fails instead.
         pend(p).LengthColumn = 1;
         pend(p).TimeColumn = 0;
       },
       // Column 1's cells are empty: there is no length to set.
       lengthRow(1)},
  };
  expectLabCases("pendulum", cases);
}

// The limits are 0.05 and 2 m whatever the unit: 4.9 cm is 0.049 m and 200.5 cm is 2.005 m, both
// refused. A number may carry its unit, but words are not a length.
TEST(PendulumLab, Lengths) {
  const LabCase cases[] = {
      {"cm 5", [](Practical& p) { table(p).Rows[0][0] = "5"; }, ""},
      {"cm 4.9", [](Practical& p) { table(p).Rows[0][0] = "4.9"; }, lengthRow(1)},
      {"cm 200", [](Practical& p) { table(p).Rows[0][0] = "200"; }, ""},
      {"cm 200.5", [](Practical& p) { table(p).Rows[0][0] = "200.5"; }, lengthRow(1)},
      {"cm with its unit", [](Practical& p) { table(p).Rows[0][0] = "50 cm"; }, ""},
      {"blank length", [](Practical& p) { table(p).Rows[0][0] = ""; }, lengthRow(1)},
      {"words", [](Practical& p) { table(p).Rows[1][0] = "one metre"; }, lengthRow(2)},
      {"negative", [](Practical& p) { table(p).Rows[1][0] = "-50"; }, lengthRow(2)},
      {"m 2",
       [](Practical& p) {
         pend(p).LengthUnit = "m";
         table(p).Columns[0].Unit = "m";
         table(p).Rows[0][0] = "2";
         // The second row held 100, which read in metres would be far too long.
         table(p).Rows[1][0] = "1";
       },
       ""},
      {"m 2.01",
       [](Practical& p) {
         pend(p).LengthUnit = "m";
         table(p).Columns[0].Unit = "m";
         table(p).Rows[0][0] = "2.01";
         // Row 2 is given a valid length so that 2.01 m in row 1 is the only fault.
         table(p).Rows[1][0] = "1";
       },
       lengthRow(1)},
      {"2 m in an m column",
       [](Practical& p) {
         pend(p).LengthUnit = "m";
         table(p).Columns[0].Unit = "m";
         table(p).Rows[0][0] = "2 m";
         table(p).Rows[1][0] = "1";
       },
       ""},
      {"m 0.05 and the 1 m row still expects 40.14",
       [](Practical& p) {
         pend(p).LengthUnit = "m";
         table(p).Columns[0].Unit = "m";
         // Row 1 has no expected time, so the much shorter period is not compared with anything.
         table(p).Rows[0][0] = "0.05";
         // The same metre as the fixture's 100 cm, so 40.14 still agrees.
         table(p).Rows[1][0] = "1";
       },
       ""},
  };
  expectLabCases("pendulum", cases);
}

TEST(PendulumLab, TimesAndExpected) {
  const std::string wrong =
      "pendulum lab, table row 2: the bench gives 40.14 s for 20 oscillations, which the table "
      "would mark wrong";
  const LabCase cases[] = {
      {"a blank time", [](Practical& p) { table(p).Rows[1][1] = " "; },
       "pendulum lab, table row 2: the time is the learner's reading, so its cell must be empty"},
      {"a time filled in", [](Practical& p) { table(p).Rows[0][1] = "28.4"; },
       "pendulum lab, table row 1: the time is the learner's reading, so its cell must be empty"},
      {"expected 40.10", [](Practical& p) { table(p).Expected[1][1]->Number = 40.10; }, ""},
      {"expected 40.24", [](Practical& p) { table(p).Expected[1][1]->Number = 40.24; }, ""},
      {"expected 40.0", [](Practical& p) { table(p).Expected[1][1]->Number = 40.0; }, wrong},
      {"expected 40.3", [](Practical& p) { table(p).Expected[1][1]->Number = 40.3; }, wrong},
      {"tolerance 0.0001 against 40.1404",
       [](Practical& p) { table(p).Columns[1].Tolerance = 0.0001; }, wrong},
      {"tolerance 0.001 against 40.1404",
       [](Practical& p) { table(p).Columns[1].Tolerance = 0.001; }, ""},
      {"a null entry is not compared", [](Practical& p) { table(p).Expected[1][1].reset(); }, ""},
      {"row 1 expects the 50 cm time",
       [](Practical& p) { table(p).Expected[0][1] = Expect{.Number = 28.38}; }, ""},
      {"row 1 expects the 1 m time",
       [](Practical& p) { table(p).Expected[0][1] = Expect{.Number = 40.14}; },
       "pendulum lab, table row 1: the bench gives 28.38 s for 20 oscillations, which the table "
       "would mark wrong"},
      // Within a row the length comes before the time; rows go in order.
      {"bad length and a filled time in one row",
       [](Practical& p) {
         // A length of 300 cm is above 2 m, and the time cell is filled as well: the length is
         // reported.
         table(p).Rows[1][0] = "300";
         table(p).Rows[1][1] = "1";
       },
       lengthRow(2)},
      {"filled time before a later bad length",
       [](Practical& p) {
         // Row 1 is finished before row 2 is looked at, so the later bad length goes unreported.
         table(p).Rows[0][1] = "1";
         table(p).Rows[1][0] = "300";
       },
       "pendulum lab, table row 1: the time is the learner's reading, so its cell must be empty"},
      {"filled time before a wrong expected value in its row",
       [](Practical& p) {
         table(p).Rows[1][1] = "40";
         // An expected 10 is wrong too, but the filled cell is found first.
         table(p).Expected[1][1]->Number = 10;
       },
       "pendulum lab, table row 2: the time is the learner's reading, so its cell must be empty"},
  };
  expectLabCases("pendulum", cases);
}

TEST(PendulumLab, JSONWritesEveryKeyInOrder) {
  const Practical p = labFixture("pendulum");
  // Compares the whole text, so a change in key order or in number format fails here even if the
  // values survive.
  EXPECT_EQ(ToJSON(*p.Lab),
            R"({"kind":"pendulum","title":"Pendulum lab","intro":"Set each length, release the )"
            R"(bob from 5° and time 20 oscillations.","pendulum":{"length_column":0,)"
            R"("length_unit":"cm","time_column":1,"oscillations":20,"g":9.81,"amplitude_deg":5}})");
  // Keys match without regard to case, unknown ones are passed over, and
  // zeros are written.
  auto lab = FromJSON<Lab>(
      R"({"kind":"pendulum","pendulum":{"LENGTH_UNIT":"m","Time_Column":0,"swing":1}})");
  // Stops the test here if parsing failed, as the next lines dereference the result.
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->Pendulum->LengthUnit, "m");
  EXPECT_EQ(ToJSON(*lab), R"({"kind":"pendulum","pendulum":{"length_column":0,"length_unit":"m",)"
                          R"("time_column":0,"oscillations":0,"g":0,"amplitude_deg":0}})");
  // A whole-number setting is read strictly.
  EXPECT_FALSE(FromJSON<Lab>(R"({"kind":"pendulum","pendulum":{"oscillations":20.5}})"));
}

}  // namespace
}  // namespace velkora::labs
