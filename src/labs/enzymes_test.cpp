/*
 * Tests the enzymes model against worked numbers, then the lab's validation, then its JSON form.
 * The model tests call the functions directly with the settings from worked(). Each validation
 * test lists cases that pair an edit of a practical with the message expected, and hands them to
 * expectLabCases under the lab's kind. Since validate stops at its first failure, an edit must
 * leave everything checked earlier in order, which is why some cases change more than the one
 * thing they are about.
 */
#include "labs/enzymes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The worked settings: reference 35 °C and 4 minutes, 50 kJ mol⁻¹, denaturing
// at 55 °C with a width of 3 °C, a drop every 30 s. The fixture has them,
// watches a run for 25 minutes and has baths at 10, 25, 35, 45, 55, 60 and
// 65 °C in column 0, times in column 1 (tolerance 0).
EnzymesLab worked() {
  // The column settings are not given here; the model does not use them, and the JSON test sets
  // TimeColumn itself.
  return EnzymesLab{.ReferenceC = 35,
                    .ReferenceMinutes = 4,
                    .ActivationKJ = 50,
                    .DenatureC = 55,
                    .DenatureWidthC = 3,
                    .RoomC = 20,
                    .IntervalSeconds = 30,
                    .MaxMinutes = 25};
}

// Returns a reference into p, so an assignment through it edits the practical itself. Both the lab
// and its enzymes settings must be present, as neither is checked before being dereferenced.
EnzymesLab& bench(Practical& p) {
  return *p.Lab->Enzymes;
}
// The row counts from 0 and must exist in Expected, so the cases that clear Expected cannot use
// this. Resetting the slot leaves the row with no time to compare.
std::optional<Expect>& expectedTime(Practical& p, std::size_t row) {
  return p.Table->Expected[row][1];
}

// Each of these three messages covers a whole group of settings, so a case proves which group was
// refused but not which setting in it. They repeat validate's wording in full and must change with
// it.
const char* const kReference =
    "an enzymes lab's reference_c must be 20 to 60 °C, its reference_minutes 0.5 to 20 and its "
    "activation_kj 20 to 80";
const char* const kDenature =
    "an enzymes lab's denature_c must be 35 to 80 °C, its denature_width_c 1 to 10 °C and its "
    "room_c 15 to 35 °C";
const char* const kWatch =
    "an enzymes lab spots a drop every 10 to 120 seconds and watches a run for 5 to 30 minutes";

// Messages count rows from 1 while the cases index Rows from 0, so an edit of Rows[3] is expected
// as bath(4).
std::string bath(int row) {
  return "enzymes lab, table row " + std::to_string(row) +
         ": the bath temperature must be given, from 5 to 80 °C, each once";
}
// The minutes are passed as text because the message prints two decimals: a drop at 4 minutes must
// be given as "4.00".
std::string spotted(int row, const char* minutes) {
  return "enzymes lab, table row " + std::to_string(row) +
         ": the first drop to stay yellowish-brown comes at " + minutes +
         " minutes, which the table would mark wrong";
}

TEST(EnzymesModel, ThePartsTable) {
  const struct {
    double celsius;
    double minutes;  // to 3 decimals
    double spotted;
  } rows[] = {{10, 22.380, 22.50}, {25, 7.688, 8.00}, {35, 4.000, 4.00},  {45, 2.240, 2.50},
              {55, 2.432, 2.50},   {60, 5.813, 6.00}, {65, 20.531, 21.00}};
  // The times fall as far as 45 °C and then climb, as denaturing overtakes the faster reaction.
  const EnzymesLab s = worked();
  for (const auto& r : rows) {
    const double m = StarchMinutes(s, r.celsius);
    // The tolerance is half a unit in the third decimal, the precision of the listed minutes.
    EXPECT_NEAR(m, r.minutes, 0.0005) << r.celsius;
    // Exact equality holds because 30 s is 0.5 minutes, which binary stores exactly: 2.240 is 4.48
    // intervals, rounded up to 5, and 5 × 0.5 is 2.5.
    EXPECT_EQ(StarchSpotted(m, s.IntervalSeconds), r.spotted) << r.celsius;
  }
}

