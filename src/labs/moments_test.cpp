/*
 * Tests the balance formula, the load lookup, the validation messages and the JSON form of the
 * moments lab. The validation tests are tables of cases: each names a change to the shared fixture
 * and the exact message expected from it. Because validate stops at its first failure, a case also
 * fixes the order of the checks whenever its change breaks more than one rule. Changes to a row go
 * through hang where the row's old expected answer would no longer fit.
 */
#include "labs/moments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: a 100 g rule balancing alone at 50 cm, a 50 g known mass and
// an 80 g object X; rows: the rule alone, the mass at 20 cm, X at 80 cm. The
// balance point column expects 50 and 40.3 (tolerance 0.5), and nothing for X.
MomentsLab& moments(Practical& p) {
  // This hands back a reference into p, so what a case assigns through it changes the practical
  // under test. The practical must hold a moments lab.
  return *p.Lab->Moments;
}
ObservationTable& table(Practical& p) {
  return *p.Table;
}

// Row r of the settings hangs `load` at `at`, its expected value dropped.
void hang(Practical& p, std::size_t r, std::string load, double at) {
  // The whole row is replaced, so nothing of the earlier arrangement stays behind.
  moments(p).Rows[r] = MomentsRow{.Load = std::move(load), .AtCm = at};
  // An expected value worked out for the old arrangement would fail the agreement check and hide
  // the result the case is after. The size test keeps a grid with too few rows from being indexed
  // past its end.
  if (r < table(p).Expected.size()) table(p).Expected[r][0].reset();
}

// The text names row 2, so it fits cases that change index 1.
const char* const kMark =
    "moments lab, table row 2: the load hangs from a mark between 2 and 98 cm, at least 10 cm from "
    "the rule's centre of gravity";
// This message carries no row number, since the mass is a setting of the whole lab.
const char* const kUnknown =
    "a moments lab that hangs the unknown object needs its unknown_g, 10 to 500 g";

// The baseline for the case tables: if the unchanged fixture is refused, their failures say little
// about the changes they make.
TEST(MomentsLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("moments")), "");
}

TEST(MomentsLab, BalancePoint) {
  // 50 g at 20 cm on a 100 g rule balancing alone at 50 cm:
  // (20 × 50 + 50 × 100) / 150 = 40 cm.
  EXPECT_NEAR(MomentsBalance(20, 50, 50, 100), 40, 1e-12);
  // With no load the centre comes back untouched, so exact equality is fair here, while the
  // computed value above needs a tolerance.
  EXPECT_EQ(MomentsBalance(0, 0, 49.5, 120), 49.5);
}

TEST(MomentsLab, MomentsAboutTheKnifeEdgeSumToZero) {
  struct Arrangement {
    double at, mass, centre, rule;
  };
  // The cases put loads on both sides of the centre and use the extremes of the permitted ranges,
  // such as 500 g at 2 cm on a 50 g rule. For 200 g at 85 cm, x is (17000 + 5904) / 320 = 71.575
  // cm, and the two moments are 2685 and -2685 g cm.
  const Arrangement cases[] = {{20, 50, 50, 100},
                               {85, 200, 49.2, 120},
                               {2, 500, 55, 50},
                               {98, 10, 45, 300},
                               {30.5, 73.2, 50.4, 95.5}};
  for (const Arrangement& a : cases) {
    // The result is an average of the two positions weighted by mass, which is why it can't fall
    // outside them.
    const double x = MomentsBalance(a.at, a.mass, a.centre, a.rule);
    // Clockwise and anticlockwise moments about the knife edge, in g cm.
    const double sum = a.mass * (a.at - x) + a.rule * (a.centre - x);
    EXPECT_NEAR(sum, 0, 1e-9) << a.at;
    // The knife edge lies between the load and the centre of gravity.
    EXPECT_GE(x, std::min(a.at, a.centre));
    EXPECT_LE(x, std::max(a.at, a.centre));
  }
}

TEST(MomentsLab, Load) {
  // Both masses are nonzero and different, so a lookup that picked the wrong field, or ignored
  // "none", would show up.
  const MomentsLab lab{.MassG = 50, .UnknownG = 80};
  EXPECT_EQ(load(lab, MomentsRow{.Load = "mass", .AtCm = 20}), 50);
  EXPECT_EQ(load(lab, MomentsRow{.Load = "unknown", .AtCm = 20}), 80);
  EXPECT_EQ(load(lab, MomentsRow{.Load = "none"}), 0);
}

