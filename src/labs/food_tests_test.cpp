/*
 * Tests the food tests bench: the texts it gives for each test and substance, the faults its check
 * finds in a practical, and the lab's JSON. The validation tests share one pattern: a list of
 * named cases, each with a change to make to the fixture and the message expected from the check,
 * handed to expectLabCases. The small helpers at the top either reach into the practical to change
 * it or build the longer messages. Most changes break a single rule; where a change would also
 * upset the expected texts of the table, the case clears or rewrites those too, so that the rule
 * under test is what decides. A few cases break two rules to pin down which is reported first.
 */
#include "labs/food_tests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture: samples A (reducing sugar), B (protein, starch) and C (fat);
// rows 1 A benedict, 2 B iodine, 3 B biuret, 4 A iodine, 5 C sudan; columns
// 2 and 3 hold what is observed and inferred.
FoodTestsLab& bench(Practical& p) {
  // Dereferences Lab and FoodTests unchecked, so it suits only a practical that still has both, as
  // the fixture does. The reference lets a case change the settings in place.
  return *p.Lab->FoodTests;
}
// Row and column count from 0 here, while the messages count rows from 1: expected(p, 1, 3) is the
// inference cell of "table row 2".
std::optional<Expect>& expected(Practical& p, std::size_t row, std::size_t col) {
  return p.Table->Expected[row][col];
}
// Replaces the cell's whole expectation with one accepted text, so nothing of the fixture's former
// expectation stays behind.
void expectText(Practical& p, std::size_t row, std::size_t col, std::string text) {
  expected(p, row, col) = Expect{.Text = List<std::string>{std::move(text)}};
}
// Clears columns 2 and 3, the observation and the inference. Cases use it after changing a row's
// test or its sample's contents, when the fixture's texts may no longer be what the bench gives.
void noExpected(Practical& p, std::size_t row) {
  expected(p, row, 2).reset();
  expected(p, row, 3).reset();
}

// The number is the sample's place counted from 1, so Samples[1] is named(2). The place is used
// because the name itself is what is at fault.
std::string named(int n) {
  return "food tests lab, sample " + std::to_string(n) +
         " needs a name of its own, at most 40 characters";
}
std::string contains(const std::string& name) {
  return "food tests lab, sample " + name +
         ": contains lists starch, reducing_sugar, protein or fat, each once";
}
// The row counts from 1, and the caller supplies the quotation marks as part of `quoted`.
std::string wrongText(int row, const std::string& quoted) {
  return "food tests lab, table row " + std::to_string(row) + ": the bench gives " + quoted +
         ", which the table would mark wrong";
}

// The four reagents, as the bench shows them.
struct Reagent {
  const char* test;
  const char* finds;
  const char* positive;
  const char* absent;
  const char* present;
  const char* notThere;
};
// The texts are written out again rather than read from foodReagents(), so a changed wording in
// the bench fails here instead of agreeing with itself.
const Reagent kReagents[] = {
    {"iodine", "starch", "Blue-black colour", "Stays yellowish-brown", "Starch present",
     "Starch absent"},
    {"benedict", "reducing_sugar", "Brick-red precipitate", "Stays blue", "Reducing sugar present",
     "Reducing sugar absent"},
    {"biuret", "protein", "Violet colour", "Stays blue", "Protein present", "Protein absent"},
    {"sudan", "fat", "Red-stained oil layer on top", "No red oil layer", "Fat present",
     "Fat absent"},
};

