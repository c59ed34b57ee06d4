/*
 * Pins the exact behaviour of number reading, the tolerance rule, half-mark rounding, text keys
 * and the checks of text settings. Most tests walk a local table of cases through one function in
 * a loop. Text matching is tested in layers: first the key, then SameText, which compares such
 * keys, then validateAccept, which uses them to find duplicates. Error messages are compared word
 * for word, so rewording one in numbers.cpp means changing the tables here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "practical/numbers.h"

namespace velkora::practical {
namespace {

constexpr double kNo = std::numeric_limits<double>::quiet_NaN();  // stands for "no number"

TEST(ParseNumber, Table) {
  struct Case {
    const char* text;
    const char* unit;
    double want;  // kNo: no number
  };
  // The unit comes off before inner spaces are dropped, because a unit such as "m s-2" holds a
  // space of its own and would no longer match. What is left must be a literal from end to end: "5
  // cmcm" loses one "cm" and fails on the other, and "12 kg" with unit "g" leaves "12 k". In
  // "0x1e2" the e counts as a hexadecimal digit, so the required p exponent is missing.
  const Case cases[] = {
      // Minus signs: U+2212 anywhere, also in the exponent.
      {"\u22123.5", "", -3.5},
      {"1e\u22123", "", 0.001},
      {"- 5", "", -5},
      {"+2", "", 2},
      {"--2", "", kNo},
      {"+-2", "", kNo},
      // The unit is cut once, from the end, case counting.
      {"12.5 cm", "cm", 12.5},
      {"12.5cm", "cm", 12.5},
      {"  12.5 cm  ", "cm", 12.5},
      {"12.5", "cm", 12.5},
      {"12.5 CM", "cm", kNo},
      {"5 m", "m", 5},
      {"5 cm", "m", kNo},
      {"12 kg", "g", kNo},
      {"5 cmcm", "cm", kNo},
      {"cm", "cm", kNo},
      {"", "", kNo},
      {"   ", "", kNo},
      // A unit written with U+2212 is cut whichever minus the learner types.
      {"9.8 m s\u22122", "m s\u22122", 9.8},
      {"9.8 m s-2", "m s\u22122", 9.8},
      {"9.8 m s\u22122", "m s-2", 9.8},
      {"\u22129.8 m s\u22122", "m s\u22122", -9.8},
      // Inner spaces go; other white space inside spoils the number.
      {"1 000", "", 1000},
      {"1\u00a0000", "", kNo},
      {"1\t000", "", kNo},
      {"\u00a012\u00a0", "", 12},
      {"1,5", "", kNo},
      {"1.000,5", "", kNo},
      {"1.2.3", "", kNo},
      // Decimal forms.
      {".5", "", 0.5},
      {"5.", "", 5},
      {".", "", kNo},
      {"-.5e1", "", -5},
      {"1E2", "", 100},
      {"1e+2", "", 100},
      {"1e", "", kNo},
      {"1e+", "", kNo},
      {"e5", "", kNo},
      {"007", "", 7},
      {"0.1", "", 0.1},
      // Hexadecimal with a binary exponent.
      {"0x1p4", "", 16},
      {"0X1.8P1", "", 3},
      {"0x.8p1", "", 1},
      {"-0x1p-2", "", -0.25},
      {"0xAp0", "", 10},
      {"0x1", "", kNo},
      {"0xp1", "", kNo},
      {"0x1e2", "", kNo},
      {"0x", "", kNo},
      // Single underscores between digits.
      {"1_000", "", 1000},
      {"1_000.000_1", "", 1000.0001},
      {"1e1_0", "", 1e10},
      {"0x_1p0", "", kNo},
      {"0xF_Fp0", "", 255},
      {"1__000", "", kNo},
      {"_1", "", kNo},
      {"1_", "", kNo},
      {"1_.5", "", kNo},
      {"1._5", "", kNo},
      {"1_e5", "", kNo},
      // No infinities, no NaN, no overflow; an underflow reads.
      {"Inf", "", kNo},
      {"inf", "", kNo},
      {"+Infinity", "", kNo},
      {"NaN", "", kNo},
      {"nan", "", kNo},
      {"1e999", "", kNo},
      {"-1e309", "", kNo},
      {"0x1p1024", "", kNo},
      {"1e-400", "", 0},
      {"5e-324", "", 4.9406564584124654e-324},
      {"1e-310", "", 1e-310},
      {"0x1p-1074", "", 4.9406564584124654e-324},
  };
  for (const Case& c : cases) {
    const auto got = ParseNumber(c.text, c.unit);
    // NaN equals nothing, itself included, so the marker has to be found with isnan. ParseNumber
    // refuses non-finite results, so the marker cannot clash with a value it could really give.
    if (std::isnan(c.want)) {
      // The streamed text is built only when the check fails, which is when got holds a value, so
      // *got does not read an empty optional.
      EXPECT_FALSE(got.has_value()) << "'" << c.text << "' unit '" << c.unit << "' read " << *got;
    } else {
      // ASSERT leaves the test at once, before the next line would read an empty optional; the
      // cases after a failing one are then not run.
      ASSERT_TRUE(got.has_value()) << "'" << c.text << "' unit '" << c.unit << "'";
      EXPECT_EQ(*got, c.want) << "'" << c.text << "'";
    }
  }
}

// The tie is 1 + 2^-53, midway between 1 and 1 + 2^-52. It goes to the neighbour whose last bit is
// even, which is 1.0.
TEST(ParseNumber, RoundsToTheNearestFloat) {
  // Halfway between 1 and the next float, and just above it.
  EXPECT_EQ(ParseNumber("1.00000000000000011102230246251565404236316680908203125", ""), 1.0);
  // Only the last decimal digit differs from the tie, so a reader that dropped far digits would
  // give 1.0 here.
  EXPECT_EQ(ParseNumber("1.00000000000000011102230246251565404236316680908203126", ""),
            std::nextafter(1.0, 2.0));
  // Thirteen hexadecimal digits after the point fill the 52 stored bits, so the fourteenth decides
  // the rounding: 8 is exactly half, 9 is more.
  EXPECT_EQ(ParseNumber("0x1.00000000000008p0", ""), 1.0);
  EXPECT_EQ(ParseNumber("0x1.00000000000009p0", ""), std::nextafter(1.0, 2.0));
}

TEST(Within, SlackGrowsWithTheExpectedValue) {
  struct Case {
    const char* text;
    double expected;
    double tolerance;
    bool right;
  };
  // At 100 the slack is 1e-7, so being off by 5e-8 passes and by 2e-7 fails. At 0.2 it stays at
  // its floor of 1e-9 rather than shrinking to 2e-10, so 0.2000000009 still passes.
  const Case cases[] = {
      {"100.00000005", 100, 0, true},
      {"100.0000002", 100, 0, false},
      {"0.2000000009", 0.2, 0, true},
      {"0.2000000011", 0.2, 0, false},
      {"10.5", 10, 0.5, true},
      {"10.6", 10, 0.5, false},
      {"9.5 cm", 10, 0.5, true},
      {"ten", 10, 100, false},
      {"", 0, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(within(c.text, "cm", c.expected, c.tolerance), c.right) << c.text;
  }
  // The slack comes from the size of the expected value, not its sign: for -1e6 it is 1e-3.
  // Without the absolute value it would fall to 1e-9 and this case would fail.
  EXPECT_TRUE(withinNumber(-1e6 - 0.9e-3, -1e6, 0));
  EXPECT_FALSE(withinNumber(-1e6 - 1.1e-3, -1e6, 0));
}

TEST(Finite, NaNAndInfinities) {
  EXPECT_TRUE(finite(0));
  EXPECT_TRUE(finite(-1e308));
  EXPECT_FALSE(finite(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(finite(-std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(finite(std::numeric_limits<double>::quiet_NaN()));
}

TEST(Between, BothEndsIncludedAndOnlyFiniteNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(between(0, 0, 100));
  EXPECT_TRUE(between(100, 0, 100));
  EXPECT_FALSE(between(100.5, 0, 100));
  EXPECT_FALSE(between(-0.001, 0, 100));
  EXPECT_FALSE(between(std::numeric_limits<double>::quiet_NaN(), 0, 100));
  // Both comparisons hold for this infinity, so only the finite check refuses it.
  EXPECT_FALSE(between(inf, 0, inf));
}

TEST(HalfDown, RoundsDownToHalfMarks) {
  struct Case {
    std::int64_t marks, right, of;
    double score;
  };
  // 5 marks with 2 of 3 right is 3.33; doubled that is 6.67, floored 6, halved 3. In the same way
  // 2 marks with 1 of 3 right goes 0.67, 1.33, 1, 0.5.
  const Case cases[] = {
      {5, 2, 3, 3},   {3, 1, 2, 1.5},   {1, 1, 3, 0}, {4, 3, 4, 3},
      {2, 1, 3, 0.5}, {10, 10, 10, 10}, {0, 3, 4, 0}, {7, 0, 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(halfDown(c.marks, c.right, c.of), c.score)
        << c.marks << " " << c.right << "/" << c.of;
  }
}

TEST(TextKey, Table) {
  struct Case {
    const char* text;
    const char* match;
    const char* spaces;
    const char* key;
  };
  // textKey does not check its settings: the unknown spaces value "other" keeps inner spaces, and
  // "IGNORE_CASE" keeps the case. A byte that is not valid UTF-8 passes through unchanged. Its
  // expected key is written as two literals because "\xffa" would be read as one longer
  // hexadecimal escape.
  const Case cases[] = {
      {"  a  b  ", "exact", "", "a  b"},
      {"\u3000a\u00a0b\u2029", "exact", "", "a\u00a0b"},
      {"  a \t\u00a0 b  c ", "exact", "collapse", "a b c"},
      {"  a \t\u00a0 b  c ", "exact", "ignore", "abc"},
      {"F A", "ignore_case", "", "f a"},
      {"ÉCOLE Σ", "ignore_case", "collapse", "école σ"},
      {"AB", "exact", "other", "AB"},
      {"AB", "IGNORE_CASE", "", "AB"},
      {"   ", "exact", "", ""},
      {"\xff A", "ignore_case", "ignore",
       "\xff"
       "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textKey(c.text, c.match, c.spaces), c.key) << c.text;
  }
}

TEST(SameText, Table) {
  const std::vector<std::string> doubled = {"red  blue"};
  const std::vector<std::string> single = {"red blue"};
  const std::vector<std::string> joined = {"redblue"};
  // The blank entry has an empty key, as a blank answer does; SameText must refuse the answer
  // before comparing, or leaving it blank would be right.
  const std::vector<std::string> blankFirst = {"   ", "FA"};
  struct Case {
    const char* text;
    const std::vector<std::string>* accepted;
    const char* match;
    const char* spaces;
    bool same;
  };
  const Case cases[] = {
      {"  red  blue ", &doubled, "exact", "", true},
      {"  red  blue ", &single, "exact", "", false},
      {"  red  blue ", &single, "exact", "collapse", true},
      {"  red  blue ", &joined, "exact", "ignore", true},
      {"RED  BLUE", &doubled, "ignore_case", "", true},
      {"RED  BLUE", &single, "ignore_case", "", false},
      {"RED  BLUE", &doubled, "exact", "", false},
      {"  ", &blankFirst, "exact", "", false},
      {"", &blankFirst, "exact", "ignore", false},
      {"fa", &blankFirst, "ignore_case", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameText(c.text, *c.accepted, c.match, c.spaces), c.same)
        << "'" << c.text << "' " << c.match << "/" << c.spaces;
  }
}

// Success becomes an empty string, so a table row with an empty message means that the settings
// are accepted.
std::string problem(const Result<void>& r) {
  return r ? "" : r.error().Text();
}

TEST(ValidateTextMatch, Messages) {
  struct Case {
    bool inText;
    const char* match;
    const char* spaces;
    const char* message;
  };
  // The settings are compared case for case, so "Exact" is refused. Spaces may be left out of a
  // text part, but match may not.
  const Case cases[] = {
      {false, "", "", ""},
      {false, "exact", "", "step 2 is not answered in text, so it has no match or spaces"},
      {false, "", "ignore", "step 2 is not answered in text, so it has no match or spaces"},
      {true, "exact", "", ""},
      {true, "ignore_case", "collapse", ""},
      {true, "exact", "ignore", ""},
      {true, "", "", "step 2: say how its text is matched: match is exact or ignore_case"},
      {true, "Exact", "", "step 2: say how its text is matched: match is exact or ignore_case"},
      {true, "exact", "trim", "step 2: spaces is collapse, ignore or left out"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(problem(validateTextMatch("step 2", c.inText, c.match, c.spaces)), c.message)
        << c.match << "/" << c.spaces;
  }
}

TEST(ValidateAccept, Messages) {
  const std::vector<std::string> none;
  // The 21 entries are also duplicates of one another, so the expected message shows that the
  // count is checked first.
  const std::vector<std::string> twentyOne(21, "x");
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("a" + std::to_string(i));
  const std::vector<std::string> blank = {"FA", "   "};
  const std::vector<std::string> long201 = {std::string(201, 'a')};
  // The key has only 199 characters, but the limit counts the answer as written, its outer spaces
  // included: 201.
  const std::vector<std::string> long201Spaces = {" " + std::string(199, 'a') + " "};
  // Each é takes two bytes in UTF-8, so this passes only because characters are counted, not
  // bytes.
  const std::vector<std::string> wide200 = {[] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }()};
  const std::vector<std::string> cases3 = {"FA", "fa"};
  const std::vector<std::string> spaced = {"FA", "F A"};
  struct Case {
    const std::vector<std::string>* accepted;
    const char* match;
    const char* spaces;
    const char* message;
  };
  // Positions in messages start at 1, and a duplicate is reported at the later of the two entries.
  const Case cases[] = {
      {&none, "exact", "", "column 3 accepts 1 to 20 answers"},
      {&twentyOne, "exact", "", "column 3 accepts 1 to 20 answers"},
      {&twenty, "exact", "", ""},
      {&blank, "exact", "", "column 3, accepted answer 2 must be 1 to 200 characters"},
      {&long201, "exact", "", "column 3, accepted answer 1 must be 1 to 200 characters"},
      {&long201Spaces, "exact", "ignore",
       "column 3, accepted answer 1 must be 1 to 200 characters"},
      {&wide200, "exact", "", ""},
      {&cases3, "exact", "", ""},
      {&cases3, "ignore_case", "",
       "column 3, accepted answer 2 is the same as another once matched (ignore_case)"},
      {&spaced, "exact", "", ""},
      {&spaced, "exact", "ignore",
       "column 3, accepted answer 2 is the same as another once matched (exact)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(problem(validateAccept("column 3", *c.accepted, c.match, c.spaces)), c.message);
  }
}

}  // namespace
}  // namespace velkora::practical
