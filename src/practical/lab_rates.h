// The rates bench's settings: the disappearing-cross experiment, one run per
// table row, each run a dilution of the thiosulphate at a temperature.
#pragma once

#include <cstdint>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct RateRun {
  double ThioCm3 = 0;   // thiosulphate solution, cm³
  double WaterCm3 = 0;  // distilled water added to it, cm³
  double TempC = 0;     // the mixture's temperature when the acid goes in, °C
  bool operator==(const RateRun&) const = default;
};

struct RatesLab {
  std::int64_t TimeColumn = 0;  // the table column (from 0) of the time, in s
  double ReferenceSeconds = 0;  // undiluted, at room temperature
  double RoomC = 0;
  double ActivationKJ = 0;  // kJ mol⁻¹
  double AcidCm3 = 0;       // the same volume of acid every run
  List<RateRun> Runs{};     // one per table row, in order
  bool operator==(const RatesLab&) const = default;
};

VELKORA_BOUND(RateRun)
VELKORA_BOUND(RatesLab)

}  // namespace velkora::practical
