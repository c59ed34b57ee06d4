/*
 * Tests the salt bench from two sides. The lookup is compared with a second copy of the rules,
 * walked by a separate function, over the full set of cations, anions and stages. Validation is
 * then tested by editing a good fixture and comparing the exact refusal, where an empty text means
 * the practical is accepted. Edits that alter a salt often clear the table's expected texts first,
 * since those describe the fixture's own salts. One test goes past the wording and checks that a
 * row's error still carries the reason it was built from.
 */
#include "labs/salts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: samples X copper(II) sulphate, Y sodium trioxonitrate(V), Z
// ammonium chloride; rows 1 naoh_drops on X, 2 flame on X, 3 brown_ring on
// Y, 4 naoh_warm on Z, 5 agno3 on Z, 6 devarda on Y. Column 1 names the test
// (given), 2 the observation and 3 the inference (both ignore_case,
// collapse); rows 1 to 5 expect the bench's texts, row 6 nothing.
SaltsLab& lab(Practical& p) {
  // Dereferences the salts part without a test, so it is only for practicals made from the salts
  // fixture.
  return *p.Lab->Salts;
}
void noExpected(Practical& p) {
  // Lets a case change a salt or a stage without the fixture's texts for rows 1 to 5 being
  // compared with the new result and causing a refusal the case is not about.
  p.Table->Expected.Reset();
}
void sample(Practical& p, std::size_t i, const char* cation, const char* anion) {
  // The name stays, so messages still speak of X, Y or Z whatever the salt has become.
  lab(p).Samples[i].Cation = cation;
  lab(p).Samples[i].Anion = anion;
}

// The bench's own lists are private to salts.cpp, so these are separate copies that have to be
// kept in step by hand.
const char* const kCations[] = {"nh4", "na", "k", "ca", "zn", "al", "pb", "cu", "fe2", "fe3"};
const char* const kAnions[] = {"co3", "so4", "cl", "no3"};
// With ten cations and four anions, these 13 stages make 520 combinations for the lookup test.
const char* const kStages[] = {"naoh_drops", "naoh_excess", "naoh_warm", "nh3_drops", "nh3_excess",
                               "hcl",        "bacl2",       "bacl2_hcl", "agno3",     "agno3_nh3",
                               "brown_ring", "devarda",     "flame"};

// The formulas the inferences print, as the bench's data gives them.
const std::map<std::string, std::string> kFormulas = {
    {"nh4", "NH₄⁺"},  {"na", "Na⁺"},    {"k", "K⁺"},    {"ca", "Ca²⁺"},  {"zn", "Zn²⁺"},
    {"al", "Al³⁺"},   {"pb", "Pb²⁺"},   {"cu", "Cu²⁺"}, {"fe2", "Fe²⁺"}, {"fe3", "Fe³⁺"},
    {"co3", "CO₃²⁻"}, {"so4", "SO₄²⁻"}, {"cl", "Cl⁻"},  {"no3", "NO₃⁻"},
};

