/*
 * Checks the lab's dispatch by kind, the order of its errors and its normalising, mostly through
 * fixtures that hold a valid practical per kind. A case loads a fixture, spoils one or two things
 * and compares the exact sentence, with "" for a pass. Cases with two faults at once pin which
 * check comes first. The kinds table, the members table and the unknown-kind message are also held
 * against each other, so a new kind has to be added to all three.
 */
#include "labs/lab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "labs/kinds.h"
#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

const char* const kUnknownKind =
    "a lab's kind must be pendulum, ohm, titration, food_tests, osmosis, graph_paper, hooke, "
    "refraction, moments, rates, salts, electrolysis, microscope, photosynthesis, enzymes, "
    "chromatography, lens, spring_oscillation, slide_wire, calorimetry, prism, concave_mirror, "
    "resonance_tube, induction, photoelectric, gm_counter or construction";

// Repeats a whole string, which std::string(n, c) can't do for a letter of several bytes such as
// "é".
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LabKinds, TableFollowsTheUnknownKindMessage) {
  std::string listed = "a lab's kind must be ";
  const auto kinds = labKinds();
  // ASSERT and not EXPECT: with a different count the joined list below could not match, and its
  // long difference would hide the plain cause.
  ASSERT_EQ(kinds.size(), 27u);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Joins as the message does: commas between kinds and " or " before the last, with nothing
    // before the first.
    if (i > 0) listed += i + 1 == kinds.size() ? " or " : ", ";
    listed += kinds[i].Key;
  }
  EXPECT_EQ(listed, kUnknownKind);
  // Every kind has its own settings member, and every member a kind.
  for (const LabKind& k : kinds) {
    // Each comparison adds 0 or 1, so the sum is 1 when exactly one member carries the kind's key.
    // A missing member gives 0 and a doubled one 2.
    int members = 0;
    for (const LabMember& m : kLabMembers) members += m.Key == k.Key;
    EXPECT_EQ(members, 1) << k.Key;
  }
}

TEST(LabKinds, EachKindNeedsItsOwnSettings) {
  const std::vector<std::pair<std::string, std::string>> needs = {
      {"pendulum", "a pendulum lab needs its pendulum settings"},
      {"ohm", "an Ohm's law lab needs its ohm settings"},
      {"titration", "a titration lab needs its titration settings"},
      {"food_tests", "a food tests lab needs its food_tests settings"},
      {"osmosis", "an osmosis lab needs its osmosis settings"},
      {"graph_paper", "a graph paper lab needs its graph_paper settings"},
      {"hooke", "a Hooke's law lab needs its hooke settings"},
      {"refraction", "a glass block lab needs its refraction settings"},
      {"moments", "a moments lab needs its moments settings"},
      {"rates", "a rates of reaction lab needs its rates settings"},
      {"salts", "a salt analysis lab needs its salts settings"},
      {"electrolysis", "an electrolysis lab needs its electrolysis settings"},
      {"microscope", "a microscope lab needs its microscope settings"},
      {"photosynthesis", "a photosynthesis lab needs its photosynthesis settings"},
      {"enzymes", "an enzymes lab needs its enzymes settings"},
      {"chromatography", "a chromatography lab needs its chromatography settings"},
      {"lens", "a lens lab needs its lens settings"},
      {"spring_oscillation", "a spring oscillation lab needs its spring_oscillation settings"},
      {"slide_wire", "a slide-wire lab needs its slide_wire settings"},
      {"calorimetry", "a calorimetry lab needs its calorimetry settings"},
      {"prism", "a prism lab needs its prism settings"},
      {"concave_mirror", "a concave mirror lab needs its concave_mirror settings"},
      {"resonance_tube", "a resonance tube lab needs its resonance_tube settings"},
      {"induction", "an induction lab needs its induction settings"},
      {"photoelectric", "a photoelectric lab needs its photoelectric settings"},
      {"gm_counter", "a GM counter lab needs its gm_counter settings"},
      {"construction", "a construction lab needs its construction settings"},
  };
  // Keeps this list as long as the kinds table, so a kind added there without its sentence here is
  // noticed.
  ASSERT_EQ(needs.size(), 27u);
  for (const auto& [kind, sentence] : needs) {
    // The kind's own fixture passes as it is...
    Practical p = labFixture(kind);
    // Passing first shows that the failure further down comes from the settings taken out and not
    // from a fixture that was already wrong.
    EXPECT_EQ(labOutcome(p), "") << kind;
    // ...and, its own member taken out, gets its sentence even with another
    // kind's settings still there.
    Lab& lab = *p.Lab;
    // Ohm stands in as the foreign settings for every kind but ohm itself, which takes pendulum,
    // so the foreign member is never the kind's own.
    const std::string other = kind == "ohm" ? "pendulum" : "ohm";
    // For hooke this parses {"kind": "hooke", "ohm": {}}: the kind is known, its own member is
    // absent and another one is present.
    auto with = FromJSON<Lab>(R"({"kind": ")" + kind + R"(", ")" + other + R"(": {}})");
    ASSERT_TRUE(with);
    with->Title = lab.Title;
    // The reference points into the practical, so this replaces its lab while the table and steps
    // stay as the fixture had them.
    lab = *with;
    // The foreign member is not what gets reported: the missing settings are found before the rule
    // against other kinds' settings is reached.
    EXPECT_EQ(labOutcome(p), sentence) << kind;
  }
}