// Runs each test on two opposite samples, one holding just the substance it finds and one holding
// the other three. A test that reacted to the wrong substance would fail on one of them.
TEST(FoodTestsLab, EachTestWithItsSubstancePresentAndAbsent) {
  for (const Reagent& r : kReagents) {
    const FoodSample with{"S", "clear", List<std::string>{r.finds}};
    // Every other substance is there, so only the one the test finds counts.
    FoodSample without{"T", "cloudy", List<std::string>::Empty()};
    for (const char* s : {"starch", "reducing_sugar", "protein", "fat"}) {
      // Both sides are C strings, so one is made a std::string to compare the characters;
      // comparing them directly would compare pointers.
      if (std::string(s) != r.finds) without.Contains.push_back(s);
    }
    EXPECT_TRUE(with.has(r.finds));
    EXPECT_FALSE(without.has(r.finds));
    EXPECT_EQ(FoodObservation(with, r.test), r.positive) << r.test;
    EXPECT_EQ(FoodInference(with, r.test), r.present) << r.test;
    EXPECT_EQ(FoodObservation(without, r.test), r.absent) << r.test;
    EXPECT_EQ(FoodInference(without, r.test), r.notThere) << r.test;
    // Stops the test when a code is missing, since the at() on the next line would throw.
    ASSERT_NE(foodReagents().find(r.test), foodReagents().end());
    EXPECT_EQ(foodReagents().at(r.test).finds, r.finds);
  }
  // Ties the bench to kReagents: a fifth reagent fails here until it is given its own row above.
  EXPECT_EQ(foodReagents().size(), 4u);
  const FoodSample any{"S", "clear", List<std::string>{"starch"}};
  // Codes are matched exactly, so a capital letter makes a known code an unknown one.
  EXPECT_EQ(FoodObservation(any, "Iodine"), "");
  EXPECT_EQ(FoodInference(any, "fehling"), "");
}

// Covers the limits on samples from both sides: 8 and 9 samples, names of 40 and 41 characters.
// Names are compared as written, so "a" and "A " are both different from "A", and a repeated name
// is reported at the later sample.
TEST(FoodTestsLab, Samples) {
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"no samples", [](Practical& p) { bench(p).Samples.clear(); },
       "a food tests lab has 1 to 8 samples"},
      {"nine samples",
       [](Practical& p) {
         // Six more on top of the fixture's three make nine, one over the limit. The names X0 to
         // X5 differ, so the count is the only fault.
         for (int i = 0; i < 6; ++i) {
           bench(p).Samples.push_back({"X" + std::to_string(i), "clear", {}});
         }
       },
       "a food tests lab has 1 to 8 samples"},
      {"eight samples",
       [](Practical& p) {
         // Three and five make eight, the largest number allowed.
         for (int i = 0; i < 5; ++i) {
           bench(p).Samples.push_back({"X" + std::to_string(i), "clear", {}});
         }
       },
       ""},
      {"empty name", [](Practical& p) { bench(p).Samples[1].Name = ""; }, named(2)},
      {"41 characters", [](Practical& p) { bench(p).Samples[2].Name = std::string(41, 'c'); },
       named(3)},
      {"40 characters", [](Practical& p) { bench(p).Samples[2].Name = std::string(40, 'c'); }, ""},
      {"40 two-byte characters",
       [](Practical& p) {
         std::string name;
         // In UTF-8 this letter takes two bytes, so the name is 80 bytes long but 40 characters.
         // The case fails if the limit is ever measured in bytes.
         for (int i = 0; i < 40; ++i) name += "é";
         bench(p).Samples[2].Name = name;
       },
       ""},
      {"A twice", [](Practical& p) { bench(p).Samples[2].Name = "A"; }, named(3)},
      {"A and a", [](Practical& p) { bench(p).Samples[2].Name = "a"; }, ""},
      {"A and untrimmed A", [](Practical& p) { bench(p).Samples[2].Name = "A "; }, ""},
      {"look Clear", [](Practical& p) { bench(p).Samples[1].Look = "Clear"; },
       "food tests lab, sample B: look is clear, cloudy or oil"},
      {"look empty", [](Practical& p) { bench(p).Samples[0].Look = ""; },
       "food tests lab, sample A: look is clear, cloudy or oil"},
      {"starch twice",
       [](Practical& p) {
         // The repeated code is not next to its twin, so a check that compared only neighbours
         // would miss it.
         bench(p).Samples[1].Contains = {"starch", "protein", "starch"};
       },
       contains("B")},
      {"glucose", [](Practical& p) { bench(p).Samples[0].Contains = {"glucose"}; }, contains("A")},
      {"Starch", [](Practical& p) { bench(p).Samples[0].Contains = {"Starch"}; }, contains("A")},
      {"contains nothing",
       [](Practical& p) {
         bench(p).Samples[0].Contains = List<std::string>::Empty();
         // Rows 0 and 3 are sample A's. Without its reducing sugar, benedict now gives "Stays
         // blue", so an expected brick-red precipitate would be marked wrong.
         noExpected(p, 0);
         noExpected(p, 3);
       },
       ""},
      {"all four",
       [](Practical& p) {
         // Sample C is used only in the sudan row and still has fat, so that row's texts stay
         // right. The codes are also out of their usual order, which is allowed.
         bench(p).Samples[2].Contains = {"fat", "starch", "reducing_sugar", "protein"};
       },
       ""},
  };
  expectLabCases("food_tests", cases);
}

