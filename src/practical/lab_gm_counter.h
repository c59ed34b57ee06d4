// The GM counter bench's settings: the tube and its distance from the
// source, the background, the source (decaying, or steady behind absorbers),
// the absorbers in the kit, the table columns the counts and what is worked
// from them go in, and every count the learner will be shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct GMAbsorber {
  std::string Name{};
  std::string Material{};  // "paper", "aluminium" or "lead"
  double Mm = 0;           // its thickness
  bool operator==(const GMAbsorber&) const = default;
};

// One stored count: the counting condition and what the scaler shows.
struct GMReading {
  std::optional<std::int64_t> Row{};   // the table row (from 0) it belongs to
  std::optional<std::int64_t> Step{};  // or the step (from 0) whose answer it is
  bool Boxed = false;                  // the source in its box: the background
  double StartS = 0;                   // half-life: s after the layers separated
  double Seconds = 0;                  // the scaler's counting time
  double AlMm = 0;
  double PaperMm = 0;
  double LeadMm = 0;
  std::int64_t Count = 0;
  bool operator==(const GMReading&) const = default;
};

struct GMCounterLab {
  std::string Mode{};                // "half_life" or "absorption"
  std::int64_t XColumn = 0;          // the time in s, or aluminium in mm (given)
  std::int64_t CountColumn = 0;      // the scaler's count (the learner's)
  std::int64_t CorrectedColumn = 0;  // the count less the background
  std::int64_t LnColumn = 0;         // ln of the corrected count
  double CountS = 0;                 // each row's counting time, s
  double DistanceCm = 0;             // source face to tube window, every reading
  double HiddenCm = 0;               // how far behind the faces the rays spread from
  double StartCm = 0;                // where the bench opens with the tube
  double BackgroundPerMin = 0;
  double RatePerS = 0;   // at the stated distance, layers just separated or no absorber
  double HalfLifeS = 0;  // half-life only
  double MuAlPerMm = 0;  // absorption only
  double MuPaperPerMm = 0;
  double MuLeadPerMm = 0;
  List<GMAbsorber> Absorbers{};
  List<GMReading> Readings{};
  bool operator==(const GMCounterLab&) const = default;
};

VELKORA_BOUND(GMAbsorber)
VELKORA_BOUND(GMReading)
VELKORA_BOUND(GMCounterLab)

}  // namespace velkora::practical
