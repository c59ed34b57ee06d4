// The GM counter bench: a Geiger–Müller tube and scaler, a source and the
// lead-lined box that shields it, for the half-life of protactinium-234 or
// the absorption of beta particles. Counting is random, so the practical
// stores every count the learner is shown; the checks here make sure each
// one is a count the bench could give and that the table agrees with them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The scaler's preset counting times, in s, in order.
std::span<const double> scalerTimes();

// The most absorbers an absorption lab's kit holds: every subset of one
// material is tried when a thickness is stacked.
inline constexpr std::size_t kMostAbsorbers = 8;

// What a count is taken under: the reading's settings at the tube's distance.
struct GMCondition {
  bool Boxed = false;
  double StartS = 0;
  double Seconds = 0;
  double DistanceCm = 0;
  double AlMm = 0;
  double PaperMm = 0;
  double LeadMm = 0;
};

// A stored reading's condition, the tube at the lab's stated distance.
GMCondition condition(const practical::GMCounterLab& lab, const practical::GMReading& reading);

// The decay constant, per s.
double Lambda(const practical::GMCounterLab& lab);

// The mean count under a condition: the source's counts, scaled by the
// inverse square from the hidden origin, plus the background.
double GMExpected(const practical::GMCounterLab& lab, const GMCondition& c);

// The background: the first boxed reading's count and counting time, or 0
// counts over 1 s when there is none.
struct GMBackground {
  double Count = 0;
  double Seconds = 1;
};
GMBackground background(const practical::GMCounterLab& lab);

// A count less the background over the lab's counting time.
double GMCorrected(const practical::GMCounterLab& lab, double count);

// Whether the kit's absorbers of a material stack to the thickness (within
// 0.000001 mm); 0 can always be made. A material with more than
// kMostAbsorbers sheets is not searched and makes nothing but 0.
bool makeable(const practical::GMCounterLab& lab, std::string_view material, double mm);

// The settings, the stored readings and the table against the bench.
Result<void> validate(const practical::GMCounterLab& lab, const practical::Practical& p,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