// Checks how the lab is tied to the table: the table must exist, the two columns must be distinct
// text columns in range, and there must be one entry in Rows for each table row.
TEST(FoodTestsLab, TableAndColumns) {
  const LabCase cases[] = {
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a food tests lab needs the practical's table: its readings are recorded in it"},
      {"same column twice", [](Practical& p) { bench(p).InferenceColumn = 2; },
       "a food tests lab's columns must be different columns of the table (0 to 3)"},
      {"column 4", [](Practical& p) { bench(p).ObservationColumn = 4; },
       "a food tests lab's columns must be different columns of the table (0 to 3)"},
      {"column -1", [](Practical& p) { bench(p).InferenceColumn = -1; },
       "a food tests lab's columns must be different columns of the table (0 to 3)"},
      {"inference in a number column",
       [](Practical& p) {
         p.Table->Columns[3] = Column{.Heading = "Inference"};
         // The expected texts of this column go as well, so that the kind of the column is the
         // only thing left to object to.
         for (auto& row : p.Table->Expected) row[3].reset();
       },
       "a food tests lab's observation and inference columns are text columns"},
      {"the given columns serve",
       [](Practical& p) {
         // Sample and test columns hold nothing learnt at the bench, so
         // naming them for the texts fails at their given cells.
         bench(p).ObservationColumn = 0;
         bench(p).InferenceColumn = 1;
       },
       "food tests lab, table row 1: what is observed and inferred is the learner's, so the cells "
       "must be empty"},
      {"a row short", [](Practical& p) { bench(p).Rows.pop_back(); },
       "a food tests lab says which sample and test each row of the table is for: it has 4, the "
       "table has 5 rows"},
      {"a row over",
       [](Practical& p) {
         // Iodine on sample C is a valid pair that no other row uses, so only the count of six
         // against five is wrong.
         bench(p).Rows.push_back({2, "iodine"});
       },
       "a food tests lab says which sample and test each row of the table is for: it has 6, the "
       "table has 5 rows"},
  };
  expectLabCases("food_tests", cases);
}

