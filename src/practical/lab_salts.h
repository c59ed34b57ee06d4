// The salt analysis bench's settings: the samples on the bench and, for each
// table row, which sample and which stage of the tests it records.
#pragma once

#include <cstdint>
#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct SaltSample {
  std::string Name{};    // its label, e.g. X
  std::string Cation{};  // nh4, na, k, ca, zn, al, pb, cu, fe2 or fe3
  std::string Anion{};   // co3, so4, cl or no3
  bool operator==(const SaltSample&) const = default;
};

struct SaltRow {
  std::int64_t Sample = 0;  // the sample (from 0)
  std::string Stage{};      // naoh_drops, naoh_excess, ... flame
  bool operator==(const SaltRow&) const = default;
};

struct SaltsLab {
  std::int64_t ObservationColumn = 0;  // the table column (from 0) of what is observed
  std::int64_t InferenceColumn = 0;    // the table column (from 0) of what it shows
  List<SaltSample> Samples{};
  List<SaltRow> Rows{};  // one per table row, in order
  bool operator==(const SaltsLab&) const = default;
};

VELKORA_BOUND(SaltSample)
VELKORA_BOUND(SaltRow)
VELKORA_BOUND(SaltsLab)

}  // namespace velkora::practical
