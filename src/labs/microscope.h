// The light microscope bench: an eyepiece graticule calibrated against a
// stage micrometer, then cells of an onion epidermis slide and their nuclei
// measured in graticule divisions, each row with the objective it names.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The epu_um of the lab's first objective of that power, or none.
std::optional<double> epu(const practical::MicroscopeLab& lab, std::int64_t power);

Result<void> validate(const practical::MicroscopeLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
