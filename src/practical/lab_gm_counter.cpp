/*
 * Binds the GM counter settings to JSON. The lab's table covers both modes and takes in the
 * absorbers and the stored readings through its lists, and each reading carries its own counting
 * condition beside its count.
 */
#include "practical/lab_gm_counter.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<GMAbsorber>& Binding<GMAbsorber>::Get() {
  static const Members<GMAbsorber> m = {
      field("name", &GMAbsorber::Name),
      field("material", &GMAbsorber::Material),
      field("mm", &GMAbsorber::Mm),
  };
  return m;
}

// A reading's row and step are indexes from 0, so they are left out only
// when absent: dropping a zero would move the first row's count off its row.
const Members<GMReading>& Binding<GMReading>::Get() {
  // Unlike row and step, the other kOmit members are plain values whose defaults are false and 0,
  // so a reading behind 2 mm of aluminium alone needs al_mm but neither paper_mm nor lead_mm. The
  // count isn't marked, since a count of 0 is still a reading.
  static const Members<GMReading> m = {
      field("row", &GMReading::Row, kOmit),
      field("step", &GMReading::Step, kOmit),
      field("boxed", &GMReading::Boxed, kOmit),
      field("start_s", &GMReading::StartS, kOmit),
      field("seconds", &GMReading::Seconds),
      field("al_mm", &GMReading::AlMm, kOmit),
      field("paper_mm", &GMReading::PaperMm, kOmit),
      field("lead_mm", &GMReading::LeadMm, kOmit),
      field("count", &GMReading::Count),
  };
  return m;
}

const Members<GMCounterLab>& Binding<GMCounterLab>::Get() {
  // The half-life belongs to one mode and the mu values to the other, so these keys are marked
  // kOmit; mode tells which of them apply.
  static const Members<GMCounterLab> m = {
      field("mode", &GMCounterLab::Mode),
      field("x_column", &GMCounterLab::XColumn),
      field("count_column", &GMCounterLab::CountColumn),
      field("corrected_column", &GMCounterLab::CorrectedColumn),
      field("ln_column", &GMCounterLab::LnColumn),
      field("count_s", &GMCounterLab::CountS),
      field("distance_cm", &GMCounterLab::DistanceCm),
      field("hidden_cm", &GMCounterLab::HiddenCm),
      field("start_cm", &GMCounterLab::StartCm),
      field("background_per_min", &GMCounterLab::BackgroundPerMin),
      field("rate_per_s", &GMCounterLab::RatePerS),
      field("half_life_s", &GMCounterLab::HalfLifeS, kOmit),
      field("mu_al_per_mm", &GMCounterLab::MuAlPerMm, kOmit),
      field("mu_paper_per_mm", &GMCounterLab::MuPaperPerMm, kOmit),
      field("mu_lead_per_mm", &GMCounterLab::MuLeadPerMm, kOmit),
      field("absorbers", &GMCounterLab::Absorbers, kOmit),
      field("readings", &GMCounterLab::Readings),
  };
  return m;
}

}  // namespace velkora::practical::bind
