/*
 * Works out the mean count a Geiger–Müller bench would give under set conditions, and checks a
 * lab's settings, stored readings and table against it. The check stops at the first fault and
 * runs in an order its parts rely on: settings first, then the columns, the readings, the rows and
 * last the plausibility of each count. The row checks need the reading checks to have found one
 * background reading and one reading for each row. The mean count needs settings already in range,
 * since it divides by the half-life's decay constant and by a distance. Nothing is kept between
 * calls; everything is worked out from the lab passed in.
 */
#include "labs/gm_counter.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// In seconds. scalerTimes() hands out a view of this array, which stays valid because the array
// lives as long as the program.
constexpr std::array<double, 4> kScalerTimes = {10, 60, 100, 300};
constexpr double kLn2 = 0.6931471805599453;
constexpr double kStacked = 0.000001;  // how near a stack must come to a thickness
constexpr double kSameX = 0.000001;    // how near a reading lies to its row's x
constexpr double kRecordS = 5;         // time to record a count before the next starts
constexpr double kSpread = 4;          // Poisson standard deviations allowed

// Exact comparison is enough because the presets are whole numbers, which a double holds exactly.
bool preset(double s) {
  for (double t : kScalerTimes) {
    if (s == t) return true;
  }
  return false;
}

// Every mode but "half_life" counts as absorption here, so validate() has to refuse unknown modes
// before anything calls this.
bool halfLife(const GMCounterLab& lab) {
  return lab.Mode == "half_life";
}

// Each mode must leave the other's settings at zero or empty, so a lab cannot carry values that
// its calculation would ignore.
Result<void> modeSettings(const GMCounterLab& lab) {
  if (halfLife(lab)) {
    // The lower limit also keeps Lambda() from dividing by zero.
    if (!between(lab.HalfLifeS, 20, 600)) {
      return Fail(Error("a half-life lab's source must have a half-life of 20 to 600 s"));
    }
    if (!lab.Absorbers.empty() || lab.MuAlPerMm != 0 || lab.MuPaperPerMm != 0 ||
        lab.MuLeadPerMm != 0) {
      return Fail(Error("a half-life lab has no absorbers"));
    }
    return Ok();
  }
  if (lab.HalfLifeS != 0) {
    return Fail(Error("an absorption lab's source is steady: it has no half_life_s"));
  }
  // Aluminium alone has a lower limit above 0: it is the material the table rows vary, so it has
  // to absorb something. Paper and lead may have a coefficient of 0.
  if (!between(lab.MuAlPerMm, 0.2, 10) || !between(lab.MuPaperPerMm, 0, 10) ||
      !between(lab.MuLeadPerMm, 0, 50)) {
    return Fail(Error(
        "an absorption lab's absorption coefficients must be 0.2 to 10 per mm for aluminium, up "
        "to 10 for paper and 50 for lead"));
  }
  if (lab.Absorbers.empty()) return Fail(Error("an absorption lab needs its absorbers"));
  // Stacking tries every subset of a material's sheets, so the kit is bounded.
  if (lab.Absorbers.size() > kMostAbsorbers) {
    return Fail(Errorf("an absorption lab has at most %d absorbers", kMostAbsorbers));
  }
  for (const GMAbsorber& a : lab.Absorbers) {
    const bool material =
        a.Material == "paper" || a.Material == "aluminium" || a.Material == "lead";
    if (!material || !between(a.Mm, 0.05, 50) || a.Name.empty()) {
      return Fail(Error(
          "an absorption lab's absorbers are named sheets of paper, aluminium or lead, 0.05 to 50 "
          "mm thick"));
    }
  }
  return Ok();
}

