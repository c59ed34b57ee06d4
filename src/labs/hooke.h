// The Hooke's law bench: slotted masses on a hanger stretch a spring in front
// of a half-metre rule; past its elastic limit the spring keeps a permanent
// stretch. The masses come from the table, the pointer readings go into it.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The stretch in cm with `massG` on the hanger, `largestG` being the largest
// mass hung so far: the elastic stretch of the mass on it, plus the permanent
// stretch once the largest load has passed the elastic limit.
double HookeExtension(double k, double g, double limitN, double yieldCmPerN2, double massG,
                      double largestG);

Result<void> validate(const practical::HookeLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
