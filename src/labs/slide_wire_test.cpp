/*
 * Checks the balance formulas directly, then the validation messages through a fixture that is a
 * valid potentiometer: 2 V driver with 0.5 Ω inside, 4 Ω wire, and a 1.5 V cell with 1 Ω inside.
 * Most validation tests are tables of a name, a change to the practical and the message expected,
 * where an empty message means it passes. Several cases break two things at once to pin which
 * fault is reported first. The last test takes the practical through JSON and back.
 */
#include "labs/slide_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// NaN compares false with everything, so a range check written the wrong way round would let it
// through.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns a reference into the practical, so assigning through it edits the lab under test. Both
// the lab and its slide wire must be present.
SlideWireLab& wire(Practical& p) {
  return *p.Lab->SlideWire;
}

// The fixture turned into a metre bridge with X = 4 Ω: the rows' boxes of 5
// and 2 Ω balance at 44.4 and 66.7 cm.
void bridge(Practical& p) {
  SlideWireLab& w = wire(p);
  w.Mode = "metre_bridge";
  w.UnknownOhms = 4;
  // The cell and the open step have to go, because a metre bridge that keeps any of them is
  // refused.
  w.CellEMF = 0;
  w.CellOhms = 0;
  w.OpenStep.reset();
  // Any lengths the table expects belong to the potentiometer, 70.3 cm for the 5 Ω row for
  // example, and would be marked wrong against the bridge's 44.4 cm.
  p.Table->Expected.Reset();
}

// The metre bridge with one row, its box at `r`.
void bridgeRow(Practical& p, std::string r) {
  bridge(p);
  // The l cell stays empty because it is the learner's to fill. With a single row, a message about
  // the table can only name row 1.
  p.Table->Rows = {{std::move(r), ""}};
}

// Returns a copy, since the fixture it is taken from is a temporary that ends with the statement.
SlideWireLab potentiometer() {
  return *labFixture("slide_wire").Lab->SlideWire;
}

TEST(SlideWireLab, FixturePasses) {
  // The unchanged fixture has to pass, or the cases that alter one field would prove nothing about
  // that field. The bridge built from it needs the same footing.
  EXPECT_EQ(labOutcome(labFixture("slide_wire")), "");
  Practical p = labFixture("slide_wire");
  bridge(p);
  EXPECT_EQ(labOutcome(p), "");
}

TEST(SlideWireLab, MetreBridgeBalances) {
  SlideWireLab lab = potentiometer();
  // The cell's fields keep their potentiometer values here: the balance does not read them in
  // bridge mode, and validation is not run.
  lab.Mode = "metre_bridge";
  lab.UnknownOhms = 4;
  struct Case {
    double r, l;
  };
  // The last two lie outside the 10 to 90 cm that validation accepts. The balance function still
  // returns them, as the limit is applied by its callers: 400 / 4.4 is 90.9 and 400 / 44 is 9.1.
  for (const Case& c : {Case{6, 40}, Case{1, 80}, Case{0.4, 90.9}, Case{40, 9.1}}) {
    const double l = SlideWireBalance(lab, true, c.r);
    // The expected lengths are rounded to one decimal place, hence the wide tolerance; the ratio
    // below is held to 1e-12.
    EXPECT_NEAR(l, c.l, 0.05) << c.r;
    // The bridge balances when X / R is l / (100 − l).
    EXPECT_NEAR(lab.UnknownOhms / c.r, l / (100 - l), 1e-12) << c.r;
    // Loading plays no part in a bridge.
    EXPECT_EQ(SlideWireBalance(lab, false, c.r), l) << c.r;
  }
}

