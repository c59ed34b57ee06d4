#include "labs/photosynthesis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: slope 1, max_rate 30, extra_max_rate 50; the lamp at 10, 15,
// 20, 30 and 50 cm, then with the extra hydrogencarbonate at 10 and 20 cm;
// column 0 the distance (cm), column 1 the count (tolerance 0.5).
PhotosynthesisLab& bench(Practical& p) {
  return *p.Lab->Photosynthesis;
}

// Replaces the table by rows at these distances, the extra hydrogencarbonate
// in where `extra` says, with no expected counts.
void rows(Practical& p, const std::vector<const char*>& distances, const std::vector<bool>& extra) {
  p.Table->Rows.clear();
  bench(p).Rows.clear();
  for (std::size_t i = 0; i < distances.size(); ++i) {
    p.Table->Rows.push_back({distances[i], ""});
    bench(p).Rows.push_back({extra[i]});
  }
  p.Table->Expected.clear();
  p.Table->Marks = 0;
}

// One row at `distance` whose expected count is `count`.
void oneRow(Practical& p, const char* distance, double count, double tolerance) {
  rows(p, {distance}, {false});
  p.Table->Expected = {{std::nullopt, Expect{.Number = count}}};
  p.Table->Marks = 1;
  p.Table->Columns[1].Tolerance = tolerance;
}

const char* const kRates =
    "a photosynthesis lab's slope must be 0.1 to 5, its max_rate 5 to 80 bubbles a minute, and "
    "its extra_max_rate higher than max_rate, at most 120";
const char* const kRoom =
    "a photosynthesis lab's room_light must be 0 to 20, room_c 15 to 35 °C and warming_c 0 to 15 "
    "°C";

std::string distance(int row) {
  return "photosynthesis lab, table row " + std::to_string(row) +
         ": the distance must be given, from 5 to 100 cm";
}
std::string countable(int row, const char* rate) {
  return "photosynthesis lab, table row " + std::to_string(row) + ": the shoot would give " + rate +
         " bubbles a minute; a row should be 2 to 90";
}
std::string markedWrong(int row, const char* rate) {
  return "photosynthesis lab, table row " + std::to_string(row) + ": the shoot gives " + rate +
         " bubbles a minute, which the table would mark wrong";
}

// The curve worked here: the smaller root of 0.95 r² − (αI + P) r + αIP = 0.
double curve(double light, double slope, double max) {
  const double b = slope * light + max;
  return (b - std::sqrt(b * b - 4 * 0.95 * slope * light * max)) / (2 * 0.95);
}

TEST(PhotosynthesisModel, LightAt) {
  EXPECT_EQ(LightAt(100), 1);
  EXPECT_EQ(LightAt(10), 100);
  EXPECT_EQ(LightAt(5), 400);
  EXPECT_EQ(LightAt(20), 25);
}

TEST(PhotosynthesisModel, ThePartsRates) {
  const struct {
    double cm;
    double at30;
    double at50;
  } rows[] = {{5, 29.879, 49.648},  {10, 29.388, 47.810}, {15, 27.707, 38.233},
              {20, 21.985, 23.905}, {30, 10.807, 10.957}, {50, 3.970, 3.983},
              {100, 0.998, 0.999}};
  for (const auto& r : rows) {
    EXPECT_NEAR(PhotosynthesisRate(LightAt(r.cm), 1, 30, 0), r.at30, 0.0005) << r.cm;
    EXPECT_NEAR(PhotosynthesisRate(LightAt(r.cm), 1, 50, 0), r.at50, 0.0005) << r.cm;
  }
}

TEST(PhotosynthesisModel, TheSmallerRootOfTheHyperbola) {
  for (double slope : {0.1, 1.0, 2.5, 5.0}) {
    for (double max : {5.0, 30.0, 80.0, 120.0}) {
      for (double cm : {5.0, 7.5, 10.0, 20.0, 33.0, 60.0, 100.0}) {
        const double light = LightAt(cm);
        const double ai = slope * light;
        const double r = PhotosynthesisRate(light, slope, max, 0);
        const double f = 0.95 * r * r - (ai + max) * r + ai * max;
        EXPECT_LE(std::abs(f), 1e-9 * (ai + max) * r) << slope << " " << max << " " << cm;
        EXPECT_LT(r, ai);
        EXPECT_LT(r, max);
        EXPECT_NEAR(r, curve(light, slope, max), 1e-9 * max);
      }
    }
  }
  // Dim light: the light limits; bright light: the maximum does.
  EXPECT_NEAR(PhotosynthesisRate(0.01, 1, 30, 0) / 0.01, 1, 1e-3);
  EXPECT_NEAR(PhotosynthesisRate(1e6, 1, 30, 0) / 30, 1, 1e-3);
  EXPECT_NEAR(PhotosynthesisRate(1e6, 2, 50, 0) / 50, 1, 1e-3);
}