// The bench's 43 rules as written: the stage, whose ion it looks at, the
// codes it fits (empty: any), the observation and the inference; "the cation
// present" is the sample's own cation.
struct Rule {
  const char* stage;
  bool byCation;
  // A vector needs no filler places, so "any ion" is simply an empty list here.
  std::vector<std::string> codes;
  const char* observation;
  const char* inference;
};
// Rules must use this name and not the same words typed out, because firstFit recognises the
// marker by its address.
const char* const kTheCation = "the cation present";
// The texts are written out in full instead of being shared through constants, so a wrong word in
// one of the bench's constants shows up as a difference. Rules without codes must come last in
// their stage here too, because firstFit stops at the first that fits.
const std::vector<Rule> kRules = {
    {"naoh_drops", true, {"cu"}, "Blue precipitate", "Cu²⁺ present"},
    {"naoh_drops", true, {"fe2"}, "Dirty-green precipitate", "Fe²⁺ present"},
    {"naoh_drops", true, {"fe3"}, "Reddish-brown precipitate", "Fe³⁺ present"},
    {"naoh_drops",
     true,
     {"nh4", "na", "k"},
     "No precipitate",
     "Ca²⁺, Zn²⁺, Al³⁺, Pb²⁺, Cu²⁺, Fe²⁺ and Fe³⁺ absent"},
    {"naoh_drops",
     true,
     {"zn", "al"},
     "White gelatinous precipitate",
     "Ca²⁺, Zn²⁺, Al³⁺ or Pb²⁺ may be present"},
    {"naoh_drops",
     true,
     {"ca", "pb"},
     "White precipitate",
     "Ca²⁺, Zn²⁺, Al³⁺ or Pb²⁺ may be present"},
    {"naoh_excess", true, {"cu", "fe2", "fe3"}, "Precipitate insoluble in excess", kTheCation},
    {"naoh_excess",
     true,
     {"nh4", "na", "k"},
     "No precipitate",
     "Ca²⁺, Zn²⁺, Al³⁺, Pb²⁺, Cu²⁺, Fe²⁺ and Fe³⁺ absent"},
    {"naoh_excess", true, {"ca"}, "Precipitate insoluble in excess", "Ca²⁺ present"},
    {"naoh_excess",
     true,
     {"zn", "al", "pb"},
     "Precipitate dissolves in excess",
     "Zn²⁺, Al³⁺ or Pb²⁺ may be present"},
    {"naoh_warm",
     true,
     {"nh4"},
     "Pungent gas that turns moist red litmus paper blue",
     "NH₄⁺ present"},
    {"naoh_warm", true, {}, "No gas; litmus paper stays red", "NH₄⁺ absent"},
    {"nh3_drops",
     true,
     {"zn", "al"},
     "White gelatinous precipitate",
     "Zn²⁺, Al³⁺ or Pb²⁺ may be present"},
    {"nh3_drops", true, {"pb"}, "White precipitate", "Zn²⁺, Al³⁺ or Pb²⁺ may be present"},
    {"nh3_drops", true, {"cu"}, "Pale blue precipitate", "Cu²⁺ present"},
    {"nh3_drops", true, {"fe2"}, "Dirty-green precipitate", "Fe²⁺ present"},
    {"nh3_drops", true, {"fe3"}, "Reddish-brown precipitate", "Fe³⁺ present"},
    {"nh3_drops",
     true,
     {"nh4", "na", "k", "ca"},
     "No precipitate",
     "Zn²⁺, Al³⁺, Pb²⁺, Cu²⁺, Fe²⁺ and Fe³⁺ absent"},
    {"nh3_excess", true, {"zn"}, "Precipitate dissolves in excess", "Zn²⁺ present"},
    {"nh3_excess", true, {"al", "pb"}, "Precipitate insoluble in excess", "Al³⁺ or Pb²⁺ present"},
    {"nh3_excess",
     true,
     {"cu"},
     "Precipitate dissolves to give a deep blue solution",
     "Cu²⁺ present"},
    {"nh3_excess", true, {"fe2", "fe3"}, "Precipitate insoluble in excess", kTheCation},
    {"nh3_excess",
     true,
     {"nh4", "na", "k", "ca"},
     "No precipitate",
     "Zn²⁺, Al³⁺, Pb²⁺, Cu²⁺, Fe²⁺ and Fe³⁺ absent"},
    {"hcl", false, {"co3"}, "Effervescence; the gas turns lime water milky", "CO₃²⁻ present"},
    {"hcl", false, {}, "No effervescence", "CO₃²⁻ absent"},
    {"bacl2", false, {"so4", "co3"}, "White precipitate", "SO₄²⁻, SO₃²⁻ or CO₃²⁻ may be present"},
    {"bacl2", false, {"cl", "no3"}, "No precipitate", "SO₄²⁻, SO₃²⁻ and CO₃²⁻ absent"},
    {"bacl2_hcl", false, {"co3"}, "Precipitate dissolves with effervescence", "CO₃²⁻ present"},
    {"bacl2_hcl", false, {"so4"}, "Precipitate insoluble in dilute HCl", "SO₄²⁻ present"},
    {"bacl2_hcl", false, {"cl", "no3"}, "No precipitate", "SO₄²⁻, SO₃²⁻ and CO₃²⁻ absent"},
    {"agno3", false, {"cl"}, "White precipitate", "Cl⁻ present"},
    {"agno3", false, {}, "No precipitate", "Cl⁻ absent"},
    {"agno3_nh3", false, {"cl"}, "Precipitate dissolves in excess", "Cl⁻ present"},
    {"agno3_nh3", false, {}, "No precipitate", "Cl⁻ absent"},
    {"brown_ring", false, {"no3"}, "Brown ring where the two liquids meet", "NO₃⁻ present"},
    {"brown_ring", false, {}, "No brown ring", "NO₃⁻ absent"},
    {"devarda",
     false,
     {"no3"},
     "Pungent gas that turns moist red litmus paper blue",
     "NO₃⁻ present"},
    {"devarda", false, {}, "No gas; litmus paper stays red", "NO₃⁻ absent"},
    {"flame", true, {"k"}, "Lilac flame", "K⁺ present"},
    {"flame", true, {"ca"}, "Brick-red flame", "Ca²⁺ present"},
    {"flame", true, {"cu"}, "Blue-green flame", "Cu²⁺ present"},
    {"flame", true, {"na"}, "Golden-yellow flame", "Na⁺ present"},
    {"flame", true, {}, "No characteristic flame colour", "Na⁺, K⁺, Ca²⁺ and Cu²⁺ absent"},
};