TEST(MomentsLab, Settings) {
  // The numeric cases sit just outside each limit. They break one setting at a time, so the
  // message can come only from the check for that setting.
  const LabCase cases[] = {
      {"rule 49 g", [](Practical& p) { moments(p).RuleG = 49; },
       "a moments lab's metre rule must have a mass of 50 to 300 g"},
      {"rule 301 g", [](Practical& p) { moments(p).RuleG = 301; },
       "a moments lab's metre rule must have a mass of 50 to 300 g"},
      {"centre 44.9", [](Practical& p) { moments(p).CentreCm = 44.9; },
       "a moments lab's rule must balance alone between the 45 and 55 cm marks"},
      {"centre 55.1", [](Practical& p) { moments(p).CentreCm = 55.1; },
       "a moments lab's rule must balance alone between the 45 and 55 cm marks"},
      {"mass 9 g", [](Practical& p) { moments(p).MassG = 9; },
       "a moments lab's known mass must be 10 to 500 g"},
      {"mass 501 g", [](Practical& p) { moments(p).MassG = 501; },
       "a moments lab's known mass must be 10 to 500 g"},
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a moments lab needs the practical's table: its readings are recorded in it"},
      {"pivot column 1", [](Practical& p) { moments(p).PivotColumn = 1; },
       "a moments lab's columns must be different columns of the table (0 to 0)"},
      {"pivot in a text column",
       [](Practical& p) {
         // The column index stays valid, so the case gets past labColumns and is stopped by the
         // check on the column's kind.
         table(p).Columns[0].Kind = "text";
         table(p).Columns[0].Match = "exact";
       },
       "a moments lab's balance point column holds numbers"},
      {"2 settings rows for 3 table rows", [](Practical& p) { moments(p).Rows.pop_back(); },
       "a moments lab says what hangs from the rule for each row of the table: it has 2, the "
       "table has 3 rows"},
      {"4 settings rows for 3 table rows",
       [](Practical& p) { moments(p).Rows.push_back(MomentsRow{.Load = "mass", .AtCm = 80}); },
       "a moments lab says what hangs from the rule for each row of the table: it has 4, the "
       "table has 3 rows"},
  };
  expectLabCases("moments", cases);
}

TEST(MomentsLab, Rows) {
  // Load names are case-sensitive, so "Mass" is refused. For marks, both kinds of limit are tried:
  // the ends of the rule at 2 and 98 cm, and the 10 cm gap on either side of the centre at 40 and
  // 60 cm.
  const LabCase cases[] = {
      {"load Mass", [](Practical& p) { moments(p).Rows[1].Load = "Mass"; },
       "moments lab, table row 2: the load is none, mass or unknown"},
      {"load empty", [](Practical& p) { moments(p).Rows[0].Load = ""; },
       "moments lab, table row 1: the load is none, mass or unknown"},
      {"the rule alone at 30 cm", [](Practical& p) { moments(p).Rows[0].AtCm = 30; },
       "moments lab, table row 1: the rule alone has no load, so no position for one"},
      {"unknown_g 0 with no unknown row",
       [](Practical& p) {
         // Row 3 is the one row that hangs the unknown object. Once it hangs the known mass
         // instead, validate has no reason to look at UnknownG.
         moments(p).UnknownG = 0;
         hang(p, 2, "mass", 80);
       },
       ""},
      {"unknown_g 0 with an unknown row", [](Practical& p) { moments(p).UnknownG = 0; }, kUnknown},
      {"unknown_g 501", [](Practical& p) { moments(p).UnknownG = 501; }, kUnknown},
      {"unknown_g before its mark",
       [](Practical& p) {
         // Both the unknown's mass and its mark are wrong here; the mass is checked first, so its
         // message is the one reported.
         moments(p).UnknownG = 0;
         moments(p).Rows[2].AtCm = 99;
       },
       kUnknown},
      {"at 40 cm, 10 from the centre", [](Practical& p) { hang(p, 1, "mass", 40); }, ""},
      {"at 40.5 cm", [](Practical& p) { hang(p, 1, "mass", 40.5); }, kMark},
      {"at 60 cm", [](Practical& p) { hang(p, 1, "mass", 60); }, ""},
      {"at 1 cm", [](Practical& p) { hang(p, 1, "mass", 1); }, kMark},
      {"at 2 cm", [](Practical& p) { hang(p, 1, "mass", 2); }, ""},
      {"at 99 cm", [](Practical& p) { hang(p, 1, "mass", 99); }, kMark},
      {"at 98 cm", [](Practical& p) { hang(p, 1, "mass", 98); }, ""},
      {"no mark", [](Practical& p) { hang(p, 1, "mass", 0); }, kMark},
      // 64.1 − 54.1 is 9.999999999999993 in floats: still 10 cm away.
      {"at 64.1 cm from a centre at 54.1",
       [](Practical& p) {
         // Moving the centre also moves the rule-alone balance point from 50 to 54.1 cm, far
         // outside the 0.5 tolerance. The expected grid is dropped so that only the distance rule
         // is being tested.
         moments(p).CentreCm = 54.1;
         table(p).Expected.Reset();
         hang(p, 1, "mass", 64.1);
       },
       ""},
      {"two rule-alone rows", [](Practical& p) { hang(p, 2, "none", 0); },
       "moments lab, table row 3 repeats an arrangement"},
      {"mass and unknown at one mark", [](Practical& p) { hang(p, 2, "unknown", 20); }, ""},
      {"the mass twice at 20 cm", [](Practical& p) { hang(p, 2, "mass", 20); },
       "moments lab, table row 3 repeats an arrangement"},
      // The rule-alone check comes before the repeat check.
      {"a second rule-alone row with a mark", [](Practical& p) { hang(p, 2, "none", 30); },
       "moments lab, table row 3: the rule alone has no load, so no position for one"},
      {"a balance point filled in", [](Practical& p) { table(p).Rows[2][0] = "63.3"; },
       "moments lab, table row 3: the balance point is the learner's reading, so its cell must be "
       "empty"},
  };
  expectLabCases("moments", cases);
}