// The reading must have its Step set; the caller makes sure of it. Here k already counts from 1,
// while the stored step counts from 0 and is raised by one for the message.
Result<void> gmStep(const Practical& p, const GMReading& reading, std::size_t k) {
  switch (checkStep(p, *reading.Step, std::nullopt, static_cast<double>(reading.Count))) {
    case StepFault::kMissing:
      return Fail(Errorf("GM counter lab, reading %d: there is no step %d", k, *reading.Step + 1));
    case StepFault::kNotNumber:
      return Fail(
          Errorf("GM counter lab, reading %d: its step must ask for the count as a number", k));
    case StepFault::kWrong:
      return Fail(
          Errorf("GM counter lab, reading %d: the scaler shows %d, which its step would mark wrong",
                 k, reading.Count));
    case StepFault::kNone:
      break;
  }
  return Ok();
}

// The reading's Row must be set and within the table. Checks that the reading was taken under the
// conditions the row states.
Result<void> rowReading(const GMCounterLab& lab, const ObservationTable& table,
                        const GMReading& reading) {
  const std::int64_t row = *reading.Row;
  const std::int64_t r = row + 1;
  const auto x = givenNumber(table, row, lab.XColumn);
  if (!x) {
    return Fail(Errorf("GM counter lab, table row %d: its time or thickness must be given", r));
  }
  // GMCorrected() scales the background to the lab's CountS, so a row counted for another time
  // would be corrected wrongly. Paper or lead would also go unseen, as the row gives only one
  // thickness.
  if (reading.Boxed || reading.Seconds != lab.CountS || reading.PaperMm != 0 ||
      reading.LeadMm != 0) {
    return Fail(Errorf(
        "GM counter lab, table row %d: a row's reading is the source counted for %g s, with only "
        "the row's aluminium",
        r, lab.CountS));
  }
  // The x column holds the start time in a half-life lab and the aluminium thickness in an
  // absorption lab.
  const double at = halfLife(lab) ? reading.StartS : reading.AlMm;
  // Written as a negated "within" so that a NaN, which fails every comparison, is refused as well.
  if (!(std::abs(*x - at) <= kSameX)) {
    return Fail(Errorf("GM counter lab, table row %d: its reading is not for the row's %g", r, *x));
  }
  return Ok();
}

// Checks each reading alone, then its place in a step or a row, and at the end that each row was
// filled once. A boxed reading is refused in a row by rowReading(), so the background can only
// belong to a step.
Result<void> validateReadings(const GMCounterLab& lab, const Practical& p,
                              const ObservationTable& table) {
  std::size_t boxed = 0;
  for (const GMReading& reading : lab.Readings) boxed += reading.Boxed ? 1 : 0;
  if (boxed != 1) {
    return Fail(Error("a GM counter lab needs one background reading, the source in its box"));
  }
  std::vector<std::int64_t> tally(table.Rows.size(), 0);
  for (std::size_t i = 0; i < lab.Readings.size(); ++i) {
    const GMReading& reading = lab.Readings[i];
    const std::size_t k = i + 1;
    // The two are equal when both are set or neither is, so this refuses both cases at once.
    if (reading.Row.has_value() == reading.Step.has_value()) {
      return Fail(
          Errorf("GM counter lab, reading %d: a reading goes in one table row or one step", k));
    }
    if (!preset(reading.Seconds)) {
      return Fail(Errorf(
          "GM counter lab, reading %d: it must count for one of the scaler's preset times, %v s", k,
          scalerTimes()));
    }
    // A scaler shows no negative count, yet one near a small mean would lie
    // inside the Poisson band.
    if (reading.Count < 0) {
      return Fail(Errorf("GM counter lab, reading %d: a count is never below 0", k));
    }
    if (reading.Boxed &&
        (reading.AlMm != 0 || reading.PaperMm != 0 || reading.LeadMm != 0 || reading.StartS != 0)) {
      return Fail(Errorf(
          "GM counter lab, reading %d: the background is counted with the source in its box and "
          "nothing else set",
          k));
    }
    if (halfLife(lab)) {
      if (reading.AlMm != 0 || reading.PaperMm != 0 || reading.LeadMm != 0) {
        return Fail(Errorf("GM counter lab, reading %d: a half-life lab has no absorbers", k));
      }
      // Before the layers separate the source's counts are not the decay's.
      if (!(reading.StartS >= 0)) {
        return Fail(Errorf(
            "GM counter lab, reading %d: a count starts once the layers have separated, so its "
            "start_s is not below 0",
            k));
      }
    } else if (reading.StartS != 0) {
      return Fail(Errorf(
          "GM counter lab, reading %d: an absorption lab's source is steady, so a reading has no "
          "start_s",
          k));
    }
    // In a half-life lab these are all 0 by now, and makeable() accepts 0 without looking at the
    // kit.
    if (!makeable(lab, "aluminium", reading.AlMm) || !makeable(lab, "paper", reading.PaperMm) ||
        !makeable(lab, "lead", reading.LeadMm)) {
      return Fail(
          Errorf("GM counter lab, reading %d: its absorbers cannot be stacked from the kit", k));
    }
    // A reading for a step has no row to match, so it skips the row checks and the tally.
    if (reading.Step) {
      if (auto r = gmStep(p, reading, k); !r) return r;
      continue;
    }
    const std::int64_t row = *reading.Row;
    // The sign is tested before the cast, since a negative row would turn into a huge unsigned
    // number.
    if (row < 0 || static_cast<std::size_t>(row) >= table.Rows.size()) {
      return Fail(Errorf("GM counter lab, reading %d: there is no table row %d", k, row + 1));
    }
    ++tally[static_cast<std::size_t>(row)];
    if (auto r = rowReading(lab, table, reading); !r) return r;
  }
  // Done after the loop because a row without a reading shows only once all readings are seen. A
  // tally of 0 is a missing reading, 2 a duplicate.
  for (std::size_t r = 0; r < tally.size(); ++r) {
    if (tally[r] != 1) {
      return Fail(Errorf("GM counter lab, table row %d: it needs one stored reading, not %d", r + 1,
                         tally[r]));
    }
  }
  return Ok();
}

