// The converging lens bench's settings: the lens, where the cross-wire
// stands on the bench's rule, and the table columns of u and v.
#pragma once

#include <cstdint>

#include "practical/bound.h"

namespace velkora::practical {

struct LensLab {
  std::int64_t UColumn = 0;  // the given object distances, in cm
  std::int64_t VColumn = 0;  // the learner's image distances, in cm
  double FocalCm = 0;
  double ApertureCm = 0;  // the lens's diameter
  double ObjectCm = 0;    // the cross-wire's mark on the rule
  double BenchCm = 0;     // the rule's length
  bool operator==(const LensLab&) const = default;
};

VELKORA_BOUND(LensLab)

}  // namespace velkora::practical
