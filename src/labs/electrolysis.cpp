#include "labs/electrolysis.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"
#include "practical/tables.h"

namespace velkora::labs {

using namespace practical;

namespace {

// Two electrons a particle: 2 × 96500 C frees a mole of hydrogen or moves a
// mole of copper.
constexpr double kCoulombsPerMole = 193000;
constexpr double kCopperGPerMol = 63.5;

constexpr std::string_view kWater = "water";

// What the cell pushes back against the battery, once the validator has
// made sure the cell is one the bench has.
double backVolts(const ElectrolysisLab& s) {
  const auto& volts = tables().electrolyteVolts;
  const auto it = volts.find(s.Cell);
  return it != volts.end() ? it->second : 0;
}

// The voltage that drives the current, never below 0. A cell the bench does
// not have drives none (the bench functions may be called on their own).
double driving(const ElectrolysisLab& s) {
  if (!tables().electrolyteVolts.contains(s.Cell)) return 0;
  return std::max(0.0, s.EMF - backVolts(s));
}

double charge(const ElectrolysisLab& s, double minutes) {
  return 60 * minutes * s.CurrentA;
}

// One of a row's two readings: its column, the bench's value and the phrase
// that states it (its own placeholder takes the value).
struct Reading {
  std::int64_t column;
  double value;
  const char* phrase;
};

}  // namespace

double ElectrolysisCurrent(const ElectrolysisLab& s, double rheostat) {
  return driving(s) / (s.Resistance + rheostat);
}

double HydrogenCm3(const ElectrolysisLab& s, double minutes) {
  return charge(s, minutes) / kCoulombsPerMole * s.MolarVolumeDm3 * 1000;
}

double CopperDeposited(const ElectrolysisLab& s, double minutes) {
  return charge(s, minutes) / kCoulombsPerMole * kCopperGPerMol;
}

Result<void> validate(const ElectrolysisLab& s, const ObservationTable* table) {
  if (!tables().electrolyteVolts.contains(s.Cell)) {
    return Fail(Error("an electrolysis lab's cell is water or copper_sulphate"));
  }
  if (!between(s.CurrentA, 0.1, 2) || !between(s.EMF, 1.5, 24) || !between(s.Resistance, 0.5, 50) ||
      !between(s.RheostatMax, 1, 100)) {
    return Fail(
        Error("an electrolysis lab passes 0.1 to 2 A from a 1.5 to 24 V battery, through 0.5 to "
              "50 Ω and a 1 to 100 Ω rheostat"));
  }
  // The ends of the range are worked out: a current the question gives as
  // exactly an end may lie a float's width outside it (4 V less 1.7 V through
  // 2.5 Ω is 0.9199999999999999 A), so the ends get the slack.
  const double most = ElectrolysisCurrent(s, 0);
  const double least = ElectrolysisCurrent(s, s.RheostatMax);
  if (!noLess(s.CurrentA, least) || !noMore(s.CurrentA, most)) {
    return Fail(Errorf(
        "an electrolysis lab's rheostat gives %.2f to %.2f A (the cell pushes back %.1f V), so it "
        "cannot set %.2f A",
        least, most, backVolts(s), s.CurrentA));
  }
  if (!between(s.AmmeterMax, 0.5, 5) || !between(s.AmmeterDivision, 0.005, 0.5) ||
      !(s.AmmeterMax > s.AmmeterDivision)) {
    return Fail(
        Error("an electrolysis lab's ammeter reads 0.5 to 5 A, in divisions of 0.005 to 0.5 A"));
  }
  if (!noMore(most, s.AmmeterMax)) {
    return Fail(
        Error("an electrolysis lab's current with the rheostat at zero would go off the ammeter's "
              "scale"));
  }
  const bool water = s.Cell == kWater;
  if (water) {
    if (!between(s.MolarVolumeDm3, 22.4, 24.5) || !between(s.TubeCm3, 10, 100)) {
      return Fail(
          Error("an electrolysis lab of water needs its molar_volume_dm3 (22.4 to 24.5) and "
                "tube_cm3 (10 to 100)"));
    }
    if (s.CathodeG != 0 || s.AnodeG != 0 || s.FilmG != 0) {
      return Fail(Error(
          "an electrolysis lab of water weighs nothing: it has no cathode_g, anode_g or film_g"));
    }
  } else {
    if (!between(s.CathodeG, 1, 100) || !between(s.AnodeG, 1, 100) ||
        !between(s.FilmG, 0.01, 0.5)) {
      return Fail(
          Error("an electrolysis lab of copper(II) tetraoxosulphate(VI) needs its cathode_g and "
                "anode_g (1 to 100 g) and film_g (0.01 to 0.5 g)"));
    }
    if (s.MolarVolumeDm3 != 0 || s.TubeCm3 != 0) {
      return Fail(
          Error("an electrolysis lab with copper electrodes collects no gas: it has no "
                "molar_volume_dm3 or tube_cm3"));
    }
  }
  const std::array<std::int64_t, 3> columns =
      water ? std::array{s.TimeColumn, s.HydrogenColumn, s.OxygenColumn}
            : std::array{s.TimeColumn, s.CathodeColumn, s.AnodeColumn};
  if (auto r = labColumns("an electrolysis lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Errorf("%s hold numbers", water ? "an electrolysis lab's time and volume columns"
                                                : "an electrolysis lab's time and mass columns"));
  }

