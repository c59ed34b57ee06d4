/*
 * Checks the prism and block labs in two ways. Tables of cases change a working lab in one or two
 * places and name the exact problem that validation must report, with empty text where it must
 * pass; where a case has two faults, the text shows which check comes first. The geometry
 * functions are held against worked figures and against rays traced here independently from
 * Snell's law and from drawn coordinates. The block tests start from the same prism fixture, which
 * makeBlock turns into a semicircular lab. The last tests cover the wording of prismHeld and the
 * JSON form of the record.
 */
#include "labs/prism.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// Built from the library's π rather than shared with the code under test, so a wrong factor there
// would show up here.
constexpr double kDeg = std::numbers::pi / 180;

// The fixture: an equilateral prism of index 1.5 and 6 cm faces; incidence
// in column 0 (40, 30, 50), emergence in 1 and deviation in 2 (tolerance
// 0.5 each; expecting 58.47 and 38.47, 77.1 and 47.1, and 37.21).
PrismLab& prism(Practical& p) {
  return *p.Lab->Prism;
}
// Needs the triangle settings to be present, so it must not be called after they are reset, as
// makeBlock does.
PrismTriangleLab& triangle(Practical& p) {
  return *p.Lab->Prism->Triangle;
}

// Replaces the rows with given incidences and empty learner's cells. The expected grid is dropped
// because its numbers belong to the fixture's own rows and would be marked wrong against the new
// angles.
void rowsOfI(Practical& p, const std::vector<std::string>& is) {
  p.Table->Rows = List<List<std::string>>::Empty();
  for (const std::string& i : is) p.Table->Rows.push_back(List<std::string>{i, "", ""});
  p.Table->Expected.Reset();
}

// The problems are written out in full, so a change of wording in the validator has to be made
// here as well.
const char* const kIndex = "a prism lab's refractive index must be 1.3 to 1.9";
const char* const kTriangleOnly =
    "a triangular prism lab carries its triangle settings and no others";
const char* const kBlockOnly =
    "a semicircular block lab carries its semicircle settings and no others";
const char* const kShape = "a prism lab's shape must be triangle or semicircle";

// Rows are counted from 1 in the messages, though the cases index them from 0: a change to Rows[1]
// is reported as row 2.
std::string incidence(int row) {
  return "prism lab, table row " + std::to_string(row) +
         ": the angle of incidence must be given, from 20° to 80°";
}

std::string noRay(int row, const std::string& angle) {
  return "prism lab, table row " + std::to_string(row) + ": at " + angle +
         "° the ray leaves face AC too close along it to be marked with pins, or not at all";
}

// The textbook's prism, worked in the test: Snell's law at AB, r₁ + r₂ = A,
// Snell's law at AC.
struct Traced {
  // When this is false, e is a placeholder 0 and must not be read; r1 and r2 hold real values
  // either way.
  bool emerges;
  double r1, r2, e;
};
Traced trace(double n, double i) {
  const double r1 = std::asin(std::sin(i * kDeg) / n) / kDeg;
  const double r2 = 60 - r1;
  const double s = n * std::sin(r2 * kDeg);
  // The same boundary as PrismEmergence: a ray grazing the face counts as not emerging. The two
  // must agree, or the comparison of has_value with emerges would fail at s = 1.
  if (s >= 1) return {false, r1, r2, 0};
  return {true, r1, r2, std::asin(s) / kDeg};
}