TEST(MomentsLab, Expected) {
  // The tolerance is 0.5, so 40.5 is the last value accepted for 40 and 41 is refused. X balances
  // at (80 × 80 + 50 × 100) / 180 = 63.33 cm, which puts 65 about 1.67 out.
  const LabCase cases[] = {
      {"40.3 for 40", nullptr, ""},
      {"40.5 for 40", [](Practical& p) { table(p).Expected[1][0]->Number = 40.5; }, ""},
      {"41 for 40", [](Practical& p) { table(p).Expected[1][0]->Number = 41; },
       "moments lab, table row 2: the rule balances at 40.00 cm, which the table would mark wrong"},
      {"X at 80 cm balances at 63.33",
       [](Practical& p) { table(p).Expected[2][0] = Expect{.Number = 63.33}; }, ""},
      {"X at 80 cm is not at 65",
       [](Practical& p) { table(p).Expected[2][0] = Expect{.Number = 65}; },
       "moments lab, table row 3: the rule balances at 63.33 cm, which the table would mark wrong"},
      {"the rule alone is not at 49", [](Practical& p) { table(p).Expected[0][0]->Number = 49; },
       "moments lab, table row 1: the rule balances at 50.00 cm, which the table would mark wrong"},
  };
  expectLabCases("moments", cases);
}

TEST(MomentsLab, JSONLeavesOutZeroUnknownAndMarks) {
  const Practical p = labFixture("moments");
  // The rule-alone row has a mark of 0, so its at_cm is left out, while pivot_column is written
  // although it is 0.
  EXPECT_EQ(ToJSON(Lab{.Kind = "moments", .Moments = p.Lab->Moments}),
            R"({"kind":"moments","moments":{"pivot_column":0,"rule_g":100,"centre_cm":50,)"
            R"("mass_g":50,"unknown_g":80,"rows":[{"load":"none"},{"load":"mass","at_cm":20},)"
            R"({"load":"unknown","at_cm":80}]}})");
  // These settings would not pass validate, with a centre of 0 cm, but serialising doesn't depend
  // on that. They show that centre_cm and mass_g are written at zero while unknown_g is not.
  Lab none{.Kind = "moments", .Moments = MomentsLab{.RuleG = 100}};
  none.Moments->Rows = {MomentsRow{.Load = "none"}};
  const std::string text = ToJSON(none);
  EXPECT_EQ(text, R"({"kind":"moments","moments":{"pivot_column":0,"rule_g":100,"centre_cm":0,)"
                  R"("mass_g":0,"rows":[{"load":"none"}]}})");
  // The fields left out must read back as zero for the two labs to compare equal.
  EXPECT_EQ(FromJSON<Lab>(text), none);
}

}  // namespace
}  // namespace velkora::labs
