// The slide-wire bench: a uniform 100 cm wire with a jockey and a
// centre-zero galvanometer, used as a metre bridge (an unknown resistance
// against the box) or a potentiometer (a cell's p.d. against the wire, on
// open circuit for l₀ and with the box across it for each row).
#pragma once

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The balance length, in cm from the 0 end of the wire, with the box at
// `boxOhms`; `loaded` puts the box across a potentiometer's cell. A balance
// past the end of the wire is +Inf.
double SlideWireBalance(const practical::SlideWireLab& lab, bool loaded, double boxOhms);

// A potentiometer's step that asks for l₀, against the bench.
Result<void> openStep(const practical::SlideWireLab& lab, const practical::Practical& p);

// The settings, the step that asks for l₀, and the authored table against
// what the bench shows.
Result<void> validate(const practical::SlideWireLab& lab, const practical::Practical& p,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
