// The settings of a GM counter (half-life, or absorption of beta particles) lab, kept as the
// compact text of their JSON object until their own record is written: they read and write back
// whole.
#pragma once

#include "practical/lab_raw.h"

namespace velkora::practical {

struct GMCounterLab : RawSettings {};

}  // namespace velkora::practical
