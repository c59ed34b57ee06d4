/*
 * Tests the rates model against hand-worked times, then the validator against edited copies of a
 * practical. The validator's tests are tables of cases, each with a name, an edit and the message
 * expected, where an empty message means the lab passes. They follow the order of the validator's
 * checks: settings, then table and columns, then the runs, then the time cells. Because the first
 * fault is the one reported, an edit has to leave the earlier checks satisfied to reach the one it
 * is aimed at.
 */
#include "labs/rates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: reference 30 s, room 20 °C, 50 kJ mol⁻¹, 10 cm³ of acid; four
// runs of 50 cm³ in all: 50 + 0 at 20 °C (30 s), 25 + 25 at 20 °C (60 s),
// 50 + 0 at 40 °C (8.09 s) and 40 + 10 at 20 °C (37.5 s). The time is
// column 2, tolerance 0.5, every row expected.
RatesLab& lab(Practical& p) {
  // Dereferences the rates settings without a check, so it suits only a practical whose lab has
  // them.
  return *p.Lab->Rates;
}
// The index counts from 0 while the messages count from 1: run(p, 2) is reported as run 3.
RateRun& run(Practical& p, std::size_t i) {
  return lab(p).Runs[i];
}
// Drops the expected values for the whole table, so that a case can change a run's time without
// the table disagreeing with it.
void noExpected(Practical& p) {
  p.Table->Expected.Reset();
}

std::string runSays(int n, const std::string& rest) {
  return "rates of reaction lab, run " + std::to_string(n) + ": " + rest;
}

// The last check gives 100 × 120 ÷ 5 = 2400 s, far over the 300 s a lab may have: the limits
// belong to the validator, and the model itself applies none.
TEST(RatesLab, ModelTimes) {
  // Worked from the reference: undiluted at room temperature is the reference.
  EXPECT_NEAR(RateSeconds(30, 20, 50, 50, 0, 20), 30, 1e-12);
  // Half the thiosulphate in the same volume: half the concentration, twice the time.
  EXPECT_NEAR(RateSeconds(30, 20, 50, 25, 25, 20), 60, 1e-12);
  // 1/313.15 − 1/293.15 ≈ −2.179 × 10⁻⁴, times 50000/8.314 gives about −1.310, and 30 × e^−1.310 ≈
  // 8.09 s.
  EXPECT_NEAR(RateSeconds(30, 20, 50, 50, 0, 40), 8.0927, 1e-4);
  // 5 cm³ in 100: a twentieth of the concentration.
  EXPECT_NEAR(RateSeconds(120, 20, 50, 5, 95, 20), 2400, 1e-9);
}

TEST(RatesLab, ArrheniusRatioAndDilution) {
  // t₂/t₁ = e^((Ea/R)(1/T₂ − 1/T₁)), worked here in kelvin with R = 8.314.
  const double ea = 60000;  // J mol⁻¹
  const double t1 = 25 + 273.15, t2 = 45 + 273.15;
  // About 0.218: 20 degrees of warming cuts the time to roughly a fifth.
  const double want = std::exp(ea / 8.314 * (1 / t2 - 1 / t1));
  const double at25 = RateSeconds(40, 25, 60, 30, 10, 25);
  const double at45 = RateSeconds(40, 25, 60, 30, 10, 45);
  // Both runs share the reference time and the 30 + 10 dilution, so these cancel in the ratio and
  // only the Arrhenius factor is tested.
  EXPECT_NEAR(at45 / at25, want, 1e-12);
  EXPECT_LT(at45, at25);
  // Doubling the total volume at the same thiosulphate doubles the time.
  EXPECT_NEAR(RateSeconds(40, 25, 60, 20, 60, 30), 2 * RateSeconds(40, 25, 60, 20, 20, 30), 1e-9);
}