TEST(PhotosynthesisModel, WarmingRaisesTheMaximum) {
  for (double cm : {5.0, 20.0, 100.0}) {
    EXPECT_EQ(PhotosynthesisRate(LightAt(cm), 1, 30, 10),
              PhotosynthesisRate(LightAt(cm), 1, 60, 0));
    EXPECT_EQ(PhotosynthesisRate(LightAt(cm), 1, 30, 20),
              PhotosynthesisRate(LightAt(cm), 1, 120, 0));
  }
  EXPECT_NEAR(PhotosynthesisRate(1e6, 1, 30, 10), 60, 0.1);
  EXPECT_NEAR(PhotosynthesisRate(LightAt(5), 1, 30, 5), curve(LightAt(5), 1, 30 * std::sqrt(2.0)),
              1e-9);
}

TEST(PhotosynthesisLab, Settings) {
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"slope 0.09", [](Practical& p) { bench(p).Slope = 0.09; }, kRates},
      {"slope 5.1", [](Practical& p) { bench(p).Slope = 5.1; }, kRates},
      {"max 4.9", [](Practical& p) { bench(p).MaxRate = 4.9; }, kRates},
      {"max 81", [](Practical& p) { bench(p).MaxRate = 81; }, kRates},
      {"extra equal to max", [](Practical& p) { bench(p).ExtraMaxRate = 30; }, kRates},
      {"extra one more than max",
       [](Practical& p) {
         bench(p).ExtraMaxRate = 31;
         p.Table->Expected[5][1] = Expect{.Number = 30};
       },
       ""},
      {"extra below max", [](Practical& p) { bench(p).ExtraMaxRate = 29; }, kRates},
      {"extra 121", [](Practical& p) { bench(p).ExtraMaxRate = 121; }, kRates},
      {"extra infinite",
       [](Practical& p) { bench(p).ExtraMaxRate = std::numeric_limits<double>::infinity(); },
       kRates},
      {"room light 20.5", [](Practical& p) { bench(p).RoomLight = 20.5; }, kRoom},
      {"room light -1", [](Practical& p) { bench(p).RoomLight = -1; }, kRoom},
      {"room 14", [](Practical& p) { bench(p).RoomC = 14; }, kRoom},
      {"warming 16", [](Practical& p) { bench(p).WarmingC = 16; }, kRoom},
      {"warming 15, room 35, room light 20",
       [](Practical& p) {
         bench(p).WarmingC = 15;
         bench(p).RoomC = 35;
         bench(p).RoomLight = 20;
       },
       ""},
  };
  expectLabCases("photosynthesis", cases);
}

TEST(PhotosynthesisLab, TableAndColumns) {
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a photosynthesis lab needs the practical's table: its readings are recorded in it"},
      {"one column", [](Practical& p) { bench(p).CountColumn = 0; },
       "a photosynthesis lab's columns must be different columns of the table (0 to 1)"},
      {"a bit column",
       [](Practical& p) {
         p.Table->Columns[1] = Column{.Heading = "Bubbles", .Kind = "bit"};
         for (auto& row : p.Table->Expected) row[1].reset();
       },
       "a photosynthesis lab's distance and count columns hold numbers"},
      {"a row too many", [](Practical& p) { bench(p).Rows.push_back({true}); },
       "a photosynthesis lab has a row for each row of the table: it has 8, the table has 7 rows"},
  };
  expectLabCases("photosynthesis", cases);
}

TEST(PhotosynthesisLab, Distances) {
  const LabCase cases[] = {
      {"4.9 cm", [](Practical& p) { p.Table->Rows[0][0] = "4.9"; }, distance(1)},
      {"101 cm", [](Practical& p) { p.Table->Rows[4][0] = "101"; }, distance(5)},
      {"empty", [](Practical& p) { p.Table->Rows[3][0] = ""; }, distance(4)},
      {"a word", [](Practical& p) { p.Table->Rows[3][0] = "near"; }, distance(4)},
      {"100 cm gives under a bubble", [](Practical& p) { rows(p, {"100"}, {false}); },
       countable(1, "1.0")},
      {"15 cm with its unit", [](Practical& p) { oneRow(p, "15 cm", 27.707, 0.001); }, ""},
      {"15 cm with its unit, off", [](Practical& p) { oneRow(p, "15 cm", 27.7, 0.001); },
       markedWrong(1, "27.7")},
      {"20 cm twice",
       [](Practical& p) {
         rows(p, {"30", "20", "20"}, {false, false, false});
       },
       "photosynthesis lab, table row 3 repeats a distance"},
      {"20 cm without, then with",
       [](Practical& p) {
         rows(p, {"20", "20"}, {false, true});
       },
       ""},
      {"20 cm twice with",
       [](Practical& p) {
         rows(p, {"20", "20 cm"}, {true, true});
       },
       "photosynthesis lab, table row 2 repeats a distance"},
  };
  expectLabCases("photosynthesis", cases);
}

