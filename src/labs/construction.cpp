/*
 * Checks an authored construction sheet against the size and instruments the learner will have.
 * The settings are judged first: the sides, the protractor mode, the point names and the list of
 * calculated steps. The practical's steps follow, and the first failure found is the one returned.
 * A step listed as calculated is exempt from the limits of the ruler and protractor, while every
 * other answered number step in cm or ° must keep to them. At least one such step has to remain,
 * or the sheet is refused.
 */
#include "labs/construction.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr std::int64_t kSmallest = 10;
constexpr std::int64_t kLargest = 30;
constexpr std::size_t kLabels = 12;
constexpr std::size_t kLabel = 2;
// Written as an escape to fix the code point. The look-alike masculine ordinal º is another
// character, so a step using it as its unit does not match.
constexpr std::string_view kDegrees = "\u00B0";
// What the ruler and the protractor read to, a hair's breadth allowed for
// tolerances authored as 0.1 and 1.
constexpr double kRuler = 0.1;
constexpr double kRulerTolerance = 0.099999999;
constexpr double kProtractor = 1;
constexpr double kProtractorTolerance = 0.999999999;
constexpr double kStraightAngle = 180;

// With two steps, 0 and 1 are inside while 2 and -1 are not. The sign is settled before the cast
// to unsigned.
bool inside(std::int64_t i, std::size_t n) {
  return i >= 0 && static_cast<std::uint64_t>(i) < n;
}

Result<void> validateCalculated(const ConstructionLab& settings, const Practical& p) {
  const auto& calculated = settings.Calculated;
  for (std::size_t i = 0; i < calculated.size(); ++i) {
    const std::int64_t index = calculated[i];
    bool ok = inside(index, p.Steps.size());
    // Compares with earlier entries only, so an entry never meets itself: {0, 0} fails at i = 1.
    for (std::size_t j = 0; ok && j < i; ++j) ok = calculated[j] != index;
    if (ok) {
      // Indexing is sound here because ok already proves the index is in range.
      const Step& s = p.Steps[static_cast<std::size_t>(index)];
      ok = s.Answer.has_value() && (s.Unit == "cm" || s.Unit == kDegrees);
    }
    if (!ok) {
      return Fail(
          Error("a construction lab's calculated steps are different checked steps of the "
                "practical, in cm or °"));
    }
  }
  return Ok();
}

bool isCalculated(const ConstructionLab& settings, std::size_t step) {
  for (std::int64_t c : settings.Calculated) {
    if (c == static_cast<std::int64_t>(step)) return true;
  }
  return false;
}

}  // namespace

Result<void> validate(const ConstructionLab& settings, const Practical& p) {
  if (settings.WidthCM < kSmallest || settings.WidthCM > kLargest ||
      settings.HeightCM < kSmallest || settings.HeightCM > kLargest) {
    return Fail(Errorf("a construction lab's sheet is %d to %d cm each way", kSmallest, kLargest));
  }
  // The match is exact, so "Measure" and an empty string are refused. The step checks below treat
  // "measure" and "draw" alike.
  if (settings.Protractor != "none" && settings.Protractor != "measure" &&
      settings.Protractor != "draw") {
    return Fail(Error("a construction lab's protractor is none, measure or draw"));
  }
  if (settings.Labels.size() > kLabels) {
    return Fail(Errorf("a construction lab offers at most %d names for points", kLabels));
  }
  for (std::size_t i = 0; i < settings.Labels.size(); ++i) {
    const std::string& label = settings.Labels[i];
    const std::size_t n = utf8::Count(label);
    bool ok = n >= 1 && n <= kLabel;
    for (std::size_t j = 0; ok && j < i; ++j) ok = settings.Labels[j] != label;
    if (!ok) {
      return Fail(Errorf(
          "a construction lab's point names are 1 or %d characters each and never repeat", kLabel));
    }
  }
  if (auto r = validateCalculated(settings, p); !r) return r;

  // Both sides are at most 30 here, so no overflow; hypot keeps it so anyway.
  const double diagonal =
      std::hypot(static_cast<double>(settings.WidthCM), static_cast<double>(settings.HeightCM));
  bool measured = false;
  for (std::size_t i = 0; i < p.Steps.size(); ++i) {
    const Step& s = p.Steps[i];
    // Passing over steps without an answer here is what allows the dereference below.
    if (s.Kind != "number" || !s.Answer || isCalculated(settings, i)) continue;
    const std::size_t number = i + 1;
    const double a = *s.Answer;
    if (s.Unit == "cm") {
      // The condition is negated as a whole so that NaN, which fails every comparison, is refused
      // too.
      if (!(a > 0 && a <= diagonal)) {
        return Fail(Errorf(
            "construction lab, step %d: a length of %g cm cannot be measured on a %d by %d cm "
            "sheet",
            number, a, settings.WidthCM, settings.HeightCM));
      }
      if (!(s.Tolerance >= kRulerTolerance)) {
        return Fail(Errorf(
            "construction lab, step %d: the ruler reads to %g cm, so the tolerance cannot be finer "
            "than that",
            number, kRuler));
      }
      measured = true;
    } else if (s.Unit == kDegrees) {
      if (settings.Protractor == "none") {
        return Fail(Errorf(
            "construction lab, step %d: an angle is measured with the protractor, which this "
            "sheet does not have",
            number));
      }
      if (!(a > 0 && a <= kStraightAngle)) {
        return Fail(
            Errorf("construction lab, step %d: the protractor reads angles up to 180°, not %g°",
                   number, a));
      }
      if (!(s.Tolerance >= kProtractorTolerance)) {
        return Fail(Errorf(
            "construction lab, step %d: the protractor reads to %g°, so the tolerance cannot be "
            "finer than that",
            number, kProtractor));
      }
      measured = true;
    }
  }
  // Steps in other units, such as mm, go through the loop without setting the flag, so they cannot
  // satisfy this.
  if (!measured) {
    return Fail(
        Error("a construction lab needs a checked step that is measured on the figure: a number "
              "step in cm or °"));
  }
  return Ok();
}

}  // namespace velkora::labs
