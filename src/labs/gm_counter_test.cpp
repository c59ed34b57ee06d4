/*
 * Checks the GM counter lab's arithmetic and the messages of its validation. The arithmetic tests
 * call Lambda, GMExpected, GMCorrected and background on settings taken from the fixture, and
 * compare them with values worked here. The validation tests edit the whole practical and compare
 * what labOutcome gives: an empty string for a pass, otherwise the exact text of the refusal. The
 * edits index the readings directly: Readings[0] is the boxed background for step index 0, and
 * Readings[1] to Readings[3] are the source counts for table rows 0 to 2. An edit to a count often
 * has to change the step's answer or clear the table's expected values too, so that the check
 * under test is the one that speaks.
 */
#include "labs/gm_counter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// ln 2 is both λ times the half-life and the µx that halves a count, so the decay and absorption
// tests share it.
const double kLn2 = std::log(2.0);

// Gives a reference into p, so an edit through it changes the practical itself. It dereferences
// Lab and GMCounter unchecked, so p must have both, as the fixture does.
GMCounterLab& gm(Practical& p) {
  return *p.Lab->GMCounter;
}

// The fixture: half-life 60 s, 100 counts a second, a background of 30 a
// minute, 10 s counts at 0, 30 and 60 s, the background counted for step 1.
GMCounterLab bench() {
  // Returned by value: the settings are copied out before the temporary practical is destroyed at
  // the end of the statement.
  return *labFixture("gm_counter").Lab->GMCounter;
}

// Builds a source reading for a table row. The value at is a start time in seconds when halfLife
// is true and an aluminium thickness in mm otherwise; the field not chosen keeps its default, as a
// half-life reading may not carry aluminium nor an absorption reading a start time.
GMReading rowReading(std::int64_t row, double at, std::int64_t count, bool halfLife = true) {
  GMReading r;
  r.Row = row;
  r.Seconds = 10;
  (halfLife ? r.StartS : r.AlMm) = at;
  r.Count = count;
  return r;
}

// The fixture turned into an absorption lab: aluminium µ 0.5 per mm, sheets
// of 0.5, 1 and 2 mm, rows at 0, 0.5 and 1 mm. The counts are the means
// worked here: 1000 e^(−0.5 x) + 5.
void absorption(Practical& p) {
  GMCounterLab& lab = gm(p);
  lab.Mode = "absorption";
  // An absorption lab is refused if it keeps a half-life, so the fixture's 60 s has to go.
  lab.HalfLifeS = 0;
  lab.MuAlPerMm = 0.5;
  lab.Absorbers = {{"Aluminium 0.5 mm", "aluminium", 0.5},
                   {"Aluminium 1 mm", "aluminium", 1},
                   {"Aluminium 2 mm", "aluminium", 2}};
  const double xs[] = {0, 0.5, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    // The 1000 is 100 counts a second for 10 s and the 5 is 30 a minute for 10 s. The three means
    // are 1005, 783.8 and 611.5, stored rounded as 1005, 784 and 612.
    const double mean = 1000 * std::exp(-0.5 * xs[i]) + 5;
    // Index 0 holds the background, so table row i goes with reading i + 1.
    lab.Readings[i + 1] = rowReading(static_cast<std::int64_t>(i), xs[i],
                                     static_cast<std::int64_t>(std::lround(mean)), false);
    // The cell must read as the same thickness as the reading's AlMm, or the row is refused as not
    // matching its reading.
    p.Table->Rows[i][0] = i == 0 ? "0" : (i == 1 ? "0.5" : "1");
  }
  // The fixture's expected cells were for the half-life counts and would mark the new ones wrong.
  p.Table->Expected.Reset();
}

// Both set-ups have to pass before any edit, because the refusal cases below start from one or the
// other and blame their own change.
TEST(GMCounterLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("gm_counter")), "");
  Practical p = labFixture("gm_counter");
  absorption(p);
  EXPECT_EQ(labOutcome(p), "");
}

