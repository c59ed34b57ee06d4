/*
 * Models a photocell bench from a line's wavelength to the voltage at which its current seems to
 * vanish, and checks a lab against the authored table and steps. Each row turns its wavelength
 * into a frequency, then a stopping potential, then the voltage where the needle looks to be at
 * zero, and tests the table's expected values against them. The settings, units and counts are
 * checked before the rows because the row check indexes and dereferences on their strength. The
 * steps asking for the bench's constants come last.
 */
#include "labs/photoelectric.h"

#include <cmath>
#include <cstdint>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// The school values the bench is built with, not today's precise ones.
constexpr double kC = 3e8;
constexpr double kH = 6.63e-34;
constexpr double kE = 1.6e-19;
// The same number as kH without its power of ten, to suit the unit the step asks for; the two must
// change together.
constexpr double kPlanck = 6.63;  // h in 10⁻³⁴ J s

constexpr double kFaintest = 0.0002;      // µA: a smaller current does not move the needle
constexpr double kLeastVs = 0.02;         // V: nearer the threshold is too little to read
constexpr double kBelowFullScale = 0.05;  // V: the potentiometer's margin
constexpr double kRange = 5;              // µA: the microammeter's range
constexpr double kNeedleStep = 0.005;     // V: past the seen zero, still read as zero
constexpr double kWhole = 0.000001;

constexpr const char* kName = "a photoelectric lab";

// Whether the voltmeter has a whole number of divisions, 10 to 60. The
// quotient strays a little from the whole number through the float
// division, so the range is tested on the number it rounds to.
bool voltmeterDivisions(double fullScale, double division) {
  // 2 V in divisions of 0.05 V gives 40 and passes; 1 V in divisions of 0.01 V gives 100 and is
  // refused.
  const double n = fullScale / division;
  if (!nearWhole(n, kWhole)) return false;
  const double whole = std::round(n);
  return whole >= 10 && whole <= 60;
}

// Expects validate to have checked the columns, their units and the length of ZeroUA: it indexes
// the currents and dereferences columns without testing them.
Result<void> row(const PhotoelectricLab& lab, const ObservationTable& table, std::size_t i) {
  const auto at = static_cast<std::int64_t>(i);
  const std::size_t r = i + 1;
  const double i0 = lab.ZeroUA[i];
  const auto nm = givenNumber(table, at, lab.LambdaColumn);
  if (!nm || !between(*nm, 250, 700)) {
    return Fail(Errorf(
        "photoelectric lab, table row %d: the line's wavelength must be given, 250 to 700 nm", r));
  }
  const double f = PhotonFrequency(*nm);
  // A 400 nm line has 7.5 × 10¹⁴ Hz and photons of 3.108 eV, so a 2 eV cathode gives 1.108 V.
  const double vs = StoppingPotential(f, lab.WorkFunctionEV);
  if (!noLess(vs, kLeastVs)) {
    return Fail(
        Errorf("photoelectric lab, table row %d: %g nm is below the threshold frequency of a %g eV "
               "cathode, or too near it to measure",
               r, *nm, lab.WorkFunctionEV));
  }
  // The margin lets the learner go a little past the stopping potential: a 2 V potentiometer
  // serves lines up to 1.95 V.
  if (!noMore(vs, lab.PDMaxV - kBelowFullScale)) {
    return Fail(
        Errorf("photoelectric lab, table row %d: the stopping potential is %.2f V, beyond the "
               "potentiometer's %g V",
               r, vs, lab.PDMaxV));
  }
  // Room light adds to the line's current on one 5 µA range, so with 0.5 µA of it the line itself
  // may give at most 4.5 µA.
  if (!between(i0, 0.05, 4.8) || !noMore(lab.RoomUA + i0, kRange)) {
    return Fail(Errorf(
        "photoelectric lab, table row %d: the current at zero p.d. must be 0.05 to 4.8 µA, on the "
        "5 µA range with the room's light too",
        r));
  }
  if (!learnerEmpty(table, at, lab.FColumn) || !learnerEmpty(table, at, lab.VColumn)) {
    return Fail(Errorf(
        "photoelectric lab, table row %d: the frequency is the learner's working and the stopping "
        "potential the learner's reading, so their cells must be empty",
        r));
  }
  // The column is in 10¹⁴ Hz, so the frequency is scaled before it is compared; without an
  // expected value the test is skipped.
  if (const auto e = labExpected(table, at, lab.FColumn);
      e && !agrees(*e, f / 1e14, column(table, lab.FColumn)->Tolerance)) {
    return Fail(Errorf(
        "photoelectric lab, table row %d: c/λ is %.3f × 10¹⁴ Hz, which the table would mark wrong",
        r, f / 1e14));
  }
  if (const auto e = labExpected(table, at, lab.VColumn)) {
    const double w = column(table, lab.VColumn)->Tolerance + kSlack;
    // The negated form also refuses NaN.
    if (!(std::abs(*e - vs) <= w)) {
      return Fail(Errorf(
          "photoelectric lab, table row %d: the stopping potential is %.3f V, which the table "
          "would mark wrong",
          r, vs));
    }
    // The learner reads where the needle is seen to reach zero, short of the
    // true V_s: that reading, and one a little past it, must still pass.
    const double c0 = PhotoCutoffSeen(i0, vs);
    for (const double seen : {c0, c0 + kNeedleStep}) {
      // Adds a quarter of a division for reading the scale, 0.0125 V on 0.05 V divisions. Both the
      // seen zero and the point 0.005 V beyond it must stay within the tolerance with that added.
      if (!(std::abs(seen - *e) + 0.25 * lab.VoltmeterDivisionV <= w)) {
        return Fail(Errorf(
            "photoelectric lab, table row %d: the needle reaches zero at %.3f V, too far short of "
            "V_s for the table to mark it right; the line needs more current",
            r, c0));
      }
    }
  }
  return Ok();
}

}  // namespace

