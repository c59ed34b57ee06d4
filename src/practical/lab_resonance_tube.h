// The resonance tube bench's settings: the room, the tube and the jar it
// stands in, how sharp the resonance is and how long a fork sounds, the table
// columns of the forks and the air columns, and the steps that ask for the
// room's temperature and for one fork's second resonance.
#pragma once

#include <cstdint>
#include <optional>

#include "practical/bound.h"

namespace velkora::practical {

struct ResonanceLab {
  std::int64_t FColumn = 0;  // given frequencies, in Hz
  std::int64_t LColumn = 0;  // the first resonance's air column, in cm
  double RoomC = 0;
  double DiameterCm = 0;
  double TubeCm = 0;
  double WaterMarkCm = 0;
  double RimCm = 0;
  double Q = 0;
  double FadeS = 0;
  // Step indexes from 0: step 0 is a step like any other, so a present 0 is
  // written and only an absent step is left out.
  std::optional<std::int64_t> TemperatureStep{};
  double SecondHz = 0;  // 0 for none
  std::optional<std::int64_t> SecondStep{};
  bool operator==(const ResonanceLab&) const = default;
};

VELKORA_BOUND(ResonanceLab)

}  // namespace velkora::practical