TEST(SlideWireLab, PotentiometerBalances) {
  const SlideWireLab lab = potentiometer();
  // 2 V across 4 Ω of wire and 0.5 Ω inside the driver: 0.017778 V/cm.
  const double gradient = 2.0 * 4 / (4 + 0.5) / 100;
  // 1.5 V over 0.017778 V/cm is 84.375 cm.
  const double l0 = SlideWireBalance(lab, false, 5);
  EXPECT_NEAR(l0, 84.375, 1e-12);
  EXPECT_NEAR(l0, lab.CellEMF / gradient, 1e-12);
  // The box plays no part on open circuit.
  EXPECT_EQ(SlideWireBalance(lab, false, 1000), l0);
  // For 5 Ω the balances are 84.375 and 70.3125 cm, so 5 × (1.2 − 1) gives back the cell's 1 Ω.
  // This ties the loaded and open-circuit results together without repeating the formula.
  for (double r : {5.0, 2.0, 1.0, 0.5}) {
    const double l = SlideWireBalance(lab, true, r);
    // The internal resistance the learner works out from the two balances.
    EXPECT_NEAR(r * (l0 / l - 1), lab.CellOhms, 1e-12) << r;
  }
  EXPECT_NEAR(SlideWireBalance(lab, true, 5), 70.3125, 1e-12);

  SlideWireLab strong = lab;
  strong.CellEMF = 2;  // 112.5 cm: past the end of the wire
  EXPECT_EQ(SlideWireBalance(strong, false, 0), std::numeric_limits<double>::infinity());
  SlideWireLab broken = lab;
  // Dividing 1.5 V by a zero gradient gives infinity, while the 0 ÷ 0 below gives NaN. Both must
  // come out as +Inf, so callers have one value to treat as off the wire.
  broken.DriverEMF = 0;  // no gradient at all
  EXPECT_EQ(SlideWireBalance(broken, false, 0), std::numeric_limits<double>::infinity());
  broken.CellEMF = 0;  // 0 ÷ 0
  EXPECT_EQ(SlideWireBalance(broken, false, 0), std::numeric_limits<double>::infinity());
}

TEST(SlideWireLab, Settings) {
  const std::string wireOhms = "a slide-wire lab's wire must be 1 to 10 Ω";
  const std::string driver =
      "a slide-wire lab's driver cell must be 1 to 4 V with 0.01 to 2 Ω inside it";
  const std::string galvanometer =
      "a slide-wire lab's galvanometer must be 10 to 500 Ω, 1 to 100 µA a division, with 10 to 50 "
      "divisions each side";
  const std::string protective = "a slide-wire lab's protective resistor must be 500 to 50 000 Ω";
  const std::string mode = "a slide-wire lab's mode must be metre_bridge or potentiometer";
  // The limits are tried from just outside, so a widened or dropped check shows up as a missing
  // message.
  const LabCase cases[] = {
      {"wire 0.9", [](Practical& p) { wire(p).WireOhms = 0.9; }, wireOhms},
      {"wire NaN", [](Practical& p) { wire(p).WireOhms = kNaN; }, wireOhms},
      {"wire 10.1", [](Practical& p) { wire(p).WireOhms = 10.1; }, wireOhms},
      {"driver 0.9 V", [](Practical& p) { wire(p).DriverEMF = 0.9; }, driver},
      {"driver 4.1 V", [](Practical& p) { wire(p).DriverEMF = 4.1; }, driver},
      {"driver 0.005 Ω", [](Practical& p) { wire(p).DriverOhms = 0.005; }, driver},
      {"driver 2.5 Ω", [](Practical& p) { wire(p).DriverOhms = 2.5; }, driver},
      {"galvanometer 9 Ω", [](Practical& p) { wire(p).GalvanometerOhms = 9; }, galvanometer},
      {"galvanometer 501 Ω", [](Practical& p) { wire(p).GalvanometerOhms = 501; }, galvanometer},
      {"0.5 µA", [](Practical& p) { wire(p).MicroampsPerDivision = 0.5; }, galvanometer},
      {"101 µA", [](Practical& p) { wire(p).MicroampsPerDivision = 101; }, galvanometer},
      {"9 divisions", [](Practical& p) { wire(p).Divisions = 9; }, galvanometer},
      {"51 divisions", [](Practical& p) { wire(p).Divisions = 51; }, galvanometer},
      {"10 and 50 divisions pass",
       [](Practical& p) {
         // The limits themselves are allowed: 10 divisions is the fewest, while 500 Ω and 100 µA
         // are the most.
         wire(p).Divisions = 10;
         wire(p).GalvanometerOhms = 500;
         wire(p).MicroampsPerDivision = 100;
       },
       ""},
      {"protective 499", [](Practical& p) { wire(p).ProtectiveOhms = 499; }, protective},
      {"protective 50001", [](Practical& p) { wire(p).ProtectiveOhms = 50001; }, protective},
      {"mode Potentiometer", [](Practical& p) { wire(p).Mode = "Potentiometer"; }, mode},
      {"mode Metre_bridge",
       [](Practical& p) {
         // Made a proper bridge first, so the capital letter in the mode is the only thing wrong.
         // Modes are matched by exact case.
         bridge(p);
         wire(p).Mode = "Metre_bridge";
       },
       mode},
      {"mode empty", [](Practical& p) { wire(p).Mode = ""; }, mode},
      // Settings go in order: the wire before the mode.
      {"wire and mode",
       [](Practical& p) {
         // Both settings are bad, and the wire's message is the one expected.
         wire(p).WireOhms = 0;
         wire(p).Mode = "bridge";
       },
       wireOhms},
  };
  expectLabCases("slide_wire", cases);
}

