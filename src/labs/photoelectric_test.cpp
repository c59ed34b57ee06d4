#include "labs/photoelectric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

PhotoelectricLab& pe(Practical& p) {
  return *p.Lab->Photoelectric;
}

// The fixture: a mercury lamp's five lines on a 2.1 eV cathode, 2 µA each at
// zero p.d., a 1.5 V voltmeter in 0.05 V divisions.
TEST(PhotoelectricLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("photoelectric")), "");
}

// c = fλ for every line, and the stopping potential rises with the
// frequency at h/e: the learner's graph gives back 6.63 × 10⁻³⁴ J s.
TEST(PhotoelectricLab, ThePhysics) {
  const double lines[] = {365.0, 404.7, 435.8, 546.1, 577.0};
  for (double nm : lines) {
    EXPECT_NEAR(PhotonFrequency(nm) * nm * 1e-9 / 3e8, 1, 1e-12) << nm;
  }
  // The least-squares slope of Vs against f, worked here.
  double sf = 0, sv = 0, sff = 0, sfv = 0;
  for (double nm : lines) {
    const double f = PhotonFrequency(nm);
    const double v = StoppingPotential(f, 2.1);
    sf += f;
    sv += v;
    sff += f * f;
    sfv += f * v;
  }
  const double n = 5;
  const double slope = (n * sfv - sf * sv) / (n * sff - sf * sf);
  EXPECT_NEAR(slope / (6.63e-34 / 1.6e-19), 1, 1e-12);
  EXPECT_NEAR(slope * 1.6e-19 / 1e-34, 6.63, 1e-9);
  // The intercept is minus the work function.
  EXPECT_NEAR((sv - slope * sf) / n, -2.1, 1e-9);
}

TEST(PhotoelectricLab, WorkedValues) {
  const double f = PhotonFrequency(404.7);
  EXPECT_NEAR(f / 1e14, 7.413, 0.0005);
  const double vs = StoppingPotential(f, 2.1);
  EXPECT_NEAR(vs, 0.972, 0.0005);
  EXPECT_NEAR(PhotoCutoffSeen(2, vs), 0.962, 0.0005);
  EXPECT_NEAR(PhotoCutoffSeen(0.05, vs), 0.910, 0.0005);
  EXPECT_NEAR(PhotoCutoffSeen(2, vs), 0.99 * vs, 1e-12);  // √(0.0002 ÷ 2) = 0.01
  EXPECT_NEAR(StoppingPotential(PhotonFrequency(590), 2.1), 0.007, 0.0005);
  EXPECT_EQ(PhotoCutoffSeen(2, 0), 0);
  EXPECT_EQ(PhotoCutoffSeen(2, -0.3), 0);
  EXPECT_EQ(PhotoCutoffSeen(0.0002, vs), 0);
  EXPECT_GT(PhotoCutoffSeen(0.00021, vs), 0);
}

// Makes 404.7 nm the only line, its current i0, its expected Vs E at a
// tolerance, a 1.2 V voltmeter in 0.02 V divisions.
auto onlyLine = [](double i0, double e, double tolerance) {
  return [=](Practical& p) {
    p.Table->Rows = {{"404.7", "", ""}};
    p.Table->Expected = {{std::nullopt, Expect{.Number = 7.413}, Expect{.Number = e}}};
    p.Table->Columns[2].Tolerance = tolerance;
    pe(p).ZeroUA = {i0};
    pe(p).PDMaxV = 1.2;
    pe(p).VoltmeterDivisionV = 0.02;
  };
};

