// The Ohm's law bench's settings: the battery, the wire under test, the
// rheostat and the two meters, and the table columns the currents are given
// in and the voltmeter's readings recorded in.
#pragma once

#include <cstdint>

#include "practical/bound.h"

namespace velkora::practical {

struct OhmLab {
  std::int64_t CurrentColumn = 0;  // the currents to set, in A (given)
  std::int64_t VoltageColumn = 0;  // the voltmeter's readings, in V (the learner's)
  double EMF = 0;                  // V
  double InternalResistance = 0;   // Ω
  double Resistance = 0;           // the wire under test, Ω
  double RheostatMax = 0;          // Ω
  double AmmeterMax = 0;           // A, full scale
  double AmmeterDivision = 0;      // A
  double VoltmeterMax = 0;         // V, full scale
  double VoltmeterDivision = 0;    // V
  bool operator==(const OhmLab&) const = default;
};

VELKORA_BOUND(OhmLab)

}  // namespace velkora::practical
