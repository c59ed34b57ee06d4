/*
 * Binds the induction bench's settings to JSON as a small tree. The top table holds the mode and
 * two optional branches, one for the magnet and coils and one for the transformer. The branches
 * share the coil table, and the transformer uses the meter table for each of its meters. Every
 * table is built on the first call to its Get() and returned by reference.
 */
#include "practical/lab_induction.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

// Serves both the bench's coils and the transformer's secondaries, so a key changed here changes
// in both branches.
const Members<InductionCoil>& Binding<InductionCoil>::Get() {
  static const Members<InductionCoil> m = {
      field("turns", &InductionCoil::Turns),
      field("ohms", &InductionCoil::Ohms),
  };
  return m;
}

// Turns picks the coil by its number of turns, not by its place in the coils list. Changing a
// coil's turns therefore means changing the actions that name it.
const Members<InductionAction>& Binding<InductionAction>::Get() {
  static const Members<InductionAction> m = {
      field("pole", &InductionAction::Pole),
      field("motion", &InductionAction::Motion),
      field("turns", &InductionAction::Turns),
      field("magnets", &InductionAction::Magnets),
  };
  return m;
}

const Members<MagnetCoilLab>& Binding<MagnetCoilLab>::Get() {
  // The meter's full scale follows from two keys: 30 divisions at 10 µA a division reach 300 µA on
  // each side of zero. The actions run in table order, one for each row.
  static const Members<MagnetCoilLab> m = {
      field("coils", &MagnetCoilLab::Coils),
      field("coil_radius_cm", &MagnetCoilLab::CoilRadiusCm),
      field("coil_length_cm", &MagnetCoilLab::CoilLengthCm),
      field("magnet_moment", &MagnetCoilLab::MagnetMoment),
      field("magnet_length_cm", &MagnetCoilLab::MagnetLengthCm),
      field("travel_cm", &MagnetCoilLab::TravelCm),
      field("slow_cm_s", &MagnetCoilLab::SlowCmS),
      field("quick_cm_s", &MagnetCoilLab::QuickCmS),
      field("galvanometer_ohms", &MagnetCoilLab::GalvanometerOhms),
      field("microamps_per_division", &MagnetCoilLab::MicroampsPerDivision),
      field("divisions", &MagnetCoilLab::Divisions),
      field("period_s", &MagnetCoilLab::PeriodS),
      field("damping", &MagnetCoilLab::Damping),
      field("zero_error_div", &MagnetCoilLab::ZeroErrorDiv),
      field("test_emf", &MagnetCoilLab::TestEMF),
      field("test_ohms", &MagnetCoilLab::TestOhms),
      field("action_column", &MagnetCoilLab::ActionColumn),
      field("direction_column", &MagnetCoilLab::DirectionColumn),
      field("size_column", &MagnetCoilLab::SizeColumn),
      field("face_column", &MagnetCoilLab::FaceColumn),
      field("actions", &MagnetCoilLab::Actions),
  };
  return m;
}

const Members<MeterRange>& Binding<MeterRange>::Get() {
  static const Members<MeterRange> m = {
      field("max", &MeterRange::Max),
      field("division", &MeterRange::Division),
  };
  return m;
}

const Members<TransformerLab>& Binding<TransformerLab>::Get() {
  // The leakage and magnetising values come in pairs: the plain keys hold for the clamped yoke,
  // and the loose keys are separate members, not factors applied to them. The core loss has a
  // single value. One ammeter entry describes both ammeters.
  static const Members<TransformerLab> m = {
      field("primary_turns", &TransformerLab::PrimaryTurns),
      field("primary_ohms", &TransformerLab::PrimaryOhms),
      field("leakage_ohms", &TransformerLab::LeakageOhms),
      field("magnetising_ohms", &TransformerLab::MagnetisingOhms),
      field("core_loss_ohms", &TransformerLab::CoreLossOhms),
      field("loose_leakage_ohms", &TransformerLab::LooseLeakageOhms),
      field("loose_magnetising_ohms", &TransformerLab::LooseMagnetisingOhms),
      field("secondaries", &TransformerLab::Secondaries),
      field("load_ohms", &TransformerLab::LoadOhms),
      field("supply_ohms", &TransformerLab::SupplyOhms),
      field("supply_max_volts", &TransformerLab::SupplyMaxVolts),
      field("trip_amps", &TransformerLab::TripAmps),
      field("primary_volts", &TransformerLab::PrimaryVolts),
      field("primary_voltmeter", &TransformerLab::PrimaryVoltmeter),
      field("secondary_voltmeter", &TransformerLab::SecondaryVoltmeter),
      field("ammeter", &TransformerLab::Ammeter),
      field("turns_column", &TransformerLab::TurnsColumn),
      field("load_column", &TransformerLab::LoadColumn),
      field("vp_column", &TransformerLab::VpColumn),
      field("vs_column", &TransformerLab::VsColumn),
      field("ip_column", &TransformerLab::IpColumn),
      field("is_column", &TransformerLab::IsColumn),
  };
  return m;
}

// Both branches are optionals marked kOmit, so the branch not in use needs no key. Mode is a
// separate string that this table doesn't tie to either branch, so check that the optional holds a
// value before using it.
const Members<InductionLab>& Binding<InductionLab>::Get() {
  static const Members<InductionLab> m = {
      field("mode", &InductionLab::Mode),
      field("magnet_coil", &InductionLab::MagnetCoil, kOmit),
      field("transformer", &InductionLab::Transformer, kOmit),
  };
  return m;
}

}  // namespace velkora::practical::bind
