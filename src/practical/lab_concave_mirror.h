// The concave mirror (no parallax) bench's settings: the mirror, where its
// pole and the eye stand on the bench's rule, and the table columns of u and v.
#pragma once

#include <cstdint>

#include "practical/bound.h"

namespace velkora::practical {

struct MirrorLab {
  std::int64_t UColumn = 0;  // the given object distances, in cm
  std::int64_t VColumn = 0;  // the learner's image distances, in cm
  double FocalCm = 0;
  double ApertureCm = 0;  // the rim's diameter
  double PoleCm = 0;      // the pole's mark on the rule
  double EyeCm = 0;       // the mark the eye looks from, along the axis
  double BenchCm = 0;     // the rule's length
  bool operator==(const MirrorLab&) const = default;
};

VELKORA_BOUND(MirrorLab)

}  // namespace velkora::practical
