// The settings of a resonance tube lab, kept as the compact text of their JSON
// object until their own record is written: they read and write back whole.
#pragma once

#include "practical/lab_raw.h"

namespace velkora::practical {

struct ResonanceLab : RawSettings {};

}  // namespace velkora::practical