// Samples are indexed from 0, and the message prints the index as stored. With three samples the
// index 3 is the first one refused. The two extreme values catch a narrowing conversion: the
// lowest 64-bit value cut to 32 bits would become 0, a valid sample.
TEST(FoodTestsLab, Rows) {
  const LabCase cases[] = {
      {"Iodine", [](Practical& p) { bench(p).Rows[1].Test = "Iodine"; },
       "food tests lab, table row 2: the test is iodine, benedict, biuret or sudan"},
      {"no test", [](Practical& p) { bench(p).Rows[0].Test = ""; },
       "food tests lab, table row 1: the test is iodine, benedict, biuret or sudan"},
      {"sample equal to the count", [](Practical& p) { bench(p).Rows[2].Sample = 3; },
       "food tests lab, table row 3: there is no sample 3"},
      {"sample -1", [](Practical& p) { bench(p).Rows[4].Sample = -1; },
       "food tests lab, table row 5: there is no sample -1"},
      {"sample far past the end",
       [](Practical& p) { bench(p).Rows[2].Sample = std::numeric_limits<std::int64_t>::max(); },
       "food tests lab, table row 3: there is no sample 9223372036854775807"},
      {"sample far below 0",
       [](Practical& p) { bench(p).Rows[2].Sample = std::numeric_limits<std::int64_t>::min(); },
       "food tests lab, table row 3: there is no sample -9223372036854775808"},
      {"bad test and bad sample",
       [](Practical& p) {
         // Both fields are wrong and the message names the test, which fixes the order: the test
         // code is checked before the sample.
         bench(p).Rows[2].Sample = 7;
         bench(p).Rows[2].Test = "fehling";
       },
       "food tests lab, table row 3: the test is iodine, benedict, biuret or sudan"},
      {"sudan twice on sample 0",
       [](Practical& p) {
         // Rows 3 and 4 become the same pair, and the later one, table row 5, is reported. Their
         // expected texts belonged to other pairs, so they are cleared.
         bench(p).Rows[3] = {0, "sudan"};
         bench(p).Rows[4] = {0, "sudan"};
         noExpected(p, 3);
         noExpected(p, 4);
       },
       "food tests lab, table row 5 repeats a test on the same sample"},
      {"sudan and iodine on sample 0",
       [](Practical& p) {
         // Row 3 already runs iodine on sample A. Sharing a sample is fine as long as the test
         // differs.
         bench(p).Rows[4] = {0, "sudan"};
         noExpected(p, 4);
       },
       ""},
      {"the same test on two samples",
       [](Practical& p) {
         // Iodine is already run on A and B, and C makes a third sample. C holds only fat, so the
         // expected texts are set to those for absent starch.
         bench(p).Rows[4] = {2, "iodine"};
         expectText(p, 4, 2, "Stays yellowish-brown");
         expectText(p, 4, 3, "Starch absent");
       },
       ""},
  };
  expectLabCases("food_tests", cases);
}

TEST(FoodTestsLab, LearnerCells) {
  const char* const kFilled =
      "food tests lab, table row %d: what is observed and inferred is the learner's, so the cells "
      "must be empty";
  // Takes the row counted from 1 and puts it in place of the two characters "%d".
  auto filled = [&](int row) {
    std::string s = kFilled;
    return s.replace(s.find("%d"), 2, std::to_string(row));
  };
  const LabCase cases[] = {
      {"observation written in", [](Practical& p) { p.Table->Rows[4][2] = "Red layer"; },
       filled(5)},
      {"inference a blank",
       [](Practical& p) {
         // A single blank counts as something written in. The cell has no expected text left
         // either, so the rule holds for cells that are not marked too.
         p.Table->Rows[1][3] = " ";
         expected(p, 1, 3).reset();
       },
       filled(2)},
  };
  expectLabCases("food_tests", cases);
}

// The bench's own text must be one the table would mark right, judged by the column's Match and
// Spaces settings. The same altered text is therefore accepted under one setting and refused under
// another.
TEST(FoodTestsLab, ExpectedTexts) {
  const LabCase cases[] = {
      {"starch present, exact", [](Practical& p) { expectText(p, 1, 3, "starch present"); },
       wrongText(2, "\"Starch present\"")},
      {"starch present, ignore_case",
       [](Practical& p) {
         expectText(p, 1, 3, "starch present");
         p.Table->Columns[3].Match = "ignore_case";
       },
       ""},
      {"Blue-blackcolour, spaces ignore",
       [](Practical& p) {
         expectText(p, 1, 2, "Blue-blackcolour");
         p.Table->Columns[2].Spaces = "ignore";
       },
       ""},
      {"Blue-blackcolour, spaces collapse",
       [](Practical& p) { expectText(p, 1, 2, "Blue-blackcolour"); },
       wrongText(2, "\"Blue-black colour\"")},
      {"Blue-black  colour, spaces collapse",
       [](Practical& p) { expectText(p, 1, 2, "Blue-black  colour"); }, ""},
      {"observation before inference",
       [](Practical& p) {
         // Iodine on sample A finds no starch, so both texts are wrong. The message quotes the
         // observation, which shows that it is checked first.
         expectText(p, 3, 2, "Blue-black colour");
         expectText(p, 3, 3, "Starch present");
       },
       wrongText(4, "\"Stays yellowish-brown\"")},
      {"inference wrong", [](Practical& p) { expectText(p, 4, 3, "Fat absent"); },
       wrongText(5, "\"Fat present\"")},
      {"one of the accepted texts",
       [](Practical& p) {
         // One match in the list is enough, and it need not be the first entry.
         expected(p, 2, 2) = Expect{.Text = List<std::string>{"Purple", "Violet colour"}};
       },
       ""},
      {"none of the accepted texts",
       [](Practical& p) {
         expected(p, 2, 2) = Expect{.Text = List<std::string>{"Purple", "Lilac"}};
       },
       wrongText(3, "\"Violet colour\"")},
      {"no expected values",
       [](Practical& p) {
         p.Table->Expected.clear();
         p.Table->Marks = 0;
         // Benedict on sample C would give "Stays blue", unlike the fixture's starch texts for
         // this row. It passes because there are no expected values left to compare with.
         bench(p).Rows[1] = {2, "benedict"};
       },
       ""},
  };
  expectLabCases("food_tests", cases);
}

