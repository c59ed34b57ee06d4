/*
 * Works out where a light ray goes in a 60° prism or a semicircular block, and uses those figures
 * to check a lab's settings against its results table. The PrismLab overload of validate checks
 * the refractive index and the shape, then hands over to the overload for that shape. That one
 * checks the size and the columns, then goes down the rows, comparing the table's expected answers
 * with the computed angles through prismHeld. The first problem found is returned and ends the
 * check. The geometry functions do not check their arguments, so the range checks have to come
 * before them.
 */
#include "labs/prism.h"

#include <array>
#include <cmath>
#include <string>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// Both radian forms stay as the web client's bench works them, so that the
// two agree to the last bit: π × i ÷ 180 in the refraction at a face, and
// one factor k elsewhere.
constexpr double kPi = 3.141592653589793;
constexpr double kDegree = 0.017453292519943295;
// The prism's angle at A.
constexpr double kApex = 60;
// Nearer along the face than this a ray cannot be marked with pins.
constexpr double kSteepest = 85;
// The semicircular block's rays must leave more than 10° clear of the face.
constexpr double kSteepestInAir = 80;
constexpr double kGrazing = 90;
// A ray must leave AC clear of its ends, as a fraction of the face from A.
constexpr double kClearOfA = 0.1;
constexpr double kClearOfC = 0.9;

}  // namespace

// Snell's law, sin r = sin i ÷ n. With n at least 1 the quotient stays within asin's range; 40° at
// index 1.5 gives asin(0.4285), about 25.37°.
double RefractionAngle(double n, double i) {
  return std::asin(std::sin(kPi * i / 180) / n) * 180 / kPi;
}

double LateralDisplacement(double n, double t, double i) {
  // The path inside the block is t ÷ cos r long and leans from the original line by in − r, which
  // gives the sideways shift.
  const double in = kPi * i / 180;
  const double r = std::asin(std::sin(in) / n);
  return t * std::sin(in - r) / std::cos(r);
}

// The two angles inside the glass add up to the apex angle, so r2 follows from r1. At n = 1.5 and
// i = 40, r1 is 25.37, r2 is 34.63 and s is 0.852, giving 58.47°; at i = 27, s is 1.011 and there
// is no ray.
std::optional<double> PrismEmergence(double n, double i) {
  const double r1 = RefractionAngle(n, i);
  const double r2 = kApex - r1;
  const double s = std::sin(kDegree * r2) * n;
  if (s >= 1) return std::nullopt;
  return std::asin(s) / kDegree;
}

double PrismExitAlong(double n, double i) {
  // Worked for a prism of side 1 with its 60° angles' sines and cosines
  // written out, as the web client's bench has them.
  const double r1 = RefractionAngle(n, i);
  // How far the ray dips below a line parallel to the base. The quotient times cos a is its run
  // along the base from the middle of AB; taking off 0.25 measures from A, and doubling scales the
  // half side that AC spans to 0 to 1. At r1 = 30 this gives (0.5 − 0.25) × 2 = 0.5.
  const double a = kDegree * (30 - r1);
  return (-0.4330127018922193 / (0.5 * std::sin(a) - 0.8660254037844386 * std::cos(a)) *
              std::cos(a) -
          0.25) *
         2;
}

std::optional<double> AirAngle(double n, double g) {
  const double s = std::sin(kDegree * g) * n;
  // Here s = 1 still gives 90°, while PrismEmergence turns the same value away.
  if (s > 1) return std::nullopt;
  return std::asin(s) / kDegree;
}

// The glass angle at which n × sin g reaches 1. For n between 0 and 1 the argument would pass 1
// and asin would return NaN.
double CriticalAngle(double n) {
  return std::asin(1 / n) / kDegree;
}

Result<void> prismColumns(std::string_view name, const ObservationTable* table,
                          std::span<const std::int64_t> columns) {
  // This has to come first: it refuses a missing table and columns outside it, and the next check
  // dereferences the table.
  if (auto r = labColumns(name, table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Errorf("%s's angle columns hold numbers", name));
  }
  return Ok();
}

Result<void> prismHeld(const ObservationTable& table, std::int64_t r, std::int64_t c,
                       std::string_view pattern, double v) {
  if (expectedNumberAgrees(table, r, c, v)) return Ok();
  // The ending holds no percent sign, so it adds no placeholder to those of the pattern.
  const std::string sentence = std::string(pattern) + ", which the table would mark wrong";
  return Fail(Errorf(sentence, r + 1, v));
}

Result<void> validate(const PrismLab& s, const ObservationTable* table) {
  if (!between(s.RefractiveIndex, 1.3, 1.9)) {
    return Fail(Error("a prism lab's refractive index must be 1.3 to 1.9"));
  }
  if (s.Shape == "triangle") {
    // This also guards the dereference of Triangle below.
    if (!s.Triangle || s.Semicircle) {
      return Fail(Error("a triangular prism lab carries its triangle settings and no others"));
    }
    return validate(*s.Triangle, table, s.RefractiveIndex);
  }
  if (s.Shape == "semicircle") {
    if (!s.Semicircle || s.Triangle) {
      return Fail(Error("a semicircular block lab carries its semicircle settings and no others"));
    }
    return validate(*s.Semicircle, table, s.RefractiveIndex);
  }
  return Fail(Error("a prism lab's shape must be triangle or semicircle"));
}

