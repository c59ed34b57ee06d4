/*
 * Binds the rates bench's JSON to RatesLab and to the runs in its list, one per table row.
 */
#include "practical/lab_rates.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<RateRun>& Binding<RateRun>::Get() {
  // A run holds only what varies between rows. The acid's volume is the same every time, so it is
  // bound once, in the lab's table.
  static const Members<RateRun> m = {
      field("thio_cm3", &RateRun::ThioCm3),
      field("water_cm3", &RateRun::WaterCm3),
      field("temp_c", &RateRun::TempC),
  };
  return m;
}

const Members<RatesLab>& Binding<RatesLab>::Get() {
  static const Members<RatesLab> m = {
      field("time_column", &RatesLab::TimeColumn),
      field("reference_seconds", &RatesLab::ReferenceSeconds),
      field("room_c", &RatesLab::RoomC),
      field("activation_kj", &RatesLab::ActivationKJ),
      field("acid_cm3", &RatesLab::AcidCm3),
      field("runs", &RatesLab::Runs),
  };
  return m;
}

}  // namespace velkora::practical::bind
