/*
 * Works out where a converging lens forms its image and holds a practical's table against it. The
 * bench's own sizes are checked first, then the two columns, then the rows from the top, and the
 * first fault is returned. Within a row the given u yields v, v places the screen on the rule, and
 * that same v is what the expected entry must agree with.
 */
#include "labs/lens.h"

#include <array>
#include <cstdint>
#include <limits>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// Below 1.1 f the image lies too far along the bench to be caught.
constexpr double kNearest = 1.1;
// The screen's stand needs this much of the rule's end.
constexpr double kScreenStand = 2;

}  // namespace

double LensImage(double u, double f) {
  // Keeps u = f from dividing by zero. Otherwise u = 20 and f = 15 give 300 ÷ 5 = 60, and a u
  // below f gives a negative v.
  if (u == f) return std::numeric_limits<double>::infinity();
  return u * f / (u - f);
}

Result<void> validate(const LensLab& s, const ObservationTable* table) {
  if (!between(s.FocalCm, 5, 40)) {
    return Fail(Error("a lens lab's focal length must be 5 to 40 cm"));
  }
  if (!between(s.ApertureCm, 2, 6)) {
    return Fail(Error("a lens lab's lens must be 2 to 6 cm across"));
  }
  if (!between(s.ObjectCm, 0, 20) || !between(s.BenchCm, 100, 200)) {
    return Fail(Error("a lens lab's object stands at 0 to 20 cm on a rule 100 to 200 cm long"));
  }
  const std::array<std::int64_t, 2> columns = {s.UColumn, s.VColumn};
  // Has to come before the table is dereferenced, since this is where a null table is refused.
  if (auto r = labColumns("a lens lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a lens lab's u and v columns hold numbers"));
  }
  const double f = s.FocalCm;
  const double nearest = kNearest * f;
  for (std::size_t i = 0; i < table->Rows.size(); ++i) {
    const auto r = static_cast<std::int64_t>(i);
    const std::optional<double> u = givenNumber(*table, r, s.UColumn);
    // The slack matters at the limit: in doubles 1.1 × 12 comes out just above 13.2, yet a given
    // 13.2 must pass.
    if (!u || !noLess(*u, nearest)) {
      return Fail(Errorf(
          "lens lab, table row %d: u must be given and at least 1.1 f (%.1f cm), or no image can "
          "be caught on the screen",
          r + 1, nearest));
    }
    const double v = LensImage(*u, f);
    // The rule's reading at the screen: a cross-wire at 10 with u = 20 and v = 60 gives 90, within
    // the 98 allowed on a 100 cm bench.
    const double screen = s.ObjectCm + *u + v;
    if (!noMore(screen, s.BenchCm - kScreenStand)) {
      return Fail(Errorf(
          "lens lab, table row %d: the screen would have to stand at %.1f cm, off the end of the "
          "%g cm bench",
          r + 1, screen, s.BenchCm));
    }
    if (!learnerEmpty(*table, r, s.VColumn)) {
      return Fail(Errorf(
          "lens lab, table row %d: the image distance is the learner's reading, so its cell must "
          "be empty",
          r + 1));
    }
    if (!expectedNumberAgrees(*table, r, s.VColumn, v)) {
      return Fail(Errorf(
          "lens lab, table row %d: the image forms at %.2f cm, which the table would mark wrong",
          r + 1, v));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