// The stored reading of a table row; validateReadings has made sure there is
// exactly one.
const GMReading* rowCount(const GMCounterLab& lab, std::size_t row) {
  for (const GMReading& reading : lab.Readings) {
    if (reading.Row && *reading.Row == static_cast<std::int64_t>(row)) return &reading;
  }
  return nullptr;
}

Result<void> validateRows(const GMCounterLab& lab, const ObservationTable& table) {
  // Lets the first row pass the order test whatever its x.
  double previous = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < table.Rows.size(); ++i) {
    const auto row = static_cast<std::int64_t>(i);
    const std::size_t r = i + 1;
    const auto x = givenNumber(table, row, lab.XColumn);
    // In a half-life lab a count must be finished and written down before the next one starts:
    // with counts of 10 s, a start at 0 s allows the next from 15 s. In an absorption lab the
    // thickness only has to grow. A row without a given x is refused too.
    const bool ordered =
        x && (halfLife(lab) ? *x >= previous + lab.CountS + kRecordS : *x > previous);
    if (!ordered) {
      return Fail(Errorf(
          "GM counter lab, table row %d: the rows must go up in order, each count with time to "
          "record it before the next",
          r));
    }
    if (!learnerEmpty(table, row, lab.CountColumn) ||
        !learnerEmpty(table, row, lab.CorrectedColumn) || !learnerEmpty(table, row, lab.LnColumn)) {
      return Fail(Errorf(
          "GM counter lab, table row %d: the count and what is worked from it are the learner's, "
          "so their cells must be empty",
          r));
    }
    const GMReading* reading = rowCount(lab, i);
    if (reading == nullptr) {
      return Fail(
          Errorf("GM counter lab, table row %d: it needs one stored reading, not %d", r, 0));
    }
    const double n = static_cast<double>(reading->Count);
    // For example, a background of 30 in 60 s is 5 in a 10 s count, so a count of 25 is corrected
    // to 20 and ln C is about 2.996.
    const double c = GMCorrected(lab, n);
    // The logarithm below exists only for a corrected count above 0. In the same example, a count
    // of 5 is refused.
    if (!(c > 0)) {
      return Fail(
          Errorf("GM counter lab, table row %d: the count is no more than the background", r));
    }
    struct Worked {
      std::int64_t col;
      const char* name;
      double value;
    };
    // The unrounded values are compared with the table; the three decimals are only for the
    // message.
    const Worked worked[] = {{lab.CountColumn, "a count of", n},
                             {lab.CorrectedColumn, "a corrected count of", c},
                             {lab.LnColumn, "ln C =", std::log(c)}};
    for (const Worked& w : worked) {
      if (!expectedNumberAgrees(table, row, w.col, w.value)) {
        return Fail(Errorf(
            "GM counter lab, table row %d: the stored reading gives %s %.3f, which the table would "
            "mark wrong",
            r, w.name, w.value));
      }
    }
    previous = *x;
  }
  return Ok();
}

