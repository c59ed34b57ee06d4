/*
 * Works out what a balance shows for a strip at a given minute, and checks a lab's settings and
 * strips against the authored table. The check goes from settings to columns to rows and returns
 * at its first failure, so later steps can rely on what earlier ones established. Each row's start
 * and end masses go through the same rounding function as a reading, so the table is compared with
 * what the balance shows, not with the raw strip masses.
 */
#include "labs/osmosis.h"

#include <array>
#include <cmath>

#include "base/format.h"
#include "base/utf8.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// Counts characters, not bytes. The message in validate spells out 40, so the two change together.
constexpr std::size_t kSolute = 40;

// An already filled cell is reported before a disagreeing expected number, so a cell with both
// faults gives the first message.
Result<void> checkReading(const ObservationTable& table, std::size_t row, std::int64_t col,
                          double reading) {
  const auto index = static_cast<std::int64_t>(row);
  const std::size_t r = row + 1;
  if (!learnerEmpty(table, index, col)) {
    return Fail(Errorf(
        "osmosis lab, table row %d: a mass is the learner's reading, so its cell must be empty",
        r));
  }
  if (!expectedNumberAgrees(table, index, col, reading)) {
    return Fail(Errorf(
        "osmosis lab, table row %d: the balance reads %.2f g, which the table would mark wrong", r,
        reading));
  }
  return Ok();
}

}  // namespace

double OsmosisMass(std::int64_t elapsed, std::int64_t total, bool blotted, double initial_g,
                   double final_g, double surface_g) {
  // In floating point: between whole minutes 15 / 30 would be 0.
  const double fraction =
      elapsed < total ? static_cast<double>(elapsed) / static_cast<double>(total) : 1.0;
  // For 2.34 g going to 2.00 g, 15 of 30 minutes gives a fraction of 0.5 and 2.17 g; unblotted
  // with 0.1 g on the surface, 2.27 g.
  double mass = initial_g + fraction * (final_g - initial_g);
  if (elapsed > 0 && !blotted) mass += surface_g;
  // Rounding comes last, so strip and surface solution are rounded as one mass.
  return std::round(mass * 100) / 100;
}

Result<void> validate(const OsmosisLab& settings, const ObservationTable* table) {
  const std::size_t chars = utf8::Count(settings.Solute);
  if (chars < 1 || chars > kSolute) {
    return Fail(Error("an osmosis lab names its solute, in at most 40 characters"));
  }
  if (settings.Minutes < 10 || settings.Minutes > 180) {
    return Fail(Error("an osmosis lab leaves its strips for 10 to 180 minutes"));
  }
  if (!between(settings.SurfaceG, 0.02, 0.5)) {
    return Fail(Error(
        "an osmosis lab's surface_g (solution clinging to an unblotted strip) must be 0.02 to "
        "0.5 g"));
  }
  const std::array<std::int64_t, 3> columns = {settings.ConcentrationColumn, settings.InitialColumn,
                                               settings.FinalColumn};
  // Nothing in this function tests `table` for null: the dereferences below depend on labColumns
  // having passed.
  if (auto r = labColumns("an osmosis lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("an osmosis lab's concentration and mass columns hold numbers"));
  }
  // The loop uses one index for strips and rows, so the counts must match first.
  if (settings.Strips.size() != table->Rows.size()) {
    return Fail(Errorf(
        "an osmosis lab has a strip for each row of the table: it has %d, the table has %d rows",
        settings.Strips.size(), table->Rows.size()));
  }

  for (std::size_t i = 0; i < settings.Strips.size(); ++i) {
    const OsmosisStrip& strip = settings.Strips[i];
    const auto row = static_cast<std::int64_t>(i);
    const std::size_t r = i + 1;
    const auto concentration = givenNumber(*table, row, settings.ConcentrationColumn);
    // Written as a negated comparison so that NaN is refused too.
    if (!concentration || !(*concentration >= 0)) {
      return Fail(Errorf("osmosis lab, table row %d: the concentration must be given", r));
    }
    // 1.5 × 0.7 is 1.0499999999999998: the slack keeps the included ends included.
    if (!between(strip.InitialG, 0.5, 50) || !noLess(strip.FinalG, 0.5 * strip.InitialG) ||
        !noMore(strip.FinalG, 1.5 * strip.InitialG)) {
      return Fail(Errorf(
          "osmosis lab, strip %d: a strip weighs 0.5 to 50 g, and changes by no more than half "
          "its mass",
          r));
    }
    // Blotted, so surface_g stays out of both readings: minute 0 gives the initial mass and the
    // last minute the final one, each to 0.01 g.
    const double before =
        OsmosisMass(0, settings.Minutes, true, strip.InitialG, strip.FinalG, settings.SurfaceG);
    if (auto res = checkReading(*table, i, settings.InitialColumn, before); !res) return res;
    const double after = OsmosisMass(settings.Minutes, settings.Minutes, true, strip.InitialG,
                                     strip.FinalG, settings.SurfaceG);
    if (auto res = checkReading(*table, i, settings.FinalColumn, after); !res) return res;
  }
  return Ok();
}

}  // namespace velkora::labs
