/*
 * Checks the run time and the validation of a chromatography lab against a valid fixture. A case
 * is a name, an edit to the practical and the message that must come back; an empty message means
 * the edited lab is accepted. The expected texts assume that an edit starts from an untouched
 * fixture, so cases do not build on one another. Where an edit breaks two rules at once, the
 * message also pins which check comes first. The helpers at the top reach into the practical and
 * build the texts, counting dyes and lanes from 1 while the data counts from 0.
 */
#include "labs/chromatography.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: paper 20 cm, wick 4 (81 minutes); dyes 0 Tartrazine (E102)
// yellow 0.85, 1 Sunset yellow (E110) orange 0.55, 2 Brilliant blue (E133)
// blue 0.30; lanes E102 [0], E133 [2], S [0, 2, 1]; spots (lane, dye) (0,0),
// (1,2), (2,0), (2,2), (2,1). Column 1 names the spot, 2 and 3 the
// distances (cm), 4 the R_f (tolerance 0.02), every R_f expected.
ChromatographyLab& lab(Practical& p) {
  // Gives a reference into the practical, so a case's assignments change the lab that is then
  // validated. The practical must hold a chromatography lab.
  return *p.Lab->Chromatography;
}
void noExpected(Practical& p) {
  // Cases that change an R_f need this: the fixture expects every R_f, so a changed dye would no
  // longer agree with the table.
  p.Table->Expected.Reset();
}
void eightDyes(Practical& p) {
  const char* const colours[] = {"red", "pink", "purple", "green", "brown"};
  // Adds dyes 3 to 7 to the fixture's three. They share R_f 0.1, which is accepted as long as no
  // lane holds two of them. The bound must match the number of colours above.
  for (int i = 0; i < 5; ++i) {
    lab(p).Dyes.push_back(
        ChromatographyDye{.Name = "Dye " + std::to_string(i), .Colour = colours[i], .Rf = 0.1});
  }
}

std::string minutes(const char* m) {
  // The number comes in as text because the message shows whole minutes: 1.8 is written "2".
  return std::string("a chromatography lab's front would take ") + m +
         " minutes to near the top; a run should take 5 to 90";
}
std::string dyeSays(int n, const char* rest) {
  return "chromatography lab, dye " + std::to_string(n) + ": " + rest;
}
std::string laneSays(int n, const std::string& rest) {
  return "chromatography lab, lane " + std::to_string(n) + ": " + rest;
}
// Names and labels are compared and measured without the blanks around them, but with their case,
// as the cases below show.
const char* const kDyeName = "every dye has a name of its own, up to 60 characters";
const char* const kLabel = "every lane has a label of its own, up to 16 characters";
const char* const kPaper =
    "a chromatography lab's paper must be 8 to 30 cm tall, its base line 1.5 to 3 cm from the "
    "bottom";

TEST(ChromatographyLab, RunTime) {
  // The front climbs √(wick × minutes): to paper − 2 cm takes (paper − 2)² ÷ wick.
  EXPECT_DOUBLE_EQ(ChromatographyMinutes(ChromatographyLab{.PaperCm = 20, .WickCm2PerMin = 4}),
                   18.0 * 18.0 / 4);
  // 28² ÷ 1, the slowest run the paper and wick limits allow.
  EXPECT_DOUBLE_EQ(ChromatographyMinutes(ChromatographyLab{.PaperCm = 30, .WickCm2PerMin = 1}),
                   784);
  // 6² ÷ 20, the fastest run within the limits; 1.8 has no exact binary form, hence the small
  // tolerance.
  EXPECT_NEAR(ChromatographyMinutes(ChromatographyLab{.PaperCm = 8, .WickCm2PerMin = 20}), 1.8,
              1e-12);
}

