/*
 * Tests the electrolysis bench in two ways: the current, gas and copper functions are called
 * directly on labs built by hand, and the validator is run over tables of edits to one water-cell
 * fixture. toCopper turns that fixture into a valid copper cell, after which a case makes its own
 * change. The validator returns its first failure, going through the settings, then the columns,
 * then the rows in order. An edit to the current or the times therefore often clears the expected
 * readings or shortens the times, so that another rule does not answer first. The last test covers
 * how the lab is written to JSON and read back.
 */
#include "labs/electrolysis.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: a water cell, 0.5 A from a 6 V battery through 5 Ω and a
// 20 Ω rheostat, an ammeter of 1 A in 0.02 A, 24 dm³ a mole and 100 cm³
// tubes. Column 1 the time (min), 2 hydrogen, 3 oxygen (cm³, tolerance
// 0.01); times 5, 10 and 20 minutes, every reading expected.
ElectrolysisLab& lab(Practical& p) {
  // A reference into the practical, so edits reach the lab being judged. Lab and Electrolysis are
  // dereferenced unchecked and must be present.
  return *p.Lab->Electrolysis;
}
// For cases that change the current or the times: the fixture's expected volumes belong to 0.5 A
// at 5, 10 and 20 minutes and would be marked wrong under other settings.
void noExpected(Practical& p) {
  p.Table->Expected.Reset();
}
// Fills the time column from the first row down. The rows are indexed unchecked, so t must not be
// longer than the table.
void times(Practical& p, const std::vector<std::string>& t) {
  for (std::size_t i = 0; i < t.size(); ++i) p.Table->Rows[i][0] = t[i];
}
// The same bench with the copper cell (nothing pushed back, so 6 ÷ 5 =
// 1.2 A at most, on a 2 A ammeter): 20 g electrodes, a 0.05 g film,
// columns 2 and 3 the cathode's and the anode's masses (g, tolerance 0.001),
// times 0, 10 and 20 minutes, nothing expected.
void toCopper(Practical& p) {
  ElectrolysisLab& s = lab(p);
  s.Cell = "copper_sulphate";
  s.HydrogenColumn = s.OxygenColumn = 0;
  // The validator refuses a copper cell that has either of these, so they must go back to 0.
  s.MolarVolumeDm3 = s.TubeCm3 = 0;
  // Column indices count from 0, so these are the second and third columns.
  s.CathodeColumn = 1;
  s.AnodeColumn = 2;
  s.CathodeG = s.AnodeG = 20;
  s.FilmG = 0.05;
  s.AmmeterMax = 2;
  for (std::size_t c : {1, 2}) {
    p.Table->Columns[c].Unit = "g";
    p.Table->Columns[c].Tolerance = 0.001;
  }
  // A copper run must begin at 0 minutes, where a water run must not.
  times(p, {"0", "10", "20"});
  noExpected(p);
}

// r counts from 1 as the messages do, so row 3 here is Rows[2].
std::string rowSays(int r, const std::string& rest) {
  return "electrolysis lab, table row " + std::to_string(r) + ": " + rest;
}

const char* const kCircuit =
    "an electrolysis lab passes 0.1 to 2 A from a 1.5 to 24 V battery, through 0.5 to 50 Ω and a "
    "1 to 100 Ω rheostat";
const char* const kAmmeter =
    "an electrolysis lab's ammeter reads 0.5 to 5 A, in divisions of 0.005 to 0.5 A";
// The part after the row prefix, which rowSays puts in front.
const char* const kTimes =
    "the time must be given, in minutes from 0 to 120, each later than the last";

