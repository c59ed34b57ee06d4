// The pondweed bench's settings: how the shoot's rate follows the light and
// where it levels off, with and without the extra sodium hydrogencarbonate,
// the room's light and warmth, and for each table row whether the extra
// hydrogencarbonate is in.
#pragma once

#include <cstdint>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct PhotosynthesisRow {
  bool ExtraHydrogencarbonate = false;
  bool operator==(const PhotosynthesisRow&) const = default;
};

struct PhotosynthesisLab {
  std::int64_t DistanceColumn = 0;
  std::int64_t CountColumn = 0;
  double Slope = 0;         // bubbles a minute per unit of light, where light limits
  double MaxRate = 0;       // where the rate levels off, bubbles a minute
  double ExtraMaxRate = 0;  // the same with the extra hydrogencarbonate
  double RoomLight = 0;
  double RoomC = 0;
  double WarmingC = 0;             // the lamp's warming of the water at 10 cm, no heat shield
  List<PhotosynthesisRow> Rows{};  // one per table row, in order
  bool operator==(const PhotosynthesisLab&) const = default;
};

VELKORA_BOUND(PhotosynthesisRow)
VELKORA_BOUND(PhotosynthesisLab)

}  // namespace velkora::practical
