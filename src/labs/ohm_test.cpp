/*
 * Tests the circuit formula, the meter scale rule and the validation of an Ohm's law lab. The
 * formula is checked both by known values and by working back from the fixture's currents to a
 * rheostat setting. The validation tests are tables of cases that change the shared fixture and
 * name the message expected. Since validate reports the first failure it meets, some cases break
 * two rules at once to fix the order of the checks.
 */
#include "labs/ohm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// Range checks must refuse NaN too, though it is neither below a lower limit nor above an upper
// one.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A reference into p, so a case's assignments reach the lab that is validated. It needs a
// practical that holds an Ohm lab.
OhmLab& ohm(Practical& p) {
  return *p.Lab->Ohm;
}

// The fixture's bench: 6 V with 1 Ω inside, a 5 Ω wire, a 24 Ω rheostat.
OhmLab bench() {
  // Returned by value because the fixture is a temporary; a reference into it would dangle once
  // the function returned.
  return *labFixture("ohm").Lab->Ohm;
}

// The case tables start from this fixture, so it has to pass unchanged before their results mean
// anything.
TEST(OhmLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("ohm")), "");
}

TEST(OhmLab, CurrentsTheRheostatSets) {
  const OhmLab lab = bench();
  EXPECT_EQ(OhmCurrent(lab, 0), 1.0);   // 6 / (1 + 5)
  EXPECT_EQ(OhmCurrent(lab, 24), 0.2);  // 6 / (24 + 6)
  // A setting between the two ends: 6 / (6 + 6).
  EXPECT_EQ(OhmCurrent(lab, 6), 0.5);
}

// Whatever current a row gives, the rheostat setting that gives it, worked
// back from the circuit, lies on the rheostat, and the p.d.s round the
// circuit add up to the e.m.f.
TEST(OhmLab, ReadingsObeyTheCircuit) {
  const Practical p = labFixture("ohm");
  const OhmLab& lab = *p.Lab->Ohm;
  for (const auto& row : p.Table->Rows) {
    // The current is read from the cell's text, so the test covers the fixture's own rows and not
    // a separate list of numbers.
    const double i = std::stod(row[0]);
    // Rearranges the circuit equation for the rheostat. At 0.5 A this gives 6 / 0.5 - 6 = 6 Ω,
    // within the 0 to 24 Ω it offers.
    const double x = lab.EMF / i - (lab.InternalResistance + lab.Resistance);
    // A current at the very end of the range gives a setting of exactly 0 or 24 Ω on paper; the
    // small slack allows for rounding.
    EXPECT_GE(x, -1e-12) << row[0];
    EXPECT_LE(x, lab.RheostatMax + 1e-12) << row[0];
    EXPECT_NEAR(OhmCurrent(lab, x), i, 1e-12) << row[0];
    const double v = lab.Resistance * OhmCurrent(lab, x);
    // At 0.5 A the wire takes 2.5 V, and the internal resistance and rheostat together take 0.5 ×
    // (1 + 6) = 3.5 V, which makes up the 6 V.
    EXPECT_NEAR(v + OhmCurrent(lab, x) * (lab.InternalResistance + x), lab.EMF, 1e-12) << row[0];
  }
}

TEST(OhmLab, MeterDivisions) {
  struct Case {
    double max, division;
    bool ok;
  };
  // The cases cover both ends of the permitted count, counts outside it, and a quotient that isn't
  // whole. The last one shows why the lower limit is set slightly under 10.
  const Case cases[] = {
      {1, 0.01, true},      // 100
      {0.1, 0.001, true},   // 100
      {1, 0.1, true},       // 10
      {1, 0.2, false},      // 5
      {2, 0.01, false},     // 200
      {0.3, 0.001, false},  // 300
      {1, 0.3, false},      // 3.33
      {0.21, 0.021, true},  // 10, worked out as 9.999999999999998
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meterDivisions(c.max, c.division), c.ok) << c.max << " in " << c.division;
  }
  // Division by zero gives infinity, which must count as too many divisions.
  EXPECT_FALSE(meterDivisions(1, 0));
  // A NaN scale makes the quotient NaN, and no comparison with it holds.
  EXPECT_FALSE(meterDivisions(kNaN, 0.1));
}