TEST(SlideWireLab, FieldsByMode) {
  const std::string unknown = "a metre bridge's unknown resistance must be 0.5 to 100 Ω";
  const std::string noCell = "a metre bridge has no cell under test and no open-circuit step";
  const std::string cell =
      "a potentiometer's cell under test must be 0.5 to 3 V with 0.1 to 10 Ω inside it";
  const LabCase cases[] = {
      {"bridge without X",
       [](Practical& p) {
         bridge(p);
         wire(p).UnknownOhms = 0;
       },
       unknown},
      {"bridge X 101",
       [](Practical& p) {
         bridge(p);
         wire(p).UnknownOhms = 101;
       },
       unknown},
      {"bridge with cell_ohms",
       [](Practical& p) {
         bridge(p);
         wire(p).CellOhms = 1;
       },
       noCell},
      {"bridge with cell_emf",
       [](Practical& p) {
         bridge(p);
         wire(p).CellEMF = 1.5;
       },
       noCell},
      {"bridge with open_step",
       [](Practical& p) {
         bridge(p);
         // Step 0 is a real step, so an optional holding 0 counts as present and the bridge is
         // refused. A test for a nonzero index would miss this.
         wire(p).OpenStep = 0;
       },
       noCell},
      // The unknown resistance is looked at before the cell.
      {"bridge with a cell and no X",
       [](Practical& p) {
         bridge(p);
         wire(p).UnknownOhms = 0;
         wire(p).CellOhms = 1;
       },
       unknown},
      {"potentiometer cell 0.4 V", [](Practical& p) { wire(p).CellEMF = 0.4; }, cell},
      {"potentiometer cell 3.1 V", [](Practical& p) { wire(p).CellEMF = 3.1; }, cell},
      {"potentiometer cell 0.05 Ω", [](Practical& p) { wire(p).CellOhms = 0.05; }, cell},
      {"potentiometer cell 11 Ω", [](Practical& p) { wire(p).CellOhms = 11; }, cell},
      {"potentiometer with X", [](Practical& p) { wire(p).UnknownOhms = 4; },
       "a potentiometer has no unknown resistance"},
  };
  expectLabCases("slide_wire", cases);
}

