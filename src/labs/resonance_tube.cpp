/*
 * Models a resonance tube and checks a lab's settings, table and steps against that model. The
 * sound speed comes from the room temperature and the end correction from the diameter; both are
 * worked out once and used for the table's first resonances and for the optional second one.
 * Settings are checked first, then the columns, the rows, the temperature step and the second
 * fork, and the first fault is returned. The later stages rely on the ranges fixed by the earlier
 * ones.
 */
#include "labs/resonance_tube.h"

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr double kRule = 100;    // cm, the upright metre rule
constexpr double kShortest = 3;  // cm, the shortest air column
constexpr double kBelowTop = 5;  // cm of tube that stays above the longest column
// A resonance needs 1 cm of room either side of it to be found: from 4 cm to
// 6 cm short of the tube's length.
constexpr double kLowestReach = 4;
// This is kBelowTop plus 1 cm, as kLowestReach is kShortest plus 1 cm; change each pair together.
constexpr double kShortOfTube = 6;
constexpr double kNarrowest = 0.5;  // cm, the sharpest resonance a learner can find
constexpr double kLowestHz = 100;
constexpr double kHighestHz = 1000;
constexpr std::string_view kDegreesC = "°C";

}  // namespace

// A linear fit in °C: 331 + 0.6 × 20 = 343 m s⁻¹.
double SoundSpeed(double roomC) {
  return 331 + 0.6 * roomC;
}

double EndCorrection(double diameterCm) {
  return 0.3 * diameterCm;
}

// v / f is the wavelength in metres, and the 100 makes it centimetres. The end correction is taken
// off because the vibrating air reaches a little beyond the open end. With v = 343, f = 512 and e
// = 0.75, one quarter gives 16.75 − 0.75 = 16.0 cm and three give 50.24 − 0.75 = 49.5 cm. f must
// not be zero.
double ResonanceLength(double v, double f, double e, int quarters) {
  return quarters * 100 * v / (4 * f) - e;
}

// A quarter wavelength divided by q, so higher forks and higher quality factors both give sharper
// resonances.
double ResonanceWidth(double v, double f, double q) {
  return 100 * v / (4 * f * q);
}

double longest(const ResonanceLab& settings) {
  return settings.TubeCm - kBelowTop;
}

// An unset step is treated as kMissing, so it shares its message with a missing step found by
// checkStep. kWrong leaves the switch for the message below, which quotes the thermometer.
Result<void> temperatureStep(const ResonanceLab& settings, const Practical& p) {
  const StepFault fault = settings.TemperatureStep
                              ? checkStep(p, *settings.TemperatureStep, kDegreesC, settings.RoomC)
                              : StepFault::kMissing;
  switch (fault) {
    case StepFault::kNone:
      return Ok();
    case StepFault::kMissing:
      return Fail(
          Error("a resonance tube lab's temperature_step must name the step that asks for the room "
                "temperature"));
    case StepFault::kNotNumber:
      return Fail(Error("a resonance tube lab's temperature step must ask for a number in °C"));
    case StepFault::kWrong:
      break;
  }
  return Fail(Errorf(
      "the thermometer on this resonance tube bench shows %.1f °C, which its step would mark wrong",
      settings.RoomC));
}

Result<void> secondStep(const ResonanceLab& settings, const Practical& p, double v, double e) {
  // Zero means the lab has no second fork, and a step for one is then an error. This must come
  // before the range check, which would refuse 0, and before the division by the frequency.
  if (settings.SecondHz == 0) {
    if (settings.SecondStep) {
      return Fail(Error("a resonance tube lab's second_step needs second_hz, the fork it is for"));
    }
    return Ok();
  }
  if (!between(settings.SecondHz, kLowestHz, kHighestHz)) {
    return Fail(Error("a resonance tube lab's second_hz must be a fork of 100 to 1000 Hz"));
  }
  const double second = ResonanceLength(v, settings.SecondHz, e, 3);
  // Only the upper end needs a test. Within the validator's limits the shortest case is 15 °C,
  // 1000 Hz and a 6 cm tube: 25.5 − 1.8 = 23.7 cm, well above kLowestReach.
  if (second > settings.TubeCm - kShortOfTube) {
    return Fail(
        Errorf("the %g Hz fork's second resonance is at %.1f cm, beyond the reach of a %g cm tube",
               settings.SecondHz, second, settings.TubeCm));
  }
  const StepFault fault =
      settings.SecondStep ? checkStep(p, *settings.SecondStep, "cm", second) : StepFault::kMissing;
  switch (fault) {
    case StepFault::kNone:
      return Ok();
    case StepFault::kMissing:
      return Fail(
          Error("a resonance tube lab's second_step must name the step that asks for the second "
                "resonance"));
    case StepFault::kNotNumber:
      return Fail(
          Error("a resonance tube lab's second resonance step must ask for a number in cm"));
    case StepFault::kWrong:
      break;
  }
  return Fail(Errorf(
      "the %g Hz fork's second resonance is at %.2f cm on this bench, which its step would mark "
      "wrong",
      settings.SecondHz, second));
}