TEST(LabDispatch, KindIsComparedExactly) {
  // Capitals, an empty kind and a trailing blank all miss the lookup. Validation doesn't trim the
  // kind, and neither does normalise.
  for (const char* kind : {"Pendulum", "", "optics", "pendulum ", "PENDULUM"}) {
    Practical p = labFixture("pendulum");
    p.Lab->Kind = kind;
    EXPECT_EQ(labOutcome(p), kUnknownKind) << kind;
  }
}

TEST(LabDispatch, NoLabPasses) {
  Practical p = labFixture("pendulum");
  p.Lab.reset();
  EXPECT_EQ(labOutcome(p), "");
}

TEST(LabDispatch, OnlyItsOwnSettingsAfterItsOwnCheckPasses) {
  const LabCase cases[] = {
      {"pendulum with ohm", [](Practical& p) { p.Lab->Ohm = OhmLab{}; },
       "a pendulum lab carries only its own settings, not ohm"},
      // Several others: the first in the order they are written is named
      // (osmosis before construction), whatever order the JSON had.
      {"pendulum with construction and osmosis",
       [](Practical& p) {
         // Set in the opposite order to the one reported, so the answer is seen to come from the
         // members table and not from the order of assignment.
         p.Lab->Construction = ConstructionLab{};
         p.Lab->Osmosis = OsmosisLab{};
       },
       "a pendulum lab carries only its own settings, not osmosis"},
  };
  expectLabCases("pendulum", cases);

  // The kind's own error comes first.
  const LabCase own[] = {
      {"construction with pendulum, its own sheet wrong",
       [](Practical& p) {
         // Two faults at once: a foreign member, and a sheet 9 cm wide against a least width of
         // 10. The validator's sentence wins because its result is settled before the other
         // members are looked at.
         p.Lab->Pendulum = PendulumLab{};
         p.Lab->Construction->WidthCM = 9;
       },
       "a construction lab's sheet is 10 to 30 cm each way"},
      {"construction with pendulum", [](Practical& p) { p.Lab->Pendulum = PendulumLab{}; },
       "a construction lab carries only its own settings, not pendulum"},
  };
  expectLabCases("construction", own);
}

TEST(LabDispatch, OnlyPassesTheValidatorsErrorThrough) {
  // Carries a foreign ohm on purpose: had the given error not been returned at once, the answer
  // would name ohm instead.
  Lab lab{.Kind = "pendulum", .Pendulum = PendulumLab{}, .Ohm = OhmLab{}};
  auto own = only(lab, "pendulum", Fail(Error("pendulum lab, table row 1: wrong")));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), "pendulum lab, table row 1: wrong");
  // With the foreign member gone and an Ok handed in, nothing is left to object to.
  lab.Ohm.reset();
  EXPECT_TRUE(only(lab, "pendulum", Ok()));
}

