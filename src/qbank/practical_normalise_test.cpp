/*
 * Runs authored practicals, mostly written as JSON, through Normalise and checks the tidied record
 * or its written form. The helpers chain: normalised parses with read and then tidies, while
 * compact brings an expected file to the form ToJSON writes. The cases pin which lists end up
 * present or absent, which steps gain a mark, and that a second run changes nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "json/json.h"
#include "practical/practical.h"
#include "practical/testdata.h"
#include "qbank/practical_normalise.h"

namespace velkora::qbank {
namespace {

using namespace practical;

// A text that does not parse fails the test but does not stop it: the checks that follow run on an
// empty Practical.
Practical read(std::string_view text) {
  auto r = FromJSON<Practical>(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : Practical{};
}

Practical normalised(std::string_view text) {
  Practical p = read(text);
  Normalise(p);
  return p;
}

// Parsing and writing the text again drops its own line breaks and indentation, so a fixture laid
// out for reading can be compared as a string.
std::string compact(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? json::Write(*v) : "";
}

// Authored texts with white space everywhere: the normalised form is given
// whole in the matching file.
TEST(Normalise, MessyPracticalBecomesItsTidyForm) {
  const Practical p = normalised(readTestdata("practical_messy.json"));
  EXPECT_EQ(ToJSON(p), compact(readTestdata("practical_messy_normalised.json")));
}

TEST(Normalise, IsIdempotentOverEveryFixture) {
  for (const char* file :
       {"practical_full.json", "practical_messy.json", "practical_messy_normalised.json"}) {
    Practical once = normalised(readTestdata(file));
    Practical twice = once;
    Normalise(twice);
    EXPECT_EQ(twice, once) << file;
    EXPECT_EQ(ToJSON(twice), ToJSON(once)) << file;
  }
  // A default practical is not a fixed point itself, as the first run makes its absent lists
  // present; only the second run must change nothing.
  Practical empty;
  Normalise(empty);
  Practical again = empty;
  Normalise(again);
  EXPECT_EQ(again, empty);
}

TEST(Normalise, ListsThatMustBePresentBecomeEmptyLists) {
  Practical p;
  Normalise(p);
  for (const auto* l : {&p.Procedure, &p.Precautions}) EXPECT_FALSE(l->Absent());
  EXPECT_FALSE(p.Apparatus.Absent());
  EXPECT_FALSE(p.Steps.Absent());
  EXPECT_FALSE(p.Rubric.Absent());
  // Checks goes through trimListOrDrop, which turns an empty list absent, while the lists above
  // are made present even when empty.
  EXPECT_TRUE(p.Checks.Absent());
  // All of them are left out when empty, so the written form stays empty.
  EXPECT_EQ(ToJSON(p), "{}");

  const Practical t = normalised(R"({"table": {}, "graph": {}})");
  // Normalise leaves a table's columns alone, so the absent list is written as null; only rows is
  // made present, giving [].
  EXPECT_EQ(ToJSON(*t.Table), R"({"columns":null,"rows":[]})");
  EXPECT_FALSE(t.Graph->Quantities.Absent());
  EXPECT_FALSE(t.Graph->Points.Absent());
  // Categories are tidied only when there are some, so an absent list stays absent.
  EXPECT_TRUE(t.Graph->Categories.Absent());
}

TEST(Normalise, ProcedureKeepsABlankStepAsEmpty) {
  const Practical p = normalised(R"({"procedure": [" a ", "   ", "c\u3000"]})");
  EXPECT_EQ(p.Procedure, (List<std::string>{"a", "", "c"}));
}

TEST(Normalise, PictureKeys) {
  const Practical p = normalised(
      R"({"apparatus": [{"name": " A ", "image_key": "   ", "image_alt": " alt "},
                        {"name": "B", "image_key": " qbank/x.png"},
                        {"name": "C", "image_key": ""}]})");
  EXPECT_FALSE(p.Apparatus[0].ImageKey.has_value());
  EXPECT_EQ(p.Apparatus[0].Name, "A");
  EXPECT_EQ(p.Apparatus[0].ImageAlt, "alt");
  EXPECT_EQ(p.Apparatus[1].ImageKey, " qbank/x.png");  // not blank: kept as written
  EXPECT_FALSE(p.Apparatus[2].ImageKey.has_value());
}

TEST(Normalise, StepMarksAndAcceptedAnswers) {
  const Practical p = normalised(
      R"({"steps": [
          {"kind": "number", "answer": 2},
          {"kind": "text", "accept": ["FA"], "marks": 0},
          {"kind": "text"},
          {"kind": "number", "answer": 1, "marks": -2},
          {"kind": "text", "accept": ["   "]},
          {"kind": "text", "accept": [], "marks": 0},
          {"kind": "sql", "sql": {"query": " SELECT 1 ", "modifies": " t ", "expected": {}}},
          {"kind": "sheet", "sheet": {"columns": 1}},
          {"kind": "number", "answer": 3, "marks": 4, "checks": []}
      ]})");
  ASSERT_EQ(p.Steps.size(), 9u);
  // Only a checked step with 0 marks is raised to 1. Step 3 has nothing to check and stays at 0,
  // and step 4 keeps its -2 for validation to refuse. In step 5 the blank answer is trimmed to ""
  // but stays in the list, so the step still counts as checked; the empty list of step 6 is
  // dropped, so it does not.
  const std::int64_t marks[] = {1, 1, 0, -2, 1, 0, 1, 1, 4};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(p.Steps[i].Marks, marks[i]) << "step " << i + 1;
  EXPECT_EQ(p.Steps[4].Accept, (List<std::string>{""}));
  EXPECT_TRUE(p.Steps[5].Accept.Absent());
  EXPECT_EQ(p.Steps[6].SQL->Query, "SELECT 1");
  EXPECT_EQ(p.Steps[6].SQL->Modifies, "t");
  EXPECT_FALSE(p.Steps[6].SQL->Expected.Rows.Absent());
  EXPECT_TRUE(p.Steps[6].SQL->Expected.Columns.Absent());
  ASSERT_TRUE(p.Steps[7].Sheet->Cells.has_value());
  EXPECT_TRUE(p.Steps[7].Sheet->Cells->empty());
  EXPECT_TRUE(p.Steps[8].Checks.Absent());
}

TEST(Normalise, ExpectedGridThatExpectsNothingGoes) {
  const Practical none = normalised(R"({"table": {"expected": [[null, null], [null]]}})");
  EXPECT_TRUE(none.Table->Expected.Absent());
  const Practical empty = normalised(R"({"table": {"expected": []}})");
  EXPECT_TRUE(empty.Table->Expected.Absent());
  // One expected value keeps the whole grid, nulls included, so the 2 stays at row 1, column 1.
  const Practical one = normalised(R"({"table": {"expected": [[null, null], [null, 2]]}})");
  ASSERT_EQ(one.Table->Expected.size(), 2u);
  EXPECT_FALSE(one.Table->Expected[0][0].has_value());
  EXPECT_EQ(one.Table->Expected[1][1], (Expect{.Number = 2}));
}

TEST(Normalise, ScreenKeepsItsIndentation) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\n    line one\n    line two\n\n  \t ", "    line one\n    line two"},
      {"\r\n\r\n  x  \r\n", "  x"},
      {"  x\n\n  y", "  x\n\n  y"},
      {" \n x", " \n x"},  // a leading space is not a line break: the text starts there
      {"\u00a0x\u00a0", "\u00a0x\u00a0"},  // only spaces, tabs and line breaks count here
      {" \t\r\n", ""},
  };
  for (const Case& c : cases) {
    Practical p;
    p.Run.emplace();
    p.Run->Frames.push_back(RunFrame{.Screen = Screen{.Title = " T ", .Text = c.in}});
    Normalise(p);
    // The input is quoted in the failure message so that its line breaks and tabs can be read
    // there.
    EXPECT_EQ(p.Run->Frames[0].Screen->Text, c.out) << json::Quote(c.in);
    EXPECT_EQ(p.Run->Frames[0].Screen->Title, "T");
  }
  std::optional<practical::Run> none;
  normalise(none);
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace velkora::qbank
