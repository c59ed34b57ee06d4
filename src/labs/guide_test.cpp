/*
 * Checks the bench name tables, the guide's limits and messages, and what normalising changes.
 * Most tests are tables of cases: each case edits a practical through guide(), which supplies a
 * small valid guide when there is none, and gives the exact message expected, with an empty string
 * for a guide that passes. The tables run through expectLabCases for a named kind of lab, and that
 * kind decides which events and parts are accepted. Because validation stops at its first failure,
 * a case must keep everything checked earlier valid to reach the message it is after.
 */
#include "labs/guide.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "labs/kinds.h"
#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// Returns a reference to the guide held in p, so repeated calls within a case edit the same guide.
// The default has the one step that validate requires; without it, cases about cards, terms or
// notes would fail on the step count instead. The Lab must already be set, as it is dereferenced
// without a test.
LabGuide& guide(Practical& p) {
  if (!p.Lab->Guide) {
    p.Lab->Guide = LabGuide{.Steps = {GuideStep{.Text = "Set the length", .Where = "bench"}}};
  }
  return *p.Lab->Guide;
}

// Makes n identical valid steps. Repeats are fine, since steps are not compared with each other,
// so the count alone decides the outcome.
std::vector<GuideStep> steps(int n) {
  return std::vector<GuideStep>(n, GuideStep{.Text = "Do it", .Where = "bench"});
}

TEST(LabGuideTables, EveryKindButGraphPaperHasABench) {
  // Walks the registered kinds, so a kind added there without a row in the bench tables fails
  // here, and so does a bench given to graph_paper.
  for (const LabKind& k : labKinds()) {
    const bool bench = k.Key != "graph_paper";
    EXPECT_EQ(benchEvents(k.Key) != nullptr, bench) << k.Key;
    EXPECT_EQ(benchParts(k.Key) != nullptr, bench) << k.Key;
  }
  // An unknown kind gives null, and so does a known one in the wrong case, because lookup is
  // exact.
  EXPECT_EQ(benchEvents("optics"), nullptr);
  EXPECT_EQ(benchEvents("Pendulum"), nullptr);
}

// Compares the joined strings whole, which pins the names, their order and the ", " between them.
// Reordering a list for one of these kinds breaks the test even though Has would still answer the
// same.
TEST(LabGuideTables, SpotChecks) {
  struct Spot {
    const char* kind;
    std::string events;
    std::string parts;
  };
  const Spot spots[] = {
      {"pendulum", "length, release, started, timed, record, complete",
       "length, bob, watch, record"},
      {"titration", "fill, pipette, indicator, near, end, past, initial, final",
       "setup, tap, reading"},
      {"ohm", "key_closed, current_set, key_opened, record, complete",
       "current, key, rheostat, reading"},
      {"construction", "line, ruler, radius, arc, circle, point, crossing, label, protractor",
       "sheet, pencil, ruler, compasses, point, protractor, names, lens"},
      {"calorimetry",
       "trial, balance, pour, jacket, lid, stir, steady, lift, block_in, slow, highest, dry, "
       "ice_in, wet_ice, melted, lowest, oil, lag, switch_on, switch_off, started, record, "
       "complete",
       "trial, balance, calorimeter, stirrer, block, ice, thermometer, reading, circuit, watch"},
      {"induction",
       "zero, tested, row, push, pull, still, peak, late, coil, clamp, supply_on, supply_off, "
       "vp_set, load_on, load_off, tripped, record, complete",
       "zero, test, row, magnet, coil, galvanometer, freeze, reading, yoke, supply, meters, load"},
      {"gm_counter",
       "boxed, out, placed, moved, shake, separated, started, absorber, paper, lead, count, "
       "counted, early, short, late, background, record, complete",
       "box, source, bottle, tube, rule, absorbers, scaler, gate, watch, record"},
      {"photoelectric",
       "lid, dark, filter, flows, sensitive, overload, coarse_zero, cutoff, beyond, stray, iris, "
       "record, complete",
       "lid, shutter, filters, iris, potentiometer, voltmeter, microammeter, range, reading"},
      {"chromatography",
       "line, felt, spot, blot, uncovered, stand, drowned, ink, separating, near_top, top, out, "
       "mark, lost, dry, front, record, complete",
       "line, spots, tank, watch, front, rule"},
      {"electrolysis",
       "key_closed, current_set, started, key_opened, let_out, pop, relight, put_in, take_out, "
       "rinse, dry, weigh, carbon, record, complete",
       "circuit, watch, tubes, plates, reading"},
  };
  for (const Spot& s : spots) {
    // ASSERT ends the test on null, as the next line dereferences the pointer.
    ASSERT_NE(benchEvents(s.kind), nullptr) << s.kind;
    EXPECT_EQ(benchEvents(s.kind)->Joined, s.events) << s.kind;
    EXPECT_EQ(benchParts(s.kind)->Joined, s.parts) << s.kind;
  }
  // These names belong to other benches, so a hit would mean that lists had been mixed between
  // kinds.
  EXPECT_FALSE(benchEvents("titration")->Has("complete"));
  EXPECT_FALSE(benchEvents("construction")->Has("record"));
}