TEST(LabDispatch, TitleAndIntroductionCountCharacters) {
  // Each limit is tried at its last passing length and one beyond. The two-byte letters make 160
  // bytes at 80 characters, so a check on size() would refuse a title that must pass.
  const LabCase cases[] = {
      {"title 80", [](Practical& p) { p.Lab->Title = std::string(80, 'a'); }, ""},
      {"title 81", [](Practical& p) { p.Lab->Title = std::string(81, 'a'); },
       "the lab's title is longer than 80 characters"},
      {"title of 80 two-byte letters", [](Practical& p) { p.Lab->Title = repeat("é", 80); }, ""},
      {"title of 81 two-byte letters", [](Practical& p) { p.Lab->Title = repeat("é", 81); },
       "the lab's title is longer than 80 characters"},
      // A byte that is no UTF-8 counts as one character.
      {"title of 80 stray bytes", [](Practical& p) { p.Lab->Title = std::string(80, '\xff'); }, ""},
      {"title of 81 stray bytes", [](Practical& p) { p.Lab->Title = std::string(81, '\xff'); },
       "the lab's title is longer than 80 characters"},
      {"empty title and intro",
       [](Practical& p) {
         p.Lab->Title.clear();
         p.Lab->Intro.clear();
       },
       ""},
      {"intro 1000", [](Practical& p) { p.Lab->Intro = std::string(1000, 'a'); }, ""},
      {"intro 1001", [](Practical& p) { p.Lab->Intro = std::string(1001, 'a'); },
       "the lab's introduction is longer than 1000 characters"},
      {"title before kind",
       [](Practical& p) {
         // Both the title and the kind are wrong, and the title is measured before the kind is
         // looked up.
         p.Lab->Title = std::string(81, 'a');
         p.Lab->Kind = "optics";
       },
       "the lab's title is longer than 80 characters"},
      {"kind before guide",
       [](Practical& p) {
         // An empty guide is added to an unknown kind; the dispatch fails first, so the guide's
         // own check isn't reached.
         p.Lab->Kind = "optics";
         p.Lab->Guide = LabGuide{};
       },
       kUnknownKind},
  };
  expectLabCases("pendulum", cases);
}

TEST(LabDispatch, GraphPaperLabCarriesNoGuide) {
  const LabCase cases[] = {
      {"graph paper with a guide",
       [](Practical& p) {
         // The graph paper settings themselves are valid, so the sentence comes from the guide's
         // check, which runs after the dispatch and is told the lab's kind.
         p.Lab->Guide = LabGuide{.Steps = {GuideStep{.Text = "Plot", .Where = "graph"}}};
       },
       "a graph_paper lab has no bench to guide"},
  };
  expectLabCases("graph_paper", cases);
}

TEST(LabNormalise, TrimsTitleIntroLabelsAndGuide) {
  // An absent lab must stay absent and not become an empty one.
  std::optional<Lab> none;
  normalise(none);
  EXPECT_FALSE(none);

  Practical p = labFixture("graph_paper");
  p.Lab->Title = "  Graph paper\t";
  p.Lab->Intro = "\nDraw it ";
  p.Lab->GraphPaper->Graphs[0].Label = " y = x/2 \n";
  // The guide's fields are treated differently: texts and meanings are trimmed, terms are trimmed
  // and put in lower case, and Where keeps its blanks.
  p.Lab->Guide = LabGuide{.Steps = {GuideStep{.Text = " Plot ", .Where = " graph "}},
                          .Terms = {GuideTerm{.Term = " Gradient ", .Means = " slope "}}};
  // Another kind's settings are not touched.
  p.Lab->Pendulum = PendulumLab{.LengthUnit = " cm "};
  normalise(p.Lab);
  EXPECT_EQ(p.Lab->Title, "Graph paper");
  EXPECT_EQ(p.Lab->Intro, "Draw it");
  EXPECT_EQ(p.Lab->GraphPaper->Graphs[0].Label, "y = x/2");
  EXPECT_EQ(p.Lab->Guide->Steps[0].Text, "Plot");
  EXPECT_EQ(p.Lab->Guide->Steps[0].Where, " graph ");
  EXPECT_EQ(p.Lab->Guide->Terms[0].Term, "gradient");
  EXPECT_EQ(p.Lab->Guide->Terms[0].Means, "slope");
  EXPECT_EQ(p.Lab->Pendulum->LengthUnit, " cm ");
  // Normalising a second time must change nothing, so a lab that is saved and loaded again stays
  // the same. The whole lab is compared, not just the fields checked above.
  const Lab once = *p.Lab;
  normalise(p.Lab);
  EXPECT_EQ(*p.Lab, once);
}

}  // namespace
}  // namespace velkora::labs