TEST(ChromatographyLab, PaperAndSolvent) {
  // The limits of single settings are reported before the run time: paper 30.1 would also take
  // 28.1² ÷ 4 = 197 minutes, yet the paper is named. NaN compares false with everything, so the
  // wick's range check has to be one that NaN cannot slip through.
  const LabCase cases[] = {
      {"fixture: 81 minutes", nullptr, ""},
      {"paper 7.9", [](Practical& p) { lab(p).PaperCm = 7.9; }, kPaper},
      {"paper 30.1", [](Practical& p) { lab(p).PaperCm = 30.1; }, kPaper},
      {"base line 1.4", [](Practical& p) { lab(p).BaseLineCm = 1.4; }, kPaper},
      {"base line 3.1", [](Practical& p) { lab(p).BaseLineCm = 3.1; }, kPaper},
      {"wick 0.9", [](Practical& p) { lab(p).WickCm2PerMin = 0.9; },
       "a chromatography lab's wick_cm2_per_min must be 1 to 20"},
      {"wick NaN",
       [](Practical& p) { lab(p).WickCm2PerMin = std::numeric_limits<double>::quiet_NaN(); },
       "a chromatography lab's wick_cm2_per_min must be 1 to 20"},
      {"solvent blank", [](Practical& p) { lab(p).Solvent = "  \t"; },
       "a chromatography lab names its solvent, in up to 60 characters"},
      {"solvent of 61", [](Practical& p) { lab(p).Solvent = std::string(61, 's'); },
       "a chromatography lab names its solvent, in up to 60 characters"},
      {"solvent of 60 with blanks around",
       [](Practical& p) { lab(p).Solvent = "  " + std::string(60, 's') + " "; }, ""},
      {"paper 30, wick 1",
       [](Practical& p) {
         // Both values are just inside their own limits, so only the time they give together can
         // fail.
         lab(p).PaperCm = 30;
         lab(p).WickCm2PerMin = 1;
       },
       minutes("784")},
      {"paper 8, wick 20",
       [](Practical& p) {
         // 6² ÷ 20 = 1.8 minutes, under 5, and rounded to 2 in the message.
         lab(p).PaperCm = 8;
         lab(p).WickCm2PerMin = 20;
       },
       minutes("2")},
      // 10² ÷ 20 = 5 and 18² ÷ 3.6 = 90, the two ends.
      {"5 minutes",
       [](Practical& p) {
         lab(p).PaperCm = 12;
         lab(p).WickCm2PerMin = 20;
       },
       ""},
      {"90 minutes", [](Practical& p) { lab(p).WickCm2PerMin = 3.6; }, ""},
      {"91 minutes", [](Practical& p) { lab(p).WickCm2PerMin = 3.56; }, minutes("91")},
  };
  expectLabCases("chromatography", cases);
}

TEST(ChromatographyLab, Dyes) {
  // Of two dyes with the same name the later one is reported. Colours must match exactly, so
  // "Yellow" is refused. The R_f cases change a dye that lanes and table rows use, and still the
  // dye's own range is what is reported.
  const LabCase cases[] = {
      {"no dyes", [](Practical& p) { lab(p).Dyes.Reset(); },
       "a chromatography lab has 1 to 8 dyes"},
      {"nine dyes",
       [](Practical& p) {
         // Three and five make eight, which is accepted; the ninth dye is sound in itself, so only
         // the count fails.
         eightDyes(p);
         lab(p).Dyes.push_back(ChromatographyDye{.Name = "ninth", .Colour = "red", .Rf = 0.5});
       },
       "a chromatography lab has 1 to 8 dyes"},
      {"eight dyes", eightDyes, ""},
      {"trimmed duplicate", [](Practical& p) { lab(p).Dyes[1].Name = " Tartrazine (E102) "; },
       dyeSays(2, kDyeName)},
      {"case differs", [](Practical& p) { lab(p).Dyes[1].Name = "tartrazine (E102)"; }, ""},
      {"name blank", [](Practical& p) { lab(p).Dyes[0].Name = " "; }, dyeSays(1, kDyeName)},
      {"name of 61", [](Practical& p) { lab(p).Dyes[2].Name = std::string(61, 'd'); },
       dyeSays(3, kDyeName)},
      {"name of 60 and a blank",
       [](Practical& p) { lab(p).Dyes[2].Name = std::string(60, 'd') + " "; }, ""},
      {"Yellow", [](Practical& p) { lab(p).Dyes[0].Colour = "Yellow"; },
       dyeSays(1,
               "its colour must be yellow, orange, red, pink, purple, blue, green, brown or "
               "black")},
      {"white", [](Practical& p) { lab(p).Dyes[2].Colour = "white"; },
       dyeSays(3,
               "its colour must be yellow, orange, red, pink, purple, blue, green, brown or "
               "black")},
      {"rf 0.04", [](Practical& p) { lab(p).Dyes[1].Rf = 0.04; },
       dyeSays(2, "its R_f must be 0.05 to 0.95")},
      {"rf 0.96", [](Practical& p) { lab(p).Dyes[0].Rf = 0.96; },
       dyeSays(1, "its R_f must be 0.05 to 0.95")},
  };
  expectLabCases("chromatography", cases);
  // Ties the set to the nine colours named in the message: a new colour needs both changed.
  EXPECT_EQ(dyeColours().size(), 9u);
}