TEST(EnzymesModel, ReferenceAndDenaturing) {
  const EnzymesLab s = worked();
  // Exact, not near: at the reference the activity ratio is a number over itself and the exponent
  // is 0, so the time is divided by 1. The 41.3 °C and 7.7 minutes below show that this does not
  // depend on round settings.
  EXPECT_EQ(StarchMinutes(s, 35), 4.0);
  EnzymesLab other = worked();
  other.ReferenceC = 41.3;
  other.ReferenceMinutes = 7.7;
  EXPECT_EQ(StarchMinutes(other, 41.3), 7.7);
  EXPECT_EQ(EnzymeActive(55, 55, 3), 0.5);
  EXPECT_EQ(EnzymeActive(72.5, 72.5, 1), 0.5);
  // One width past the midpoint the exponent is 1, leaving about 0.27 of the enzyme active.
  EXPECT_NEAR(EnzymeActive(58, 55, 3), 1 / (std::exp(1.0) + 1), 1e-15);
  EXPECT_GT(EnzymeActive(20, 55, 3), 0.999);
  EXPECT_LT(EnzymeActive(80, 55, 3), 0.001);
  EXPECT_EQ(ArrheniusFactor(s, 35), 1.0);
}

TEST(EnzymesModel, ArrheniusBetween25And35) {
  // Worked here from the law itself: e^((Ea/R)(1/298.15 − 1/308.15)).
  const double factor = std::exp((50000 / 8.314) * (1 / 298.15 - 1 / 308.15));
  EXPECT_NEAR(factor, 1.92, 0.005);
  const EnzymesLab s = worked();
  // The ratio of times also holds a little denaturing: at 35 °C slightly more enzyme is lost than
  // at 25 °C, which puts it about 0.1% below the pure law. Hence the loose tolerance here and the
  // tight one on ArrheniusFactor, which leaves denaturing out.
  const double ratio = StarchMinutes(s, 25) / StarchMinutes(s, 35);
  EXPECT_NEAR(ratio / factor, 1, 0.005);
  // The inverse, because the factor is a rate relative to 35 °C and the colder bath runs slower.
  EXPECT_NEAR(ArrheniusFactor(s, 25), 1 / factor, 1e-12);
}

TEST(EnzymesModel, Spotting) {
  EXPECT_EQ(StarchSpotted(4, 30), 4.0);  // not 4.50
  EXPECT_EQ(StarchSpotted(4.0000000001, 30), 4.0);
  EXPECT_EQ(StarchSpotted(4.01, 30), 4.5);
  EXPECT_EQ(StarchSpotted(7.688, 30), 8.0);
  // 45 s is not a whole number of minutes: 1.2 minutes is the second drop.
  EXPECT_EQ(StarchSpotted(1.2, 45), 1.5);
  // A 20 s interval is a third of a minute, which has no exact binary form, so this allows a few
  // ulps.
  EXPECT_DOUBLE_EQ(StarchSpotted(0.1, 20), 1.0 / 3);
  EXPECT_DOUBLE_EQ(StarchSpotted(2, 120), 2);
}

TEST(EnzymesLab, Settings) {
  // Most values lie just outside one bound, so that a bound moved by a small amount shows up.
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"reference 19.9", [](Practical& p) { bench(p).ReferenceC = 19.9; }, kReference},
      {"reference 60.1", [](Practical& p) { bench(p).ReferenceC = 60.1; }, kReference},
      {"reference minutes 0.4", [](Practical& p) { bench(p).ReferenceMinutes = 0.4; }, kReference},
      {"activation 81", [](Practical& p) { bench(p).ActivationKJ = 81; }, kReference},
      {"activation NaN",
       [](Practical& p) { bench(p).ActivationKJ = std::numeric_limits<double>::quiet_NaN(); },
       kReference},
      {"denature 34", [](Practical& p) { bench(p).DenatureC = 34; }, kDenature},
      {"width 0.5", [](Practical& p) { bench(p).DenatureWidthC = 0.5; }, kDenature},
      {"room 36", [](Practical& p) { bench(p).RoomC = 36; }, kDenature},
      {"room 15", [](Practical& p) { bench(p).RoomC = 15; }, ""},
      {"interval 9", [](Practical& p) { bench(p).IntervalSeconds = 9; }, kWatch},
      {"interval 121", [](Practical& p) { bench(p).IntervalSeconds = 121; }, kWatch},
      {"watched 4.9", [](Practical& p) { bench(p).MaxMinutes = 4.9; }, kWatch},
      {"watched 30.1", [](Practical& p) { bench(p).MaxMinutes = 30.1; }, kWatch},
      {"reference before denature",
       [](Practical& p) {
         // Both groups are out of range here, which pins the order: the reference settings are
         // reported before the denaturing ones.
         bench(p).ReferenceC = 0;
         bench(p).DenatureC = 0;
       },
       kReference},
  };
  expectLabCases("enzymes", cases);
}

