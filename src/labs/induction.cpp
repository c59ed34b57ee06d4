/*
 * Models two induction benches, a magnet moved in or out of a coil and a transformer, and checks
 * that a lab's settings and table agree with the model. For the magnet, an action sets a motion,
 * the motion drives a galvanometer needle, and stepping the needle through time gives its first
 * kick. For the transformer, an equivalent circuit of complex impedances gives the steady readings
 * of each row. Both checks take the settings first, because the models divide by them, then the
 * table's columns, then the rows, and stop at the first fault.
 */
#include "labs/induction.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// ---- The bench's constants, as the web client's bench has them ----
constexpr double kMu0 = 1.2566370614359173e-6;
constexpr double kStep = 0.0005;        // s, one step of the needle
constexpr std::int64_t kSteps = 20000;  // 10 s
// Keeps a rounding-sized wobble near rest from being taken for the top of a kick.
constexpr double kTurned = 0.01;        // divisions the needle must have moved to turn
// Used only to name the direction; the size of a smaller kick is still compared with the table as
// it is.
constexpr double kSeen = 0.2;           // divisions a kick must reach to be seen

// Text for the error message alone: a new motion also needs adding to the test in `validate`, to
// `ActionKick` and to `ActionFace`.
constexpr const char* kMotions = "in_slow, in_quick, still, out_slow, out_quick";

std::string_view rest(std::string_view face) {
  return face == "N" ? "S" : "N";
}

// ---- Complex arithmetic, written out so that every bench works the same
// numbers whatever its library does ----

Complex operator+(Complex a, Complex b) {
  return {a.Re + b.Re, a.Im + b.Im};
}
Complex operator-(Complex a, Complex b) {
  return {a.Re - b.Re, a.Im - b.Im};
}
Complex operator*(Complex a, Complex b) {
  return {a.Re * b.Re - a.Im * b.Im, a.Re * b.Im + a.Im * b.Re};
}
// Smith's division: no square of a large part overflows on the way.
Complex operator/(Complex a, Complex b) {
  // Dividing by the larger part keeps the ratio within −1 to 1. For 1 / (3 + 4i) the second branch
  // runs: r is 0.75, den is 6.25, and the result is 0.12 − 0.16i.
  if (std::abs(b.Re) >= std::abs(b.Im)) {
    const double r = b.Im / b.Re;
    const double den = b.Re + b.Im * r;
    return {(a.Re + a.Im * r) / den, (a.Im - a.Re * r) / den};
  }
  const double r = b.Re / b.Im;
  const double den = b.Re * r + b.Im;
  return {(a.Re * r + a.Im) / den, (a.Im * r - a.Re) / den};
}
Complex real(double x) {
  return {x, 0};
}
double magnitude(Complex z) {
  return std::hypot(z.Re, z.Im);
}

// The core is a resistance in parallel with a pure reactance, so their reciprocals add. Neither
// may be 0, which the ranges in `validate` ensure.
Complex magnetising(const TransformerLab& lab, bool clamped) {
  const double xm = clamped ? lab.MagnetisingOhms : lab.LooseMagnetisingOhms;
  return real(1) / (real(1) / real(lab.CoreLossOhms) + real(1) / Complex{0, xm});
}

double leakage(const TransformerLab& lab, bool clamped) {
  return clamped ? lab.LeakageOhms : lab.LooseLeakageOhms;
}

// Two coils may have the same turns: the first of them is the one the bench fits.
const InductionCoil* firstCoil(const MagnetCoilLab& lab, std::int64_t turns) {
  // The result points into the lab's own list, so it lasts only as long as that list is unchanged.
  // Null means no coil has these turns.
  for (const InductionCoil& c : lab.Coils) {
    if (c.Turns == turns) return &c;
  }
  return nullptr;
}

// Shared by both benches. The lower bound on turns matters to the transformer, whose turns ratio
// divides by the secondary's; a resistance of 0 is allowed because other resistances stand in
// series with it.
bool turnsAndOhms(const InductionCoil& c) {
  return c.Turns >= 10 && c.Turns <= 3000 && between(c.Ohms, 0, 200);
}

}  // namespace

