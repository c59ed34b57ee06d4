#include "mark/mark.h"

#include <gtest/gtest.h>

namespace velkora::mark {
namespace {

TEST(Mark, ObjectiveKinds) {
  EXPECT_TRUE(Objective("mcq"));
  EXPECT_TRUE(Objective("true_false"));
  EXPECT_TRUE(Objective("fill_blank"));
  EXPECT_FALSE(Objective("essay"));
  EXPECT_FALSE(Objective("MCQ"));
  EXPECT_FALSE(Objective(""));
}

TEST(Mark, AnswerChecksTheKindBeforeTheReveal) {
  auto r = Answer("essay", "not json at all", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "a essay question is marked by the server");
}

TEST(Mark, AnswerNeedsTheWholeRevealToRead) {
  auto number = Answer("mcq", R"({"correct_answer": 5})", "5");
  ASSERT_FALSE(number);
  EXPECT_TRUE(number.error().Text().starts_with("reveal: ")) << number.error().Text();
  auto practical = Answer("mcq", R"({"correct_answer": "B", "practical": {"max": "x"}})", "B");
  ASSERT_FALSE(practical);
  EXPECT_TRUE(practical.error().Text().starts_with("reveal: "));
  EXPECT_FALSE(Answer("mcq", "", "B"));
}

TEST(Mark, AnswerMarks) {
  EXPECT_EQ(Answer("mcq", R"({"correct_answer": "B"})", " B "), true);
  EXPECT_EQ(Answer("mcq", R"({"correct_answer": "B"})", "A"), false);
  EXPECT_EQ(Answer("fill_blank", R"({"correct_answer": "0.5|1/2"})", "2/4"), true);
  EXPECT_EQ(Answer("true_false", R"({"explanation": "none"})", "true"), false);
}

}  // namespace
}  // namespace velkora::mark
