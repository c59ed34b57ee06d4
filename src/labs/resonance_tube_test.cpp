/*
 * Tests the resonance tube bench in two ways: its formulas against worked lengths and widths, and
 * its validation against a good fixture with a setting or two changed. A case edits the practical
 * through a small lambda and gives the exact text it must be refused with, an empty text meaning
 * that it is accepted. Some cases break two things at once, which pins the order of the checks.
 * The last two tests write the lab as JSON, where a step index of 0 has to survive and absent
 * steps have to stay out.
 */
#include "labs/resonance_tube.h"

#include <gtest/gtest.h>

#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: 20 °C, a tube 3 cm across and 100 cm long standing in water
// at the 5 cm mark, q 30; forks of 512 and 256 Hz in column 0, the first
// resonance in column 1 (tolerance 0.5), 15.85 expected for 512 Hz. Step 1
// asks for the temperature (20 °C), step 2 for the 512 Hz fork's second
// resonance (49.3 cm, tolerance 0.5).
ResonanceLab& tube(Practical& p) {
  // Nothing tests for a resonance part before the dereference, so call this only on a practical
  // made from that fixture.
  return *p.Lab->Resonance;
}
ObservationTable& table(Practical& p) {
  // Cannot be used once a case has reset p.Table.
  return *p.Table;
}

// One fork in the table, with no expected value.
void fork(Practical& p, std::string hz) {
  // The fixture's rows go, so the new fork is row 1 in the message that follows. Its expected
  // values must go too: 15.85 cm was set for 512 Hz and would be wrong for 1000 Hz, which
  // resonates at 7.675 cm.
  table(p).Rows.Reset();
  table(p).Expected.Reset();
  table(p).Rows.push_back({std::move(hz), ""});
}

// Expected when the step index is absent, negative or past the last step.
const char* const kTemperatureStep =
    "a resonance tube lab's temperature_step must name the step that asks for the room "
    "temperature";
// Expected when the index does find a step, but one without a numeric answer in exactly this unit.
const char* const kTemperatureUnit =
    "a resonance tube lab's temperature step must ask for a number in °C";

TEST(ResonanceLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("resonance_tube")), "");
}

TEST(ResonanceLab, BenchValues) {
  // The lengths are odd quarters of a wavelength less the end correction, the last argument being
  // the number of quarters. For 512 Hz, 34300 / (4 × 512) = 16.748 cm, less 0.9 gives 15.848;
  // three quarters give 50.244 − 0.9 = 49.344.
  const double v = SoundSpeed(20);
  const double e = EndCorrection(3);
  EXPECT_NEAR(v, 343, 1e-12);
  EXPECT_NEAR(e, 0.9, 1e-12);
  EXPECT_NEAR(ResonanceLength(v, 512, e, 1), 15.848, 5e-4);
  EXPECT_NEAR(ResonanceLength(v, 512, e, 3), 49.344, 5e-4);
  EXPECT_NEAR(ResonanceLength(v, 256, e, 1), 32.596, 5e-4);
  EXPECT_NEAR(ResonanceLength(v, 100, e, 1), 84.85, 5e-4);
  EXPECT_NEAR(ResonanceLength(v, 1000, e, 1), 7.675, 5e-4);
  // These widths equal a quarter wavelength divided by q: 16.748 / 40 = 0.419 and 16.748 / 30 =
  // 0.558 cm. A higher fork or a higher q makes the resonance narrower and harder to find.
  EXPECT_NEAR(ResonanceWidth(v, 512, 40), 0.419, 5e-4);
  EXPECT_NEAR(ResonanceWidth(v, 512, 30), 0.558, 5e-4);
  EXPECT_NEAR(ResonanceWidth(v, 1000, 30), 0.286, 5e-4);
  // Five centimetres of the tube are not available for air, so 80 cm gives 75, and the fixture's
  // 100 cm tube reaches 95.
  EXPECT_EQ(longest(ResonanceLab{.TubeCm = 80}), 75);
}

TEST(ResonanceLab, ResonancesAreHalfAWavelengthApart) {
  // From one resonance to the next is λ/2 = v / 2f, and the end correction
  // drops out.
  for (double room : {15.0, 20.0, 31.5, 40.0}) {
    for (double f : {100.0, 256.0, 288.0, 320.0, 384.0, 426.7, 480.0, 512.0, 1000.0}) {
      const double v = SoundSpeed(room);
      const double e = EndCorrection(4.2);
      // With the worked values above this is 49.344 − 15.848 = 33.496 cm, the same as 34300 /
      // 1024.
      const double gap = ResonanceLength(v, f, e, 3) - ResonanceLength(v, f, e, 1);
      EXPECT_NEAR(gap, 100 * v / (2 * f), 1e-9) << room << " °C, " << f << " Hz";
      // The first resonance is a quarter wavelength less the end correction.
      EXPECT_NEAR(ResonanceLength(v, f, e, 1) + e, 100 * v / f / 4, 1e-9);
    }
  }
}

