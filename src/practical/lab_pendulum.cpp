/*
 * Binds the pendulum bench's JSON to PendulumLab. The keys are spelled apart from the members, so
 * renaming a member leaves the JSON as it is, while changing a key changes the format.
 */
#include "practical/lab_pendulum.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<PendulumLab>& Binding<PendulumLab>::Get() {
  static const Members<PendulumLab> m = {
      field("length_column", &PendulumLab::LengthColumn),
      field("length_unit", &PendulumLab::LengthUnit),
      field("time_column", &PendulumLab::TimeColumn),
      field("oscillations", &PendulumLab::Oscillations),
      field("g", &PendulumLab::G),
      field("amplitude_deg", &PendulumLab::AmplitudeDeg),
  };
  return m;
}

}  // namespace velkora::practical::bind
