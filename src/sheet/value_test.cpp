/*
 * Checks how worksheet values are built, shown and rounded, and how cell names map to positions
 * and back. Tables of cases cover number formatting and name parsing, with rows placed on both
 * sides of each limit. The rounding test uses integers that doubles hold exactly, so its ties are
 * real ones. The last test goes through the one- and two-letter columns with a few rows each,
 * joining the naming and parsing functions in a round trip.
 */
#include "sheet/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkora::sheet {
namespace {

TEST(SheetValue, ShowsEachKind) {
  EXPECT_EQ(SheetValue{}.String(), "");
  EXPECT_EQ(sheetBool(false).String(), "FALSE");
  EXPECT_EQ(sheetBool(true).String(), "TRUE");
  EXPECT_EQ(sheetErr(kErrDiv0).String(), "#DIV/0!");
  EXPECT_EQ(sheetText(" a b ").String(), " a b ");
  EXPECT_EQ(sheetNum(-12.5).String(), "-12.5");
  // Equality compares each field, so the unused Num, Text and Bool must also hold their defaults.
  EXPECT_EQ(SheetValue{}, SheetValue{}) << "the zero value is the empty value";
  EXPECT_EQ(SheetValue{}.Kind, SheetEmpty);
}

TEST(SheetValue, SheetNumIsAlwaysFinite) {
  EXPECT_EQ(sheetNum(std::numeric_limits<double>::infinity()), sheetErr(kErrNum));
  EXPECT_EQ(sheetNum(-std::numeric_limits<double>::infinity()), sheetErr(kErrNum));
  // The match depends on the NaN being dropped, since a NaN left in Num would make the two values
  // unequal.
  EXPECT_EQ(sheetNum(std::nan("")), sheetErr(kErrNum));
  EXPECT_EQ(sheetNum(3).Kind, SheetNumber);
}

TEST(SheetValue, FormatGeneral) {
  struct Case {
    double x;
    const char* want;
  };
  // Neighbouring rows pin the switches of form: 15 nines followed by six zeros stay plain, but a
  // 16th nine rounds up to 1e+21. The largest double keeps 17 digits because its rounded form is
  // out of range and round15 returns it unchanged.
  for (const Case& c : {
           Case{-0.0, "0"},
           Case{0.0, "0"},
           Case{1e-7, "0.0000001"},
           Case{9.99999999999999e-8, "9.99999999999999e-08"},
           Case{999999999999999000000.0, "999999999999999000000"},
           Case{1e21, "1e+21"},
           Case{999999999999999900000.0, "1e+21"},
           Case{0.1 + 0.2, "0.3"},
           Case{1234567890123456789.0, "1234567890123460000"},
           Case{0.000000015, "1.5e-08"},
           Case{-2.25e100, "-2.25e+100"},
           Case{0.3, "0.3"},
           Case{123456789012345678.0, "123456789012346000"},
           Case{2.0 / 3.0, "0.666666666666667"},
           Case{1.0 / 3.0, "0.333333333333333"},
           Case{-12.5, "-12.5"},
           Case{100, "100"},
           Case{5e-324, "5e-324"},
           Case{-0.00012345, "-0.00012345"},
           Case{1.5, "1.5"},
           Case{123.456, "123.456"},
           Case{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
       }) {
    EXPECT_EQ(formatGeneral(c.x), c.want) << c.x;
  }
}

TEST(SheetValue, Round15FromTheExactValueTiesToEven) {
  // The sum is stored as about 0.30000000000000004, and rounding gives the same double as the
  // literal 0.3.
  EXPECT_EQ(round15(0.1 + 0.2), 0.3);
  EXPECT_EQ(round15(1.0 / 3.0), 0.333333333333333);
  // The sign bit is tested because -0.0 == 0.0 holds, so an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit(round15(-0.0)));
  EXPECT_EQ(round15(0.0), 0.0);
  EXPECT_TRUE(std::isnan(round15(std::nan(""))));
  EXPECT_EQ(round15(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  // Exact ties in 16 digits: to the even 15th digit.
  EXPECT_EQ(round15(1000000000000005.0), 1000000000000000.0);
  // The value lies halfway between ...010 and ...020; the 15th digit moves from odd 1 to even 2.
  // In the next case that digit is already 2, so the magnitude goes down.
  EXPECT_EQ(round15(1000000000000015.0), 1000000000000020.0);
  EXPECT_EQ(round15(-1000000000000025.0), -1000000000000020.0);
  // Already 15 digits or fewer: unchanged.
  for (double x : {1.5, 123456789012345.0, 0.123456789012345, 1e-300, 2.5e300, 12.345}) {
    // Exact equality is right here: text of at most 15 digits reads back as the same double as the
    // literal.
    EXPECT_EQ(round15(x), x) << x;
  }
  // The largest float rounds past the range; it stays itself, the nearest float.
  EXPECT_EQ(round15(std::numeric_limits<double>::max()), std::numeric_limits<double>::max());
}

TEST(SheetValue, ParseCellName) {
  struct Case {
    const char* name;
    bool ok;
    std::int64_t col, row;
  };
  // Positions in the rejected rows are placeholders that are not compared. The two longest names
  // straddle the 64-bit signed limit, and a plus sign before the row is accepted where a minus is
  // not.
  for (const Case& c : {
           Case{"A1", true, 0, 0},
           Case{"B7", true, 1, 6},
           Case{"AA10", true, 26, 9},
           Case{"ZZ20", true, 701, 19},
           Case{"A+5", true, 0, 4},
           Case{"B+3", true, 1, 2},
           Case{"A9223372036854775807", true, 0, 9223372036854775806},
           Case{"A9223372036854775808", false, 0, 0},
           Case{"a1", false, 0, 0},
           Case{"ABC1", false, 0, 0},
           Case{"A05", false, 0, 0},
           Case{"A0", false, 0, 0},
           Case{"A-5", false, 0, 0},
           Case{"A+0", false, 0, 0},
           Case{"A+", false, 0, 0},
           Case{"A++5", false, 0, 0},
           Case{"A", false, 0, 0},
           Case{"1A", false, 0, 0},
           Case{"A1B", false, 0, 0},
           Case{"$A$1", false, 0, 0},
           Case{"A 1", false, 0, 0},
           Case{"", false, 0, 0},
       }) {
    const auto got = ParseCellName(c.name);
    // A mismatch ends the test here; past this point an empty result is an expected rejection, so
    // the position is read only when present.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->col, c.col) << c.name;
      EXPECT_EQ(got->row, c.row) << c.name;
    }
  }
}

TEST(SheetValue, CellNamesOfEveryColumnParseBack) {
  EXPECT_EQ(CellName(0, 0), "A1");
  EXPECT_EQ(CellName(25, 9), "Z10");
  EXPECT_EQ(CellName(26, 0), "AA1");
  EXPECT_EQ(CellName(701, 19), "ZZ20");
  // 51 and 52 sit where the second letter wraps from Z to A and the first moves on from A to B.
  EXPECT_EQ(ColumnName(51), "AZ");
  EXPECT_EQ(ColumnName(52), "BA");
  // 702 is 26 one-letter columns plus 26 * 26 two-letter ones.
  for (std::int64_t col = 0; col < 702; ++col) {
    for (std::int64_t row : {0, 1, 19, 999}) {
      const auto pos = ParseCellName(CellName(col, row));
      // Asserted rather than expected, because the next lines dereference pos.
      ASSERT_TRUE(pos) << CellName(col, row);
      EXPECT_EQ(pos->col, col);
      EXPECT_EQ(pos->row, row);
    }
  }
  // Column 702 is written as AAA, the first name with three letters.
  EXPECT_FALSE(ParseCellName(CellName(702, 0))) << "three letters are not a cell name";
}

}  // namespace
}  // namespace velkora::sheet
