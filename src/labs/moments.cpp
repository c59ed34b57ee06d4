/*
 * Checks an authored moments lab against the physics of a balanced rule, so a table that would
 * mark a correct reading wrong is refused. validate takes the bench settings first, then the
 * table's shape, then the rows in order, and returns the first problem it meets. For each row,
 * load turns the named load into grams and MomentsBalance turns that into the mark where the rule
 * balances. That mark is compared with the answer the table expects.
 */
#include "labs/moments.h"

#include <cmath>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// The least distance between a load and the rule's centre of gravity; exactly this distance is
// allowed.
constexpr double kFromCentre = 10;  // cm

}  // namespace

double load(const MomentsLab& settings, const MomentsRow& row) {
  if (row.Load == "mass") return settings.MassG;
  if (row.Load == "unknown") return settings.UnknownG;
  return 0;
}

double MomentsBalance(double atCm, double massG, double centreCm, double ruleG) {
  // The general formula would also give centreCm here, but only to within rounding; returning
  // early keeps the value exact.
  if (massG == 0) return centreCm;
  return (atCm * massG + centreCm * ruleG) / (massG + ruleG);
}

Result<void> validate(const MomentsLab& settings, const ObservationTable* table) {
  if (!between(settings.RuleG, 50, 300)) {
    return Fail(Error("a moments lab's metre rule must have a mass of 50 to 300 g"));
  }
  if (!between(settings.CentreCm, 45, 55)) {
    return Fail(Error("a moments lab's rule must balance alone between the 45 and 55 cm marks"));
  }
  if (!between(settings.MassG, 10, 500)) {
    return Fail(Error("a moments lab's known mass must be 10 to 500 g"));
  }
  const std::int64_t columns[] = {settings.PivotColumn};
  // This has to come before numberColumns, which is handed *table and so needs a table that
  // exists.
  if (auto r = labColumns("a moments lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a moments lab's balance point column holds numbers"));
  }
  // The loop below uses one index for both lists, so their lengths must match first.
  if (settings.Rows.size() != table->Rows.size()) {
    return Fail(Errorf(
        "a moments lab says what hangs from the rule for each row of the table: it has %d, the "
        "table has %d rows",
        settings.Rows.size(), table->Rows.size()));
  }
  for (std::size_t r = 0; r < settings.Rows.size(); ++r) {
    const MomentsRow& arrangement = settings.Rows[r];
    const auto row = static_cast<std::int64_t>(r);
    const std::size_t n = r + 1;
    const std::string& what = arrangement.Load;
    if (what != "none" && what != "mass" && what != "unknown") {
      return Fail(Errorf("moments lab, table row %d: the load is none, mass or unknown", n));
    }
    if (what == "none") {
      if (arrangement.AtCm != 0) {
        return Fail(Errorf(
            "moments lab, table row %d: the rule alone has no load, so no position for one", n));
      }
    } else {
      // The unknown's mass matters only if a row hangs it, so a lab without such a row may leave
      // it at 0.
      if (what == "unknown" && !between(settings.UnknownG, 10, 500)) {
        return Fail(
            Error("a moments lab that hangs the unknown object needs its unknown_g, 10 to 500 g"));
      }
      // A mark worked out to be exactly 10 cm away may come out a hair short
      // of it in floats; 10 cm itself is allowed.
      if (!between(arrangement.AtCm, 2, 98) ||
          !noLess(std::abs(arrangement.AtCm - settings.CentreCm), kFromCentre)) {
        return Fail(Errorf(
            "moments lab, table row %d: the load hangs from a mark between 2 and 98 cm, at least "
            "10 cm from the rule's centre of gravity",
            n));
      }
    }
    // Two rows repeat only if both load and mark are equal, so the mass and the unknown may share
    // a mark.
    for (std::size_t e = 0; e < r; ++e) {
      const MomentsRow& earlier = settings.Rows[e];
      if (earlier.Load == arrangement.Load && earlier.AtCm == arrangement.AtCm) {
        return Fail(Errorf("moments lab, table row %d repeats an arrangement", n));
      }
    }
    if (!learnerEmpty(*table, row, settings.PivotColumn)) {
      return Fail(Errorf(
          "moments lab, table row %d: the balance point is the learner's reading, so its cell "
          "must be empty",
          n));
    }
    // With 50 g at 20 cm on a 100 g rule centred at 50 cm, this is (1000 + 5000) / 150 = 40 cm.
    const double balance = MomentsBalance(arrangement.AtCm, load(settings, arrangement),
                                          settings.CentreCm, settings.RuleG);
    if (!expectedNumberAgrees(*table, row, settings.PivotColumn, balance)) {
      return Fail(Errorf(
          "moments lab, table row %d: the rule balances at %.2f cm, which the table would mark "
          "wrong",
          n, balance));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
