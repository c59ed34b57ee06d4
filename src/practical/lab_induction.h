// The induction bench's settings: its mode, and either the magnet and coils
// with the galvanometer whose kicks the table records, or the transformer
// with its equivalent circuit, supply, meters and slide-on secondaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

// A coil of the magnet and coil bench, or a transformer's secondary.
struct InductionCoil {
  std::int64_t Turns = 0;
  double Ohms = 0;
  bool operator==(const InductionCoil&) const = default;
};

// One table row's action at the magnet and coil bench.
struct InductionAction {
  std::string Pole{};        // "N" or "S", facing the coil
  std::string Motion{};      // in_slow, in_quick, still, out_slow or out_quick
  std::int64_t Turns = 0;    // the coil, by its turns
  std::int64_t Magnets = 0;  // 1, or 2 side by side
  bool operator==(const InductionAction&) const = default;
};

struct MagnetCoilLab {
  List<InductionCoil> Coils{};
  double CoilRadiusCm = 0;
  double CoilLengthCm = 0;
  double MagnetMoment = 0;  // A m²
  double MagnetLengthCm = 0;
  double TravelCm = 0;  // from rest outside to the middle of the coil
  double SlowCmS = 0;
  double QuickCmS = 0;
  double GalvanometerOhms = 0;
  double MicroampsPerDivision = 0;
  std::int64_t Divisions = 0;  // each side of zero
  double PeriodS = 0;
  double Damping = 0;  // the needle's damping ratio
  double ZeroErrorDiv = 0;
  double TestEMF = 0;
  double TestOhms = 0;
  std::int64_t ActionColumn = 0;     // given, in words
  std::int64_t DirectionColumn = 0;  // text: right, left or none
  std::int64_t SizeColumn = 0;       // divisions
  std::int64_t FaceColumn = 0;       // text: N, S or none
  List<InductionAction> Actions{};   // one per table row
  bool operator==(const MagnetCoilLab&) const = default;
};

// An a.c. meter's scale: its full-scale reading and one small division.
struct MeterRange {
  double Max = 0;
  double Division = 0;
  bool operator==(const MeterRange&) const = default;
};

struct TransformerLab {
  std::int64_t PrimaryTurns = 0;
  double PrimaryOhms = 0;
  double LeakageOhms = 0;      // yoke clamped
  double MagnetisingOhms = 0;  // yoke clamped
  double CoreLossOhms = 0;
  double LooseLeakageOhms = 0;
  double LooseMagnetisingOhms = 0;
  List<InductionCoil> Secondaries{};
  double LoadOhms = 0;
  double SupplyOhms = 0;
  double SupplyMaxVolts = 0;
  double TripAmps = 0;
  double PrimaryVolts = 0;  // the Vp kept throughout
  MeterRange PrimaryVoltmeter{};
  MeterRange SecondaryVoltmeter{};
  MeterRange Ammeter{};  // A₁ and A₂ alike
  std::int64_t TurnsColumn = 0;
  std::int64_t LoadColumn = 0;  // text: none, or the load's resistance
  std::int64_t VpColumn = 0;
  std::int64_t VsColumn = 0;
  std::int64_t IpColumn = 0;
  std::int64_t IsColumn = 0;
  bool operator==(const TransformerLab&) const = default;
};

struct InductionLab {
  std::string Mode{};  // "magnet_coil" or "transformer"
  std::optional<MagnetCoilLab> MagnetCoil{};
  std::optional<TransformerLab> Transformer{};
  bool operator==(const InductionLab&) const = default;
};

VELKORA_BOUND(InductionCoil)
VELKORA_BOUND(InductionAction)
VELKORA_BOUND(MagnetCoilLab)
VELKORA_BOUND(MeterRange)
VELKORA_BOUND(TransformerLab)
VELKORA_BOUND(InductionLab)

}  // namespace velkora::practical
