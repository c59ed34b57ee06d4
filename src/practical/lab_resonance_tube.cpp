/*
 * Binds the resonance tube bench's JSON to ResonanceLab through one table.
 */
#include "practical/lab_resonance_tube.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<ResonanceLab>& Binding<ResonanceLab>::Get() {
  // The three kOmit fields show absence in two ways: the steps by an empty optional, second_hz by
  // the value 0. A frequency of 0 can stand for none, but a step of 0 cannot.
  static const Members<ResonanceLab> m = {
      field("f_column", &ResonanceLab::FColumn),
      field("l_column", &ResonanceLab::LColumn),
      field("room_c", &ResonanceLab::RoomC),
      field("diameter_cm", &ResonanceLab::DiameterCm),
      field("tube_cm", &ResonanceLab::TubeCm),
      field("water_mark_cm", &ResonanceLab::WaterMarkCm),
      field("rim_cm", &ResonanceLab::RimCm),
      field("q", &ResonanceLab::Q),
      field("fade_s", &ResonanceLab::FadeS),
      field("temperature_step", &ResonanceLab::TemperatureStep, kOmit),
      field("second_hz", &ResonanceLab::SecondHz, kOmit),
      field("second_step", &ResonanceLab::SecondStep, kOmit),
  };
  return m;
}

}  // namespace velkora::practical::bind
