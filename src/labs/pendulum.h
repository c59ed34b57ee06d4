// The pendulum bench: a simple pendulum whose lengths come from the table and
// whose times for a number of oscillations the learner records in it.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// A length as the table gives it, in metres.
double metres(const practical::PendulumLab& settings, double length);

// The time of one oscillation in seconds of a pendulum `length` metres long
// released from `amplitudeDeg` degrees, with the first two terms of the
// finite-amplitude series.
double PendulumPeriod(double length, double g, double amplitudeDeg);

Result<void> validate(const practical::PendulumLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
