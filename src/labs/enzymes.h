// The enzymes bench: how long the starch takes to disappear in a bath at a
// temperature (Arrhenius' law for the rate, with the enzyme denaturing about
// a set temperature), when the first drop spotted onto iodine shows it gone,
// and the check of the settings and baths against the authored table.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The fraction of the enzyme still active at `celsius`: a logistic fall from
// 1 to 0, one half at `denature_c`.
double EnzymeActive(double celsius, double denature_c, double denature_width_c);

// How much faster the reaction runs at `celsius` than at the reference
// temperature, before denaturing.
double ArrheniusFactor(const practical::EnzymesLab& settings, double celsius);

// Minutes for the starch to disappear at `celsius`; exactly reference_minutes
// at reference_c.
double StarchMinutes(const practical::EnzymesLab& settings, double celsius);

// The time of the first drop spotted at or after `minutes`, drops coming every
// `interval_seconds`.
double StarchSpotted(double minutes, std::int64_t interval_seconds);

Result<void> validate(const practical::EnzymesLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
