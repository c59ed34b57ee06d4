/*
 * Binds the glass block bench's JSON to RefractionLab through one table, built once and shared by
 * later calls; each field is a plain number, and none is marked kOmit.
 */
#include "practical/lab_refraction.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<RefractionLab>& Binding<RefractionLab>::Get() {
  static const Members<RefractionLab> m = {
      field("incidence_column", &RefractionLab::IncidenceColumn),
      field("refraction_column", &RefractionLab::RefractionColumn),
      field("displacement_column", &RefractionLab::DisplacementColumn),
      field("refractive_index", &RefractionLab::RefractiveIndex),
      field("thickness_cm", &RefractionLab::ThicknessCm),
  };
  return m;
}

}  // namespace velkora::practical::bind