// The expected amounts are worked out from the moles, apart from the bench's own constants. For
// 0.5 A over 10 minutes, 300 C ÷ 193000 is 0.0015544 mol, which is 37.3057 cm³ of hydrogen at 24
// dm³ a mole, or 0.098705 g of copper.
TEST(ElectrolysisLab, FaradaysLaws) {
  // Only the current and the molar volume enter these sums, so the circuit's fields can be left
  // out.
  ElectrolysisLab water{.Cell = "water", .CurrentA = 0.5, .MolarVolumeDm3 = 24.0};
  ElectrolysisLab copper{.Cell = "copper_sulphate", .CurrentA = 0.5};
  for (double minutes : {1.0, 10.0, 37.5, 120.0}) {
    // n = It / (2 × 96500): two electrons to a hydrogen molecule or a copper atom.
    const double n = 0.5 * minutes * 60 / (2 * 96500.0);
    EXPECT_NEAR(HydrogenCm3(water, minutes), n * 24.0 * 1000, 1e-9) << minutes;
    EXPECT_NEAR(CopperDeposited(copper, minutes), 63.5 * n, 1e-12) << minutes;
  }
  EXPECT_NEAR(HydrogenCm3(water, 10), 37.3057, 1e-4);
  // Half the hydrogen is the oxygen, the same ratio the validator uses for the anode's tube.
  EXPECT_NEAR(HydrogenCm3(water, 10) / 2, 18.6528, 1e-4);
  EXPECT_NEAR(CopperDeposited(copper, 10), 0.098705, 1e-6);
  // 2 A for 100 minutes.
  water.CurrentA = 2;
  // 12000 C gives 1492.23 cm³. The wider margin allows for the expected figure being rounded to
  // one decimal.
  EXPECT_NEAR(HydrogenCm3(water, 100), 1492.2, 0.05);
}

TEST(ElectrolysisLab, TheCircuit) {
  // 6 V less the water cell's 1.7 V is 4.3 V: 4.3 ÷ 5 and 4.3 ÷ 25.
  ElectrolysisLab s{.Cell = "water", .EMF = 6, .Resistance = 5, .RheostatMax = 20};
  EXPECT_NEAR(ElectrolysisCurrent(s, 0), 0.86, 1e-12);
  EXPECT_NEAR(ElectrolysisCurrent(s, 20), 0.172, 1e-12);
  // Below the back-voltage nothing flows, never a current backwards.
  s.EMF = 1.5;
  // 1.5 V less 1.7 V is negative and is raised to exactly 0, so equality can be tested without a
  // margin.
  EXPECT_EQ(ElectrolysisCurrent(s, 0), 0);
  // The copper cell pushes nothing back.
  s.Cell = "copper_sulphate";
  // The e.m.f. is still the 1.5 V set above, now undiminished: 1.5 ÷ 5 is 0.3 A.
  EXPECT_NEAR(ElectrolysisCurrent(s, 0), 0.3, 1e-12);
  // A cell the bench does not have drives no current at all.
  s.Cell = "brine";
  // An unknown cell must not be taken for one that pushes nothing back, which would give the same
  // 0.3 A as copper.
  EXPECT_EQ(ElectrolysisCurrent(s, 0), 0);
}

// The circuit's limits are checked before the current range is worked out. An e.m.f. of 1.4 V is
// below the water cell's 1.7 V as well, yet it has to be reported as out of limits. NaN is in no
// range and must be refused like any other bad value.
TEST(ElectrolysisLab, Settings) {
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"cell Water", [](Practical& p) { lab(p).Cell = "Water"; },
       "an electrolysis lab's cell is water or copper_sulphate"},
      {"cell empty", [](Practical& p) { lab(p).Cell = ""; },
       "an electrolysis lab's cell is water or copper_sulphate"},
      {"current 0.09", [](Practical& p) { lab(p).CurrentA = 0.09; }, kCircuit},
      {"current 2.1", [](Practical& p) { lab(p).CurrentA = 2.1; }, kCircuit},
      {"emf 1.4", [](Practical& p) { lab(p).EMF = 1.4; }, kCircuit},
      {"emf 25", [](Practical& p) { lab(p).EMF = 25; }, kCircuit},
      {"resistance 0.4", [](Practical& p) { lab(p).Resistance = 0.4; }, kCircuit},
      {"rheostat 101", [](Practical& p) { lab(p).RheostatMax = 101; }, kCircuit},
      {"rheostat NaN",
       [](Practical& p) { lab(p).RheostatMax = std::numeric_limits<double>::quiet_NaN(); },
       kCircuit},
  };
  expectLabCases("electrolysis", cases);
}