// The first rule of the stage that fits, as the table is read top to bottom.
SaltOutcome firstFit(const std::string& cation, const std::string& anion,
                     const std::string& stage) {
  for (const Rule& r : kRules) {
    if (r.stage != stage) continue;
    const std::string& ion = r.byCation ? cation : anion;
    // An empty list counts as a fit from the start; otherwise one matching code is enough.
    bool fits = r.codes.empty();
    for (const std::string& c : r.codes) fits = fits || c == ion;
    if (!fits) continue;
    // This compares pointers, not letters, and works because the rules hold kTheCation itself. For
    // fe2 at nh3_excess the marker is replaced and the result is "Fe²⁺ present".
    const std::string inference =
        r.inference == kTheCation ? kFormulas.at(cation) + " present" : r.inference;
    return SaltOutcome{r.observation, inference};
  }
  return {};
}

TEST(SaltsLab, IonFormulas) {
  // Equal sizes, together with each expected code being found below, mean that both maps have the
  // same keys.
  EXPECT_EQ(ionFormulas().size(), kFormulas.size());
  for (const auto& [code, formula] : kFormulas) {
    // Ends the test on a missing code, where at() would throw.
    ASSERT_TRUE(ionFormulas().contains(code)) << code;
    EXPECT_EQ(ionFormulas().at(code), formula) << code;
  }
  // Subscripts U+2080–2089 and the superscript signs U+207A and U+207B.
  EXPECT_EQ(ionFormulas().at("nh4"), "NH\u2084\u207A");
  // Written as code points, because a look-alike character typed into both maps would get through
  // the loop above.
  EXPECT_EQ(ionFormulas().at("co3"), "CO\u2083\u00B2\u207B");
  EXPECT_EQ(ionFormulas().at("al"), "Al\u00B3\u207A");
}

TEST(SaltsLab, ResultIsTheFirstFittingRule) {
  // Has to change together with the static_assert in salts.cpp when a rule is added or removed.
  EXPECT_EQ(kRules.size(), 43u);
  for (const char* stage : kStages) {
    for (const char* cation : kCations) {
      // Salts that are never tested in solution are included, since saltResult looks up ions
      // without asking whether the pair is allowed as a sample.
      for (const char* anion : kAnions) {
        const SaltOutcome want = firstFit(cation, anion, stage);
        // Two empty outcomes would compare equal, so the copy must first be shown to have a rule
        // for this combination.
        ASSERT_FALSE(want.Observation.empty()) << stage << " " << cation << " " << anion;
        EXPECT_EQ(saltResult(cation, anion, stage), want) << stage << " " << cation << " " << anion;
      }
    }
  }
  // Every soluble salt gives an observation and an inference at every stage.
  for (const char* cation : kCations) {
    for (const char* anion : kAnions) {
      // Leaves 29 of the 40 pairs: nine chlorides, three carbonates, nine trioxonitrates(V) and
      // eight sulphates.
      if (!saltSoluble(cation, anion)) continue;
      for (const char* stage : kStages) {
        const SaltOutcome got = saltResult(cation, anion, stage);
        EXPECT_FALSE(got.Observation.empty()) << stage << " " << cation << " " << anion;
        EXPECT_FALSE(got.Inference.empty()) << stage << " " << cation << " " << anion;
      }
    }
  }
  // Stage names are matched letter for letter. A different case, an unknown name and an empty name
  // all give the same empty outcome.
  EXPECT_EQ(saltResult("cu", "so4", "NaOH_drops"), SaltOutcome{});
  EXPECT_EQ(saltResult("cu", "so4", "litmus"), SaltOutcome{});
  EXPECT_EQ(saltResult("cu", "so4", ""), SaltOutcome{});
}

