// The chromatography bench: spots of dyes and mixtures in lanes on a pencil
// base line, the paper standing in a solvent. Each dye climbs its own
// fraction (R_f) of the front's distance; each table row is one spot, and
// the table may expect only its R_f, since the distances depend on when the
// paper is taken out.
#pragma once

#include <set>
#include <string>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The colours a dye's spot can have. Built once, then only read.
const std::set<std::string, std::less<>>& dyeColours();

// The minutes the front takes to climb to 1 cm below the paper's top.
double ChromatographyMinutes(const practical::ChromatographyLab& settings);

// The paper, the dyes, the lanes and the spots against the table.
Result<void> validate(const practical::ChromatographyLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
