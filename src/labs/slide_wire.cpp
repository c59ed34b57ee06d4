/*
 * Works out where a slide wire balances and refuses a lab whose settings, open-circuit step or
 * table disagree with that length. Validation runs from the shared settings to the mode's own
 * fields, then the columns, then the rows, and returns at the first fault. The order matters: the
 * later checks divide by resistances and read table cells that the earlier ones have vetted. The
 * same balance function serves the open-circuit step and the rows, so both are held to one bench.
 */
#include "labs/slide_wire.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr double kWire = 100;
// Balances nearer the ends than these are too poor to take.
constexpr double kNearest = 10;
constexpr double kFarthest = 90;

constexpr const char* kName = "a slide-wire lab";

// Takes both ends, with the slack of noLess and noMore for rounding: 9.999999999999998 cm still
// counts as 10. An infinite balance is refused here like one at 92.8 cm.
bool onTheWire(double l) {
  return noLess(l, kNearest) && noMore(l, kFarthest);
}

bool metreBridge(const SlideWireLab& lab) {
  return lab.Mode == "metre_bridge";
}

Result<void> validateMode(const SlideWireLab& lab, const Practical& p) {
  if (metreBridge(lab)) {
    if (!between(lab.UnknownOhms, 0.5, 100)) {
      return Fail(Error("a metre bridge's unknown resistance must be 0.5 to 100 Ω"));
    }
    if (lab.CellEMF != 0 || lab.CellOhms != 0 || lab.OpenStep) {
      return Fail(Error("a metre bridge has no cell under test and no open-circuit step"));
    }
    return Ok();
  }
  if (!between(lab.CellEMF, 0.5, 3) || !between(lab.CellOhms, 0.1, 10)) {
    return Fail(
        Error("a potentiometer's cell under test must be 0.5 to 3 V with 0.1 to 10 Ω inside it"));
  }
  // A leftover unknown resistance is refused, not ignored, so a lab carries the fields of one mode
  // only.
  if (lab.UnknownOhms != 0) return Fail(Error("a potentiometer has no unknown resistance"));
  return openStep(lab, p);
}

}  // namespace

double SlideWireBalance(const SlideWireLab& lab, bool loaded, double boxOhms) {
  if (metreBridge(lab)) {
    const double x = lab.UnknownOhms;
    // X = 4 against a box of 6 gives 100 × 4 / 10 = 40 cm. A larger box moves the balance towards
    // the 0 end.
    return kWire * x / (x + boxOhms);
  }
  double e = lab.CellEMF;
  // The box draws current through the cell's own resistance, so 1.5 V with 1 Ω inside gives 1.25 V
  // across 5 Ω. On open circuit the box is not read, which lets openStep pass 0.
  if (loaded) e = lab.CellEMF * boxOhms / (lab.CellOhms + boxOhms);
  // Volts per centimetre of wire: the driver's e.m.f. is shared between its internal resistance
  // and the wire.
  const double k = (lab.DriverEMF * lab.WireOhms / (lab.DriverOhms + lab.WireOhms)) / kWire;
  const double l = e / k;
  // NaN fails this too: a balance that cannot be worked out is off the wire.
  if (!(l <= kWire)) return std::numeric_limits<double>::infinity();
  return l;
}

Result<void> openStep(const SlideWireLab& lab, const Practical& p) {
  const double l0 = SlideWireBalance(lab, false, 0);
  const StepFault fault =
      lab.OpenStep ? checkStep(p, *lab.OpenStep, "cm", l0) : StepFault::kMissing;
  if (fault == StepFault::kMissing) {
    return Fail(Error("a potentiometer's open_step must name the step that asks for l₀"));
  }
  if (fault == StepFault::kNotNumber) {
    return Fail(Error("a potentiometer's l₀ step must ask for a number in cm"));
  }
  // Comes before the wrong-answer check, so a step whose answer matches an unusable balance is
  // still refused, and the message below quotes a length on the wire.
  if (!onTheWire(l0)) {
    return Fail(Errorf(
        "a potentiometer's open-circuit balance would be at %.1f cm, not between %g and %g cm of "
        "the wire",
        l0, kNearest, kFarthest));
  }
  if (fault == StepFault::kWrong) {
    return Fail(Errorf(
        "a potentiometer's l₀ is %.2f cm on this bench, which its step would mark wrong", l0));
  }
  return Ok();
}

Result<void> validate(const SlideWireLab& lab, const Practical& p, const ObservationTable* table) {
  if (!between(lab.WireOhms, 1, 10))
    return Fail(Error("a slide-wire lab's wire must be 1 to 10 Ω"));
  if (!between(lab.DriverEMF, 1, 4) || !between(lab.DriverOhms, 0.01, 2)) {
    return Fail(
        Error("a slide-wire lab's driver cell must be 1 to 4 V with 0.01 to 2 Ω inside it"));
  }
  if (!between(lab.GalvanometerOhms, 10, 500) || !between(lab.MicroampsPerDivision, 1, 100) ||
      lab.Divisions < 10 || lab.Divisions > 50) {
    return Fail(Error(
        "a slide-wire lab's galvanometer must be 10 to 500 Ω, 1 to 100 µA a division, with 10 to "
        "50 divisions each side"));
  }
  if (!between(lab.ProtectiveOhms, 500, 50000)) {
    return Fail(Error("a slide-wire lab's protective resistor must be 500 to 50 000 Ω"));
  }
  // Must precede validateMode, which treats every mode other than metre_bridge as a potentiometer.
  if (lab.Mode != "metre_bridge" && lab.Mode != "potentiometer") {
    return Fail(Error("a slide-wire lab's mode must be metre_bridge or potentiometer"));
  }
  if (auto r = validateMode(lab, p); !r) return r;

  const std::int64_t columns[] = {lab.RColumn, lab.LColumn};
  if (auto r = labColumns(kName, table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a slide-wire lab's R and l columns hold numbers"));
  }

  for (std::size_t r = 0; r < table->Rows.size(); ++r) {
    const auto row = static_cast<std::int64_t>(r);
    const std::size_t number = r + 1;
    const auto box = givenNumber(*table, row, lab.RColumn);
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!box || !(*box > 0)) {
      return Fail(
          Errorf("slide-wire lab, table row %d: R must be given, a resistance of the box in ohms",
                 number));
    }
    const double l = SlideWireBalance(lab, true, *box);
    if (!onTheWire(l)) {
      return Fail(Errorf(
          "slide-wire lab, table row %d: the balance would be at %.1f cm, not between %g and %g cm "
          "of the wire",
          number, l, kNearest, kFarthest));
    }
    if (!learnerEmpty(*table, row, lab.LColumn)) {
      return Fail(Errorf(
          "slide-wire lab, table row %d: the balance length is the learner's reading, so its cell "
          "must be empty",
          number));
    }
    // A cell with no expected number passes; one that has a number must accept the computed
    // balance.
    if (!expectedNumberAgrees(*table, row, lab.LColumn, l)) {
      return Fail(Errorf(
          "slide-wire lab, table row %d: the balance is at %.2f cm, which the table would mark "
          "wrong",
          number, l));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