// ---- Dispatch ----

Result<void> validate(const InductionLab& lab, const ObservationTable* table) {
  // The mode and the settings present must match exactly: the named block has to be there and the
  // other absent. Testing presence first is what makes the dereference in the return valid.
  if (lab.Mode == "magnet_coil") {
    if (!lab.MagnetCoil || lab.Transformer) {
      return Fail(Error("a magnet and coil lab carries its magnet_coil settings and no others"));
    }
    return validate(*lab.MagnetCoil, table);
  }
  if (lab.Mode == "transformer") {
    if (!lab.Transformer || lab.MagnetCoil) {
      return Fail(Error("a transformer lab carries its transformer settings and no others"));
    }
    return validate(*lab.Transformer, table);
  }
  return Fail(Error("an induction lab's mode must be magnet_coil or transformer"));
}

// ---- The table checks ----

Result<void> inductionKinds(std::string_view name, const ObservationTable& table,
                            std::span<const std::int64_t> texts,
                            std::span<const std::int64_t> numbers) {
  // An index outside the table gives a null column, which is refused with the same message as a
  // column of the wrong kind.
  for (std::int64_t c : texts) {
    const Column* col = column(table, c);
    if (col == nullptr || col->Kind != "text") {
      return Fail(Errorf("%s's column %d holds words, so it is a text column", name, c));
    }
  }
  for (std::int64_t c : numbers) {
    // Columns are passed one at a time, as a span of one, so that the message can name the column
    // at fault.
    if (!numberColumns(table, std::span(&c, 1))) {
      return Fail(Errorf("%s's column %d holds readings, so it holds numbers", name, c));
    }
  }
  return Ok();
}

Result<void> inductionText(const ObservationTable& table, std::int64_t row, std::int64_t column,
                           std::string_view value, std::string_view label) {
  if (expectedTextAgrees(table, row, column, value)) return Ok();
  return Fail(Errorf("%s is %s, which the table would mark wrong", label, value));
}

// The label's number is pasted in, never the label used as a format: a
// label is built from the bench's own texts, but a % in it must not be read.
Result<void> inductionHeld(const ObservationTable& table, std::int64_t row, std::int64_t column,
                           const HeldLabel& label, double value) {
  // The unrounded value is what gets compared; `Places` only shapes the number in the message, so
  // a printed value may look equal to the expected one and still disagree.
  if (expectedNumberAgrees(table, row, column, value)) return Ok();
  return Fail(Error(label.Before + FormatFixed(value, label.Places) + std::string(label.After) +
                    ", which the table would mark wrong"));
}

// ---- The magnet and coil's model ----

double MagnetLinkageSlope(const MagnetCoilLab& lab, std::int64_t turns, std::int64_t magnets,
                          double x) {
  // The magnet is treated as a dipole on the axis and the coil as a uniform winding. The flux
  // linkage then has a closed form, and this returns its derivative by position, in webers per
  // metre, so lengths go from cm to metres first.
  const double a = lab.CoilRadiusCm / 100;
  const double l = lab.CoilLengthCm / 100;
  const double h = 0.5 * l;
  const double k = static_cast<double>(turns * magnets) * (kMu0 * lab.MagnetMoment) / (2 * l);
  const double a2 = a * a;
  // The two terms belong to the coil's two ends. Left of centre the nearer end dominates and the
  // slope is positive; at x = 0 they cancel; to the right it is negative. A magnet moving from
  // outside to the centre therefore drives the needle one way throughout.
  return (a2 / std::pow((x + h) * (x + h) + a2, 1.5) - a2 / std::pow((x - h) * (x - h) + a2, 1.5)) *
         k;
}

