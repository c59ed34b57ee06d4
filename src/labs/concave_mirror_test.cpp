/*
 * Checks the concave mirror's image formula, its sway limit, its validation and its JSON form. The
 * validation tests edit a valid fixture and name the message that must come back, with an empty
 * one for a lab that is accepted. Many cases sit just inside or just outside a limit, and some
 * break two rules at once to fix the order of the checks. A case that wants one particular check
 * to decide has to satisfy the ones before it, which is why several change the mirror's width or
 * the eye as well as u.
 */
#include "labs/concave_mirror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "labs/lab_fixture.h"
#include "labs/lens.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: f = 10 cm, 8 cm across, pole at 0 and eye at 100 on a 100 cm
// rule; u in column 0 (25, 20, 15), v in column 1 (tolerance 0.01, expecting
// 16.67, 20 and 30).
MirrorLab& mirror(Practical& p) {
  // Gives a reference, so edits reach the lab under test; the practical must hold a mirror lab.
  return *p.Lab->Mirror;
}

// Replaces the table's rows with one per u, v left to the learner and not checked.
void rowsOfU(Practical& p, const std::vector<std::string>& us) {
  p.Table->Rows = List<List<std::string>>::Empty();
  for (const std::string& u : us) p.Table->Rows.push_back(List<std::string>{u, ""});
  // The fixture's expected values belong to its own three rows, so they would not fit the new
  // ones.
  p.Table->Expected.Reset();
}

const char* const kFocal = "a concave mirror lab's focal length must be 8 to 25 cm";
const char* const kAperture = "a concave mirror lab's mirror must be 4 to 12 cm across";
// One message serves the pole, the rule's length and the eye, so a case using it does not tell
// which of the three failed.
const char* const kRule =
    "a concave mirror lab's pole stands at 0 to 20 cm on a rule 100 to 200 cm long, and the eye "
    "at least 50 cm from it on the rule";
const char* const kNumbers = "a concave mirror lab's u and v columns hold numbers";

// The row counts from 1, and the limit is text with one decimal, as the message prints it: "11.0"
// for f = 10.
std::string tooNear(int row, const char* nearest) {
  return "concave mirror lab, table row " + std::to_string(row) +
         ": u must be given and at least 1.1 f (" + nearest +
         " cm), or the image is not a real one in front of the mirror";
}

std::string slides(int row) {
  return "concave mirror lab, table row " + std::to_string(row) +
         ": the image slides off the mirror before the head has moved 2 cm, so no parallax "
         "cannot be tested";
}

TEST(MirrorLab, Settings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The values just outside a limit differ from it by 0.1, 0.5 or 1, and 12 cm across shows that
  // the limit itself is allowed. On the 99 cm rule the fixture's eye at 100 is off the end too,
  // with the same message.
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"focal 7.9", [](Practical& p) { mirror(p).FocalCm = 7.9; }, kFocal},
      {"focal 25.1", [](Practical& p) { mirror(p).FocalCm = 25.1; }, kFocal},
      {"aperture 3.9", [](Practical& p) { mirror(p).ApertureCm = 3.9; }, kAperture},
      {"aperture 12.1", [](Practical& p) { mirror(p).ApertureCm = 12.1; }, kAperture},
      {"aperture 12", [](Practical& p) { mirror(p).ApertureCm = 12; }, ""},
      {"pole -0.5", [](Practical& p) { mirror(p).PoleCm = -0.5; }, kRule},
      {"pole 20.5", [](Practical& p) { mirror(p).PoleCm = 20.5; }, kRule},
      {"bench 99", [](Practical& p) { mirror(p).BenchCm = 99; }, kRule},
      {"bench 201", [](Practical& p) { mirror(p).BenchCm = 201; }, kRule},
      {"eye 49.9 from the pole", [](Practical& p) { mirror(p).EyeCm = 49.9; }, kRule},
      {"eye 59.9 from a pole at 10",
       [](Practical& p) {
         // The eye is past 50 on the rule but only 49.9 cm from the pole, so this fails only if
         // the pole's place is taken into account.
         mirror(p).PoleCm = 10;
         mirror(p).EyeCm = 59.9;
       },
       kRule},
      {"eye beyond the end of the rule", [](Practical& p) { mirror(p).EyeCm = 100.5; }, kRule},
      {"eye NaN", [nan](Practical& p) { mirror(p).EyeCm = nan; }, kRule},
      // An eye exactly 50 cm from the pole is accepted: the rows are then
      // held against D − 25 = 25 cm, and the third (v = 30) is too near it.
      {"eye exactly 50 from the pole",
       [](Practical& p) {
         // Row 1 has u = 25, right at the limit, and passes, so row 3 is the first to fail.
         mirror(p).PoleCm = 10;
         mirror(p).EyeCm = 60;
       },
       "concave mirror lab, table row 3: a pin or the image would be 30.0 cm from the pole, too "
       "near the eye to be seen sharply"},
      {"focal before the rule",
       [](Practical& p) {
         // The eye is wrong too, so the message shows that the focal length is checked first.
         mirror(p).FocalCm = 30;
         mirror(p).EyeCm = 20;
       },
       kFocal},
  };
  expectLabCases("concave_mirror", cases);
}

