/*
 * Computes a pendulum's period and checks that a lab's settings agree with the authored table. The
 * check first settles the unit, limits and columns, then takes the rows in order: each length is
 * converted to metres, turned into a time for the set number of oscillations and compared with the
 * expected time. It returns the first failure it meets, and the row loop depends on the earlier
 * checks.
 */
#include "labs/pendulum.h"

#include <cmath>
#include <numbers>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// These limits apply after conversion, so a table in cm may hold 5 to 200.
constexpr double kShortest = 0.05;  // m
constexpr double kLongest = 2;      // m

}  // namespace

// Any unit other than "cm" is taken as metres; validate admits only "cm" and "m" before it calls
// this.
double metres(const PendulumLab& settings, double length) {
  return settings.LengthUnit == "cm" ? length / 100 : length;
}

// For 1 m, 9.81 and 5° the small-angle period of 2.00607 s is multiplied by about 1.00048, giving
// 2.00702 s.
double PendulumPeriod(double length, double g, double amplitudeDeg) {
  const double theta = std::numbers::pi * amplitudeDeg / 180;
  const double theta2 = theta * theta;
  return 2 * std::numbers::pi * std::sqrt(length / g) *
         (1 + theta2 / 16 + 11 * (theta2 * theta2) / 3072);
}

Result<void> validate(const PendulumLab& settings, const ObservationTable* table) {
  if (settings.LengthUnit != "cm" && settings.LengthUnit != "m") {
    return Fail(Error("a pendulum lab's lengths are in cm or m"));
  }
  if (settings.Oscillations < 5 || settings.Oscillations > 50) {
    return Fail(Error("a pendulum lab times 5 to 50 oscillations"));
  }
  if (!between(settings.G, 1, 30)) {
    return Fail(Error("a pendulum lab's g must be 1 to 30 m s⁻²"));
  }
  if (!between(settings.AmplitudeDeg, 2, 15)) {
    return Fail(Error(
        "a pendulum lab's amplitude must be 2 to 15 degrees: beyond that it is no longer a simple "
        "pendulum"));
  }
  // Must come before the column checks, which dereference the table.
  if (table == nullptr || table->Rows.empty()) {
    return Fail(Error(
        "a pendulum lab needs the practical's table: its lengths are set from it and its times "
        "recorded in it"));
  }
  const std::int64_t columns[] = {settings.LengthColumn, settings.TimeColumn};
  if (column(*table, settings.LengthColumn) == nullptr ||
      column(*table, settings.TimeColumn) == nullptr ||
      settings.LengthColumn == settings.TimeColumn) {
    return Fail(Errorf(
        "a pendulum lab's length and time columns must be two different columns of the table (0 "
        "to %d)",
        static_cast<std::int64_t>(table->Columns.size()) - 1));
  }
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a pendulum lab's length and time columns hold numbers"));
  }
  for (std::size_t r = 0; r < table->Rows.size(); ++r) {
    const auto row = static_cast<std::int64_t>(r);
    const std::size_t n = r + 1;
    const auto given = givenNumber(*table, row, settings.LengthColumn);
    // The 0 is never used as a length: without a given number the next test fails first.
    const double length = given ? metres(settings, *given) : 0;
    if (!given || !between(length, kShortest, kLongest)) {
      return Fail(Errorf("pendulum lab, table row %d: the length must be given, from %g to %g m", n,
                         kShortest, kLongest));
    }
    if (!learnerEmpty(*table, row, settings.TimeColumn)) {
      return Fail(Errorf(
          "pendulum lab, table row %d: the time is the learner's reading, so its cell must be "
          "empty",
          n));
    }
    // Compared unrounded, while the message prints two decimals, so under a very small tolerance
    // 40.1404 s is refused against 40.14 and reported as 40.14 s.
    const double time = static_cast<double>(settings.Oscillations) *
                        PendulumPeriod(length, settings.G, settings.AmplitudeDeg);
    if (!expectedNumberAgrees(*table, row, settings.TimeColumn, time)) {
      return Fail(Errorf(
          "pendulum lab, table row %d: the bench gives %.2f s for %d oscillations, which the table "
          "would mark wrong",
          n, time, settings.Oscillations));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
