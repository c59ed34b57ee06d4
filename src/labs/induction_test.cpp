/*
 * Checks the induction bench twice over. The model functions are held against physics worked out
 * independently here: a numerical integral for the flux linkage, the closed form of a damped
 * oscillator for the needle, and complex arithmetic with a power balance for the transformer. The
 * lab checks are then driven through tables of cases, in which an edit spoils or adjusts a named
 * practical and the outcome is compared with an exact message, an empty one meaning that the lab
 * passes. Because the messages are compared whole, the cases with two things wrong also pin the
 * order in which the checks run.
 */
#include "labs/induction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>

#include "base/format.h"
#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// NaN makes every ordered comparison false, so a range check written as "below the least or above
// the greatest" would let it through. The cases that use it hold the checks to refusing whatever
// is not shown to be inside the range.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives a reference into the practical itself, so that an edit through it changes the lab being
// checked. The practical must hold a lab with magnet and coil settings, since each step is
// dereferenced without a test, and it must outlive the reference.
MagnetCoilLab& mc(Practical& p) {
  return *p.Lab->Induction->MagnetCoil;
}
// The same shortcut for the transformer's settings, with the same precondition: it is for
// practicals that carry a transformer, as "induction_transformer" does.
TransformerLab& tr(Practical& p) {
  return *p.Lab->Induction->Transformer;
}

// The worked bench: one coil of 600 turns and 20 Ω, 2 cm in radius and 8 cm
// long, a magnet of 1 A m², 15 cm of travel, a 50 Ω galvanometer at 10 µA a
// division, a needle of period 1 s and damping 0.7, pushes at 10 and 20 cm/s.
MagnetCoilLab worked() {
  // Returned by value because the practical is a temporary that dies at the end of this statement;
  // a reference into it would dangle. Each test can therefore change its copy without touching
  // another's.
  return *labFixture("induction").Lab->Induction->MagnetCoil;
}
// Must keep the turns and resistance of the bench's own coil. ActionKick finds its coil by the
// turns in the lab, and its result is compared for exact equality with kicks worked out from this
// constant.
const InductionCoil kCoil{600, 20};

// ---- The model against the physics ----

// The flux linkage of the coil with n dipoles of moment m at x on its axis:
// each turn at z links µ0·m·a²/(2((z − x)² + a²)^1.5), and the turns lie
// evenly along the winding. Simpson's rule over the winding.
double linkage(const MagnetCoilLab& lab, double turns, double magnets, double x) {
  const double mu0 = 4 * std::numbers::pi * 1e-7;
  const double a = lab.CoilRadiusCm / 100;
  const double len = lab.CoilLengthCm / 100;
  // Simpson's rule needs an even number of strips, so n must stay even if it is changed.
  const int n = 4000;
  const double dz = len / n;
  auto loop = [&](double z) {
    const double u = z - x;
    return mu0 * lab.MagnetMoment * magnets * a * a / (2 * std::pow(u * u + a * a, 1.5));
  };
  double sum = loop(-len / 2) + loop(len / 2);
  // The two ends carry weight 1, odd points 4 and even interior points 2, which is why the ends
  // are summed apart and the loop runs from 1 to n − 1.
  for (int i = 1; i < n; ++i) sum += loop(-len / 2 + i * dz) * (i % 2 == 1 ? 4 : 2);
  // The factor dz / 3 completes the integral over the winding's length, and turns / len is the
  // winding's density: 600 turns on 0.08 m are 7500 turns a metre. Without it the sum would stand
  // for one turn on each metre.
  return sum * dz / 3 * turns / len;
}

TEST(MagnetCoil, LinkageSlopeIsTheRateOfChangeOfTheLinkage) {
  const MagnetCoilLab lab = worked();
  // The coil reaches from −0.04 to 0.04 m, so these places lie well outside it, just beyond either
  // end, exactly at one end and within the winding on both sides of the middle. The slope changes
  // sign at the middle, so both signs are covered.
  for (double x : {-0.15, -0.09, -0.05, -0.04, -0.03, 0.01, 0.045, 0.12}) {
    for (std::int64_t magnets : {1, 2}) {
      // Half the gap of a central difference, whose error falls with the square of d. Against a
      // coil radius of 0.02 m the relative error is of the order of (1e-6 / 0.02)², or 2.5e-9,
      // well inside the tolerance used below.
      const double d = 1e-6;
      const double slope =
          (linkage(lab, 600, magnets, x + d) - linkage(lab, 600, magnets, x - d)) / (2 * d);
      const double got = MagnetLinkageSlope(lab, 600, magnets, x);
      // The tolerance is relative because the slope far from the coil is much smaller than near
      // its ends. It would shrink to nothing at x = 0, where the slope vanishes, so the middle is
      // checked apart with an absolute tolerance.
      EXPECT_NEAR(got, slope, 1e-6 * std::abs(slope)) << x << " with " << magnets;
    }
  }
  // At the middle of the coil the linkage is at its greatest.
  EXPECT_NEAR(MagnetLinkageSlope(lab, 600, 1, 0), 0, 1e-15);
}

TEST(MagnetCoil, MotionStartsAndEndsAtRest) {
  const MagnetCoilLab lab = worked();
  // 15 cm at a mean 10 cm/s: 1.5 s.
  const MagnetPlace start = MagnetMotion(lab, true, 0, 10);
  // Exact equality is meant at the ends of the move: the magnet begins at the full travel, on the
  // negative side of the axis, with no velocity left over from rounding.
  EXPECT_EQ(start.X, -0.15);
  EXPECT_EQ(start.V, 0);
  // Half of the 1.5 s move, so half of the 15 cm is covered. The velocity is in m/s although the
  // speed is given in cm/s: a mean of 10 cm/s is 0.1 m/s, and the peak is 0.2.
  const MagnetPlace half = MagnetMotion(lab, true, 0.75, 10);
  EXPECT_NEAR(half.X, -0.075, 1e-15);
  EXPECT_NEAR(half.V, 0.2, 1e-15);  // twice the mean at the middle of the move
  // 2 s is past the end of the 1.5 s move, so this holds MagnetMotion to keeping the magnet at
  // rest in the coil's middle instead of carrying the motion on or swinging it back.
  const MagnetPlace end = MagnetMotion(lab, true, 2, 10);
  EXPECT_EQ(end.X, 0);
  EXPECT_EQ(end.V, 0);
  // Halfway through a pull out the magnet is at the same place as halfway through a push in, with
  // its velocity reversed. Only the sign of V tells the two moves apart here.
  const MagnetPlace out = MagnetMotion(lab, false, 0.75, 10);
  EXPECT_NEAR(out.X, -0.075, 1e-15);
  EXPECT_NEAR(out.V, -0.2, 1e-15);
  EXPECT_EQ(MagnetMotion(lab, false, 1.5, 10).X, -0.15);
}