// λ is ln 2 over the half-life, about 0.01155 a second at 60 s, so the product must come back to
// ln 2 for short and long half-lives alike.
TEST(GMCounterLab, DecayConstant) {
  GMCounterLab lab = bench();
  for (double t : {20.0, 60.0, 71.3, 600.0}) {
    lab.HalfLifeS = t;
    EXPECT_NEAR(Lambda(lab) * t, kLn2, 1e-15) << t;
  }
}

// The source's counts over a count are the integral of R e^(−λt) over it,
// worked here by Simpson's rule; one half-life later they halve.
TEST(GMCounterLab, HalfLifeCountsIntegrateTheRate) {
  const GMCounterLab lab = bench();
  const double lambda = kLn2 / lab.HalfLifeS;
  const double b = lab.BackgroundPerMin / 60;
  for (double t0 : {0.0, 15.0, 47.5, 300.0}) {
    for (double dt : {10.0, 60.0, 100.0}) {
      // Simpson's rule needs an even number of strips. The end points weigh 1, odd points 4 and
      // the other even points 2, and the sum is scaled by h / 3.
      const int n = 2000;
      const double h = dt / n;
      double sum = 0;
      for (int i = 0; i <= n; ++i) {
        const double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
        sum += w * lab.RatePerS * std::exp(-lambda * (t0 + i * h));
      }
      const double integral = sum * h / 3;
      GMCondition c{false, t0, dt, lab.DistanceCm, 0, 0, 0};
      // The background does not decay, so it is taken off before comparing. Left in, a 10 s count
      // from 0 would go from 949.4 to 477.2 after one half-life, a ratio of 0.503 and not 0.5.
      const double source = GMExpected(lab, c) - b * dt;
      EXPECT_NEAR(source / integral, 1, 1e-9) << t0 << " " << dt;
      // Only the start moves, by exactly one half-life; the counting time stays the same, so the
      // ratio tests the decay alone.
      c.StartS = t0 + lab.HalfLifeS;
      EXPECT_NEAR((GMExpected(lab, c) - b * dt) / source, 0.5, 1e-12) << t0 << " " << dt;
    }
  }
}

TEST(GMCounterLab, AbsorbersAttenuateAndMultiply) {
  GMCounterLab lab = bench();
  lab.Mode = "absorption";
  // With a half-life of 0 the source is steady, which is why the open count below is simply 10 s
  // times the rate.
  lab.HalfLifeS = 0;
  lab.MuAlPerMm = 0.5;
  lab.MuPaperPerMm = 0.2;
  lab.MuLeadPerMm = 20;
  const double b = lab.BackgroundPerMin / 60 * 10;
  // The count from the source alone, with the background's 5 removed, since absorbers reduce only
  // the source's part.
  auto source = [&](double al, double paper, double lead) {
    return GMExpected(lab, GMCondition{false, 0, 10, lab.DistanceCm, al, paper, lead}) - b;
  };
  const double open = source(0, 0, 0);
  EXPECT_NEAR(open, 10 * lab.RatePerS, 1e-9);
  // µx = ln 2 halves the count, for each material.
  EXPECT_NEAR(source(kLn2 / 0.5, 0, 0) / open, 0.5, 1e-12);
  EXPECT_NEAR(source(0, kLn2 / 0.2, 0) / open, 0.5, 1e-12);
  EXPECT_NEAR(source(0, 0, kLn2 / 20), open / 2, 1e-9);
  // The exponents are 0.5 × 1.2 = 0.6, 0.2 × 3 = 0.6 and 20 × 0.05 = 1. Stacked together they must
  // give e^(−2.2), about 0.111, which is the product of the three separate fractions.
  const double a = source(1.2, 0, 0) / open;
  const double pa = source(0, 3, 0) / open;
  const double l = source(0, 0, 0.05) / open;
  EXPECT_NEAR(source(1.2, 3, 0.05) / open, a * pa * l, 1e-12);
  // The box holds back the source: only the background is left.
  EXPECT_DOUBLE_EQ(GMExpected(lab, GMCondition{true, 0, 10, lab.DistanceCm, 0, 0, 0}), b);
}

