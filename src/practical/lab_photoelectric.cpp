/*
 * Binds the photoelectric bench's JSON to PhotoelectricLab through a single table. The currents in
 * zero_ua are a list of plain numbers, so unlike a list of records they have no element table
 * here.
 */
#include "practical/lab_photoelectric.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

// The steps are left out only when absent: step 0 is a step like any other.
const Members<PhotoelectricLab>& Binding<PhotoelectricLab>::Get() {
  // Both steps are std::optional, which is what tells a present 0 from an absent step; a plain
  // integer that starts at 0 could not.
  static const Members<PhotoelectricLab> m = {
      field("lambda_column", &PhotoelectricLab::LambdaColumn),
      field("f_column", &PhotoelectricLab::FColumn),
      field("v_column", &PhotoelectricLab::VColumn),
      field("cathode", &PhotoelectricLab::Cathode),
      field("work_function_ev", &PhotoelectricLab::WorkFunctionEV),
      field("zero_ua", &PhotoelectricLab::ZeroUA),
      field("room_ua", &PhotoelectricLab::RoomUA),
      field("pd_max_v", &PhotoelectricLab::PDMaxV),
      field("voltmeter_division_v", &PhotoelectricLab::VoltmeterDivisionV),
      field("planck_step", &PhotoelectricLab::PlanckStep, kOmit),
      field("work_function_step", &PhotoelectricLab::WorkFunctionStep, kOmit),
  };
  return m;
}

}  // namespace velkora::practical::bind
