/*
 * Holds the salt analysis bench as one ordered table of rules and answers from it what a stage
 * shows for a salt and what may be inferred. A lookup walks the rules of the stage from the top,
 * looks at the cation or the anion as the rule asks, and turns the first fit into two texts.
 * Separate checks turn away salts that are not tested in solution and stages that tell nothing
 * about a cation. Validation combines them in a fixed order, samples, columns, then rows, because
 * a row's result means something only once its ions are known to be valid.
 */
#include "labs/salts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

#include "base/format.h"
#include "base/utf8.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

// Both limits are also spelled out in the messages of validate, so a change here has to be made
// there as well.
constexpr std::size_t kSamples = 6;
constexpr std::size_t kName = 40;

// A new code needs more than a place in this list: a formula in ionFormulas, and a rule in the
// stages that name their ions one by one, such as naoh_drops. Without that rule saltResult returns
// nothing and validate blames the stage.
constexpr std::array<std::string_view, 10> kCations = {"nh4", "na", "k",  "ca",  "zn",
                                                       "al",  "pb", "cu", "fe2", "fe3"};
constexpr std::array<std::string_view, 4> kAnions = {"co3", "so4", "cl", "no3"};

// Serves the braced lists written at the calls. The array version below cannot take those, since
// its size cannot be deduced from a bare list.
bool oneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

