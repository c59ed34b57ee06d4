// The rectangular glass block bench's settings: the glass and the table
// columns of the given angle and the learner's angle and displacement.
#pragma once

#include <cstdint>

#include "practical/bound.h"

namespace velkora::practical {

struct RefractionLab {
  std::int64_t IncidenceColumn = 0;     // the given angles of incidence, in degrees
  std::int64_t RefractionColumn = 0;    // the learner's angles of refraction
  std::int64_t DisplacementColumn = 0;  // the learner's lateral displacements, in cm
  double RefractiveIndex = 0;
  double ThicknessCm = 0;  // the width of block the ray crosses
  bool operator==(const RefractionLab&) const = default;
};

VELKORA_BOUND(RefractionLab)

}  // namespace velkora::practical
