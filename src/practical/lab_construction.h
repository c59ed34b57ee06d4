// The construction sheet's settings: its size, its protractor, the names it
// offers for points and the steps that are calculated rather than measured.
#pragma once

#include <cstdint>
#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct ConstructionLab {
  std::int64_t WidthCM = 0;
  std::int64_t HeightCM = 0;
  std::string Protractor{};  // "none", "measure" or "draw"
  List<std::string> Labels{};
  List<std::int64_t> Calculated{};  // step indexes from 0
  bool operator==(const ConstructionLab&) const = default;
};

VELKORA_BOUND(ConstructionLab)

}  // namespace velkora::practical
