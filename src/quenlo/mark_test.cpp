/*
 * Checks the marking at two levels. A table of whole answers runs through Mark, where type, normal
 * form and number rules act together; the helpers are then called directly for limits that are
 * easier to see alone, such as overflow and rounding.
 */
#include "quenlo/mark.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velkora::quenlo {
namespace {

// The accepted answer comes before the learner's, which matters because the rows below are filled
// by position.
struct Case {
  std::string type;
  std::string correct;
  std::string answer;
  bool right;
};

TEST(Mark, EdgeCases) {
  // Against 3.14159, 3.142 is rounded and 3.141 cut, but 3.14 is too short for either allowance.
  // In "- 5" the space keeps the hyphen from starting a number, so it is removed and 5 is left
  // against -5.
  const std::vector<Case> cases = {
      {"mcq", "B", "  B \t", true},
      {"mcq", "B", "b", false},
      {"mcq", "B", "B.", false},
      {"mcq", " B", "B", false},  // the correct answer is not trimmed
      {"true_false", "true", "\u00a0true\u2003", true},
      {"fill_blank", "Paris", "  PARIS.  ", true},
      {"fill_blank", "Paris", "(paris)", true},
      {"fill_blank", "Paris", "par is", false},
      {"fill_blank", "1,000", "1000", true},
      {"fill_blank", "1,000", "1,000", true},
      {"fill_blank", "0.5|1/2", "1/2", true},
      {"fill_blank", "0.5|1/2", ".5", true},
      {"fill_blank", "0.5|1/2", "0.50", true},
      {"fill_blank", "0.5|1/2", "2/4", true},
      {"fill_blank", "3.14159", "3.142", true},
      {"fill_blank", "3.14159", "3.141", true},
      {"fill_blank", "3.14159", "3.14", false},
      {"fill_blank", "3.14159", "3.1416", true},
      {"fill_blank", "1/3", "0.333", true},
      {"fill_blank", "1/3", "0.334", false},
      {"fill_blank", "1/3", "0.33", false},
      {"fill_blank", "2.5", "2.5.", true},
      {"fill_blank", "-5", "\u22125", true},
      {"fill_blank", "-5", "- 5", false},
      {"fill_blank", "|", "", false},
      {"fill_blank", "|", "anything", false},
      {"fill_blank", "abc", "-abc", true},
      {"fill_blank", "abc", "...abc!", true},
      {"fill_blank", "abc", "+abc", false},
      {"fill_blank", "new  york|NYC", "nyc", true},
      {"fill_blank", "x|New York", "new\n york", true},
      {"fill_blank", "5", "1/0", false},  // no number: a text that differs
      {"essay", "abc", "abc", false},
      {"", "abc", "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mark(c.answer, Question{.Type = c.type, .CorrectAnswer = c.correct}), c.right)
        << c.type << " " << c.correct << " <- " << c.answer;
  }
}

TEST(Mark, Blank) {
  // Of two hyphens the first goes, as no number starts there, and the second stays as the sign of
  // 5. Of two Unicode minus signs only the first is replaced.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Hello \t World  ", "hello world"},
      {"\u00c9COLE!\u00bb", "\u00e9cole"},  // category P at the end, Unicode lower case
      {"--5", "-5"},
      {"-.5", "-.5"},
      {"$5", "$5"},  // a symbol stops the removal
      {"=x", "=x"},
      {"\u00abx", "\u00abx"},  // not ASCII: stays at the start
      {"\u2212\u22125", "-\u22125"},
      {"", ""},
      {"...", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(blank(in), want) << in;
}

TEST(Mark, NumberOverflowIsNoNumberUnderflowIs) {
  EXPECT_FALSE(number(std::string(400, '9')).is);
  // Far below the smallest double, so it reads as zero and still counts as a number.
  const Number tiny = number("0." + std::string(400, '0') + "1");
  EXPECT_TRUE(tiny.is);
  EXPECT_TRUE(tiny.plain);
  EXPECT_EQ(tiny.value, 0.0);
  const Number big = number("1" + std::string(308, '0'));
  EXPECT_TRUE(big.is);
  EXPECT_EQ(big.value, 1e308);

  // Commas go wherever they stand, which leaves +15. with its closing point.
  EXPECT_EQ(number("+1,5.").value, 15.0);
  EXPECT_TRUE(number("+1,5.").plain);
  const Number f = number("-3/4");
  EXPECT_TRUE(f.is);
  EXPECT_FALSE(f.plain);
  EXPECT_EQ(f.value, -0.75);
  EXPECT_FALSE(number("3/-4").is);
  EXPECT_FALSE(number("3/0").is);
  EXPECT_FALSE(number("1e5").is);
  EXPECT_FALSE(number("1 000").is);
  EXPECT_FALSE(number(".").is);
}

TEST(Mark, NearAndSameNumber) {
  // The margin at 1e10 is 10, so 5 passes. Around 0.1 it is 1e-9, so 1e-8 fails.
  EXPECT_TRUE(near(1e10 + 5, 1e10));
  EXPECT_FALSE(near(0.1 + 1e-8, 0.1));
  EXPECT_TRUE(near(0.1 + 1e-10, 0.1));
  // Rounding to the written decimals: halves away from zero.
  EXPECT_TRUE(sameNumber("-2.313", "-2.3125").equal);
  // Times 1000 the accepted value is -2312.5, which rounds to -2313 and cuts to -2312; -2311 is
  // neither.
  EXPECT_TRUE(sameNumber("-2.312", "-2.3125").equal);  // cut toward zero
  EXPECT_FALSE(sameNumber("-2.311", "-2.3125").equal);
  EXPECT_FALSE(sameNumber("abc", "1").numbers);
  EXPECT_TRUE(sameNumber("2", "3").numbers);
  EXPECT_FALSE(sameNumber("2", "3").equal);
  // A fraction answer gets no rounding allowance.
  EXPECT_FALSE(sameNumber("333/1000", "1/3").equal);
  // One hyphen, one plus and one point may come before the digit, in that order, so a second
  // hyphen fails.
  EXPECT_TRUE(startsNumber("-+.5"));
  EXPECT_FALSE(startsNumber("--5"));
  EXPECT_FALSE(startsNumber(""));
}

}  // namespace
}  // namespace velkora::quenlo
