/*
 * Works out how a loaded spring hangs and oscillates, and checks an authored lab against that
 * bench. validate tests the settings first, then the table's columns, then the rows in turn, and
 * returns the first problem it meets. In a row, kg turns the load into kilograms, and the force,
 * the pointer's place and the time from SpringPeriod all follow from it. The row checks rely on
 * the earlier ones for a positive spring constant and a usable table.
 */
#include "labs/spring_oscillation.h"

#include <cmath>
#include <numbers>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr double kRuleEnd = 50;    // cm
constexpr double kPull = 1;        // cm, the smallest pull the bench gives
constexpr double kPulledDown = 8;  // cm below where the load hangs
constexpr double kQuickest = 0.2;  // s for one oscillation
constexpr double kLongest = 120;   // s for the timed reading
// 0.11 kg is not exactly 110 g in floats, so the count of slotted masses is
// held to a looser margin than the Hooke's law bench's grams.
constexpr double kWholeMasses = 1e-6;
// Far tighter than kWholeMasses: 0.04999999 kg with a 50 g hanger and 50 g masses gives a count of
// -2e-7, near enough to a whole 0 but below this, so it is refused.
constexpr double kNoneBelow = -1e-9;

}  // namespace

double kg(const SpringLab& settings, double load) {
  // Any unit other than g is taken as kg, so MassUnit must be checked before this is called.
  return settings.MassUnit == "g" ? load / 1000 : load;
}

double SpringPeriod(double k, double loadKg, double springKg) {
  // k is in N m⁻¹ and must be above zero, as it divides. For k 25, a 0.2 kg load and a 0.03 kg
  // spring: 2π√(0.21 / 25) ≈ 0.576 s.
  return 2 * std::numbers::pi * std::sqrt((loadKg + springKg / 3) / k);
}

Result<void> validate(const SpringLab& settings, const ObservationTable* table) {
  if (settings.MassUnit != "g" && settings.MassUnit != "kg") {
    return Fail(Error("a spring oscillation lab's loads are in g or kg"));
  }
  if (settings.Oscillations < 5 || settings.Oscillations > 50) {
    return Fail(Error("a spring oscillation lab times 5 to 50 oscillations"));
  }
  if (!between(settings.SpringConstant, 5, 60) || !between(settings.SpringMassG, 5, 100)) {
    return Fail(Error(
        "a spring oscillation lab's spring constant must be 5 to 60 N m⁻¹ and its spring 5 to 100 "
        "g"));
  }
  if (!between(settings.G, 9.5, 10) || !between(settings.ZeroCm, 0, 30)) {
    return Fail(Error(
        "a spring oscillation lab's g must be 9.5 to 10 m s⁻², and its pointer start between 0 "
        "and 30 cm on the rule"));
  }
  if (!between(settings.LimitN, 0.5, 20) || !between(settings.SoftenPerN, 0.01, 1)) {
    return Fail(Error(
        "a spring oscillation lab's elastic limit must be 0.5 to 20 N, and its softening 0.01 to 1 "
        "per newton"));
  }
  if (settings.HangerG < 10 || settings.HangerG > 100 || settings.StepG < 10 ||
      settings.StepG > 100) {
    return Fail(
        Error("a spring oscillation lab's hanger and slotted masses must be 10 to 100 g each"));
  }
  const std::int64_t columns[] = {settings.MassColumn, settings.TimeColumn};
  // This has to pass before the table is dereferenced below: it is the step that turns away a
  // missing table.
  if (auto r = labColumns("a spring oscillation lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a spring oscillation lab's mass and time columns hold numbers"));
  }
  const double k = settings.SpringConstant;
  const double g = settings.G;
  const double springKg = settings.SpringMassG / 1000;
  for (std::size_t r = 0; r < table->Rows.size(); ++r) {
    const auto row = static_cast<std::int64_t>(r);
    const std::size_t n = r + 1;
    const auto given = givenNumber(*table, row, settings.MassColumn);
    const double m = given ? kg(settings, *given) : 0;
    // The number of slotted masses on the hanger: 110 g with a 50 g hanger and 20 g masses gives
    // 3, 60 g gives 0.5, and the bare hanger gives 0.
    const double count =
        (1000 * m - static_cast<double>(settings.HangerG)) / static_cast<double>(settings.StepG);
    if (!given || count < kNoneBelow || !nearWhole(count, kWholeMasses)) {
      return Fail(Errorf(
          "spring oscillation lab, table row %d: the load must be given, as the %d g hanger and a "
          "whole number of %d g masses",
          n, settings.HangerG, settings.StepG));
    }
    // The three limits below hold values worked out to land on them, which
    // floats may put a hair beyond; the limit itself is allowed.
    const double hangs = g * m / k * 100;
    // The load swings up as far as it was pulled down, so a pull longer than the extension would
    // leave the spring slack at the top. 0.2 kg at g 10 on k 25 hangs 8 cm.
    if (!noLess(hangs, kPull)) {
      return Fail(Errorf(
          "spring oscillation lab, table row %d: the load hangs only %.1f cm down, so even a %g cm "
          "pull would throw the hanger off its hook",
          n, hangs, kPull));
    }
    // k / 100 is the extra force of a 1 cm pull, so it has to change with kPull. For k 5, g 9.5
    // and 0.14 kg the sum is 1.33 + 0.05 = 1.38 N.
    if (!noMore(g * m + k / 100, settings.LimitN)) {
      return Fail(Errorf(
          "spring oscillation lab, table row %d: a %g cm pull would take the spring past its "
          "elastic limit",
          n, kPull));
    }
    const double pulled = settings.ZeroCm + hangs + kPulledDown;
    if (!noMore(pulled, kRuleEnd)) {
      return Fail(Errorf(
          "spring oscillation lab, table row %d: pulled down, the pointer would be at %.1f cm, off "
          "the end of the half-metre rule",
          n, pulled));
    }
    const double period = SpringPeriod(k, m, springKg);
    const double time = static_cast<double>(settings.Oscillations) * period;
    // The lower limit is on one oscillation, the upper on the whole run: at 50 oscillations a
    // period above 2.4 s is too long.
    if (period < kQuickest || time > kLongest) {
      return Fail(Errorf(
          "spring oscillation lab, table row %d: %d oscillations take %.1f s, too quick to follow "
          "or too long to time",
          n, settings.Oscillations, time));
    }
    if (!learnerEmpty(*table, row, settings.TimeColumn)) {
      return Fail(Errorf(
          "spring oscillation lab, table row %d: the time is the learner's reading, so its cell "
          "must be empty",
          n));
    }
    if (!expectedNumberAgrees(*table, row, settings.TimeColumn, time)) {
      return Fail(Errorf(
          "spring oscillation lab, table row %d: the bench gives %.2f s for %d oscillations, which "
          "the table would mark wrong",
          n, time, settings.Oscillations));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