TEST(LabGuide, Counts) {
  // An empty list and an absent one must give this same message, as must 21 steps.
  const std::string steps20 = "a lab's guide needs 1 to 20 steps";
  const std::string most = "a lab's guide has at most 8 cards, 20 terms and 20 notes";
  const LabCase cases[] = {
      {"one step", [](Practical& p) { guide(p); }, ""},
      {"no steps", [](Practical& p) { guide(p).Steps = List<GuideStep>::Empty(); }, steps20},
      {"absent steps", [](Practical& p) { guide(p).Steps.Reset(); }, steps20},
      {"20 steps", [](Practical& p) { guide(p).Steps = List<GuideStep>(steps(20)); }, ""},
      {"21 steps", [](Practical& p) { guide(p).Steps = List<GuideStep>(steps(21)); }, steps20},
      {"20 steps, 9 cards",
       [](Practical& p) {
         // Twenty steps sit exactly on their limit and pass, so the message has to come from the
         // ninth card.
         guide(p).Steps = List<GuideStep>(steps(20));
         guide(p).Cards =
             List<GuideCard>(std::vector(9, GuideCard{.Icon = "rule", .Title = "t", .Text = "x"}));
       },
       most},
      {"21 terms",
       [](Practical& p) {
         // The 21 terms are also repeats of one another. Getting the count message shows that
         // sizes are checked before the search for repeats.
         guide(p).Terms =
             List<GuideTerm>(std::vector(21, GuideTerm{.Term = "bob", .Means = "weight"}));
       },
       most},
      {"21 notes",
       [](Practical& p) {
         // As with the terms, the repeated event would fail too, but the count is reported first.
         guide(p).Notes =
             List<GuideNote>(std::vector(21, GuideNote{.On = "record", .See = "s", .Why = "w"}));
       },
       most},
  };
  expectLabCases("pendulum", cases);
}

