/*
 * Works out how long the cross takes to vanish in one run, and checks a rates lab's settings,
 * columns and runs against the practical's table. The validator takes the scalar settings first,
 * then the table's shape, then run i together with row i, and returns at the first failure with a
 * message for that fault. The time compared with the table comes from the same model function, so
 * a change to the formula also changes which tables pass. Nothing is stored between calls.
 */
#include "labs/rates.h"

#include <cmath>
#include <cstdint>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr double kZeroC = 273.15;  // K
constexpr double kGas = 8.314;     // J K⁻¹ mol⁻¹
// Every run is seen through the same depth of liquid.
constexpr double kSameTotal = 1e-9;

}  // namespace

double RateSeconds(double referenceSeconds, double roomC, double activationKJ, double thioCm3,
                   double waterCm3, double tempC) {
  const double run = tempC + kZeroC;
  const double room = roomC + kZeroC;
  // Total over thiosulphate volume is the dilution, so 25 + 25 cm³ at a 30 s reference gives 50 ×
  // 30 ÷ 25 = 60 s. The exponent is zero at room temperature and negative above it; the factor
  // 1000 turns kJ into the J that kGas uses. The thiosulphate volume must not be zero.
  return (waterCm3 + thioCm3) * referenceSeconds / thioCm3 *
         std::exp((1 / run - 1 / room) * (1000 * activationKJ / kGas));
}

Result<void> validate(const RatesLab& s, const ObservationTable* table) {
  if (!between(s.ReferenceSeconds, 5, 120)) {
    return Fail(Error("a rates of reaction lab's reference time must be 5 to 120 s"));
  }
  if (!between(s.RoomC, 15, 35)) {
    return Fail(Error("a rates of reaction lab's room temperature must be 15 to 35 °C"));
  }
  if (!between(s.ActivationKJ, 30, 80)) {
    return Fail(Error("a rates of reaction lab's activation energy must be 30 to 80 kJ mol⁻¹"));
  }
  if (!between(s.AcidCm3, 1, 20)) {
    return Fail(Error("a rates of reaction lab adds 1 to 20 cm³ of acid"));
  }
  const std::int64_t time = s.TimeColumn;
  // The table pointer is dereferenced from the next check on, so this must come first: it is what
  // turns a missing table into an error.
  if (auto r = labColumns("a rates of reaction lab", table, std::span(&time, 1)); !r) return r;
  if (!numberColumns(*table, std::span(&time, 1))) {
    return Fail(Error("a rates of reaction lab's time column holds numbers"));
  }
  // The loop uses one index for both runs and rows, so the counts must match before it starts.
  if (s.Runs.size() != table->Rows.size()) {
    return Fail(Errorf(
        "a rates of reaction lab has a run for each row of the table: it has %d, the table has %d "
        "rows",
        s.Runs.size(), table->Rows.size()));
  }
  for (std::size_t i = 0; i < s.Runs.size(); ++i) {
    const RateRun& run = s.Runs[i];
    const std::size_t n = i + 1;
    const auto row = static_cast<std::int64_t>(i);
    // At least 5 cm³ of thiosulphate also keeps the model's division away from zero.
    if (!between(run.ThioCm3, 5, 100) || !between(run.WaterCm3, 0, 95)) {
      return Fail(Errorf(
          "rates of reaction lab, run %d: 5 to 100 cm³ of thiosulphate and 0 to 95 cm³ of water",
          n));
    }
    const RateRun& first = s.Runs[0];
    // Compared within kSameTotal, because sums such as 49.9 + 0.1 and 49.8 + 0.2 may differ in
    // their last bits.
    if (std::abs((run.ThioCm3 + run.WaterCm3) - (first.ThioCm3 + first.WaterCm3)) > kSameTotal) {
      return Fail(Errorf(
          "rates of reaction lab, run %d: every run must have the same total volume, so the cross "
          "is seen through the same depth",
          n));
    }
    // Starting at room temperature means the Arrhenius factor can shorten a run but not lengthen
    // it.
    if (!between(run.TempC, s.RoomC, 80)) {
      return Fail(Errorf(
          "rates of reaction lab, run %d: the temperature must be from room temperature (%g °C) to "
          "80 °C",
          n, s.RoomC));
    }
    const double t = RateSeconds(s.ReferenceSeconds, s.RoomC, s.ActivationKJ, run.ThioCm3,
                                 run.WaterCm3, run.TempC);
    if (!noLess(t, 5) || !noMore(t, 300)) {
      return Fail(Errorf(
          "rates of reaction lab, run %d: the cross would take %.0f s; a run should take 5 to 300 "
          "s",
          n, t));
    }
    if (!learnerEmpty(*table, row, time)) {
      return Fail(Errorf(
          "rates of reaction lab, table row %d: the time is the learner's reading, so its cell "
          "must be empty",
          n));
    }
    // Uses the unrounded model time; the %.1f in the message is for display only.
    if (!expectedNumberAgrees(*table, row, time, t)) {
      return Fail(Errorf(
          "rates of reaction lab, table row %d: the cross disappears after %.1f s, which the table "
          "would mark wrong",
          n, t));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
