// The lab's guide: its procedure one action a step, ticked off by the bench
// when the bench reports the event that completes it, with the idea on
// cards, the terms the learner may press, and notes on what the bench shows.
#pragma once

#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct GuideStep {
  std::string Text{};
  std::string Where{};  // "bench", "table" or "graph"
  std::string Done{};   // the bench event that completes it; empty: ticked by hand
  std::string Focus{};  // the part of the bench it is about
  bool operator==(const GuideStep&) const = default;
};

struct GuideCard {
  std::string Icon{};
  std::string Title{};
  std::string Text{};
  bool operator==(const GuideCard&) const = default;
};

struct GuideTerm {
  std::string Term{};
  std::string Means{};
  std::string Picture{};  // "", "oscillation" or "meniscus"
  bool operator==(const GuideTerm&) const = default;
};

struct GuideNote {
  std::string On{};  // the bench event it is shown on
  std::string See{};
  std::string Why{};
  bool operator==(const GuideNote&) const = default;
};

struct LabGuide {
  List<GuideStep> Steps{};
  List<GuideCard> Cards{};
  List<GuideTerm> Terms{};
  List<GuideNote> Notes{};
  bool operator==(const LabGuide&) const = default;
};

VELKORA_BOUND(GuideStep)
VELKORA_BOUND(GuideCard)
VELKORA_BOUND(GuideTerm)
VELKORA_BOUND(GuideNote)
VELKORA_BOUND(LabGuide)

}  // namespace velkora::practical