TEST(GMCounterLab, InverseSquareFromTheHiddenOrigin) {
  const GMCounterLab lab = bench();  // 5 cm stated, 1 cm hidden
  const double b = lab.BackgroundPerMin / 60 * 10;
  auto source = [&](double d) {
    return GMExpected(lab, GMCondition{false, 0, 10, d, 0, 0, 0}) - b;
  };
  const double at = source(lab.DistanceCm);
  for (double d : {1.0, 2.0, 8.5}) {
    // Distances are measured from the hidden origin, 1 cm behind the stated zero. At d = 2 the
    // ratio is 6 / 3 = 2, so the source counts four times as much as at 5 cm; using 5 / 2 would
    // give 6.25.
    const double ratio = (5.0 + 1.0) / (1.0 + d);
    EXPECT_NEAR(source(d) / at, ratio * ratio, 1e-12) << d;
  }
  // Twice as far from the hidden origin, a quarter of the counts.
  EXPECT_NEAR(source(11) / at, 0.25, 1e-12);
}

TEST(GMCounterLab, WorkedValues) {
  const GMCounterLab lab = bench();
  const double mean = GMExpected(lab, GMCondition{false, 0, 10, lab.DistanceCm, 0, 0, 0});
  EXPECT_NEAR(mean, 949.4, 0.05);
  // The half-width of the plausible band about this mean. 949.4 ± 124.25 runs from 825.15 to
  // 1073.65, which is where the limits in the PoissonBand test come from.
  EXPECT_NEAR(4 * std::sqrt(mean) + 1, 124.25, 0.005);
  // The background's 5 counts in 10 s come off a 10 s row count: 949 − 5 = 944.
  EXPECT_NEAR(GMCorrected(lab, 949), 944, 1e-12);
  EXPECT_NEAR(std::log(GMCorrected(lab, 949)), 6.850, 0.0005);
  const GMBackground bg = background(lab);
  EXPECT_EQ(bg.Count, 5);
  EXPECT_EQ(bg.Seconds, 10);
  GMCounterLab none = lab;
  none.Readings.clear();
  EXPECT_EQ(background(none).Count, 0);
  // With no readings the count is 0 but the time is 1, so dividing one by the other still gives 0
  // and not NaN.
  EXPECT_EQ(background(none).Seconds, 1);
}