TEST(SaltsLab, Soluble) {
  // A chloride of any cation but lead; a carbonate of ammonium, sodium and
  // potassium only; a trioxonitrate(V) of any but iron(II); a sulphate of
  // any but calcium and lead.
  for (const char* cation : kCations) {
    const std::string c = cation;
    EXPECT_EQ(saltSoluble(c, "cl"), c != "pb") << c;
    EXPECT_EQ(saltSoluble(c, "co3"), c == "nh4" || c == "na" || c == "k") << c;
    EXPECT_EQ(saltSoluble(c, "no3"), c != "fe2") << c;
    EXPECT_EQ(saltSoluble(c, "so4"), c != "ca" && c != "pb") << c;
    // Codes are matched with their case, and an anion that is not recognised counts as not
    // soluble.
    EXPECT_FALSE(saltSoluble(c, "CL")) << c;
  }
}

TEST(SaltsLab, StageFits) {
  // The sentences are repeated in full because the bench keeps them in functions that cannot be
  // reached from here.
  const std::string chloride =
      "a chloride added to a lead(II) salt precipitates lead(II) chloride, so the test shows "
      "nothing about the anion";
  // Silver nitrate adds no chloride: the reason for refusing it is its own.
  const std::string silver =
      "a lead(II) salt tested in solution is never a chloride, and aqueous ammonia precipitates "
      "lead(II) hydroxide from it, so the silver nitrate test shows nothing about the anion";
  const std::string flame = "lead and iron salts are not identified by a flame test";
  const std::string devarda =
      "an ammonium salt gives ammonia with warm sodium hydroxide whether or not a "
      "trioxonitrate(V) is there, so Devarda's alloy shows nothing";
  struct Case {
    const char* cation;
    const char* stage;
    std::string want;
  };
  // An empty text means that the stage is allowed. Lead may take brown_ring and devarda, which
  // look for a trioxonitrate(V), the one lead salt among the four that saltSoluble accepts.
  const Case cases[] = {
      {"pb", "hcl", chloride},  {"pb", "bacl2", chloride},   {"pb", "bacl2_hcl", chloride},
      {"pb", "agno3", silver},  {"pb", "agno3_nh3", silver}, {"pb", "flame", flame},
      {"fe2", "flame", flame},  {"fe3", "flame", flame},     {"nh4", "devarda", devarda},
      {"pb", "naoh_drops", ""}, {"pb", "brown_ring", ""},    {"pb", "devarda", ""},
      {"cu", "flame", ""},      {"na", "devarda", ""},       {"nh4", "agno3", ""},
      {"fe2", "bacl2", ""},     {"zn", "hcl", ""},
  };
  for (const Case& c : cases) {
    const auto r = saltStageFits(c.cation, c.stage);
    // Turns success into an empty text, so that one comparison covers allowed and refused stages
    // alike.
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.want) << c.cation << " " << c.stage;
  }
}

