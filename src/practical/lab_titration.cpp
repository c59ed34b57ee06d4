/*
 * Binds the titration bench's JSON to TitrationLab through one table.
 */
#include "practical/lab_titration.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<TitrationLab>& Binding<TitrationLab>::Get() {
  // The table on this bench runs sideways: readings are found by row and titrations by column, so
  // three fields are rows and one is a column. With rough_column at 1, the accurate titrations
  // start at column 2.
  static const Members<TitrationLab> m = {
      field("final_row", &TitrationLab::FinalRow),
      field("initial_row", &TitrationLab::InitialRow),
      field("volume_row", &TitrationLab::VolumeRow),
      field("rough_column", &TitrationLab::RoughColumn),
      field("acid_name", &TitrationLab::AcidName),
      field("base_name", &TitrationLab::BaseName),
      field("acid_molarity", &TitrationLab::AcidMolarity),
      field("base_molarity", &TitrationLab::BaseMolarity),
      field("acid_per_base", &TitrationLab::AcidPerBase),
      field("pipette_cm3", &TitrationLab::PipetteCm3),
      field("indicator", &TitrationLab::Indicator),
  };
  return m;
}

}  // namespace velkora::practical::bind