TEST(OhmLab, Settings) {
  // The messages are kept in variables because several cases share each one. A meter has a single
  // message for its full scale, its division and the count of divisions.
  const std::string emf = "an Ohm's law lab's e.m.f. must be 1 to 12 V";
  const std::string inside = "an Ohm's law lab's internal resistance must be 0 to 10 Ω";
  const std::string wire = "an Ohm's law lab's wire must have a resistance of 0.5 to 100 Ω";
  const std::string rheostat = "an Ohm's law lab's rheostat must be 1 to 200 Ω";
  const std::string ammeter =
      "an Ohm's law lab's ammeter needs a full-scale reading of 0.1 to 10 A in 10 to 100 equal "
      "divisions";
  const std::string voltmeter =
      "an Ohm's law lab's voltmeter needs a full-scale reading of 0.5 to 30 V in 10 to 100 equal "
      "divisions";
  // Most settings are tried just outside a limit, with NaN and infinity added. A few cases keep
  // each meter value within its own range and fail on the count alone, such as 1 A in steps of 0.2
  // A, which is 5 divisions.
  const LabCase cases[] = {
      {"emf 0.9", [](Practical& p) { ohm(p).EMF = 0.9; }, emf},
      {"emf 12.1", [](Practical& p) { ohm(p).EMF = 12.1; }, emf},
      {"emf NaN", [](Practical& p) { ohm(p).EMF = kNaN; }, emf},
      {"internal -0.1", [](Practical& p) { ohm(p).InternalResistance = -0.1; }, inside},
      {"internal 10.5", [](Practical& p) { ohm(p).InternalResistance = 10.5; }, inside},
      {"internal 0", [](Practical& p) { ohm(p).InternalResistance = 0; },
       // 6 V across 5 Ω alone is 1.2 A: the meters refuse it.
       "Ohm's law lab: with the rheostat at zero the current is 1.20 A and the p.d. 6.00 V, which "
       "is off a meter's scale"},
      {"wire 0.4", [](Practical& p) { ohm(p).Resistance = 0.4; }, wire},
      {"wire infinite",
       [](Practical& p) { ohm(p).Resistance = std::numeric_limits<double>::infinity(); }, wire},
      {"rheostat 0.5", [](Practical& p) { ohm(p).RheostatMax = 0.5; }, rheostat},
      {"rheostat 201", [](Practical& p) { ohm(p).RheostatMax = 201; }, rheostat},
      {"ammeter 0.05", [](Practical& p) { ohm(p).AmmeterMax = 0.05; }, ammeter},
      {"ammeter division 2",
       [](Practical& p) {
         // The division of 2 A is above its limit of 1 A, and 10 / 2 is also too few divisions;
         // both lead to the same message.
         ohm(p).AmmeterMax = 10;
         ohm(p).AmmeterDivision = 2;
       },
       ammeter},
      {"ammeter 1 in 0.2", [](Practical& p) { ohm(p).AmmeterDivision = 0.2; }, ammeter},
      {"ammeter 2 in 0.01", [](Practical& p) { ohm(p).AmmeterMax = 2; }, ammeter},
      {"ammeter 0.3 in 0.001",
       [](Practical& p) {
         // Each value is within its own range, so the refusal comes from the 300 divisions they
         // make together.
         ohm(p).AmmeterMax = 0.3;
         ohm(p).AmmeterDivision = 0.001;
       },
       ammeter},
      {"ammeter 1 in 0.3", [](Practical& p) { ohm(p).AmmeterDivision = 0.3; }, ammeter},
      {"ammeter 1 in 0.1", [](Practical& p) { ohm(p).AmmeterDivision = 0.1; }, ""},
      {"voltmeter 0.4", [](Practical& p) { ohm(p).VoltmeterMax = 0.4; }, voltmeter},
      {"voltmeter 31", [](Practical& p) { ohm(p).VoltmeterMax = 31; }, voltmeter},
      {"voltmeter division 0.005", [](Practical& p) { ohm(p).VoltmeterDivision = 0.005; },
       voltmeter},
      {"voltmeter 5 in 1", [](Practical& p) { ohm(p).VoltmeterDivision = 1; }, voltmeter},
      {"voltmeter 30 in 1",
       [](Practical& p) {
         // Both values are at the top of their ranges, and 30 divisions is an allowed count. The
         // larger scale still holds the 5 V the wire can reach.
         ohm(p).VoltmeterMax = 30;
         ohm(p).VoltmeterDivision = 1;
       },
       ""},
      // The first setting out of range is the one reported.
      {"emf and wire",
       [](Practical& p) {
         // Both settings are out of range, but the e.m.f. is checked before the wire, so its
         // message is the one expected.
         ohm(p).EMF = 0;
         ohm(p).Resistance = 0;
       },
       emf},
  };
  expectLabCases("ohm", cases);
}