TEST(FoodTestsLab, OnlyItsOwnSettings) {
  const LabCase cases[] = {
      {"with osmosis settings", [](Practical& p) { p.Lab->Osmosis.emplace(); },
       "a food_tests lab carries only its own settings, not osmosis"},
      {"with osmosis settings and a bad sample",
       [](Practical& p) {
         // With two faults the bad look is reported, so the lab's own settings are checked before
         // stray settings of another kind.
         p.Lab->Osmosis.emplace();
         bench(p).Samples[0].Look = "oily";
       },
       "food tests lab, sample A: look is clear, cloudy or oil"},
  };
  expectLabCases("food_tests", cases);
}

// Compares the written JSON as exact text, so a change in key names, key order or the writing of
// default columns shows. Reading it back must give an equal lab, for a small lab and for the whole
// fixture.
TEST(FoodTestsLab, JSON) {
  const Practical p = labFixture("food_tests");
  ASSERT_TRUE(p.Lab && p.Lab->FoodTests);
  // The extra brackets around the list keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(p.Lab->FoodTests->Samples[1].Contains, (List<std::string>{"protein", "starch"}));
  Lab lab{.Kind = "food_tests"};
  lab.FoodTests = FoodTestsLab{.Samples = {{"A", "clear", List<std::string>::Empty()}},
                               .Rows = {{0, "iodine"}}};
  const std::string json = ToJSON(lab);
  EXPECT_EQ(json,
            R"({"kind":"food_tests","food_tests":{"observation_column":0,"inference_column":0,)"
            R"("samples":[{"name":"A","look":"clear","contains":[]}],)"
            R"("rows":[{"sample":0,"test":"iodine"}]}})");
  EXPECT_EQ(FromJSON<Lab>(json), lab);
  EXPECT_EQ(FromJSON<Lab>(ToJSON(*p.Lab)), *p.Lab);
}

// Each text is well-formed JSON with one value of the wrong type: a string for a list, a fraction
// or a quoted number for an index, a number for a name, an array for an object. Reading must fail
// rather than convert.
TEST(FoodTestsLab, MisshapenJSONIsRefused) {
  const char* const cases[] = {
      R"({"kind":"food_tests","food_tests":{"samples":[{"name":"A","contains":"starch"}]}})",
      R"({"kind":"food_tests","food_tests":{"rows":[{"sample":1.5,"test":"iodine"}]}})",
      R"({"kind":"food_tests","food_tests":{"rows":[{"sample":"0","test":"iodine"}]}})",
      R"({"kind":"food_tests","food_tests":{"samples":[{"name":7}]}})",
      R"({"kind":"food_tests","food_tests":[]})",
  };
  for (const char* json : cases) EXPECT_FALSE(FromJSON<Lab>(json)) << json;
}

}  // namespace
}  // namespace velkora::labs
