// The photoelectric bench's settings: the photocell's cathode, the lines'
// currents at zero p.d., the room's light, the potentiometer and voltmeter,
// the table columns of the wavelengths, frequencies and stopping potentials,
// and the steps that ask for Planck's constant and the work function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct PhotoelectricLab {
  std::int64_t LambdaColumn = 0;  // the lines' wavelengths, in nm (given)
  std::int64_t FColumn = 0;       // the frequencies, in 10¹⁴ Hz (the learner's)
  std::int64_t VColumn = 0;       // the stopping potentials, in V (the learner's)
  std::string Cathode{};
  double WorkFunctionEV = 0;
  List<double> ZeroUA{};  // per table row: the current at zero p.d., µA
  double RoomUA = 0;      // the room's light with the lid off, µA
  double PDMaxV = 0;      // the potentiometer's most, the voltmeter's full scale
  double VoltmeterDivisionV = 0;
  std::optional<std::int64_t> PlanckStep{};        // asks for h in 10⁻³⁴ J s
  std::optional<std::int64_t> WorkFunctionStep{};  // asks for the work function in eV
  bool operator==(const PhotoelectricLab&) const = default;
};

VELKORA_BOUND(PhotoelectricLab)

}  // namespace velkora::practical