Result<void> validate(const ResonanceLab& settings, const Practical& p,
                      const ObservationTable* table) {
  if (!between(settings.RoomC, 15, 40)) {
    return Fail(Error("a resonance tube lab's room must be 15 to 40 °C"));
  }
  if (!between(settings.DiameterCm, 1.5, 6) || !between(settings.TubeCm, 30, 120)) {
    return Fail(
        Error("a resonance tube lab's tube must be 1.5 to 6 cm across and 30 to 120 cm long"));
  }
  if (!between(settings.WaterMarkCm, 2, 30) || !between(settings.RimCm, 0.5, 2.5)) {
    return Fail(Error(
        "a resonance tube lab's water must stand at the 2 to 30 cm mark of the rule, the jar's rim "
        "0.5 to 2.5 cm above it"));
  }
  if (!between(settings.Q, 10, 100) || !between(settings.FadeS, 2, 20)) {
    return Fail(Error(
        "a resonance tube lab's quality factor must be 10 to 100, and its forks fade over 2 to 20 "
        "s"));
  }
  // The tube's top end is not counted, only the longest air column above the water: a 100 cm tube
  // with water at the 10 cm mark gives 95 + 10 = 105, past the rule.
  const double top = longest(settings) + settings.WaterMarkCm;
  if (top > kRule) {
    return Fail(Errorf(
        "a resonance tube lab's tube would stand up to the %.1f cm mark, beyond the metre rule",
        top));
  }
  const std::int64_t columns[] = {settings.FColumn, settings.LColumn};
  // Must pass before the table is dereferenced below.
  if (auto r = labColumns("a resonance tube lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a resonance tube lab's frequency and length columns hold numbers"));
  }
  const double v = SoundSpeed(settings.RoomC);
  const double e = EndCorrection(settings.DiameterCm);
  for (std::size_t r = 0; r < table->Rows.size(); ++r) {
    const auto row = static_cast<std::int64_t>(r);
    const std::size_t n = r + 1;
    const auto f = givenNumber(*table, row, settings.FColumn);
    // An empty or unreadable cell is refused along with a frequency out of range, and the lower
    // limit keeps zero out of the divisions that follow.
    if (!f || !between(*f, kLowestHz, kHighestHz)) {
      return Fail(Errorf(
          "resonance tube lab, table row %d: the fork's frequency must be given, 100 to 1000 Hz",
          n));
    }
    // The message shows the range the tube reaches; the check keeps the room
    // either side inside it.
    const double first = ResonanceLength(v, *f, e, 1);
    // For a 60 cm tube the check allows 4 to 54 cm while the message prints 3 to 55, so a
    // resonance at 54.5 cm is refused although it lies in the printed range.
    if (first < kLowestReach || first > settings.TubeCm - kShortOfTube) {
      return Fail(Errorf(
          "resonance tube lab, table row %d: the first resonance is at %.1f cm, which the tube "
          "cannot reach with room either side (%g to %g cm)",
          n, first, kShortest, longest(settings)));
    }
    const double width = ResonanceWidth(v, *f, settings.Q);
    // At 20 °C with a Q of 50, a 343 Hz fork is exactly 0.5 cm wide and passes; 512 Hz gives 0.33
    // cm and is refused.
    if (width < kNarrowest) {
      return Fail(Errorf(
          "resonance tube lab, table row %d: the resonance is only %.2f cm wide, too sharp to find "
          "a millimetre at a time",
          n, width));
    }
    if (!learnerEmpty(*table, row, settings.LColumn)) {
      return Fail(
          Errorf("resonance tube lab, table row %d: the length of the air column is the learner's "
                 "reading, so its cell must be empty",
                 n));
    }
    // The unrounded length is compared, and the two decimals are only for the message.
    if (!expectedNumberAgrees(*table, row, settings.LColumn, first)) {
      return Fail(Errorf(
          "resonance tube lab, table row %d: the bench resonates at %.2f cm, which the table would "
          "mark wrong",
          n, first));
    }
  }
  if (auto r = temperatureStep(settings, p); !r) return r;
  // Passes on the same v and e that the rows used, so that both resonances come from one model of
  // the room and tube.
  return secondStep(settings, p, v, e);
}

}  // namespace velkora::labs