TEST(ElectrolysisLab, CurrentTheRheostatCanSet) {
  const LabCase cases[] = {
      {"1.5 V on water", [](Practical& p) { lab(p).EMF = 1.5; },
       "an electrolysis lab's rheostat gives 0.00 to 0.00 A (the cell pushes back 1.7 V), so it "
       "cannot set 0.50 A"},
      {"1.7 V on water", [](Practical& p) { lab(p).EMF = 1.7; },
       "an electrolysis lab's rheostat gives 0.00 to 0.00 A (the cell pushes back 1.7 V), so it "
       "cannot set 0.50 A"},
      // The copper cell on the same battery is judged at the whole 1.5 V:
      // 1.5 ÷ 25 to 1.5 ÷ 5.
      {"1.5 V on copper",
       [](Practical& p) {
         toCopper(p);
         lab(p).EMF = 1.5;
       },
       "an electrolysis lab's rheostat gives 0.06 to 0.30 A (the cell pushes back 0.0 V), so it "
       "cannot set 0.50 A"},
      {"1.5 V on copper at 0.2 A",
       [](Practical& p) {
         toCopper(p);
         lab(p).EMF = 1.5;
         // Inside the 0.06 to 0.30 A that this battery gives on copper, where the 0.5 A of the
         // case before is not.
         lab(p).CurrentA = 0.2;
       },
       ""},
      {"above the most", [](Practical& p) { lab(p).CurrentA = 0.87; },
       "an electrolysis lab's rheostat gives 0.17 to 0.86 A (the cell pushes back 1.7 V), so it "
       "cannot set 0.87 A"},
      {"below the least", [](Practical& p) { lab(p).CurrentA = 0.17; },
       "an electrolysis lab's rheostat gives 0.17 to 0.86 A (the cell pushes back 1.7 V), so it "
       "cannot set 0.17 A"},
      {"the least exactly",
       [](Practical& p) {
         // At 0.172 A the tubes hold about a third of the fixture's expected volumes, which would
         // fail the readings.
         noExpected(p);
         lab(p).CurrentA = 0.172;
       },
       ""},
      {"the most exactly",
       [](Practical& p) {
         noExpected(p);
         lab(p).CurrentA = 0.86;
         // At 0.86 A the fixture's 20 minutes would give about 128 cm³ and overflow the 100 cm³
         // tube. Three minutes gives about 19 cm³.
         times(p, {"1", "2", "3"});
       },
       ""},
      // 4 V less 1.7 V through 2.5 Ω is 0.92 A, though the floats give
      // 0.9199999999999999: the current the question names is settable.
      {"4 V through 2.5 Ω at 0.92 A",
       [](Practical& p) {
         noExpected(p);
         lab(p).EMF = 4;
         lab(p).Resistance = 2.5;
         lab(p).CurrentA = 0.92;
         // The scale ends at the same current, so the ammeter's check is tried at its edge as
         // well.
         lab(p).AmmeterMax = 0.92;
         times(p, {"1", "2", "3"});
       },
       ""},
  };
  expectLabCases("electrolysis", cases);
  const ElectrolysisLab s{.Cell = "water", .EMF = 4, .Resistance = 2.5};
  // Shows that the case above depends on the slack: the computed maximum really does fall short of
  // 0.92, and a plain comparison would refuse it.
  EXPECT_LT(ElectrolysisCurrent(s, 0), 0.92);
}

TEST(ElectrolysisLab, Ammeter) {
  const LabCase cases[] = {
      {"max 0.4", [](Practical& p) { lab(p).AmmeterMax = 0.4; }, kAmmeter},
      {"max 5.1", [](Practical& p) { lab(p).AmmeterMax = 5.1; }, kAmmeter},
      {"division 0.004", [](Practical& p) { lab(p).AmmeterDivision = 0.004; }, kAmmeter},
      {"division 0.6", [](Practical& p) { lab(p).AmmeterDivision = 0.6; }, kAmmeter},
      {"max equals division",
       [](Practical& p) {
         // Each value is allowed on its own, so only the rule that the scale must exceed one
         // division is broken. That rule comes before the check of the 0.86 A maximum, which would
         // not fit on this scale either.
         lab(p).AmmeterMax = 0.5;
         lab(p).AmmeterDivision = 0.5;
       },
       kAmmeter},
      // 0.86 A with the rheostat at zero on a 0.5 A meter.
      {"off the scale", [](Practical& p) { lab(p).AmmeterMax = 0.5; },
       "an electrolysis lab's current with the rheostat at zero would go off the ammeter's scale"},
      {"full scale is the most", [](Practical& p) { lab(p).AmmeterMax = 0.86; }, ""},
  };
  expectLabCases("electrolysis", cases);
}

