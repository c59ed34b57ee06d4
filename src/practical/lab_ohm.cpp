/*
 * Binds the Ohm's law bench's flat JSON object to OhmLab through one table. No field carries
 * kOmit, so a value of 0, such as an internal_resistance of 0, is not marked as one that may be
 * left out.
 */
#include "practical/lab_ohm.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<OhmLab>& Binding<OhmLab>::Get() {
  static const Members<OhmLab> m = {
      field("current_column", &OhmLab::CurrentColumn),
      field("voltage_column", &OhmLab::VoltageColumn),
      field("emf", &OhmLab::EMF),
      field("internal_resistance", &OhmLab::InternalResistance),
      field("resistance", &OhmLab::Resistance),
      field("rheostat_max", &OhmLab::RheostatMax),
      field("ammeter_max", &OhmLab::AmmeterMax),
      field("ammeter_division", &OhmLab::AmmeterDivision),
      field("voltmeter_max", &OhmLab::VoltmeterMax),
      field("voltmeter_division", &OhmLab::VoltmeterDivision),
  };
  return m;
}

}  // namespace velkora::practical::bind
