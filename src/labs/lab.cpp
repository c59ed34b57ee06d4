/*
 * Tidies a practical's lab and checks it in a fixed order: title, introduction, the kind with its
 * own settings, then the guide, stopping at the first error. The kind is looked up in a table
 * whose entry tells whether its settings are there, what to say if not, and how to validate them.
 * Validation trims nothing itself, so blanks around a title count unless normalise ran first.
 */
#include "labs/lab.h"

#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "labs/graph_paper.h"
#include "labs/guide.h"
#include "labs/kinds.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr std::size_t kTitle = 80;
constexpr std::size_t kIntro = 1000;

}  // namespace

void normalise(std::optional<Lab>& lab) {
  if (!lab) return;
  lab->Title = std::string(utf8::Trim(lab->Title));
  lab->Intro = std::string(utf8::Trim(lab->Intro));
  normalise(lab->GraphPaper);
  normalise(lab->Guide);
}

Result<void> validate(const std::optional<Lab>& lab, const Practical& p) {
  if (!lab) return Ok();
  if (utf8::Count(lab->Title) > kTitle) {
    return Fail(Errorf("the lab's title is longer than %d characters", kTitle));
  }
  if (utf8::Count(lab->Intro) > kIntro) {
    return Fail(Errorf("the lab's introduction is longer than %d characters", kIntro));
  }
  if (auto r = bench(*lab, p); !r) return r;
  return validate(lab->Guide, lab->Kind);
}

Result<void> bench(const Lab& lab, const Practical& p) {
  const LabKind* kind = findKind(lab.Kind);
  if (kind == nullptr) {
    return Fail(Error(
        "a lab's kind must be pendulum, ohm, titration, food_tests, osmosis, graph_paper, hooke, "
        "refraction, moments, rates, salts, electrolysis, microscope, photosynthesis, enzymes, "
        "chromatography, lens, spring_oscillation, slide_wire, calorimetry, prism, concave_mirror, "
        "resonance_tube, induction, photoelectric, gm_counter or construction"));
  }
  // Presence is asked before Validate runs, so a lab without its own settings gets this sentence
  // even when it carries another kind's.
  if (!kind->Present(lab)) return Fail(Error(std::string(kind->Needs)));
  return only(lab, kind->Key, kind->Validate(lab, p));
}

Result<void> only(const Lab& lab, std::string_view kind, Result<void> validated) {
  if (!validated) return validated;
  for (const LabMember& m : kLabMembers) {
    if (m.Key != kind && m.Present(lab)) {
      return Fail(Errorf("a %s lab carries only its own settings, not %s", kind, m.Key));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