// A cell must have its own settings and none of the other cell's, where 0 means absent. The
// validator asks for the needed settings first and then refuses the foreign ones, and each failing
// case breaks just one of these rules.
TEST(ElectrolysisLab, TheCellsOwnSettings) {
  const char* const waterNeeds =
      "an electrolysis lab of water needs its molar_volume_dm3 (22.4 to 24.5) and tube_cm3 (10 to "
      "100)";
  const char* const waterWeighs =
      "an electrolysis lab of water weighs nothing: it has no cathode_g, anode_g or film_g";
  const char* const copperNeeds =
      "an electrolysis lab of copper(II) tetraoxosulphate(VI) needs its cathode_g and anode_g (1 "
      "to 100 g) and film_g (0.01 to 0.5 g)";
  const char* const copperGas =
      "an electrolysis lab with copper electrodes collects no gas: it has no molar_volume_dm3 or "
      "tube_cm3";
  const LabCase cases[] = {
      {"molar volume 22.3", [](Practical& p) { lab(p).MolarVolumeDm3 = 22.3; }, waterNeeds},
      {"no molar volume", [](Practical& p) { lab(p).MolarVolumeDm3 = 0; }, waterNeeds},
      {"tube 101", [](Practical& p) { lab(p).TubeCm3 = 101; }, waterNeeds},
      {"water with a film", [](Practical& p) { lab(p).FilmG = 0.05; }, waterWeighs},
      {"water with a cathode", [](Practical& p) { lab(p).CathodeG = 20; }, waterWeighs},
      // The other cell's columns are not looked at.
      {"water with a cathode column", [](Practical& p) { lab(p).CathodeColumn = 7; }, ""},
      {"copper", toCopper, ""},
      {"copper with a tube",
       [](Practical& p) {
         // toCopper has to run before the edit in these cases: it sets the tube, the molar volume,
         // the electrodes and the film, and would wipe out a change made earlier.
         toCopper(p);
         lab(p).TubeCm3 = 50;
       },
       copperGas},
      {"copper with a molar volume",
       [](Practical& p) {
         toCopper(p);
         lab(p).MolarVolumeDm3 = 24;
       },
       copperGas},
      {"copper without a film",
       [](Practical& p) {
         toCopper(p);
         lab(p).FilmG = 0;
       },
       copperNeeds},
      {"copper anode 0.5 g",
       [](Practical& p) {
         toCopper(p);
         lab(p).AnodeG = 0.5;
       },
       copperNeeds},
      {"copper cathode 101 g",
       [](Practical& p) {
         toCopper(p);
         lab(p).CathodeG = 101;
       },
       copperNeeds},
  };
  expectLabCases("electrolysis", cases);
}

// Columns are settled before any row is read: there must be a table, then distinct columns within
// it, then number columns. Only the columns of the cell in use are taken into account.
TEST(ElectrolysisLab, TableAndColumns) {
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "an electrolysis lab needs the practical's table: its readings are recorded in it"},
      {"oxygen in the hydrogen column", [](Practical& p) { lab(p).OxygenColumn = 1; },
       "an electrolysis lab's columns must be different columns of the table (0 to 2)"},
      // Left out of the JSON, the copper columns are both 0, the time's.
      {"copper columns left out",
       [](Practical& p) {
         toCopper(p);
         lab(p).CathodeColumn = lab(p).AnodeColumn = 0;
       },
       "an electrolysis lab's columns must be different columns of the table (0 to 2)"},
      {"hydrogen a text column",
       [](Practical& p) {
         noExpected(p);
         p.Table->Columns[1].Kind = "text";
       },
       "an electrolysis lab's time and volume columns hold numbers"},
      {"copper anode a text column",
       [](Practical& p) {
         toCopper(p);
         p.Table->Columns[2].Kind = "text";
       },
       "an electrolysis lab's time and mass columns hold numbers"},
  };
  expectLabCases("electrolysis", cases);
}

