/*
 * Works out where the pointer of a loaded spring stands for each row of a table, and rejects a lab
 * whose settings, masses or expected readings do not fit. Settings are checked before the table
 * and rows from the top, so the first fault found decides the message. One value is carried from
 * row to row: the largest mass so far, because an overloaded spring stays stretched under later,
 * lighter loads.
 */
#include "labs/hooke.h"

#include <algorithm>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr double kRuleEnd = 50;  // cm
constexpr double kWholeMasses = 1e-9;

}  // namespace

double HookeExtension(double k, double g, double limitN, double yieldCmPerN2, double massG,
                      double largestG) {
  // The mass on the hanger is folded in, so the load is right even if `largestG` leaves it out.
  const double largest = std::max(massG, largestG) / 1000 * g;
  // Grams become newtons, then metres, then cm: 200 g at g 10 and k 40 is 2 N, 0.05 m, 5 cm.
  const double x = massG / 1000 * g / k * 100;
  if (largest > limitN) {
    const double past = largest - limitN;
    return x + yieldCmPerN2 * (past * past);
  }
  return x;
}

Result<void> validate(const HookeLab& settings, const ObservationTable* table) {
  if (!between(settings.SpringConstant, 5, 200)) {
    return Fail(Error("a Hooke's law lab's force constant must be 5 to 200 N m⁻¹"));
  }
  if (!between(settings.G, 9.5, 10)) {
    return Fail(Error("a Hooke's law lab's g must be 9.5 to 10 m s⁻²"));
  }
  if (!between(settings.ZeroCm, 0, 30)) {
    return Fail(Error("a Hooke's law lab's pointer must start between 0 and 30 cm on the rule"));
  }
  if (!between(settings.LimitN, 0.5, 20) || !between(settings.YieldCmPerN2, 0.1, 10)) {
    return Fail(
        Error("a Hooke's law lab's elastic limit must be 0.5 to 20 N, and its yield 0.1 to 10 cm "
              "per N²"));
  }
  if (settings.StepG < 10 || settings.StepG > 100) {
    return Fail(Error("a Hooke's law lab's slotted masses must be 10 to 100 g each"));
  }
  const std::int64_t columns[] = {settings.MassColumn, settings.ReadingColumn};
  // A null table is refused here, which is what allows the dereferences below.
  if (auto r = labColumns("a Hooke's law lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a Hooke's law lab's mass and reading columns hold numbers"));
  }
  const auto step = static_cast<double>(settings.StepG);
  double largest = 0;
  for (std::size_t r = 0; r < table->Rows.size(); ++r) {
    const auto row = static_cast<std::int64_t>(r);
    const std::size_t n = r + 1;
    const auto mass = givenNumber(*table, row, settings.MassColumn);
    // A bare hanger, 0 g, passes; 75 g in steps of 50 gives 1.5 and fails.
    if (!mass || *mass < 0 || !nearWhole(*mass / step, kWholeMasses)) {
      return Fail(Errorf(
          "Hooke's law lab, table row %d: the mass must be given, as a whole number of %d g masses",
          n, settings.StepG));
    }
    const bool last = r + 1 == table->Rows.size();
    // `largest` still covers only the earlier rows here. Equal masses pass, so a load may be read
    // twice.
    if (largest > *mass && !(*mass == 0 && last)) {
      return Fail(Errorf(
          "Hooke's law lab, table row %d: the masses must be in the order they are hung, smallest "
          "first; only a last row may return to 0",
          n));
    }
    // A final 0 leaves this unchanged, so the unloaded row still shows the permanent stretch.
    largest = std::max(largest, *mass);
    const double pointer =
        settings.ZeroCm + HookeExtension(settings.SpringConstant, settings.G, settings.LimitN,
                                         settings.YieldCmPerN2, *mass, largest);
    // A pointer worked out to land on the rule's end may come out a hair past
    // it in floats; the end itself is on the rule.
    if (!noMore(pointer, kRuleEnd)) {
      return Fail(Errorf(
          "Hooke's law lab, table row %d: the pointer would be at %.1f cm, off the end of the "
          "half-metre rule",
          n, pointer));
    }
    if (!learnerEmpty(*table, row, settings.ReadingColumn)) {
      return Fail(Errorf(
          "Hooke's law lab, table row %d: the pointer reading is the learner's, so its cell must "
          "be empty",
          n));
    }
    if (!expectedNumberAgrees(*table, row, settings.ReadingColumn, pointer)) {
      return Fail(Errorf(
          "Hooke's law lab, table row %d: the pointer reads %.2f cm, which the table would mark "
          "wrong",
          n, pointer));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
