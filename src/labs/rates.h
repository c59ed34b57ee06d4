// The rates bench: the disappearing cross, sodium thiosulphate and dilute
// hydrochloric acid. Each table row is one run, diluted and warmed as its
// settings say; the bench's model gives the time the cross takes to vanish.
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The seconds for the cross to disappear in one run: inversely as the
// thiosulphate's share of the volume, shortened above room temperature by
// the Arrhenius factor.
double RateSeconds(double referenceSeconds, double roomC, double activationKJ, double thioCm3,
                   double waterCm3, double tempC);

// The settings and the runs against the table.
Result<void> validate(const practical::RatesLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
