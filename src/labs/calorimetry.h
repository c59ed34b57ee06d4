// The bench rules of a calorimetry lab. Until they are written its settings are
// taken as they come and the lab passes its own check (the rule that a lab
// carries only its own settings still applies).
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

inline Result<void> validate(const practical::CalorimetryLab& /*settings*/,
                             const practical::ObservationTable* /*table*/) {
  return Ok();
}

}  // namespace velkora::labs