TEST(GMCounterLab, StacksFromTheKit) {
  Practical p = labFixture("gm_counter");
  absorption(p);
  const GMCounterLab& lab = gm(p);
  struct Case {
    const char* material;
    double mm;
    bool ok;
  };
  // A thickness is makeable when some of the kit's sheets add up to it, each used at most once:
  // 0.5 + 1 = 1.5, 0.5 + 2 = 2.5, and all three make 3.5. Nothing needs no sheet, so 0 mm of lead
  // passes without lead in the kit. The two values just above 3.5 pin the tolerance: 4e-7 mm over
  // is accepted and 2e-6 mm over is not.
  const Case cases[] = {
      {"aluminium", 0, true},         {"aluminium", 2.5, true},  {"aluminium", 3.5, true},
      {"aluminium", 3.5000004, true}, {"aluminium", 0.7, false}, {"aluminium", 3.500002, false},
      {"aluminium", 1.5, true},       {"paper", 0.5, false},     {"lead", 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(makeable(lab, c.material, c.mm), c.ok) << c.material << " " << c.mm;
  }
}

TEST(GMCounterLab, ScalerTimes) {
  const auto t = scalerTimes();
  // The size is asserted first because the indexing below would read past the end of a shorter
  // list.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], 10);
  EXPECT_EQ(t[1], 60);
  EXPECT_EQ(t[2], 100);
  EXPECT_EQ(t[3], 300);
}

// Index 0 is a row and a step like any other: it must survive writing.
TEST(GMCounterLab, RowAndStepZeroRoundTrip) {
  const Practical p = labFixture("gm_counter");
  const std::string text = ToJSON(p);
  auto back = FromJSON<Practical>(text);
  // Stops the test on a parse error, since the lines below dereference back.
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the readings as a whole also covers fields that were left out of the text: they must
  // come back as the same defaults.
  EXPECT_EQ(back->Lab->GMCounter->Readings, p.Lab->GMCounter->Readings);
  EXPECT_EQ(back->Lab->GMCounter->Readings[0].Step, 0);
  EXPECT_EQ(back->Lab->GMCounter->Readings[1].Row, 0);
  EXPECT_EQ(labOutcome(*back), "");
  EXPECT_NE(text.find("\"row\":0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"step\":0"), std::string::npos) << text;
  // Left out when zero: the boxed flag of a row, start_s at 0, the absorbers.
  EXPECT_EQ(text.find("al_mm"), std::string::npos) << text;
  EXPECT_EQ(text.find("absorbers"), std::string::npos) << text;
}

// Each case breaks one setting and names the message expected for it. Most values sit just outside
// a limit, such as 0.9 cm against a minimum of 1 cm or 501 counts a second against a maximum of
// 500, so moving a limit even slightly shows up here.
TEST(GMCounterLab, Settings) {
  const LabCase cases[] = {
      {"mode", [](Practical& p) { gm(p).Mode = "Half_life"; },
       "a GM counter lab's mode must be half_life or absorption"},
      {"distance 0.9", [](Practical& p) { gm(p).DistanceCm = 0.9; },
       "a GM counter lab's tube must stand 1 to 10 cm from the source, start 0.5 to 10 cm from it, "
       "with a hidden distance of 0 to 3 cm"},
      {"hidden 3.1", [](Practical& p) { gm(p).HiddenCm = 3.1; },
       "a GM counter lab's tube must stand 1 to 10 cm from the source, start 0.5 to 10 cm from it, "
       "with a hidden distance of 0 to 3 cm"},
      {"start NaN", [](Practical& p) { gm(p).StartCm = std::nan(""); },
       "a GM counter lab's tube must stand 1 to 10 cm from the source, start 0.5 to 10 cm from it, "
       "with a hidden distance of 0 to 3 cm"},
      {"background 4", [](Practical& p) { gm(p).BackgroundPerMin = 4; },
       "a GM counter lab's background must be 5 to 120 counts a minute and its source 1 to 500 "
       "counts a second"},
      {"rate 501", [](Practical& p) { gm(p).RatePerS = 501; },
       "a GM counter lab's background must be 5 to 120 counts a minute and its source 1 to 500 "
       "counts a second"},
      {"count 30 s", [](Practical& p) { gm(p).CountS = 30; },
       "a GM counter lab's counting time must be one of the scaler's preset times, "
       "[10 60 100 300] s"},
      {"half-life 19", [](Practical& p) { gm(p).HalfLifeS = 19; },
       "a half-life lab's source must have a half-life of 20 to 600 s"},
      {"half-life with µ", [](Practical& p) { gm(p).MuPaperPerMm = 1; },
       "a half-life lab has no absorbers"},
      {"absorption with half-life",
       [](Practical& p) {
         absorption(p);
         // The absorption helper has just cleared the half-life; putting it back leaves this as
         // the only fault.
         gm(p).HalfLifeS = 60;
       },
       "an absorption lab's source is steady: it has no half_life_s"},
      {"µ al 0.1",
       [](Practical& p) {
         absorption(p);
         gm(p).MuAlPerMm = 0.1;
       },
       "an absorption lab's absorption coefficients must be 0.2 to 10 per mm for aluminium, up to "
       "10 for paper and 50 for lead"},
      {"no absorbers",
       [](Practical& p) {
         absorption(p);
         gm(p).Absorbers.clear();
       },
       "an absorption lab needs its absorbers"},
      {"40 absorbers",
       [](Practical& p) {
         absorption(p);
         gm(p).Absorbers.clear();
         // The thicknesses run from 0.1 to 39.1 mm, inside the allowed 0.05 to 50 mm, so it is the
         // number of sheets that is refused.
         for (int i = 0; i < 40; ++i) gm(p).Absorbers.push_back({"Al", "aluminium", 0.1 + i});
       },
       "an absorption lab has at most 8 absorbers"},
      {"8 absorbers",
       [](Practical& p) {
         absorption(p);
         // Five more on top of the helper's three make exactly 8, the largest kit allowed.
         for (int i = 0; i < 5; ++i) gm(p).Absorbers.push_back({"Paper", "paper", 0.1});
       },
       ""},
      {"copper",
       [](Practical& p) {
         absorption(p);
         gm(p).Absorbers[1].Material = "copper";
       },
       "an absorption lab's absorbers are named sheets of paper, aluminium or lead, 0.05 to 50 mm "
       "thick"},
      {"no name",
       [](Practical& p) {
         absorption(p);
         gm(p).Absorbers[0].Name = "";
       },
       "an absorption lab's absorbers are named sheets of paper, aluminium or lead, 0.05 to 50 mm "
       "thick"},
      {"same column", [](Practical& p) { gm(p).LnColumn = 1; },
       "a GM counter lab's columns must be different columns of the table (0 to 3)"},
      {"text column", [](Practical& p) { p.Table->Columns[2].Kind = "text"; },
       "a GM counter lab's columns hold numbers"},
  };
  expectLabCases("gm_counter", cases);
}

// The messages count from 1 while the edits index from 0: Readings[2] is reported as reading 3,
// and Step = 1 as step 2. Where a case could break several rules, the expected text also fixes
// which check comes first.
TEST(GMCounterLab, Readings) {
  const LabCase cases[] = {
      {"two boxed", [](Practical& p) { gm(p).Readings[1].Boxed = true; },
       "a GM counter lab needs one background reading, the source in its box"},
      {"none boxed", [](Practical& p) { gm(p).Readings[0].Boxed = false; },
       "a GM counter lab needs one background reading, the source in its box"},
      {"row and step", [](Practical& p) { gm(p).Readings[2].Step = 0; },
       "GM counter lab, reading 3: a reading goes in one table row or one step"},
      {"neither", [](Practical& p) { gm(p).Readings[3].Row.reset(); },
       "GM counter lab, reading 4: a reading goes in one table row or one step"},
      {"30 s", [](Practical& p) { gm(p).Readings[1].Seconds = 30; },
       "GM counter lab, reading 2: it must count for one of the scaler's preset times, "
       "[10 60 100 300] s"},
      {"300 s step",
       [](Practical& p) {
         gm(p).Readings[0].Seconds = 300;
         // 150 is the mean for 300 s at 30 a minute, so the longer background is plausible. Scaled
         // to a 10 s row it is still 5 counts. The step's answer has to follow the new count.
         gm(p).Readings[0].Count = 150;
         p.Steps[0].Answer = 150;
         p.Table->Expected.Reset();
       },
       ""},
      {"60 s row", [](Practical& p) { gm(p).Readings[1].Seconds = 60; },
       "GM counter lab, table row 1: a row's reading is the source counted for 10 s, with only the "
       "row's aluminium"},
      {"count −3",
       [](Practical& p) {
         gm(p).Readings[0].Count = -3;
         // The answer is moved along with the count, so a mismatch with the step is not what is
         // being tested.
         p.Steps[0].Answer = -3;
       },
       "GM counter lab, reading 1: a count is never below 0"},
      {"boxed with a start", [](Practical& p) { gm(p).Readings[0].StartS = 5; },
       "GM counter lab, reading 1: the background is counted with the source in its box and "
       "nothing else set"},
      {"half-life with aluminium", [](Practical& p) { gm(p).Readings[2].AlMm = 1; },
       "GM counter lab, reading 3: a half-life lab has no absorbers"},
      {"start −5", [](Practical& p) { gm(p).Readings[1].StartS = -5; },
       "GM counter lab, reading 2: a count starts once the layers have separated, so its start_s "
       "is not below 0"},
      {"absorption with a start",
       [](Practical& p) {
         absorption(p);
         gm(p).Readings[2].StartS = 10;
       },
       "GM counter lab, reading 3: an absorption lab's source is steady, so a reading has no "
       "start_s"},
      {"0.7 mm",
       [](Practical& p) {
         // No choice of the 0.5, 1 and 2 mm sheets adds up to 0.7.
         absorption(p);
         gm(p).Readings[2].AlMm = 0.7;
       },
       "GM counter lab, reading 3: its absorbers cannot be stacked from the kit"},
      {"lead without lead",
       [](Practical& p) {
         absorption(p);
         // The helper's kit holds aluminium only, so no thickness of lead above 0 can be made.
         gm(p).Readings[2].LeadMm = 1;
       },
       "GM counter lab, reading 3: its absorbers cannot be stacked from the kit"},
      {"no step 2", [](Practical& p) { gm(p).Readings[0].Step = 1; },
       "GM counter lab, reading 1: there is no step 2"},
      {"text step", [](Practical& p) { p.Steps[0].Kind = "text"; },
       "GM counter lab, reading 1: its step must ask for the count as a number"},
      {"step wrong", [](Practical& p) { p.Steps[0].Answer = 6; },
       "GM counter lab, reading 1: the scaler shows 5, which its step would mark wrong"},
      {"step within tolerance",
       [](Practical& p) {
         p.Steps[0].Answer = 6;
         // The scaler's 5 is 1 away from the answer 6, so a tolerance of 1 just lets it through.
         p.Steps[0].Tolerance = 1;
       },
       ""},
      {"no row 4", [](Practical& p) { gm(p).Readings[3].Row = 3; },
       "GM counter lab, reading 4: there is no table row 4"},
      {"no time given", [](Practical& p) { p.Table->Rows[1][0] = ""; },
       "GM counter lab, table row 2: its time or thickness must be given"},
      {"boxed on a row",
       [](Practical& p) {
         // Swaps the two places: the background goes to row 0 and the first source count to step
         // 0. There is still one boxed reading, and no reading has both a row and a step, so the
         // general checks pass and the row's own rule is what refuses it.
         gm(p).Readings[0].Step.reset();
         gm(p).Readings[0].Row = 0;
         gm(p).Readings[1].Boxed = false;
         gm(p).Readings[1].Row.reset();
         gm(p).Readings[1].Step = 0;
       },
       "GM counter lab, table row 1: a row's reading is the source counted for 10 s, with only the "
       "row's aluminium"},
      {"not the row's time", [](Practical& p) { gm(p).Readings[2].StartS = 31; },
       "GM counter lab, table row 2: its reading is not for the row's 30"},
      {"not the row's thickness",
       [](Practical& p) {
         absorption(p);
         // 1.5 mm can be stacked from 0.5 and 1, so the reading gets past the kit check and fails
         // only against the row's 1.
         gm(p).Readings[3].AlMm = 1.5;
       },
       "GM counter lab, table row 3: its reading is not for the row's 1"},
      // A row with no reading is only counted once every reading has passed.
      {"row 3 twice, row 2 none, later reading bad",
       [](Practical& p) {
         // Row index 2 now has two readings and row index 1 has none, yet the message must be
         // about reading 4's 30 s.
         gm(p).Readings[2].Row = 2;
         gm(p).Readings[2].StartS = 60;
         gm(p).Readings[3].Seconds = 30;
       },
       "GM counter lab, reading 4: it must count for one of the scaler's preset times, "
       "[10 60 100 300] s"},
      {"row 2 without a reading", [](Practical& p) { gm(p).Readings[2] = gm(p).Readings[3]; },
       "GM counter lab, table row 2: it needs one stored reading, not 0"},
  };
  expectLabCases("gm_counter", cases);
}

TEST(GMCounterLab, Rows) {
  // Gives the three rows new start times and counts that match them, so only the spacing of the
  // rows is on trial. A 15 s gap passes and a 14 s gap does not, since the 10 s count also needs
  // time to be written down.
  auto times = [](Practical& p, double a, double b, double c) {
    const double at[] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
      // The cast drops any fraction, so the times passed in must be whole seconds for the cell to
      // agree with StartS.
      p.Table->Rows[i][0] = std::to_string(static_cast<int>(at[i]));
      gm(p).Readings[i + 1].StartS = at[i];
      // The mean over 10 s from t: 100 (1 − e^(−10λ)) ÷ λ × e^(−λt) + 5.
      const double lambda = kLn2 / 60;
      const double mean =
          100 * (1 - std::exp(-10 * lambda)) / lambda * std::exp(-lambda * at[i]) + 5;
      gm(p).Readings[i + 1].Count = std::llround(mean);
    }
    // The new counts no longer agree with the fixture's expected cells.
    p.Table->Expected.Reset();
  };
  const LabCase cases[] = {
      {"0 15 30", [&](Practical& p) { times(p, 0, 15, 30); }, ""},
      {"0 14 30", [&](Practical& p) { times(p, 0, 14, 30); },
       "GM counter lab, table row 2: the rows must go up in order, each count with time to record "
       "it before the next"},
      {"equal thicknesses",
       [](Practical& p) {
         absorption(p);
         p.Table->Rows[2][0] = "0.5";
         // 784 is 1000 e^(−0.25) + 5 rounded, a count that fits 0.5 mm. The reading matches its
         // row, and only the repeated thickness is left to refuse.
         gm(p).Readings[3] = rowReading(2, 0.5, 784, false);
       },
       "GM counter lab, table row 3: the rows must go up in order, each count with time to record "
       "it before the next"},
      {"a count given", [](Practical& p) { p.Table->Rows[0][1] = "949"; },
       "GM counter lab, table row 1: the count and what is worked from it are the learner's, so "
       "their cells must be empty"},
      {"a blank ln", [](Practical& p) { p.Table->Rows[2][3] = " "; },
       "GM counter lab, table row 3: the count and what is worked from it are the learner's, so "
       "their cells must be empty"},
      {"a count of 5",
       [](Practical& p) {
         absorption(p);
         // Equal to the background, so the corrected count would be 0 and have no logarithm. A
         // count of 5 is also far from the mean of 611.5, but this message must come before the
         // Poisson one.
         gm(p).Readings[3].Count = 5;
       },
       "GM counter lab, table row 3: the count is no more than the background"},
      {"expected count 950", [](Practical& p) { p.Table->Expected[0][1] = Expect{.Number = 950}; },
       "GM counter lab, table row 1: the stored reading gives a count of 949.000, which the table "
       "would mark wrong"},
      {"expected corrected 949",
       [](Practical& p) { p.Table->Expected[0][2] = Expect{.Number = 949}; },
       "GM counter lab, table row 1: the stored reading gives a corrected count of 944.000, which "
       "the table would mark wrong"},
      {"expected corrected 944 at tolerance 0",
       [](Practical& p) { p.Table->Columns[2].Tolerance = 0; }, ""},
      {"expected ln 6.86", [](Practical& p) { p.Table->Expected[0][3] = Expect{.Number = 6.862}; },
       "GM counter lab, table row 1: the stored reading gives ln C = 6.850, which the table would "
       "mark wrong"},
      {"expected text not looked at",
       [](Practical& p) { p.Table->Expected[0][2] = Expect{.Text = {"about 944"}}; }, ""},
  };
  expectLabCases("gm_counter", cases);
}