  double previous = -1;
  for (std::size_t i = 0; i < table->Rows.size(); ++i) {
    const auto row = static_cast<std::int64_t>(i);
    const std::size_t r = i + 1;
    const auto t = givenNumber(*table, row, s.TimeColumn);
    if (!t || !between(*t, 0, 120) || !(*t > previous)) {
      return Fail(Errorf(
          "electrolysis lab, table row %d: the time must be given, in minutes from 0 to 120, each "
          "later than the last",
          r));
    }
    previous = *t;
    if (!water && i == 0 && *t != 0) {
      return Fail(
          Error("electrolysis lab, table row 1: the electrodes are weighed before the current is "
                "passed, so the first time is 0"));
    }
    if (water && *t == 0) {
      return Fail(
          Error("electrolysis lab, table row 1: the tubes start full of the solution, so there is "
                "nothing to read at 0 minutes"));
    }
    std::array<Reading, 2> readings{};
    if (water) {
      const double hydrogen = HydrogenCm3(s, *t);
      if (!noMore(hydrogen, s.TubeCm3)) {
        return Fail(
            Errorf("electrolysis lab, table row %d: %.1f cm³ of hydrogen would overflow a %g cm³ "
                   "tube",
                   r, hydrogen, s.TubeCm3));
      }
      readings = {Reading{s.HydrogenColumn, hydrogen, "the cathode's tube holds %.2f cm³"},
                  Reading{s.OxygenColumn, 0.5 * hydrogen, "the anode's tube holds %.2f cm³"}};
    } else {
      const double moved = CopperDeposited(s, *t);
      if (!noMore(moved, s.AnodeG / 2)) {
        return Fail(
            Errorf("electrolysis lab, table row %d: the anode would lose %.2f g, more than half of "
                   "it",
                   r, moved));
      }
      readings = {Reading{s.CathodeColumn, s.CathodeG + moved, "the cathode weighs %.3f g"},
                  Reading{s.AnodeColumn, s.AnodeG - moved, "the anode weighs %.3f g"}};
    }
    for (const Reading& reading : readings) {
      if (!learnerEmpty(*table, row, reading.column)) {
        return Fail(Errorf(
            "electrolysis lab, table row %d: a reading is the learner's, so its cell must be empty",
            r));
      }
      if (!expectedNumberAgrees(*table, row, reading.column, reading.value)) {
        // The phrase is formatted on its own and pasted in as a text, never
        // used as a format itself.
        return Fail(Errorf("electrolysis lab, table row %d: %s, which the table would mark wrong",
                           r, Sprintf(reading.phrase, reading.value)));
      }
    }
  }
  return Ok();
}

}  // namespace velkora::labs
