// The rectangular glass block bench: a ray meets one face at a given angle of
// incidence, and the learner measures the angle of refraction and the lateral
// displacement of the emergent ray. The geometry is the prism bench's.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

Result<void> validate(const practical::RefractionLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