TEST(ResonanceLab, Settings) {
  // The refused numbers lie just past a limit, so a limit that shifts a little shows up. The top
  // of the tube is the water mark plus the 95 cm that can stand above the water: 5 + 95 = 100 is
  // accepted, 6 + 95 = 101 is not.
  const LabCase cases[] = {
      {"room 14.9", [](Practical& p) { tube(p).RoomC = 14.9; },
       "a resonance tube lab's room must be 15 to 40 °C"},
      {"room 40.1", [](Practical& p) { tube(p).RoomC = 40.1; },
       "a resonance tube lab's room must be 15 to 40 °C"},
      {"diameter 1.4", [](Practical& p) { tube(p).DiameterCm = 1.4; },
       "a resonance tube lab's tube must be 1.5 to 6 cm across and 30 to 120 cm long"},
      {"tube 121", [](Practical& p) { tube(p).TubeCm = 121; },
       "a resonance tube lab's tube must be 1.5 to 6 cm across and 30 to 120 cm long"},
      {"water mark 1.9", [](Practical& p) { tube(p).WaterMarkCm = 1.9; },
       "a resonance tube lab's water must stand at the 2 to 30 cm mark of the rule, the jar's rim "
       "0.5 to 2.5 cm above it"},
      {"rim 2.6", [](Practical& p) { tube(p).RimCm = 2.6; },
       "a resonance tube lab's water must stand at the 2 to 30 cm mark of the rule, the jar's rim "
       "0.5 to 2.5 cm above it"},
      {"q 9", [](Practical& p) { tube(p).Q = 9; },
       "a resonance tube lab's quality factor must be 10 to 100, and its forks fade over 2 to 20 "
       "s"},
      {"fade 21", [](Practical& p) { tube(p).FadeS = 21; },
       "a resonance tube lab's quality factor must be 10 to 100, and its forks fade over 2 to 20 "
       "s"},
      {"top at 101", [](Practical& p) { tube(p).WaterMarkCm = 6; },
       "a resonance tube lab's tube would stand up to the 101.0 cm mark, beyond the metre rule"},
      {"top at exactly 100", [](Practical& p) { tube(p).WaterMarkCm = 5; }, ""},
      {"top before the table",
       [](Practical& p) {
         // With both faults present the height is what gets reported, so it must be checked before
         // the table is looked for.
         tube(p).WaterMarkCm = 6;
         p.Table.reset();
       },
       "a resonance tube lab's tube would stand up to the 101.0 cm mark, beyond the metre rule"},
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a resonance tube lab needs the practical's table: its readings are recorded in it"},
      {"one column twice", [](Practical& p) { tube(p).LColumn = 0; },
       "a resonance tube lab's columns must be different columns of the table (0 to 1)"},
      {"length in a text column",
       [](Practical& p) {
         table(p).Columns[1].Kind = "text";
         table(p).Columns[1].Match = "exact";
       },
       "a resonance tube lab's frequency and length columns hold numbers"},
  };
  // Each case needs a fresh fixture: "no table" removes the table that the last case here
  // dereferences.
  expectLabCases("resonance_tube", cases);
}