// Under a steady drive d0 the needle overshoots to d0(1 + e^(−πζ/√(1−ζ²)))
// at π/(ω√(1−ζ²)).
TEST(MagnetCoil, NeedleOvershootsASteadyDriveAsADampedOscillator) {
  const MagnetCoilLab lab = worked();
  const double d0 = 10;
  // With the worked damping of 0.7 the root is √0.51 = 0.7141, so the overshoot is e^(−3.079) =
  // 0.046 and the peak 10.46 divisions. At a period of 1 s it comes at 1 / (2 × 0.7141) = 0.700 s.
  // The formula needs a damping below 1, since the needle does not overshoot otherwise.
  const double zeta = lab.Damping;
  const double w = 2 * std::numbers::pi / lab.PeriodS;
  const double root = std::sqrt(1 - zeta * zeta);
  const double peak = d0 * (1 + std::exp(-std::numbers::pi * zeta / root));
  const double when = std::numbers::pi / (w * root);

  // NeedleStep accepts any function of the time as its drive, so a constant stands in for the
  // magnet here and the integrator is tested apart from the motion and the flux.
  auto steady = [d0](double) { return d0; };
  Needle now;
  double t = 0;
  // 20000 steps of 0.0005 s make the 10 s that a kick is allowed, so the loop ends even if the
  // needle does not turn.
  for (int i = 0; i < 20000; ++i) {
    t = i * 0.0005;
    const Needle next = NeedleStep(lab, steady, now, t);
    // Leaving before `now` is replaced keeps the highest sample in `now` and its own time in `t`.
    // Taking the step first would leave both one step past the peak.
    if (next.At < now.At) break;
    now = next;
  }
  EXPECT_NEAR(now.At, peak, 1e-6 * peak);
  // The turning point is known only to the nearest sample, so the time is allowed one whole step.
  // The height needs no such room, because the curve is flat at its peak.
  EXPECT_NEAR(t, when, 0.0005);
}

TEST(MagnetCoil, WorkedKicks) {
  const MagnetCoilLab lab = worked();
  struct Case {
    const char* pole;
    bool in;
    double speed, kick, at;
  };
  // Pushing in the N pole drives the needle right, which is positive; changing either the pole or
  // the direction turns the sign. Doubling the speed halves the move to 0.75 s but raises the kick
  // only from 28.46 to 32.55, so the kick is not proportional to the speed.
  const Case cases[] = {
      {"N", true, 10, 28.46, 1.1315},
      {"N", true, 20, 32.55, 0.6505},
      {"N", false, 10, -28.39, 0.777},
      {"S", true, 10, -28.46, 1.1315},
  };
  for (const Case& c : cases) {
    const Kick k = kickAt(lab, kCoil, 1, c.pole, c.in, c.speed);
    EXPECT_NEAR(k.Divisions, c.kick, 0.005) << c.pole << c.in << c.speed;
    // The time can be held this tightly because it is a whole number of 0.5 ms steps: 1.1315 s is
    // step 2263, and 0.777 s is step 1554. A finer or interpolated turning time would change these
    // values.
    EXPECT_NEAR(k.Time, c.at, 1e-9) << c.pole << c.in << c.speed;
    EXPECT_EQ(InductionKick(lab, kCoil, 1, c.pole, c.in, c.speed), k.Divisions);
  }
  // The S pole is the N pole's exact negation, and two magnets drive exactly twice as hard.
  for (bool in : {true, false}) {
    for (double speed : {10.0, 20.0}) {
      // Exact equality can be asked for because NeedleStep is linear in the drive and the needle's
      // state, and scaling by −1 or by 2 is exact in binary floating point. A constant offset or a
      // limit added to the drive or the step would break the symmetry and be caught here.
      const double n = InductionKick(lab, kCoil, 1, "N", in, speed);
      EXPECT_EQ(InductionKick(lab, kCoil, 1, "S", in, speed), -n);
      EXPECT_EQ(InductionKick(lab, kCoil, 2, "N", in, speed), 2 * n);
    }
  }
}

TEST(MagnetCoil, NoTurnWithinTenSecondsIsNoKick) {
  MagnetCoilLab lab = worked();
  // A period of 3 s with a damping above 1 makes a slow needle that creeps after its drive without
  // swinging past it. Together with the 15 s push it is still following the magnet in when the 10
  // s are up.
  lab.PeriodS = 3;
  lab.Damping = 1.5;
  const Kick k = kickAt(lab, kCoil, 1, "N", true, 1);  // a 15 s push
  EXPECT_EQ(k.Divisions, 0);
  EXPECT_EQ(k.Time, 0);
  EXPECT_EQ(KickWay(k.Divisions), "none");
  // The needle is still rising at 10 s: it was not stopped early.
  const MotionDrive drive(lab, kCoil, 1, "N", true, 1);
  // Repeats the same 10 s by hand, starting from rest, to tell "no turn yet" from "no movement":
  // the needle must have left zero by then, and one further step from t = 10 must still take it
  // higher.
  Needle now;
  for (int i = 0; i < 20000; ++i) now = NeedleStep(lab, drive, now, i * 0.0005);
  EXPECT_GT(now.At, 0.01);
  EXPECT_GT(NeedleStep(lab, drive, now, 10).At, now.At);
}

TEST(MagnetCoil, ActionsWaysAndFaces) {
  const MagnetCoilLab lab = worked();
  // The fields go pole, motion, turns of the coil, number of magnets. A still magnet has a coil
  // and a pole like any other action but must give exactly 0, with no face.
  const InductionAction still{"N", "still", 600, 1};
  EXPECT_EQ(ActionKick(lab, still), 0);
  EXPECT_EQ(ActionFace(still), "none");
  // The slow and quick motions take their speeds from the lab's settings, 10 and 20 cm/s on the
  // worked bench. Exact equality shows that the action is only translated into a pole, a direction
  // and a speed, and then goes through the same calculation.
  EXPECT_EQ(ActionKick(lab, {"N", "in_slow", 600, 1}), InductionKick(lab, kCoil, 1, "N", true, 10));
  EXPECT_EQ(ActionKick(lab, {"S", "in_quick", 600, 2}),
            InductionKick(lab, kCoil, 2, "S", true, 20));
  EXPECT_EQ(ActionKick(lab, {"N", "out_slow", 600, 1}),
            InductionKick(lab, kCoil, 1, "N", false, 10));
  EXPECT_EQ(ActionKick(lab, {"S", "out_quick", 600, 1}),
            InductionKick(lab, kCoil, 1, "S", false, 20));
  // No coil of those turns: no turns, no current.
  EXPECT_EQ(ActionKick(lab, {"N", "in_slow", 300, 1}), 0);

  // Lenz: the near face opposes the motion.
  EXPECT_EQ(ActionFace({"N", "in_slow", 600, 1}), "N");
  EXPECT_EQ(ActionFace({"S", "in_quick", 600, 1}), "S");
  // On the way out the face is the opposite pole to the magnet's, since it must attract what is
  // leaving, where on the way in it repels with the same pole. Both poles are tried in both
  // directions, so a face taken from the pole alone, or from the direction alone, would fail.
  EXPECT_EQ(ActionFace({"N", "out_slow", 600, 1}), "S");
  EXPECT_EQ(ActionFace({"S", "out_quick", 600, 1}), "N");
  EXPECT_EQ(ActionFace({"S", "still", 600, 1}), "none");

  // The limit is strict on both sides: a kick must be more than 0.2 divisions to have a direction,
  // and exactly 0.2 either way still counts as none.
  EXPECT_EQ(KickWay(0.21), "right");
  EXPECT_EQ(KickWay(0.2), "none");
  EXPECT_EQ(KickWay(-0.2), "none");
  EXPECT_EQ(KickWay(-0.21), "left");

  MagnetCoilLab two = lab;
  // Two coils with equal turns and different resistances, to show which of them a lookup by turns
  // finds. A lookup that finds nothing gives 0 turns and 0 Ω, and the 0 turns are what make the
  // kick above 0.
  two.Coils = {{600, 200}, {600, 0}};
  EXPECT_EQ(coil(two, 600), (InductionCoil{600, 200}));  // the first
  EXPECT_EQ(coil(two, 10), (InductionCoil{0, 0}));
}

