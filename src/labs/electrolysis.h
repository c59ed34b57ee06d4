// The electrolysis bench: a battery drives a steady current through a
// rheostat, an ammeter and a cell, either acidified water in a Hofmann
// voltameter (the learner reads the gas in the two tubes) or copper(II)
// tetraoxosulphate(VI) between copper electrodes (the learner weighs them).
// Each table row is a time the author gives, with the learner's two readings.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The current with the rheostat at `rheostat` ohms, in amperes: the battery's
// e.m.f. less what the cell pushes back (never below 0), over the circuit.
double ElectrolysisCurrent(const practical::ElectrolysisLab& settings, double rheostat);

// The hydrogen freed at the cathode after `minutes` at the set current, in cm³.
double HydrogenCm3(const practical::ElectrolysisLab& settings, double minutes);

// The copper moved from the anode to the cathode after `minutes`, in grams.
double CopperDeposited(const practical::ElectrolysisLab& settings, double minutes);

// The circuit, the cell's settings and the table against the bench.
Result<void> validate(const practical::ElectrolysisLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
