// The calorimetry bench's settings: the room and the two specific heat
// capacities, and the settings of the one practical the bench is set up for
// (the method of mixtures, the latent heat of ice or the electrical method).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct CalorimetryMixtures {
  double CalorimeterG = 0;
  double BlockG = 0;
  double BoilC = 0;
  std::int64_t WaterColumn = 0;   // given mass of water of each trial, in g
  std::int64_t Theta1Column = 0;  // θ₁, in °C
  std::int64_t Theta2Column = 0;  // the highest temperature θ₂, in °C
  bool operator==(const CalorimetryMixtures&) const = default;
};

struct CalorimetryIce {
  double CalorimeterG = 0;
  double WaterG = 0;
  double WarmC = 0;
  List<double> PiecesG{};  // added in this order
  double WetG = 0;
  double LatentJPerKg = 0;
  std::int64_t ValueColumn = 0;
  // Rows from 0 of the one column the readings go in.
  std::int64_t EmptyRow = 0;
  std::int64_t WaterRow = 0;
  std::int64_t FinalRow = 0;
  std::int64_t Theta1Row = 0;
  std::int64_t Theta2Row = 0;
  bool operator==(const CalorimetryIce&) const = default;
};

struct CalorimetryElectrical {
  double BlockG = 0;
  double BlockC = 0;  // J kg⁻¹ K⁻¹
  double Volts = 0;
  double Amps = 0;
  std::int64_t TimeColumn = 0;   // given times, in minutes
  std::int64_t ThetaColumn = 0;  // in °C
  bool operator==(const CalorimetryElectrical&) const = default;
};

struct CalorimetryLab {
  std::string Mode{};  // "mixtures", "ice" or "electrical"
  double RoomC = 0;
  double WaterC = 0;   // J kg⁻¹ K⁻¹
  double CopperC = 0;  // J kg⁻¹ K⁻¹
  std::optional<CalorimetryMixtures> Mixtures{};
  std::optional<CalorimetryIce> Ice{};
  std::optional<CalorimetryElectrical> Electrical{};
  bool operator==(const CalorimetryLab&) const = default;
};

VELKORA_BOUND(CalorimetryMixtures)
VELKORA_BOUND(CalorimetryIce)
VELKORA_BOUND(CalorimetryElectrical)
VELKORA_BOUND(CalorimetryLab)

}  // namespace velkora::practical
