/*
 * Pins the exact output of Sprintf, FormatFloat and Quote with tables of input and expected text.
 * Each table is built first and compared in one loop, so a failing row does not stop the rows
 * after it. The expected texts cover mistakes in a format as well as good ones.
 */
#include "base/format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velkora {
namespace {

TEST(Format, Verbs) {
  const Error e("boom");
  struct Case {
    std::string got, want;
  };
  const std::vector<double> list{10, 60, 100};
  const std::vector<std::string> words{"a", "b c"};
  // 18446744073709551615 is 2^64 - 1 and would not fit a signed argument. 2.25 is exact in binary,
  // so the tie goes to the even digit, 2.2; 1.005 is held slightly below its written value and so
  // rounds to 1.00.
  const Case cases[] = {
      {Sprintf("store %s: %w", "x.db", e), "store x.db: boom"},
      {Sprintf("%d of %d", 3, -4), "3 of -4"},
      {Sprintf("%d", std::size_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {Sprintf("%v", list), "[10 60 100]"},
      {Sprintf("%v", words), "[a b c]"},
      {Sprintf("± %v", 0.5), "± 0.5"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%.1f %.2f %.3f", 2.25, 1.005, 2.0), "2.2 1.00 2.000"},
      {Sprintf("%.2f", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%02d:%02d", 5, 30), "05:30"},
      {Sprintf("%04d", 7), "0007"},
      {Sprintf("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%s", e), "boom"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "text"), "%!d(string=text)"},
      {Sprintf("%s", "a", 2), "a%!(EXTRA int=2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ShortestFloats) {
  struct Case {
    double d;
    const char* want;
  };
  // The rows sit on both sides of each switch to exponent form: 0.0001 has exponent -4 and stays
  // plain, 0.00001 does not; 999999 has exponent 5, a million has 6.
  const Case cases[] = {
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {1234567, "1.234567e+06"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.9999999999999996, "2.9999999999999996"},
      {-2.5, "-2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.d), c.want);
    EXPECT_EQ(Sprintf("%v", c.d), c.want);
    EXPECT_EQ(Sprintf("%g", c.d), c.want);
  }
  EXPECT_EQ(Sprintf("%.3g", 3.14159), "3.14");
  EXPECT_EQ(Sprintf("%.3g", 1234567.0), "1.23e+06");
  EXPECT_EQ(Sprintf("%e", 1234.5), "1.234500e+03");
}

TEST(Format, QuoteEscapes) {
  struct Case {
    // A std::string, since one input holds a zero byte and needs its length given.
    std::string in;
    const char* want;
  };
  // The no-break row is split in two literals because the b of break would be read as a further
  // hex digit of \xa0.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"NH\xe2\x82\x84\xe2\x81\xba", "\"NH\xe2\x82\x84\xe2\x81\xba\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velkora