TEST(PhotoelectricLab, Settings) {
  const std::string divisions =
      "a photoelectric lab's voltmeter must have a whole number of divisions, 10 to 60, up to its "
      "full scale";
  const std::string columns =
      "a photoelectric lab's columns hold numbers: the wavelength in nm, the frequency in 10¹⁴ Hz "
      "and the stopping potential in V";
  auto meter = [](double max, double division) {
    return [=](Practical& p) {
      pe(p).PDMaxV = max;
      pe(p).VoltmeterDivisionV = division;
    };
  };
  const LabCase cases[] = {
      {"work function 1.4", [](Practical& p) { pe(p).WorkFunctionEV = 1.4; },
       "a photoelectric lab's work function must be 1.5 to 3 eV"},
      {"room 0.6", [](Practical& p) { pe(p).RoomUA = 0.6; },
       "a photoelectric lab's room light must give 0 to 0.5 µA"},
      {"pd 3.5", meter(3.5, 0.05),
       "a photoelectric lab's potentiometer must reach 1 to 3 V, its voltmeter's divisions 0.01 to "
       "0.1 V"},
      {"division NaN", meter(1.5, std::nan("")),
       "a photoelectric lab's potentiometer must reach 1 to 3 V, its voltmeter's divisions 0.01 to "
       "0.1 V"},
      {"1.5 V in 0.05 V", meter(1.5, 0.05), ""},
      {"1 V in 0.03 V", meter(1, 0.03), divisions},
      {"3 V in 0.01 V", meter(3, 0.01), divisions},
      // 60.00000000000001 by the float division: still 60 divisions.
      {"1.08 V in 0.018 V",
       [meter](Practical& p) {
         onlyLine(2, 0.97, 0.05)(p);
         meter(1.08, 0.018)(p);
       },
       ""},
      {"1 V in 0.1 V",
       [meter](Practical& p) {
         meter(1, 0.1)(p);
         p.Table->Rows.resize(2);
         p.Table->Rows[0][0] = "435.8";
         p.Table->Rows[1][0] = "546.1";
         p.Table->Expected.Reset();
         pe(p).ZeroUA = {2, 2};
       },
       ""},
      {"same column", [](Practical& p) { pe(p).VColumn = 0; },
       "a photoelectric lab's columns must be different columns of the table (0 to 2)"},
      {"text column", [](Practical& p) { p.Table->Columns[1].Kind = "text"; }, columns},
      {"plain Hz", [](Practical& p) { p.Table->Columns[1].Unit = "Hz"; }, columns},
      {"volts in words", [](Practical& p) { p.Table->Columns[2].Unit = "volts"; }, columns},
      {"10^14 Hz", [](Practical& p) { p.Table->Columns[1].Unit = "10^14 Hz"; }, columns},
      {"four currents", [](Practical& p) { pe(p).ZeroUA.pop_back(); },
       "a photoelectric lab needs a current at zero p.d. for each of the table's 5 rows"},
  };
  expectLabCases("photoelectric", cases);
}

TEST(PhotoelectricLab, Rows) {
  auto wavelength = [](const char* nm) {
    return [=](Practical& p) {
      p.Table->Rows[4][0] = nm;
      p.Table->Expected.Reset();
    };
  };
  const std::string given =
      "photoelectric lab, table row 5: the line's wavelength must be given, 250 to 700 nm";
  const std::string range =
      "photoelectric lab, table row 2: the current at zero p.d. must be 0.05 to 4.8 µA, on the 5 "
      "µA range with the room's light too";
  const LabCase cases[] = {
      {"249 nm", wavelength("249"), given},
      {"701 nm", wavelength("701"), given},
      {"empty", wavelength(""), given},
      {"590 nm", wavelength("590"),
       "photoelectric lab, table row 5: 590 nm is below the threshold frequency of a 2.1 eV "
       "cathode, or too near it to measure"},
      {"700 nm", wavelength("700"),
       "photoelectric lab, table row 5: 700 nm is below the threshold frequency of a 2.1 eV "
       "cathode, or too near it to measure"},
      {"pd max 1",
       [](Practical& p) {
         pe(p).PDMaxV = 1;
         pe(p).VoltmeterDivisionV = 0.02;
       },
       "photoelectric lab, table row 1: the stopping potential is 1.31 V, beyond the "
       "potentiometer's 1 V"},
      {"0.972 V under 1.2 V", onlyLine(2, 0.97, 0.02), ""},
      {"0.972 V beyond 1 V",
       [](Practical& p) {
         onlyLine(2, 0.97, 0.02)(p);
         pe(p).PDMaxV = 1;
       },
       "photoelectric lab, table row 1: the stopping potential is 0.97 V, beyond the "
       "potentiometer's 1 V"},
      {"4.8 + 0.3 µA", [](Practical& p) { pe(p).ZeroUA[1] = 4.8; }, range},
      {"4.7 + 0.3 µA", [](Practical& p) { pe(p).ZeroUA[1] = 4.7; }, ""},
      {"0.04 µA", [](Practical& p) { pe(p).ZeroUA[1] = 0.04; }, range},
      {"a frequency given", [](Practical& p) { p.Table->Rows[2][1] = "6.88"; },
       "photoelectric lab, table row 3: the frequency is the learner's working and the stopping "
       "potential the learner's reading, so their cells must be empty"},
      {"expected f 7.43", [](Practical& p) { p.Table->Expected[1][1] = Expect{.Number = 7.43}; },
       "photoelectric lab, table row 2: c/λ is 7.413 × 10¹⁴ Hz, which the table would mark wrong"},
      {"expected Vs 1.05", [](Practical& p) { p.Table->Expected[1][2] = Expect{.Number = 1.05}; },
       "photoelectric lab, table row 2: the stopping potential is 0.972 V, which the table would "
       "mark wrong"},
      {"0.97 at 0.01", onlyLine(2, 0.97, 0.01),
       "photoelectric lab, table row 1: the needle reaches zero at 0.962 V, too far short of V_s "
       "for the table to mark it right; the line needs more current"},
      {"0.05 µA at 0.06", onlyLine(0.05, 0.97, 0.06),
       "photoelectric lab, table row 1: the needle reaches zero at 0.910 V, too far short of V_s "
       "for the table to mark it right; the line needs more current"},
      {"0.05 µA at 0.065", onlyLine(0.05, 0.97, 0.065), ""},
  };
  expectLabCases("photoelectric", cases);
}