// Covers both sides of the 400 character limit, exact matching of places, and names the pendulum
// bench lacks. In the last case of the first table the control character must come back escaped
// and the "%d" untouched, which shows that the quoted value is data to the formatter.
TEST(LabGuide, Steps) {
  const LabCase cases[] = {
      {"third step empty",
       [](Practical& p) {
         // Starts from three valid steps and empties the last, so the loop must pass two steps
         // before it reports number 3, counted from one.
         guide(p).Steps = List<GuideStep>(steps(3));
         guide(p).Steps[2].Text.clear();
       },
       "step 3 of the guide is empty"},
      {"400 characters", [](Practical& p) { guide(p).Steps[0].Text = std::string(400, 'a'); }, ""},
      {"401 characters", [](Practical& p) { guide(p).Steps[0].Text = std::string(401, 'a'); },
       "step 1 of the guide is longer than 400 characters"},
      {"where Bench", [](Practical& p) { guide(p).Steps[0].Where = "Bench"; },
       "step 1 of the guide is done at the bench, in the table or on the graph"},
      {"where graph", [](Practical& p) { guide(p).Steps[0].Where = "graph"; }, ""},
      {"done timer", [](Practical& p) { guide(p).Steps[0].Done = "timer"; },
       "step 1 of the guide is completed by \"timer\", which a pendulum bench never says (it says "
       "length, release, started, timed, record, complete)"},
      {"focus stand", [](Practical& p) { guide(p).Steps[0].Focus = "stand"; },
       "step 1 of the guide points at \"stand\", which a pendulum bench does not have (it has "
       "length, bob, watch, record)"},
      {"done and focus right",
       [](Practical& p) {
         // Both names are on the pendulum lists: "timed" among the events and "watch" among the
         // parts.
         guide(p).Steps[0].Done = "timed";
         guide(p).Steps[0].Focus = "watch";
       },
       ""},
      {"two steps completed by record",
       [](Practical& p) {
         // Steps may share an event, whereas two notes on one event are refused.
         guide(p).Steps = List<GuideStep>(steps(2));
         guide(p).Steps[0].Done = "record";
         guide(p).Steps[1].Done = "record";
       },
       ""},
      // An authored text is quoted as itself, never read as a format.
      {"done with a control character and a percent sign",
       [](Practical& p) { guide(p).Steps[0].Done = "50%\x01%d"; },
       "step 1 of the guide is completed by \"50%\\x01%d\", which a pendulum bench never says (it "
       "says length, release, started, timed, record, complete)"},
  };
  expectLabCases("pendulum", cases);

  // The pendulum bench reports "complete" and titration does not, so this shows that the kind
  // passed in selects the list.
  const LabCase titration[] = {
      {"done complete",
       [](Practical& p) {
         // Where is checked before Done, so it has to be a valid place for the message about Done
         // to appear.
         guide(p).Steps[0].Where = "bench";
         guide(p).Steps[0].Done = "complete";
       },
       "step 1 of the guide is completed by \"complete\", which a titration bench never says (it "
       "says fill, pipette, indicator, near, end, past, initial, final)"},
  };
  expectLabCases("titration", titration);
}

// The title has a message of its own, while "card 1 of the guide" alone refers to the card's text.
TEST(LabGuide, Cards) {
  const LabCase cases[] = {
      {"icon star",
       [](Practical& p) {
         // Title and text are valid, leaving the icon as the sole fault.
         guide(p).Cards = {GuideCard{.Icon = "star", .Title = "t", .Text = "x"}};
       },
       "card 1 of the guide has no such icon as \"star\""},
      {"title 60",
       [](Practical& p) {
         // Exactly 60 characters pass; the next case adds one and fails.
         guide(p).Cards = {GuideCard{.Icon = "eye", .Title = std::string(60, 'a'), .Text = "x"}};
       },
       ""},
      {"title 61",
       [](Practical& p) {
         guide(p).Cards = {GuideCard{.Icon = "eye", .Title = std::string(61, 'a'), .Text = "x"}};
       },
       "the title of card 1 of the guide is longer than 60 characters"},
      {"text empty",
       [](Practical& p) { guide(p).Cards = {GuideCard{.Icon = "care", .Title = "t", .Text = ""}}; },
       "card 1 of the guide is empty"},
      {"text 601",
       [](Practical& p) {
         // One character over the limit of 600, with a valid icon and title because both are
         // checked before the text.
         guide(p).Cards = {GuideCard{.Icon = "care", .Title = "t", .Text = std::string(601, 'a')}};
       },
       "card 1 of the guide is longer than 600 characters"},
  };
  expectLabCases("pendulum", cases);
}

