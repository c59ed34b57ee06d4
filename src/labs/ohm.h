// The Ohm's law bench: a battery with its internal resistance in series with
// a rheostat, an ammeter and the wire under test, a voltmeter across the wire.
// The author gives the currents to set; the learner reads the p.d.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The current, in A, with the rheostat set to `rheostat` Ω.
double OhmCurrent(const practical::OhmLab& lab, double rheostat);

// Whether a meter's scale has a whole number of equal divisions, 10 to 100.
bool meterDivisions(double fullScale, double division);

// The settings, and the authored table against what the bench shows.
Result<void> validate(const practical::OhmLab& lab, const practical::ObservationTable* table);

}  // namespace velkora::labs
