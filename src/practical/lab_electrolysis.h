// The electrolysis bench's settings: the cell, the circuit that drives the
// current through it, the ammeter, and the settings of the cell in use (the
// gas tubes of the water cell, or the weighed copper electrodes).
#pragma once

#include <cstdint>
#include <string>

#include "practical/bound.h"

namespace velkora::practical {

struct ElectrolysisLab {
  std::string Cell{};           // "water" or "copper_sulphate"
  std::int64_t TimeColumn = 0;  // the table column (from 0) of the given times, in minutes
  double CurrentA = 0;          // the current the question says to pass
  double EMF = 0;               // the battery's e.m.f., V
  double Resistance = 0;        // the circuit with the rheostat at zero, Ω
  double RheostatMax = 0;       // Ω
  double AmmeterMax = 0;        // full scale, A
  double AmmeterDivision = 0;   // one small division, A
  // Water: the gas columns, the molar volume (dm³) and each tube's capacity (cm³).
  std::int64_t HydrogenColumn = 0;
  std::int64_t OxygenColumn = 0;
  double MolarVolumeDm3 = 0;
  double TubeCm3 = 0;
  // Copper: the mass columns, the electrodes' masses before and the film left
  // on an electrode weighed wet (g).
  std::int64_t CathodeColumn = 0;
  std::int64_t AnodeColumn = 0;
  double CathodeG = 0;
  double AnodeG = 0;
  double FilmG = 0;
  bool operator==(const ElectrolysisLab&) const = default;
};

VELKORA_BOUND(ElectrolysisLab)

}  // namespace velkora::practical