TEST(MirrorLab, TableAndColumns) {
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a concave mirror lab needs the practical's table: its readings are recorded in it"},
      {"same column", [](Practical& p) { mirror(p).UColumn = 1; },
       "a concave mirror lab's columns must be different columns of the table (0 to 1)"},
      {"column -1", [](Practical& p) { mirror(p).VColumn = -1; },
       "a concave mirror lab's columns must be different columns of the table (0 to 1)"},
      {"v column text before a bad row",
       [](Practical& p) {
         // The empty u in row 1 would fail as well; the kind of the columns must be settled before
         // any row is read.
         p.Table->Columns[1].Kind = "text";
         p.Table->Rows[0][0] = "";
       },
       kNumbers},
      {"u column text", [](Practical& p) { p.Table->Columns[0].Kind = "text"; }, kNumbers},
  };
  expectLabCases("concave_mirror", cases);
}

TEST(MirrorLab, Rows) {
  // With f = 10, v is 10 u ÷ (u − 10). The image may coincide with O, at u = 20, or keep 2.5 cm
  // away from it: 21.3 gives a gap of 2.45 and fails, 21.5 gives 2.80 and passes. The eye at 100
  // sets a limit of 75 cm for pin and image alike: u = 11 fails by its image at 110, u = 80 by the
  // pin itself.
  const LabCase cases[] = {
      {"u 20, v 20 at O", [](Practical& p) { rowsOfU(p, {"20"}); }, ""},
      {"u 21, v 19.09",
       [](Practical& p) {
         // The first row is good, so the message must name row 2: v = 210 ÷ 11 = 19.09, 1.91 cm
         // from O.
         rowsOfU(p, {"25", "21"});
       },
       "concave mirror lab, table row 2: the image falls 1.91 cm from O, where the search pin's "
       "stand cannot go"},
      {"u 25, v 16.67", [](Practical& p) { rowsOfU(p, {"25"}); }, ""},
      {"image 0.04 cm from O passes", [](Practical& p) { rowsOfU(p, {"20.02"}); }, ""},
      {"image 0.08 cm from O", [](Practical& p) { rowsOfU(p, {"20.04"}); },
       "concave mirror lab, table row 1: the image falls 0.08 cm from O, where the search pin's "
       "stand cannot go"},
      {"image 2.45 cm from O", [](Practical& p) { rowsOfU(p, {"21.3"}); },
       "concave mirror lab, table row 1: the image falls 2.45 cm from O, where the search pin's "
       "stand cannot go"},
      {"image 2.80 cm from O passes", [](Practical& p) { rowsOfU(p, {"21.5"}); }, ""},
      {"u 10.9", [](Practical& p) { p.Table->Rows[1][0] = "10.9"; }, tooNear(2, "11.0")},
      {"u empty", [](Practical& p) { p.Table->Rows[0][0] = ""; }, tooNear(1, "11.0")},
      {"u a word", [](Practical& p) { p.Table->Rows[2][0] = "far"; }, tooNear(3, "11.0")},
      {"u 11 is 1.1 f, v 110 too near the eye", [](Practical& p) { rowsOfU(p, {"11"}); },
       "concave mirror lab, table row 1: a pin or the image would be 110.0 cm from the pole, too "
       "near the eye to be seen sharply"},
      {"object too near the eye", [](Practical& p) { rowsOfU(p, {"80"}); },
       "concave mirror lab, table row 1: a pin or the image would be 80.0 cm from the pole, too "
       "near the eye to be seen sharply"},
      {"object at D − 25", [](Practical& p) { rowsOfU(p, {"75"}); }, ""},
      // f = 20, eye 100 from the pole, u = 30: v = 60 within D − 25 = 75.
      {"4 cm mirror sways 1.33 cm",
       [](Practical& p) {
         // The sway is (100 − 60) × 2 ÷ 60 = 1.33 cm, under the 2 cm needed.
         mirror(p).FocalCm = 20;
         mirror(p).ApertureCm = 4;
         rowsOfU(p, {"30"});
       },
       slides(1)},
      {"12 cm mirror sways 4 cm",
       [](Practical& p) {
         // Three times the width gives three times the sway: 40 × 6 ÷ 60 = 4 cm.
         mirror(p).FocalCm = 20;
         mirror(p).ApertureCm = 12;
         rowsOfU(p, {"30"});
       },
       ""},
  };
  expectLabCases("concave_mirror", cases);
}

