#include "practical/lab_slide_wire.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

// The step that asks for l₀ is left out only when there is none: step 0 is
// as good a step as any, and dropping it would lose it on the next read.
const Members<SlideWireLab>& Binding<SlideWireLab>::Get() {
  static const Members<SlideWireLab> m = {
      field("mode", &SlideWireLab::Mode),
      field("r_column", &SlideWireLab::RColumn),
      field("l_column", &SlideWireLab::LColumn),
      field("open_step", &SlideWireLab::OpenStep, kOmit),
      field("wire_ohms", &SlideWireLab::WireOhms),
      field("driver_emf", &SlideWireLab::DriverEMF),
      field("driver_ohms", &SlideWireLab::DriverOhms),
      field("galvanometer_ohms", &SlideWireLab::GalvanometerOhms),
      field("microamps_per_division", &SlideWireLab::MicroampsPerDivision),
      field("divisions", &SlideWireLab::Divisions),
      field("protective_ohms", &SlideWireLab::ProtectiveOhms),
      field("unknown_ohms", &SlideWireLab::UnknownOhms, kOmit),
      field("cell_emf", &SlideWireLab::CellEMF, kOmit),
      field("cell_ohms", &SlideWireLab::CellOhms, kOmit),
  };
  return m;
}

}  // namespace velkora::practical::bind
