#include "labs/photosynthesis.h"

#include <array>
#include <cmath>
#include <set>
#include <utility>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr double kFullLight = 10000;  // the light at 1 cm
constexpr double kLeastRate = 2;      // bubbles a minute a learner can count
constexpr double kMostRate = 90;

}  // namespace

double LightAt(double cm) {
  return kFullLight / (cm * cm);
}

double PhotosynthesisRate(double light, double slope, double max_rate, double warming) {
  // The smaller root of 0.95 r² − (αI + P′) r + αI P′ = 0, in this order.
  const double top = max_rate * std::pow(2.0, warming / 10);
  const double e = slope * light + top;
  return (e - std::sqrt(e * e - (light * (3.8 * slope)) * top)) / 1.9;
}

Result<void> validate(const PhotosynthesisLab& settings, const ObservationTable* table) {
  if (!between(settings.Slope, 0.1, 5) || !between(settings.MaxRate, 5, 80) ||
      !between(settings.ExtraMaxRate, 5, 120) || !(settings.ExtraMaxRate > settings.MaxRate)) {
    return Fail(Error(
        "a photosynthesis lab's slope must be 0.1 to 5, its max_rate 5 to 80 bubbles a minute, "
        "and its extra_max_rate higher than max_rate, at most 120"));
  }
  if (!between(settings.RoomLight, 0, 20) || !between(settings.RoomC, 15, 35) ||
      !between(settings.WarmingC, 0, 15)) {
    return Fail(Error(
        "a photosynthesis lab's room_light must be 0 to 20, room_c 15 to 35 °C and warming_c 0 "
        "to 15 °C"));
  }
  const std::array<std::int64_t, 2> columns = {settings.DistanceColumn, settings.CountColumn};
  if (auto r = labColumns("a photosynthesis lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a photosynthesis lab's distance and count columns hold numbers"));
  }
  if (settings.Rows.size() != table->Rows.size()) {
    return Fail(Errorf(
        "a photosynthesis lab has a row for each row of the table: it has %d, the table has %d "
        "rows",
        settings.Rows.size(), table->Rows.size()));
  }

  std::set<std::pair<double, bool>> done;
  for (std::size_t i = 0; i < settings.Rows.size(); ++i) {
    const bool extra = settings.Rows[i].ExtraHydrogencarbonate;
    const auto row = static_cast<std::int64_t>(i);
    const std::size_t r = i + 1;
    const auto cm = givenNumber(*table, row, settings.DistanceColumn);
    if (!cm || !between(*cm, 5, 100)) {
      return Fail(Errorf(
          "photosynthesis lab, table row %d: the distance must be given, from 5 to 100 cm", r));
    }
    if (i > 0 && settings.Rows[i - 1].ExtraHydrogencarbonate && !extra) {
      return Fail(Errorf(
          "photosynthesis lab, table row %d: once the extra sodium hydrogencarbonate is in, it "
          "stays in for every row after",
          r));
    }
    if (!done.emplace(*cm, extra).second) {
      return Fail(Errorf("photosynthesis lab, table row %d repeats a distance", r));
    }
    const double rate = PhotosynthesisRate(LightAt(*cm), settings.Slope,
                                           extra ? settings.ExtraMaxRate : settings.MaxRate, 0);
    // Held with the slack: a rate worked out on either end is still countable.
    if (!noLess(rate, kLeastRate) || !noMore(rate, kMostRate)) {
      return Fail(Errorf(
          "photosynthesis lab, table row %d: the shoot would give %.1f bubbles a minute; a row "
          "should be 2 to 90",
          r, rate));
    }
    if (!learnerEmpty(*table, row, settings.CountColumn)) {
      return Fail(Errorf(
          "photosynthesis lab, table row %d: the count is the learner's, so its cell must be "
          "empty",
          r));
    }
    if (!expectedNumberAgrees(*table, row, settings.CountColumn, rate)) {
      return Fail(Errorf(
          "photosynthesis lab, table row %d: the shoot gives %.1f bubbles a minute, which the "
          "table would mark wrong",
          r, rate));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