// Values just outside each range, with the NaN case showing that a value which compares false with
// everything is refused too.
TEST(RatesLab, Settings) {
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"reference 4.9", [](Practical& p) { lab(p).ReferenceSeconds = 4.9; },
       "a rates of reaction lab's reference time must be 5 to 120 s"},
      {"reference 121", [](Practical& p) { lab(p).ReferenceSeconds = 121; },
       "a rates of reaction lab's reference time must be 5 to 120 s"},
      {"room 14", [](Practical& p) { lab(p).RoomC = 14; },
       "a rates of reaction lab's room temperature must be 15 to 35 °C"},
      {"room 36", [](Practical& p) { lab(p).RoomC = 36; },
       "a rates of reaction lab's room temperature must be 15 to 35 °C"},
      {"activation 29", [](Practical& p) { lab(p).ActivationKJ = 29; },
       "a rates of reaction lab's activation energy must be 30 to 80 kJ mol⁻¹"},
      {"activation NaN",
       [](Practical& p) { lab(p).ActivationKJ = std::numeric_limits<double>::quiet_NaN(); },
       "a rates of reaction lab's activation energy must be 30 to 80 kJ mol⁻¹"},
      {"acid 0.5", [](Practical& p) { lab(p).AcidCm3 = 0.5; },
       "a rates of reaction lab adds 1 to 20 cm³ of acid"},
      {"acid 21", [](Practical& p) { lab(p).AcidCm3 = 21; },
       "a rates of reaction lab adds 1 to 20 cm³ of acid"},
  };
  expectLabCases("rates", cases);
}

// Column settings count from 0, so the fixture's two columns are 0 and 1, its times are in column
// 1, and a TimeColumn of 2 is already past the end.
TEST(RatesLab, TableAndRuns) {
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a rates of reaction lab needs the practical's table: its readings are recorded in it"},
      {"time column 2", [](Practical& p) { lab(p).TimeColumn = 2; },
       "a rates of reaction lab's columns must be different columns of the table (0 to 1)"},
      {"time column text", [](Practical& p) { p.Table->Columns[1].Kind = "text"; },
       "a rates of reaction lab's time column holds numbers"},
      {"a run short", [](Practical& p) { lab(p).Runs.pop_back(); },
       "a rates of reaction lab has a run for each row of the table: it has 3, the table has 4 "
       "rows"},
      {"no runs", [](Practical& p) { lab(p).Runs.Reset(); },
       "a rates of reaction lab has a run for each row of the table: it has 0, the table has 4 "
       "rows"},
  };
  expectLabCases("rates", cases);
}