TEST(SaltsLab, Samples) {
  // The null edit in the first case leaves the fixture unchanged. It shows that the refusals below
  // come from their edits.
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"no samples", [](Practical& p) { lab(p).Samples.Reset(); },
       "a salt analysis lab has 1 to 6 samples"},
      {"seven samples",
       [](Practical& p) {
         // Four more samples on top of the fixture's three make seven. Their names differ and
         // their salt is a valid one, so the number of samples is the only fault.
         for (int i = 0; i < 4; ++i) {
           lab(p).Samples.push_back(
               SaltSample{.Name = "S" + std::to_string(i), .Cation = "na", .Anion = "cl"});
         }
       },
       "a salt analysis lab has 1 to 6 samples"},
      {"unnamed", [](Practical& p) { lab(p).Samples[1].Name = ""; },
       "salt analysis lab, sample 2 needs a name of its own, at most 40 characters"},
      {"name of 41", [](Practical& p) { lab(p).Samples[0].Name = std::string(41, 'x'); },
       "salt analysis lab, sample 1 needs a name of its own, at most 40 characters"},
      {"name of 40 two-byte letters",
       [](Practical& p) {
         lab(p).Samples[0].Name.clear();
         // Each ñ is two bytes in UTF-8, so the name has 80 bytes but 40 characters. It is
         // accepted only if characters are what is counted.
         for (int i = 0; i < 40; ++i) lab(p).Samples[0].Name += "ñ";
       },
       ""},
      {"same name", [](Practical& p) { lab(p).Samples[2].Name = "X"; },
       "salt analysis lab, sample 3 needs a name of its own, at most 40 characters"},
      // Byte for byte, untrimmed: "X " and "x" are names of their own.
      {"X with a blank", [](Practical& p) { lab(p).Samples[2].Name = "X "; }, ""},
      {"lower-case x", [](Practical& p) { lab(p).Samples[2].Name = "x"; }, ""},
      {"cation Cu", [](Practical& p) { lab(p).Samples[0].Cation = "Cu"; },
       "salt analysis lab, sample X: the cation is nh4, na, k, ca, zn, al, pb, cu, fe2 or fe3"},
      {"anion so3", [](Practical& p) { lab(p).Samples[1].Anion = "so3"; },
       "salt analysis lab, sample Y: the anion is co3, so4, cl or no3"},
  };
  // The anion so3 is refused although the barium chloride inferences mention SO₃²⁻: those texts
  // say what a learner may conclude, not what a sample may contain.
  expectLabCases("salts", cases);
}

TEST(SaltsLab, TestedInSolution) {
  // Only the sample's name varies in this message, so the cases pass just that.
  auto insoluble = [](const char* name) {
    return std::string("salt analysis lab, sample ") + name +
           ": that salt is not one that is tested in solution (it is insoluble, or does not "
           "keep)";
  };
  // The refused salts can leave the expected texts in place, because samples are checked before
  // any row. An accepted salt goes on to the row checks, where the fixture's texts may no longer
  // hold.
  const LabCase cases[] = {
      {"lead(II) carbonate", [](Practical& p) { sample(p, 1, "pb", "co3"); }, insoluble("Y")},
      {"calcium sulphate", [](Practical& p) { sample(p, 0, "ca", "so4"); }, insoluble("X")},
      {"calcium carbonate", [](Practical& p) { sample(p, 2, "ca", "co3"); }, insoluble("Z")},
      {"iron(II) trioxonitrate(V)", [](Practical& p) { sample(p, 1, "fe2", "no3"); },
       insoluble("Y")},
      {"lead(II) chloride", [](Practical& p) { sample(p, 2, "pb", "cl"); }, insoluble("Z")},
      {"lead(II) trioxonitrate(V)",
       [](Practical& p) {
         noExpected(p);
         sample(p, 1, "pb", "no3");
       },
       ""},
      {"sodium carbonate",
       [](Practical& p) {
         // Y loses its trioxonitrate(V), so row 3 now shows "No brown ring" and the fixture's text
         // for it would be refused.
         noExpected(p);
         sample(p, 1, "na", "co3");
       },
       ""},
      {"iron(III) chloride",
       [](Practical& p) {
         // Z no longer contains ammonium, so row 4 gives no gas on warming, and the text expected
         // there has to go.
         noExpected(p);
         sample(p, 2, "fe3", "cl");
       },
       ""},
  };
  expectLabCases("salts", cases);
}