TEST(MagnetCoil, TestCell) {
  MagnetCoilLab lab = worked();
  lab.TestEMF = 1.5;
  lab.TestOhms = 1000000;
  lab.GalvanometerOhms = 100;
  lab.MicroampsPerDivision = 1;
  // The galvanometer's own 100 Ω is in series with the cell's resistor. The current is 1.5 V ÷
  // 1000100 Ω = 1.49985 µA, which at 1 µA a division is 1.49985 divisions; leaving the 100 Ω out
  // would give 1.5 and miss the tolerance.
  EXPECT_NEAR(TestDivisions(lab), 1.5 / (1000000 + 100) * 1e6, 1e-12);
}

// ---- The magnet and coil lab's checks ----

TEST(MagnetCoilLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("induction")), "");
}

TEST(MagnetCoilLab, Mode) {
  const std::string mode = "an induction lab's mode must be magnet_coil or transformer";
  // The mode is matched by exact case, and the settings must agree with it both ways: the ones for
  // the mode present, the others absent. The last case changes only the mode, so the practical has
  // the wrong settings and lacks the right ones at once.
  const LabCase cases[] = {
      {"Magnet_coil", [](Practical& p) { p.Lab->Induction->Mode = "Magnet_coil"; }, mode},
      {"empty", [](Practical& p) { p.Lab->Induction->Mode = ""; }, mode},
      {"with a transformer", [](Practical& p) { p.Lab->Induction->Transformer = TransformerLab{}; },
       "a magnet and coil lab carries its magnet_coil settings and no others"},
      {"without its settings", [](Practical& p) { p.Lab->Induction->MagnetCoil.reset(); },
       "a magnet and coil lab carries its magnet_coil settings and no others"},
      {"transformer mode", [](Practical& p) { p.Lab->Induction->Mode = "transformer"; },
       "a transformer lab carries its transformer settings and no others"},
  };
  expectLabCases("induction", cases);
}

TEST(MagnetCoilLab, Settings) {
  // One message covers a whole group of settings, so the cases below share these texts, and a
  // message alone does not tell which limit of its group was crossed. The case's name does.
  const std::string coils = "a magnet and coil lab has one to four coils";
  const std::string coil = "a magnet and coil lab's coils have 10 to 3000 turns and 0 to 200 Ω";
  const std::string size =
      "a magnet and coil lab's coil is 1 to 4 cm in radius and 3 to 15 cm long, its magnet 3 to "
      "10 cm";
  const std::string moment = "a magnet and coil lab's magnet has a moment of 0.02 to 5 A m²";
  const std::string travel =
      "a magnet and coil lab's magnet must rest at least 2 cm clear of the coil, and travel at "
      "most 30 cm";
  const std::string speeds =
      "a magnet and coil lab's slow push is 1 to 20 cm/s and its quick one 20 to 100 cm/s, at "
      "least twice as fast";
  const std::string galvanometer =
      "a magnet and coil lab's galvanometer has 1 to 1000 Ω, 0.1 to 1000 µA a division and 10 to "
      "50 divisions each side";
  const std::string needle =
      "a magnet and coil lab's needle swings with a period of 0.1 to 3 s and a damping ratio of "
      "0.2 to 1.5";
  const std::string zero =
      "a magnet and coil lab's needle rests within 5 divisions of zero before it is set";
  const std::string cell =
      "a magnet and coil lab's test cell is 1 to 2 V with 10 to 1000 kΩ in series";
  // A shorter coil gives a sharper kick: a less sensitive galvanometer keeps
  // it on the scale.
  auto travelOf = [](double coilCm, double magnetCm, double travelCm) {
    // Captured by value because the returned edit runs after travelOf has returned, when
    // references to its parameters would no longer be valid.
    return [=](Practical& p) {
      mc(p).MicroampsPerDivision = 20;
      // The expected kicks belong to the unchanged bench. With another coil, magnet or travel they
      // would be marked wrong and hide the result of the travel check.
      p.Table->Expected.Reset();
      mc(p).CoilLengthCm = coilCm;
      mc(p).MagnetLengthCm = magnetCm;
      // The least travel is half the coil, half the magnet and 2 cm of clearance. For a 3 cm coil
      // and a 5 cm magnet that is 1.5 + 2.5 + 2 = 6 cm, so 6 passes and 5.9 is refused.
      mc(p).TravelCm = travelCm;
    };
  };
  // Most cases step just past one limit and leave the rest of the bench valid, so that the message
  // can come only from that limit. Those that expect an empty message sit on or inside a limit, to
  // show that it is part of the range.
  const LabCase cases[] = {
      {"no coils", [](Practical& p) { mc(p).Coils = List<InductionCoil>::Empty(); }, coils},
      {"five coils",
       [](Practical& p) {
         mc(p).Coils = {{600, 20}, {300, 10}, {100, 5}, {50, 2}, {20, 1}};
       },
       coils},
      {"four coils",
       [](Practical& p) {
         mc(p).Coils = {{600, 20}, {300, 10}, {100, 5}, {50, 2}};
       },
       ""},
      {"9 turns",
       [](Practical& p) {
         // Added to the bench's coils instead of replacing them, so the coil that the actions use
         // is still there and the new one is the only thing wrong.
         mc(p).Coils.push_back({9, 1});
       },
       coil},
      {"3001 turns",
       [](Practical& p) {
         mc(p).Coils.push_back({3001, 1});
       },
       coil},
      {"201 Ω",
       [](Practical& p) {
         mc(p).Coils.push_back({300, 201});
       },
       coil},
      {"NaN Ω",
       [](Practical& p) {
         mc(p).Coils.push_back({300, kNaN});
       },
       coil},
      {"radius 0.9", [](Practical& p) { mc(p).CoilRadiusCm = 0.9; }, size},
      {"radius 4.1", [](Practical& p) { mc(p).CoilRadiusCm = 4.1; }, size},
      {"length 2.9", [](Practical& p) { mc(p).CoilLengthCm = 2.9; }, size},
      {"length 15.1", [](Practical& p) { mc(p).CoilLengthCm = 15.1; }, size},
      {"magnet 2.9", [](Practical& p) { mc(p).MagnetLengthCm = 2.9; }, size},
      {"magnet 10.1", [](Practical& p) { mc(p).MagnetLengthCm = 10.1; }, size},
      {"moment 0.01", [](Practical& p) { mc(p).MagnetMoment = 0.01; }, moment},
      {"moment 5.1", [](Practical& p) { mc(p).MagnetMoment = 5.1; }, moment},
      {"3 cm coil, 5 cm magnet, 6 cm", travelOf(3, 5, 6), ""},
      {"3 cm coil, 5 cm magnet, 5.9 cm", travelOf(3, 5, 5.9), travel},
      {"30.1 cm", travelOf(3, 5, 30.1), travel},
      {"30 cm", travelOf(3, 5, 30), ""},
      {"NaN travel", travelOf(3, 5, kNaN), travel},
      // 0.5 × 3.2 + 0.5 × 4.4 + 2 is 5.800000000000001 in floats: 5.8 is meant.
      {"3.2 cm coil, 4.4 cm magnet, 5.8 cm", travelOf(3.2, 4.4, 5.8), ""},
      {"3.2 cm coil, 4.4 cm magnet, 5.79 cm", travelOf(3.2, 4.4, 5.79), travel},
      {"slow 0.5", [](Practical& p) { mc(p).SlowCmS = 0.5; }, speeds},
      {"slow 21", [](Practical& p) { mc(p).SlowCmS = 21; }, speeds},
      {"quick 101", [](Practical& p) { mc(p).QuickCmS = 101; }, speeds},
      {"16 and 30",
       [](Practical& p) {
         // Each speed is inside its own range, so only the rule between them can refuse the pair:
         // twice 16 is 32, more than 30.
         mc(p).SlowCmS = 16;
         mc(p).QuickCmS = 30;
       },
       speeds},
      {"15 and 30",
       [](Practical& p) {
         // Exactly twice as fast is enough. The case must pass right through the table checks, so
         // the expected kicks, which were for other speeds, are cleared as well.
         mc(p).SlowCmS = 15;
         mc(p).QuickCmS = 30;
         p.Table->Expected.Reset();
       },
       ""},
      {"galvanometer 0.5 Ω", [](Practical& p) { mc(p).GalvanometerOhms = 0.5; }, galvanometer},
      {"1001 µA", [](Practical& p) { mc(p).MicroampsPerDivision = 1001; }, galvanometer},
      {"9 divisions", [](Practical& p) { mc(p).Divisions = 9; }, galvanometer},
      {"51 divisions", [](Practical& p) { mc(p).Divisions = 51; }, galvanometer},
      {"period 0.05", [](Practical& p) { mc(p).PeriodS = 0.05; }, needle},
      {"period 3.1", [](Practical& p) { mc(p).PeriodS = 3.1; }, needle},
      {"damping 0.1", [](Practical& p) { mc(p).Damping = 0.1; }, needle},
      {"damping 1.6", [](Practical& p) { mc(p).Damping = 1.6; }, needle},
      {"zero error -5.1", [](Practical& p) { mc(p).ZeroErrorDiv = -5.1; }, zero},
      {"zero error 5", [](Practical& p) { mc(p).ZeroErrorDiv = 5; }, ""},
      {"test 0.9 V", [](Practical& p) { mc(p).TestEMF = 0.9; }, cell},
      {"test 9999 Ω", [](Practical& p) { mc(p).TestOhms = 9999; }, cell},
      {"test 1000001 Ω", [](Practical& p) { mc(p).TestOhms = 1000001; }, cell},
      // The first setting out of range is the one reported.
      {"coils and moment",
       [](Practical& p) {
         // One turn is too few and a moment of 0 too small; the coils are looked at first, so
         // their message wins.
         mc(p).Coils.push_back({1, 1});
         mc(p).MagnetMoment = 0;
       },
       coil},
  };
  expectLabCases("induction", cases);
}