MagnetPlace MagnetMotion(const MagnetCoilLab& lab, bool in, double t, double speed) {
  const double d = lab.TravelCm / 100;
  // `speed` is the average over the whole travel: 20 cm at 10 cm/s takes 2 s.
  const double whole = d / (speed / 100);
  double s = t / whole;
  // Before the start and after the end the magnet is held at the end points, since the needle is
  // followed for longer than a push may last.
  if (s < 0) s = 0;
  if (s > 1) s = 1;
  const double theta = kInductionTwoPi * s;
  // The position eases in and out, so the speed is 0 at both ends and the drive has no jump.
  // Halfway, p is 0.5 and the speed is twice the average: 0.2 m/s for 20 cm in 2 s.
  const double p = s - std::sin(theta) / kInductionTwoPi;
  // Outside the motion the speed is set to exactly 0, so no rounding residue goes on driving the
  // needle.
  const double v = t > 0 && t < whole ? (d / whole) * (1 - std::cos(theta)) : 0;
  // x is measured from the coil's centre and the magnet stays on the negative side. Going in runs
  // from −d to 0 with positive speed; coming out runs from 0 to −d with negative speed, which is
  // what reverses the kick.
  if (in) return {-d + p * d, v};
  return {-p * d, -v};
}

// `e_` is the EMF that holds the needle one division over: 100 Ω in all at 2 µA a division needs
// 0.0002 V. The lab is kept by pointer and must outlive the drive, while the coil's figures are
// copied. A pole other than "S" counts as north.
MotionDrive::MotionDrive(const MagnetCoilLab& lab, const InductionCoil& coil, std::int64_t magnets,
                         std::string_view pole, bool in, double speed)
    : lab_(&lab),
      turns_(coil.Turns),
      magnets_(magnets),
      sign_(pole == "S" ? -1 : 1),
      in_(in),
      speed_(speed),
      e_((lab.GalvanometerOhms + coil.Ohms) * lab.MicroampsPerDivision * 1e-6) {}

// The EMF is the rate of change of linkage, so slope by position times velocity gives it. Dividing
// by `e_` turns it into the steady deflection it would cause, in divisions. The pole and the
// direction of motion each flip the sign.
double MotionDrive::operator()(double t) const {
  const MagnetPlace m = MagnetMotion(*lab_, in_, t, speed_);
  return MagnetLinkageSlope(*lab_, turns_, magnets_, m.X) * sign_ * m.V / e_;
}

Kick kickAt(const MagnetCoilLab& lab, const InductionCoil& coil, std::int64_t magnets,
            std::string_view pole, bool in, double speed) {
  const MotionDrive drive(lab, coil, magnets, pole, in, speed);
  // The needle starts from a default state, not from where an earlier action left it, so table
  // rows do not affect one another.
  Needle now;
  for (std::int64_t i = 0; i < kSteps; ++i) {
    // Each step's time from its count, so that no rounding builds up.
    const double t = static_cast<double>(i) * kStep;
    const Needle next = NeedleStep(lab, drive, now, t);
    // The first step after which the needle is nearer zero marks the top of its first swing. Later
    // swings are not looked at, even if larger. The value keeps its sign, which gives the
    // direction.
    if (std::abs(now.At) > kTurned && std::abs(now.At) > std::abs(next.At)) return {now.At, t};
    now = next;
  }
  // The needle did not turn back within the time followed, so no kick is reported.
  return {0, 0};
}

double InductionKick(const MagnetCoilLab& lab, const InductionCoil& coil, std::int64_t magnets,
                     std::string_view pole, bool in, double speed) {
  return kickAt(lab, coil, magnets, pole, in, speed).Divisions;
}

// Returns a copy, and a default coil when no coil has these turns. `validate` looks the coil up
// first, so that such a default never reaches the model from there.
InductionCoil coil(const MagnetCoilLab& lab, std::int64_t turns) {
  const InductionCoil* c = firstCoil(lab, turns);
  return c != nullptr ? *c : InductionCoil{};
}

