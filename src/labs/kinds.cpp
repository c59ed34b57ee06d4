/*
 * Maps a lab kind's key to two functions, one that tells whether a lab carries that kind's
 * settings and one that checks those settings against the practical. A template builds each row at
 * compile time from a member pointer and an input choice, so the rows share one shape while
 * calling different validators. A caller gets a row by key or walks them all, calls Present, and
 * calls Validate only if that returned true; Needs is the text for the other case. The table is
 * constant, so lookups share no changing state.
 */
#include "labs/kinds.h"

#include <array>

#include "labs/calorimetry.h"
#include "labs/chromatography.h"
#include "labs/concave_mirror.h"
#include "labs/construction.h"
#include "labs/electrolysis.h"
#include "labs/enzymes.h"
#include "labs/food_tests.h"
#include "labs/gm_counter.h"
#include "labs/graph_paper.h"
#include "labs/hooke.h"
#include "labs/induction.h"
#include "labs/kit.h"
#include "labs/lens.h"
#include "labs/microscope.h"
#include "labs/moments.h"
#include "labs/ohm.h"
#include "labs/osmosis.h"
#include "labs/pendulum.h"
#include "labs/photoelectric.h"
#include "labs/photosynthesis.h"
#include "labs/prism.h"
#include "labs/rates.h"
#include "labs/refraction.h"
#include "labs/resonance_tube.h"
#include "labs/salts.h"
#include "labs/slide_wire.h"
#include "labs/spring_oscillation.h"
#include "labs/titration.h"
#include "practical/practical.h"