TEST(MagnetCoilLab, TestCellMustBeSeenAndStayOnTheScale) {
  auto cellOf = [](double microamps) {
    return [=](Practical& p) {
      // 1.5 V through 1000100 Ω is 1.49985 µA: 1.50 divisions at 1 µA a division, and 0.15 at 10.
      // The first passes and the second is too small to be seen, though each setting is within its
      // own range.
      mc(p).TestEMF = 1.5;
      mc(p).TestOhms = 1000000;
      mc(p).GalvanometerOhms = 100;
      mc(p).MicroampsPerDivision = microamps;
      mc(p).MagnetMoment = 0.1;  // the kicks stay on the more sensitive scale
      p.Table->Expected.Reset();
    };
  };
  const LabCase cases[] = {
      {"1.50 divisions", cellOf(1), ""},
      {"0.15 divisions", cellOf(10),
       "a magnet and coil lab's test cell moves the needle 0.15 divisions: it must be seen, and "
       "stay on the scale"},
      {"60 divisions",
       [](Practical& p) {
         mc(p).TestEMF = 1.2;
         mc(p).TestOhms = 10000;
         mc(p).GalvanometerOhms = 1000;
         mc(p).MicroampsPerDivision = 2;
       },
       // 1.2 V ÷ 11000 Ω is 109 µA: 54.5 divisions on a scale of 50.
       "a magnet and coil lab's test cell moves the needle 54.55 divisions: it must be seen, and "
       "stay on the scale"},
  };
  expectLabCases("induction", cases);
}

TEST(MagnetCoilLab, TableAndColumns) {
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a magnet and coil lab needs the practical's table: its readings are recorded in it"},
      {"same columns", [](Practical& p) { mc(p).FaceColumn = 1; },
       "a magnet and coil lab's columns must be different columns of the table (0 to 3)"},
      {"action a number column", [](Practical& p) { p.Table->Columns[0].Kind = ""; },
       "a magnet and coil lab's column 0 holds words, so it is a text column"},
      {"face a bit column", [](Practical& p) { p.Table->Columns[3].Kind = "bit"; },
       "a magnet and coil lab's column 3 holds words, so it is a text column"},
      {"size a text column",
       [](Practical& p) {
         // The tolerance and the expected numbers go with a number column, so they are cleared
         // along with the kind. What remains wrong is only that the lab records a reading there,
         // which is the message wanted.
         p.Table->Columns[2].Kind = "text";
         p.Table->Columns[2].Tolerance = 0;
         p.Table->Expected.Reset();
       },
       "a magnet and coil lab's column 2 holds readings, so it holds numbers"},
      {"three actions", [](Practical& p) { mc(p).Actions.pop_back(); },
       "a magnet and coil lab describes 3 actions; the table has 4 rows"},
  };
  expectLabCases("induction", cases);
}

TEST(MagnetCoilLab, Actions) {
  const std::string action2 =
      "magnet and coil lab, action 2: the pole is N or S, the motion one of in_slow, in_quick, "
      "still, out_slow, out_quick, and one or two magnets";
  const std::string learners2 =
      "magnet and coil lab, table row 2: the kick and the face are the learner's, so their cells "
      "must be empty";
  // Actions are indexed from 0 here but counted from 1 in the messages, so Actions[1] and Rows[1]
  // are action 2 and table row 2. A blank cell is judged in two ways: spaces do not count as an
  // action given, yet a space in a learner's cell does count as filled.
  const LabCase cases[] = {
      {"pole n", [](Practical& p) { mc(p).Actions[1].Pole = "n"; }, action2},
      {"motion in", [](Practical& p) { mc(p).Actions[1].Motion = "in"; }, action2},
      {"three magnets", [](Practical& p) { mc(p).Actions[1].Magnets = 3; }, action2},
      {"no magnets", [](Practical& p) { mc(p).Actions[1].Magnets = 0; }, action2},
      {"300 turns", [](Practical& p) { mc(p).Actions[1].Turns = 300; },
       "magnet and coil lab, action 2: there is no coil of 300 turns on the bench"},
      // The coil is looked at before the row's cells.
      {"300 turns, cells filled",
       [](Practical& p) {
         mc(p).Actions[1].Turns = 300;
         p.Table->Rows[1][0] = "";
         p.Table->Rows[1][1] = "right";
       },
       "magnet and coil lab, action 2: there is no coil of 300 turns on the bench"},
      {"action empty", [](Practical& p) { p.Table->Rows[1][0] = ""; },
       "magnet and coil lab, table row 2: the action is given, in words"},
      {"action blank", [](Practical& p) { p.Table->Rows[1][0] = " \t "; },
       "magnet and coil lab, table row 2: the action is given, in words"},
      {"direction filled", [](Practical& p) { p.Table->Rows[1][1] = "right"; }, learners2},
      {"size filled", [](Practical& p) { p.Table->Rows[1][2] = "32.5"; }, learners2},
      {"face a blank", [](Practical& p) { p.Table->Rows[1][3] = " "; }, learners2},
      // Actions go in order: the first one wrong is reported.
      {"rows 2 and 3",
       [](Practical& p) {
         // The third action is wrong and so is the second row. Row 2 is reported, so an action and
         // its row are checked together before the next action; checking all the actions first
         // would name action 3.
         mc(p).Actions[2].Pole = "X";
         p.Table->Rows[1][2] = "1";
       },
       learners2},
      {"a second coil",
       [](Practical& p) {
         // The fourth action is the still one, whose kick is 0 whatever the coil. It can move to
         // the new 300-turn coil without upsetting an expected reading.
         mc(p).Coils.push_back({300, 10});
         mc(p).Actions[3].Turns = 300;
       },
       ""},
  };
  expectLabCases("induction", cases);
}

