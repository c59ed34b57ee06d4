/*
 * Ties the JSON keys of the calorimetry records to their members, as tables that readRecord and
 * writeRecord walk. CalorimetryLab is the outer record, and its table reaches the other three
 * through their own codecs. A table is built on the first call to its Get and then shared, so the
 * reference stays good for the rest of the run. Keys must be in lower case, because sameKey lowers
 * just the key it was given.
 */
#include "practical/lab_calorimetry.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

// Nothing here is marked kOmit, so all six keys are written even when their values are zero or
// empty.
const Members<CalorimetryMixtures>& Binding<CalorimetryMixtures>::Get() {
  static const Members<CalorimetryMixtures> m = {
      field("calorimeter_g", &CalorimetryMixtures::CalorimeterG),
      field("block_g", &CalorimetryMixtures::BlockG),
      field("boil_c", &CalorimetryMixtures::BoilC),
      field("water_column", &CalorimetryMixtures::WaterColumn),
      field("theta1_column", &CalorimetryMixtures::Theta1Column),
      field("theta2_column", &CalorimetryMixtures::Theta2Column),
  };
  return m;
}

// A member missing from this table would not be written; its key would be passed over in lenient
// reading and refused in strict reading.
const Members<CalorimetryIce>& Binding<CalorimetryIce>::Get() {
  static const Members<CalorimetryIce> m = {
      field("calorimeter_g", &CalorimetryIce::CalorimeterG),
      field("water_g", &CalorimetryIce::WaterG),
      field("warm_c", &CalorimetryIce::WarmC),
      field("pieces_g", &CalorimetryIce::PiecesG),
      field("wet_g", &CalorimetryIce::WetG),
      field("latent_j_per_kg", &CalorimetryIce::LatentJPerKg),
      field("value_column", &CalorimetryIce::ValueColumn),
      field("empty_row", &CalorimetryIce::EmptyRow),
      field("water_row", &CalorimetryIce::WaterRow),
      field("final_row", &CalorimetryIce::FinalRow),
      field("theta1_row", &CalorimetryIce::Theta1Row),
      field("theta2_row", &CalorimetryIce::Theta2Row),
  };
  return m;
}

// Members whose keys are not in the input keep what they held: an object with just "volts" changes
// Volts alone.
const Members<CalorimetryElectrical>& Binding<CalorimetryElectrical>::Get() {
  static const Members<CalorimetryElectrical> m = {
      field("block_g", &CalorimetryElectrical::BlockG),
      field("block_c", &CalorimetryElectrical::BlockC),
      field("volts", &CalorimetryElectrical::Volts),
      field("amps", &CalorimetryElectrical::Amps),
      field("time_column", &CalorimetryElectrical::TimeColumn),
      field("theta_column", &CalorimetryElectrical::ThetaColumn),
  };
  return m;
}

// The first four are always written. The last three are left out when their codec calls them
// empty, which an absent optional is and a plain record never is.
const Members<CalorimetryLab>& Binding<CalorimetryLab>::Get() {
  static const Members<CalorimetryLab> m = {
      field("mode", &CalorimetryLab::Mode),
      field("room_c", &CalorimetryLab::RoomC),
      field("water_c", &CalorimetryLab::WaterC),
      field("copper_c", &CalorimetryLab::CopperC),
      field("mixtures", &CalorimetryLab::Mixtures, kOmit),
      field("ice", &CalorimetryLab::Ice, kOmit),
      field("electrical", &CalorimetryLab::Electrical, kOmit),
  };
  return m;
}

}  // namespace velkora::practical::bind