TEST(SlideWireLab, OpenCircuitStep) {
  const std::string missing = "a potentiometer's open_step must name the step that asks for l₀";
  const std::string notNumber = "a potentiometer's l₀ step must ask for a number in cm";
  // The bench's l₀ is 84.375 cm and the fixture's step answers 84.4. That is 0.025 away, inside a
  // tolerance of 0.05 but wrong at 0. Indices 1 and -1 name no step of the fixture, and are
  // reported just like an absent open_step.
  const LabCase cases[] = {
      {"84.4 at 0.05", [](Practical& p) { p.Steps[0].Tolerance = 0.05; }, ""},
      {"84.4 at 0", [](Practical& p) { p.Steps[0].Tolerance = 0; },
       "a potentiometer's l₀ is 84.38 cm on this bench, which its step would mark wrong"},
      {"84.375 at 0",
       [](Practical& p) {
         p.Steps[0].Tolerance = 0;
         p.Steps[0].Answer = 84.375;
       },
       ""},
      {"no open_step", [](Practical& p) { wire(p).OpenStep.reset(); }, missing},
      {"open_step 1", [](Practical& p) { wire(p).OpenStep = 1; }, missing},
      {"open_step -1", [](Practical& p) { wire(p).OpenStep = -1; }, missing},
      {"a text step",
       [](Practical& p) {
         // The answer and unit are removed as well, which leaves a complete text step. Accepting
         // the right digits as text does not make it a number step.
         Step& s = p.Steps[0];
         s.Kind = "text";
         s.Answer.reset();
         s.Unit.clear();
         s.Accept = {"84.4"};
       },
       notNumber},
      {"in mm",
       [](Practical& p) {
         // 843.8 mm is the right length, yet it is refused: the unit must be cm and nothing is
         // converted.
         p.Steps[0].Unit = "mm";
         p.Steps[0].Answer = 843.8;
       },
       notNumber},
      {"in CM", [](Practical& p) { p.Steps[0].Unit = "CM"; }, notNumber},
      {"a cell past the end of the wire",
       [](Practical& p) {
         // 2 V would balance at 112.5 cm, which the balance function reports as infinity, so the
         // message reads +Inf.
         wire(p).CellEMF = 2;
         p.Steps[0].Answer = 90;
       },
       "a potentiometer's open-circuit balance would be at +Inf cm, not between 10 and 90 cm of "
       "the wire"},
      {"a cell balancing at 92.8 cm",
       [](Practical& p) {
         // 1.65 V balances at 92.8 cm, on the wire but past the 90 cm limit. The answer is set to
         // match, so the range alone causes the refusal.
         wire(p).CellEMF = 1.65;
         p.Steps[0].Answer = 92.8;
       },
       "a potentiometer's open-circuit balance would be at 92.8 cm, not between 10 and 90 cm of "
       "the "
       "wire"},
      // The step is looked at before the table is.
      {"no open_step, no table",
       [](Practical& p) {
         wire(p).OpenStep.reset();
         p.Table.reset();
       },
       missing},
      {"mm step, row off the wire",
       [](Practical& p) {
         // A box of 0.1 Ω would put row 1 off the wire at 7.7 cm, but the step's unit is reported
         // first.
         p.Steps[0].Unit = "mm";
         p.Table->Rows[0][0] = "0.1";
       },
       notNumber},
      {"wrong step, same columns",
       [](Practical& p) {
         // At zero tolerance 84.4 is wrong, and pointing l at column 0 makes it share R's column.
         // The step's fault wins because columns are checked later.
         p.Steps[0].Tolerance = 0;
         wire(p).LColumn = 0;
       },
       "a potentiometer's l₀ is 84.38 cm on this bench, which its step would mark wrong"},
  };
  expectLabCases("slide_wire", cases);
}

TEST(SlideWireLab, TableAndColumns) {
  // These faults concern the table as a whole and are found before any row is read. A missing
  // table must give a message here, since the row checks dereference it.
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a slide-wire lab needs the practical's table: its readings are recorded in it"},
      {"same column", [](Practical& p) { wire(p).LColumn = 0; },
       "a slide-wire lab's columns must be different columns of the table (0 to 1)"},
      {"l text", [](Practical& p) { p.Table->Columns[1].Kind = "text"; },
       "a slide-wire lab's R and l columns hold numbers"},
  };
  expectLabCases("slide_wire", cases);
}

