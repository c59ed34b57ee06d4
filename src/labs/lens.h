// The converging lens bench: a cross-wire, the lens and a screen on a rule,
// the screen moved until the image of the cross-wire is sharp. Every given u
// must make an image the screen can catch on the bench, and every expected v
// must be the image distance the lens gives.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The image distance v (cm) of an object u cm from a lens of focal length f:
// u × f ÷ (u − f), and +Inf at u = f.
double LensImage(double u, double f);

Result<void> validate(const practical::LensLab& settings, const practical::ObservationTable* table);

}  // namespace velkora::labs