TEST(MagnetCoilLab, Kicks) {
  const LabCase cases[] = {
      // Two magnets pulled out: −28.39 × 2, past the 50 divisions of the scale.
      {"off the scale, signed",
       [](Practical& p) {
         // The limit is on the size of the kick, while the message keeps its sign. The expected
         // cells are cleared so that only the scale can object.
         mc(p).Actions[2].Magnets = 2;
         p.Table->Expected.Reset();
       },
       "magnet and coil lab, table row 3: the needle is driven -56.8 divisions, off its scale"},
      {"on a scale of 10",
       [](Practical& p) {
         mc(p).Divisions = 10;
         mc(p).MicroampsPerDivision = 50;  // a fifth of the kick, 5.69 divisions
         // The less sensitive galvanometer needs a stronger test cell: 1 V through 10000 + 50 Ω is
         // 99.5 µA, or 1.99 divisions at 50 µA each, which is seen and stays on the scale of 10.
         // The quick push, at 32.55 ÷ 5 = 6.51 divisions, fits too.
         mc(p).TestEMF = 1;
         mc(p).TestOhms = 10000;
         p.Table->Expected.Reset();
       },
       ""},
      {"direction wrong", [](Practical& p) { p.Table->Expected[0][1] = Expect{.Text = {"left"}}; },
       "magnet and coil lab, table row 1: the needle's kick is right, which the table would mark "
       "wrong"},
      {"direction any of several",
       [](Practical& p) {
         // One matching text among several is enough, and the capitals show that this column
         // ignores case, whereas the face column below refuses "n" for N until its matching is
         // changed.
         p.Table->Expected[0][1] = Expect{.Text = {"left", "RIGHT"}};
       },
       ""},
      {"direction a number", [](Practical& p) { p.Table->Expected[0][1] = Expect{.Number = 1}; },
       "magnet and coil lab, table row 1: the needle's kick is right, which the table would mark "
       "wrong"},
      {"direction null", [](Practical& p) { p.Table->Expected[0][1].reset(); }, ""},
      {"size wrong", [](Practical& p) { p.Table->Expected[1][2] = Expect{.Number = 31.5}; },
       "magnet and coil lab, table row 2: the kick is 32.6 divisions, which the table would mark "
       "wrong"},
      {"size of a left kick",
       [](Practical& p) { p.Table->Expected[2][2] = Expect{.Number = -28.4}; },
       "magnet and coil lab, table row 3: the kick is 28.4 divisions, which the table would mark "
       "wrong"},
      {"still, size 0 at tolerance 0",
       [](Practical& p) {
         // A tolerance of 0 would refuse the rounded sizes of the three moving rows, such as 28.5
         // for 28.46, so those are cleared. The still row keeps its expected 0, which passes only
         // if its kick is exactly 0.
         p.Table->Columns[2].Tolerance = 0;
         p.Table->Expected[0][2].reset();
         p.Table->Expected[1][2].reset();
         p.Table->Expected[2][2].reset();
       },
       ""},
      {"face wrong", [](Practical& p) { p.Table->Expected[2][3] = Expect{.Text = {"N"}}; },
       "magnet and coil lab, table row 3: by Lenz's law the near face is S, which the table would "
       "mark wrong"},
      {"face n, exact", [](Practical& p) { p.Table->Expected[0][3] = Expect{.Text = {"n"}}; },
       "magnet and coil lab, table row 1: by Lenz's law the near face is N, which the table would "
       "mark wrong"},
      {"face n, ignoring case",
       [](Practical& p) {
         p.Table->Columns[3].Match = "ignore_case";
         p.Table->Expected[0][3] = Expect{.Text = {"n"}};
       },
       ""},
      {"the S pole",
       [](Practical& p) {
         // Turning every magnet round swaps left with right and N with S but leaves the sizes
         // alone, since the size column holds the kick without its sign. The still row stays at
         // none, 0 and none.
         for (InductionAction& a : mc(p).Actions) a.Pole = "S";
         p.Table->Expected = {{std::nullopt, Expect{.Text = {"left"}}, Expect{.Number = 28.5},
                               Expect{.Text = {"S"}}},
                              {std::nullopt, Expect{.Text = {"left"}}, Expect{.Number = 32.5},
                               Expect{.Text = {"S"}}},
                              {std::nullopt, Expect{.Text = {"right"}}, Expect{.Number = 28.4},
                               Expect{.Text = {"N"}}},
                              {std::nullopt, Expect{.Text = {"none"}}, Expect{.Number = 0},
                               Expect{.Text = {"none"}}}};
       },
       ""},
      // Within a row the direction comes before the size, the size before the face.
      {"direction and size wrong",
       [](Practical& p) {
         // Both cells are wrong for a kick of 32.55 to the right; the direction is the one
         // reported.
         p.Table->Expected[1][1] = Expect{.Text = {"none"}};
         p.Table->Expected[1][2] = Expect{.Number = 1};
       },
       "magnet and coil lab, table row 2: the needle's kick is right, which the table would mark "
       "wrong"},
      {"size and face wrong",
       [](Practical& p) {
         p.Table->Expected[1][2] = Expect{.Number = 1};
         p.Table->Expected[1][3] = Expect{.Text = {"S"}};
       },
       "magnet and coil lab, table row 2: the kick is 32.6 divisions, which the table would mark "
       "wrong"},
  };
  expectLabCases("induction", cases);
}

// ---- The transformer's model against the physics ----

TransformerLab bench() {
  // A copy, for the same reason as in worked(): the practical it comes from does not outlive the
  // statement.
  return *labFixture("induction_transformer").Lab->Induction->Transformer;
}