TEST(SaltsLab, TableAndColumns) {
  // Columns count from 0. An inference column of 1 collides with the observation column, and 3 is
  // one past the last of the table's three.
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a salt analysis lab needs the practical's table: its readings are recorded in it"},
      {"same column twice", [](Practical& p) { lab(p).InferenceColumn = 1; },
       "a salt analysis lab's columns must be different columns of the table (0 to 2)"},
      {"inference column 3", [](Practical& p) { lab(p).InferenceColumn = 3; },
       "a salt analysis lab's columns must be different columns of the table (0 to 2)"},
      {"inference a number column",
       [](Practical& p) {
         noExpected(p);
         // An empty Kind stands for a number column.
         p.Table->Columns[2].Kind = "";
       },
       "a salt analysis lab's observation and inference columns are text columns"},
      {"observation a bit column",
       [](Practical& p) {
         noExpected(p);
         p.Table->Columns[1].Kind = "bit";
       },
       "a salt analysis lab's observation and inference columns are text columns"},
      {"a row short", [](Practical& p) { lab(p).Rows.pop_back(); },
       "a salt analysis lab says which sample and stage each row of the table is for: it has 5, "
       "the table has 6 rows"},
  };
  // In the last case only the lab loses a row. The table keeps all six, so the two can no longer
  // be paired by position.
  expectLabCases("salts", cases);
}

TEST(SaltsLab, Rows) {
  const LabCase cases[] = {
      // Three samples: index 3 is the fourth, and the message shows it as written.
      {"sample 3 of three", [](Practical& p) { lab(p).Rows[1].Sample = 3; },
       "salt analysis lab, table row 2: there is no sample 3"},
      {"sample -1", [](Practical& p) { lab(p).Rows[0].Sample = -1; },
       "salt analysis lab, table row 1: there is no sample -1"},
      {"stage NaOH_drops", [](Practical& p) { lab(p).Rows[0].Stage = "NaOH_drops"; },
       "salt analysis lab, table row 1: the stage is not one the bench knows"},
      {"stage litmus", [](Practical& p) { lab(p).Rows[3].Stage = "litmus"; },
       "salt analysis lab, table row 4: the stage is not one the bench knows"},
      {"agno3 on lead(II) trioxonitrate(V)",
       [](Practical& p) {
         // Row 3 is on Y, so the salt and the stage both change. Lead has to come as a
         // trioxonitrate(V) to get past the sample checks; only then is the refusal about the
         // stage.
         noExpected(p);
         sample(p, 1, "pb", "no3");
         lab(p).Rows[2].Stage = "agno3";
       },
       "salt analysis lab, table row 3: a lead(II) salt tested in solution is never a chloride, "
       "and aqueous ammonia precipitates lead(II) hydroxide from it, so the silver nitrate test "
       "shows nothing about the anion"},
      {"bacl2 on lead(II) trioxonitrate(V)",
       [](Practical& p) {
         // Uses row 6, the other row on Y. Row 3 is checked before it and passes, since brown_ring
         // is allowed on lead.
         noExpected(p);
         sample(p, 1, "pb", "no3");
         lab(p).Rows[5].Stage = "bacl2";
       },
       "salt analysis lab, table row 6: a chloride added to a lead(II) salt precipitates "
       "lead(II) chloride, so the test shows nothing about the anion"},
      {"flame on iron(II) sulphate",
       [](Practical& p) {
         // Without this, row 1 would be refused first: naoh_drops on iron(II) gives a dirty-green
         // precipitate where the fixture expects a blue one.
         noExpected(p);
         sample(p, 0, "fe2", "so4");
       },
       "salt analysis lab, table row 2: lead and iron salts are not identified by a flame test"},
      {"devarda on ammonium trioxonitrate(V)",
       [](Practical& p) {
         noExpected(p);
         // Row 3 still passes, as ammonium does not stand in the way of the brown ring. Only
         // devarda in row 6 is refused.
         sample(p, 1, "nh4", "no3");
       },
       "salt analysis lab, table row 6: an ammonium salt gives ammonia with warm sodium "
       "hydroxide whether or not a trioxonitrate(V) is there, so Devarda's alloy shows nothing"},
      {"same stage on the same sample", [](Practical& p) { lab(p).Rows[5].Stage = "brown_ring"; },
       "salt analysis lab, table row 6 repeats a stage on the same sample"},
      {"same stage on two samples", [](Practical& p) { lab(p).Rows[5].Sample = 0; }, ""},
  };
  // Giving row 6 the stage brown_ring repeats row 3, since both are on Y, and the message names
  // the later row.
  expectLabCases("salts", cases);
}

