/*
 * Tests the glass block validator with edited practicals, and the refraction and displacement
 * functions against rounded figures and against Snell's law worked afresh. Several cases plant two
 * faults at once to fix the order in which they are reported, since the validator stops at the
 * first. A last test writes the lab as JSON and reads it back.
 */
#include "labs/refraction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "labs/lab_fixture.h"
#include "labs/prism.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// Radians per degree: the bench's functions take and return degrees, while the standard
// trigonometric functions use radians.
constexpr double kDeg = std::numbers::pi / 180;

// The fixture: a block of index 1.5 and 6 cm wide; incidence in column 0
// (30, 45, 70), refraction in 1 (tolerance 0.5) and displacement in 2
// (tolerance 0.05), expecting 19.47 and 1.16, 28.13 and 1.97, 38.79 and 3.99.
RefractionLab& block(Practical& p) {
  return *p.Lab->Refraction;
}

// Takes the row as the message prints it, counted from 1, whereas the edits index Rows from 0.
std::string row(int r, const std::string& problem) {
  return "glass block lab, table row " + std::to_string(r) + ": " + problem;
}

const char* const kIncidence = "the angle of incidence must be given, from 20° to 70°";
const char* const kFilled =
    "what is measured from the pins is the learner's, so its cell must be empty";
const char* const kNumbers = "a glass block lab's angle and displacement columns hold numbers";

// A table without rows gets the same message as a missing one.
TEST(RefractionLab, SettingsAndColumns) {
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"index 1.29", [](Practical& p) { block(p).RefractiveIndex = 1.29; },
       "a glass block lab's refractive index must be 1.3 to 1.9"},
      {"index 1.91", [](Practical& p) { block(p).RefractiveIndex = 1.91; },
       "a glass block lab's refractive index must be 1.3 to 1.9"},
      {"width 3.9", [](Practical& p) { block(p).ThicknessCm = 3.9; },
       "a glass block lab's block must be 4 to 8 cm wide"},
      {"width 8.1", [](Practical& p) { block(p).ThicknessCm = 8.1; },
       "a glass block lab's block must be 4 to 8 cm wide"},
      {"index before width",
       [](Practical& p) {
         // Both settings are out of range, and the index must be the one reported.
         block(p).RefractiveIndex = 1;
         block(p).ThicknessCm = 1;
       },
       "a glass block lab's refractive index must be 1.3 to 1.9"},
      {"no rows", [](Practical& p) { p.Table->Rows = List<List<std::string>>::Empty(); },
       "a glass block lab needs the practical's table: its readings are recorded in it"},
      {"displacement in the incidence column",
       [](Practical& p) { block(p).DisplacementColumn = 0; },
       "a glass block lab's columns must be different columns of the table (0 to 2)"},
      {"displacement column text before a bad row",
       [](Practical& p) {
         // The bad column kind must win over the bad angle of 5°, because the columns are checked
         // before the first row is read.
         p.Table->Columns[2].Kind = "text";
         p.Table->Rows[0][0] = "5";
       },
       kNumbers},
      {"incidence column bit", [](Practical& p) { p.Table->Columns[0].Kind = "bit"; }, kNumbers},
  };
  expectLabCases("refraction", cases);
}

