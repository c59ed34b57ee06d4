// The concave mirror bench, found by no parallax: an object pin, a search pin
// moved until it shows no parallax with the image, the eye looking along the
// axis from a mark on the rule. Every given u must make a real image that the
// search pin can reach and the eye can test, and every expected v must be the
// image distance the mirror gives.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The mirror's image distance (cm): the same formula as the lens's.
double MirrorImage(double u, double f);

// How far (cm) the head can move sideways before the image slides off the
// mirror, with the eye `eye` cm from the pole, the image `v` cm from it and a
// mirror `diameter` cm across.
double MirrorSwayLimit(double eye, double v, double diameter);

Result<void> validate(const practical::MirrorLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