// Checks every reading, the background included, against the mean for its own conditions. A
// Poisson count with mean N has a standard deviation of √N.
Result<void> plausible(const GMCounterLab& lab) {
  for (std::size_t i = 0; i < lab.Readings.size(); ++i) {
    const GMReading& reading = lab.Readings[i];
    const double mu = GMExpected(lab, condition(lab, reading));
    const double off = std::abs(static_cast<double>(reading.Count) - mu);
    // The extra 1 gives some room when the mean is small. A mean of 100 allows 59 to 141, and a
    // mean of 1 allows counts up to 6. A NaN mean is refused.
    if (!(off <= kSpread * std::sqrt(mu) + 1)) {
      return Fail(Errorf(
          "GM counter lab, reading %d: a count of %d is not a plausible Poisson count about a mean "
          "of %.1f (within %g√N)",
          i + 1, reading.Count, mu, kSpread));
    }
  }
  return Ok();
}

}  // namespace

std::span<const double> scalerTimes() {
  return kScalerTimes;
}

// The values are matched to GMCondition's fields by position. Most are doubles, so a changed order
// there would still compile and mix up times, distances and thicknesses.
GMCondition condition(const GMCounterLab& lab, const GMReading& reading) {
  return GMCondition{reading.Boxed, reading.StartS,  reading.Seconds, lab.DistanceCm,
                     reading.AlMm,  reading.PaperMm, reading.LeadMm};
}

// Needs a half-life other than 0, which only a half-life lab has; GMExpected() calls it for that
// mode alone.
double Lambda(const GMCounterLab& lab) {
  return kLn2 / lab.HalfLifeS;
}

double GMExpected(const GMCounterLab& lab, const GMCondition& c) {
  // The rate is per minute and the time in seconds: 30 a minute over 10 s gives 5.
  const double b = lab.BackgroundPerMin / 60 * c.Seconds;
  if (c.Boxed) return b;
  // This is 1 at the lab's stated distance, so RatePerS is the rate there. With a stated 3 cm and
  // a hidden 1 cm, a tube moved to 1 cm gives 4 / 2 = 2, and so four times the counts.
  const double spread = (lab.DistanceCm + lab.HiddenCm) / (lab.HiddenCm + c.DistanceCm);
  const double g = spread * spread;
  double source = 0;
  if (halfLife(lab)) {
    const double lambda = Lambda(lab);
    // The source decays during the count, so the rate is integrated over the counting time rather
    // than taken at its start. With a half-life of 60 s and 100 counts a second at time 0, a 60 s
    // count started at 60 s gives about 2164, not 50 × 60 = 3000.
    source =
        std::exp(-lambda * c.StartS) * lab.RatePerS * (1 - std::exp(-lambda * c.Seconds)) / lambda;
  } else {
    // Layers multiply their transmissions, so their exponents add. For example, 2 mm of aluminium
    // at 0.5 per mm lets through e^-1, about 37%.
    source = c.Seconds * lab.RatePerS *
             std::exp(-(c.LeadMm * lab.MuLeadPerMm +
                        (c.PaperMm * lab.MuPaperPerMm + c.AlMm * lab.MuAlPerMm)));
  }
  // The distance factor applies to the source alone; the background does not depend on where the
  // tube stands.
  return source * g + b;
}