double ActionKick(const MagnetCoilLab& lab, const InductionAction& action) {
  const InductionCoil c = coil(lab, action.Turns);
  const std::string& m = action.Motion;
  // The motion's name carries both choices, direction and speed; pole and magnet count come from
  // the action unchanged.
  if (m == "in_slow") return InductionKick(lab, c, action.Magnets, action.Pole, true, lab.SlowCmS);
  if (m == "in_quick")
    return InductionKick(lab, c, action.Magnets, action.Pole, true, lab.QuickCmS);
  if (m == "out_slow")
    return InductionKick(lab, c, action.Magnets, action.Pole, false, lab.SlowCmS);
  if (m == "out_quick") {
    return InductionKick(lab, c, action.Magnets, action.Pole, false, lab.QuickCmS);
  }
  // "still" ends here without running the needle, as does a motion not listed above; callers must
  // refuse unknown names themselves.
  return 0;
}

double TestDivisions(const MagnetCoilLab& lab) {
  // The cell's current through both resistances, in µA, over the µA for a division: 1.5 V across
  // 150000 Ω is 10 µA, or 5 divisions at 2 µA each.
  return lab.TestEMF / (lab.TestOhms + lab.GalvanometerOhms) * 1000000 / lab.MicroampsPerDivision;
}

std::string_view KickWay(double kick) {
  // Both comparisons are strict, so a kick of exactly 0.2 either way is "none".
  if (kick > kSeen) return "right";
  if (kick < -kSeen) return "left";
  return "none";
}

std::string_view ActionFace(const InductionAction& action) {
  const std::string& m = action.Motion;
  // An approaching magnet is repelled, so the near face takes the magnet's own pole; a leaving one
  // is attracted, so it takes the other. The answer rests on the motion alone, not on the size of
  // the kick.
  if (m == "in_slow" || m == "in_quick") return action.Pole;
  if (m == "out_slow" || m == "out_quick") return rest(action.Pole);
  return "none";
}