// The order under test is index, then shape, then which settings are present, then the settings
// themselves. Cases with two faults pin that order down.
TEST(PrismLab, ShapeAndIndex) {
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"index 1.29", [](Practical& p) { prism(p).RefractiveIndex = 1.29; }, kIndex},
      {"index 1.91", [](Practical& p) { prism(p).RefractiveIndex = 1.91; }, kIndex},
      {"index NaN",
       [](Practical& p) { prism(p).RefractiveIndex = std::numeric_limits<double>::quiet_NaN(); },
       kIndex},
      {"index before the shape",
       [](Practical& p) {
         // Both the index and the shape are wrong here, and the index is the one reported.
         prism(p).RefractiveIndex = 2;
         prism(p).Shape = "cube";
       },
       kIndex},
      {"shape Triangle", [](Practical& p) { prism(p).Shape = "Triangle"; }, kShape},
      {"shape empty", [](Practical& p) { prism(p).Shape = ""; }, kShape},
      {"triangle without its settings", [](Practical& p) { prism(p).Triangle.reset(); },
       kTriangleOnly},
      {"a valid triangle with semicircle set",
       [](Practical& p) { prism(p).Semicircle = PrismBlockLab{.RadiusCm = 5, .AirColumn = 1}; },
       kTriangleOnly},
      {"the shape's member before its own checks",
       [](Practical& p) {
         // A side of 100 cm would fail too, but the stray semicircle settings must be reported
         // before the triangle's own checks run.
         prism(p).Semicircle = PrismBlockLab{};
         triangle(p).SideCm = 100;
       },
       kTriangleOnly},
      {"semicircle with only triangle settings",
       [](Practical& p) { prism(p).Shape = "semicircle"; }, kBlockOnly},
      {"semicircle with both",
       [](Practical& p) {
         // The semicircle settings are valid by themselves; the triangle settings left over from
         // the fixture are what makes this fail.
         prism(p).Shape = "semicircle";
         prism(p).Semicircle = PrismBlockLab{.RadiusCm = 5, .AirColumn = 1};
       },
       kBlockOnly},
  };
  expectLabCases("prism", cases);
}

TEST(PrismLab, TriangleSettingsAndColumns) {
  // Both ends of the side's range are tried from outside, and 4 itself must pass since the range
  // includes its limits.
  const LabCase cases[] = {
      {"side 4", [](Practical& p) { triangle(p).SideCm = 4; }, ""},
      {"side 3.9", [](Practical& p) { triangle(p).SideCm = 3.9; },
       "a prism lab's faces must be 4 to 8 cm long"},
      {"side 8.1", [](Practical& p) { triangle(p).SideCm = 8.1; },
       "a prism lab's faces must be 4 to 8 cm long"},
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a prism lab needs the practical's table: its readings are recorded in it"},
      {"deviation in the emergence column", [](Practical& p) { triangle(p).DeviationColumn = 1; },
       "a prism lab's columns must be different columns of the table (0 to 2)"},
      {"column 3", [](Practical& p) { triangle(p).EmergenceColumn = 3; },
       "a prism lab's columns must be different columns of the table (0 to 2)"},
      {"deviation column text before a bad row",
       [](Practical& p) {
         // An incidence of 10° is out of range as well, so the expected text shows that column
         // kinds are checked before any row is read.
         p.Table->Columns[2].Kind = "text";
         p.Table->Rows[0][0] = "10";
       },
       "a prism lab's angle columns hold numbers"},
  };
  expectLabCases("prism", cases);
}