// Each term is checked for length, dollar sign, repeats, meaning and picture in that order, so the
// cases on meaning and picture use a term that is itself valid.
TEST(LabGuide, Terms) {
  const LabCase cases[] = {
      {"dollar", [](Practical& p) { guide(p).Terms = {GuideTerm{.Term = "$T$", .Means = "m"}}; },
       "term 1 of the guide is a word or phrase, not maths"},
      {"empty", [](Practical& p) { guide(p).Terms = {GuideTerm{.Term = "", .Means = "m"}}; },
       "term 1 of the guide is empty"},
      {"41 characters",
       [](Practical& p) {
         guide(p).Terms = {GuideTerm{.Term = std::string(41, 'a'), .Means = "m"}};
       },
       "term 1 of the guide is longer than 40 characters"},
      {"twice",
       [](Practical& p) {
         // The meanings differ, yet the pair is refused, since the term alone is compared.
         guide(p).Terms = {GuideTerm{.Term = "bob", .Means = "m"},
                           GuideTerm{.Term = "bob", .Means = "n"}};
       },
       "the guide gives \"bob\" twice"},
      {"case differs, not normalised",
       [](Practical& p) {
         // Passes because validate compares exact text and does not fold case itself; the next
         // test shows the same kind of pair caught after normalising.
         guide(p).Terms = {GuideTerm{.Term = "bob", .Means = "m"},
                           GuideTerm{.Term = "Bob", .Means = "n"}};
       },
       ""},
      {"meaning empty, term with a percent sign",
       [](Practical& p) { guide(p).Terms = {GuideTerm{.Term = "50%", .Means = ""}}; },
       "the meaning of \"50%\" is empty"},
      {"meaning 301",
       [](Practical& p) {
         guide(p).Terms = {GuideTerm{.Term = "bob", .Means = std::string(301, 'a')}};
       },
       "the meaning of \"bob\" is longer than 300 characters"},
      {"picture spring",
       [](Practical& p) {
         // The picture is the last thing checked and may be empty, but a name that is given must
         // be a known one.
         guide(p).Terms = {GuideTerm{.Term = "bob", .Means = "m", .Picture = "spring"}};
       },
       "the guide has no picture called \"spring\""},
      {"picture meniscus",
       [](Practical& p) {
         guide(p).Terms = {GuideTerm{.Term = "bob", .Means = "m", .Picture = "meniscus"}};
       },
       ""},
  };
  expectLabCases("pendulum", cases);
}

// Shows why normalise has to run before validate. "Period" and "period " differ in case and in a
// trailing space, so they pass as two terms at first; both then become "period" and the second is
// refused.
TEST(LabGuide, TermsAreOneAfterNormalising) {
  Practical p = labFixture("pendulum");
  guide(p).Terms = {GuideTerm{.Term = "Period", .Means = "m"},
                    GuideTerm{.Term = "period ", .Means = "n"}};
  EXPECT_EQ(labOutcome(p), "");
  // Changes the guide inside p, so the second outcome is read from the same practical.
  normalise(p.Lab->Guide);
  EXPECT_EQ(labOutcome(p), "the guide gives \"period\" twice");
}

// On is required here, so an empty event gets the same message as an unknown one, with nothing
// between the quotes.
TEST(LabGuide, Notes) {
  const LabCase cases[] = {
      {"no event",
       [](Practical& p) { guide(p).Notes = {GuideNote{.On = "", .See = "s", .Why = "w"}}; },
       "note 1 of the guide is shown on \"\", which a pendulum bench never says (it says length, "
       "release, started, timed, record, complete)"},
      {"two on record",
       [](Practical& p) {
         // Both notes are valid alone. The second fails when it is compared with the first, before
         // its texts are read.
         guide(p).Notes = {GuideNote{.On = "record", .See = "s", .Why = "w"},
                           GuideNote{.On = "record", .See = "s", .Why = "w"}};
       },
       "the guide has two notes for \"record\": one event, one note"},
      {"see empty",
       [](Practical& p) { guide(p).Notes = {GuideNote{.On = "timed", .See = "", .Why = "w"}}; },
       "what is seen in note 1 of the guide is empty"},
      {"long reason in note 2",
       [](Practical& p) {
         // Note 1 must pass in full before note 2 is reached, so the number in the message proves
         // the loop went on. The limit is 500, and the next case shows that exactly 500 passes.
         guide(p).Notes = {GuideNote{.On = "timed", .See = "s", .Why = "w"},
                           GuideNote{.On = "record", .See = "s", .Why = std::string(501, 'a')}};
       },
       "the reason in note 2 of the guide is longer than 500 characters"},
      {"reason 500",
       [](Practical& p) {
         guide(p).Notes = {GuideNote{.On = "timed", .See = "s", .Why = std::string(500, 'a')}};
       },
       ""},
  };
  expectLabCases("pendulum", cases);
}

