/*
 * Tests the oscillation bench by its formulas and by whole labs. The period and the unit
 * conversion are called directly, while each list of cases pairs a change to the fixture with the
 * exact message wanted, an empty string meaning that the lab passes, and goes to expectLabCases.
 * Small helpers reach into the practical, replace its loads and build the long load message. Some
 * cases break two rules at once to pin the order of the checks.
 */
#include "labs/spring_oscillation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: loads in kg in column 0 (0.1 and 0.2), times for 10
// oscillations in column 1 (tolerance 0.1); k 25 N m⁻¹, a 30 g spring, g 10,
// zero 5 cm, limit 10 N, a 50 g hanger and 50 g slotted masses; row 2
// expects 5.76 s.
SpringLab& spring(Practical& p) {
  // The practical must hold a spring lab, as the fixture does; the pointer is followed unchecked.
  return *p.Lab->Spring;
}
ObservationTable& table(Practical& p) {
  return *p.Table;
}

// Sets the loads, one row each, with empty times and no expected values.
void loads(Practical& p, const std::vector<std::string>& given) {
  // The expected values belong to the fixture's rows, so they go out with them. A case built on
  // this helper therefore tests the loads and the bench's limits, not the marking.
  table(p).Rows.Reset();
  table(p).Expected.Reset();
  for (const auto& l : given) table(p).Rows.push_back({l, ""});
}

// The unit stands in two places, the setting that kg reads and the column's own unit, and they
// change together. The load cells keep their figures, so callers replace them afterwards: the
// fixture's 0.1 would otherwise be read as 0.1 g.
void inGrams(Practical& p) {
  spring(p).MassUnit = "g";
  table(p).Columns[0].Unit = "g";
}

// row counts from 1, and the text has to match validate's message word for word.
std::string loadRow(int row, int hanger, int step) {
  return "spring oscillation lab, table row " + std::to_string(row) +
         ": the load must be given, as the " + std::to_string(hanger) +
         " g hanger and a whole number of " + std::to_string(step) + " g masses";
}

TEST(SpringLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("spring_oscillation")), "");
}

TEST(SpringLab, Period) {
  // k 25, a 30 g spring, 0.2 kg: T = 2π √(0.21 / 25) ≈ 0.5759 s.
  EXPECT_NEAR(SpringPeriod(25, 0.2, 0.03), 0.5759, 5e-5);
  // The fixture's ten oscillations, which validate prints as 5.76 s.
  EXPECT_NEAR(10 * SpringPeriod(25, 0.2, 0.03), 5.759, 5e-4);
}

TEST(SpringLab, SlopeOfTSquaredAgainstMassIsFourPiSquaredOverK) {
  // T² = 4π² (m + m_s/3) / k: between two loads the spring's own mass drops out.
  for (double k : {5.0, 12.5, 25.0, 60.0}) {
    for (double springKg : {0.005, 0.03, 0.1}) {
      const double t1 = SpringPeriod(k, 0.1, springKg);
      const double t2 = SpringPeriod(k, 0.35, springKg);
      // For k 25 this is about 1.579 s² per kg with each of the three springs. A wrong share of
      // the spring's mass would cancel here just as well, so it is the Period test that pins the
      // third.
      const double slope = (t2 * t2 - t1 * t1) / (0.35 - 0.1);
      EXPECT_NEAR(slope, 4 * std::numbers::pi * std::numbers::pi / k, 1e-9) << k;
    }
  }
}

TEST(SpringLab, Kilograms) {
  EXPECT_DOUBLE_EQ(kg(SpringLab{.MassUnit = "g"}, 110), 0.11);
  EXPECT_DOUBLE_EQ(kg(SpringLab{.MassUnit = "kg"}, 0.11), 0.11);
}