TEST(SaltsLab, TheRowsErrorWrapsTheReason) {
  Practical p = labFixture("salts");
  noExpected(p);
  sample(p, 1, "pb", "no3");
  lab(p).Rows[2].Stage = "agno3_nh3";
  // Goes in through the validation of the whole lab, not the salts function itself, so the reason
  // has to survive that layer as well.
  const auto r = validate(p.Lab, p);
  ASSERT_FALSE(r);
  // Fetches the reason by a separate call. The bench keeps one object for each reason, and that is
  // how the two errors can be matched by identity and not just by wording.
  const auto reason = saltStageFits("pb", "agno3_nh3");
  ASSERT_FALSE(reason);
  EXPECT_TRUE(r.error().Is(reason.error()));
  // The next line reads the first cause, so the test has to stop here if there is none.
  ASSERT_EQ(r.error().Causes().size(), 1u);
  EXPECT_EQ(r.error().Causes()[0].Text(), reason.error().Text());
  // Another reason is not in the chain.
  EXPECT_FALSE(r.error().Is(saltStageFits("fe2", "flame").error()));
}

TEST(SaltsLab, Cells) {
  // A single blank already counts as a filled cell. Letter case matters only as far as the
  // column's Match says: "blue precipitate" is accepted under the fixture's ignore_case and
  // refused once the column is exact.
  const LabCase cases[] = {
      {"observation given", [](Practical& p) { p.Table->Rows[0][1] = "Blue precipitate"; },
       "salt analysis lab, table row 1: what is observed and inferred is the learner's, so the "
       "cells must be empty"},
      {"inference a blank", [](Practical& p) { p.Table->Rows[4][2] = " "; },
       "salt analysis lab, table row 5: what is observed and inferred is the learner's, so the "
       "cells must be empty"},
      {"blue precipitate under ignore_case",
       [](Practical& p) { p.Table->Expected[0][1] = Expect{.Text = {"blue precipitate"}}; }, ""},
      {"blue precipitate exact",
       [](Practical& p) {
         p.Table->Columns[1].Match = "exact";
         p.Table->Expected[0][1] = Expect{.Text = {"blue precipitate"}};
       },
       "salt analysis lab, table row 1: the bench gives \"Blue precipitate\", which the table "
       "would mark wrong"},
      {"one of the accepted texts",
       [](Practical& p) {
         // One matching text in the list is enough; the first one here does not match what the
         // bench shows.
         p.Table->Expected[0][1] = Expect{.Text = {"light blue precipitate", "blue precipitate"}};
       },
       ""},
      // The inference is quoted with its superscripts as they are.
      {"wrong inference",
       [](Practical& p) { p.Table->Expected[1][2] = Expect{.Text = {"Cu²⁺ absent"}}; },
       "salt analysis lab, table row 2: the bench gives \"Cu²⁺ present\", which the table would "
       "mark wrong"},
      {"ammonia's inference",
       [](Practical& p) { p.Table->Expected[3][2] = Expect{.Text = {"NH4+ present"}}; },
       "salt analysis lab, table row 4: the bench gives \"NH₄⁺ present\", which the table would "
       "mark wrong"},
      {"devarda on sodium trioxonitrate(V)",
       [](Practical& p) {
         // Row 6 expects nothing in the fixture, so this case supplies both texts the bench has
         // for devarda on a trioxonitrate(V) and shows that they agree.
         p.Table->Expected[5][1] =
             Expect{.Text = {"Pungent gas that turns moist red litmus paper blue"}};
         p.Table->Expected[5][2] = Expect{.Text = {"NO₃⁻ present"}};
       },
       ""},
      // The observation column is checked whole before the inference column.
      {"observation before inference",
       [](Practical& p) {
         // Row 3 gets two faults, a wrong expected observation and an inference that is already
         // filled in. If the empty-cell check ran over both columns first, the second fault would
         // be reported instead.
         p.Table->Expected[2][1] = Expect{.Text = {"No brown ring"}};
         p.Table->Rows[2][2] = "NO₃⁻ present";
       },
       "salt analysis lab, table row 3: the bench gives \"Brown ring where the two liquids "
       "meet\", which the table would mark wrong"},
      {"no expected values", noExpected, ""},
  };
  // The last case passes noExpected itself as the edit. A table without expected texts is
  // accepted, as it holds nothing that could disagree with the bench.
  expectLabCases("salts", cases);
}

}  // namespace
}  // namespace velkora::labs
