#include "labs/hooke.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: k 20 N m⁻¹, g 10, zero 5 cm, limit 1 N, yield 2 cm per N²,
// 50 g slotted masses; masses 0, 50, 100, 150, 0 in column 0 and the
// pointer readings in column 1 (tolerance 0.1), expected 5, 7.5, 10, 13, 5.5.
HookeLab& hooke(Practical& p) {
  return *p.Lab->Hooke;
}
ObservationTable& table(Practical& p) {
  return *p.Table;
}

// Sets the masses, one row each, with empty readings and no expected values.
void masses(Practical& p, const std::vector<std::string>& grams) {
  table(p).Rows.Reset();
  table(p).Expected.Reset();
  for (const auto& g : grams) table(p).Rows.push_back({g, ""});
}

std::string wholeMasses(int row, int step) {
  return "Hooke's law lab, table row " + std::to_string(row) +
         ": the mass must be given, as a whole number of " + std::to_string(step) + " g masses";
}
std::string order(int row) {
  return "Hooke's law lab, table row " + std::to_string(row) +
         ": the masses must be in the order they are hung, smallest first; only a last row may "
         "return to 0";
}

TEST(HookeLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("hooke")), "");
}

TEST(HookeLab, StretchPastTheLimit) {
  // k 20, g 10, limit 1 N, yield 2: 100 g stretches 5 cm; 150 g stretches
  // 7.5 cm elastically and 2 × 0.5² = 0.5 cm for good; back at 0 the 0.5 cm stays.
  EXPECT_NEAR(HookeExtension(20, 10, 1, 2, 100, 100), 5, 1e-12);
  EXPECT_NEAR(HookeExtension(20, 10, 1, 2, 150, 150), 8, 1e-12);
  EXPECT_NEAR(HookeExtension(20, 10, 1, 2, 0, 150), 0.5, 1e-12);
  // The permanent stretch follows the largest load, not the one on the hanger.
  EXPECT_NEAR(HookeExtension(20, 10, 1, 2, 100, 150), 5.5, 1e-12);
}

TEST(HookeLab, BelowTheLimitTheStretchIsMgOverK) {
  struct Spring {
    double k, g, limit, grams;
  };
  const Spring springs[] = {{5, 9.81, 20, 500},
                            {20, 10, 1, 100},
                            {200, 9.5, 20, 2000},
                            {37.5, 9.8, 2, 150},
                            {12, 9.6, 0.5, 50}};
  for (const Spring& s : springs) {
    // Hooke's law: x = F / k, in cm.
    const double x = 100 * (s.grams / 1000) * s.g / s.k;
    EXPECT_NEAR(HookeExtension(s.k, s.g, s.limit, 3, s.grams, s.grams), x, 1e-9 * x) << s.k;
    // A smaller mass after it, still short of the limit, leaves no stretch behind.
    EXPECT_NEAR(HookeExtension(s.k, s.g, s.limit, 3, 0, s.grams), 0, 1e-12) << s.k;
  }
}

TEST(HookeLab, Settings) {
  const LabCase cases[] = {
      {"k 4.9", [](Practical& p) { hooke(p).SpringConstant = 4.9; },
       "a Hooke's law lab's force constant must be 5 to 200 N m⁻¹"},
      {"k 200.1", [](Practical& p) { hooke(p).SpringConstant = 200.1; },
       "a Hooke's law lab's force constant must be 5 to 200 N m⁻¹"},
      {"k before g",
       [](Practical& p) {
         hooke(p).SpringConstant = 0;
         hooke(p).G = 0;
       },
       "a Hooke's law lab's force constant must be 5 to 200 N m⁻¹"},
      {"g 9.4", [](Practical& p) { hooke(p).G = 9.4; },
       "a Hooke's law lab's g must be 9.5 to 10 m s⁻²"},
      {"g 10.1", [](Practical& p) { hooke(p).G = 10.1; },
       "a Hooke's law lab's g must be 9.5 to 10 m s⁻²"},
      {"zero -0.1", [](Practical& p) { hooke(p).ZeroCm = -0.1; },
       "a Hooke's law lab's pointer must start between 0 and 30 cm on the rule"},
      {"zero 30.1", [](Practical& p) { hooke(p).ZeroCm = 30.1; },
       "a Hooke's law lab's pointer must start between 0 and 30 cm on the rule"},
      {"limit 0.4", [](Practical& p) { hooke(p).LimitN = 0.4; },
       "a Hooke's law lab's elastic limit must be 0.5 to 20 N, and its yield 0.1 to 10 cm per N²"},
      {"yield 10.5", [](Practical& p) { hooke(p).YieldCmPerN2 = 10.5; },
       "a Hooke's law lab's elastic limit must be 0.5 to 20 N, and its yield 0.1 to 10 cm per N²"},
      {"yield 0.05", [](Practical& p) { hooke(p).YieldCmPerN2 = 0.05; },
       "a Hooke's law lab's elastic limit must be 0.5 to 20 N, and its yield 0.1 to 10 cm per N²"},
      {"slotted 9 g", [](Practical& p) { hooke(p).StepG = 9; },
       "a Hooke's law lab's slotted masses must be 10 to 100 g each"},
      {"slotted 101 g", [](Practical& p) { hooke(p).StepG = 101; },
       "a Hooke's law lab's slotted masses must be 10 to 100 g each"},
  };
  expectLabCases("hooke", cases);
}