// Rows are checked in turn and the first fault stops the check, so a case that spoils row 2 or 3
// relies on the fixture's earlier rows being right.
TEST(PrismLab, TriangleRows) {
  const LabCase cases[] = {
      {"19.9", [](Practical& p) { p.Table->Rows[1][0] = "19.9"; }, incidence(2)},
      {"80.1", [](Practical& p) { p.Table->Rows[2][0] = "80.1"; }, incidence(3)},
      {"empty", [](Practical& p) { p.Table->Rows[0][0] = ""; }, incidence(1)},
      {"a word", [](Practical& p) { p.Table->Rows[0][0] = "forty"; }, incidence(1)},
      {"80 passes", [](Practical& p) { rowsOfI(p, {"80"}); }, ""},
      {"40° with its unit", [](Practical& p) { rowsOfI(p, {"40°"}); }, ""},
      // From 20° to 27° the ray is totally reflected at AC.
      {"20 passes the incidence check",
       [](Practical& p) {
         // The 40° row passes, which shows that the problem names the failing row. At 20° the
         // incidence is within range, and the ray itself is what fails.
         rowsOfI(p, {"40", "20"});
       },
       noRay(2, "20")},
      {"24.5", [](Practical& p) { rowsOfI(p, {"24.5"}); }, noRay(1, "24.5")},
      {"27", [](Practical& p) { rowsOfI(p, {"27"}); }, noRay(1, "27")},
      {"28 gives 87.49", [](Practical& p) { rowsOfI(p, {"28"}); }, noRay(1, "28")},
      {"29 gives 80.72", [](Practical& p) { rowsOfI(p, {"29"}); }, ""},
      {"emergence filled", [](Practical& p) { p.Table->Rows[0][1] = "58.5"; },
       "prism lab, table row 1: the angles measured from the pins are the learner's, so their "
       "cells must be empty"},
      {"deviation a blank", [](Practical& p) { p.Table->Rows[1][2] = " "; },
       "prism lab, table row 2: the angles measured from the pins are the learner's, so their "
       "cells must be empty"},
      {"58.4 at tolerance 0",
       [](Practical& p) {
         // The computed angle is 58.47, so with no tolerance 58.4 disagrees. The message rounds to
         // one decimal and shows 58.5.
         p.Table->Columns[1].Tolerance = 0;
         p.Table->Expected[0][1] = Expect{.Number = 58.4};
       },
       "prism lab, table row 1: the angle of emergence is 58.5°, which the table would mark "
       "wrong"},
      {"58.4 at tolerance 0.1",
       [](Practical& p) {
         // The same expected number now passes, since it is only 0.07 away from 58.47.
         p.Table->Columns[1].Tolerance = 0.1;
         p.Table->Expected[0][1] = Expect{.Number = 58.4};
       },
       ""},
      {"deviation 37.9 against 38.47",
       [](Practical& p) { p.Table->Expected[0][2] = Expect{.Number = 37.9}; },
       "prism lab, table row 1: the deviation is 38.5°, which the table would mark wrong"},
      {"emergence before deviation",
       [](Practical& p) {
         // Both expected numbers are wrong by about 7°, and the emergence is reported because it
         // is compared first.
         p.Table->Expected[1][1] = Expect{.Number = 70};
         p.Table->Expected[1][2] = Expect{.Number = 40};
       },
       "prism lab, table row 2: the angle of emergence is 77.1°, which the table would mark "
       "wrong"},
      // Order within a row: the given angle, the ray, the learner's cells.
      {"no ray and a filled cell",
       [](Practical& p) {
         // At 25° no ray leaves AC, and that outranks the learner's cell being filled.
         rowsOfI(p, {"25"});
         p.Table->Rows[0][1] = "x";
       },
       noRay(1, "25")},
      {"bad incidence and a filled cell",
       [](Practical& p) {
         // 85° is out of range, so the filled cell beside it is never reached.
         p.Table->Rows[0][0] = "85";
         p.Table->Rows[0][1] = "x";
       },
       incidence(1)},
      {"a filled cell before a wrong expected one in the row after",
       [](Practical& p) {
         // All of row 1 is checked before row 2, so the filled cell wins over the wrong number
         // below it.
         p.Table->Rows[0][2] = "38";
         p.Table->Expected[1][1] = Expect{.Number = 10};
       },
       "prism lab, table row 1: the angles measured from the pins are the learner's, so their "
       "cells must be empty"},
  };
  expectLabCases("prism", cases);
}

// Figures at index 1.5, rounded to two decimals; the margin of 0.005 is half a unit in the last of
// them.
TEST(PrismLab, WorkedValues) {
  const double n = 1.5;
  auto e40 = PrismEmergence(n, 40);
  ASSERT_TRUE(e40);
  EXPECT_NEAR(*e40, 58.47, 0.005);
  EXPECT_NEAR(40 + *e40 - 60, 38.47, 0.005);
  EXPECT_NEAR(PrismExitAlong(n, 40), 0.55, 0.005);
  auto e30 = PrismEmergence(n, 30);
  ASSERT_TRUE(e30);
  EXPECT_NEAR(*e30, 77.10, 0.005);
  // 48.6° lies close to the incidence of least deviation, asin(0.75) = 48.59°, so the deviation
  // here is near its lowest value.
  auto e486 = PrismEmergence(n, 48.6);
  ASSERT_TRUE(e486);
  EXPECT_NEAR(48.6 + *e486 - 60, 37.18, 0.005);
  auto e28 = PrismEmergence(n, 28);
  ASSERT_TRUE(e28);
  EXPECT_NEAR(*e28, 87.49, 0.005);
  // Steps of 0.5 are exact in binary, so the loop does reach 27.
  for (double i = 20; i <= 27; i += 0.5) EXPECT_FALSE(PrismEmergence(n, i)) << i;
}