TEST(ChromatographyLab, Lanes) {
  // With one lane left, the fixture's spots still point at lanes 1 and 2, but the number of lanes
  // is reported first. The message on the number of dyes has no colon after the lane, so it is
  // written out in full and not built by laneSays.
  const LabCase cases[] = {
      {"one lane", [](Practical& p) { lab(p).Lanes.resize(1); },
       "a chromatography lab has 2 to 8 lanes: a mixture beside what it is compared with"},
      {"nine lanes",
       [](Practical& p) {
         // Six more make nine. Each holds just dye 0 and has a label of its own, so nothing but
         // the count is wrong.
         for (int i = 0; i < 6; ++i) {
           lab(p).Lanes.push_back(
               ChromatographyLane{.Label = "L" + std::to_string(i), .Dyes = {0}});
         }
       },
       "a chromatography lab has 2 to 8 lanes: a mixture beside what it is compared with"},
      {"trimmed duplicate label", [](Practical& p) { lab(p).Lanes[2].Label = " E102\t"; },
       laneSays(3, kLabel)},
      {"label of 17", [](Practical& p) { lab(p).Lanes[1].Label = std::string(17, 'L'); },
       laneSays(2, kLabel)},
      {"label of 16 in blanks",
       [](Practical& p) { lab(p).Lanes[1].Label = " " + std::string(16, 'L') + " "; }, ""},
      {"lane without dyes", [](Practical& p) { lab(p).Lanes[1].Dyes.Reset(); },
       "chromatography lab, lane 2 holds 1 to 6 dyes"},
      {"seven dyes in a lane",
       [](Practical& p) {
         // The extra dyes make all seven indexes real and different, leaving the count to fail.
         // Dyes 3 to 7 would also run into one spot at R_f 0.1, so the count must be checked
         // before that.
         eightDyes(p);
         lab(p).Lanes[0].Dyes = {0, 3, 4, 5, 6, 7, 1};
       },
       "chromatography lab, lane 1 holds 1 to 6 dyes"},
      {"the same dye twice",
       [](Practical& p) {
         // A dye beside itself has a gap of 0 and would also run into one spot; the repeat is the
         // message wanted.
         lab(p).Lanes[2].Dyes = {0, 2, 0};
       },
       laneSays(3, "its dyes must be different dyes of the lab (0 to 2)")},
      {"dye 8 of eight",
       [](Practical& p) {
         // Index 8 is the first past the end of eight dyes, and the range in the message follows
         // the number of dyes.
         eightDyes(p);
         lab(p).Lanes[1].Dyes = {8};
       },
       laneSays(2, "its dyes must be different dyes of the lab (0 to 7)")},
      {"dye -1", [](Practical& p) { lab(p).Lanes[0].Dyes = {-1}; },
       laneSays(1, "its dyes must be different dyes of the lab (0 to 2)")},
  };
  expectLabCases("chromatography", cases);
}

