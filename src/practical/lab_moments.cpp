/*
 * Binds the moments bench's JSON to MomentsLab and to the MomentsRow elements of its rows list,
 * one table for each.
 */
#include "practical/lab_moments.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<MomentsRow>& Binding<MomentsRow>::Get() {
  static const Members<MomentsRow> m = {
      field("load", &MomentsRow::Load),
      field("at_cm", &MomentsRow::AtCm, kOmit),
  };
  return m;
}

const Members<MomentsLab>& Binding<MomentsLab>::Get() {
  // Only unknown_g is marked kOmit here: 0 is what UnknownG holds when no row hangs the unknown
  // object.
  static const Members<MomentsLab> m = {
      field("pivot_column", &MomentsLab::PivotColumn),  field("rule_g", &MomentsLab::RuleG),
      field("centre_cm", &MomentsLab::CentreCm),        field("mass_g", &MomentsLab::MassG),
      field("unknown_g", &MomentsLab::UnknownG, kOmit), field("rows", &MomentsLab::Rows),
  };
  return m;
}

}  // namespace velkora::practical::bind
