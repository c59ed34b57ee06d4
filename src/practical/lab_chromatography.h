// The settings of a paper chromatography lab, kept as the compact text of their JSON
// object until their own record is written: they read and write back whole.
#pragma once

#include "practical/lab_raw.h"

namespace velkora::practical {

struct ChromatographyLab : RawSettings {};

}  // namespace velkora::practical
