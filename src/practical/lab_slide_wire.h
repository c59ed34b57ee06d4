// The slide-wire bench's settings: the wire and its driver cell, the
// galvanometer, and either the unknown resistance of a metre bridge or the
// cell under test of a potentiometer, with the table columns of the box
// resistances and balance lengths and the step that asks for l₀.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "practical/bound.h"

namespace velkora::practical {

struct SlideWireLab {
  std::string Mode{};                      // "metre_bridge" or "potentiometer"
  std::int64_t RColumn = 0;                // the box resistances, in Ω (given)
  std::int64_t LColumn = 0;                // the balance lengths, in cm (the learner's)
  std::optional<std::int64_t> OpenStep{};  // a potentiometer's step (from 0) asking for l₀
  double WireOhms = 0;
  double DriverEMF = 0;
  double DriverOhms = 0;
  double GalvanometerOhms = 0;
  double MicroampsPerDivision = 0;
  std::int64_t Divisions = 0;  // each side of the centre zero
  double ProtectiveOhms = 0;
  double UnknownOhms = 0;  // a metre bridge only
  double CellEMF = 0;      // a potentiometer only
  double CellOhms = 0;     // a potentiometer only
  bool operator==(const SlideWireLab&) const = default;
};

VELKORA_BOUND(SlideWireLab)

}  // namespace velkora::practical