template <std::size_t N>
bool oneOf(std::string_view code, const std::array<std::string_view, N>& codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Which ion of the sample a rule looks at.
enum class By { kCation, kAnion };

// What a rule lets the learner infer: a fixed text, or an ion's formula and
// " present" / " absent". kTheCation stands for the sample's own cation.
constexpr std::string_view kTheCation = "*";
struct Inferred {
  // A fixed text wins over ion when it is not empty, so a rule sets one or the other.
  std::string_view fixed;
  std::string_view ion;
  bool present = true;
};
constexpr Inferred text(std::string_view t) {
  return Inferred{.fixed = t};
}
constexpr Inferred present(std::string_view ion) {
  return Inferred{.ion = ion, .present = true};
}
constexpr Inferred absent(std::string_view ion) {
  return Inferred{.ion = ion, .present = false};
}

// One rule: a stage, the codes of the ion it fits (none: any), what is seen
// and what is inferred. A stage's rules are tried from the top.
struct Rule {
  std::string_view stage;
  By by;
  // Four places are enough for the longest list in use (nh4, na, k, ca), and the places left over
  // are empty. An empty first place makes the rule fit any ion.
  std::array<std::string_view, 4> codes;
  std::string_view observation;
  Inferred inference;
};

constexpr std::string_view kNoPrecipitate = "No precipitate";
constexpr std::string_view kInsoluble = "Precipitate insoluble in excess";
constexpr std::string_view kDissolves = "Precipitate dissolves in excess";
constexpr std::string_view kNoGas = "No gas; litmus paper stays red";
constexpr std::string_view kAmmonia = "Pungent gas that turns moist red litmus paper blue";
constexpr std::string_view kWhiteGel = "White gelatinous precipitate";
constexpr std::string_view kWhite = "White precipitate";
constexpr std::string_view kDirtyGreen = "Dirty-green precipitate";
constexpr std::string_view kReddishBrown = "Reddish-brown precipitate";
// Ca²⁺ is ruled out here but not in the ammonia text below, because in the rules calcium gives a
// precipitate with sodium hydroxide and none with ammonia.
constexpr Inferred kNaOHAbsent = text("Ca²⁺, Zn²⁺, Al³⁺, Pb²⁺, Cu²⁺, Fe²⁺ and Fe³⁺ absent");
constexpr Inferred kNH3Absent = text("Zn²⁺, Al³⁺, Pb²⁺, Cu²⁺, Fe²⁺ and Fe³⁺ absent");
constexpr Inferred kFourMay = text("Ca²⁺, Zn²⁺, Al³⁺ or Pb²⁺ may be present");
constexpr Inferred kThreeMay = text("Zn²⁺, Al³⁺ or Pb²⁺ may be present");
// SO₃²⁻ is something the learner may infer, although no sample can contain it: kAnions has no code
// for it.
constexpr Inferred kBariumMay = text("SO₄²⁻, SO₃²⁻ or CO₃²⁻ may be present");
constexpr Inferred kBariumAbsent = text("SO₄²⁻, SO₃²⁻ and CO₃²⁻ absent");

// Order matters within a stage. A rule without codes fits any ion and has to stay last, or it
// hides the rules under it: at naoh_warm nh4 takes the first rule and zn falls through to the
// second. A stage with no such rule must name each ion itself, as naoh_drops does with all ten
// cations and bacl2 with all four anions.
constexpr Rule kRules[] = {
    {"naoh_drops", By::kCation, {"cu"}, "Blue precipitate", present("cu")},
    {"naoh_drops", By::kCation, {"fe2"}, kDirtyGreen, present("fe2")},
    {"naoh_drops", By::kCation, {"fe3"}, kReddishBrown, present("fe3")},
    {"naoh_drops", By::kCation, {"nh4", "na", "k"}, kNoPrecipitate, kNaOHAbsent},
    {"naoh_drops", By::kCation, {"zn", "al"}, kWhiteGel, kFourMay},
    {"naoh_drops", By::kCation, {"ca", "pb"}, kWhite, kFourMay},

    {"naoh_excess", By::kCation, {"cu", "fe2", "fe3"}, kInsoluble, present(kTheCation)},
    {"naoh_excess", By::kCation, {"nh4", "na", "k"}, kNoPrecipitate, kNaOHAbsent},
    {"naoh_excess", By::kCation, {"ca"}, kInsoluble, present("ca")},
    {"naoh_excess", By::kCation, {"zn", "al", "pb"}, kDissolves, kThreeMay},

    {"naoh_warm", By::kCation, {"nh4"}, kAmmonia, present("nh4")},
    {"naoh_warm", By::kCation, {}, kNoGas, absent("nh4")},

    {"nh3_drops", By::kCation, {"zn", "al"}, kWhiteGel, kThreeMay},
    {"nh3_drops", By::kCation, {"pb"}, kWhite, kThreeMay},
    {"nh3_drops", By::kCation, {"cu"}, "Pale blue precipitate", present("cu")},
    {"nh3_drops", By::kCation, {"fe2"}, kDirtyGreen, present("fe2")},
    {"nh3_drops", By::kCation, {"fe3"}, kReddishBrown, present("fe3")},
    {"nh3_drops", By::kCation, {"nh4", "na", "k", "ca"}, kNoPrecipitate, kNH3Absent},

    {"nh3_excess", By::kCation, {"zn"}, kDissolves, present("zn")},
    {"nh3_excess", By::kCation, {"al", "pb"}, kInsoluble, text("Al³⁺ or Pb²⁺ present")},
    {"nh3_excess",
     By::kCation,
     {"cu"},
     "Precipitate dissolves to give a deep blue solution",
     present("cu")},
    {"nh3_excess", By::kCation, {"fe2", "fe3"}, kInsoluble, present(kTheCation)},
    {"nh3_excess", By::kCation, {"nh4", "na", "k", "ca"}, kNoPrecipitate, kNH3Absent},

    {"hcl", By::kAnion, {"co3"}, "Effervescence; the gas turns lime water milky", present("co3")},
    {"hcl", By::kAnion, {}, "No effervescence", absent("co3")},

    {"bacl2", By::kAnion, {"so4", "co3"}, kWhite, kBariumMay},
    {"bacl2", By::kAnion, {"cl", "no3"}, kNoPrecipitate, kBariumAbsent},

    {"bacl2_hcl", By::kAnion, {"co3"}, "Precipitate dissolves with effervescence", present("co3")},
    {"bacl2_hcl", By::kAnion, {"so4"}, "Precipitate insoluble in dilute HCl", present("so4")},
    {"bacl2_hcl", By::kAnion, {"cl", "no3"}, kNoPrecipitate, kBariumAbsent},

    {"agno3", By::kAnion, {"cl"}, kWhite, present("cl")},
    {"agno3", By::kAnion, {}, kNoPrecipitate, absent("cl")},

    {"agno3_nh3", By::kAnion, {"cl"}, kDissolves, present("cl")},
    {"agno3_nh3", By::kAnion, {}, kNoPrecipitate, absent("cl")},

    {"brown_ring", By::kAnion, {"no3"}, "Brown ring where the two liquids meet", present("no3")},
    {"brown_ring", By::kAnion, {}, "No brown ring", absent("no3")},

    {"devarda", By::kAnion, {"no3"}, kAmmonia, present("no3")},
    {"devarda", By::kAnion, {}, kNoGas, absent("no3")},

    {"flame", By::kCation, {"k"}, "Lilac flame", present("k")},
    {"flame", By::kCation, {"ca"}, "Brick-red flame", present("ca")},
    {"flame", By::kCation, {"cu"}, "Blue-green flame", present("cu")},
    {"flame", By::kCation, {"na"}, "Golden-yellow flame", present("na")},
    {"flame",
     By::kCation,
     {},
     "No characteristic flame colour",
     text("Na⁺, K⁺, Ca²⁺ and Cu²⁺ absent")},
};
// Adding or dropping a rule stops the build until this count is changed. The test file has its own
// copy of the rules and its own count, which need the same change.
static_assert(std::size(kRules) == 43);

bool fits(const Rule& rule, std::string_view ion) {
  if (rule.codes[0].empty()) return true;  // any ion
  for (std::string_view c : rule.codes) {
    // Unused places are skipped, so an empty ion code cannot match one of them by accident.
    if (!c.empty() && c == ion) return true;
  }
  return false;
}

std::string inference(const Inferred& i, std::string_view cation) {
  if (!i.fixed.empty()) return std::string(i.fixed);
  // For cu at naoh_excess the rule holds "*", which becomes the sample's own code, so the result
  // is "Cu²⁺ present". One rule can then serve cu, fe2 and fe3.
  const std::string_view ion = i.ion == kTheCation ? cation : i.ion;
  const auto& formulas = ionFormulas();
  // The map's std::less<> allows a lookup by string_view without building a string first.
  const auto it = formulas.find(ion);
  // Every ion a rule names is in the table; the sample's cation is checked
  // before a rule is looked up, so this is never reached with an unknown one.
  const std::string formula = it != formulas.end() ? it->second : std::string(ion);
  return formula + (i.present ? " present" : " absent");
}

// The sentences of the stages that tell nothing, and the error each is
// given as (kept so a caller can tell them apart by identity).
const Error& chlorideWithLead() {
  // Created on the first call and kept from then on, so later calls refer to the same object. The
  // other three reasons work alike.
  static const Error e(
      "a chloride added to a lead(II) salt precipitates lead(II) chloride, so the test shows "
      "nothing about the anion");
  return e;
}
const Error& silverWithLead() {
  static const Error e(
      "a lead(II) salt tested in solution is never a chloride, and aqueous ammonia precipitates "
      "lead(II) hydroxide from it, so the silver nitrate test shows nothing about the anion");
  return e;
}
const Error& flameWithLeadOrIron() {
  static const Error e("lead and iron salts are not identified by a flame test");
  return e;
}
const Error& devardaWithAmmonium() {
  static const Error e(
      "an ammonium salt gives ammonia with warm sodium hydroxide whether or not a "
      "trioxonitrate(V) is there, so Devarda's alloy shows nothing");
  return e;
}

bool knownStage(std::string_view stage) {
  for (const Rule& r : kRules) {
    if (r.stage == stage) return true;
  }
  return false;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& ionFormulas() {
  // The keys are the ten cation and four anion codes. A code missing here would be printed raw in
  // an inference, "cu present" in place of "Cu²⁺ present".
  static const std::map<std::string, std::string, std::less<>> formulas = {
      {"nh4", "NH₄⁺"},  {"na", "Na⁺"},    {"k", "K⁺"},    {"ca", "Ca²⁺"},  {"zn", "Zn²⁺"},
      {"al", "Al³⁺"},   {"pb", "Pb²⁺"},   {"cu", "Cu²⁺"}, {"fe2", "Fe²⁺"}, {"fe3", "Fe³⁺"},
      {"co3", "CO₃²⁻"}, {"so4", "SO₄²⁻"}, {"cl", "Cl⁻"},  {"no3", "NO₃⁻"},
  };
  return formulas;
}

SaltOutcome saltResult(std::string_view cation, std::string_view anion, std::string_view stage) {
  for (const Rule& r : kRules) {
    if (r.stage != stage) continue;
    // The rule chooses which ion counts, so at hcl the cation makes no difference to what is
    // observed.
    if (!fits(r, r.by == By::kCation ? cation : anion)) continue;
    return SaltOutcome{std::string(r.observation), inference(r.inference, cation)};
  }
  // Reached for an unknown stage, and also for an unknown ion at a stage that has no rule for any
  // ion.
  return {};
}

Result<void> saltStageFits(std::string_view cation, std::string_view stage) {
  // The stage name itself is not checked in this function. An unknown one comes out as fitting,
  // which is why validate asks saltResult first.
  if (cation == "pb") {
    // Barium chloride and hydrochloric acid bring chloride in; silver nitrate
    // brings none, but a lead(II) salt in solution holds no chloride to find,
    // and the ammonia that follows throws down lead(II) hydroxide.
    if (oneOf(stage, {"hcl", "bacl2", "bacl2_hcl"})) return Fail(chlorideWithLead());
    if (oneOf(stage, {"agno3", "agno3_nh3"})) return Fail(silverWithLead());
  }
  // Lead is named again because the block above lets it through for a flame test.
  if (oneOf(cation, {"pb", "fe2", "fe3"}) && stage == "flame") {
    return Fail(flameWithLeadOrIron());
  }
  if (cation == "nh4" && stage == "devarda") return Fail(devardaWithAmmonium());
  return Ok();
}

bool saltSoluble(std::string_view cation, std::string_view anion) {
  // Only pb is turned away here, so an unknown cation would count as soluble. The codes have to be
  // checked before this function is asked, as validate does. An unknown anion ends in false.
  if (anion == "cl") return cation != "pb";
  if (anion == "co3") return oneOf(cation, {"nh4", "na", "k"});
  if (anion == "no3") return cation != "fe2";
  if (anion == "so4") return cation != "ca" && cation != "pb";
  return false;
}

Result<void> validate(const SaltsLab& s, const ObservationTable* table) {
  if (s.Samples.empty() || s.Samples.size() > kSamples) {
    return Fail(Error("a salt analysis lab has 1 to 6 samples"));
  }
  for (std::size_t i = 0; i < s.Samples.size(); ++i) {
    const SaltSample& sample = s.Samples[i];
    // Length is counted in characters, not bytes, so accented letters do not use up the limit
    // faster.
    const std::size_t n = utf8::Count(sample.Name);
    bool own = n >= 1 && n <= kName;
    // Looks only at earlier samples, so of two equal names the later one is refused: for X, Y, X
    // that is sample 3. The loop does not run if the length is already wrong.
    for (std::size_t j = 0; own && j < i; ++j) own = s.Samples[j].Name != sample.Name;
    if (!own) {
      return Fail(Errorf(
          "salt analysis lab, sample %d needs a name of its own, at most 40 characters", i + 1));
    }
    if (!oneOf(sample.Cation, kCations)) {
      return Fail(Errorf(
          "salt analysis lab, sample %s: the cation is nh4, na, k, ca, zn, al, pb, cu, fe2 or fe3",
          sample.Name));
    }
    if (!oneOf(sample.Anion, kAnions)) {
      return Fail(
          Errorf("salt analysis lab, sample %s: the anion is co3, so4, cl or no3", sample.Name));
    }
    if (!saltSoluble(sample.Cation, sample.Anion)) {
      return Fail(Errorf(
          "salt analysis lab, sample %s: that salt is not one that is tested in solution (it is "
          "insoluble, or does not keep)",
          sample.Name));
    }
  }
  const std::int64_t columns[] = {s.ObservationColumn, s.InferenceColumn};
  // Refuses an absent table and columns that are equal or out of range. The dereferences of table
  // and column below depend on it.
  if (auto r = labColumns("a salt analysis lab", table, columns); !r) return r;
  for (std::int64_t c : columns) {
    if (column(*table, c)->Kind != "text") {
      return Fail(
          Error("a salt analysis lab's observation and inference columns are text columns"));
    }
  }
  // The lab's rows and the table's are paired by position, so the loop below may use one index for
  // both only when the counts are equal.
  if (s.Rows.size() != table->Rows.size()) {
    return Fail(Errorf(
        "a salt analysis lab says which sample and stage each row of the table is for: it has %d, "
        "the table has %d rows",
        s.Rows.size(), table->Rows.size()));
  }
  for (std::size_t i = 0; i < s.Rows.size(); ++i) {
    const SaltRow& row = s.Rows[i];
    const std::size_t r = i + 1;
    // The sample index counts from 0 and is printed as written, while the row in the same message
    // counts from 1. With three samples, 3 is the first index refused.
    if (row.Sample < 0 || static_cast<std::uint64_t>(row.Sample) >= s.Samples.size()) {
      return Fail(Errorf("salt analysis lab, table row %d: there is no sample %d", r, row.Sample));
    }
    const SaltSample& sample = s.Samples[static_cast<std::size_t>(row.Sample)];
    const SaltOutcome bench = saltResult(sample.Cation, sample.Anion, row.Stage);
    // Both ions have been checked by now and the rules cover each of them at each known stage, so
    // an empty observation can only mean an unknown stage.
    if (bench.Observation.empty()) {
      return Fail(
          Errorf("salt analysis lab, table row %d: the stage is not one the bench knows", r));
    }
    if (auto fit = saltStageFits(sample.Cation, row.Stage); !fit) {
      // %w keeps the reason as a cause of the new error, so a caller can still recognise which one
      // it was.
      return Fail(Errorf("salt analysis lab, table row %d: %w", r, fit.error()));
    }
    // The later of two equal rows is the one reported. The pair has to match: the same stage on
    // another sample is no repeat.
    for (std::size_t j = 0; j < i; ++j) {
      if (s.Rows[j].Sample == row.Sample && s.Rows[j].Stage == row.Stage) {
        return Fail(
            Errorf("salt analysis lab, table row %d repeats a stage on the same sample", r));
      }
    }
    const auto at = static_cast<std::int64_t>(i);
    // Runs in step with columns: place 0 is the observation, place 1 the inference. Swapping one
    // array alone would compare each text with the wrong column.
    const std::string* texts[] = {&bench.Observation, &bench.Inference};
    for (std::size_t k = 0; k < 2; ++k) {
      if (!learnerEmpty(*table, at, columns[k])) {
        return Fail(Errorf(
            "salt analysis lab, table row %d: what is observed and inferred is the learner's, so "
            "the cells must be empty",
            r));
      }
      // Keeps a learner who records exactly what the bench shows from being marked wrong. If an
      // exact column expects "blue precipitate", cu at naoh_drops gives "Blue precipitate" and the
      // row is refused.
      if (!expectedTextAgrees(*table, at, columns[k], *texts[k])) {
        return Fail(Errorf(
            "salt analysis lab, table row %d: the bench gives %q, which the table would mark wrong",
            r, *texts[k]));
      }
    }
  }
  return Ok();
}

}  // namespace velkora::labs