// Snell's law at both faces, as the test traces the ray itself.
TEST(PrismLab, SnellAtBothFaces) {
  for (double n : {1.3, 1.5, 1.62, 1.9}) {
    // At n = 1.3 the ray emerges over most of this range, while a high index reflects more of it,
    // so both outcomes get compared.
    for (double i = 20; i <= 80; i += 2.5) {
      const Traced t = trace(n, i);
      const std::optional<double> e = PrismEmergence(n, i);
      // This has to be an ASSERT: the lines below read e and t.e, which mean something only when
      // both sides agree that the ray emerges.
      ASSERT_EQ(e.has_value(), t.emerges) << n << " " << i;
      EXPECT_NEAR(RefractionAngle(n, i), t.r1, 1e-12);
      EXPECT_NEAR(std::sin(i * kDeg), n * std::sin(RefractionAngle(n, i) * kDeg), 1e-12);
      if (!e) continue;
      // The margin is wider than for the sines because asin grows ever steeper towards 1, which
      // magnifies rounding when the ray leaves close to the face.
      EXPECT_NEAR(*e, t.e, 1e-9) << n << " " << i;
      EXPECT_NEAR(std::sin(*e * kDeg), n * std::sin(t.r2 * kDeg), 1e-12) << n << " " << i;
    }
  }
}

// Sweeping i finds the least deviation where the textbook puts it:
// D = 2 asin(n ÷ 2) − 60 at i = asin(n ÷ 2), the ray passing symmetrically.
TEST(PrismLab, LeastDeviation) {
  for (double n : {1.4, 1.5, 1.6}) {
    // Larger than any deviation possible here, so the first emerging ray replaces it.
    double least = 1e9;
    double at = 0;
    // Counting in whole steps and multiplying keeps rounding from building up over 60000
    // additions; i runs from 20 to 80.
    for (int k = 0; k <= 60000; ++k) {
      const double i = 20 + k * 0.001;
      const std::optional<double> e = PrismEmergence(n, i);
      // Incidences with no emerging ray have no deviation and take no part in the search.
      if (!e) continue;
      const double d = i + *e - 60;
      if (d < least) {
        least = d;
        at = i;
      }
    }
    // In the symmetric passage r1 = r2 = 30°, so sin i = n × sin 30° = n ÷ 2. At n = 1.5 that
    // gives 48.59° and a least deviation of 37.18°.
    const double symmetric = std::asin(n / 2) / kDeg;
    EXPECT_NEAR(least, 2 * symmetric - 60, 1e-6) << n;
    // The position gets a wider margin than the value: the curve is flat at its lowest point, so a
    // small error in i hardly changes the deviation.
    EXPECT_NEAR(at, symmetric, 0.01) << n;
    EXPECT_NEAR(PrismExitAlong(n, symmetric), 0.5, 1e-12) << n;
  }
}

// The exit point against a ray traced through a drawn prism: B at (0, 0),
// C at (1, 0), A at (½, √3/2); the ray enters at the middle of AB, bends to
// r₁ from the inward normal of AB, and crosses AC at a fraction t from A.
TEST(PrismLab, ExitAlongATracedRay) {
  // The height of a triangle of side 1, about 0.866, which also fixes the y of A.
  const double h = std::sqrt(3.0) / 2;
  const double ax = 0.5, ay = h, cx = 1, cy = 0;
  // The middle of AB, halfway between (0, 0) and (0.5, h).
  const double mx = 0.25, my = h / 2;
  for (double n : {1.3, 1.5, 1.9}) {
    for (double i = 20; i <= 80; i += 5) {
      const double r1 = std::asin(std::sin(i * kDeg) / n);
      // The inward normal of AB points 30° below the base's direction; the
      // ray turns from it toward the base by r₁.
      const double dx = std::cos(r1 - 30 * kDeg);
      // At r1 = 30° the direction is (1, 0), parallel to the base, which is the symmetric passage.
      const double dy = std::sin(r1 - 30 * kDeg);
      // m + s·d = a + t·(c − a), solved for t by Cramer's rule.
      const double ex = cx - ax, ey = cy - ay;
      // The unknowns are s and t in s·d − t·e = a − m, so the matrix has columns d and −e. At r1 =
      // 30° det is 0.866 and t comes to 0.433 ÷ 0.866 = 0.5.
      const double det = dx * (-ey) - dy * (-ex);
      const double t = (dx * (ay - my) - dy * (ax - mx)) / det;
      EXPECT_NEAR(PrismExitAlong(n, i), t, 1e-12) << n << " " << i;
      // Snell at AC from the drawing: the angle between the ray and AC's
      // normal is 60° − r₁.
      const double nx = -ey, ny = ex;  // AC's outward normal, unnormalised
      // d already has length 1, being a cosine and a sine of one angle, so only the normal's
      // length is divided out.
      const double cosAngle = (dx * nx + dy * ny) / std::hypot(nx, ny);
      // acos gives no sign, but none is lost: r1 stays below 50° for these inputs, so 60° − r1 is
      // positive.
      EXPECT_NEAR(std::acos(cosAngle) / kDeg, 60 - r1 / kDeg, 1e-9) << n << " " << i;
    }
  }
  // Passing symmetrically (r₁ = 30°) the ray crosses AC at its middle.
  EXPECT_NEAR(PrismExitAlong(1.5, std::asin(0.75) / kDeg), 0.5, 1e-12);
  // Every ray the bench marks with pins (20° to 80°, emerging at most 85°)
  // leaves AC between a third and seven tenths of the way along, so the
  // bench's 0.1 to 0.9 rule holds with room to spare.
  for (int hundredths = 130; hundredths <= 190; ++hundredths) {
    // Dividing a whole number gives each index afresh, so 1.90 is included without drift.
    const double n = hundredths / 100.0;
    for (double i = 20; i <= 80; i += 0.25) {
      const std::optional<double> e = PrismEmergence(n, i);
      // The same limit as the validator's, so the sweep covers just the rays that its other rule
      // would see.
      if (!e || *e > 85) continue;
      const double x = PrismExitAlong(n, i);
      EXPECT_TRUE(x > 0.3 && x < 0.7) << n << " " << i << " " << x;
    }
  }
}