// Per row the order is incidence, then the refraction cell and its expected value, then the
// displacement cell and its expected value.
TEST(RefractionLab, Rows) {
  const LabCase cases[] = {
      {"20 passes, as 70 in the third row does",
       [](Practical& p) {
         p.Table->Rows[0][0] = "20";
         // The first row's expected 19.47° and 1.16 cm belong to 30° and would be wrong at 20°.
         p.Table->Expected.Reset();
       },
       ""},
      {"71", [](Practical& p) { p.Table->Rows[2][0] = "71"; }, row(3, kIncidence)},
      {"19.9", [](Practical& p) { p.Table->Rows[1][0] = "19.9"; }, row(2, kIncidence)},
      {"empty", [](Practical& p) { p.Table->Rows[0][0] = ""; }, row(1, kIncidence)},
      {"a word", [](Practical& p) { p.Table->Rows[0][0] = "steep"; }, row(1, kIncidence)},
      {"refraction filled", [](Practical& p) { p.Table->Rows[1][1] = "28"; }, row(2, kFilled)},
      {"displacement filled", [](Practical& p) { p.Table->Rows[1][2] = "2"; }, row(2, kFilled)},
      {"a filled refraction cell before a wrong displacement",
       [](Practical& p) {
         // Refraction's filled cell comes before displacement's wrong value, though both are in
         // row 1.
         p.Table->Rows[0][1] = "19.5";
         p.Table->Expected[0][2] = Expect{.Number = 2};
       },
       row(1, kFilled)},
      {"a wrong refraction before a filled displacement",
       [](Practical& p) {
         // The reverse of the case above: refraction's expected value is checked before the
         // displacement cell is tested for being empty.
         p.Table->Expected[0][1] = Expect{.Number = 21};
         p.Table->Rows[0][2] = "1.2";
       },
       row(1, "the angle of refraction is 19.5°, which the table would mark wrong")},
      {"a wrong displacement",
       [](Practical& p) { p.Table->Expected[2][2] = Expect{.Number = 3.9}; },
       row(3, "the lateral displacement is 3.99 cm, which the table would mark wrong")},
      {"displacement exactly the tolerance away",
       [](Practical& p) {
         p.Table->Columns[2].Tolerance = 0.1;
         // Worked from Snell's law here: 0.1 cm short of the bench's value.
         const double i = 70 * kDeg;
         const double r = std::asin(std::sin(i) / 1.5);
         const double d = 6 * std::cos(i) * (std::tan(i) - std::tan(r));
         // d is about 3.99, so the table expects about 3.89. The added 1e-12 leaves the gap a hair
         // under 0.1, so that rounding in either calculation does not tip it over the tolerance.
         p.Table->Expected[2][2] = Expect{.Number = d - 0.1 + 1e-12};
       },
       ""},
      {"bad incidence before a filled cell",
       [](Practical& p) {
         // The filled cell is not reached, as an incidence of 75° already fails the row.
         p.Table->Rows[0][0] = "75";
         p.Table->Rows[0][1] = "x";
       },
       row(1, kIncidence)},
  };
  expectLabCases("refraction", cases);
}

// The figures are given to two decimals, so 0.005 is half a unit in the last place.
TEST(RefractionLab, WorkedValues) {
  EXPECT_NEAR(RefractionAngle(1.5, 30), 19.47, 0.005);
  EXPECT_NEAR(LateralDisplacement(1.5, 6, 30), 1.16, 0.005);
  EXPECT_NEAR(RefractionAngle(1.5, 45), 28.13, 0.005);
  EXPECT_NEAR(LateralDisplacement(1.5, 6, 45), 1.97, 0.005);
  EXPECT_NEAR(RefractionAngle(1.5, 70), 38.79, 0.005);
  EXPECT_NEAR(LateralDisplacement(1.5, 6, 70), 3.99, 0.005);
}

// Snell's law, and the textbook's displacement t cos i (tan i − tan r): the
// emergent ray is parallel to the incident one, moved sideways.
TEST(RefractionLab, SnellAndDisplacement) {
  // The indices and widths include both ends of what a lab may set, as do the angles below.
  for (double n : {1.3, 1.5, 1.9}) {
    for (double t : {4.0, 6.0, 8.0}) {
      // 2.5 is exact in binary, so the sum lands on 70 and the last angle is included.
      for (double i = 20; i <= 70; i += 2.5) {
        const double r = RefractionAngle(n, i) * kDeg;
        EXPECT_NEAR(std::sin(i * kDeg), n * std::sin(r), 1e-12) << n << " " << i;
        const double textbook = t * std::cos(i * kDeg) * (std::tan(i * kDeg) - std::tan(r));
        EXPECT_NEAR(LateralDisplacement(n, t, i), textbook, 1e-12) << n << " " << t << " " << i;
      }
    }
  }
}

TEST(RefractionLab, RecordJSON) {
  Practical p = labFixture("refraction");
  const std::string written = ToJSON(*p.Lab);
  // Compares from the refraction key to the end of the text, so it fixes the field names, their
  // order and 6 being written without decimals. The two closing braces mean that refraction is the
  // last member written.
  EXPECT_EQ(written.substr(written.find("\"refraction\":")),
            R"("refraction":{"incidence_column":0,"refraction_column":1,)"
            R"("displacement_column":2,"refractive_index":1.5,"thickness_cm":6}})");
  auto back = FromJSON<Lab>(written);
  // Stops the test here if the text could not be read, before back is dereferenced.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *p.Lab);
}

}  // namespace
}  // namespace velkora::labs