TEST(ChromatographyLab, DyesThatRunIntoOneSpot) {
  auto rfs = [](Practical& p, double a, double b, double c) {
    // Without this the accepted cases would fail on the table, which still expects 0.85, 0.30 and
    // 0.55.
    noExpected(p);
    lab(p).Dyes[0].Rf = a;
    lab(p).Dyes[1].Rf = b;
    lab(p).Dyes[2].Rf = c;
  };
  // Two dyes in a lane must be 0.08 apart in R_f. The message rounds to two decimals, so 0.579
  // beside 0.50 is refused with the same "0.58 and 0.50" that passes when it is exact. The cases
  // hold rfs by reference, so they must be run while it is in scope.
  const LabCase cases[] = {
      // Lane S is [0, 2, 1]: the pair of 1 and 2 is taken with 1 first.
      {"0.37 beside 0.30", [&](Practical& p) { rfs(p, 0.85, 0.37, 0.30); },
       laneSays(3,
                "Sunset yellow (E110) and Brilliant blue (E133) would run into one spot (R_f "
                "0.37 and 0.30)")},
      {"0.38 beside 0.30", [&](Practical& p) { rfs(p, 0.85, 0.38, 0.30); }, ""},
      // 0.58 − 0.50 and 0.18 − 0.10 are 0.08 written down, a hair under in floats.
      {"0.58 beside 0.50", [&](Practical& p) { rfs(p, 0.85, 0.58, 0.50); }, ""},
      {"0.18 beside 0.10", [&](Practical& p) { rfs(p, 0.85, 0.18, 0.10); }, ""},
      {"0.079 apart", [&](Practical& p) { rfs(p, 0.85, 0.579, 0.50); },
       laneSays(3,
                "Sunset yellow (E110) and Brilliant blue (E133) would run into one spot (R_f "
                "0.58 and 0.50)")},
      // All three close: the first pair in the lane's order is (0, 2), though
      // (0, 1) are closer.
      {"all three close", [&](Practical& p) { rfs(p, 0.50, 0.48, 0.44); },
       laneSays(3,
                "Tartrazine (E102) and Brilliant blue (E133) would run into one spot (R_f 0.50 "
                "and 0.44)")},
      // Lane [2, 1, 0]: dye 2 has no later dye, so (1, 2) comes first.
      {"later dyes only",
       [&](Practical& p) {
         // Dyes 0 and 1 are 0.05 apart, and so are 1 and 2, while 0 and 2 are 0.10 apart. Both
         // close pairs break the rule, so the result shows the order of the search.
         rfs(p, 0.50, 0.45, 0.40);
         lab(p).Lanes[2].Dyes = {2, 1, 0};
       },
       laneSays(3,
                "Sunset yellow (E110) and Brilliant blue (E133) would run into one spot (R_f "
                "0.45 and 0.40)")},
      // Names as written, blanks and all.
      {"names untrimmed",
       [&](Practical& p) {
         // The pair is the one from the first case, so only the way the name is printed differs.
         rfs(p, 0.85, 0.37, 0.30);
         lab(p).Dyes[1].Name = " Sunset ";
       },
       laneSays(3,
                " Sunset  and Brilliant blue (E133) would run into one spot (R_f 0.37 and 0.30)")},
      // Close dyes in different lanes never meet.
      {"close dyes in different lanes",
       [&](Practical& p) {
         rfs(p, 0.85, 0.37, 0.30);
         // Dye 2 now stands only in lane E133 and dye 1 only in S, 0.07 apart but never side by
         // side.
         lab(p).Lanes[2].Dyes = {0, 1};
         // Lane S no longer holds dye 2, so its spot has to change. It becomes the same as the
         // last spot, which is then dropped together with its row, to keep one spot to a row
         // without repeats.
         lab(p).Spots[3] = ChromatographySpot{.Lane = 2, .Dye = 1};
         lab(p).Spots.pop_back();
         p.Table->Rows.pop_back();
       },
       ""},
  };
  expectLabCases("chromatography", cases);
  // The two gaps that pass above are under 0.08 as floats: the slack passes them.
  EXPECT_LT(0.58 - 0.50, 0.08);
  EXPECT_LT(0.18 - 0.10, 0.08);
}