TEST(OhmLab, TableAndColumns) {
  // The fixture's table has two columns, so indexes 2 and -1 lie just outside it on either side.
  // Those cases share a message with two settings that name the same column.
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "an Ohm's law lab needs the practical's table: its readings are recorded in it"},
      {"same column", [](Practical& p) { ohm(p).VoltageColumn = 0; },
       "an Ohm's law lab's columns must be different columns of the table (0 to 1)"},
      // Equal columns are refused before the kinds are looked at.
      {"same text column",
       [](Practical& p) {
         p.Table->Columns[0].Kind = "text";
         ohm(p).VoltageColumn = 0;
       },
       "an Ohm's law lab's columns must be different columns of the table (0 to 1)"},
      {"column 2", [](Practical& p) { ohm(p).CurrentColumn = 2; },
       "an Ohm's law lab's columns must be different columns of the table (0 to 1)"},
      {"column -1", [](Practical& p) { ohm(p).CurrentColumn = -1; },
       "an Ohm's law lab's columns must be different columns of the table (0 to 1)"},
      {"text p.d.", [](Practical& p) { p.Table->Columns[1].Kind = "text"; },
       "an Ohm's law lab's current and p.d. columns hold numbers"},
      {"bit current", [](Practical& p) { p.Table->Columns[0].Kind = "bit"; },
       "an Ohm's law lab's current and p.d. columns hold numbers"},
      {"columns swapped, no expected grid",
       [](Practical& p) {
         // The expected grid is still in the old column order and would put the p.d. answers under
         // the current, so it is dropped.
         p.Table->Expected.Reset();
         // The cells, the column definitions and the two column settings all have to move
         // together. The case shows that validate finds the readings through the settings and
         // doesn't assume that the current comes first.
         for (auto& row : p.Table->Rows) std::swap(row[0], row[1]);
         std::swap(p.Table->Columns[0], p.Table->Columns[1]);
         ohm(p).CurrentColumn = 1;
         ohm(p).VoltageColumn = 0;
       },
       ""},
  };
  expectLabCases("ohm", cases);
}

TEST(OhmLab, MetersAtFullScale) {
  const std::string off =
      "Ohm's law lab: with the rheostat at zero the current is 1.00 A and the p.d. 5.00 V, which "
      "is "
      "off a meter's scale";
  // The fixture reaches exactly 1 A and 5 V with the rheostat at zero, which its meters can just
  // show. Lowering either meter's maximum is enough for refusal, and the message is the same for
  // both.
  const LabCase cases[] = {
      {"exactly full scale", nullptr, ""},
      {"ammeter 0.9", [](Practical& p) { ohm(p).AmmeterMax = 0.9; }, off},
      {"voltmeter 4.9", [](Practical& p) { ohm(p).VoltmeterMax = 4.9; }, off},
  };
  expectLabCases("ohm", cases);
}

