// The Hooke's law bench's settings: the spring, where its pointer starts on
// the half-metre rule, its elastic limit and permanent stretch beyond it, the
// slotted masses, and the table columns of the masses and the readings.
#pragma once

#include <cstdint>

#include "practical/bound.h"

namespace velkora::practical {

struct HookeLab {
  std::int64_t MassColumn = 0;     // given masses, in g
  std::int64_t ReadingColumn = 0;  // the pointer reading, in cm
  double SpringConstant = 0;       // N m⁻¹
  double G = 0;                    // m s⁻²
  double ZeroCm = 0;
  double LimitN = 0;
  double YieldCmPerN2 = 0;
  std::int64_t StepG = 0;  // one slotted mass
  bool operator==(const HookeLab&) const = default;
};

VELKORA_BOUND(HookeLab)

}  // namespace velkora::practical