Result<void> validate(const MagnetCoilLab& lab, const ObservationTable* table) {
  if (lab.Coils.empty() || lab.Coils.size() > 4) {
    return Fail(Error("a magnet and coil lab has one to four coils"));
  }
  for (const InductionCoil& c : lab.Coils) {
    if (!turnsAndOhms(c)) {
      return Fail(Error("a magnet and coil lab's coils have 10 to 3000 turns and 0 to 200 Ω"));
    }
  }
  if (!between(lab.CoilRadiusCm, 1, 4) || !between(lab.CoilLengthCm, 3, 15) ||
      !between(lab.MagnetLengthCm, 3, 10)) {
    return Fail(Error(
        "a magnet and coil lab's coil is 1 to 4 cm in radius and 3 to 15 cm long, its magnet 3 to "
        "10 cm"));
  }
  if (!between(lab.MagnetMoment, 0.02, 5)) {
    return Fail(Error("a magnet and coil lab's magnet has a moment of 0.02 to 5 A m²"));
  }
  // Half of each length plus 2 cm, as positions are measured between centres: an 8 cm coil and a 6
  // cm magnet need 4 + 3 + 2 = 9 cm of travel.
  const double clear = 0.5 * lab.CoilLengthCm + 0.5 * lab.MagnetLengthCm + 2;
  if (!noLess(lab.TravelCm, clear) || !(lab.TravelCm <= 30)) {
    return Fail(Error(
        "a magnet and coil lab's magnet must rest at least 2 cm clear of the coil, and travel at "
        "most 30 cm"));
  }
  // The ranges alone would let 15 and 20 cm/s through together; the last test makes a slow 15 need
  // a quick 30 or more.
  if (!between(lab.SlowCmS, 1, 20) || !between(lab.QuickCmS, 20, 100) ||
      !(lab.QuickCmS >= 2 * lab.SlowCmS)) {
    return Fail(Error(
        "a magnet and coil lab's slow push is 1 to 20 cm/s and its quick one 20 to 100 cm/s, at "
        "least twice as fast"));
  }
  if (!between(lab.GalvanometerOhms, 1, 1000) || !between(lab.MicroampsPerDivision, 0.1, 1000) ||
      lab.Divisions < 10 || lab.Divisions > 50) {
    return Fail(Error(
        "a magnet and coil lab's galvanometer has 1 to 1000 Ω, 0.1 to 1000 µA a division and 10 to "
        "50 divisions each side"));
  }
  if (!between(lab.PeriodS, 0.1, 3) || !between(lab.Damping, 0.2, 1.5)) {
    return Fail(Error(
        "a magnet and coil lab's needle swings with a period of 0.1 to 3 s and a damping ratio of "
        "0.2 to 1.5"));
  }
  if (!between(lab.ZeroErrorDiv, -5, 5)) {
    return Fail(
        Error("a magnet and coil lab's needle rests within 5 divisions of zero before it is set"));
  }
  if (!between(lab.TestEMF, 1, 2) || !between(lab.TestOhms, 10000, 1000000)) {
    return Fail(
        Error("a magnet and coil lab's test cell is 1 to 2 V with 10 to 1000 kΩ in series"));
  }
  const double divisions = static_cast<double>(lab.Divisions);
  // Must follow the range checks above, because it divides by the resistances and by the µA per
  // division.
  const double test = TestDivisions(lab);
  if (!noLess(test, 0.5) || !noMore(test, divisions)) {
    return Fail(Errorf(
        "a magnet and coil lab's test cell moves the needle %.2f divisions: it must be seen, and "
        "stay on the scale",
        test));
  }

  constexpr const char* name = "a magnet and coil lab";
  const std::int64_t columns[] = {lab.ActionColumn, lab.DirectionColumn, lab.SizeColumn,
                                  lab.FaceColumn};
  // A missing table is refused here, before the first dereference below.
  if (auto r = labColumns(name, table, columns); !r) return r;
  const std::int64_t texts[] = {lab.ActionColumn, lab.DirectionColumn, lab.FaceColumn};
  if (auto r = inductionKinds(name, *table, texts, std::span(&lab.SizeColumn, 1)); !r) return r;
  // Action k describes row k, so equal counts are what let one index serve both lists.
  if (lab.Actions.size() != table->Rows.size()) {
    return Fail(Errorf("a magnet and coil lab describes %d actions; the table has %d rows",
                       lab.Actions.size(), table->Rows.size()));
  }

  for (std::size_t k = 0; k < lab.Actions.size(); ++k) {
    const InductionAction& action = lab.Actions[k];
    const auto row = static_cast<std::int64_t>(k);
    const std::size_t number = k + 1;
    const std::string& m = action.Motion;
    const bool motion =
        m == "in_slow" || m == "in_quick" || m == "still" || m == "out_slow" || m == "out_quick";
    if ((action.Pole != "N" && action.Pole != "S") || !motion ||
        (action.Magnets != 1 && action.Magnets != 2)) {
      return Fail(Errorf(
          "magnet and coil lab, action %d: the pole is N or S, the motion one of %s, and one or "
          "two magnets",
          number, kMotions));
    }
    // Without this, `ActionKick` would go on with a default coil and give a kick for a coil that
    // is not on the bench.
    if (firstCoil(lab, action.Turns) == nullptr) {
      return Fail(
          Errorf("magnet and coil lab, action %d: there is no coil of %d turns on the bench",
                 number, action.Turns));
    }
    const std::string* given = cell(*table, row, lab.ActionColumn);
    // Spaces alone count as no action.
    if (given == nullptr || utf8::Trim(*given).empty()) {
      return Fail(
          Errorf("magnet and coil lab, table row %d: the action is given, in words", number));
    }
    if (!learnerEmpty(*table, row, lab.DirectionColumn) ||
        !learnerEmpty(*table, row, lab.SizeColumn) || !learnerEmpty(*table, row, lab.FaceColumn)) {
      return Fail(Errorf(
          "magnet and coil lab, table row %d: the kick and the face are the learner's, so their "
          "cells must be empty",
          number));
    }
    const double kick = ActionKick(lab, action);
    // Compared by magnitude, since the scale runs the same distance to each side; the message
    // keeps the sign to show which way it went.
    if (!noMore(std::abs(kick), divisions)) {
      return Fail(Errorf(
          "magnet and coil lab, table row %d: the needle is driven %.1f divisions, off its scale",
          number, kick));
    }
    const std::string opening = Sprintf("magnet and coil lab, table row %d: ", number);
    if (auto r = inductionText(*table, row, lab.DirectionColumn, KickWay(kick),
                               opening + "the needle's kick");
        !r) {
      return r;
    }
    // The size column takes the magnitude, because the direction has a column of its own.
    if (auto r =
            inductionHeld(*table, row, lab.SizeColumn,
                          HeldLabel{opening + "the kick is ", 1, " divisions"}, std::abs(kick));
        !r) {
      return r;
    }
    if (auto r = inductionText(*table, row, lab.FaceColumn, ActionFace(action),
                               opening + "by Lenz's law the near face");
        !r) {
      return r;
    }
  }
  return Ok();
}

