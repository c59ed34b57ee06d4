// The enzymes bench's settings: the reference time and temperature, how the
// rate rises with temperature and where the enzyme denatures, how often a
// drop is spotted and how long a run is watched.
#pragma once

#include <cstdint>

#include "practical/bound.h"

namespace velkora::practical {

struct EnzymesLab {
  std::int64_t TemperatureColumn = 0;
  std::int64_t TimeColumn = 0;
  double ReferenceC = 0;
  double ReferenceMinutes = 0;
  double ActivationKJ = 0;  // kJ mol⁻¹
  double DenatureC = 0;     // half the enzyme is denatured here
  double DenatureWidthC = 0;
  double RoomC = 0;
  std::int64_t IntervalSeconds = 0;  // between drops spotted onto the iodine
  double MaxMinutes = 0;
  bool operator==(const EnzymesLab&) const = default;
};

VELKORA_BOUND(EnzymesLab)

}  // namespace velkora::practical
