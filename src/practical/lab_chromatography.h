// The chromatography bench's settings: the paper and solvent, the dyes with
// their R_f values, the lanes on the base line, and which spot (lane and dye)
// each table row measures.
#pragma once

#include <cstdint>
#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct ChromatographyDye {
  std::string Name{};
  std::string Colour{};  // one of the bench's dye colours
  double Rf = 0;         // with this paper and solvent
  bool operator==(const ChromatographyDye&) const = default;
};

struct ChromatographyLane {
  std::string Label{};        // pencilled under the spot
  List<std::int64_t> Dyes{};  // indexes into the lab's dyes, from 0
  bool operator==(const ChromatographyLane&) const = default;
};

struct ChromatographySpot {
  std::int64_t Lane = 0;  // from 0
  std::int64_t Dye = 0;   // from 0; one the lane holds
  bool operator==(const ChromatographySpot&) const = default;
};

struct ChromatographyLab {
  std::int64_t DistanceColumn = 0;  // the spot's distance, cm
  std::int64_t SolventColumn = 0;   // the solvent's distance, cm
  std::int64_t RfColumn = 0;        // the R_f the learner works out
  double PaperCm = 0;
  double BaseLineCm = 0;
  double WickCm2PerMin = 0;  // the front is √(wick × minutes) cm above the pool
  std::string Solvent{};
  List<ChromatographyDye> Dyes{};
  List<ChromatographyLane> Lanes{};
  List<ChromatographySpot> Spots{};  // one per table row, in order
  bool operator==(const ChromatographyLab&) const = default;
};

VELKORA_BOUND(ChromatographyDye)
VELKORA_BOUND(ChromatographyLane)
VELKORA_BOUND(ChromatographySpot)
VELKORA_BOUND(ChromatographyLab)

}  // namespace velkora::practical