TEST(ResonanceLab, Rows) {
  // Messages count rows from 1 while the edits index from 0, so Rows[1] is reported as row 2. The
  // limits of 100 and 1000 Hz are themselves allowed, as two of the accepted cases show.
  const LabCase cases[] = {
      {"99 Hz", [](Practical& p) { fork(p, "99"); },
       "resonance tube lab, table row 1: the fork's frequency must be given, 100 to 1000 Hz"},
      {"1001 Hz", [](Practical& p) { table(p).Rows[1][0] = "1001"; },
       "resonance tube lab, table row 2: the fork's frequency must be given, 100 to 1000 Hz"},
      {"no frequency", [](Practical& p) { table(p).Rows[1][0] = ""; },
       "resonance tube lab, table row 2: the fork's frequency must be given, 100 to 1000 Hz"},
      {"with its unit", [](Practical& p) { table(p).Rows[1][0] = "256 Hz"; }, ""},
      {"q 40: 512 Hz too sharp", [](Practical& p) { tube(p).Q = 40; },
       "resonance tube lab, table row 1: the resonance is only 0.42 cm wide, too sharp to find a "
       "millimetre at a time"},
      {"100 Hz in an 80 cm tube",
       [](Practical& p) {
         tube(p).TubeCm = 80;
         fork(p, "100");
       },
       "resonance tube lab, table row 1: the first resonance is at 84.8 cm, which the tube cannot "
       "reach with room either side (3 to 75 cm)"},
      {"100 Hz in a 95 cm tube",
       [](Practical& p) {
         // The tube reaches 90 cm, well over a centimetre past the resonance at 84.85 cm.
         tube(p).TubeCm = 95;
         fork(p, "100");
       },
       ""},
      // 84.85 cm is inside the 85 cm a 90 cm tube reaches, but without 1 cm to spare.
      {"100 Hz in a 90 cm tube",
       [](Practical& p) {
         // With the centimetre to spare the tube would have to reach 85.85 cm.
         tube(p).TubeCm = 90;
         fork(p, "100");
       },
       "resonance tube lab, table row 1: the first resonance is at 84.8 cm, which the tube cannot "
       "reach with room either side (3 to 85 cm)"},
      {"1000 Hz too sharp", [](Practical& p) { fork(p, "1000"); },
       "resonance tube lab, table row 1: the resonance is only 0.29 cm wide, too sharp to find a "
       "millimetre at a time"},
      {"1000 Hz with q 10",
       [](Practical& p) {
         // A third of the q makes the resonance three times as wide, 8.575 / 10 = 0.86 cm, so the
         // fork refused at q 30 is accepted here.
         tube(p).Q = 10;
         fork(p, "1000");
       },
       ""},
      {"a length filled in", [](Practical& p) { table(p).Rows[1][1] = "32.6"; },
       "resonance tube lab, table row 2: the length of the air column is the learner's reading, "
       "so its cell must be empty"},
      {"16.3 for 15.848", [](Practical& p) { table(p).Expected[0][1]->Number = 16.3; }, ""},
      {"16.4 for 15.848", [](Practical& p) { table(p).Expected[0][1]->Number = 16.4; },
       "resonance tube lab, table row 1: the bench resonates at 15.85 cm, which the table would "
       "mark wrong"},
      {"without the end correction, 16.75",
       [](Practical& p) { table(p).Expected[0][1]->Number = 16.75; },
       "resonance tube lab, table row 1: the bench resonates at 15.85 cm, which the table would "
       "mark wrong"},
  };
  // The expected length may be off by the column's tolerance of 0.5: 16.3 is 0.45 from 15.848 and
  // passes, 16.4 is 0.55 away and fails. Forgetting the end correction puts it 0.90 off, so that
  // mistake is caught.
  expectLabCases("resonance_tube", cases);
}

TEST(ResonanceLab, TemperatureStep) {
  // Step indices count from 0, so with two steps the index 2 is the first that finds none.
  const LabCase cases[] = {
      {"no temperature step", [](Practical& p) { tube(p).TemperatureStep.reset(); },
       kTemperatureStep},
      // The rows come first.
      {"no temperature step and a bad row",
       [](Practical& p) {
         tube(p).TemperatureStep.reset();
         table(p).Rows[1][1] = "x";
       },
       "resonance tube lab, table row 2: the length of the air column is the learner's reading, "
       "so its cell must be empty"},
      {"step 3 of 2", [](Practical& p) { tube(p).TemperatureStep = 2; }, kTemperatureStep},
      {"step -1", [](Practical& p) { tube(p).TemperatureStep = -1; }, kTemperatureStep},
      {"unit C", [](Practical& p) { p.Steps[0].Unit = "C"; }, kTemperatureUnit},
      {"unit ° C", [](Practical& p) { p.Steps[0].Unit = "° C"; }, kTemperatureUnit},
      {"a text step",
       [](Practical& p) {
         p.Steps[0].Kind = "text";
         p.Steps[0].Answer.reset();
         p.Steps[0].Accept = {"20"};
       },
       kTemperatureUnit},
      {"no answer", [](Practical& p) { p.Steps[0].Answer.reset(); }, kTemperatureUnit},
      {"the cm step named", [](Practical& p) { tube(p).TemperatureStep = 1; }, kTemperatureUnit},
      {"20.5 for 20", [](Practical& p) { p.Steps[0].Answer = 20.5; }, ""},
      {"21 for 20", [](Practical& p) { p.Steps[0].Answer = 21; },
       "the thermometer on this resonance tube bench shows 20.0 °C, which its step would mark "
       "wrong"},
      // The temperature step comes before the second resonance.
      {"wrong temperature and a second_step without second_hz",
       [](Practical& p) {
         // Clearing second_hz alone is refused too, as the next test shows, but here the
         // temperature's message has to win.
         p.Steps[0].Answer = 21;
         tube(p).SecondHz = 0;
       },
       "the thermometer on this resonance tube bench shows 20.0 °C, which its step would mark "
       "wrong"},
  };
  expectLabCases("resonance_tube", cases);
}

