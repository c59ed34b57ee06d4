// The resonance tube bench: an open tube standing in a jar of water beside an
// upright metre rule. Forks of frequencies given in the table are held over
// it; the learner records the air column at the first resonance, and steps
// ask for the room's temperature and maybe one fork's second resonance.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The speed of sound in m s⁻¹ at the room's temperature in °C.
double SoundSpeed(double roomC);
// The end correction in cm of a tube `diameterCm` across.
double EndCorrection(double diameterCm);
// The air column in cm that resonates with a fork of `f` Hz at the
// resonance of `quarters` quarter wavelengths (1 for the first, 3 for the
// second); `v` in m s⁻¹, the end correction `e` in cm.
double ResonanceLength(double v, double f, double e, int quarters);
// The width in cm of the first resonance at half loudness.
double ResonanceWidth(double v, double f, double q);
// The longest air column the tube gives, in cm.
double longest(const practical::ResonanceLab& settings);

// The temperature step against the thermometer; run after the table.
Result<void> temperatureStep(const practical::ResonanceLab& settings,
                             const practical::Practical& p);
// The second resonance and its step; run last.
Result<void> secondStep(const practical::ResonanceLab& settings, const practical::Practical& p,
                        double v, double e);

Result<void> validate(const practical::ResonanceLab& settings, const practical::Practical& p,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
