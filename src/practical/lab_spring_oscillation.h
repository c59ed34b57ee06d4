// The loaded spring bench's settings: the spring (its constant, its own mass,
// its elastic limit and how it softens past it), where the pointer starts,
// the hanger and slotted masses, and the table columns of the loads and the
// timed readings.
#pragma once

#include <cstdint>
#include <string>

#include "practical/bound.h"

namespace velkora::practical {

struct SpringLab {
  std::int64_t MassColumn = 0;
  std::string MassUnit{};  // "g" or "kg"
  std::int64_t TimeColumn = 0;
  std::int64_t Oscillations = 0;
  double SpringConstant = 0;  // N m⁻¹
  double SpringMassG = 0;
  double G = 0;  // m s⁻²
  double ZeroCm = 0;
  double LimitN = 0;
  double SoftenPerN = 0;
  std::int64_t HangerG = 0;
  std::int64_t StepG = 0;
  bool operator==(const SpringLab&) const = default;
};

VELKORA_BOUND(SpringLab)

}  // namespace velkora::practical
