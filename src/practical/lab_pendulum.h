// The pendulum bench's settings: which table columns hold the given lengths
// and the timed readings, how many oscillations are timed, the local g and
// the angle the bob is released from.
#pragma once

#include <cstdint>
#include <string>

#include "practical/bound.h"

namespace velkora::practical {

struct PendulumLab {
  std::int64_t LengthColumn = 0;
  std::string LengthUnit{};  // "cm" or "m"
  std::int64_t TimeColumn = 0;
  std::int64_t Oscillations = 0;
  double G = 0;             // m s⁻²
  double AmplitudeDeg = 0;  // degrees
  bool operator==(const PendulumLab&) const = default;
};

VELKORA_BOUND(PendulumLab)

}  // namespace velkora::practical