// The semicircular block: a block of index 1.5 and 5 cm radius; glass angle
// in column 0, air angle in column 1 (tolerance 0.5 each). Rows: 30° in the
// glass (48.59 in the air), the critical angle's row (41.81), 41° (79.77).
void makeBlock(Practical& p) {
  // Turns the prism fixture into a valid block lab, ready for a case to spoil.
  PrismLab& s = prism(p);
  s.Shape = "semicircle";
  // Validation refuses a semicircle that still carries triangle settings, so these have to go.
  s.Triangle.reset();
  s.Semicircle = PrismBlockLab{.RadiusCm = 5, .GlassColumn = 0, .AirColumn = 1};
  p.Table->Columns = List<Column>{Column{.Heading = "in the glass", .Unit = "°", .Tolerance = 0.5},
                                  Column{.Heading = "in the air", .Unit = "°", .Tolerance = 0.5}};
  p.Table->Rows = List<List<std::string>>{{"30", ""}, {"", "90"}, {"41", ""}};
  // Each row expects one number, in the cell left for the learner; the given cell has no entry.
  p.Table->Expected = List<List<std::optional<Expect>>>{
      {std::nullopt, Expect{.Number = 48.59}},
      {Expect{.Number = 41.81}, std::nullopt},
      {std::nullopt, Expect{.Number = 79.77}},
  };
}

// Puts the lab's name and the row, counted from 1, before the problem.
std::string blockCase(int row, const std::string& problem) {
  return "semicircular block lab, table row " + std::to_string(row) + ": " + problem;
}

const char* const kEither =
    "give either the angle in the glass (the angle in the air is the learner's) or 90 in the air "
    "(the critical angle is the learner's)";

const char* const kFromTheNormal =
    "the angle in the glass is taken from the normal, so it must be below 90°";

// A ray that leaves too near the face and one that does not leave at all share this sentence, so
// 41.8° and 42° are both checked with it.
std::string leaves(int row, const std::string& g) {
  return blockCase(row, "at " + g +
                            "° in the glass the ray leaves within 10° of the face, or not at all; "
                            "only the critical angle's row asks for that");
}

