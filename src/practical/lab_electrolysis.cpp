/*
 * Binds both electrolysis cells' settings to JSON through one flat table: the cell and circuit
 * keys come first and are plain fields, then the water keys and the copper keys, which are marked
 * kOmit.
 */
#include "practical/lab_electrolysis.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

// The other cell's settings are 0 and left out, so each cell's JSON shows
// only its own; a key left out reads back as 0.
const Members<ElectrolysisLab>& Binding<ElectrolysisLab>::Get() {
  // A gas or mass column that really is column 0 is left out as well and reads back as 0, so its
  // value survives, but the JSON alone doesn't tell it from an unused column. The cell key settles
  // which columns count.
  static const Members<ElectrolysisLab> m = {
      field("cell", &ElectrolysisLab::Cell),
      field("time_column", &ElectrolysisLab::TimeColumn),
      field("current_a", &ElectrolysisLab::CurrentA),
      field("emf", &ElectrolysisLab::EMF),
      field("resistance", &ElectrolysisLab::Resistance),
      field("rheostat_max", &ElectrolysisLab::RheostatMax),
      field("ammeter_max", &ElectrolysisLab::AmmeterMax),
      field("ammeter_division", &ElectrolysisLab::AmmeterDivision),
      field("hydrogen_column", &ElectrolysisLab::HydrogenColumn, kOmit),
      field("oxygen_column", &ElectrolysisLab::OxygenColumn, kOmit),
      field("molar_volume_dm3", &ElectrolysisLab::MolarVolumeDm3, kOmit),
      field("tube_cm3", &ElectrolysisLab::TubeCm3, kOmit),
      field("cathode_column", &ElectrolysisLab::CathodeColumn, kOmit),
      field("anode_column", &ElectrolysisLab::AnodeColumn, kOmit),
      field("cathode_g", &ElectrolysisLab::CathodeG, kOmit),
      field("anode_g", &ElectrolysisLab::AnodeG, kOmit),
      field("film_g", &ElectrolysisLab::FilmG, kOmit),
  };
  return m;
}

}  // namespace velkora::practical::bind