TEST(MirrorLab, LearnerAndExpectedCells) {
  // Even the right value in the learner's cell is refused. An expected value may be null, and then
  // there is nothing to compare with the image distance.
  const LabCase cases[] = {
      {"v filled with the right value", [](Practical& p) { p.Table->Rows[1][1] = "20"; },
       "concave mirror lab, table row 2: the image distance is the learner's reading, so its cell "
       "must be empty"},
      {"16.6 against 16.67 at 0.01",
       [](Practical& p) { p.Table->Expected[0][1] = Expect{.Number = 16.6}; },
       "concave mirror lab, table row 1: the image forms 16.67 cm from the pole, which the table "
       "would mark wrong"},
      {"16.6 at 0.1",
       [](Practical& p) {
         // The tolerance is a plain difference: 16.67 − 16.6 is about 0.07, too much for 0.01 and
         // within 0.1.
         p.Table->Columns[1].Tolerance = 0.1;
         p.Table->Expected[0][1] = Expect{.Number = 16.6};
       },
       ""},
      {"expected null", [](Practical& p) { p.Table->Expected[2][1] = std::nullopt; }, ""},
      // Order within a row: the O rule before the sway, the sway before the
      // learner's cell.
      {"O rule before a filled v",
       [](Practical& p) {
         rowsOfU(p, {"21"});
         // Has to follow rowsOfU, which replaces the rows and would wipe the filled cell.
         p.Table->Rows[0][1] = "19";
       },
       "concave mirror lab, table row 1: the image falls 1.91 cm from O, where the search pin's "
       "stand cannot go"},
      {"sway before a filled v",
       [](Practical& p) {
         // The 1.33 cm sway again, now with v filled in, so two checks could speak and the sway
         // must win.
         mirror(p).FocalCm = 20;
         mirror(p).ApertureCm = 4;
         rowsOfU(p, {"30"});
         p.Table->Rows[0][1] = "60";
       },
       slides(1)},
      {"too near the eye before a filled v",
       [](Practical& p) {
         // The pin at 80 is past the 75 cm limit, and the filled cell must not be reported
         // instead.
         rowsOfU(p, {"80"});
         p.Table->Rows[0][1] = "11.4";
       },
       "concave mirror lab, table row 1: a pin or the image would be 80.0 cm from the pole, too "
       "near the eye to be seen sharply"},
  };
  expectLabCases("concave_mirror", cases);
}