// Within a run the checks go volumes, total, temperature, then time. Totals are compared with run
// 1, so a changed run 2 is the one reported.
TEST(RatesLab, EachRun) {
  const std::string volumes = "5 to 100 cm³ of thiosulphate and 0 to 95 cm³ of water";
  const std::string total =
      "every run must have the same total volume, so the cross is seen through the same depth";
  const LabCase cases[] = {
      {"thio 4.9 in run 2", [](Practical& p) { run(p, 1).ThioCm3 = 4.9; }, runSays(2, volumes)},
      {"water -1", [](Practical& p) { run(p, 0).WaterCm3 = -1; }, runSays(1, volumes)},
      {"water 96", [](Practical& p) { run(p, 3).WaterCm3 = 96; }, runSays(4, volumes)},
      {"25 + 24.5 after 50 + 0", [](Practical& p) { run(p, 1).WaterCm3 = 24.5; },
       runSays(2, total)},
      {"49.9 + 0.1 and 49.8 + 0.2 are the same total",
       [](Practical& p) {
         // At 20 °C with 49.8 cm³ the third run takes 50 × 30 ÷ 49.8 ≈ 30.1 s instead of 8.09 s,
         // so the fixture's expected time would fail the case for another reason.
         noExpected(p);
         // Both sum to 50 give or take a float.
         run(p, 0) = RateRun{.ThioCm3 = 49.9, .WaterCm3 = 0.1, .TempC = 20};
         run(p, 2) = RateRun{.ThioCm3 = 49.8, .WaterCm3 = 0.2, .TempC = 20};
       },
       ""},
      {"at room temperature",
       [](Practical& p) {
         // The third run's time goes from 8.09 s to 30 s here, so its expected value has to go as
         // well.
         noExpected(p);
         run(p, 2).TempC = 20;
       },
       ""},
      {"0.1 below room temperature", [](Practical& p) { run(p, 3).TempC = 19.9; },
       runSays(4, "the temperature must be from room temperature (20 °C) to 80 °C")},
      {"room 22.5 printed short",
       [](Practical& p) {
         // The first run is below the new room temperature, so it is reported before the later
         // runs at 20 °C. The message's %g prints 22.5 as it is and 20 without decimals.
         lab(p).RoomC = 22.5;
         run(p, 0).TempC = 22.4;
       },
       runSays(1, "the temperature must be from room temperature (22.5 °C) to 80 °C")},
      {"80.1 °C", [](Practical& p) { run(p, 2).TempC = 80.1; },
       runSays(3, "the temperature must be from room temperature (20 °C) to 80 °C")},
      {"2400 s",
       [](Practical& p) {
         lab(p).ReferenceSeconds = 120;
         // The runs now total 100 cm³ each and are in range for volume and temperature, which
         // leaves the time, 100 × 120 ÷ 5 = 2400 s, as the fault.
         for (RateRun& r : lab(p).Runs) r = RateRun{.ThioCm3 = 5, .WaterCm3 = 95, .TempC = 20};
       },
       runSays(1, "the cross would take 2400 s; a run should take 5 to 300 s")},
      // 50 cm³ at 80 °C: 30 × e^((1/353.15 − 1/293.15) × 50000/8.314) ≈ 0.92 s.
      {"under 5 s with no expected value",
       [](Practical& p) {
         run(p, 2).TempC = 80;
         // With no expected value in this cell, the failure can only come from the time limits.
         // The message rounds 0.92 to 1 s.
         p.Table->Expected[2][1].reset();
       },
       runSays(3, "the cross would take 1 s; a run should take 5 to 300 s")},
      // 5 + 45 at room temperature: 50 × 30 ÷ 5 = 300 s, the limit.
      {"300 s",
       [](Practical& p) {
         run(p, 3) = RateRun{.ThioCm3 = 5, .WaterCm3 = 45, .TempC = 20};
         // The row's expected value must follow the new time, since 37.5 would be marked wrong
         // against 300.
         p.Table->Expected[3][1] = Expect{.Number = 300};
       },
       ""},
      {"301 s",
       [](Practical& p) {
         noExpected(p);
         // 50 × 30.1 ÷ 5 = 301 s for the fourth run. The first three become 30.1, 60.2 and about
         // 8.1 s, still within the limits, so the fourth is the first to fail.
         lab(p).ReferenceSeconds = 30.1;
         run(p, 3) = RateRun{.ThioCm3 = 5, .WaterCm3 = 45, .TempC = 20};
       },
       runSays(4, "the cross would take 301 s; a run should take 5 to 300 s")},
  };
  expectLabCases("rates", cases);
}

// A lone space counts as filled, and the tolerance includes its end: against a model time of 30 s,
// 30.5 passes at 0.5 and 30.6 does not.
TEST(RatesLab, TimeCells) {
  const LabCase cases[] = {
      {"time given", [](Practical& p) { p.Table->Rows[1][1] = "60"; },
       "rates of reaction lab, table row 2: the time is the learner's reading, so its cell must "
       "be empty"},
      {"time a blank", [](Practical& p) { p.Table->Rows[0][1] = " "; },
       "rates of reaction lab, table row 1: the time is the learner's reading, so its cell must "
       "be empty"},
      {"off by the tolerance exactly",
       [](Practical& p) { p.Table->Expected[0][1] = Expect{.Number = 30.5}; }, ""},
      {"off by more", [](Practical& p) { p.Table->Expected[0][1] = Expect{.Number = 30.6}; },
       "rates of reaction lab, table row 1: the cross disappears after 30.0 s, which the table "
       "would mark wrong"},
      {"warm run at tolerance 0",
       [](Practical& p) {
         // At tolerance 0 the room temperature rows can still match, as their exponent is zero and
         // their times come out as 30, 60 and 37.5. The warm run's 8.0927… s does not equal its
         // rounded expected value, so row 3 fails.
         p.Table->Columns[1].Tolerance = 0;
         p.Table->Expected[0][1] = Expect{.Number = 30};
         p.Table->Expected[1][1] = Expect{.Number = 60};
         p.Table->Expected[3][1] = Expect{.Number = 37.5};
       },
       "rates of reaction lab, table row 3: the cross disappears after 8.1 s, which the table "
       "would mark wrong"},
      {"no expected values", noExpected, ""},
  };
  expectLabCases("rates", cases);
}

}  // namespace
}  // namespace velkora::labs