// ---- The transformer's model ----

Complex primary(const TransformerLab& lab, bool clamped) {
  return {lab.PrimaryOhms, leakage(lab, clamped)};
}

TransformerInput input(const TransformerLab& lab, std::int64_t secondaryTurns, bool loaded,
                       bool clamped, double secondaryOhms) {
  const Complex zp = primary(lab, clamped);
  const Complex zm = magnetising(lab, clamped);
  // With the secondary open no current flows in it, so only the primary and the core remain and
  // the transfer term stays 0.
  if (!loaded) return {zp + zm, Complex{}};
  // Seen from the primary, secondary impedances grow by the square of the turns ratio: with 100
  // turns to 50, a is 2 and 10 Ω counts as 40 Ω.
  const double a = static_cast<double>(lab.PrimaryTurns) / static_cast<double>(secondaryTurns);
  const double a2 = a * a;
  const double x = leakage(lab, clamped);
  // The secondary's own leakage is taken as x / a², so that it comes to x again once referred to
  // the primary.
  const Complex z2{a2 * (secondaryOhms + lab.LoadOhms), a2 * (x / a2)};
  // The referred load lies in parallel with the core. The second value turns the core's voltage
  // into secondary current: e / z2 is that current as the primary sees it, and multiplying by a
  // gives the real one.
  return {zp + real(1) / (real(1) / zm + real(1) / z2), real(a) / z2};
}

TransformerReading TransformerReadings(const TransformerLab& lab, std::int64_t secondaryTurns,
                                       bool loaded, bool clamped, double vp, double secondaryOhms) {
  const TransformerInput in = input(lab, secondaryTurns, loaded, clamped, secondaryOhms);
  // Vp is taken as real, so the other phases are relative to it.
  const Complex ip = real(vp) / in.Zin;
  // What is left of Vp after the drop in the primary's resistance and leakage; this is the voltage
  // that the secondary shares through the turns ratio.
  const Complex e = real(vp) - primary(lab, clamped) * ip;
  TransformerReading r{.Vp = vp, .Ip = magnitude(ip)};
  if (loaded) {
    // On load Vs follows from the current through the resistor, so the secondary's own losses are
    // already taken off.
    r.Is = magnitude(in.G * e);
    r.Vs = lab.LoadOhms * r.Is;
  } else {
    // With no current there is no drop in the secondary, so its voltage is the core's scaled by
    // turns.
    r.Vs =
        static_cast<double>(secondaryTurns) * magnitude(e) / static_cast<double>(lab.PrimaryTurns);
    r.Is = 0;
  }
  return r;
}

double SupplyFor(const TransformerLab& lab, std::int64_t secondaryTurns, bool loaded, bool clamped,
                 double vp, double secondaryOhms) {
  // The supply's resistance is in series with the input, so it is added before taking magnitudes.
  // An input of 10 Ω, purely resistive, with 1 Ω in the supply needs 4.4 V to hold 4 V.
  const Complex zin = input(lab, secondaryTurns, loaded, clamped, secondaryOhms).Zin;
  return vp * magnitude(zin + real(lab.SupplyOhms)) / magnitude(zin);
}