TEST(OhmLab, Rows) {
  // The bounds in the message are the currents at 24 Ω and at 0 Ω, 6 / 30 and 6 / 6, printed to
  // two decimals.
  const std::string range2 =
      "Ohm's law lab, table row 2: the current must be given, and one the rheostat can set (0.20 "
      "to 1.00 A)";
  const std::string filled2 =
      "Ohm's law lab, table row 2: the p.d. is the learner's reading, so its cell must be empty";
  // Changes are made mainly to row 2, whose current in the fixture is 0.5 A. A p.d. cell holding a
  // single space counts as filled, so the learner's cell has to be truly empty.
  const LabCase cases[] = {
      {"0.2",
       [](Practical& p) {
         // The lowest current the rheostat can set. The expected p.d. is changed with it, to 5 ×
         // 0.2 = 1 V, or the old answer for 0.5 A would be compared with the new reading.
         p.Table->Rows[1][0] = "0.2";
         p.Table->Expected[1][1] = Expect{.Number = 1};
       },
       ""},
      {"1",
       [](Practical& p) {
         // The highest current, with the rheostat at zero. The expected value is removed because
         // the wire now has 5 V across it.
         p.Table->Rows[1][0] = "1";
         p.Table->Expected[1][1].reset();
       },
       ""},
      {"0.15", [](Practical& p) { p.Table->Rows[1][0] = "0.15"; }, range2},
      {"1.01", [](Practical& p) { p.Table->Rows[1][0] = "1.01"; }, range2},
      {"empty", [](Practical& p) { p.Table->Rows[1][0] = ""; }, range2},
      {"a word", [](Practical& p) { p.Table->Rows[1][0] = "half"; }, range2},
      {"0.5 A", [](Practical& p) { p.Table->Rows[1][0] = "0.5 A"; }, ""},
      {"p.d. filled", [](Practical& p) { p.Table->Rows[1][1] = "2.5"; }, filled2},
      {"p.d. a blank", [](Practical& p) { p.Table->Rows[1][1] = " "; }, filled2},
      // Within a row the current comes first; rows go in order.
      {"both wrong in row 2",
       [](Practical& p) {
         // 2 A is beyond the 1 A maximum and the p.d. is filled in as well; the current's message
         // must win.
         p.Table->Rows[1][0] = "2";
         p.Table->Rows[1][1] = "10";
       },
       range2},
      {"row 1 filled, row 2 off",
       [](Practical& p) {
         // Row 1 is finished before row 2 is looked at, so its filled p.d. is reported ahead of
         // the bad current in row 2.
         p.Table->Rows[0][1] = "1";
         p.Table->Rows[1][0] = "2";
       },
       "Ohm's law lab, table row 1: the p.d. is the learner's reading, so its cell must be empty"},
      {"no expected grid", [](Practical& p) { p.Table->Expected.Reset(); }, ""},
  };
  expectLabCases("ohm", cases);
}

TEST(OhmLab, ExpectedReadings) {
  const std::string wrong =
      "Ohm's law lab, table row 2: the voltmeter reads 2.50 V at 0.5 A, which the table would mark "
      "wrong";
  // Sets the p.d. column's tolerance and row 2's expected answer together, since whether they
  // agree depends on both. The true reading stays at 5 × 0.5 = 2.5 V.
  auto expect = [](Practical& p, double tolerance, double v) {
    p.Table->Columns[1].Tolerance = tolerance;
    p.Table->Expected[1][1] = Expect{.Number = v};
  };
  // The cases that call expect hold it by reference, so they must be run before this function
  // returns. In floats 2.6 - 2.5 comes out a hair over 0.1, so the case with that tolerance also
  // needs the comparison to forgive rounding.
  const LabCase cases[] = {
      {"2.5 at 0", [&](Practical& p) { expect(p, 0, 2.5); }, ""},
      {"2.6 at 0", [&](Practical& p) { expect(p, 0, 2.6); }, wrong},
      {"2.6 at 0.1", [&](Practical& p) { expect(p, 0.1, 2.6); }, ""},
      {"2.61 at 0.1", [&](Practical& p) { expect(p, 0.1, 2.61); }, wrong},
      {"null", [](Practical& p) { p.Table->Expected[1][1].reset(); }, ""},
      {"a text", [](Practical& p) { p.Table->Expected[1][1] = Expect{.Text = {"2.6"}}; }, ""},
      {"0.25 A shows %g",
       [](Practical& p) {
         // The reading becomes 5 × 0.25 = 1.25 V against an expected 1 V. The message shows the
         // current with %g, so it appears as 0.25 here and as 0.5 above, while the volts keep two
         // decimals.
         p.Table->Rows[1][0] = "0.25";
         p.Table->Expected[1][1] = Expect{.Number = 1};
       },
       "Ohm's law lab, table row 2: the voltmeter reads 1.25 V at 0.25 A, which the table would "
       "mark wrong"},
  };
  expectLabCases("ohm", cases);
}

}  // namespace
}  // namespace velkora::labs