TEST(EnzymesLab, TableAndColumns) {
  // The first two messages come from labColumns and the last from the number check after it.
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "an enzymes lab needs the practical's table: its readings are recorded in it"},
      {"one column", [](Practical& p) { bench(p).TimeColumn = 0; },
       "an enzymes lab's columns must be different columns of the table (0 to 1)"},
      {"a text column",
       [](Practical& p) {
         // Column 0 holds the temperatures, so validate must refuse it before it reads any bath as
         // a number.
         p.Table->Columns[0].Kind = "text";
         p.Table->Columns[0].Match = "exact";
       },
       "an enzymes lab's temperature and time columns hold numbers"},
  };
  expectLabCases("enzymes", cases);
}

TEST(EnzymesLab, Baths) {
  const LabCase cases[] = {
      {"4 °C", [](Practical& p) { p.Table->Rows[0][0] = "4"; }, bath(1)},
      {"81 °C", [](Practical& p) { p.Table->Rows[6][0] = "81"; }, bath(7)},
      {"empty", [](Practical& p) { p.Table->Rows[3][0] = ""; }, bath(4)},
      {"a word", [](Practical& p) { p.Table->Rows[3][0] = "warm"; }, bath(4)},
      {"40 twice",
       [](Practical& p) {
         p.Table->Rows[3][0] = "40";
         p.Table->Rows[4][0] = "40 °C";
         // At 40 °C the first drop comes at 3.00 minutes, not the 2.50 of the 45 °C bath. An
         // expected time left from the old bath could end the check at row 4, before the repeat in
         // row 5 is reached.
         expectedTime(p, 3).reset();
         expectedTime(p, 4).reset();
       },
       bath(5)},
      {"40 then 40.5",
       [](Practical& p) {
         // Half a degree apart is enough, since baths are the same only when their numbers are
         // equal.
         p.Table->Rows[3][0] = "40";
         p.Table->Rows[4][0] = "40.5";
         expectedTime(p, 3).reset();
         expectedTime(p, 4).reset();
       },
       ""},
      {"80 °C",
       [](Practical& p) {
         // 80 °C is past denaturing: the starch would stay for hours.
         p.Table->Rows[0][0] = "80";
       },
       "enzymes lab, table row 1: the starch would take 1382.6 minutes to disappear at 80 °C, "
       "longer than the 25 minutes a run is watched"},
  };
  expectLabCases("enzymes", cases);
}

TEST(EnzymesLab, WatchedTime) {
  const LabCase cases[] = {
      {"65 °C past 20 minutes",
       [](Practical& p) {
         bench(p).MaxMinutes = 20;
         // At 10 °C the starch takes 22.4 minutes and row 1 would fail first. At 12.5 °C it takes
         // about 18.6, within the 20 watched, so the check gets as far as 65 °C in row 7.
         p.Table->Rows[0][0] = "12.5";
         expectedTime(p, 0).reset();
       },
       "enzymes lab, table row 7: the starch would take 20.5 minutes to disappear at 65 °C, "
       "longer than the 20 minutes a run is watched"},
      {"10 °C past 20 minutes", [](Practical& p) { bench(p).MaxMinutes = 20; },
       "enzymes lab, table row 1: the starch would take 22.4 minutes to disappear at 10 °C, "
       "longer than the 20 minutes a run is watched"},
      {"37.5 °C, watched 5 minutes",
       [](Practical& p) {
         bench(p).MaxMinutes = 5;
         // With 6 minutes at 35 °C, the bath at 37.5 °C runs about 1.17 times as fast and takes
         // 5.14 minutes, just over the 5 watched.
         bench(p).ReferenceMinutes = 6;
         p.Table->Rows[0][0] = "37.5";
         expectedTime(p, 0).reset();
       },
       "enzymes lab, table row 1: the starch would take 5.1 minutes to disappear at 37.5 °C, "
       "longer than the 5 minutes a run is watched"},
      {"a run ending on the watched time",
       [](Practical& p) {
         // The reference bath takes exactly its minutes.
         bench(p).MaxMinutes = 20;
         bench(p).ReferenceMinutes = 20;
         // Only the reference bath is kept, because at 20 reference minutes the colder baths would
         // run far past the limit. Expected and Marks are cut down to match the single row.
         p.Table->Rows = {{"35", ""}};
         p.Table->Expected = {{std::nullopt, Expect{.Number = 20}}};
         p.Table->Marks = 1;
       },
       ""},
      {"a run an ulp past the watched time",
       [](Practical& p) {
         bench(p).MaxMinutes = 5.1;
         // The next double above 5.1, a difference that rounding alone could make, must fall
         // within the slack of noMore.
         bench(p).ReferenceMinutes = std::nextafter(5.1, 6.0);
         p.Table->Rows = {{"35", ""}};
         p.Table->Expected.clear();
         p.Table->Marks = 0;
       },
       ""},
      {"a run a millionth past the watched time",
       [](Practical& p) {
         bench(p).MaxMinutes = 5.1;
         // A millionth is beyond that slack. Both figures in the message still read 5.1, as the
         // excess is lost in its rounding.
         bench(p).ReferenceMinutes = 5.1 + 1e-6;
         p.Table->Rows = {{"35", ""}};
         p.Table->Expected.clear();
         p.Table->Marks = 0;
       },
       "enzymes lab, table row 1: the starch would take 5.1 minutes to disappear at 35 °C, "
       "longer than the 5.1 minutes a run is watched"},
  };
  expectLabCases("enzymes", cases);
}