// Worked-out values that land on a limit must not fall past it by a float's
// last bit.
TEST(MirrorLab, LimitsHoldTheirOwnValues) {
  const LabCase cases[] = {
      // 1.1 × 12 is 13.200000000000001: u = 13.2 passes the 1.1 f check
      // and is stopped only by the sway (v = 132 on a 160 cm eye line).
      {"12 cm mirror, u 13.2",
       [](Practical& p) {
         // The eye line allows images up to 135 cm, so v = 132 passes that check too; the sway is
         // 28 × 6 ÷ 132 = 1.27 cm.
         mirror(p).FocalCm = 12;
         mirror(p).ApertureCm = 12;
         mirror(p).EyeCm = 160;
         mirror(p).BenchCm = 200;
         rowsOfU(p, {"13.2"});
       },
       slides(1)},
      {"10 cm mirror, v 72.5 at D − 25",
       [](Practical& p) {
         // v = 116 ÷ 1.6 = 72.5, exactly 97.5 − 25. The mirror has to be 12 cm across: it sways 25
         // × 6 ÷ 72.5 = 2.07 cm, while the fixture's 8 cm would give only 1.38 and fail.
         mirror(p).ApertureCm = 12;
         mirror(p).EyeCm = 97.5;
         rowsOfU(p, {"11.6"});
       },
       ""},
      {"10 cm mirror, v 72.5 a millimetre past D − 25",
       [](Practical& p) {
         // The limit is now 72.4, so the slack that lets equal values pass must be far smaller
         // than a millimetre.
         mirror(p).ApertureCm = 12;
         mirror(p).EyeCm = 97.4;
         rowsOfU(p, {"11.6"});
       },
       "concave mirror lab, table row 1: a pin or the image would be 72.5 cm from the pole, too "
       "near the eye to be seen sharply"},
      {"8 cm mirror sways exactly 2 cm",
       [](Practical& p) {
         // v = 9.6 × 8 ÷ 1.6 = 48, so the eye is as far from the image as the image from the pole,
         // and the sway equals the half width of 2 cm.
         mirror(p).FocalCm = 8;
         mirror(p).ApertureCm = 4;
         mirror(p).EyeCm = 96;
         rowsOfU(p, {"9.6"});
       },
       ""},
      {"8 cm mirror with the eye a millimetre nearer",
       [](Practical& p) {
         // 47.9 × 2 ÷ 48 = 1.996 cm, just short, though the message still speaks of 2 cm.
         mirror(p).FocalCm = 8;
         mirror(p).ApertureCm = 4;
         mirror(p).EyeCm = 95.9;
         rowsOfU(p, {"9.6"});
       },
       slides(1)},
  };
  expectLabCases("concave_mirror", cases);
}

TEST(MirrorLab, MirrorFormulaAndSway) {
  const double f = 10;
  // The range runs from 1.1 f, the nearest u that validation allows, to 75, the farthest with the
  // eye at 100.
  for (double u : {11.0, 12.5, 15.0, 20.0, 25.0, 40.0, 75.0}) {
    const double v = MirrorImage(u, f);
    EXPECT_NEAR(1 / u + 1 / v, 1 / f, 1e-15) << u;
    // Compared exactly and not within a tolerance: mirror and lens must go through the same
    // arithmetic.
    EXPECT_EQ(v, LensImage(u, f)) << u;
  }
  // At u = 2 f the image must land on the object with no rounding at all.
  EXPECT_EQ(MirrorImage(20, 10), 20);
  EXPECT_NEAR(MirrorImage(21, 10), 19.0909, 1e-4);
  // Similar triangles: the ray from the eye's sideways place through the
  // image meets the mirror at its rim when the eye has moved
  // (D − v) ÷ v times the rim's half width.
  EXPECT_NEAR(MirrorSwayLimit(100, 60, 4), 40.0 / 60 * 2, 1e-15);
  EXPECT_NEAR(MirrorSwayLimit(100, 60, 12), 4, 1e-15);
  EXPECT_NEAR(MirrorSwayLimit(96, 48, 4), 2, 1e-15);
}

TEST(MirrorLab, RecordJSON) {
  Practical p = labFixture("concave_mirror");
  // The whole text is compared, so a renamed key, a changed order or a zero left out, such as
  // u_column or pole_cm, makes this fail.
  EXPECT_EQ(
      ToJSON(*p.Lab),
      R"({"kind":"concave_mirror","title":"Concave mirror","intro":"Move the search pin )"
      R"(until it shows no parallax with the image of the object pin.",)"
      R"("concave_mirror":{"u_column":0,"v_column":1,"focal_cm":10,"aperture_cm":8,"pole_cm":0,)"
      R"("eye_cm":100,"bench_cm":100}})");
  auto back = FromJSON<Lab>(ToJSON(*p.Lab));
  // Stops the test here if parsing failed, because the next line reads the parsed value.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *p.Lab);
}

}  // namespace
}  // namespace velkora::labs