TEST(PhotoelectricLab, Steps) {
  const LabCase cases[] = {
      {"no planck step", [](Practical& p) { pe(p).PlanckStep.reset(); },
       "a photoelectric lab's planck_step must name the step that asks for Planck's constant"},
      {"table before planck step",
       [](Practical& p) {
         pe(p).PlanckStep.reset();
         p.Table->Rows[0][1] = "8.2";
       },
       "photoelectric lab, table row 1: the frequency is the learner's working and the stopping "
       "potential the learner's reading, so their cells must be empty"},
      {"planck step 3", [](Practical& p) { pe(p).PlanckStep = 2; },
       "a photoelectric lab's planck_step must name a step of the practical"},
      {"planck 10^-34", [](Practical& p) { p.Steps[0].Unit = "10^-34 J s"; },
       "a photoelectric lab's planck_step must ask for a number in 10⁻³⁴ J s"},
      {"planck text", [](Practical& p) { p.Steps[0].Kind = "text"; },
       "a photoelectric lab's planck_step must ask for a number in 10⁻³⁴ J s"},
      {"planck 6.6 at 0.05",
       [](Practical& p) {
         p.Steps[0].Answer = 6.6;
         p.Steps[0].Tolerance = 0.05;
       },
       ""},
      {"planck 6.6 at 0.01",
       [](Practical& p) {
         p.Steps[0].Answer = 6.6;
         p.Steps[0].Tolerance = 0.01;
       },
       "this photoelectric bench is made with 6.63 10⁻³⁴ J s, which its planck_step would mark "
       "wrong"},
      {"no work function step", [](Practical& p) { pe(p).WorkFunctionStep.reset(); }, ""},
      {"work function in J", [](Practical& p) { p.Steps[1].Unit = "J"; },
       "a photoelectric lab's work_function_step must ask for a number in eV"},
      {"work function 2.3", [](Practical& p) { p.Steps[1].Answer = 2.3; },
       "this photoelectric bench is made with 2.1 eV, which its work_function_step would mark "
       "wrong"},
      {"work function step 5", [](Practical& p) { pe(p).WorkFunctionStep = 4; },
       "a photoelectric lab's work_function_step must name a step of the practical"},
  };
  expectLabCases("photoelectric", cases);
}

TEST(PhotoelectricLab, StepsRoundTrip) {
  Practical p = labFixture("photoelectric");
  pe(p).PlanckStep = 0;
  pe(p).WorkFunctionStep.reset();
  const std::string text = ToJSON(p);
  EXPECT_NE(text.find("\"planck_step\":0"), std::string::npos) << text;
  EXPECT_EQ(text.find("work_function_step"), std::string::npos) << text;
  auto back = FromJSON<Practical>(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back->Lab->Photoelectric, pe(p));
}

}  // namespace
}  // namespace velkora::labs