TEST(PrismLab, SemicircularBlock) {
  // Wraps a change so that makeBlock runs first. The change is captured by value because the
  // returned function is called later, after with has returned.
  auto with = [](std::function<void(Practical&)> change) {
    return [change](Practical& p) {
      makeBlock(p);
      // An empty function, made from nullptr, leaves the block as it is, which is the passing
      // case.
      if (change) change(p);
    };
  };
  // Sizes and columns come first, then the rows. 41.8° leaves at 88.85°, past the 80° limit, while
  // 42° gives 1.5 × sin 42° = 1.004 and does not leave. At 181° and 359° the sine is negative, so
  // without the limit of 90° they would pass the check of the ray.
  const LabCase cases[] = {
      {"block", with(nullptr), ""},
      {"radius 7", with([](Practical& p) { prism(p).Semicircle->RadiusCm = 7; }), ""},
      {"radius 2.9", with([](Practical& p) { prism(p).Semicircle->RadiusCm = 2.9; }),
       "a semicircular block's radius must be 3 to 7 cm"},
      {"radius 7.1", with([](Practical& p) { prism(p).Semicircle->RadiusCm = 7.1; }),
       "a semicircular block's radius must be 3 to 7 cm"},
      {"same columns", with([](Practical& p) { prism(p).Semicircle->AirColumn = 0; }),
       "a semicircular block lab's columns must be different columns of the table (0 to 1)"},
      {"air column text", with([](Practical& p) { p.Table->Columns[1].Kind = "text"; }),
       "a semicircular block lab's angle columns hold numbers"},
      {"41.8 within 10° of the face", with([](Practical& p) { p.Table->Rows[2][0] = "41.8"; }),
       leaves(3, "41.8")},
      {"42 does not leave", with([](Practical& p) { p.Table->Rows[0][0] = "42"; }),
       leaves(1, "42")},
      {"glass 0", with([](Practical& p) { p.Table->Rows[0][0] = "0"; }),
       blockCase(1, "the angle in the glass must be a number of degrees")},
      {"glass a word", with([](Practical& p) { p.Table->Rows[2][0] = "steep"; }),
       blockCase(3, "the angle in the glass must be a number of degrees")},
      {"glass -10", with([](Practical& p) { p.Table->Rows[0][0] = "-10"; }),
       blockCase(1, "the angle in the glass must be a number of degrees")},
      // An angle from the normal lies below 90°; 89.9 passes that and goes on to
      // the check of the ray leaving the glass.
      {"glass 89.9", with([](Practical& p) { p.Table->Rows[2][0] = "89.9"; }), leaves(3, "89.9")},
      {"glass 90", with([](Practical& p) { p.Table->Rows[2][0] = "90"; }),
       blockCase(3, kFromTheNormal)},
      {"glass 181", with([](Practical& p) { p.Table->Rows[0][0] = "181"; }),
       blockCase(1, kFromTheNormal)},
      {"glass 359", with([](Practical& p) { p.Table->Rows[0][0] = "359°"; }),
       blockCase(1, kFromTheNormal)},
      {"air 89.9 in the critical row", with([](Practical& p) { p.Table->Rows[1][1] = "89.9"; }),
       blockCase(2, "the critical angle's row gives the angle in the air as 90")},
      {"air a word in the critical row", with([](Practical& p) { p.Table->Rows[1][1] = "right"; }),
       blockCase(2, "the critical angle's row gives the angle in the air as 90")},
      {"air 90° with its unit", with([](Practical& p) { p.Table->Rows[1][1] = "90°"; }), ""},
      {"both filled", with([](Practical& p) { p.Table->Rows[0][1] = "48.6"; }),
       blockCase(1, kEither)},
      {"neither filled", with([](Practical& p) { p.Table->Rows[2][0] = ""; }),
       blockCase(3, kEither)},
      {"a blank counts as filled", with([](Practical& p) { p.Table->Rows[1][0] = " "; }),
       blockCase(2, kEither)},
      {"two critical rows", with([](Practical& p) {
         // The expected entry moves to the glass column along with the empty cell. A table may
         // hold more than one critical row, and 41.8 is within 0.5 of 41.81.
         p.Table->Rows[0] = List<std::string>{"", "90"};
         p.Table->Expected[0] = List<std::optional<Expect>>{Expect{.Number = 41.8}, std::nullopt};
       }),
       ""},
      {"a wrong critical angle", with([](Practical& p) {
         // The critical angle is 41.81, so with no tolerance 41.7 must be refused.
         p.Table->Columns[0].Tolerance = 0;
         p.Table->Expected[1][0] = Expect{.Number = 41.7};
       }),
       blockCase(2, "the critical angle is 41.8°, which the table would mark wrong")},
      {"a wrong angle in the air",
       with([](Practical& p) { p.Table->Expected[0][1] = Expect{.Number = 47.5}; }),
       blockCase(1, "the angle in the air is 48.6°, which the table would mark wrong")},
      {"no expected grid", with([](Practical& p) { p.Table->Expected.Reset(); }), ""},
  };
  expectLabCases("prism", cases);
}