namespace velkora::labs {

using namespace practical;

namespace {

// One row of the table: the settings member the kind reads and what its
// validator is given. The validator is the `validate` overload for the
// member's record, declared in the kind's own header.
template <auto Member, Inputs In>
constexpr LabKind row(std::string_view key, std::string_view needs) {
  // Neither lambda captures anything, because the member pointer and the input choice are template
  // arguments. That is what lets them convert to the plain function pointers LabKind holds;
  // capturing a local here would stop the row from compiling.
  return LabKind{key, needs, In, [](const Lab& lab) { return (lab.*Member).has_value(); },
                 [](const Lab& lab, const Practical& p) -> Result<void> {
                   // The optional is dereferenced without a test, so Present must have returned
                   // true for this same lab; with empty settings this is undefined behaviour.
                   const auto& settings = *(lab.*Member);
                   // The choice is made at compile time and the branches not taken are discarded
                   // for that row. A kind therefore needs only the overload matching its Inputs
                   // value: the pendulum row compiles with no overload that takes a graph. With a
                   // plain if, all four calls would have to compile for every settings type.
                   if constexpr (In == Inputs::kTable) {
                     return validate(settings, tableOf(p));
                   } else if constexpr (In == Inputs::kPracticalTable) {
                     // Argument order matters to overload resolution: settings first, then the
                     // practical, then the table last.
                     return validate(settings, p, tableOf(p));
                   } else if constexpr (In == Inputs::kGraphTable) {
                     // The optional graph becomes a pointer, null when the practical has none, so
                     // a validator used with kGraphTable has to handle null. The pointer refers
                     // into p and is good only while p lives.
                     return validate(settings, p.Graph ? &*p.Graph : nullptr, tableOf(p));
                   } else {
                     // Reached for kPractical, and also for any Inputs value added later without a
                     // branch of its own above.
                     return validate(settings, p);
                   }
                 }};
}

// The size must match the number of rows. Too small a number fails to compile, but too large a one
// compiles and leaves rows at the end with an empty key and null function pointers, which findKind
// would return for an empty key. Keys are spelled out separately from members and may differ, as
// with Spring under "spring_oscillation" and Mirror under "concave_mirror".
constexpr std::array<LabKind, 27> kKinds = {{
    row<&Lab::Pendulum, Inputs::kTable>("pendulum", "a pendulum lab needs its pendulum settings"),
    row<&Lab::Ohm, Inputs::kTable>("ohm", "an Ohm's law lab needs its ohm settings"),
    row<&Lab::Titration, Inputs::kTable>("titration",
                                         "a titration lab needs its titration settings"),
    row<&Lab::FoodTests, Inputs::kTable>("food_tests",
                                         "a food tests lab needs its food_tests settings"),
    row<&Lab::Osmosis, Inputs::kTable>("osmosis", "an osmosis lab needs its osmosis settings"),
    row<&Lab::GraphPaper, Inputs::kGraphTable>("graph_paper",
                                               "a graph paper lab needs its graph_paper settings"),
    row<&Lab::Hooke, Inputs::kTable>("hooke", "a Hooke's law lab needs its hooke settings"),
    row<&Lab::Refraction, Inputs::kTable>("refraction",
                                          "a glass block lab needs its refraction settings"),
    row<&Lab::Moments, Inputs::kTable>("moments", "a moments lab needs its moments settings"),
    row<&Lab::Rates, Inputs::kTable>("rates", "a rates of reaction lab needs its rates settings"),
    row<&Lab::Salts, Inputs::kTable>("salts", "a salt analysis lab needs its salts settings"),
    row<&Lab::Electrolysis, Inputs::kTable>("electrolysis",
                                            "an electrolysis lab needs its electrolysis settings"),
    row<&Lab::Microscope, Inputs::kTable>("microscope",
                                          "a microscope lab needs its microscope settings"),
    row<&Lab::Photosynthesis, Inputs::kTable>(
        "photosynthesis", "a photosynthesis lab needs its photosynthesis settings"),
    row<&Lab::Enzymes, Inputs::kTable>("enzymes", "an enzymes lab needs its enzymes settings"),
    row<&Lab::Chromatography, Inputs::kTable>(
        "chromatography", "a chromatography lab needs its chromatography settings"),
    row<&Lab::Lens, Inputs::kTable>("lens", "a lens lab needs its lens settings"),
    row<&Lab::Spring, Inputs::kTable>(
        "spring_oscillation", "a spring oscillation lab needs its spring_oscillation settings"),
    row<&Lab::SlideWire, Inputs::kPracticalTable>("slide_wire",
                                                  "a slide-wire lab needs its slide_wire settings"),
    row<&Lab::Calorimetry, Inputs::kTable>("calorimetry",
                                           "a calorimetry lab needs its calorimetry settings"),
    row<&Lab::Prism, Inputs::kTable>("prism", "a prism lab needs its prism settings"),
    row<&Lab::Mirror, Inputs::kTable>("concave_mirror",
                                      "a concave mirror lab needs its concave_mirror settings"),
    row<&Lab::Resonance, Inputs::kPracticalTable>(
        "resonance_tube", "a resonance tube lab needs its resonance_tube settings"),
    row<&Lab::Induction, Inputs::kTable>("induction",
                                         "an induction lab needs its induction settings"),
    row<&Lab::Photoelectric, Inputs::kPracticalTable>(
        "photoelectric", "a photoelectric lab needs its photoelectric settings"),
    row<&Lab::GMCounter, Inputs::kPracticalTable>("gm_counter",
                                                  "a GM counter lab needs its gm_counter settings"),
    row<&Lab::Construction, Inputs::kPractical>(
        "construction", "a construction lab needs its construction settings"),
}};

}  // namespace

// The span views the static array, so it and pointers to its rows stay valid for the whole run.
std::span<const LabKind> labKinds() {
  return kKinds;
}

// A linear scan that returns a pointer into the static table, so the caller must not free it. If
// two rows shared a key, the earlier would hide the later.
const LabKind* findKind(std::string_view key) {
  for (const LabKind& k : kKinds) {
    // Case and spaces count: "hooke" finds its row, while "Hooke" or "hooke " falls through to
    // null.
    if (k.Key == key) return &k;
  }
  return nullptr;
}

}  // namespace velkora::labs
