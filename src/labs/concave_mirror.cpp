/*
 * Computes where a concave mirror forms an image and refuses a bench whose rows could not be
 * carried out or would be marked wrongly. Validation goes from the settings to the table's columns
 * and then row by row, stopping at the first failure. A row's u gives v, and v feeds the checks on
 * the eye, the search pin's stand, the head's sway and the expected value. Later checks lean on
 * earlier ones, so their order matters.
 */
#include "labs/concave_mirror.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "base/format.h"
#include "labs/kit.h"
#include "labs/lens.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// Below 1.1 f the image is no real one in front of the mirror.
constexpr double kNearest = 1.1;
// The eye cannot focus on a pin or image nearer to it than this.
constexpr double kNearPoint = 25;
// Nearer than this to the object pin the image is the pin's own; from here
// to the search pin's width the search pin's stand would meet the object's.
constexpr double kOnObject = 0.05;
constexpr double kStandWidth = 2.5;
// The sway that testing for no parallax needs.
constexpr double kSway = 2;

}  // namespace

double MirrorImage(double u, double f) {
  return LensImage(u, f);
}

double MirrorSwayLimit(double eye, double v, double diameter) {
  // Needs v above 0, which validate has made sure of before it calls this. With the eye at 100, v
  // = 60 and a 4 cm mirror it gives 40 × 2 ÷ 60 = 1.33 cm.
  return (eye - v) * (0.5 * diameter) / v;
}

Result<void> validate(const MirrorLab& s, const ObservationTable* table) {
  if (!between(s.FocalCm, 8, 25)) {
    return Fail(Error("a concave mirror lab's focal length must be 8 to 25 cm"));
  }
  if (!between(s.ApertureCm, 4, 12)) {
    return Fail(Error("a concave mirror lab's mirror must be 4 to 12 cm across"));
  }
  if (!between(s.PoleCm, 0, 20) || !between(s.BenchCm, 100, 200) || !finite(s.EyeCm) ||
      !(s.EyeCm >= s.PoleCm + 50) || !(s.EyeCm <= s.BenchCm)) {
    return Fail(
        Error("a concave mirror lab's pole stands at 0 to 20 cm on a rule 100 to 200 cm long, and "
              "the eye at least 50 cm from it on the rule"));
  }
  const std::array<std::int64_t, 2> columns = {s.UColumn, s.VColumn};
  // A null table is refused here, so this must stay ahead of the first use of *table.
  if (auto r = labColumns("a concave mirror lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a concave mirror lab's u and v columns hold numbers"));
  }
  const double f = s.FocalCm;
  const double nearest = kNearest * f;
  // The settings are places on the rule, u and v distances from the pole: an eye at 60 with the
  // pole at 10 is 50 cm away.
  const double eye = s.EyeCm - s.PoleCm;
  for (std::size_t i = 0; i < table->Rows.size(); ++i) {
    const auto r = static_cast<std::int64_t>(i);
    const std::optional<double> u = givenNumber(*table, r, s.UColumn);
    if (!u || !noLess(*u, nearest)) {
      return Fail(Errorf(
          "concave mirror lab, table row %d: u must be given and at least 1.1 f (%.1f cm), or the "
          "image is not a real one in front of the mirror",
          r + 1, nearest));
    }
    // u is beyond f by now, so v is positive; it is largest at u = 1.1 f, where it reaches 11 f.
    const double v = MirrorImage(*u, f);
    const double farther = std::max(*u, v);
    if (!noMore(farther, eye - kNearPoint)) {
      return Fail(Errorf(
          "concave mirror lab, table row %d: a pin or the image would be %.1f cm from the pole, "
          "too near the eye to be seen sharply",
          r + 1, farther));
    }
    const double fromObject = std::abs(v - *u);
    // At u = 2 f the image falls on O and the gap of 0 passes. For f = 10, u = 21 gives v = 19.09,
    // and the gap of 1.91 is refused.
    if (fromObject >= kOnObject && fromObject < kStandWidth) {
      return Fail(Errorf(
          "concave mirror lab, table row %d: the image falls %.2f cm from O, where the search "
          "pin's stand cannot go",
          r + 1, fromObject));
    }
    if (!noLess(MirrorSwayLimit(eye, v, s.ApertureCm), kSway)) {
      return Fail(Errorf(
          "concave mirror lab, table row %d: the image slides off the mirror before the head has "
          "moved %g cm, so no parallax cannot be tested",
          r + 1, kSway));
    }
    if (!learnerEmpty(*table, r, s.VColumn)) {
      return Fail(Errorf(
          "concave mirror lab, table row %d: the image distance is the learner's reading, so its "
          "cell must be empty",
          r + 1));
    }
    if (!expectedNumberAgrees(*table, r, s.VColumn, v)) {
      return Fail(Errorf(
          "concave mirror lab, table row %d: the image forms %.2f cm from the pole, which the "
          "table would mark wrong",
          r + 1, v));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