// Fixes the two outcomes either side of the critical angle at index 1.5: 41.8° still leaves, at
// 88.85°, and 42° does not.
TEST(PrismLab, BlockGeometry) {
  EXPECT_NEAR(CriticalAngle(1.5), 41.81, 0.005);
  auto a30 = AirAngle(1.5, 30);
  ASSERT_TRUE(a30);
  EXPECT_NEAR(*a30, 48.59, 0.005);
  auto a41 = AirAngle(1.5, 41);
  ASSERT_TRUE(a41);
  EXPECT_NEAR(*a41, 79.77, 0.005);
  auto a418 = AirAngle(1.5, 41.8);
  ASSERT_TRUE(a418);
  EXPECT_NEAR(*a418, 88.85, 0.005);
  EXPECT_FALSE(AirAngle(1.5, 42));
  for (double n : {1.3, 1.5, 1.9}) {
    // n sin c = 1 at the critical angle.
    EXPECT_NEAR(n * std::sin(CriticalAngle(n) * kDeg), 1, 1e-12) << n;
    // sin a = n sin g for every ray that leaves.
    for (double g = 1; g < 60; g += 1) {
      // The critical angles are about 50.3°, 41.8° and 31.8° for these indices, so the range up to
      // 59° holds rays of both kinds for each of them.
      const std::optional<double> a = AirAngle(n, g);
      // The limit includes 1, as in AirAngle; PrismEmergence leaves it out.
      const bool leaves = n * std::sin(g * kDeg) <= 1;
      ASSERT_EQ(a.has_value(), leaves) << n << " " << g;
      if (a) EXPECT_NEAR(std::sin(*a * kDeg), n * std::sin(g * kDeg), 1e-12) << n << " " << g;
    }
  }
  // At exactly s = 1 the ray still leaves, along the face.
  EXPECT_EQ(AirAngle(1, 90), 90);
}

// Calls prismHeld directly, so that the message and the cases it lets through are tested apart
// from any lab's rules.
TEST(PrismLab, HeldPrintsTheRowAndValueInOnePass) {
  Practical p = labFixture("prism");
  // With no tolerance, 60.04 fails against the fixture's 58.47, while 58.47 itself must pass
  // below.
  p.Table->Columns[1].Tolerance = 0;
  const ObservationTable& t = *p.Table;
  // The pattern is a format; the row and the value are its arguments.
  auto r = prismHeld(t, 0, 1, "row %d, value %.1f°", 60.04);
  // error() is read next, so the test must stop here if the call passed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "row 1, value 60.0°, which the table would mark wrong");
  EXPECT_TRUE(prismHeld(t, 0, 1, "row %d, value %.1f°", 58.47));
  EXPECT_TRUE(prismHeld(t, 0, 0, "row %d, value %.1f°", 1));  // a null entry
  EXPECT_TRUE(prismHeld(t, 9, 1, "row %d, value %.1f°", 1));  // outside the grid
  // With the whole grid gone there is nothing to disagree with, so even a value of 1 passes.
  p.Table->Expected.Reset();
  EXPECT_TRUE(prismHeld(*p.Table, 0, 1, "row %d, value %.1f°", 1));
}

// Pins the field names and their order for both shapes. The settings of the shape not in use must
// be left out altogether.
TEST(PrismLab, RecordJSON) {
  Practical p = labFixture("prism");
  // The text is compared from the prism member to the end of the lab, so the three closing braces
  // end the triangle, the prism and the lab.
  EXPECT_EQ(ToJSON(*p.Lab).substr(ToJSON(*p.Lab).find("\"prism\":")),
            R"("prism":{"shape":"triangle","refractive_index":1.5,"triangle":{"side_cm":6,)"
            R"("incidence_column":0,"emergence_column":1,"deviation_column":2}}})");
  makeBlock(p);
  EXPECT_EQ(ToJSON(*p.Lab).substr(ToJSON(*p.Lab).find("\"prism\":")),
            R"("prism":{"shape":"semicircle","refractive_index":1.5,"semicircle":{"radius_cm":5,)"
            R"("glass_column":0,"air_column":1}}})");
  // Reading the text back must give an equal lab, which includes the triangle settings still being
  // absent.
  auto back = FromJSON<Lab>(ToJSON(*p.Lab));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *p.Lab);
}

}  // namespace
}  // namespace velkora::labs
