/*
 * Checks decimal::Parse against a table of accepted and refused texts, then at the edges of
 * rounding and range. Results are compared exactly, without a tolerance, because the nearest float
 * is promised.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkora {
namespace {

TEST(Decimal, ReadsWholeLiteralsOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 0x1.8p1 is 1.5 times 2, so 3, while 0x10 is refused for lack of a binary exponent. The
  // twenty-digit exponents pass the point where the parser stops counting, so the exponent's sign
  // alone picks infinity or zero. With a zero mantissa the result stays zero however large the
  // exponent.
  for (const Case& c : {
           Case{"12", 12.0},
           Case{"-3.5", -3.5},
           Case{".5", 0.5},
           Case{"5.", 5.0},
           Case{"+7", 7.0},
           Case{"1e3", 1000.0},
           Case{"2.5E-3", 0.0025},
           Case{"0.1", 0.1},
           Case{"0x1.8p1", 3.0},
           Case{"-0X10P0", -16.0},
           Case{"1e400", inf},
           Case{"-1e400", -inf},
           Case{"0x1p99999", inf},
           Case{"1e99999999999999999999", inf},
           Case{"1e-99999999999999999999", 0.0},
           Case{"0e99999999999", 0.0},
           Case{"1e-400", 0.0},
           Case{"1.2.3", std::nullopt},
           Case{"1..2", std::nullopt},
           Case{"e5", std::nullopt},
           Case{"-", std::nullopt},
           Case{".", std::nullopt},
           Case{"", std::nullopt},
           Case{"1e", std::nullopt},
           Case{"1e+", std::nullopt},
           Case{" 1", std::nullopt},
           Case{"1 ", std::nullopt},
           Case{"inf", std::nullopt},
           Case{"nan", std::nullopt},
           Case{"0x10", std::nullopt},
           Case{"1,5", std::nullopt},
           Case{"++1", std::nullopt},
       }) {
    const auto got = decimal::Parse(c.text);
    // Must stop the test on a mismatch, as the value of an empty want is read below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(Decimal, RoundsCorrectlyAndKeepsSubnormals) {
  EXPECT_EQ(*decimal::Parse("4e-324"), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(*decimal::Parse("1e-310"), 1e-310);
  EXPECT_EQ(*decimal::Parse("2e-324"), 0.0) << "half the smallest float rounds to even, zero";
  // The sign bit is tested because -0.0 == 0.0 would pass an equality check.
  EXPECT_TRUE(std::signbit(*decimal::Parse("-1e-400")));
  // Halfway between 1 and the next float, ties to even: stays 1.
  EXPECT_EQ(*decimal::Parse("1.00000000000000011102230246251565404236316680908203125"), 1.0);
  // One unit more in the last digit lies just above the halfway point, so it rounds up.
  EXPECT_EQ(*decimal::Parse("1.00000000000000011102230246251565404236316680908203126"),
            std::nextafter(1.0, 2.0));
  EXPECT_EQ(*decimal::Parse("1.7976931348623157e308"), std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace velkora