double PhotonFrequency(double nm) {
  return kC / (1e-9 * nm);
}

// Photon energy in eV less the work function, numerically the potential in volts. Below the
// threshold frequency the result is negative.
double StoppingPotential(double hz, double workFunctionEV) {
  return kH * hz / kE - workFunctionEV;
}

// The voltage at which i0 × (1 − V/vs)² has fallen to kFaintest. With vs at 1 V, 2 µA seems to
// vanish at 0.99 V but 0.05 µA already at about 0.94 V, which is why a weak line can fail the row
// check. A current too faint to see from the start gives 0, as does a potential that is not
// positive.
double PhotoCutoffSeen(double i0, double vs) {
  if (vs <= 0 || i0 <= kFaintest) return 0;
  return (1 - std::sqrt(kFaintest / i0)) * vs;
}

// Turns the outcome of checkStep into a message that names the setting, so both constants share
// one set of wordings.
Result<void> constantStep(const PhotoelectricLab& /*lab*/, const Practical& p, std::int64_t step,
                          std::string_view name, std::string_view unit, double value) {
  switch (checkStep(p, step, unit, value)) {
    case StepFault::kMissing:
      return Fail(Errorf("a photoelectric lab's %s must name a step of the practical", name));
    case StepFault::kNotNumber:
      return Fail(Errorf("a photoelectric lab's %s must ask for a number in %s", name, unit));
    case StepFault::kWrong:
      return Fail(
          Errorf("this photoelectric bench is made with %g %s, which its %s would mark wrong",
                 value, unit, name));
    case StepFault::kNone:
      break;
  }
  return Ok();
}

Result<void> validate(const PhotoelectricLab& lab, const Practical& p,
                      const ObservationTable* table) {
  if (!between(lab.WorkFunctionEV, 1.5, 3)) {
    return Fail(Error("a photoelectric lab's work function must be 1.5 to 3 eV"));
  }
  if (!between(lab.RoomUA, 0, 0.5)) {
    return Fail(Error("a photoelectric lab's room light must give 0 to 0.5 µA"));
  }
  if (!between(lab.PDMaxV, 1, 3) || !between(lab.VoltmeterDivisionV, 0.01, 0.1)) {
    return Fail(Error(
        "a photoelectric lab's potentiometer must reach 1 to 3 V, its voltmeter's divisions 0.01 "
        "to 0.1 V"));
  }
  // The range checks above keep the division at 0.01 V or more, so the quotient is never a
  // division by zero.
  if (!voltmeterDivisions(lab.PDMaxV, lab.VoltmeterDivisionV)) {
    return Fail(Error(
        "a photoelectric lab's voltmeter must have a whole number of divisions, 10 to 60, up to "
        "its full scale"));
  }
  const std::int64_t columns[] = {lab.LambdaColumn, lab.FColumn, lab.VColumn};
  if (auto r = labColumns(kName, table, columns); !r) return r;
  // The column pointers are followed without a null test, which relies on labColumns having
  // accepted all three.
  if (!numberColumns(*table, columns) || column(*table, lab.LambdaColumn)->Unit != "nm" ||
      column(*table, lab.FColumn)->Unit != "10¹⁴ Hz" || column(*table, lab.VColumn)->Unit != "V") {
    return Fail(Error(
        "a photoelectric lab's columns hold numbers: the wavelength in nm, the frequency in 10¹⁴ "
        "Hz and the stopping potential in V"));
  }
  // The row check reads ZeroUA by row index, so a shorter list would be read past its end.
  if (lab.ZeroUA.size() != table->Rows.size()) {
    return Fail(
        Errorf("a photoelectric lab needs a current at zero p.d. for each of the table's %d rows",
               table->Rows.size()));
  }
  for (std::size_t i = 0; i < table->Rows.size(); ++i) {
    if (auto r = row(lab, *table, i); !r) return r;
  }
  // This step is required, while the work function's step below is checked only when it is set.
  if (!lab.PlanckStep) {
    return Fail(Error(
        "a photoelectric lab's planck_step must name the step that asks for Planck's constant"));
  }
  if (auto r = constantStep(lab, p, *lab.PlanckStep, "planck_step", "10⁻³⁴ J s", kPlanck); !r) {
    return r;
  }
  if (lab.WorkFunctionStep) {
    return constantStep(lab, p, *lab.WorkFunctionStep, "work_function_step", "eV",
                        lab.WorkFunctionEV);
  }
  return Ok();
}

}  // namespace velkora::labs
