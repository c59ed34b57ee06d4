/*
 * Binds the Hooke's law settings to their JSON keys in one table, built on first use.
 */
#include "practical/lab_hooke.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<HookeLab>& Binding<HookeLab>::Get() {
  // Units are mixed: with g at 10, a 100 g mass weighs 1 N and stretches a 25 N m⁻¹ spring by 0.04
  // m, which is 4 cm on the rule.
  static const Members<HookeLab> m = {
      field("mass_column", &HookeLab::MassColumn),
      field("reading_column", &HookeLab::ReadingColumn),
      field("spring_constant", &HookeLab::SpringConstant),
      field("g", &HookeLab::G),
      field("zero_cm", &HookeLab::ZeroCm),
      field("limit_n", &HookeLab::LimitN),
      field("yield_cm_per_n2", &HookeLab::YieldCmPerN2),
      field("step_g", &HookeLab::StepG),
  };
  return m;
}

}  // namespace velkora::practical::bind
