// The titration bench's settings: which table rows hold the final and initial
// burette readings and the volume used, which column is the rough titration,
// and what is in the burette and the flask.
#pragma once

#include <cstdint>
#include <string>

#include "practical/bound.h"

namespace velkora::practical {

struct TitrationLab {
  std::int64_t FinalRow = 0;     // the table row (from 0) of the final readings
  std::int64_t InitialRow = 0;   // the table row (from 0) of the initial readings
  std::int64_t VolumeRow = 0;    // the table row (from 0) of the volume of acid used
  std::int64_t RoughColumn = 0;  // the rough titration's column; accurate ones follow it
  std::string AcidName{};        // the solution in the burette, as the bench names it
  std::string BaseName{};        // the solution pipetted into the flask
  double AcidMolarity = 0;       // mol dm⁻³
  double BaseMolarity = 0;       // mol dm⁻³
  double AcidPerBase = 0;        // moles of acid to one mole of base
  double PipetteCm3 = 0;         // the volume of base the pipette delivers
  std::string Indicator{};       // "methyl_orange" or "phenolphthalein"
  bool operator==(const TitrationLab&) const = default;
};

VELKORA_BOUND(TitrationLab)

}  // namespace velkora::practical
