/*
 * Binds the construction sheet's settings to their JSON keys; the two lists are marked kOmit,
 * while the size and the protractor are plain fields.
 */
#include "practical/lab_construction.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<ConstructionLab>& Binding<ConstructionLab>::Get() {
  static const Members<ConstructionLab> m = {
      field("width_cm", &ConstructionLab::WidthCM),
      field("height_cm", &ConstructionLab::HeightCM),
      field("protractor", &ConstructionLab::Protractor),
      field("labels", &ConstructionLab::Labels, kOmit),
      field("calculated", &ConstructionLab::Calculated, kOmit),
  };
  return m;
}

}  // namespace velkora::practical::bind
