// The lab inside the practical's own normalising and validation: its place in
// the validator's order, the normaliser reaching it, and many threads
// validating every lab kind's practical at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "labs/kinds.h"
#include "labs/lab_fixture.h"
#include "qbank/practical_normalise.h"
#include "qbank/practical_validate.h"

namespace velkora::qbank {
namespace {

using namespace practical;

std::string outcome(const Practical& p) {
  const auto r = Validate(p);
  return r ? std::string() : r.error().Text();
}

const char* const kLongTitle = "the lab's title is longer than 80 characters";

TEST(PracticalLab, EveryKindsFixtureIsASoundPractical) {
  for (const labs::LabKind& k : labs::labKinds()) {
    EXPECT_EQ(outcome(labs::labFixture(k.Key)), "") << k.Key;
  }
}

TEST(PracticalLab, LabFaultsAtTheirPlaceInTheOrder) {
  // The table is checked before the lab reads it.
  Practical p = labs::labFixture("pendulum");
  p.Lab->Title = std::string(81, 'a');
  p.Table->Rows[1].pop_back();
  EXPECT_EQ(outcome(p), "observation table row 2 has 1 cells; the table has 2 columns");

  // The demonstration run is checked before the lab.
  p = labs::labFixture("pendulum");
  p.Lab->Title = std::string(81, 'a');
  p.Run = practical::Run{.Intro = std::string(1001, 'a')};
  EXPECT_EQ(outcome(p), "the run's introduction is longer than 1000 characters");

  // The lab is checked before the practical's self-checks.
  p = labs::labFixture("pendulum");
  p.Lab->Title = std::string(81, 'a');
  p.Checks = List<std::string>(std::vector<std::string>(13, "x"));
  EXPECT_EQ(outcome(p), kLongTitle);
  p.Lab->Title = "Pendulum";
  EXPECT_EQ(outcome(p), "the practical has at most 12 checks");

  // The lab's error is the practical's, unchanged.
  p = labs::labFixture("construction");
  p.Lab->Construction->Protractor = "none";
  EXPECT_EQ(outcome(p),
            "construction lab, step 2: an angle is measured with the protractor, which this sheet "
            "does not have");
  p = labs::labFixture("graph_paper");
  p.Lab->Kind = "optics";
  EXPECT_EQ(outcome(p).rfind("a lab's kind must be pendulum, ohm,", 0), 0u);
}

TEST(PracticalLab, NormaliseTidiesTheLabOnce) {
  Practical p = labs::labFixture("graph_paper");
  p.Lab->Title = " Graph paper \n";
  p.Lab->Intro = "\tPlot it ";
  p.Lab->GraphPaper->Graphs[0].Label = "  y = x/2 ";
  p.Lab->Pendulum = PendulumLab{.LengthUnit = " cm "};
  p.Lab->Guide = LabGuide{.Steps = {GuideStep{.Text = " Plot ", .Where = "graph"}},
                          .Terms = {GuideTerm{.Term = " Gradient", .Means = " slope "}}};
  Normalise(p);
  EXPECT_EQ(p.Lab->Title, "Graph paper");
  EXPECT_EQ(p.Lab->Intro, "Plot it");
  EXPECT_EQ(p.Lab->GraphPaper->Graphs[0].Label, "y = x/2");
  EXPECT_EQ(p.Lab->Guide->Steps[0].Text, "Plot");
  EXPECT_EQ(p.Lab->Guide->Terms[0].Term, "gradient");
  EXPECT_EQ(p.Lab->Guide->Terms[0].Means, "slope");
  EXPECT_EQ(p.Lab->Pendulum->LengthUnit, " cm ");
  const std::string once = ToJSON(p);
  Normalise(p);
  EXPECT_EQ(ToJSON(p), once);

  // Every fixture's lab is already tidy, and normalising twice changes nothing.
  for (const labs::LabKind& k : labs::labKinds()) {
    Practical f = labs::labFixture(k.Key);
    const Lab before = *f.Lab;
    Normalise(f);
    EXPECT_EQ(*f.Lab, before) << k.Key;
    const std::string first = ToJSON(f);
    Normalise(f);
    EXPECT_EQ(ToJSON(f), first) << k.Key;
    EXPECT_EQ(outcome(f), "") << k.Key;
  }
}

TEST(PracticalLab, ValidateOnEightThreads) {
  std::vector<Practical> fixtures;
  std::vector<std::string> want;
  for (const labs::LabKind& k : labs::labKinds()) {
    fixtures.push_back(labs::labFixture(k.Key));
    want.push_back("");
    // A faulty copy of each, so that threads also build error sentences.
    Practical bad = labs::labFixture(k.Key);
    bad.Lab->Title = std::string(81, 'a');
    fixtures.push_back(std::move(bad));
    want.push_back(kLongTitle);
  }
  Practical guided = labs::labFixture("pendulum");
  guided.Lab->Guide = LabGuide{.Steps = {GuideStep{.Text = "t", .Where = "bench", .Done = "x"}}};
  fixtures.push_back(guided);
  want.push_back(
      "step 1 of the guide is completed by \"x\", which a pendulum bench never says (it says "
      "length, release, started, timed, record, complete)");

  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          for (std::size_t i = 0; i < fixtures.size(); ++i) {
            const std::size_t at = (i + static_cast<std::size_t>(t)) % fixtures.size();
            if (outcome(fixtures[at]) != want[at]) ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velkora::qbank