TEST(GMCounterLab, PoissonBand) {
  // Makes an edit for a given count. The inner lambda takes n by value because it runs after this
  // call has returned.
  auto count = [](std::int64_t n) {
    return [n](Practical& p) {
      gm(p).Readings[1].Count = n;
      // A different count changes the corrected count and its logarithm, so the stored expected
      // cells cannot stay.
      p.Table->Expected.Reset();
    };
  };
  auto bg = [](std::int64_t n) {
    return [n](Practical& p) {
      gm(p).Readings[0].Count = n;
      // Step 1 asks for the background count, so its answer follows the new value.
      p.Steps[0].Answer = static_cast<double>(n);
      p.Table->Expected.Reset();
    };
  };
  const std::string off = "GM counter lab, reading 2: a count of ";
  // The band is 4√N + 1 either side of the mean. About 949.4 it takes in 826 to 1073. About 5.0
  // the half-width is 9.94, so counts from 0 to 14 pass and 15 is the first refused.
  const LabCase cases[] = {
      {"826", count(826), ""},
      {"1073", count(1073), ""},
      {"825", count(825),
       off + "825 is not a plausible Poisson count about a mean of 949.4 (within 4√N)"},
      {"1074", count(1074),
       off + "1074 is not a plausible Poisson count about a mean of 949.4 (within 4√N)"},
      {"background 0", bg(0), ""},
      {"background 14", bg(14), ""},
      {"background 15", bg(15),
       "GM counter lab, reading 1: a count of 15 is not a plausible Poisson count about a mean of "
       "5.0 (within 4√N)"},
  };
  expectLabCases("gm_counter", cases);
}

