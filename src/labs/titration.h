// The titration bench: a burette of acid run into a pipetted volume of base.
// The bench works out where the indicator changes; the lab names the table's
// rows (final, initial, volume) and its rough column, every number column
// after which is an accurate titration.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The volume of acid at the end point, in cm³.
double TitrationEndPoint(const practical::TitrationLab& settings);

// The burette reading at which the indicator changes: v rounded up to a whole
// 0.05 cm³, a v within a millionth of a step above a multiple keeping it.
double TitrationTitre(double v);

// The settings and the authored table against the bench.
Result<void> validate(const practical::TitrationLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
