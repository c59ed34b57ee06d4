/*
 * Binds the prism bench's JSON to PrismLab, which holds what both shapes share, and gives each
 * shape's own settings a nested object with its own table.
 */
#include "practical/lab_prism.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<PrismTriangleLab>& Binding<PrismTriangleLab>::Get() {
  static const Members<PrismTriangleLab> m = {
      field("side_cm", &PrismTriangleLab::SideCm),
      field("incidence_column", &PrismTriangleLab::IncidenceColumn),
      field("emergence_column", &PrismTriangleLab::EmergenceColumn),
      field("deviation_column", &PrismTriangleLab::DeviationColumn),
  };
  return m;
}

const Members<PrismBlockLab>& Binding<PrismBlockLab>::Get() {
  static const Members<PrismBlockLab> m = {
      field("radius_cm", &PrismBlockLab::RadiusCm),
      field("glass_column", &PrismBlockLab::GlassColumn),
      field("air_column", &PrismBlockLab::AirColumn),
  };
  return m;
}

const Members<PrismLab>& Binding<PrismLab>::Get() {
  // Both nested objects are optional and marked kOmit, so a bench need only carry the one for its
  // shape. The shape field is bound separately and is not worked out from which object is present,
  // so a change of shape has to change both.
  static const Members<PrismLab> m = {
      field("shape", &PrismLab::Shape),
      field("refractive_index", &PrismLab::RefractiveIndex),
      field("triangle", &PrismLab::Triangle, kOmit),
      field("semicircle", &PrismLab::Semicircle, kOmit),
  };
  return m;
}

}  // namespace velkora::practical::bind