TEST(SpringLab, Settings) {
  // Each case changes one thing, so the message shows which rule fired. The bounds are tried just
  // outside, such as 4 and 51 oscillations for 5 to 50. The last three cases reach the table
  // checks, which run after the settings.
  const LabCase cases[] = {
      {"unit G", [](Practical& p) { spring(p).MassUnit = "G"; },
       "a spring oscillation lab's loads are in g or kg"},
      {"4 oscillations", [](Practical& p) { spring(p).Oscillations = 4; },
       "a spring oscillation lab times 5 to 50 oscillations"},
      {"51 oscillations", [](Practical& p) { spring(p).Oscillations = 51; },
       "a spring oscillation lab times 5 to 50 oscillations"},
      {"k 61", [](Practical& p) { spring(p).SpringConstant = 61; },
       "a spring oscillation lab's spring constant must be 5 to 60 N m⁻¹ and its spring 5 to 100 "
       "g"},
      {"spring 4.9 g", [](Practical& p) { spring(p).SpringMassG = 4.9; },
       "a spring oscillation lab's spring constant must be 5 to 60 N m⁻¹ and its spring 5 to 100 "
       "g"},
      {"g 10.1", [](Practical& p) { spring(p).G = 10.1; },
       "a spring oscillation lab's g must be 9.5 to 10 m s⁻², and its pointer start between 0 and "
       "30 cm on the rule"},
      {"zero 31", [](Practical& p) { spring(p).ZeroCm = 31; },
       "a spring oscillation lab's g must be 9.5 to 10 m s⁻², and its pointer start between 0 and "
       "30 cm on the rule"},
      {"limit 21", [](Practical& p) { spring(p).LimitN = 21; },
       "a spring oscillation lab's elastic limit must be 0.5 to 20 N, and its softening 0.01 to 1 "
       "per newton"},
      // The bench never softens a spring kept short of its limit, but the
      // setting is checked all the same.
      {"soften 0", [](Practical& p) { spring(p).SoftenPerN = 0; },
       "a spring oscillation lab's elastic limit must be 0.5 to 20 N, and its softening 0.01 to 1 "
       "per newton"},
      {"hanger 9 g", [](Practical& p) { spring(p).HangerG = 9; },
       "a spring oscillation lab's hanger and slotted masses must be 10 to 100 g each"},
      {"slotted 101 g", [](Practical& p) { spring(p).StepG = 101; },
       "a spring oscillation lab's hanger and slotted masses must be 10 to 100 g each"},
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a spring oscillation lab needs the practical's table: its readings are recorded in it"},
      {"one column twice", [](Practical& p) { spring(p).MassColumn = 1; },
       "a spring oscillation lab's columns must be different columns of the table (0 to 1)"},
      {"time in a bit column", [](Practical& p) { table(p).Columns[1].Kind = "bit"; },
       "a spring oscillation lab's mass and time columns hold numbers"},
  };
  expectLabCases("spring_oscillation", cases);
}

TEST(SpringLab, Loads) {
  // With this hanger and step the possible loads are 50, 70, 90, 110 g and so on. The two masses
  // differ here, so a mix-up between them would show.
  auto hanger50step20 = [](Practical& p) {
    spring(p).HangerG = 50;
    spring(p).StepG = 20;
  };
  const LabCase cases[] = {
      {"g: 50, 70, 110",
       [=](Practical& p) {
         hanger50step20(p);
         inGrams(p);
         loads(p, {"50", "70", "110"});
       },
       ""},
      {"g: 60",
       [=](Practical& p) {
         hanger50step20(p);
         inGrams(p);
         // The first row is good, so the message has to name row 2.
         loads(p, {"50", "60"});
       },
       loadRow(2, 50, 20)},
      {"kg: 0.05, 0.07, 0.11",
       [=](Practical& p) {
         hanger50step20(p);
         // The same loads as in grams, 0, 1 and 3 slotted masses, but through the branch of kg
         // that leaves the figure alone.
         loads(p, {"0.05", "0.07", "0.11"});
       },
       ""},
      {"kg: 0.06",
       [=](Practical& p) {
         hanger50step20(p);
         loads(p, {"0.06"});
       },
       loadRow(1, 50, 20)},
      {"no order on the loads",
       [](Practical& p) {
         // 0.05 kg is the bare hanger, a count of 0, which is allowed in any row.
         loads(p, {"0.2", "0.05", "0.1"});
       },
       ""},
      {"below the hanger", [](Practical& p) { loads(p, {"0.04"}); }, loadRow(1, 50, 50)},
      // A hair below the hanger alone is within the count's margin of 0 but
      // below it: there is no such load.
      {"a hair below the hanger", [](Practical& p) { loads(p, {"0.04999999"}); },
       loadRow(1, 50, 50)},
      {"blank", [](Practical& p) { loads(p, {""}); }, loadRow(1, 50, 50)},
      {"words", [](Practical& p) { loads(p, {"light"}); }, loadRow(1, 50, 50)},
      {"kg with its unit", [](Practical& p) { loads(p, {"0.1 kg"}); }, ""},
  };
  expectLabCases("spring_oscillation", cases);
}