Result<void> validate(const PrismTriangleLab& s, const ObservationTable* table, double n) {
  if (!between(s.SideCm, 4, 8)) {
    return Fail(Error("a prism lab's faces must be 4 to 8 cm long"));
  }
  const std::array<std::int64_t, 3> columns = {s.IncidenceColumn, s.EmergenceColumn,
                                               s.DeviationColumn};
  if (auto r = prismColumns("a prism lab", table, columns); !r) return r;
  for (std::size_t j = 0; j < table->Rows.size(); ++j) {
    const auto r = static_cast<std::int64_t>(j);
    const std::optional<double> i = givenNumber(*table, r, s.IncidenceColumn);
    // An empty cell or a word yields no number and shares the message of an angle out of range.
    if (!i || !between(*i, 20, 80)) {
      return Fail(Errorf(
          "prism lab, table row %d: the angle of incidence must be given, from 20° to 80°", r + 1));
    }
    const std::optional<double> e = PrismEmergence(n, *i);
    // At index 1.5, 28° emerges at 87.49° and is refused, while 29° emerges at 80.72° and passes.
    if (!e || *e > kSteepest) {
      return Fail(Errorf(
          "prism lab, table row %d: at %g° the ray leaves face AC too close along it to be marked "
          "with pins, or not at all",
          r + 1, *i));
    }
    const double x = PrismExitAlong(n, *i);
    if (x < kClearOfA || x > kClearOfC) {
      return Fail(Errorf(
          "prism lab, table row %d: at %g° the ray does not leave by face AC clear of its ends",
          r + 1, *i));
    }
    if (!learnerEmpty(*table, r, s.EmergenceColumn) ||
        !learnerEmpty(*table, r, s.DeviationColumn)) {
      return Fail(Errorf(
          "prism lab, table row %d: the angles measured from the pins are the learner's, so their "
          "cells must be empty",
          r + 1));
    }
    if (auto h = prismHeld(*table, r, s.EmergenceColumn,
                           "prism lab, table row %d: the angle of emergence is %.1f°", *e);
        !h) {
      return h;
    }
    // The deviation is the turn at both faces together: 40° in and 58.47° out give 40 + 58.47 − 60
    // = 38.47°.
    if (auto h = prismHeld(*table, r, s.DeviationColumn,
                           "prism lab, table row %d: the deviation is %.1f°", *i + *e - kApex);
        !h) {
      return h;
    }
  }
  return Ok();
}

Result<void> validate(const PrismBlockLab& s, const ObservationTable* table, double n) {
  if (!between(s.RadiusCm, 3, 7)) {
    return Fail(Error("a semicircular block's radius must be 3 to 7 cm"));
  }
  const std::array<std::int64_t, 2> columns = {s.GlassColumn, s.AirColumn};
  if (auto r = prismColumns("a semicircular block lab", table, columns); !r) return r;
  for (std::size_t j = 0; j < table->Rows.size(); ++j) {
    const auto r = static_cast<std::int64_t>(j);
    // Which cell is filled decides the kind of row: glass alone is an ordinary ray, air alone is
    // the critical angle's row, and both or neither is refused.
    const bool glassGiven = !learnerEmpty(*table, r, s.GlassColumn);
    const bool airGiven = !learnerEmpty(*table, r, s.AirColumn);
    if (glassGiven && !airGiven) {
      const std::optional<double> g = givenNumber(*table, r, s.GlassColumn);
      if (!g || !(*g > 0)) {
        return Fail(Errorf(
            "semicircular block lab, table row %d: the angle in the glass must be a number of "
            "degrees",
            r + 1));
      }
      // Past 90 the sine turns back and would pass a ray no bench can show.
      if (*g >= kGrazing) {
        // 150° has the same sine as 30°, so at index 1.5 AirAngle would answer 48.59° for either.
        return Fail(
            Errorf("semicircular block lab, table row %d: the angle in the glass is taken from the "
                   "normal, so it must be below 90°",
                   r + 1));
      }
      const std::optional<double> a = AirAngle(n, *g);
      // At index 1.5, 41° leaves at 79.77° and passes; 41.8° leaves at 88.85° and does not.
      if (!a || *a > kSteepestInAir) {
        return Fail(Errorf(
            "semicircular block lab, table row %d: at %g° in the glass the ray leaves within 10° "
            "of the face, or not at all; only the critical angle's row asks for that",
            r + 1, *g));
      }
      if (auto h =
              prismHeld(*table, r, s.AirColumn,
                        "semicircular block lab, table row %d: the angle in the air is %.1f°", *a);
          !h) {
        return h;
      }
    } else if (!glassGiven && airGiven) {
      const std::optional<double> air = givenNumber(*table, r, s.AirColumn);
      if (!air || *air != kGrazing) {
        return Fail(Errorf(
            "semicircular block lab, table row %d: the critical angle's row gives the angle in the "
            "air as 90",
            r + 1));
      }
      // The answer depends on n alone, so several such rows in one table share it: 41.81° at index
      // 1.5.
      if (auto h = prismHeld(*table, r, s.GlassColumn,
                             "semicircular block lab, table row %d: the critical angle is %.1f°",
                             CriticalAngle(n));
          !h) {
        return h;
      }
    } else {
      return Fail(Errorf(
          "semicircular block lab, table row %d: give either the angle in the glass (the angle in "
          "the air is the learner's) or 90 in the air (the critical angle is the learner's)",
          r + 1));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
