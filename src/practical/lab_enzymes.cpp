/*
 * Binds the enzyme bench's settings to their JSON keys through a single table, built on first use.
 */
#include "practical/lab_enzymes.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<EnzymesLab>& Binding<EnzymesLab>::Get() {
  // The drop interval is in whole seconds but the reference and longest times are in minutes, so
  // convert before comparing them: 30 s is 0.5 min.
  static const Members<EnzymesLab> m = {
      field("temperature_column", &EnzymesLab::TemperatureColumn),
      field("time_column", &EnzymesLab::TimeColumn),
      field("reference_c", &EnzymesLab::ReferenceC),
      field("reference_minutes", &EnzymesLab::ReferenceMinutes),
      field("activation_kj", &EnzymesLab::ActivationKJ),
      field("denature_c", &EnzymesLab::DenatureC),
      field("denature_width_c", &EnzymesLab::DenatureWidthC),
      field("room_c", &EnzymesLab::RoomC),
      field("interval_seconds", &EnzymesLab::IntervalSeconds),
      field("max_minutes", &EnzymesLab::MaxMinutes),
  };
  return m;
}

}  // namespace velkora::practical::bind