// Each case holds two faults in neighbouring sections and expects the message of the earlier one
// alone.
TEST(LabGuide, OrderOfChecks) {
  const LabCase cases[] = {
      // Steps before cards, cards before terms, terms before notes.
      {"bad step and bad card",
       [](Practical& p) {
         guide(p).Steps[0].Where = "";
         // This card also lacks a title and text, but the icon is checked first, so the second
         // case can name the icon when it reuses the same card.
         guide(p).Cards = {GuideCard{.Icon = "x"}};
       },
       "step 1 of the guide is done at the bench, in the table or on the graph"},
      {"bad card and bad term",
       [](Practical& p) {
         guide(p).Cards = {GuideCard{.Icon = "x"}};
         guide(p).Terms = {GuideTerm{}};
       },
       "card 1 of the guide has no such icon as \"x\""},
      {"bad term and bad note",
       [](Practical& p) {
         guide(p).Terms = {GuideTerm{}};
         // An empty note would fail on its event, but the empty term stops validation before notes
         // are read.
         guide(p).Notes = {GuideNote{}};
       },
       "term 1 of the guide is empty"},
  };
  expectLabCases("pendulum", cases);
}

TEST(LabGuide, NormaliseTrimsAndLowers) {
  std::optional<LabGuide> none;
  // An absent guide must stay absent and not turn into an empty one, which validate would refuse
  // for having no steps.
  normalise(none);
  EXPECT_FALSE(none);
  // Stray blanks are put in every field, including those that normalise must leave alone, so the
  // comparisons below catch trimming too much as well as too little.
  std::optional<LabGuide> g = LabGuide{
      .Steps = {GuideStep{.Text = " Do ", .Where = " bench", .Done = "x ", .Focus = " y"}},
      .Cards = {GuideCard{.Icon = " eye", .Title = " T ", .Text = "\tX\n"}},
      .Terms = {GuideTerm{.Term = " ÉCLAT Period ", .Means = " m ", .Picture = " meniscus"}},
      .Notes = {GuideNote{.On = " record", .See = " s ", .Why = " w "}}};
  normalise(g);
  EXPECT_EQ(g->Steps[0], (GuideStep{.Text = "Do", .Where = " bench", .Done = "x ", .Focus = " y"}));
  EXPECT_EQ(g->Cards[0], (GuideCard{.Icon = " eye", .Title = "T", .Text = "X"}));
  // The accented capital must be lowered too, so lowering that handles ASCII letters alone would
  // fail here. The inner space stays.
  EXPECT_EQ(g->Terms[0], (GuideTerm{.Term = "éclat period", .Means = "m", .Picture = " meniscus"}));
  EXPECT_EQ(g->Notes[0], (GuideNote{.On = " record", .See = "s", .Why = "w"}));
}

TEST(LabGuide, GuideTextUsesItsNameAsItStands) {
  // If the name were read as a format, its "%d%s" would be taken as placeholders; it must come
  // back unchanged.
  auto r = guideText("the meaning of \"%d%s\"", "", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the meaning of \"%d%s\" is empty");
  // The limit is inclusive: two characters pass at a limit of 2, and three fail below.
  EXPECT_TRUE(guideText("x", "ab", 2));
  r = guideText("x", "abc", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "x is longer than 2 characters");
}

}  // namespace
}  // namespace velkora::labs
