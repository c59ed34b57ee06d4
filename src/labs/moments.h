// The moments bench: a metre rule balanced on a knife edge, alone or with a
// known mass or an unknown object hung from a mark; the learner records where
// the knife edge balances it.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The mass a row hangs, in grams: the known mass, the unknown object's, or 0
// for the rule alone.
double load(const practical::MomentsLab& settings, const practical::MomentsRow& row);

// Where the knife edge balances the rule, in cm, with `massG` hung from the
// mark `atCm` and the rule's own mass acting at its centre of gravity. With
// nothing hung the rule balances at its centre of gravity.
double MomentsBalance(double atCm, double massG, double centreCm, double ruleG);

Result<void> validate(const practical::MomentsLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
