// The loaded spring bench: the hanger and slotted masses hang on a spring,
// are pulled down and let go, and the learner times a number of complete
// oscillations. The loads come from the table, the times go into it.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// A load as the table gives it, in kg.
double kg(const practical::SpringLab& settings, double load);

// The time of one oscillation in seconds: a third of the spring's own mass
// moves with the load.
double SpringPeriod(double k, double loadKg, double springKg);

Result<void> validate(const practical::SpringLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
