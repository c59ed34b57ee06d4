/*
 * Works out what an Ohm's law bench would show and checks the authored settings and table against
 * it. validate first limits each setting, then makes sure both meters can show the largest current
 * and p.d., and last goes through the table rows. The rows depend on the earlier steps: the
 * currents at the two ends of the rheostat bound what a row may ask for, and the wire's resistance
 * turns that current into the expected voltmeter reading.
 */
#include "labs/ohm.h"

#include <cmath>
#include <cstdint>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// The quotient of a scale by its division strays a little from a whole
// number through the float division.
constexpr double kFewestDivisions = 9.999999999;
constexpr double kMostDivisions = 100.000000001;
// How far a count of divisions may stray from a whole number and still be taken as whole.
constexpr double kWhole = 0.000001;

constexpr const char* kName = "an Ohm's law lab";

}  // namespace

double OhmCurrent(const OhmLab& lab, double rheostat) {
  // All three resistances are in series. The wire is at least 0.5 Ω in a validated lab, so the
  // divisor can't reach zero even with the rheostat at 0.
  return lab.EMF / (rheostat + (lab.InternalResistance + lab.Resistance));
}

bool meterDivisions(double fullScale, double division) {
  const double n = fullScale / division;
  // A division of 0 gives an infinite quotient, which fails the upper limit, and NaN fails every
  // comparison, so neither needs its own test.
  return n >= kFewestDivisions && n <= kMostDivisions && std::abs(n - std::round(n)) < kWhole;
}

Result<void> validate(const OhmLab& lab, const ObservationTable* table) {
  if (!between(lab.EMF, 1, 12)) return Fail(Error("an Ohm's law lab's e.m.f. must be 1 to 12 V"));
  if (!between(lab.InternalResistance, 0, 10)) {
    return Fail(Error("an Ohm's law lab's internal resistance must be 0 to 10 Ω"));
  }
  if (!between(lab.Resistance, 0.5, 100)) {
    return Fail(Error("an Ohm's law lab's wire must have a resistance of 0.5 to 100 Ω"));
  }
  if (!between(lab.RheostatMax, 1, 200)) {
    return Fail(Error("an Ohm's law lab's rheostat must be 1 to 200 Ω"));
  }
  // The separate ranges aren't enough: 0.3 A and 0.001 A are each allowed, but together they make
  // 300 divisions.
  if (!between(lab.AmmeterMax, 0.1, 10) || !between(lab.AmmeterDivision, 0.001, 1) ||
      !meterDivisions(lab.AmmeterMax, lab.AmmeterDivision)) {
    return Fail(Error(
        "an Ohm's law lab's ammeter needs a full-scale reading of 0.1 to 10 A in 10 to 100 equal "
        "divisions"));
  }
  if (!between(lab.VoltmeterMax, 0.5, 30) || !between(lab.VoltmeterDivision, 0.01, 1) ||
      !meterDivisions(lab.VoltmeterMax, lab.VoltmeterDivision)) {
    return Fail(Error(
        "an Ohm's law lab's voltmeter needs a full-scale reading of 0.5 to 30 V in 10 to 100 equal "
        "divisions"));
  }
  const std::int64_t columns[] = {lab.CurrentColumn, lab.VoltageColumn};
  // The table must be known to exist before it is dereferenced below.
  if (auto r = labColumns(kName, table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("an Ohm's law lab's current and p.d. columns hold numbers"));
  }

  // Current falls as the rheostat's resistance rises, so its two ends give the largest and
  // smallest currents.
  const double most = OhmCurrent(lab, 0);
  const double least = OhmCurrent(lab, lab.RheostatMax);
  // The wire's p.d. is proportional to the current, so checking the largest current covers both
  // meters at every setting. A reading exactly at full scale is allowed.
  if (!noMore(most, lab.AmmeterMax) || !noMore(lab.Resistance * most, lab.VoltmeterMax)) {
    return Fail(Errorf(
        "Ohm's law lab: with the rheostat at zero the current is %.2f A and the p.d. %.2f V, which "
        "is off a meter's scale",
        most, lab.Resistance * most));
  }

  for (std::size_t r = 0; r < table->Rows.size(); ++r) {
    const auto row = static_cast<std::int64_t>(r);
    const std::size_t number = r + 1;
    // An empty cell or a word yields no number and is refused like a current out of range.
    const auto current = givenNumber(*table, row, lab.CurrentColumn);
    if (!current || !noLess(*current, least) || !noMore(*current, most)) {
      return Fail(Errorf(
          "Ohm's law lab, table row %d: the current must be given, and one the rheostat can set "
          "(%.2f to %.2f A)",
          number, least, most));
    }
    if (!learnerEmpty(*table, row, lab.VoltageColumn)) {
      return Fail(Errorf(
          "Ohm's law lab, table row %d: the p.d. is the learner's reading, so its cell must be "
          "empty",
          number));
    }
    // The voltmeter is across the wire alone, so 0.5 A through 5 Ω should read 2.5 V.
    const double volts = lab.Resistance * *current;
    if (!expectedNumberAgrees(*table, row, lab.VoltageColumn, volts)) {
      return Fail(Errorf(
          "Ohm's law lab, table row %d: the voltmeter reads %.2f V at %g A, which the table would "
          "mark wrong",
          number, volts, *current));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
