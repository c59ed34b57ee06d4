// The light microscope bench's settings: the eyepiece and its graticule, the
// stage micrometer, the objectives on the nosepiece, the cells marked on the
// slide, and what each row of the table measures with which objective.
#pragma once

#include <cstdint>
#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct MicroscopeObjective {
  std::int64_t Power = 0;  // 4, 10 or 40
  double EpuUm = 0;        // one graticule division on the stage, in µm
  bool operator==(const MicroscopeObjective&) const = default;
};

struct MicroscopeCell {
  std::string Name{};  // the letter it is marked with
  double LengthUm = 0;
  double NucleusUm = 0;
  bool operator==(const MicroscopeCell&) const = default;
};

struct MicroscopeRow {
  std::string Measure{};       // "micrometer", "cell" or "nucleus"
  std::int64_t Objective = 0;  // the power it is measured with
  std::int64_t Cell = 0;       // which marked cell (from 0); 0 for the micrometer
  bool operator==(const MicroscopeRow&) const = default;
};

struct MicroscopeLab {
  std::int64_t EyepieceColumn = 0;
  std::int64_t StageColumn = 0;
  std::int64_t LengthColumn = 0;  // in µm
  std::int64_t Eyepiece = 0;      // its magnification
  double StageDivisionUm = 0;
  List<MicroscopeObjective> Objectives{};  // lowest power first
  List<MicroscopeCell> Cells{};
  List<MicroscopeRow> Rows{};  // one per row of the table, in order
  bool operator==(const MicroscopeLab&) const = default;
};

VELKORA_BOUND(MicroscopeObjective)
VELKORA_BOUND(MicroscopeCell)
VELKORA_BOUND(MicroscopeRow)
VELKORA_BOUND(MicroscopeLab)

}  // namespace velkora::practical
