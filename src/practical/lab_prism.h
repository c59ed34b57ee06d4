// The prism bench's settings: the glass's shape and index, and the settings
// of that shape alone (an equilateral prism or a semicircular block).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "practical/bound.h"

namespace velkora::practical {

struct PrismTriangleLab {
  double SideCm = 0;
  std::int64_t IncidenceColumn = 0;  // the given angles at face AB, in degrees
  std::int64_t EmergenceColumn = 0;  // the learner's angles at face AC
  std::int64_t DeviationColumn = 0;  // the learner's deviations
  bool operator==(const PrismTriangleLab&) const = default;
};

struct PrismBlockLab {
  double RadiusCm = 0;
  // The angle in the glass at the flat face: given, or the learner's in a
  // critical angle's row.
  std::int64_t GlassColumn = 0;
  // The angle in the air: the learner's, or 90 given in a critical angle's row.
  std::int64_t AirColumn = 0;
  bool operator==(const PrismBlockLab&) const = default;
};

struct PrismLab {
  std::string Shape{};  // "triangle" or "semicircle"
  double RefractiveIndex = 0;
  std::optional<PrismTriangleLab> Triangle{};
  std::optional<PrismBlockLab> Semicircle{};
  bool operator==(const PrismLab&) const = default;
};

VELKORA_BOUND(PrismTriangleLab)
VELKORA_BOUND(PrismBlockLab)
VELKORA_BOUND(PrismLab)

}  // namespace velkora::practical