TEST(Transformer, WorkedBench) {
  const TransformerLab lab = bench();
  const TransformerReading off = TransformerReadings(lab, 100, false, true, 6, 0.5);
  // Vp is what the supply is adjusted to hold, so it comes back exactly as given, and the e.m.f.
  // needed for it is asked for separately from SupplyFor.
  EXPECT_EQ(off.Vp, 6);
  EXPECT_NEAR(off.Ip, 0.0298, 5e-5);
  EXPECT_NEAR(off.Vs, 2.9688, 5e-5);
  EXPECT_EQ(off.Is, 0);
  EXPECT_NEAR(SupplyFor(lab, 100, false, true, 6, 0.5), 6.0016, 5e-5);
  // The turns ratio alone would give 6 × 100 / 200 = 3 V. Even with no load the primary draws
  // 0.0298 A, and the drop this makes across its own impedance brings Vs down to 2.9688 V.
  EXPECT_LT(off.Vs, 6.0 * 100 / 200);

  const TransformerReading on = TransformerReadings(lab, 100, true, true, 6, 0.5);
  EXPECT_EQ(on.Vp, 6);
  EXPECT_NEAR(on.Ip, 0.1447, 5e-5);
  EXPECT_NEAR(on.Vs, 2.7511, 5e-5);
  EXPECT_NEAR(on.Is, 0.2751, 5e-5);
  // On load Vs is the p.d. across the load alone, 10 Ω × 0.2751 A = 2.751 V; what the secondary's
  // 0.5 Ω drops is already gone. Exact equality holds as long as it is worked out by this same
  // product.
  EXPECT_EQ(on.Vs, lab.LoadOhms * on.Is);
  EXPECT_NEAR(SupplyFor(lab, 100, true, true, 6, 0.5), 6.0694, 5e-5);

  // The loose yoke leaks more and magnetises less: more current for less out.
  const TransformerReading loose = TransformerReadings(lab, 100, true, false, 6, 0.5);
  EXPECT_GT(loose.Ip, on.Ip);
  EXPECT_LT(loose.Vs, on.Vs);
}

TEST(Transformer, IdealWindingsGiveTheTurnsRatio) {
  TransformerLab lab = bench();
  // With the yoke clamped, these two make up the whole series impedance of the primary. At zero,
  // all of Vp falls across the magnetising branch, and with no secondary current nothing is lost
  // after it, so only the turns ratio is left. The secondary's 1 Ω plays no part off load.
  lab.PrimaryOhms = 0;
  lab.LeakageOhms = 0;
  for (std::int64_t ns : {10, 50, 100, 333, 3000}) {
    for (double vp : {1.0, 6.0, 7.3}) {
      EXPECT_EQ(TransformerReadings(lab, ns, false, true, vp, 1).Vs,
                vp * static_cast<double>(ns) / 200)
          << ns << " at " << vp;
    }
  }
}

// On load the power the supply delivers goes into the primary's winding,
// the core and the secondary's circuit.
TEST(Transformer, PowerBalancesOnLoad) {
  using C = std::complex<double>;
  const TransformerLab base = bench();
  struct Case {
    std::int64_t ns;
    double rs;
    bool clamped;
  };
  // The cases take in step-down and step-up coils and both places of the yoke, so an error in the
  // turns ratio or in the choice of leakage cannot cancel out in every one.
  for (const Case& c :
       {Case{100, 0.5, true}, Case{50, 0.2, true}, Case{400, 3, false}, Case{1000, 20, true}}) {
    const TransformerLab& lab = base;
    const double vp = lab.PrimaryVolts;
    const double x = c.clamped ? lab.LeakageOhms : lab.LooseLeakageOhms;
    const TransformerInput in = input(lab, c.ns, true, c.clamped, c.rs);
    const C zin(in.Zin.Re, in.Zin.Im);
    // Vp is taken as real, which makes it the reference for every phase below; that is why the
    // power delivered needs only the real part of the current.
    const C ip = vp / zin;
    const C zp(lab.PrimaryOhms, x);
    // The e.m.f. across the magnetising branch: what is left of Vp after the drop in the primary's
    // resistance and leakage reactance.
    const C e = vp - zp * ip;
    const double a = 200.0 / static_cast<double>(c.ns);
    // The secondary's circuit as the primary sees it: resistances are multiplied by the square of
    // the turns ratio. For 100 turns a is 2, so 0.5 + 10 Ω become 42 Ω. The leakage x is added as
    // it stands, being already a primary-side value.
    const C z2(a * a * (c.rs + lab.LoadOhms), x);
    const double delivered = vp * ip.real();
    // std::norm is the squared magnitude, so the three terms are I²R in the primary, E²/R in the
    // core and I²R in the secondary's circuit. The reactances have no term because they take no
    // net power over a cycle.
    const double spent = std::norm(ip) * lab.PrimaryOhms + std::norm(e) / lab.CoreLossOhms +
                         std::norm(e / z2) * a * a * (c.rs + lab.LoadOhms);
    EXPECT_NEAR(delivered, spent, 1e-12 * delivered) << c.ns;

    const TransformerReading r = TransformerReadings(lab, c.ns, true, c.clamped, vp, c.rs);
    EXPECT_NEAR(r.Ip, std::abs(ip), 1e-12 * r.Ip) << c.ns;
    // The secondary's current is the referred current times the turns ratio.
    EXPECT_NEAR(r.Is, std::abs(e / z2) * a, 1e-12 * r.Is) << c.ns;
    // The supply's resistance is in series with the input impedance, so the e.m.f. exceeds Vp by
    // the ratio of the two magnitudes. It must be added to the complex impedance before the
    // magnitude is taken; adding it to |zin| would be too large for a reactive input.
    EXPECT_NEAR(SupplyFor(lab, c.ns, true, c.clamped, vp, c.rs),
                vp * std::abs(zin + lab.SupplyOhms) / std::abs(zin), 1e-12 * vp)
        << c.ns;
  }
}

TEST(Transformer, MeterRanges) {
  struct Case {
    double max, division;
    bool ok;
  };
  // A scale passes with 10 to 150 divisions, counted as full scale over one division, and the
  // count need not be whole. The case worked out as 9.999999999999998 shows that the lower limit
  // has to allow for rounding. Full scale and division also have limits of their own.
  const Case cases[] = {
      {10, 0.1, true},       // 100
      {15, 0.1, true},       // 150
      {16, 0.1, false},      // 160
      {10, 0.3, true},       // 33.3
      {1, 0.1, true},        // 10
      {0.9, 0.1, false},     // 9
      {0.21, 0.021, true},   // 10, worked out as 9.999999999999998
      {0.05, 0.001, false},  // full scale below 0.1
      {100, 11, false},      // division above 10
      {kNaN, 0.1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid(MeterRange{c.max, c.division}), c.ok) << c.max << " in " << c.division;
  }
}

// ---- The transformer lab's checks ----

TEST(TransformerLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("induction_transformer")), "");
}

