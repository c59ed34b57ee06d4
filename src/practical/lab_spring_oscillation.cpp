/*
 * Binds the loaded spring bench's JSON to SpringLab through one table, with every field bound in
 * the same way and none marked kOmit.
 */
#include "practical/lab_spring_oscillation.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<SpringLab>& Binding<SpringLab>::Get() {
  // The hanger_g and step_g fields bind to 64-bit integers and so hold whole numbers only, while
  // spring_mass_g is a double and can hold a fraction.
  static const Members<SpringLab> m = {
      field("mass_column", &SpringLab::MassColumn),
      field("mass_unit", &SpringLab::MassUnit),
      field("time_column", &SpringLab::TimeColumn),
      field("oscillations", &SpringLab::Oscillations),
      field("spring_constant", &SpringLab::SpringConstant),
      field("spring_mass_g", &SpringLab::SpringMassG),
      field("g", &SpringLab::G),
      field("zero_cm", &SpringLab::ZeroCm),
      field("limit_n", &SpringLab::LimitN),
      field("soften_per_n", &SpringLab::SoftenPerN),
      field("hanger_g", &SpringLab::HangerG),
      field("step_g", &SpringLab::StepG),
  };
  return m;
}

}  // namespace velkora::practical::bind
