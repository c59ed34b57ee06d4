// The osmosis bench's settings: the solute, how long the strips stay in their
// solutions, what clings to an unblotted strip, and each strip's masses.
#pragma once

#include <cstdint>
#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct OsmosisStrip {
  double InitialG = 0;  // before, in grams
  double FinalG = 0;    // after the full time, blotted, in grams
  bool operator==(const OsmosisStrip&) const = default;
};

struct OsmosisLab {
  std::int64_t ConcentrationColumn = 0;
  std::int64_t InitialColumn = 0;
  std::int64_t FinalColumn = 0;
  std::string Solute{};  // taken as it stands
  std::int64_t Minutes = 0;
  double SurfaceG = 0;          // solution clinging to an unblotted strip, in grams
  List<OsmosisStrip> Strips{};  // one per table row, in order
  bool operator==(const OsmosisLab&) const = default;
};

VELKORA_BOUND(OsmosisStrip)
VELKORA_BOUND(OsmosisLab)

}  // namespace velkora::practical