TEST(TransformerLab, Settings) {
  const std::string turns = "a transformer lab's primary has 10 to 3000 turns";
  const std::string primary =
      "a transformer lab's primary has 0 to 20 Ω of resistance and of leakage reactance, more "
      "leakage with the yoke loose";
  const std::string core =
      "a transformer lab's core has 1 to 1000 Ω of magnetising reactance, less with the yoke "
      "loose, and 1 to 10000 Ω of core loss";
  const std::string secondaries = "a transformer lab has one to eight secondaries";
  const std::string supply =
      "a transformer lab's load is 0.5 to 1000 Ω, its supply 0 to 5 Ω and 2 to 24 V, tripping at "
      "0.5 to 10 A";
  const std::string vp =
      "a transformer lab's Vp is at least 1 V and on the primary voltmeter's scale";
  const std::string meters = "a transformer lab's meters have scales of 10 to 150 divisions";
  const std::string each = "a transformer lab's secondaries have 10 to 3000 turns and 0 to 200 Ω";
  // The clamped yoke's leakage is 2 Ω on this bench, so the loose yoke is refused at 1.9 and
  // accepted at exactly 2. The yoke's two states are checked against each other as well as against
  // fixed limits.
  const LabCase cases[] = {
      {"9 turns", [](Practical& p) { tr(p).PrimaryTurns = 9; }, turns},
      {"3001 turns", [](Practical& p) { tr(p).PrimaryTurns = 3001; }, turns},
      {"primary 21 Ω", [](Practical& p) { tr(p).PrimaryOhms = 21; }, primary},
      {"primary NaN", [](Practical& p) { tr(p).PrimaryOhms = kNaN; }, primary},
      {"leakage 21 Ω", [](Practical& p) { tr(p).LeakageOhms = 21; }, primary},
      {"loose leakage below clamped", [](Practical& p) { tr(p).LooseLeakageOhms = 1.9; }, primary},
      {"loose leakage equal", [](Practical& p) { tr(p).LooseLeakageOhms = 2; }, ""},
      {"loose leakage 51", [](Practical& p) { tr(p).LooseLeakageOhms = 51; }, primary},
      {"magnetising 0.5", [](Practical& p) { tr(p).MagnetisingOhms = 0.5; }, core},
      {"magnetising 1001", [](Practical& p) { tr(p).MagnetisingOhms = 1001; }, core},
      {"loose magnetising above clamped", [](Practical& p) { tr(p).LooseMagnetisingOhms = 201; },
       core},
      {"loose magnetising 0.9", [](Practical& p) { tr(p).LooseMagnetisingOhms = 0.9; }, core},
      {"core loss 10001", [](Practical& p) { tr(p).CoreLossOhms = 10001; }, core},
      {"no secondaries", [](Practical& p) { tr(p).Secondaries = List<InductionCoil>::Empty(); },
       secondaries},
      {"nine secondaries",
       [](Practical& p) {
         while (tr(p).Secondaries.size() < 9) tr(p).Secondaries.push_back({100, 0.5});
       },
       secondaries},
      {"eight secondaries",
       [](Practical& p) {
         while (tr(p).Secondaries.size() < 8) tr(p).Secondaries.push_back({100, 0.5});
       },
       ""},
      {"load 0.4", [](Practical& p) { tr(p).LoadOhms = 0.4; }, supply},
      {"load 1001", [](Practical& p) { tr(p).LoadOhms = 1001; }, supply},
      {"supply 5.1 Ω", [](Practical& p) { tr(p).SupplyOhms = 5.1; }, supply},
      {"supply 1.9 V", [](Practical& p) { tr(p).SupplyMaxVolts = 1.9; }, supply},
      {"supply 25 V", [](Practical& p) { tr(p).SupplyMaxVolts = 25; }, supply},
      {"trip 0.4", [](Practical& p) { tr(p).TripAmps = 0.4; }, supply},
      {"trip 11", [](Practical& p) { tr(p).TripAmps = 11; }, supply},
      {"Vp 0.9", [](Practical& p) { tr(p).PrimaryVolts = 0.9; }, vp},
      {"Vp past the voltmeter", [](Practical& p) { tr(p).PrimaryVolts = 10.5; }, vp},
      // Vp is held against the voltmeter before the meters' scales are.
      {"Vp past a voltmeter of 160 divisions",
       [](Practical& p) {
         // Both rules are broken: 16 / 0.1 is 160 divisions, and 17 V is past the 16 V scale. Vp's
         // message is the one expected.
         tr(p).PrimaryVoltmeter = {16, 0.1};
         tr(p).PrimaryVolts = 17;
       },
       vp},
      {"primary voltmeter 160 divisions",
       [](Practical& p) {
         tr(p).PrimaryVoltmeter = {16, 0.1};
       },
       meters},
      {"primary voltmeter 33.3 divisions",
       [](Practical& p) {
         tr(p).PrimaryVoltmeter = {10, 0.3};
       },
       ""},
      {"secondary voltmeter 9 divisions",
       [](Practical& p) {
         // 4.5 / 0.5 is 9 divisions, one too few. With the 160 of the primary voltmeter and the
         // 200 of the ammeter, each of the three meters is spoiled in turn, so none can be left
         // out of the check.
         tr(p).SecondaryVoltmeter = {4.5, 0.5};
       },
       meters},
      {"ammeter 200 divisions",
       [](Practical& p) {
         tr(p).Ammeter = {2, 0.01};
       },
       meters},
      {"secondary 9 turns",
       [](Practical& p) {
         tr(p).Secondaries.push_back({9, 1});
       },
       each},
      {"secondary 201 Ω",
       [](Practical& p) {
         tr(p).Secondaries.push_back({100, 201});
       },
       each},
  };
  expectLabCases("induction_transformer", cases);
}

TEST(TransformerLab, TableAndColumns) {
  // The six columns are turns, load, Vp, Vs, Ip and Is, from 0 to 5. Setting Is to 4 puts it on
  // top of Ip, and 6 is one past the end; both give the same message.
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a transformer lab needs the practical's table: its readings are recorded in it"},
      {"same columns", [](Practical& p) { tr(p).IsColumn = 4; },
       "a transformer lab's columns must be different columns of the table (0 to 5)"},
      {"column 6", [](Practical& p) { tr(p).IsColumn = 6; },
       "a transformer lab's columns must be different columns of the table (0 to 5)"},
      {"load a number column", [](Practical& p) { p.Table->Columns[1].Kind = ""; },
       "a transformer lab's column 1 holds words, so it is a text column"},
      {"turns a text column", [](Practical& p) { p.Table->Columns[0].Kind = "text"; },
       "a transformer lab's column 0 holds readings, so it holds numbers"},
  };
  expectLabCases("induction_transformer", cases);
}