TEST(ElectrolysisLab, Times) {
  const LabCase cases[] = {
      {"copper 0, 5, 5",
       [](Practical& p) {
         toCopper(p);
         // Equal times are refused because each must be later than the last. Rows 1 and 2 are in
         // order, so row 3 is named.
         times(p, {"0", "5", "5"});
       },
       rowSays(3, kTimes)},
      {"empty time",
       [](Practical& p) {
         // Row 1 keeps its 5 minutes and so still agrees with its expected readings, which lets
         // the check reach row 2.
         times(p, {"5", "", "20"});
       },
       rowSays(2, kTimes)},
      {"not a number",
       [](Practical& p) {
         times(p, {"five", "10", "20"});
       },
       rowSays(1, kTimes)},
      {"121 minutes",
       [](Practical& p) {
         times(p, {"5", "10", "121"});
       },
       rowSays(3, kTimes)},
      {"falling",
       [](Practical& p) {
         // Without this, row 1 would fail first: at 10 minutes its hydrogen is 37.31 cm³, twice
         // what the fixture expects at 5.
         noExpected(p);
         times(p, {"10", "5", "20"});
       },
       rowSays(2, kTimes)},
      {"5 min reads as 5",
       [](Practical& p) {
         // A unit written after the number does not spoil it. The time is still 5, so the expected
         // readings go on agreeing.
         times(p, {"5 min", "10", "20"});
       },
       ""},
      {"copper from 2",
       [](Practical& p) {
         // 2 minutes is an acceptable time in itself, so what fails is the copper cell's need for
         // a weighing at the start.
         toCopper(p);
         times(p, {"2", "10", "20"});
       },
       "electrolysis lab, table row 1: the electrodes are weighed before the current is passed, "
       "so the first time is 0"},
      {"water at 0",
       [](Practical& p) {
         // 0 is within the general range of times, so the refusal comes from the rule for water
         // alone.
         noExpected(p);
         times(p, {"0", "10", "20"});
       },
       "electrolysis lab, table row 1: the tubes start full of the solution, so there is nothing "
       "to read at 0 minutes"},
      {"negative time",
       [](Practical& p) {
         times(p, {"-1", "10", "20"});
       },
       rowSays(1, kTimes)},
  };
  expectLabCases("electrolysis", cases);
}

// The tube and the anode set a limit on how long a run may last. At 74.6 cm³ the tube is about
// 0.01 cm³ too small for the last row, a real shortfall and not float error, though the message
// rounds both figures to 74.6.
TEST(ElectrolysisLab, Limits) {
  const LabCase cases[] = {
      {"1492.2 cm³ into a 50 cm³ tube",
       [](Practical& p) {
         noExpected(p);
         // The larger battery makes 2 A settable: 22.3 V gives 0.892 A through 25 Ω and 4.46 A
         // through 5 Ω. That maximum is also why the ammeter goes up to 5 A.
         lab(p).EMF = 24;
         lab(p).CurrentA = 2;
         lab(p).AmmeterMax = 5;
         lab(p).TubeCm3 = 50;
         // The first two rows give about 7.5 and 14.9 cm³, which fit in the tube, so the overflow
         // is found in row 3.
         times(p, {"0.5", "1", "100"});
       },
       rowSays(3, "1492.2 cm³ of hydrogen would overflow a 50 cm³ tube")},
      // 0.5 A for 20 minutes gives 74.61 cm³.
      {"full to the tube", [](Practical& p) { lab(p).TubeCm3 = 74.6; },
       rowSays(3, "74.6 cm³ of hydrogen would overflow a 74.6 cm³ tube")},
      {"within the tube", [](Practical& p) { lab(p).TubeCm3 = 74.7; }, ""},
      // 0.5 A for 60 minutes moves 0.592 g off a 1 g anode.
      {"anode loses over half",
       [](Practical& p) {
         toCopper(p);
         lab(p).AnodeG = 1;
         // The limit for a 1 g anode is 0.5 g. The 10 minute row moves only 0.099 g and passes.
         times(p, {"0", "10", "60"});
       },
       rowSays(3, "the anode would lose 0.59 g, more than half of it")},
  };
  expectLabCases("electrolysis", cases);
}