TEST(PhotosynthesisLab, ExtraHydrogencarbonateStaysIn) {
  const char* const kStays =
      "photosynthesis lab, table row 3: once the extra sodium hydrogencarbonate is in, it stays in "
      "for every row after";
  const LabCase cases[] = {
      {"without, without, with, with",
       [](Practical& p) {
         rows(p, {"10", "20", "10", "20"}, {false, false, true, true});
       },
       ""},
      {"without, with, without",
       [](Practical& p) {
         rows(p, {"10", "20", "30"}, {false, true, false});
       },
       kStays},
      {"with from the start",
       [](Practical& p) {
         rows(p, {"10", "20"}, {true, true});
       },
       ""},
      {"checked before the repeat",
       [](Practical& p) {
         rows(p, {"10", "10", "10"}, {false, true, false});
       },
       kStays},
  };
  expectLabCases("photosynthesis", cases);
}

TEST(PhotosynthesisLab, Counts) {
  const LabCase cases[] = {
      {"count written in", [](Practical& p) { p.Table->Rows[6][1] = "24"; },
       "photosynthesis lab, table row 7: the count is the learner's, so its cell must be empty"},
      {"count a blank", [](Practical& p) { p.Table->Rows[6][1] = " "; },
       "photosynthesis lab, table row 7: the count is the learner's, so its cell must be empty"},
      {"22 at 20 cm, tolerance 0.01", [](Practical& p) { oneRow(p, "20", 22, 0.01); },
       markedWrong(1, "22.0")},
      {"22 at 20 cm, tolerance 0.02", [](Practical& p) { oneRow(p, "20", 22, 0.02); }, ""},
      {"the extra hydrogencarbonate's maximum",
       [](Practical& p) { p.Table->Expected[5][1] = Expect{.Number = 29}; },
       markedWrong(6, "47.8")},
      {"without it, the room's light takes no part",
       [](Practical& p) {
         bench(p).RoomLight = 20;
         bench(p).WarmingC = 15;
         oneRow(p, "50", 3.97, 0.001);
       },
       ""},
  };
  expectLabCases("photosynthesis", cases);
}

TEST(PhotosynthesisLab, EndsOfTheCountableRatesAreIncluded) {
  // The slope at which the lamp at 100 cm gives 2 bubbles a minute less a
  // hair, found on the curve worked here.
  auto slopeFor = [](double rate) {
    double lo = 1, hi = 3;
    for (int i = 0; i < 200; ++i) {
      const double mid = (lo + hi) / 2;
      (curve(1, mid, 30) < rate ? lo : hi) = mid;
    }
    return hi;
  };
  static const double kJustUnder = slopeFor(2 - 5e-10);
  static const double kUnder = slopeFor(2 - 1e-6);
  const LabCase cases[] = {
      {"a hair under 2",
       [](Practical& p) {
         bench(p).Slope = kJustUnder;
         rows(p, {"100"}, {false});
       },
       ""},
      {"a millionth under 2",
       [](Practical& p) {
         bench(p).Slope = kUnder;
         rows(p, {"100"}, {false});
       },
       countable(1, "2.0")},
      {"over 90",
       [](Practical& p) {
         bench(p).Slope = 5;
         bench(p).MaxRate = 80;
         bench(p).ExtraMaxRate = 120;
         rows(p, {"5", "5"}, {false, true});
       },
       countable(2, "119.6")},
  };
  expectLabCases("photosynthesis", cases);
}

TEST(PhotosynthesisLab, JSON) {
  Lab lab{.Kind = "photosynthesis"};
  lab.Photosynthesis = PhotosynthesisLab{.CountColumn = 1,
                                         .Slope = 1,
                                         .MaxRate = 30,
                                         .ExtraMaxRate = 50,
                                         .RoomLight = 0,
                                         .RoomC = 20,
                                         .WarmingC = 0,
                                         .Rows = {{false}, {true}}};
  const std::string json = ToJSON(lab);
  EXPECT_EQ(json,
            R"({"kind":"photosynthesis","photosynthesis":{"distance_column":0,"count_column":1,)"
            R"("slope":1,"max_rate":30,"extra_max_rate":50,"room_light":0,"room_c":20,)"
            R"("warming_c":0,"rows":[{},{"extra_hydrogencarbonate":true}]}})");
  EXPECT_EQ(FromJSON<Lab>(json), lab);
  const Practical p = labFixture("photosynthesis");
  ASSERT_TRUE(p.Lab && p.Lab->Photosynthesis);
  EXPECT_TRUE(p.Lab->Photosynthesis->Rows[6].ExtraHydrogencarbonate);
  EXPECT_FALSE(p.Lab->Photosynthesis->Rows[4].ExtraHydrogencarbonate);
  EXPECT_EQ(FromJSON<Lab>(ToJSON(*p.Lab)), *p.Lab);
}

}  // namespace
}  // namespace velkora::labs
