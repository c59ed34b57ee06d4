// The induction bench, in its two experiments: a bar magnet pushed into and
// pulled out of a coil wired to a centre-zero galvanometer, whose needle's
// first kick the table records with the face of the coil by Lenz's law; and a
// transformer worked out from its equivalent circuit, whose Vp, Vs, Ip and Is
// the table records for each secondary with and without the load.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// Sends the lab to the checks of its mode.
Result<void> validate(const practical::InductionLab& lab, const practical::ObservationTable* table);

// ---- The magnet and coil ----

// The magnet's place along the coil's axis, in m from its middle, and its
// velocity, in m/s.
struct MagnetPlace {
  double X = 0;
  double V = 0;
};

// The galvanometer needle: where it is, in divisions right of zero, and its
// speed, in divisions a second.
struct Needle {
  double At = 0;
  double Speed = 0;
};

// The needle's first turning point: its signed size in divisions and when.
struct Kick {
  double Divisions = 0;
  double Time = 0;
};

// The rate of change of the coil's flux linkage with the magnet's place, in
// Wb/m, for `magnets` magnets at `x` m.
double MagnetLinkageSlope(const practical::MagnetCoilLab& lab, std::int64_t turns,
                          std::int64_t magnets, double x);

// Where the magnet is `t` s after a push in (or a pull out) at a mean speed
// of `speed` cm/s starts, and how fast it moves.
MagnetPlace MagnetMotion(const practical::MagnetCoilLab& lab, bool in, double t, double speed);

// The needle's drive through one move: the deflection, in divisions, that the
// current of each instant would hold steady.
class MotionDrive {
 public:
  MotionDrive(const practical::MagnetCoilLab& lab, const practical::InductionCoil& coil,
              std::int64_t magnets, std::string_view pole, bool in, double speed);
  double operator()(double t) const;

 private:
  const practical::MagnetCoilLab* lab_;
  std::int64_t turns_;
  std::int64_t magnets_;
  double sign_;
  bool in_;
  double speed_;
  double e_;  // the e.m.f. that drives one division's current round the circuit
};

// 2π as the bench writes it, for the needle and the magnet's path alike.
inline constexpr double kInductionTwoPi = 6.283185307179586;

// The needle one step (0.5 ms) on from `t`, a damped oscillator pulled
// toward the drive of each instant: classical fourth-order Runge–Kutta.
// `drive` is any function of the time (a MotionDrive at the bench).
template <class Drive>
Needle NeedleStep(const practical::MagnetCoilLab& lab, const Drive& drive, Needle n, double t) {
  constexpr double step = 0.0005;
  constexpr double half = 0.00025;
  constexpr double sixth = 8.333333333333333e-05;
  const double w = kInductionTwoPi / lab.PeriodS;
  const double w2 = w * w;
  const double damp = 2 * lab.Damping * w;
  auto acc = [&](double d, double at, double speed) { return w2 * (d - at) - damp * speed; };

  const double x1 = n.Speed;
  const double v1 = acc(drive(t), n.At, n.Speed);
  const double x2 = n.Speed + half * v1;
  const double v2 = acc(drive(t + half), n.At + half * x1, n.Speed + half * v1);
  const double x3 = n.Speed + half * v2;
  const double v3 = acc(drive(t + half), n.At + half * x2, n.Speed + half * v2);
  const double x4 = n.Speed + step * v3;
  const double v4 = acc(drive(t + step), n.At + step * x3, n.Speed + step * v3);
  return {n.At + (x1 + 2 * x2 + 2 * x3 + x4) * sixth,
          n.Speed + (v1 + 2 * v2 + 2 * v3 + v4) * sixth};
}

// The needle's first turning point through one move, a kick of 0 when it has
// not turned within 10 s.
Kick kickAt(const practical::MagnetCoilLab& lab, const practical::InductionCoil& coil,
            std::int64_t magnets, std::string_view pole, bool in, double speed);
double InductionKick(const practical::MagnetCoilLab& lab, const practical::InductionCoil& coil,
                     std::int64_t magnets, std::string_view pole, bool in, double speed);

// The kick of a table row's action; 0 for a magnet held still.
double ActionKick(const practical::MagnetCoilLab& lab, const practical::InductionAction& action);

// The steady deflection of the cell that shows which way a current deflects.
double TestDivisions(const practical::MagnetCoilLab& lab);

// The first coil with these turns, or a coil of 0 turns and 0 Ω.
practical::InductionCoil coil(const practical::MagnetCoilLab& lab, std::int64_t turns);

// The texts the table expects: "right", "left" or "none" for a kick, and the
// pole the near face of the coil becomes ("N", "S" or "none").
std::string_view KickWay(double kick);
std::string_view ActionFace(const practical::InductionAction& action);

Result<void> validate(const practical::MagnetCoilLab& lab,
                      const practical::ObservationTable* table);

// ---- The transformer ----

struct Complex {
  double Re = 0;
  double Im = 0;
};

// The primary's series impedance, yoke clamped or loose.
Complex primary(const practical::TransformerLab& lab, bool clamped);

// The input impedance seen by the supply and the factor that turns the p.d.
// across the magnetising branch into the secondary's current.
struct TransformerInput {
  Complex Zin;
  Complex G;
};
TransformerInput input(const practical::TransformerLab& lab, std::int64_t secondaryTurns,
                       bool loaded, bool clamped, double secondaryOhms);

struct TransformerReading {
  double Vp = 0;
  double Ip = 0;
  double Vs = 0;
  double Is = 0;
};

TransformerReading TransformerReadings(const practical::TransformerLab& lab,
                                       std::int64_t secondaryTurns, bool loaded, bool clamped,
                                       double vp, double secondaryOhms);

// The supply's e.m.f. that holds the primary's terminals at `vp`.
double SupplyFor(const practical::TransformerLab& lab, std::int64_t secondaryTurns, bool loaded,
                 bool clamped, double vp, double secondaryOhms);

bool valid(const practical::MeterRange& meter);

Result<void> validate(const practical::TransformerLab& lab,
                      const practical::ObservationTable* table);

// ---- The table checks both experiments share ----

// Each text column must be a text column, then each number column must hold
// numbers; messages show the column's index from 0.
Result<void> inductionKinds(std::string_view name, const practical::ObservationTable& table,
                            std::span<const std::int64_t> texts,
                            std::span<const std::int64_t> numbers);

// A text the bench shows against the cell's expected texts; `label` opens
// the message.
Result<void> inductionText(const practical::ObservationTable& table, std::int64_t row,
                           std::int64_t column, std::string_view value, std::string_view label);

// How a number the bench shows is named in a message: the text before it,
// its decimals and the text after it.
struct HeldLabel {
  std::string Before;
  int Places = 1;
  std::string_view After;
};

// A number the bench shows against the cell's expected number.
Result<void> inductionHeld(const practical::ObservationTable& table, std::int64_t row,
                           std::int64_t column, const HeldLabel& label, double value);

}  // namespace velkora::labs
