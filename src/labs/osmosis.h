// The osmosis bench: the balance reading of a strip of plant tissue during
// its time in a solution, and the check of the settings and strips against
// the authored table.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The balance reading, to 0.01 g, of a strip `elapsed` whole minutes into a
// `total`-minute run: its mass moves linearly from initial_g to final_g, and
// an unblotted strip taken out of its solution carries surface_g with it.
double OsmosisMass(std::int64_t elapsed, std::int64_t total, bool blotted, double initial_g,
                   double final_g, double surface_g);

Result<void> validate(const practical::OsmosisLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