TEST(SlideWireLab, Rows) {
  const std::string r1 =
      "slide-wire lab, table row 1: R must be given, a resistance of the box in ohms";
  // Bridge cases have one row, while potentiometer cases keep the fixture's rows of 5 and 2 Ω,
  // which balance at 70.31 and 56.25 cm. For the second row an expected 56.35 passes and 56.4 does
  // not, and a null expectation is not compared at all.
  const LabCase cases[] = {
      {"bridge 6", [](Practical& p) { bridgeRow(p, "6"); }, ""},
      {"bridge 1", [](Practical& p) { bridgeRow(p, "1 Ω"); }, ""},
      {"bridge 0.4", [](Practical& p) { bridgeRow(p, "0.4"); },
       "slide-wire lab, table row 1: the balance would be at 90.9 cm, not between 10 and 90 cm of "
       "the wire"},
      {"bridge 40", [](Practical& p) { bridgeRow(p, "40"); },
       "slide-wire lab, table row 1: the balance would be at 9.1 cm, not between 10 and 90 cm of "
       "the wire"},
      {"bridge at exactly 10",
       [](Practical& p) {
         bridgeRow(p, "36");  // 100 × 4 ÷ 40
       },
       ""},
      {"bridge at exactly 90",
       [](Practical& p) {
         // 100 × 9 / 10 is exactly 90 cm, the far limit, which is allowed.
         bridgeRow(p, "1");
         wire(p).UnknownOhms = 9;
       },
       ""},
      // 100 × 2.3 ÷ 23 is 9.999999999999998 in floats: still the 10 cm end.
      {"bridge 2.3 against 20.7",
       [](Practical& p) {
         bridgeRow(p, "20.7");
         wire(p).UnknownOhms = 2.3;
       },
       ""},
      {"potentiometer 0.1 Ω", [](Practical& p) { p.Table->Rows[1][0] = "0.1"; },
       "slide-wire lab, table row 2: the balance would be at 7.7 cm, not between 10 and 90 cm of "
       "the wire"},
      {"R 0", [](Practical& p) { p.Table->Rows[0][0] = "0"; }, r1},
      {"R -5", [](Practical& p) { p.Table->Rows[0][0] = "-5"; }, r1},
      {"R empty", [](Practical& p) { p.Table->Rows[0][0] = ""; }, r1},
      {"R a word", [](Practical& p) { p.Table->Rows[0][0] = "five"; }, r1},
      {"l filled with the balance", [](Practical& p) { p.Table->Rows[0][1] = "70.3"; },
       "slide-wire lab, table row 1: the balance length is the learner's reading, so its cell must "
       "be empty"},
      {"l off", [](Practical& p) { p.Table->Expected[1][1] = Expect{.Number = 56.4}; },
       "slide-wire lab, table row 2: the balance is at 56.25 cm, which the table would mark wrong"},
      {"l off by the tolerance",
       [](Practical& p) { p.Table->Expected[1][1] = Expect{.Number = 56.35}; }, ""},
      {"l null", [](Practical& p) { p.Table->Expected[0][1].reset(); }, ""},
      // The balance is checked before the learner's cell.
      {"off the wire and filled",
       [](Practical& p) {
         // Row 2 has two faults, a balance at 7.7 cm and a filled l cell, and the balance is the
         // one reported.
         p.Table->Rows[1][0] = "0.1";
         p.Table->Rows[1][1] = "7.7";
       },
       "slide-wire lab, table row 2: the balance would be at 7.7 cm, not between 10 and 90 cm of "
       "the wire"},
  };
  expectLabCases("slide_wire", cases);
}

// The first step is step 0: a potentiometer that names it keeps it through
// writing and reading, and still validates.
TEST(SlideWireLab, OpenStepZeroSurvivesARoundTrip) {
  const Practical p = labFixture("slide_wire");
  ASSERT_EQ(p.Lab->SlideWire->OpenStep, std::optional<std::int64_t>(0));
  const std::string text = ToJSON(p);
  // Zero must be written out: if it were dropped as a default value, the potentiometer would read
  // back with no open step and be refused.
  EXPECT_NE(text.find(R"("open_step":0)"), std::string::npos) << text;
  auto back = FromJSON<Practical>(text);
  // Stops the test when reading fails, because the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Lab->SlideWire->OpenStep, std::optional<std::int64_t>(0));
  EXPECT_EQ(labOutcome(*back), "");

  // An absent step stays absent, and the metre bridge's zero fields are left out.
  Practical b = labFixture("slide_wire");
  bridge(b);
  // Writes the lab alone, so a match cannot come from the practical's steps or table.
  const std::string bridgeText = ToJSON(*b.Lab);
  EXPECT_EQ(bridgeText.find("open_step"), std::string::npos) << bridgeText;
  EXPECT_EQ(bridgeText.find("cell_emf"), std::string::npos) << bridgeText;
  EXPECT_EQ(bridgeText.find("cell_ohms"), std::string::npos) << bridgeText;
  // The nonzero field must still appear, which shows the searches above did not pass merely
  // because the text was empty.
  EXPECT_NE(bridgeText.find(R"("unknown_ohms":4)"), std::string::npos) << bridgeText;
}

}  // namespace
}  // namespace velkora::labs