// The ratio need not be whole; it falls a float's width off 10 or 150 as
// often as on them, and those scales are meant.
bool valid(const MeterRange& meter) {
  // Rejecting a tiny or zero division first keeps the quotient below from dividing by zero.
  if (!between(meter.Max, 0.1, 100) || !between(meter.Division, 0.001, 10)) return false;
  const double n = meter.Max / meter.Division;
  return noLess(n, 10) && noMore(n, 150);
}

Result<void> validate(const TransformerLab& lab, const ObservationTable* table) {
  if (lab.PrimaryTurns < 10 || lab.PrimaryTurns > 3000) {
    return Fail(Error("a transformer lab's primary has 10 to 3000 turns"));
  }
  // The clamped leakage is the lower bound for the loose one, so the pair is held in order as well
  // as in range.
  if (!between(lab.PrimaryOhms, 0, 20) || !between(lab.LeakageOhms, 0, 20) ||
      !between(lab.LooseLeakageOhms, lab.LeakageOhms, 50)) {
    return Fail(Error(
        "a transformer lab's primary has 0 to 20 Ω of resistance and of leakage reactance, more "
        "leakage with the yoke loose"));
  }
  // Here the clamped value is the upper bound: a loose yoke lowers the magnetising reactance. The
  // lower bounds also keep the reciprocals in `magnetising` finite.
  if (!between(lab.MagnetisingOhms, 1, 1000) ||
      !between(lab.LooseMagnetisingOhms, 1, lab.MagnetisingOhms) ||
      !between(lab.CoreLossOhms, 1, 10000)) {
    return Fail(Error(
        "a transformer lab's core has 1 to 1000 Ω of magnetising reactance, less with the yoke "
        "loose, and 1 to 10000 Ω of core loss"));
  }
  if (lab.Secondaries.empty() || lab.Secondaries.size() > 8) {
    return Fail(Error("a transformer lab has one to eight secondaries"));
  }
  if (!between(lab.LoadOhms, 0.5, 1000) || !between(lab.SupplyOhms, 0, 5) ||
      !between(lab.SupplyMaxVolts, 2, 24) || !between(lab.TripAmps, 0.5, 10)) {
    return Fail(Error(
        "a transformer lab's load is 0.5 to 1000 Ω, its supply 0 to 5 Ω and 2 to 24 V, tripping at "
        "0.5 to 10 A"));
  }
  if (!between(lab.PrimaryVolts, 1, lab.PrimaryVoltmeter.Max)) {
    return Fail(
        Error("a transformer lab's Vp is at least 1 V and on the primary voltmeter's scale"));
  }
  if (!valid(lab.PrimaryVoltmeter) || !valid(lab.SecondaryVoltmeter) || !valid(lab.Ammeter)) {
    return Fail(Error("a transformer lab's meters have scales of 10 to 150 divisions"));
  }
  for (const InductionCoil& s : lab.Secondaries) {
    if (!turnsAndOhms(s)) {
      return Fail(Error("a transformer lab's secondaries have 10 to 3000 turns and 0 to 200 Ω"));
    }
  }

  constexpr const char* name = "a transformer lab";
  const std::int64_t columns[] = {lab.TurnsColumn, lab.LoadColumn, lab.VpColumn,
                                  lab.VsColumn,    lab.IpColumn,   lab.IsColumn};
  if (auto r = labColumns(name, table, columns); !r) return r;
  const std::int64_t numbers[] = {lab.TurnsColumn, lab.VpColumn, lab.VsColumn, lab.IpColumn,
                                  lab.IsColumn};
  if (auto r = inductionKinds(name, *table, std::span(&lab.LoadColumn, 1), numbers); !r) return r;

  for (std::size_t i = 0; i < table->Rows.size(); ++i) {
    const auto row = static_cast<std::int64_t>(i);
    const std::size_t number = i + 1;
    const auto turns = givenNumber(*table, row, lab.TurnsColumn);
    const InductionCoil* secondary = nullptr;
    for (const InductionCoil& s : lab.Secondaries) {
      if (turns && static_cast<double>(s.Turns) == *turns) secondary = &s;
    }
    if (secondary == nullptr) {
      return Fail(Errorf(
          "transformer lab, table row %d: the secondary's turns must be given, one of the bench's "
          "coils",
          number));
    }

    const std::string* loadCell = cell(*table, row, lab.LoadColumn);
    // A missing cell is treated as empty text, which is not "none" and so must pass as a number
    // below.
    const std::string_view load = loadCell != nullptr ? utf8::Trim(*loadCell) : std::string_view();
    bool loaded = false;
    if (load != "none") {
      const Column* loadColumn = column(*table, lab.LoadColumn);
      const auto ohms = ParseNumber(load, loadColumn != nullptr ? loadColumn->Unit : "");
      // Written as a negated "within", so that a value that is not a number is refused too.
      if (!ohms || !(std::abs(*ohms - lab.LoadOhms) <= kSlack)) {
        return Fail(
            Errorf("transformer lab, table row %d: the load is %q or the load resistor's %g",
                   number, "none", lab.LoadOhms));
      }
      loaded = true;
    }
    if (!learnerEmpty(*table, row, lab.VpColumn) || !learnerEmpty(*table, row, lab.VsColumn) ||
        !learnerEmpty(*table, row, lab.IpColumn)) {
      return Fail(Errorf(
          "transformer lab, table row %d: Vp, Vs and Ip are the learner's, so their cells must be "
          "empty",
          number));
    }
    const std::string* is = cell(*table, row, lab.IsColumn);
    // The text is compared exactly: with no load "0" passes and "0.0" does not, and on load even a
    // space counts as filled.
    const bool isRight = loaded ? is == nullptr || is->empty() : is != nullptr && *is == "0";
    if (!isRight) {
      return Fail(Errorf(
          "transformer lab, table row %d: Is is the learner's on load, and given as 0 with no load",
          number));
    }

    const double vp = lab.PrimaryVolts;
    const std::int64_t ns = secondary->Turns;
    // The yoke counts as clamped in this and the next call, so the loose figures play no part in
    // judging a row.
    if (!noMore(SupplyFor(lab, ns, loaded, true, vp, secondary->Ohms), lab.SupplyMaxVolts)) {
      return Fail(Errorf("transformer lab, table row %d: the supply cannot hold Vp at %g V", number,
                         lab.PrimaryVolts));
    }
    const TransformerReading r = TransformerReadings(lab, ns, loaded, true, vp, secondary->Ohms);
    // The cut-out trips at its current: the one limit here that is not a
    // reading's, so no slack.
    if (r.Ip >= lab.TripAmps) {
      return Fail(Errorf("transformer lab, table row %d: %.2f A trips the supply", number, r.Ip));
    }
    // Vp is not tested here, as it is the same for each row and was held to its scale with the
    // settings.
    if (!noMore(r.Ip, lab.Ammeter.Max) || !noMore(r.Is, lab.Ammeter.Max) ||
        !noMore(r.Vs, lab.SecondaryVoltmeter.Max)) {
      return Fail(
          Errorf("transformer lab, table row %d: a reading is off its meter's scale", number));
    }
    const std::string opening = Sprintf("transformer lab, table row %d: ", number);
    const struct {
      std::int64_t column;
      const char* name;
      double value;
    } held[] = {{lab.VpColumn, "Vp", r.Vp},
                {lab.VsColumn, "Vs", r.Vs},
                {lab.IpColumn, "Ip", r.Ip},
                {lab.IsColumn, "Is", r.Is}};
    for (const auto& h : held) {
      // `bad` is true when the reading agrees, so the return is taken only on a mismatch. Is takes
      // part with no load as well, where the model gives exactly 0.
      if (auto bad = inductionHeld(*table, row, h.column,
                                   HeldLabel{opening + h.name + " is ", 3, ""}, h.value);
          !bad) {
        return bad;
      }
    }
  }
  return Ok();
}

}  // namespace velkora::labs