TEST(HookeLab, TableAndColumns) {
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a Hooke's law lab needs the practical's table: its readings are recorded in it"},
      {"one column twice", [](Practical& p) { hooke(p).ReadingColumn = 0; },
       "a Hooke's law lab's columns must be different columns of the table (0 to 1)"},
      {"column 2", [](Practical& p) { hooke(p).MassColumn = 2; },
       "a Hooke's law lab's columns must be different columns of the table (0 to 1)"},
      {"reading in a text column",
       [](Practical& p) {
         table(p).Columns[1].Kind = "text";
         table(p).Columns[1].Match = "exact";
       },
       "a Hooke's law lab's mass and reading columns hold numbers"},
  };
  expectLabCases("hooke", cases);
}

TEST(HookeLab, Masses) {
  const LabCase cases[] = {
      {"0, 50, 100, 150, 0",
       [](Practical& p) {
         masses(p, {"0", "50", "100", "150", "0"});
       },
       ""},
      {"0, 100, 50",
       [](Practical& p) {
         masses(p, {"0", "100", "50"});
       },
       order(3)},
      {"0, 150, 0, 100",
       [](Practical& p) {
         masses(p, {"0", "150", "0", "100"});
       },
       order(3)},
      {"100, 100",
       [](Practical& p) {
         masses(p, {"100", "100"});
       },
       ""},
      {"75", [](Practical& p) { masses(p, {"75"}); }, wholeMasses(1, 50)},
      {"-50", [](Practical& p) { masses(p, {"-50"}); }, wholeMasses(1, 50)},
      {"blank",
       [](Practical& p) {
         masses(p, {"0", ""});
       },
       wholeMasses(2, 50)},
      {"words", [](Practical& p) { masses(p, {"fifty"}); }, wholeMasses(1, 50)},
      {"50 g with its unit", [](Practical& p) { masses(p, {"50 g"}); }, ""},
      {"75 with 25 g masses",
       [](Practical& p) {
         hooke(p).StepG = 25;
         masses(p, {"75"});
       },
       ""},
      // The order check comes after the mass is read: a bad mass in a row
      // that is also out of order gets the mass's sentence.
      {"a later 75 out of order",
       [](Practical& p) {
         masses(p, {"100", "75"});
       },
       wholeMasses(2, 50)},
  };
  expectLabCases("hooke", cases);
}

TEST(HookeLab, PointerOnTheRule) {
  // k 10, g 10, limit 5 N: 460 g stretches 46 cm from a zero of 4 cm, just
  // onto the end of the rule (in floats 50.00000000000001).
  auto endOfRule = [](double zero) {
    return [zero](Practical& p) {
      hooke(p).SpringConstant = 10;
      hooke(p).ZeroCm = zero;
      hooke(p).LimitN = 5;
      hooke(p).StepG = 10;
      masses(p, {"460"});
    };
  };
  const LabCase cases[] = {
      {"exactly 50 cm", endOfRule(4), ""},
      {"50.05 cm", endOfRule(4.05),
       "Hooke's law lab, table row 1: the pointer would be at 50.1 cm, off the end of the "
       "half-metre rule"},
      // The permanent stretch counts: 300 g puts the pointer at
      // 30 + 15 + 2 × 2² = 53 cm, where 15 cm alone would stay on the rule.
      {"past the end with the permanent stretch",
       [](Practical& p) {
         hooke(p).ZeroCm = 30;
         masses(p, {"0", "300"});
       },
       "Hooke's law lab, table row 2: the pointer would be at 53.0 cm, off the end of the "
       "half-metre rule"},
      // A pointer off the rule is found before the reading cell is looked at.
      {"off the rule and a filled reading",
       [](Practical& p) {
         hooke(p).ZeroCm = 30;
         masses(p, {"300"});
         table(p).Rows[0][1] = "53";
       },
       "Hooke's law lab, table row 1: the pointer would be at 53.0 cm, off the end of the "
       "half-metre rule"},
  };
  expectLabCases("hooke", cases);
}

TEST(HookeLab, ReadingsAndExpected) {
  const LabCase cases[] = {
      {"a reading filled in", [](Practical& p) { table(p).Rows[2][1] = "10"; },
       "Hooke's law lab, table row 3: the pointer reading is the learner's, so its cell must be "
       "empty"},
      {"a blank reading", [](Practical& p) { table(p).Rows[0][1] = " "; },
       "Hooke's law lab, table row 1: the pointer reading is the learner's, so its cell must be "
       "empty"},
      {"13.1 for 13", [](Practical& p) { table(p).Expected[3][1]->Number = 13.1; }, ""},
      {"13.2 for 13", [](Practical& p) { table(p).Expected[3][1]->Number = 13.2; },
       "Hooke's law lab, table row 4: the pointer reads 13.00 cm, which the table would mark "
       "wrong"},
      // Without the permanent stretch the last row would read 5.
      {"5 for the last row", [](Practical& p) { table(p).Expected[4][1]->Number = 5; },
       "Hooke's law lab, table row 5: the pointer reads 5.50 cm, which the table would mark "
       "wrong"},
      {"a null entry", [](Practical& p) { table(p).Expected[3][1].reset(); }, ""},
  };
  expectLabCases("hooke", cases);
}

TEST(HookeLab, JSONWritesEveryKeyInOrder) {
  const Lab lab{.Kind = "hooke", .Hooke = HookeLab{.SpringConstant = 20, .G = 9.81}};
  const std::string text = ToJSON(lab);
  EXPECT_EQ(text,
            R"({"kind":"hooke","hooke":{"mass_column":0,"reading_column":0,"spring_constant":20,)"
            R"("g":9.81,"zero_cm":0,"limit_n":0,"yield_cm_per_n2":0,"step_g":0}})");
  EXPECT_EQ(FromJSON<Lab>(text), lab);
}

}  // namespace
}  // namespace velkora::labs