TEST(EnzymesLab, Times) {
  // The first two cases show that a lone space counts as something written, just as a number does.
  const LabCase cases[] = {
      {"time written in", [](Practical& p) { p.Table->Rows[5][1] = "6"; },
       "enzymes lab, table row 6: the time is the learner's reading, so its cell must be empty"},
      {"time a blank", [](Practical& p) { p.Table->Rows[5][1] = " "; },
       "enzymes lab, table row 6: the time is the learner's reading, so its cell must be empty"},
      {"4.50 at the reference", [](Practical& p) { expectedTime(p, 2) = Expect{.Number = 4.5}; },
       spotted(3, "4.00")},
      {"7.69 at tolerance 0", [](Practical& p) { expectedTime(p, 1) = Expect{.Number = 7.69}; },
       spotted(2, "8.00")},
      {"7.69 at tolerance 0.3",
       [](Practical& p) {
         // The drop at 8.00 is 0.31 from 7.69, so a tolerance of 0.3 falls short, while 0.31 in
         // the next case just reaches it.
         expectedTime(p, 1) = Expect{.Number = 7.69};
         p.Table->Columns[1].Tolerance = 0.3;
       },
       spotted(2, "8.00")},
      {"7.69 at tolerance 0.31",
       [](Practical& p) {
         expectedTime(p, 1) = Expect{.Number = 7.69};
         p.Table->Columns[1].Tolerance = 0.31;
       },
       ""},
      {"60 °C expected", [](Practical& p) { expectedTime(p, 5) = Expect{.Number = 6}; }, ""},
      {"60 °C unspotted", [](Practical& p) { expectedTime(p, 5) = Expect{.Number = 5.813}; },
       spotted(6, "6.00")},
  };
  expectLabCases("enzymes", cases);
}

TEST(EnzymesLab, JSON) {
  Lab lab{.Kind = "enzymes"};
  lab.Enzymes = worked();
  // The fixture keeps its times in column 1, and the last comparison below needs the same setting.
  lab.Enzymes->TimeColumn = 1;
  const std::string json = ToJSON(lab);
  // The whole text is compared, so a renamed key, a changed order or a number written differently
  // fails here even if reading it back still works.
  EXPECT_EQ(json, R"({"kind":"enzymes","enzymes":{"temperature_column":0,"time_column":1,)"
                  R"("reference_c":35,"reference_minutes":4,"activation_kj":50,"denature_c":55,)"
                  R"("denature_width_c":3,"room_c":20,"interval_seconds":30,"max_minutes":25}})");
  EXPECT_EQ(FromJSON<Lab>(json), lab);
  const Practical p = labFixture("enzymes");
  // Stops the test before the next line dereferences a lab that is not there.
  ASSERT_TRUE(p.Lab && p.Lab->Enzymes);
  EXPECT_EQ(*p.Lab->Enzymes, lab.Enzymes);
}

}  // namespace
}  // namespace velkora::labs