TEST(ResonanceLab, SecondResonance) {
  // A second_hz of 0 means no second fork, which is why 0 is reported as missing and 50 as out of
  // range. For 256 Hz the second resonance is at 3 × 33.496 − 0.9 = 99.6 cm, past the 95 cm this
  // tube reaches.
  const LabCase cases[] = {
      {"second_step without second_hz", [](Practical& p) { tube(p).SecondHz = 0; },
       "a resonance tube lab's second_step needs second_hz, the fork it is for"},
      {"neither",
       [](Practical& p) {
         // The second resonance is optional only as a pair: fork and step may both be absent, but
         // either one alone is refused.
         tube(p).SecondHz = 0;
         tube(p).SecondStep.reset();
       },
       ""},
      {"second_hz 50", [](Practical& p) { tube(p).SecondHz = 50; },
       "a resonance tube lab's second_hz must be a fork of 100 to 1000 Hz"},
      {"second_hz 1001", [](Practical& p) { tube(p).SecondHz = 1001; },
       "a resonance tube lab's second_hz must be a fork of 100 to 1000 Hz"},
      {"256 Hz out of reach", [](Practical& p) { tube(p).SecondHz = 256; },
       "the 256 Hz fork's second resonance is at 99.6 cm, beyond the reach of a 100 cm tube"},
      // The fork need not be one of the table's.
      {"a 480 Hz fork",
       [](Practical& p) {
         // The answer has to move with the fork: 3 × 34300 / (4 × 480) − 0.9 = 52.69 cm, far from
         // the fixture's 49.3.
         tube(p).SecondHz = 480;
         p.Steps[1].Answer = 52.7;
       },
       ""},
      {"no second step", [](Practical& p) { tube(p).SecondStep.reset(); },
       "a resonance tube lab's second_step must name the step that asks for the second resonance"},
      {"step 3 of 2", [](Practical& p) { tube(p).SecondStep = 2; },
       "a resonance tube lab's second_step must name the step that asks for the second resonance"},
      {"in mm", [](Practical& p) { p.Steps[1].Unit = "mm"; },
       "a resonance tube lab's second resonance step must ask for a number in cm"},
      {"the °C step named", [](Practical& p) { tube(p).SecondStep = 0; },
       "a resonance tube lab's second resonance step must ask for a number in cm"},
      {"49.8 for 49.344", [](Practical& p) { p.Steps[1].Answer = 49.8; }, ""},
      {"50 for 49.344", [](Practical& p) { p.Steps[1].Answer = 50; },
       "the 512 Hz fork's second resonance is at 49.34 cm on this bench, which its step would mark "
       "wrong"},
  };
  expectLabCases("resonance_tube", cases);
}

TEST(ResonanceLab, StepZeroIsWrittenAndReadBack) {
  Practical p = labFixture("resonance_tube");
  ASSERT_EQ(tube(p).TemperatureStep, 0);
  // Step 0 for the second resonance too, with the temperature in step 1.
  std::swap(p.Steps[0], p.Steps[1]);
  // The indices must follow the swap. Left at 0, the temperature index would find the step in cm
  // and the lab would be refused.
  tube(p).TemperatureStep = 1;
  tube(p).SecondStep = 0;
  ASSERT_EQ(labOutcome(p), "");

  // The text is searched as well as read back, because a writer and a reader that mishandle 0 in
  // matching ways could still return an equal practical.
  const std::string text = ToJSON(p);
  EXPECT_NE(text.find(R"("temperature_step":1)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("second_step":0)"), std::string::npos) << text;
  auto back = FromJSON<Practical>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  EXPECT_EQ(labOutcome(*back), "");

  // And the fixture's own step 0 for the temperature.
  Practical fixture = labFixture("resonance_tube");
  auto again = FromJSON<Practical>(ToJSON(fixture));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Lab->Resonance->TemperatureStep, 0);
  EXPECT_EQ(labOutcome(*again), "");
}

TEST(ResonanceLab, AbsentStepsAndNoSecondForkAreLeftOut) {
  const ResonanceLab lab{.RoomC = 20};
  const std::string text = ToJSON(Lab{.Kind = "resonance_tube", .Resonance = lab});
  EXPECT_EQ(text.find("temperature_step"), std::string::npos) << text;
  EXPECT_EQ(text.find("second_hz"), std::string::npos) << text;
  EXPECT_EQ(text.find("second_step"), std::string::npos) << text;
  // A zero column is written all the same, since 0 is the first column and not a missing one.
  EXPECT_NE(text.find(R"("f_column":0)"), std::string::npos) << text;
}

}  // namespace
}  // namespace velkora::labs