TEST(SpringLab, HookPullAndPointer) {
  // k 60, g 10, a 50 g hanger and 10 g masses.
  auto stiff = [](std::string load) {
    // load is captured by value because the returned lambda runs after stiff has returned, when a
    // reference would dangle.
    return [load](Practical& p) {
      spring(p).SpringConstant = 60;
      spring(p).StepG = 10;
      loads(p, {load});
    };
  };
  // k 5, g 10, zero 0, limit 5 N, a 10 g hanger and 10 g masses.
  auto soft = [](std::string grams) {
    return [grams](Practical& p) {
      // 210 g hangs 2.1 / 5 = 0.42 m, and 0 + 42 + 8 lands on the rule's 50 cm end; 220 g goes 2
      // cm past it.
      spring(p).SpringConstant = 5;
      spring(p).ZeroCm = 0;
      // 220 g with a 1 cm pull needs 2.25 N, so this limit stays clear of the pointer check.
      spring(p).LimitN = 5;
      spring(p).HangerG = 10;
      spring(p).StepG = 10;
      inGrams(p);
      loads(p, {grams});
    };
  };
  // k 5, g 9.5, a 10 g hanger: 140 g pulls with 1.33 + 0.05 = 1.38 N.
  auto atLimit = [](std::string grams, double limit) {
    return [grams, limit](Practical& p) {
      spring(p).SpringConstant = 5;
      spring(p).G = 9.5;
      // 150 g needs 1.425 + 0.05 = 1.475 N and is refused. So is 450 g, whose pointer would stand
      // at 5 + 85.5 + 8 = 98.5 cm and so breaks the later rule as well.
      spring(p).LimitN = limit;
      spring(p).HangerG = 10;
      spring(p).StepG = 10;
      inGrams(p);
      loads(p, {grams});
    };
  };
  const LabCase cases[] = {
      {"0.1 kg hangs 1.67 cm", stiff("0.1"), ""},
      {"the hanger alone hangs 0.83 cm", stiff("0.05"),
       "spring oscillation lab, table row 1: the load hangs only 0.8 cm down, so even a 1 cm pull "
       "would throw the hanger off its hook"},
      {"hangs 42 cm: pulled to the end of the rule", soft("210"), ""},
      {"hangs 44 cm: pulled past it", soft("220"),
       "spring oscillation lab, table row 1: pulled down, the pointer would be at 52.0 cm, off the "
       "end of the half-metre rule"},
      {"a pull exactly at the limit", atLimit("140", 1.38), ""},
      {"a pull past the limit", atLimit("150", 1.38),
       "spring oscillation lab, table row 1: a 1 cm pull would take the spring past its elastic "
       "limit"},
      // The pull is checked before the pointer.
      {"past the limit and off the rule", atLimit("450", 1.38),
       "spring oscillation lab, table row 1: a 1 cm pull would take the spring past its elastic "
       "limit"},
  };
  expectLabCases("spring_oscillation", cases);
}

TEST(SpringLab, TimesAndExpected) {
  // The expected value is held against the unrounded time within the column's tolerance of 0.1:
  // 5.85 is 0.09 from 5.7586 and passes, 5.9 is 0.14 away and fails. An entry that is null has
  // nothing to disagree with.
  const LabCase cases[] = {
      {"a time filled in", [](Practical& p) { table(p).Rows[0][1] = "4.2"; },
       "spring oscillation lab, table row 1: the time is the learner's reading, so its cell must "
       "be empty"},
      {"5.85 for 5.7586", [](Practical& p) { table(p).Expected[1][1]->Number = 5.85; }, ""},
      {"5.9 for 5.7586", [](Practical& p) { table(p).Expected[1][1]->Number = 5.9; },
       "spring oscillation lab, table row 2: the bench gives 5.76 s for 10 oscillations, which the "
       "table would mark wrong"},
      // Without the spring's third the time would be 5.62 s.
      {"5.62, the spring's mass left out",
       [](Practical& p) { table(p).Expected[1][1]->Number = 5.62; },
       "spring oscillation lab, table row 2: the bench gives 5.76 s for 10 oscillations, which the "
       "table would mark wrong"},
      {"20 oscillations",
       [](Practical& p) {
         // Twice the count doubles the time to about 11.517 s, so the expected value has to move
         // with it for the lab to pass.
         spring(p).Oscillations = 20;
         table(p).Expected[1][1]->Number = 11.52;
       },
       ""},
      {"a null entry", [](Practical& p) { table(p).Expected[1][1].reset(); }, ""},
      {"the load before the time",
       [](Practical& p) {
         // 0.125 kg leaves 75 g for 50 g masses, one and a half of them. The time cell is filled
         // in too, but the load is checked first and its message wins.
         table(p).Rows[1][0] = "0.125";
         table(p).Rows[1][1] = "1";
       },
       loadRow(2, 50, 50)},
  };
  expectLabCases("spring_oscillation", cases);
}

TEST(SpringLab, JSONWritesEveryKeyInOrder) {
  // The fields not set here keep their defaults and must still be written, which is why the text
  // holds so many zeros.
  const Lab lab{.Kind = "spring_oscillation",
                .Spring = SpringLab{.MassUnit = "g", .SoftenPerN = 0.25, .HangerG = 50}};
  const std::string text = ToJSON(lab);
  EXPECT_EQ(text,
            R"({"kind":"spring_oscillation","spring_oscillation":{"mass_column":0,"mass_unit":"g",)"
            R"("time_column":0,"oscillations":0,"spring_constant":0,"spring_mass_g":0,"g":0,)"
            R"("zero_cm":0,"limit_n":0,"soften_per_n":0.25,"hanger_g":50,"step_g":0}})");
  // Reading the text back has to give an equal lab, so the writer and the reader must agree on the
  // keys.
  EXPECT_EQ(FromJSON<Lab>(text), lab);
}

}  // namespace
}  // namespace velkora::labs