GMBackground background(const GMCounterLab& lab) {
  for (const GMReading& reading : lab.Readings) {
    if (reading.Boxed) return GMBackground{static_cast<double>(reading.Count), reading.Seconds};
  }
  // The default of 1 s keeps GMCorrected() from dividing by zero, and its 0 counts leave the count
  // as it was.
  return GMBackground{};
}

// Scales the background from its own counting time to the lab's, so the background may be counted
// for longer than the rows are.
double GMCorrected(const GMCounterLab& lab, double count) {
  const GMBackground bg = background(lab);
  return count - bg.Count * lab.CountS / bg.Seconds;
}

bool makeable(const GMCounterLab& lab, std::string_view material, double mm) {
  if (mm == 0) return true;
  std::vector<double> sheets;
  for (const GMAbsorber& a : lab.Absorbers) {
    if (a.Material == material) sheets.push_back(a.Mm);
  }
  // Keeps the search below to at most 255 subsets and the shift well inside 32 bits, even for a
  // lab that has not been validated.
  if (sheets.size() > kMostAbsorbers) return false;
  const std::uint32_t subsets = 1U << sheets.size();
  // Each mask stands for one choice of sheets, with bit j for sheet j. With sheets of 0.5, 1 and 2
  // mm, mask 5 takes the first and third and makes 2.5 mm. It starts at 1 because the empty stack
  // is the 0 handled above.
  for (std::uint32_t mask = 1; mask < subsets; ++mask) {
    double sum = 0;
    for (std::size_t j = 0; j < sheets.size(); ++j) {
      if (mask & (1U << j)) sum += sheets[j];
    }
    // Decimal thicknesses are not exact in binary, so 0.1 + 0.2 does not equal 0.3; the tolerance
    // absorbs that.
    if (std::abs(sum - mm) <= kStacked) return true;
  }
  return false;
}

Result<void> validate(const GMCounterLab& lab, const Practical& p, const ObservationTable* table) {
  if (lab.Mode != "half_life" && lab.Mode != "absorption") {
    return Fail(Error("a GM counter lab's mode must be half_life or absorption"));
  }
  // With the distance at least 1 cm and the hidden distance not below 0, the divisor in
  // GMExpected() cannot reach zero for a stored reading.
  if (!between(lab.DistanceCm, 1, 10) || !between(lab.HiddenCm, 0, 3) ||
      !between(lab.StartCm, 0.5, 10)) {
    return Fail(Errorf(
        "a GM counter lab's tube must stand 1 to %g cm from the source, start %g to %g cm from it, "
        "with a hidden distance of 0 to 3 cm",
        10.0, 0.5, 10.0));
  }
  if (!between(lab.BackgroundPerMin, 5, 120) || !between(lab.RatePerS, 1, 500)) {
    return Fail(Error(
        "a GM counter lab's background must be 5 to 120 counts a minute and its source 1 to 500 "
        "counts a second"));
  }
  if (!preset(lab.CountS)) {
    return Fail(
        Errorf("a GM counter lab's counting time must be one of the scaler's preset times, %v s",
               scalerTimes()));
  }
  if (auto r = modeSettings(lab); !r) return r;
  const std::int64_t columns[] = {lab.XColumn, lab.CountColumn, lab.CorrectedColumn, lab.LnColumn};
  // Has to come before the table is dereferenced below, since the pointer may be null.
  if (auto r = labColumns("a GM counter lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a GM counter lab's columns hold numbers"));
  }
  if (auto r = validateReadings(lab, p, *table); !r) return r;
  if (auto r = validateRows(lab, *table); !r) return r;
  return plausible(lab);
}

}  // namespace velkora::labs