// An expected reading is judged against the unrounded value with the column's tolerance. 37.31 is
// about 0.004 from 37.3057, so it passes at 0.01 and fails at 0. The message prints the bench's
// value rounded, so it can look the same as the figure it rejects.
TEST(ElectrolysisLab, Readings) {
  const LabCase cases[] = {
      {"37.31 at 0.01", nullptr, ""},
      {"37.31 at 0", [](Practical& p) { p.Table->Columns[1].Tolerance = 0; },
       rowSays(1, "the cathode's tube holds 18.65 cm³, which the table would mark wrong")},
      {"37.31 at 0 in row 2",
       [](Practical& p) {
         p.Table->Columns[1].Tolerance = 0;
         // Takes away the expectation that would fail first. A cell with nothing expected agrees
         // with any value, so row 2 is reached.
         p.Table->Expected[0][1].reset();
       },
       rowSays(2, "the cathode's tube holds 37.31 cm³, which the table would mark wrong")},
      {"oxygen equal to hydrogen",
       [](Practical& p) { p.Table->Expected[1][2] = Expect{.Number = 37.31}; },
       rowSays(2, "the anode's tube holds 18.65 cm³, which the table would mark wrong")},
      {"hydrogen given", [](Practical& p) { p.Table->Rows[0][1] = "18.65"; },
       rowSays(1, "a reading is the learner's, so its cell must be empty")},
      {"oxygen a blank", [](Practical& p) { p.Table->Rows[2][2] = " "; },
       rowSays(3, "a reading is the learner's, so its cell must be empty")},
      // 0.098705 g moves in 10 minutes: 20.099 g and 19.901 g.
      {"copper masses",
       [](Practical& p) {
         toCopper(p);
         // One inner list for each row and one entry for each column, where nullopt leaves the
         // cell unjudged. The true masses, 20.0987 g and 19.9013 g, are within 0.001 of the
         // figures given.
         p.Table->Expected = {{std::nullopt, std::nullopt, std::nullopt},
                              {std::nullopt, Expect{.Number = 20.099}, Expect{.Number = 19.901}},
                              {std::nullopt, std::nullopt, std::nullopt}};
       },
       ""},
      {"the anode gaining",
       [](Practical& p) {
         toCopper(p);
         // The cathode's figure is right and is checked first, so the message is about the anode,
         // which should have lost what the cathode gained.
         p.Table->Expected = {{std::nullopt, std::nullopt, std::nullopt},
                              {std::nullopt, Expect{.Number = 20.099}, Expect{.Number = 20.099}},
                              {std::nullopt, std::nullopt, std::nullopt}};
       },
       rowSays(2, "the anode weighs 19.901 g, which the table would mark wrong")},
      {"the cathode at the start",
       [](Practical& p) {
         toCopper(p);
         // Nothing has moved at 0 minutes, so the cathode is still 20 g. The 0.05 g film is not
         // part of the masses the validator works out.
         p.Table->Expected = {{std::nullopt, Expect{.Number = 20.05}, std::nullopt},
                              {std::nullopt, std::nullopt, std::nullopt},
                              {std::nullopt, std::nullopt, std::nullopt}};
       },
       rowSays(1, "the cathode weighs 20.000 g, which the table would mark wrong")},
  };
  expectLabCases("electrolysis", cases);

  // What the cathode gains the anode loses.
  Practical p = labFixture("electrolysis");
  toCopper(p);
  // Refers into p, so it sees the copper settings just made and is good only while p lives.
  const ElectrolysisLab& s = lab(p);
  const double m = CopperDeposited(s, 10);
  // Adding m to 20 and taking it away again rounds in the last bits, so the two sides are compared
  // with a margin.
  EXPECT_NEAR((s.CathodeG + m) - s.CathodeG, s.AnodeG - (s.AnodeG - m), 1e-12);
}

// The two cells share one settings type, so a lab carries fields that belong to the other cell.
// Those are 0 and must stay out of the JSON, and reading it back must give the same lab.
TEST(ElectrolysisLab, KeysLeftOutWhenZero) {
  Practical p = labFixture("electrolysis");
  const std::string water = ToJSON(p);
  for (const char* key : {"cathode_column", "anode_column", "cathode_g", "anode_g", "film_g"}) {
    // The key is searched for with its quotes, so a longer name that merely contains it would not
    // match.
    EXPECT_EQ(water.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  // A setting in use is written, which shows that the keys above are missing for being 0 and not
  // because the lab was left out.
  EXPECT_NE(water.find("\"tube_cm3\""), std::string::npos);
  toCopper(p);
  const std::string copper = ToJSON(p);
  for (const char* key : {"hydrogen_column", "oxygen_column", "molar_volume_dm3", "tube_cm3"}) {
    EXPECT_EQ(copper.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  // Read back, the keys left out are 0.
  auto back = FromJSON<Practical>(copper);
  // Stops the test here if the JSON cannot be read, since the lines below dereference the result.
  ASSERT_TRUE(back);
  // Compares the whole lab, so a field lost or altered on the way would show. The two lines after
  // it pin down the zeros by themselves.
  EXPECT_EQ(*back->Lab->Electrolysis, *p.Lab->Electrolysis);
  EXPECT_EQ(back->Lab->Electrolysis->TubeCm3, 0);
  EXPECT_EQ(back->Lab->Electrolysis->HydrogenColumn, 0);
}

}  // namespace
}  // namespace velkora::labs
