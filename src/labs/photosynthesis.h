// The pondweed bench: the light of a lamp at a distance, the shoot's rate of
// bubbling under it (a non-rectangular hyperbola levelling off at a maximum
// rate), and the check of the settings and rows against the authored table.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The light of the lamp at `cm`: 10 000 ÷ d², so 1 at 100 cm and 100 at 10 cm.
double LightAt(double cm);

// Bubbles a minute under light `light`, with `slope` bubbles per unit of light
// where light limits, levelling off at `max_rate` raised by a warming of
// `warming` °C at a Q10 of 2.
double PhotosynthesisRate(double light, double slope, double max_rate, double warming);

Result<void> validate(const practical::PhotosynthesisLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