// Counts drawn as the bench draws them pass nearly always; counts about a
// mean 30 % too high are nearly always caught.
TEST(GMCounterLab, SeededPoissonCounts) {
  struct Mean {
    const char* name;
    // Index of the reading whose count is drawn. Index 4 exists only once the absorption set-up
    // has added a fifth reading.
    std::size_t reading;
    std::function<void(Practical&)> setup;
  };
  const Mean means[] = {
      // The background at 5 a minute over the scaler's shortest time, 10 s.
      {"background 0.83", 0,
       [](Practical& p) {
         gm(p).BackgroundPerMin = 5;
         p.Table->Expected.Reset();
       }},
      {"949.4", 1, [](Practical& p) { p.Table->Expected.Reset(); }},
      {"300 s absorption", 4,
       [](Practical& p) {
         absorption(p);
         GMReading r;
         // Points at the second step, which is pushed a few lines below; without it the reading
         // would name a step that is not there.
         r.Step = 1;
         r.Seconds = 300;
         r.AlMm = 2;
         gm(p).Readings.push_back(r);
         Step s = p.Steps[0];
         s.Prompt = "Count for 300 s behind 2 mm of aluminium";
         p.Steps.push_back(s);
       }},
  };
  const std::uint64_t seeds[] = {1, 20261215, 0x9e3779b97f4a7c15ULL};
  for (const Mean& m : means) {
    for (std::uint64_t seed : seeds) {
      Practical p = labFixture("gm_counter");
      // The set-up must run before the references below are taken, since it may add a reading and
      // so move the list's storage.
      m.setup(p);
      const GMCounterLab& lab = gm(p);
      const GMReading& target = lab.Readings[m.reading];
      const double mu = GMExpected(lab, condition(lab, target));
      // The means the test expects, worked from the settings.
      if (m.reading == 0) {
        EXPECT_NEAR(mu, 5.0 / 6, 1e-12);
      }
      if (m.reading == 4) {
        // 100 counts a second for 300 s is 30000, cut by e^(−0.5 × 2), and the background adds 30
        // a minute for 5 minutes. The mean is about 11186.
        EXPECT_NEAR(mu, 30000 * std::exp(-1.0) + 150, 1e-6);
      }
      // One generator serves both calls of refused, so the second carries on from where the first
      // stopped. The generator's sequence is fixed by the standard but the Poisson distribution's
      // algorithm is not, so the same seeds can give other counts with another standard library.
      std::mt19937_64 rng(seed);
      const int draws = 1000;
      // Draws 1000 counts about the given mean and returns how many are refused as implausible.
      // The lab's settings stay the same, so drawing about 1.3 mu imitates a bench that counts too
      // fast.
      auto refused = [&](double mean) {
        std::poisson_distribution<std::int64_t> poisson(mean);
        int n = 0;
        for (int i = 0; i < draws; ++i) {
          Practical q = p;
          const std::int64_t c = poisson(rng);
          gm(q).Readings[m.reading].Count = c;
          if (gm(q).Readings[m.reading].Step) {
            // A reading that belongs to a step must agree with the step's answer, so the answer
            // follows the draw.
            q.Steps[static_cast<std::size_t>(*gm(q).Readings[m.reading].Step)].Answer =
                static_cast<double>(c);
          }
          // Only the Poisson message is counted; a refusal for another reason would not add to n.
          if (labOutcome(q).find("plausible Poisson") != std::string::npos) ++n;
        }
        return n;
      };
      // About a mean of 0.83 the band ends at 5.5, so only a draw of 6 or more is refused, roughly
      // once in 4000. One refusal in 1000 is allowed for such a tail.
      EXPECT_LE(refused(mu), 1) << m.name << " seed " << seed;
      // The second test needs a large mean. 30 % on 949.4 is 285 counts, well past the band's 124,
      // but 30 % on 0.83 is a quarter of a count and cannot be told apart.
      if (mu > 100) {
        EXPECT_GE(refused(1.3 * mu), 990) << m.name << " seed " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace velkora::labs
