/*
 * Computes how long starch lasts in a bath at a given temperature and checks an authored practical
 * against the result. StarchMinutes divides the reference time by two relative rates, from
 * EnzymeActive and ArrheniusFactor, and StarchSpotted rounds that time up to a drop. validate
 * checks the settings' ranges first, then the table's columns, then its rows one by one, because
 * the arithmetic relies on those ranges; the first failure ends the check.
 */
#include "labs/enzymes.h"

#include <array>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr double kZeroCelsius = 273.15;  // K
constexpr double kGas = 8.314;           // J K⁻¹ mol⁻¹
// A time within a billionth of an interval above a drop keeps that drop.
constexpr double kSpotSlack = 1e-9;

}  // namespace

double EnzymeActive(double celsius, double denature_c, double denature_width_c) {
  return 1 / (std::exp((celsius - denature_c) / denature_width_c) + 1);
}

double ArrheniusFactor(const EnzymesLab& settings, double celsius) {
  // Both temperatures go to kelvin because the law uses reciprocals of absolute temperature. With
  // 50 kJ and a reference of 35 °C, 45 °C gives e^0.613, about 1.85.
  const double reference = settings.ReferenceC + kZeroCelsius;
  const double bath = celsius + kZeroCelsius;
  return std::exp((1 / reference - 1 / bath) * (1000 * settings.ActivationKJ / kGas));
}

double StarchMinutes(const EnzymesLab& settings, double celsius) {
  // Dividing by the activity at the reference makes this exactly 1 there, so the reference time
  // comes back unrounded. With the tests' worked settings, 45 °C gives 0.967, and 4 / (0.967 ×
  // 1.847) is 2.24 minutes.
  const double active =
      EnzymeActive(celsius, settings.DenatureC, settings.DenatureWidthC) /
      EnzymeActive(settings.ReferenceC, settings.DenatureC, settings.DenatureWidthC);
  return settings.ReferenceMinutes / (active * ArrheniusFactor(settings, celsius));
}

double StarchSpotted(double minutes, std::int64_t interval_seconds) {
  // The setting is whole seconds; the interval in minutes is not.
  const double interval = static_cast<double>(interval_seconds) / 60;
  // At 30 s, 4.01 minutes is 8.02 intervals, so the ninth drop, at 4.5 minutes, is the answer.
  return std::ceil(minutes / interval - kSpotSlack) * interval;
}

Result<void> validate(const EnzymesLab& settings, const ObservationTable* table) {
  if (!between(settings.ReferenceC, 20, 60) || !between(settings.ReferenceMinutes, 0.5, 20) ||
      !between(settings.ActivationKJ, 20, 80)) {
    return Fail(Error(
        "an enzymes lab's reference_c must be 20 to 60 °C, its reference_minutes 0.5 to 20 and "
        "its activation_kj 20 to 80"));
  }
  if (!between(settings.DenatureC, 35, 80) || !between(settings.DenatureWidthC, 1, 10) ||
      !between(settings.RoomC, 15, 35)) {
    return Fail(Error(
        "an enzymes lab's denature_c must be 35 to 80 °C, its denature_width_c 1 to 10 °C and "
        "its room_c 15 to 35 °C"));
  }
  // The lower bound also keeps StarchSpotted from dividing by zero.
  if (settings.IntervalSeconds < 10 || settings.IntervalSeconds > 120 ||
      !between(settings.MaxMinutes, 5, 30)) {
    return Fail(
        Error("an enzymes lab spots a drop every 10 to 120 seconds and watches a run for 5 to 30 "
              "minutes"));
  }
  const std::array<std::int64_t, 2> columns = {settings.TemperatureColumn, settings.TimeColumn};
  // Must come before any use of *table, since a missing table fails here.
  if (auto r = labColumns("an enzymes lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("an enzymes lab's temperature and time columns hold numbers"));
  }

  std::vector<double> baths;
  for (std::size_t i = 0; i < table->Rows.size(); ++i) {
    const auto row = static_cast<std::int64_t>(i);
    const std::size_t r = i + 1;
    const auto celsius = givenNumber(*table, row, settings.TemperatureColumn);
    bool ok = celsius && between(*celsius, 5, 80);
    // ok is tested first so that an empty celsius is never dereferenced. Numbers are compared, not
    // text, so "40" and "40 °C" are one bath.
    for (double b : baths) ok = ok && b != *celsius;
    if (!ok) {
      return Fail(Errorf(
          "enzymes lab, table row %d: the bath temperature must be given, from 5 to 80 °C, each "
          "once",
          r));
    }
    baths.push_back(*celsius);
    const double m = StarchMinutes(settings, *celsius);
    // Held with the slack: a run that ends on the watched time is still seen.
    if (!noMore(m, settings.MaxMinutes)) {
      return Fail(Errorf(
          "enzymes lab, table row %d: the starch would take %.1f minutes to disappear at %g °C, "
          "longer than the %g minutes a run is watched",
          r, m, *celsius, settings.MaxMinutes));
    }
    if (!learnerEmpty(*table, row, settings.TimeColumn)) {
      return Fail(Errorf(
          "enzymes lab, table row %d: the time is the learner's reading, so its cell must be "
          "empty",
          r));
    }
    const double spotted = StarchSpotted(m, settings.IntervalSeconds);
    // The table is held to the time of the drop, not to m, because the drops are what the learner
    // reads.
    if (!expectedNumberAgrees(*table, row, settings.TimeColumn, spotted)) {
      return Fail(
          Errorf("enzymes lab, table row %d: the first drop to stay yellowish-brown comes at %.2f "
                 "minutes, which the table would mark wrong",
                 r, spotted));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
