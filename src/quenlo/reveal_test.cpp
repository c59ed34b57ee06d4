/*
 * Checks ReadReveal from outside with three kinds of input: an object with mixed members, a
 * practical built from test data, and values that must be refused. The accepting tests stop at
 * ASSERT_TRUE before they look into the result, because it holds no value after a failure.
 */
#include "quenlo/reveal.h"

#include <gtest/gtest.h>

#include "practical/testdata.h"

namespace velkora::quenlo {
namespace {

TEST(Reveal, ReadsEveryMember) {
  // The two spellings of the answer key are distinct JSON members that sameKey matches alike;
  // "extra" holds nested values to show that an unknown key is skipped whatever its type.
  auto r = ReadReveal(R"({"CORRECT_ANSWER": "B", "explanation": "because",
    "option_explanations": {"A": "no", "B": "yes"}, "key_points": ["one", "two"],
    "explanation_image_key": null, "explanation_image_size": {"width": 4, "height": 3},
    "practical": null, "extra": [1, {"x": 2}], "correct_answer": "C"})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->CorrectAnswer, "C");  // the later duplicate wins
  EXPECT_EQ(r->Explanation, "because");
  EXPECT_EQ(r->OptionExplanation.at("B"), "yes");
  EXPECT_EQ(r->KeyPoints, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(r->ExplanationImage);
  ASSERT_TRUE(r->ExplanationSize);
  EXPECT_EQ(r->ExplanationSize->Width, 4);
  EXPECT_FALSE(r->Practical);
}

TEST(Reveal, ReadsAFullPractical) {
  const std::string practical = practical::readTestdata("practical_full.json");
  const std::string check = practical::readTestdata("check_full.json");
  auto want = practical::FromJSON<practical::Practical>(practical);
  ASSERT_TRUE(want) << want.error().Text();
  auto wantCheck = practical::FromJSON<practical::PracticalCheck>(check);
  ASSERT_TRUE(wantCheck) << wantCheck.error().Text();
  // Both fixtures go in as raw JSON, so the expected values above and the reveal are read from the
  // same text.
  auto r = ReadReveal(R"({"correct_answer": "", "practical": {"practical": )" + practical +
                      R"(, "check": )" + check +
                      R"(, "self_marks": [1, 0.5], "score": 2.5, "max": 4}})");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Practical);
  EXPECT_EQ(r->Practical->Practical, *want);
  EXPECT_EQ(r->Practical->Check, *wantCheck);
  EXPECT_EQ(r->Practical->SelfMarks, (std::vector<double>{1, 0.5}));
  EXPECT_EQ(r->Practical->Score, 2.5);
  EXPECT_EQ(r->Practical->Max, 4);
}

TEST(Reveal, RefusesWhatDoesNotFit) {
  // The cases cover the top level (a list, null, broken text) as well as wrong types inside nested
  // lists and objects.
  for (std::string_view bad : {
           R"({"correct_answer": 5})",
           R"(["B"])",
           "null",
           "{",
           R"({"key_points": [1]})",
           R"({"option_explanations": {"A": 1}})",
           R"({"explanation_image_size": {"width": 1.5}})",
           R"({"practical": {"practical": {"aim": 3}}})",
           R"({"practical": {"self_marks": ["x"]}})",
           R"({"practical": {"score": "1"}})",
       }) {
    EXPECT_FALSE(ReadReveal(bad)) << bad;
  }
}

}  // namespace
}  // namespace velkora::quenlo