TEST(TransformerLab, Rows) {
  const std::string turns2 =
      "transformer lab, table row 2: the secondary's turns must be given, one of the bench's coils";
  const std::string load2 =
      "transformer lab, table row 2: the load is \"none\" or the load resistor's 10";
  const std::string learners1 =
      "transformer lab, table row 1: Vp, Vs and Ip are the learner's, so their cells must be empty";
  // The turns are read as a number, so "1e2" finds the 100-turn coil while 100.5 finds none. The
  // load is read as words: spaces round it and the ohm sign are accepted, but "None" with a
  // capital is not. The Is cell off load is stricter still, since "0.0" does not do for 0.
  const LabCase cases[] = {
      {"turns empty", [](Practical& p) { p.Table->Rows[1][0] = ""; }, turns2},
      {"turns of no secondary", [](Practical& p) { p.Table->Rows[1][0] = "150"; }, turns2},
      {"turns 100.5", [](Practical& p) { p.Table->Rows[1][0] = "100.5"; }, turns2},
      {"turns 1e2", [](Practical& p) { p.Table->Rows[1][0] = "1e2"; }, ""},
      {"load None", [](Practical& p) { p.Table->Rows[1][1] = "None"; }, load2},
      {"load empty", [](Practical& p) { p.Table->Rows[1][1] = ""; }, load2},
      {"load 22", [](Practical& p) { p.Table->Rows[1][1] = "22"; }, load2},
      {"load 10 Ω", [](Practical& p) { p.Table->Rows[1][1] = " 10 Ω "; }, ""},
      {"load 22 Ω on a 22 Ω load",
       [](Practical& p) {
         tr(p).LoadOhms = 22;
         p.Table->Rows[1][1] = "22 Ω";
         // Another load changes the currents and Vs of this row, so its expected readings no
         // longer hold and are cleared; the case is only about how the load is written.
         p.Table->Expected[1] = {std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt};
       },
       ""},
      {"22 Ω printed as 22",
       [](Practical& p) {
         // The cell is compared with the load now fitted, not with a fixed 10, and the message
         // names that load as 22, without decimals.
         tr(p).LoadOhms = 22;
         p.Table->Rows[1][1] = "10 Ω";
       },
       "transformer lab, table row 2: the load is \"none\" or the load resistor's 22"},
      {"load none, padded", [](Practical& p) { p.Table->Rows[0][1] = "\tnone "; }, ""},
      {"Vp filled", [](Practical& p) { p.Table->Rows[0][2] = "6"; }, learners1},
      {"Ip a blank", [](Practical& p) { p.Table->Rows[0][4] = " "; }, learners1},
      {"no load, Is 0.0", [](Practical& p) { p.Table->Rows[0][5] = "0.0"; },
       "transformer lab, table row 1: Is is the learner's on load, and given as 0 with no load"},
      {"no load, Is empty", [](Practical& p) { p.Table->Rows[0][5] = ""; },
       "transformer lab, table row 1: Is is the learner's on load, and given as 0 with no load"},
      {"on load, Is 0", [](Practical& p) { p.Table->Rows[1][5] = "0"; },
       "transformer lab, table row 2: Is is the learner's on load, and given as 0 with no load"},
      // The turns come before the load.
      {"turns and load wrong",
       [](Practical& p) {
         p.Table->Rows[1][0] = "7";
         p.Table->Rows[1][1] = "x";
       },
       turns2},
  };
  expectLabCases("induction_transformer", cases);
}

TEST(TransformerLab, SupplyTripAndScales) {
  const LabCase cases[] = {
      // 6.0016 V holds Vp with no load, 6.0694 V on load.
      {"supply of 6.05 V", [](Practical& p) { tr(p).SupplyMaxVolts = 6.05; },
       "transformer lab, table row 2: the supply cannot hold Vp at 6 V"},
      {"supply of 6.07 V", [](Practical& p) { tr(p).SupplyMaxVolts = 6.07; }, ""},
      {"secondary voltmeter of 2.5 V",
       [](Practical& p) {
         // 2.5 / 0.05 is 50 divisions, so the meter itself is valid. Row 1 fails because its Vs
         // with no load, 2.9688 V, is the higher of the two and already off the scale.
         tr(p).SecondaryVoltmeter = {2.5, 0.05};
       },
       "transformer lab, table row 1: a reading is off its meter's scale"},
      {"ammeter of 0.2 A",
       [](Practical& p) {
         // 100 divisions, again a valid meter. The ammeter's scale is held against Is as well as
         // Ip: in row 2 Ip is 0.1447 A and fits, and it is Is that does not.
         tr(p).Ammeter = {0.2, 0.002};
       },
       // Is on load is 0.2751 A.
       "transformer lab, table row 2: a reading is off its meter's scale"},
  };
  expectLabCases("induction_transformer", cases);

  // A 0.5 Ω load draws near an ampere from the supply: the cut-out trips at
  // exactly its current, not a hair above it.
  Practical p = labFixture("induction_transformer");
  tr(p).LoadOhms = 0.5;
  // The cell has to name the new load, or the row would be refused for its load before the supply
  // is looked at.
  p.Table->Rows[1][1] = "0.5";
  // Must repeat row 2's own arguments, 100 turns on load with the yoke clamped, Vp of 6 V and a
  // 0.5 Ω secondary. The trip below is set to this very number, so the check has to arrive at the
  // same bits.
  const double ip = TransformerReadings(tr(p), 100, true, true, 6, 0.5).Ip;
  // A trip current below 0.5 A would be refused among the settings, and the comparison below would
  // then fail for another reason. The test stops here instead.
  ASSERT_GT(ip, 0.5);
  tr(p).TripAmps = ip;
  EXPECT_EQ(labOutcome(p),
            "transformer lab, table row 2: " + FormatFixed(ip, 2) + " A trips the supply");
  // The next representable number above ip, the smallest step that stops the trip. The outcome
  // then moves on to the meters' scales, which shows that the trip is checked first and that it
  // fires at its current, not only above it.
  tr(p).TripAmps = std::nextafter(ip, 10.0);
  EXPECT_EQ(labOutcome(p), "transformer lab, table row 2: a reading is off its meter's scale");
}

TEST(TransformerLab, ExpectedReadings) {
  const LabCase cases[] = {
      {"Vp", [](Practical& p) { p.Table->Expected[0][2] = Expect{.Number = 6.1}; },
       "transformer lab, table row 1: Vp is 6.000, which the table would mark wrong"},
      {"Vs", [](Practical& p) { p.Table->Expected[0][3] = Expect{.Number = 3.1}; },
       "transformer lab, table row 1: Vs is 2.969, which the table would mark wrong"},
      {"Ip", [](Practical& p) { p.Table->Expected[1][4] = Expect{.Number = 0.1}; },
       "transformer lab, table row 2: Ip is 0.145, which the table would mark wrong"},
      {"Is", [](Practical& p) { p.Table->Expected[1][5] = Expect{.Number = 0.3}; },
       "transformer lab, table row 2: Is is 0.275, which the table would mark wrong"},
      {"Vs on the 50 turns", [](Practical& p) { p.Table->Expected[2][3] = Expect{.Number = 1.5}; },
       ""},
      // The columns go Vp, Vs, Ip, Is.
      {"Ip and Vs",
       [](Practical& p) {
         // Ip and Vs of the same row are both wrong; Vs is reported because it comes first in the
         // order of checking, whatever the order in which they are spoiled here.
         p.Table->Expected[1][4] = Expect{.Number = 0.1};
         p.Table->Expected[1][3] = Expect{.Number = 2};
       },
       "transformer lab, table row 2: Vs is 2.751, which the table would mark wrong"},
      // Of two secondaries with the same turns, the last is fitted.
      {"the last 100 turns",
       [](Practical& p) {
         // The 100-turn coil of 200 Ω comes first and the usual 0.5 Ω one last. The expected
         // readings hold only if the last is used, the opposite of the magnet bench's coil lookup,
         // which takes the first.
         tr(p).Secondaries = {{100, 200}, {50, 0.2}, {100, 0.5}};
       },
       ""},
      {"the first 100 turns is not fitted",
       [](Practical& p) {
         // With 200 Ω in the secondary the 10 Ω load gets about 10 / 210 of the 2.97 V there is
         // with no load, which is 0.141 V. Row 1 still passes, since with no current the
         // secondary's resistance makes no difference, so row 2 is the first to fail.
         tr(p).Secondaries = {{100, 0.5}, {50, 0.2}, {100, 200}};
       },
       "transformer lab, table row 2: Vs is 0.141, which the table would mark wrong"},
  };
  expectLabCases("induction_transformer", cases);
}

}  // namespace
}  // namespace velkora::labs
