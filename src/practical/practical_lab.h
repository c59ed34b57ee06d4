// The virtual lab bench that a practical may carry: its kind, title and
// introduction, one settings member per lab kind (only its own kind's is
// there), and its guide. Each kind's settings record has its own header.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "practical/lab_calorimetry.h"
#include "practical/lab_chromatography.h"
#include "practical/lab_concave_mirror.h"
#include "practical/lab_construction.h"
#include "practical/lab_electrolysis.h"
#include "practical/lab_enzymes.h"
#include "practical/lab_food_tests.h"
#include "practical/lab_gm_counter.h"
#include "practical/lab_graph_paper.h"
#include "practical/lab_guide.h"
#include "practical/lab_hooke.h"
#include "practical/lab_induction.h"
#include "practical/lab_lens.h"
#include "practical/lab_microscope.h"
#include "practical/lab_moments.h"
#include "practical/lab_ohm.h"
#include "practical/lab_osmosis.h"
#include "practical/lab_pendulum.h"
#include "practical/lab_photoelectric.h"
#include "practical/lab_photosynthesis.h"
#include "practical/lab_prism.h"
#include "practical/lab_rates.h"
#include "practical/lab_refraction.h"
#include "practical/lab_resonance_tube.h"
#include "practical/lab_salts.h"
#include "practical/lab_slide_wire.h"
#include "practical/lab_spring_oscillation.h"
#include "practical/lab_titration.h"

namespace velkora::practical {

// Nothing in this struct ties Kind to the settings: none or several of the optionals can be filled
// and it still compiles and compares. Whoever builds a Lab has to keep them in step. A new kind
// needs its header, an optional here and an entry at the matching place in kLabMembers, with the
// array size raised by one.
struct Lab {
  // Plain text, empty by default; a value that is no key of kLabMembers can be stored without an
  // error.
  std::string Kind{};
  std::string Title{};
  std::string Intro{};
  // The settings members, in the order they are written.
  std::optional<PendulumLab> Pendulum{};
  // An empty optional means that the lab has no settings of this kind. One that holds a
  // default-made record is a different state and counts as present in kLabMembers.
  std::optional<OhmLab> Ohm{};
  std::optional<TitrationLab> Titration{};
  std::optional<FoodTestsLab> FoodTests{};
  std::optional<OsmosisLab> Osmosis{};
  std::optional<GraphPaperLab> GraphPaper{};
  std::optional<HookeLab> Hooke{};
  std::optional<RefractionLab> Refraction{};
  std::optional<MomentsLab> Moments{};
  std::optional<RatesLab> Rates{};
  std::optional<SaltsLab> Salts{};
  std::optional<ElectrolysisLab> Electrolysis{};
  std::optional<MicroscopeLab> Microscope{};
  std::optional<PhotosynthesisLab> Photosynthesis{};
  std::optional<EnzymesLab> Enzymes{};
  std::optional<ChromatographyLab> Chromatography{};
  std::optional<LensLab> Lens{};
  // Its key is "spring_oscillation", so a key cannot be worked out from the member's name;
  // kLabMembers is where the two are paired.
  std::optional<SpringLab> Spring{};
  std::optional<CalorimetryLab> Calorimetry{};
  // Keyed as "concave_mirror", after the kind and not after this member.
  std::optional<MirrorLab> Mirror{};
  std::optional<SlideWireLab> SlideWire{};
  std::optional<PrismLab> Prism{};
  std::optional<ResonanceLab> Resonance{};
  std::optional<InductionLab> Induction{};
  std::optional<PhotoelectricLab> Photoelectric{};
  std::optional<GMCounterLab> GMCounter{};
  std::optional<ConstructionLab> Construction{};
  // Has no entry in kLabMembers, so a walk over that table misses it: a lab with a guide and no
  // settings shows no member present.
  std::optional<LabGuide> Guide{};
  // Compares member by member, so the record types held here need an == of their own, or this
  // operator is deleted. An empty optional equals only another empty one.
  bool operator==(const Lab&) const = default;
};

// One settings member of the lab: its JSON key (the kind itself) and whether
// a lab carries it.
struct LabMember {
  // A view that owns nothing: the entries point at string literals, which last as long as the
  // program. A key built from a temporary string would dangle.
  std::string_view Key;
  // A plain function pointer, which a lambda without captures converts to; that lets the table be
  // constexpr. If the array size exceeds the entries written, the rest get an empty key and a null
  // pointer here, and calling that crashes.
  bool (*Present)(const Lab&);
};

// The settings members in the order they are written.
inline constexpr std::array<LabMember, 27> kLabMembers = {{
    {"pendulum", [](const Lab& l) { return l.Pendulum.has_value(); }},
    {"ohm", [](const Lab& l) { return l.Ohm.has_value(); }},
    {"titration", [](const Lab& l) { return l.Titration.has_value(); }},
    {"food_tests", [](const Lab& l) { return l.FoodTests.has_value(); }},
    {"osmosis", [](const Lab& l) { return l.Osmosis.has_value(); }},
    {"graph_paper", [](const Lab& l) { return l.GraphPaper.has_value(); }},
    {"hooke", [](const Lab& l) { return l.Hooke.has_value(); }},
    {"refraction", [](const Lab& l) { return l.Refraction.has_value(); }},
    {"moments", [](const Lab& l) { return l.Moments.has_value(); }},
    {"rates", [](const Lab& l) { return l.Rates.has_value(); }},
    {"salts", [](const Lab& l) { return l.Salts.has_value(); }},
    {"electrolysis", [](const Lab& l) { return l.Electrolysis.has_value(); }},
    {"microscope", [](const Lab& l) { return l.Microscope.has_value(); }},
    {"photosynthesis", [](const Lab& l) { return l.Photosynthesis.has_value(); }},
    {"enzymes", [](const Lab& l) { return l.Enzymes.has_value(); }},
    {"chromatography", [](const Lab& l) { return l.Chromatography.has_value(); }},
    {"lens", [](const Lab& l) { return l.Lens.has_value(); }},
    {"spring_oscillation", [](const Lab& l) { return l.Spring.has_value(); }},
    {"calorimetry", [](const Lab& l) { return l.Calorimetry.has_value(); }},
    {"concave_mirror", [](const Lab& l) { return l.Mirror.has_value(); }},
    {"slide_wire", [](const Lab& l) { return l.SlideWire.has_value(); }},
    {"prism", [](const Lab& l) { return l.Prism.has_value(); }},
    {"resonance_tube", [](const Lab& l) { return l.Resonance.has_value(); }},
    {"induction", [](const Lab& l) { return l.Induction.has_value(); }},
    {"photoelectric", [](const Lab& l) { return l.Photoelectric.has_value(); }},
    {"gm_counter", [](const Lab& l) { return l.GMCounter.has_value(); }},
    {"construction", [](const Lab& l) { return l.Construction.has_value(); }},
}};

}  // namespace velkora::practical