TEST(ChromatographyLab, TableAndSpots) {
  // Rows and lanes are counted from 1 in the messages, so lane index -1 is reported as lane 0.
  // Without lane S, row 3 is the first whose spot points past the end. A repeat is the same lane
  // and dye together, reported at the later row: row 5 copies row 3.
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a chromatography lab needs the practical's table: its readings are recorded in it"},
      {"R_f in the distance column", [](Practical& p) { lab(p).RfColumn = 1; },
       "a chromatography lab's columns must be different columns of the table (0 to 3)"},
      {"distance in the label column", [](Practical& p) { lab(p).DistanceColumn = 0; },
       "a chromatography lab's distance, solvent and R_f columns hold numbers"},
      {"a spot short", [](Practical& p) { lab(p).Spots.pop_back(); },
       "a chromatography lab has a spot for each row of the table: it has 4, the table has 5 "
       "rows"},
      {"lane 2 of two lanes", [](Practical& p) { lab(p).Lanes.pop_back(); },
       "chromatography lab, table row 3: there is no lane 3"},
      {"lane -1", [](Practical& p) { lab(p).Spots[0].Lane = -1; },
       "chromatography lab, table row 1: there is no lane 0"},
      {"dye the lane lacks",
       [](Practical& p) {
         // Dye 1 exists in the lab but not in this lane. The blanks show that the label is printed
         // as written, hence the double spaces in the message.
         lab(p).Lanes[0].Label = " E102 ";
         lab(p).Spots[0].Dye = 1;
       },
       "chromatography lab, table row 1: lane  E102  has no such dye"},
      {"repeated spot", [](Practical& p) { lab(p).Spots[4] = lab(p).Spots[2]; },
       "chromatography lab, table row 5 repeats a spot"},
      {"one dye in two lanes", [](Practical& p) { lab(p).Spots[1].Dye = 2; }, ""},
  };
  expectLabCases("chromatography", cases);
}

TEST(ChromatographyLab, Cells) {
  // Even a single blank counts as a filled cell, as row 4 below shows.
  const std::string learners =
      "the distances and R_f are the learner's, so their cells must be empty";
  // Holds for the spot's distance and the solvent's alike, columns 1 and 2; the R_f in column 3 is
  // the same whenever the paper comes out.
  const std::string noDistance =
      "a distance depends on when the paper comes out, so the table cannot expect one; mark R_f";
  // Row 5 is Sunset yellow with R_f 0.55 and tolerance 0.02: expecting 0.57 is just on the edge
  // and passes, 0.6 is 0.05 off and fails. With tolerance 0 the fixture's own values must match
  // the dyes exactly.
  const LabCase cases[] = {
      {"distance given", [](Practical& p) { p.Table->Rows[0][1] = "8.5"; },
       "chromatography lab, table row 1: " + learners},
      {"R_f a blank", [](Practical& p) { p.Table->Rows[3][3] = " "; },
       "chromatography lab, table row 4: " + learners},
      {"expected distance", [](Practical& p) { p.Table->Expected[1][1] = Expect{.Number = 5.4}; },
       "chromatography lab, table row 2: " + noDistance},
      {"expected solvent distance",
       [](Practical& p) { p.Table->Expected[4][2] = Expect{.Number = 18}; },
       "chromatography lab, table row 5: " + noDistance},
      {"R_f exactly at tolerance 0", [](Practical& p) { p.Table->Columns[3].Tolerance = 0; }, ""},
      {"R_f off", [](Practical& p) { p.Table->Expected[4][3] = Expect{.Number = 0.6}; },
       "chromatography lab, table row 5: the spot's R_f is 0.55, which the table would mark "
       "wrong"},
      {"R_f at the tolerance",
       [](Practical& p) { p.Table->Expected[4][3] = Expect{.Number = 0.57}; }, ""},
      {"no expected values", noExpected, ""},
  };
  expectLabCases("chromatography", cases);
}

}  // namespace
}  // namespace velkora::labs
