// The construction sheet: its size, protractor and point names, and that the
// practical's measured steps in cm and ° can be measured on a sheet of that
// size with the instruments it has.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

Result<void> validate(const practical::ConstructionLab& settings, const practical::Practical& p);

}  // namespace velkora::labs
