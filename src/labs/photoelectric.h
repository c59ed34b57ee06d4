// The photoelectric bench: a vacuum photocell lit by a lamp's lines through
// filters, a reverse p.d. from a potentiometer read on a voltmeter, and a
// microammeter on its 5 µA range. The learner finds each line's stopping
// potential and, from the graph against frequency, Planck's constant.
// The bench works with the school values c = 3e8 m/s, h = 6.63e-34 J s and
// e = 1.6e-19 C, so the learner's graph gives back 6.63.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// A line's frequency, in Hz, from its wavelength in nm.
double PhotonFrequency(double nm);

// The stopping potential, in V, of light of a frequency in Hz on a cathode
// of a work function in eV.
double StoppingPotential(double hz, double workFunctionEV);

// The reverse p.d., in V, at which the needle is seen to reach zero for a
// line with the current i0 µA at zero p.d. and the stopping potential vs.
double PhotoCutoffSeen(double i0, double vs);

// A step that a setting names, against the bench's value in a unit.
Result<void> constantStep(const practical::PhotoelectricLab& lab, const practical::Practical& p,
                          std::int64_t step, std::string_view name, std::string_view unit,
                          double value);

// The settings, the table and the constants' steps against the bench.
Result<void> validate(const practical::PhotoelectricLab& lab, const practical::Practical& p,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
