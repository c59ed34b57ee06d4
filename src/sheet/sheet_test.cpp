/*
 * Pins down the values a sheet gives, mostly through tables of small cell maps that check turns
 * into one fresh sheet per row, so that no stored value or spent budget passes between rows. The
 * order of texts is judged against utf8::Lower by way of lowerOrder, over pieces chosen to be
 * awkward to lower. Reading a value both stores it and spends budget, so in the tests on put,
 * shared formula texts and budgets the order of the Value calls is part of what is tested. Those
 * that count the budget exactly use newSheetWithBudget and look at left().
 */
#include "sheet/sheet.h"

#include <gtest/gtest.h>

#include <random>

#include "base/utf8.h"
#include "sheet/sheet_test_support.h"

namespace velkora::sheet {
namespace {

using namespace velkora::sheet::testing;

// One row of a table: the sheet's cells, the cell asked for and the value it must give.
struct Case {
  CellMap cells;
  std::string target;
  SheetValue want;
};

// The default grid has columns A to L and rows 1 to 20, which is why the tables use Z99 for a
// place outside it. EXPECT is used so that one wrong row does not hide the rows after it, and the
// message lists the row's cells because the rows have no names.
void check(const std::vector<Case>& cases, int cols = 12, int rows = 20) {
  for (const Case& c : cases) {
    Sheet s = NewSheet(cols, rows, c.cells);
    const SheetValue got = s.Value(c.target);
    std::string where;
    for (const auto& [k, v] : c.cells) where += k + "=" + v + "  ";
    EXPECT_EQ(got, c.want) << where << "→ " << c.target << ": got " << describe(got) << ", want "
                           << describe(c.want);
  }
}

TEST(SheetLiteral, Texts) {
  EXPECT_EQ(SheetLiteral("  "), SheetValue{});
  // A leading apostrophe makes the rest text and is itself dropped, whether the rest looks like a
  // number or like a formula.
  EXPECT_EQ(SheetLiteral("'123"), text("123"));
  EXPECT_EQ(SheetLiteral("'=1+1"), text("=1+1"));
  EXPECT_EQ(SheetLiteral(" tRuE "), boolean(true));
  EXPECT_EQ(SheetLiteral("false"), boolean(false));
  EXPECT_EQ(SheetLiteral(" abc "), text("abc"));
  // The last entry begins with the minus sign U+2212, not the ASCII hyphen, and is a number too.
  for (const char* n : {"12", "-3.5", ".5", "5.", "+7", "1e3", "2.5E-3", "\u22124"}) {
    EXPECT_EQ(SheetLiteral(n).Kind, SheetNumber) << n;
  }
  EXPECT_EQ(SheetLiteral("\u22124"), num(-4));
  // What is not wholly a plain decimal number stays text: separators, percent signs, hex and the
  // words inf and nan are not read as numbers, and 1e400 is beyond the largest double.
  for (const char* t : {"1,000", "50%", "1 000", "0x10", "1e400", "e5", "-", ".", "1.2.3", "inf",
                        "nan", "1e5e5", "5-", "1e+-5"}) {
    EXPECT_EQ(SheetLiteral(t).Kind, SheetText) << t;
  }
}

TEST(CompareValues, Ordering) {
  // An empty value equals "", FALSE and 0, though these differ from one another: 0 is below "" as
  // a number is below a text. Equality therefore does not carry over through an empty value.
  EXPECT_EQ(compareValues({}, {}), 0);
  EXPECT_EQ(compareValues({}, text("")), 0);
  EXPECT_EQ(compareValues({}, boolean(false)), 0);
  EXPECT_EQ(compareValues({}, num(0)), 0);
  EXPECT_LT(compareValues(num(1e300), text("")), 0) << "every number below every text";
  // Kinds are ordered numbers, texts, booleans, and the kind decides before the content, so "z" is
  // below FALSE.
  EXPECT_LT(compareValues(text("z"), boolean(false)), 0);
  EXPECT_NE(compareValues(num(5), text("5")), 0);
  // In doubles 0.1 + 0.2 is 0.30000000000000004, which must still equal 0.3.
  EXPECT_EQ(compareValues(num(0.1 + 0.2), num(0.3)), 0);
  EXPECT_EQ(compareValues(text("abc"), text("ABC")), 0);
  EXPECT_LT(compareValues(text("abc"), text("abd")), 0);
  EXPECT_LT(compareValues(text("ab"), text("abc")), 0);
  EXPECT_NE(compareValues(text("a b"), text("ab")), 0);
  EXPECT_EQ(compareValues(text("ÉTÉ"), text("été")), 0);
  EXPECT_LT(compareValues(boolean(false), boolean(true)), 0);
  // Lower-case bytes: Z is compared as z (0x7A), above "_" (0x5F).
  EXPECT_LT(compareValues(text("_"), text("Z")), 0);
  // In ASCII both Z (0x5A) and A (0x41) lie below "_", so comparing raw bytes or upper case would
  // reverse these two results.
  EXPECT_LT(compareValues(text("_"), text("A")), 0) << "a (0x61) is above _";
}

// The order of two texts as their lower case (utf8::Lower) in bytes gives it.
int lowerOrder(const std::string& a, const std::string& b) {
  // compare may return any positive or negative number, so it is folded to 1, 0 or -1: for 7, 1 -
  // 0 = 1, and for -3, 0 - 1 = -1. Bytes compare as unsigned, so 0xC3 is above "z", and a zero
  // byte counts as a byte.
  const int c = utf8::Lower(a).compare(utf8::Lower(b));
  return (c > 0) - (c < 0);
}

int sign(int c) {
  return (c > 0) - (c < 0);
}

// Pieces whose lower case is tricky: letters whose lower case is longer or
// shorter than they are, begins with another byte, or is another letter's;
// combining marks; and invalid bytes, which stay as they are, some of them
// the lead byte of a letter here.
const std::vector<std::string> kTricky = {
    "a",
    "A",
    "z",
    "Z",
    "_",
    "\u00c9",
    "\u00e9",
    "E\u0301",
    "\u0301",
    "\u00df",
    "\u1e9e",
    "ss",
    "\u0130",
    "i",
    "I",
    "\u0131",
    "\u03a3",
    "\u03c3",
    "\u03c2",
    "\u023a",
    "\u2c65",
    "\u212a",
    "k",
    "\u2126",
    "\u03c9",
    "\U00010400",
    "\U00010428",
    "\ufffd",
    "\xc3",
    "\xc4",
    "\xce",
    "\u0178",
    "\xff",
    "\x80",
    "\xe2\x82",
    "\xc0\xaf",
    "\xed\xa0\x80",
    " ",
    std::string("\0", 1),
};

TEST(CompareValues, TextsAsTheirLowerCase) {
  // Every pair of pieces, then pairs of longer texts that share a start of up
  // to some thousands of bytes (past the blocks a comparison lowers at a
  // time) and differ after it, often inside a sequence of several bytes.
  for (const std::string& a : kTricky) {
    // The 39 pieces give 1521 pairs, each in both orders and each piece with itself.
    for (const std::string& b : kTricky) {
      EXPECT_EQ(compareValues(text(a), text(b)), lowerOrder(a, b)) << a << " | " << b;
    }
  }
  // The generator's raw numbers are used with % and no distribution, so the seed yields the same
  // texts on every standard library.
  std::mt19937 rng(43);
  const auto pieces = [&](std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += kTricky[rng() % kTricky.size()];
    return s;
  };
  for (int round = 0; round < 4000; ++round) {
    // One round in four shares up to 1499 pieces and the others at most 5. The tails have 0 to 4
    // pieces, so one text is often the start of the other, and sometimes both are equal.
    const std::size_t shared = round % 4 == 0 ? rng() % 1500 : rng() % 6;
    const std::string start = pieces(shared);
    const std::string a = start + pieces(rng() % 5), b = start + pieces(rng() % 5);
    const int want = lowerOrder(a, b);
    ASSERT_EQ(compareValues(text(a), text(b)), want) << a << " | " << b;
    // Swapping the operands must turn the sign round, which catches a comparison that treats its
    // two sides differently.
    ASSERT_EQ(compareValues(text(b), text(a)), -want) << b << " | " << a;
    // Multiples of 8 are multiples of 4 too, so these rounds include the long shared starts. The
    // check relies on lower case staying as it is when lowered again.
    if (round % 8 == 0) {
      // The same text in upper and in lower case lowers alike.
      ASSERT_EQ(sign(compareValues(text(a), text(utf8::Lower(a)))), 0) << a;
    }
  }
}

TEST(Sheet, CellsComparedAsTheirLowerCase) {
  // Each pair of texts in two cells, compared by formulas once the cells are
  // worked out (read where they are, lowered once) and before (read afresh).
  for (const std::string& a : kTricky) {
    for (const std::string& b : kTricky) {
      // The apostrophe keeps each piece a text, even the single blank. The expected order is taken
      // from x.Text and y.Text, what SheetLiteral made of the cell, and not from a and b.
      const SheetValue x = SheetLiteral("'" + a), y = SheetLiteral("'" + b);
      ASSERT_EQ(x.Kind, SheetText);
      const int want = lowerOrder(x.Text, y.Text);
      const CellMap m{{"A1", "'" + a},  {"B1", "'" + b},   {"C1", "=A1<B1"},
                      {"D1", "=A1=B1"}, {"E1", "=B1>=A1"}, {"F1", "=AND(A1=A1, B1<>A1)"}};
      // Both ways of reading the operands have to give the same four answers, so each pair is
      // tried on a new sheet with and without the two Value calls.
      for (const bool first : {true, false}) {
        Sheet s = NewSheet(12, 20, m);
        if (first) {
          (void)s.Value("A1");
          (void)s.Value("B1");
        }
        EXPECT_EQ(s.Value("C1"), boolean(want < 0)) << a << " | " << b;
        EXPECT_EQ(s.Value("D1"), boolean(want == 0)) << a << " | " << b;
        // E1 asks B1>=A1 with the cells swapped, which is A1<=B1, hence want <= 0. F1 also
        // compares A1 with itself, which must be equal even for invalid bytes.
        EXPECT_EQ(s.Value("E1"), boolean(want <= 0)) << a << " | " << b;
        EXPECT_EQ(s.Value("F1"), boolean(want != 0)) << a << " | " << b;
      }
    }
  }
}

// Fixes precedence and the order of errors. "^" groups from the left, so 2^3^2 is 8^2 = 64, and
// the sign binds tighter, so -2^2 is 4. "+" goes before "&", so 1&2+3 joins 1 and 5. The left
// operand's failure is reported first: "a"+(1/0) is "#VALUE!", because converting "a" fails before
// the division's error is considered.
TEST(Sheet, Evaluation) {
  check({
      {{{"A1", " = 1 + 1 "}}, "A1", num(2)},
      {{{"A1", "'=1+1"}}, "A1", text("=1+1")},
      {{{"A1", "=B1"}}, "A1", num(0)},
      {{{"A2", "=A1=\"\""}}, "A2", boolean(true)},
      {{{"A2", "=A1=0"}}, "A2", boolean(true)},
      {{{"A2", "=A1=FALSE"}}, "A2", boolean(true)},
      {{{"A1", "=B1"}, {"B1", "=A1"}}, "A1", err(kErrRef)},
      {{{"A1", "=B1"}, {"B1", "=A1"}}, "B1", err(kErrRef)},
      {{{"A1", "=A1+1"}}, "A1", err(kErrRef)},
      {{{"A1", "=Z99"}}, "A1", err(kErrRef)},
      {{{"A1", "5"}}, "Z99", err(kErrRef)},
      {{{"A1", "5"}}, "a1", err(kErrRef)},
      {{{"A1", "5"}, {"A2", "=A1:A1"}}, "A2", num(5)},
      {{{"A1", "5"}, {"A3", "=A1:B2"}}, "A3", err(kErrValue)},
      {{{"A1", "a"}, {"A2", "=A1&1.5&TRUE"}}, "A2", text("a1.5TRUE")},
      {{{"A1", "=1/3&\"\""}}, "A1", text("0.333333333333333")},
      {{{"A1", "=1/0"}}, "A1", err(kErrDiv0)},
      {{{"A1", "=0^0"}}, "A1", err(kErrNum)},
      {{{"A1", "=0^-1"}}, "A1", err(kErrDiv0)},
      {{{"A1", "=(-8)^(1/3)"}}, "A1", err(kErrNum)},
      {{{"A1", "=1e308*10"}}, "A1", err(kErrNum)},
      {{{"A1", "abc"}, {"A2", "=A1+1"}}, "A2", err(kErrValue)},
      {{{"A1", "' 5 "}, {"A2", "=A1+1"}}, "A2", num(6)},
      {{{"A1", "=TRUE+TRUE"}}, "A1", num(2)},
      {{{"A1", "'2"}, {"A2", "=-A1"}}, "A2", num(-2)},
      {{{"A1", "'5"}, {"A2", "=+A1"}}, "A2", num(5)},
      {{{"A1", "abc"}, {"A2", "=+A1"}}, "A2", err(kErrValue)},
      {{{"A1", "=1+2=3"}}, "A1", boolean(true)},
      {{{"A1", "=1&2+3"}}, "A1", text("15")},
      {{{"A1", "=2^3^2"}}, "A1", num(64)},
      {{{"A1", "=-2^2"}}, "A1", num(4)},
      {{{"A1", "=2^-1"}}, "A1", num(0.5)},
      {{{"A1", "=1-2-3"}}, "A1", num(-4)},
      {{{"A1", "=8/4/2"}}, "A1", num(1)},
      {{{"A1", "=1=1=1"}}, "A1", boolean(false)},  // TRUE against 1: kinds differ
      {{{"A1", "=-50%"}}, "A1", num(-0.5)},
      {{{"A1", "=50%%"}}, "A1", num(0.005)},
      {{{"A1", "=0.1+0.2=0.3"}}, "A1", boolean(true)},
      {{{"A1", "=\"abc\"=\"ABC\""}}, "A1", boolean(true)},
      {{{"A1", "=5=\"5\""}}, "A1", boolean(false)},
      {{{"A1", "=1<\"a\""}}, "A1", boolean(true)},
      {{{"A1", "=\"z\"<FALSE"}}, "A1", boolean(true)},
      {{{"A1", "=1/0=1/0"}}, "A1", err(kErrDiv0)},
      {{{"A1", "=FOO"}}, "A1", err(kErrName)},
      {{{"A1", "=1+"}}, "A1", err(kErrError)},
      {{{"A1", "="}}, "A1", err(kErrError)},
      {{{"A1", "=\"\""}}, "A1", text("")},
      {{{"A1", "=B1"}, {"B1", "=1+"}}, "A1", err(kErrError)},
      {{{"A1", "=B1&\"\""}, {"B1", " "}}, "A1", text("")},
      {{{"A1", "=IF(1,)"}}, "A1", num(0)},
      {{{"A1", "=(1/0)+(0^0)"}}, "A1", err(kErrDiv0)},
      {{{"A1", "=\"a\"+(1/0)"}}, "A1", err(kErrValue)},
      {{{"A1", "=(1/0)&(0^0)"}}, "A1", err(kErrDiv0)},
  });
}

TEST(Sheet, JoinLimits) {
  // Each text fits in a cell, but the two together have 40,000 units against a limit of 32,767.
  // The rows below sit at the edge: 32,766 + 1 is the last length that fits, and 16,384 × 2 =
  // 32,768 is one too many even when the other side is empty.
  const std::string t20k = repeat("x", 20000);
  check({
      {{{"A1", t20k}, {"A2", t20k}, {"A3", "=A1&A2"}}, "A3", err(kErrValue)},
      {{{"A1", repeat("x", 32766)}, {"A3", "=A1&\"y\""}}, "A3", text(repeat("x", 32766) + "y")},
      {{{"A1", repeat("x", 32767)}, {"A3", "=A1&\"y\""}}, "A3", err(kErrValue)},
      // A code point above U+FFFF counts two units.
      {{{"A1", repeat("\U0001F600", 16384)}, {"A3", "=A1&\"\""}}, "A3", err(kErrValue)},
  });
}

TEST(Sheet, FormulaLength) {
  // 8192 units after the "=" parse; one more is "#ERROR!". The blanks
  // around the formula are trimmed before it is measured.
  const std::string exact = "=1" + repeat("+1", 4095) + "+0";  // 2 + 8190 ... adjusted below
  std::string body = "1" + repeat("+1", 4095);                 // 8191 units
  body += " ";                                                 // 8192
  std::string over = body + "+";
  over += "1";
  Sheet a = NewSheet(12, 20, CellMap{{"A1", "  =" + body + "1  "}});
  EXPECT_EQ(a.Value("A1"), err(kErrError)) << "1 1 does not parse";
  std::string b8192 = "1" + repeat("+1", 4095) + "0";  // 8192 units: …+10
  ASSERT_EQ(b8192.size(), 8192u);
  // The added 0 turns the last "+1" into "+10", so the sum is 1 + 4094 + 10 = 4105. The blanks on
  // both sides would push it past 8192 if they were counted.
  Sheet b = NewSheet(12, 20, CellMap{{"A1", " =" + b8192 + " "}});
  EXPECT_EQ(b.Value("A1"), num(4095 + 10));
  std::string b8193 = b8192 + "0";
  Sheet c = NewSheet(12, 20, CellMap{{"A1", "=" + b8193}});
  EXPECT_EQ(c.Value("A1"), err(kErrError));
  // Units, not bytes: 8192 two-byte letters inside a text are 8192 units.
  std::string wide = "\"" + repeat("é", 8190) + "\"";
  // 8190 letters and two quotes. In bytes this is 2 × 8190 + 2 = 16,382, so a limit measured in
  // bytes would refuse a formula that has to parse.
  ASSERT_EQ(units(wide), 8192u);
  Sheet d = NewSheet(12, 20, CellMap{{"A1", "=" + wide}});
  EXPECT_EQ(d.Value("A1"), text(repeat("é", 8190)));
  // The three added characters make 8195 units, so the length alone refuses the formula.
  Sheet e = NewSheet(12, 20, CellMap{{"A1", "=" + wide + "&\"\""}});
  EXPECT_EQ(e.Value("A1"), err(kErrError));
  (void)exact;
  (void)over;
}

TEST(Sheet, RefersAsTheFormulaReads) {
  // A local type that hides the file's Case within this test.
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"=A1+1", true},
      {" = B2 ", true},
      {"\u3000=SUM(A1:B2)\u00a0", true},
      {"=IF(TRUE, 1, C3)", true},  // a branch never taken still refers
      {"=$A$1", true},
      {"=ZZ99", true},  // outside the grid, but a reference all the same
      {"=1+2", false},
      {"=\"A1\"", false},
      {"=NOPE(1)", false},
      {"=A1+", false},  // does not parse
      {"'=A1", false},
      {"A1", false},
      {"=" + repeat("1+", 5000) + "A1", true},  // too long to work out, but it refers
  };
  // Each text is asked about in three ways: by FormulaRefers alone, by a sheet that has not worked
  // it out, and by the same sheet after Value. Working a cell out must not change the answer, even
  // when it ended in an error.
  for (const Case& c : cases) {
    ASSERT_EQ(FormulaRefers(c.text), c.want) << c.text;
    Sheet s = NewSheet(12, 20, CellMap{{"C5", c.text}, {"D5", c.text}});
    EXPECT_EQ(s.Refers("C5"), c.want) << c.text << ", not yet worked out";
    (void)s.Value("C5");
    (void)s.Value("D5");
    EXPECT_EQ(s.Refers("C5"), c.want) << c.text;
    EXPECT_EQ(s.Refers("D5"), c.want) << c.text << ", the same text in a second cell";
  }
  // The grid has only columns A and B, so the entry for C1 is outside it and answers false
  // although its text has a reference.
  Sheet s = NewSheet(2, 2, CellMap{{"A1", "=B1"}, {"C1", "=B1"}});
  EXPECT_FALSE(s.Refers("B1")) << "an empty cell";
  EXPECT_FALSE(s.Refers("C1")) << "outside the grid";
  EXPECT_FALSE(s.Refers("a1")) << "not a cell name";
  EXPECT_TRUE(s.Refers("A1"));
}

TEST(Sheet, OneFormulaTextInManyCells) {
  // A1 and A2 hold one text, and A1's working out reads A2 while it is under
  // way: each cell has a value of its own, whichever is asked first.
  const CellMap m{{"A1", "=COUNT(A1:A3)+A3"}, {"A2", "=COUNT(A1:A3)+A3"}, {"A3", "5"}};
  // While A1 is under way, A1 and A2 are both busy when A2 counts its range, so A2 finds only A3
  // and gives 1 + 5 = 6. A1 then counts A2 and A3 but not itself, which gives 2 + 5 = 7.
  Sheet s = NewSheet(12, 20, m);
  EXPECT_EQ(s.Value("A1"), num(7)) << "A2 counts A3 alone, A1 counts A2 and A3";
  EXPECT_EQ(s.Value("A2"), num(6));
  // A second sheet is needed because the first has stored both values. Asked first, A2 now takes
  // the part A1 had, and the results change places.
  Sheet t = NewSheet(12, 20, m);
  EXPECT_EQ(t.Value("A2"), num(7));
  EXPECT_EQ(t.Value("A1"), num(6));
}

TEST(Sheet, FormulaTextsHeldWhileWorkedOut) {
  // A1's parse is the oldest of the ones a sheet keeps by the time the ten
  // cells it reads have parsed theirs; A2 and A3 hold one text and nest; the
  // column C holds one text throughout.
  CellMap m{{"A1", "=SUM(B1:B10)" + repeat("+0", 2000)},
            {"A2", "=COUNT(A2:A4)+A4"},
            {"A3", "=COUNT(A2:A4)+A4"},
            {"A4", "5"}};
  // B1 to B10 become 2 to 11, whose sum is 65. The ten texts differ so that each needs a parse of
  // its own while A1 is being worked out.
  for (int r = 1; r <= 10; ++r) m["B" + std::to_string(r)] = "=" + std::to_string(r) + "+1";
  for (int r = 1; r <= 20; ++r) m["C" + std::to_string(r)] = "=$B$1*2";
  Sheet s = NewSheet(12, 20, m);
  // The 2000 additions of 0 can only be done once SUM has its value, so A1's parse is still needed
  // after those of the B cells. A parse dropped too early would show here.
  EXPECT_EQ(s.Value("A1"), num(65));
  EXPECT_EQ(s.Value("A2"), num(7));
  EXPECT_EQ(s.Value("A3"), num(6));
  for (int r = 1; r <= 20; ++r) EXPECT_EQ(s.Value("C" + std::to_string(r)), num(4));
  EXPECT_TRUE(s.Refers("A1")) << "known from the parse it was worked out with";
  EXPECT_TRUE(s.Refers("C20"));
}

TEST(Sheet, Layers) {
  // M1 and A21 are just off the 12 × 20 grid, and a1 and A0 are not cell names. Such entries are
  // passed over and do not disturb the rest.
  const CellMap learner{{"A1", "1"}, {"A2", "2"}, {"A3", "=A1+A2"}, {"M1", "9"},
                        {"a1", "7"}, {"A0", "8"}, {"A21", "5"}};
  const CellMap given{{"A1", "10"}, {"A2", "  "}, {"Q", "1"}};
  Sheet s = NewSheet(12, 20, learner, given);
  EXPECT_EQ(s.Value("A1"), num(10)) << "a later layer wins";
  EXPECT_EQ(s.Value("A2"), num(2)) << "a blank later entry leaves the earlier cell";
  // A3 comes from the first layer but sees the merged cells: 10 from the later layer and 2 from
  // its own give 12.
  EXPECT_EQ(s.Value("A3"), num(12));
  EXPECT_EQ(s.Value("M1"), err(kErrRef)) << "M is the 13th column";
  EXPECT_EQ(s.Value("L20"), SheetValue{});
  Sheet none = NewSheet(3, 3);
  EXPECT_EQ(none.Value("C3"), SheetValue{});
  EXPECT_EQ(none.Value("D1"), err(kErrRef));
}

TEST(Sheet, PutAfterValuesWorkedOut) {
  // The cell itself: its new text is worked out, not its old value read.
  Sheet s(12, 20, kSheetBudget);
  ASSERT_TRUE(s.put("A1", "=1"));
  // Reading the value before the next put matters: without it nothing would be stored, and the
  // test could not tell whether put drops old results.
  EXPECT_EQ(s.Value("A1"), num(1));
  EXPECT_FALSE(s.Refers("A1"));
  ASSERT_TRUE(s.put("A1", "=B1"));
  EXPECT_EQ(s.Value("A1"), num(0)) << "B1 is empty";
  EXPECT_TRUE(s.Refers("A1"));
  // Nothing was put into A1 this time, so its stored 0 has to go because it was worked out from B1
  // while B1 was empty.
  ASSERT_TRUE(s.put("B1", "7"));
  EXPECT_EQ(s.Value("A1"), num(7)) << "A1 read B1 before B1 was put in";

  // A chain of cells that read the one put in, and a comparison of two
  // cells' texts, which keeps their lower case beside their values.
  Sheet t(12, 20, kSheetBudget);
  for (const auto& [cell, body] : CellMap{{"A1", "1"},
                                          {"B1", "=A1"},
                                          {"C1", "=B1*10"},
                                          {"A2", "abc"},
                                          {"B2", "ABC"},
                                          {"C2", "=A2=B2"}}) {
    ASSERT_TRUE(t.put(cell, body));
  }
  // These reads store a value for the whole chain and for both compared texts, so the puts that
  // follow have something to make stale.
  EXPECT_EQ(t.Value("B1"), num(1));
  EXPECT_EQ(t.Value("C1"), num(10));
  EXPECT_EQ(t.Value("A2"), text("abc"));
  EXPECT_EQ(t.Value("B2"), text("ABC"));
  EXPECT_EQ(t.Value("C2"), boolean(true)) << "both texts read from their memo";
  ASSERT_TRUE(t.put("A1", "2"));
  ASSERT_TRUE(t.put("A2", "xyz"));
  EXPECT_EQ(t.Value("B1"), num(2));
  // C1 does not name A1. It depends on it through B1 alone, so the change has to travel two steps
  // to give 2 × 10 = 20.
  EXPECT_EQ(t.Value("C1"), num(20));
  EXPECT_EQ(t.Value("A2"), text("xyz"));
  EXPECT_EQ(t.Value("B2"), text("ABC"));
  EXPECT_EQ(t.Value("C2"), boolean(false)) << "A2's old text, lowered, is gone with its value";
  EXPECT_TRUE(t.Refers("B1")) << "a cell not put in keeps what its formula refers to";

  // A put that goes nowhere changes nothing.
  EXPECT_FALSE(t.put("A1", "   "));
  // put answers false for a blank text, a place off the grid and a name that does not parse. The
  // blank does not clear A1 either, since C1 still reads 20.
  EXPECT_FALSE(t.put("M1", "5"));
  EXPECT_FALSE(t.put("a1", "5"));
  EXPECT_EQ(t.Value("C1"), num(20));
}

// Two rules run through the rows. A branch of IF that is not taken is not evaluated, so its 1/0
// does no harm. Values read from cells are filtered by kind, while values written as arguments are
// converted: COUNT(1, "2", "x", TRUE, A1:A3) finds 1, "2", TRUE and the 5 in A1, but not the text
// 6 in A2, which makes 4.
TEST(Sheet, FunctionTable) {
  const CellMap texts{{"A1", "x"}, {"A2", "y"}, {"A3", "z"}};
  // The numeric rows pin rounding to what a reader of the decimals expects. ROUND takes halves
  // away from zero, so -2.5 gives -3, and 1.005 gives 1.01 though its double lies just below. MOD
  // follows the divisor's sign: MOD(-3, 2) is -3 - 2 × (-2) = 1. A fractional digit count is cut,
  // so 2.9 rounds to 2 places.
  check({
      {{{"A1", "=sum(1,2)"}}, "A1", num(3)},
      {{{"A1", "=SUMA(1)"}}, "A1", err(kErrName)},
      {{{"A1", "=IF()"}}, "A1", err(kErrValue)},
      {{{"A1", "=IF(1,2,3,4)"}}, "A1", err(kErrValue)},
      {{{"A1", "=IF(1)"}}, "A1", boolean(true)},
      {{{"A1", "=IF(0)"}}, "A1", boolean(false)},
      {{{"A1", "=IF(0,5)"}}, "A1", boolean(false)},
      {{{"A1", "=IF(1,,7)"}}, "A1", num(0)},
      {{{"A1", "=IF(,1,2)"}}, "A1", num(2)},
      {{{"A1", "=IF(\"yes\",1,2)"}}, "A1", err(kErrValue)},
      {{{"A1", "=IF(\"true\",1,2)"}}, "A1", num(1)},
      {{{"A1", "=IF(\" true\",1,2)"}}, "A1", err(kErrValue)},
      {{{"A1", "=IF(TRUE,1,1/0)"}}, "A1", num(1)},
      {{{"A1", "=IF(FALSE,1/0,2)"}}, "A1", num(2)},
      {{{"A1", "=IF(1/0,1,2)"}}, "A1", err(kErrDiv0)},
      {{{"A1", "=IF(B1,1,2)"}, {"B1", "=A1"}}, "A1", err(kErrRef)},
      {texts, "A1", text("x")},
      {{{"A1", "x"}, {"A2", "y"}, {"A3", "z"}, {"B1", "=AND(A1:A3)"}}, "B1", err(kErrValue)},
      {{{"A1", "=AND(TRUE,)"}}, "A1", boolean(false)},
      {{{"A1", "2"}, {"B1", "=OR(0, A1)"}}, "B1", boolean(true)},
      {{{"A1", "=AND(1,\"x\")"}}, "A1", err(kErrValue)},
      {{{"A1", "=OR(1,1/0)"}}, "A1", err(kErrDiv0)},
      {{{"A1", "x"}, {"A2", "TRUE"}, {"B1", "=AND(A1:A3)"}}, "B1", boolean(true)},
      {{{"A1", "=NOT(B1)"}}, "A1", boolean(true)},
      {{{"A1", "=NOT(1,2)"}}, "A1", err(kErrValue)},
      {{{"A1", "=NOT(\"x\")"}}, "A1", err(kErrValue)},
      {{{"B1", "=AVERAGE(A1:A3)"}}, "B1", err(kErrDiv0)},
      {{{"B1", "=MAX(A1:A3)"}}, "B1", num(0)},
      {{{"B1", "=MIN(A1:A3)"}}, "B1", num(0)},
      {{{"B1", "=SUM(,)"}}, "B1", num(0)},
      {{{"B1", "=SUM()"}}, "B1", err(kErrValue)},
      {{{"B1", "=MAX(3,-1,7,7)"}}, "B1", num(7)},
      {{{"B1", "=MIN(3,-1,7)"}}, "B1", num(-1)},
      {{{"B1", "=AVERAGE(1,2,TRUE)"}}, "B1", num(4.0 / 3.0)},
      {{{"A1", "5"}, {"A2", "'6"}, {"B1", "=COUNT(1, \"2\", \"x\", TRUE, A1:A3)"}}, "B1", num(4)},
      {{{"A1", "=1/0"}, {"A2", "=1"}, {"B1", "=SUM(1, A1)"}}, "B1", err(kErrDiv0)},
      {{{"A1", "=SQRT(1)"}, {"B1", "=SUM(1, A1)"}}, "B1", err(kErrName)},
      {{{"A1", "=SQRT(1)"}, {"B1", "=COUNT(1, A1)"}}, "B1", num(1)},
      {{{"B1", "=COUNT()"}}, "B1", num(0)},
      {{{"B1", "=COUNT(,)"}}, "B1", num(0)},
      {{{"B1", "=COUNT(1/0, 2)"}}, "B1", num(1)},
      {{{"A1", "x"}, {"A2", "5"}, {"B1", "=SUM(A1:A5)"}}, "B1", num(5)},
      {{{"A1", "x"}, {"A2", "5"}, {"B1", "=SUM(A1:A5, \"x\")"}}, "B1", err(kErrValue)},
      {{{"A1", "x"}, {"A2", "5"}, {"B1", "=SUM(A1:A5, TRUE)"}}, "B1", num(6)},
      {{{"A1", "TRUE"}, {"B1", "=SUM(A1)"}}, "B1", num(0)},
      {{{"B1", "=SUM(A1:Z99)"}}, "B1", err(kErrRef)},
      {{{"B1", "=MOD(-3, 2)"}}, "B1", num(1)},
      {{{"B1", "=MOD(3, -2)"}}, "B1", num(-1)},
      {{{"B1", "=MOD(5.5, 2)"}}, "B1", num(1.5)},
      {{{"B1", "=MOD(0.3, 0.1)"}}, "B1", num(0.1)},
      {{{"B1", "=MOD(5, 0)"}}, "B1", err(kErrDiv0)},
      {{{"B1", "=MOD(5,)"}}, "B1", err(kErrDiv0)},
      {{{"B1", "=MOD(\"x\", 1/0)"}}, "B1", err(kErrValue)},
      {{{"B1", "=INT(-2.5)"}}, "B1", num(-3)},
      {{{"B1", "=INT(2.9999999999999996)"}}, "B1", num(3)},
      {{{"B1", "=INT(\"x\")"}}, "B1", err(kErrValue)},
      {{{"B1", "=ROUND(-0.5, 0)"}}, "B1", num(-1)},
      {{{"B1", "=ROUND(2.5, 0)"}}, "B1", num(3)},
      {{{"B1", "=ROUND(-2.5, 0)"}}, "B1", num(-3)},
      {{{"B1", "=ROUND(1.005, 2)"}}, "B1", num(1.01)},
      {{{"B1", "=ROUND(0.285, 2)"}}, "B1", num(0.29)},
      {{{"B1", "=ROUND(1234.5, -2)"}}, "B1", num(1200)},
      {{{"B1", "=ROUND(1.2345, 2.9)"}}, "B1", num(1.23)},
      {{{"B1", "=ROUND(12.345, 16)"}}, "B1", num(12.345)},
      {{{"B1", "=ROUND(1e300, -20)"}}, "B1", num(1e300)},
      {{{"B1", "=ROUND(1/0, \"x\")"}}, "B1", err(kErrDiv0)},
      {{{"B1", "=ROUND(1, \"x\")"}}, "B1", err(kErrValue)},
  });
}

TEST(Sheet, RankAndVlookup) {
  // The two 20s test ties: one number is above them and one below, so both directions rank them 2.
  // The text in A5 must not count.
  const CellMap list{{"A1", "10"}, {"A2", "20"}, {"A3", "20"}, {"A4", "30"}, {"A5", "x"}};
  // Puts a formula into a copy of the list, in a column clear of the ranges it reads, so that it
  // cannot refer to itself.
  auto with = [&](std::string formula) {
    CellMap m = list;
    m["C1"] = std::move(formula);
    return m;
  };
  // Column D has "b" and "B", equal once lowered, so an exact search must give the first. E3 is
  // left empty to show that a found but empty cell gives 0.
  const CellMap table{{"A1", "1"}, {"B1", "one"},   {"A2", "2"}, {"B2", "two"},
                      {"A3", "3"}, {"B3", "three"}, {"D1", "b"}, {"E1", "low"},
                      {"D2", "B"}, {"E2", "up"},    {"D3", "2"}};
  auto in = [&](std::string formula) {
    CellMap m = table;
    m["H1"] = std::move(formula);
    return m;
  };
  // Without FALSE, VLOOKUP takes the last row whose key is not above the one sought: 2.5 finds 2,
  // 9 finds 3, and 0.5 finds none and gives "#N/A". With FALSE a star is an ordinary character.
  // RANK gives "#REF!" for a single cell off the grid but "#VALUE!" for a range that leaves it.
  check({
      {with("=RANK(20, A1:A4)"), "C1", num(2)},
      {with("=RANK(20, A1:A4, 1)"), "C1", num(2)},
      {with("=RANK(30, A1:A5)"), "C1", num(1)},
      {with("=RANK(10, A1:A4)"), "C1", num(4)},
      {with("=RANK(10, A1:A4, 1)"), "C1", num(1)},
      {with("=RANK(25, A1:A4)"), "C1", err(kErrNA)},
      {with("=RANK(20, 20)"), "C1", err(kErrValue)},
      {with("=RANK(20, A1:A4,)"), "C1", num(2)},
      {with("=RANK(20, Z99)"), "C1", err(kErrRef)},
      {with("=RANK(20, A1:Z99)"), "C1", err(kErrValue)},
      {with("=RANK(\"x\", A1:A4)"), "C1", err(kErrValue)},
      {with("=RANK(20.000000000000001, A1:A4)"), "C1", num(2)},
      {in("=VLOOKUP(2.5, A1:B3, 2)"), "H1", text("two")},
      {in("=VLOOKUP(0.5, A1:B3, 2)"), "H1", err(kErrNA)},
      {in("=VLOOKUP(9, A1:B3, 2)"), "H1", text("three")},
      {in("=VLOOKUP(2, B3:A1, 2, FALSE)"), "H1", text("two")},
      {in("=VLOOKUP(\"b\", D1:E3, 2, FALSE)"), "H1", text("low")},
      {in("=VLOOKUP(\"B\", D1:E3, 2, FALSE)"), "H1", text("low")},
      {in("=VLOOKUP(2, D1:E3, 2, FALSE)"), "H1", num(0)},
      {in("=VLOOKUP(1, A1:B3, 3)"), "H1", err(kErrRef)},
      {in("=VLOOKUP(1, A1:B3, 0)"), "H1", err(kErrValue)},
      {in("=VLOOKUP(1, A1:B3, 2.9)"), "H1", text("one")},
      {in("=VLOOKUP(1, A1:Z99, 2)"), "H1", err(kErrRef)},
      {in("=VLOOKUP(1, 5, 2)"), "H1", err(kErrValue)},
      {in("=VLOOKUP(1/0, 5, 2)"), "H1", err(kErrDiv0)},
      {in("=VLOOKUP(1, A1:B3, \"x\")"), "H1", err(kErrValue)},
      {in("=VLOOKUP(1, A1:B3, 2, \"x\")"), "H1", err(kErrValue)},
      {in("=VLOOKUP(, G1:G3, 1, FALSE)"), "H1", err(kErrNA)},
      {in("=VLOOKUP(\"a*\", D1:E3, 2, FALSE)"), "H1", err(kErrNA)},
      {in("=VLOOKUP(1, A1:B3, 2,)"), "H1", text("one")},
  });
}

TEST(Criteria, ParseCriterion) {
  // The operator is cut off first, and what follows it is kept as written, blank included, while
  // the number is read with that blank ignored.
  auto c = parseCriterion(text(">= 10"));
  EXPECT_EQ(c.op, ">=");
  ASSERT_TRUE(c.number);
  EXPECT_EQ(*c.number, 10);
  EXPECT_EQ(c.text, " 10");
  c = parseCriterion(text("<>"));
  EXPECT_EQ(c.op, "<>");
  EXPECT_FALSE(c.number);
  EXPECT_EQ(c.text, "");
  c = parseCriterion(text("true"));
  ASSERT_TRUE(c.truth);
  EXPECT_TRUE(*c.truth);
  c = parseCriterion(text(" TRUE"));
  EXPECT_FALSE(c.truth) << "the truth words are not trimmed";
  // text keeps the case of the criterion, while pattern holds its lower case as code points, ready
  // for wildMatch.
  c = parseCriterion(text("=A*"));
  EXPECT_EQ(c.op, "=");
  EXPECT_EQ(c.text, "A*");
  EXPECT_EQ(c.pattern, (std::vector<char32_t>{'a', '*'}));
  // An empty criterion value is an "=" with neither a number nor a truth value, so it goes the way
  // of texts.
  c = parseCriterion(SheetValue{});
  EXPECT_EQ(c.op, "=");
  EXPECT_FALSE(c.number);
  EXPECT_FALSE(c.truth);
  c = parseCriterion(num(5));
  EXPECT_EQ(*c.number, 5);
}

TEST(Criteria, WildMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  // "?" stands for exactly one code point and "*" for any run, even an empty one. "~" makes the
  // next special character plain, and at the end of a pattern it stands for itself. Both sides are
  // lowered, so a capital sigma matches σ but not the final form ς.
  for (const Case& c : {
           Case{"a?c", "abc", true},
           Case{"a?c", "AXC", true},
           Case{"a?c", "ac", false},
           Case{"a?c", "abbc", false},
           Case{"*b", "b", true},
           Case{"*b", "xxb", true},
           Case{"a*c*e", "abcde", true},
           Case{"~*", "*", true},
           Case{"~*", "a", false},
           Case{"a~", "a~", true},
           Case{"*", "", true},
           Case{"*", "anything", true},
           Case{"~?", "?", true},
           Case{"~?", "x", false},
           Case{"~~", "~", true},
           Case{"été*", "ÉTÉS", true},
           Case{"\u0130*", "istanbul", true},
           Case{"\u03c3", "\u03a3", true},
           Case{"\u03c2", "\u03a3", false},
           Case{"\u00df", "\u1e9e", true},
           Case{"e\u0301?", "E\u0301S", true},
           Case{"\u023a", "\u2c65", true},
           Case{"\xff", "\xfe", true},
           Case{"a**", "a", true},
           Case{"a*?", "a", false},
       }) {
    const auto crit = parseCriterion(text(c.pattern));
    EXPECT_EQ(wildMatch(crit, c.text, 1000).matched, c.want) << c.pattern << " ~ " << c.text;
  }
  // Steps as the match counts them: one per pass of its loop.
  const auto star = parseCriterion(text("a" + repeat("*", 32000)));
  const auto w = wildMatch(star, "a", 1000);
  EXPECT_TRUE(w.matched);
  EXPECT_EQ(w.steps, 1);
  const auto ab = parseCriterion(text("*b"));
  EXPECT_EQ(wildMatch(ab, "aab", 1000).steps, 4);
  // Reporting 4 steps for an allowance of 3 lets a caller who subtracts them reach 3 - 4 = -1, and
  // a budget below zero is what marks it as spent.
  const auto cut = wildMatch(ab, "aab", 3);
  EXPECT_FALSE(cut.matched);
  EXPECT_EQ(cut.steps, 4) << "the step beyond the budget is counted";
}

TEST(Criteria, Conditional) {
  // A5 is left empty on purpose. It makes "<>3" and "<>a*" count 4, and it is the one cell that ""
  // and "=" find, while "*" skips it and counts only the text.
  const CellMap five{{"A1", "1"}, {"A2", "2"}, {"A3", "3"}, {"A4", "apple"}};
  // The criterion is wrapped in quotes, so it always arrives as text and its number or operator
  // has to be parsed from it.
  auto countif = [&](std::string criterion) {
    CellMap m = five;
    m["C1"] = "=COUNTIF(A1:A5, \"" + criterion + "\")";
    return m;
  };
  const CellMap sums{{"A1", "1"},  {"A2", "2"},  {"A3", "3"},
                     {"B1", "10"}, {"B2", "20"}, {"B3", "30"}};
  auto on = [&](std::string formula) {
    CellMap m = sums;
    m["C1"] = std::move(formula);
    return m;
  };
  // The sum range gives only its first cell and takes its shape from the tested range, so B1,
  // B1:B3 and B1:B9 all add 20 + 30 = 50 for ">1". Errors among the tested cells do not match, and
  // an error in the sum range matters only in a row that does, as the two rows with 1/0 in B1 and
  // B2 show.
  check({
      {countif(">2"), "C1", num(1)},
      {countif("<>3"), "C1", num(4)},
      {countif("A*"), "C1", num(1)},
      {countif("<>a*"), "C1", num(4)},
      {countif(""), "C1", num(1)},
      {countif("="), "C1", num(1)},
      {countif("<>"), "C1", num(4)},
      {countif(">b"), "C1", num(0)},
      {countif(">a"), "C1", num(1)},
      {countif("*"), "C1", num(1)},
      {countif("<2"), "C1", num(1)},
      {countif("apple"), "C1", num(1)},
      {countif("APP?E"), "C1", num(1)},
      {{{"A1", "=1/0"}, {"C1", "=COUNTIF(A1:A2, \"<>\")"}}, "C1", num(0)},
      {{{"A1", "=1/0"}, {"C1", "=COUNTIF(A1:A2, \"<>x\")"}}, "C1", num(1)},
      {{{"A1", "5"}, {"A2", "=5.000000000000001"}, {"A3", "'5"}, {"C1", "=COUNTIF(A1:A3, 5)"}},
       "C1",
       num(2)},
      {{{"A1", "TRUE"}, {"A2", "'TRUE"}, {"A3", "1"}, {"C1", "=COUNTIF(A1:A3, TRUE)"}},
       "C1",
       num(1)},
      {{{"A1", "TRUE"}, {"A2", "'TRUE"}, {"A3", "1"}, {"C1", "=COUNTIF(A1:A3, \"true\")"}},
       "C1",
       num(1)},
      {on("=SUMIF(A1:A3, \">1\", B1:B3)"), "C1", num(50)},
      {on("=SUMIF(A1:A3, \">1\", B1)"), "C1", num(50)},
      {on("=SUMIF(A1:A3, \">1\", B1:B9)"), "C1", num(50)},
      {on("=SUMIF(A1:A3, \">1\")"), "C1", num(5)},
      {on("=AVERAGEIF(A1:A3, \">1\", B1)"), "C1", num(25)},
      {on("=AVERAGEIF(A1:A3, \">100\")"), "C1", err(kErrDiv0)},
      {on("=SUMIF(A1:A3, \">100\")"), "C1", num(0)},
      {on("=COUNTIF(5, 5)"), "C1", err(kErrValue)},
      {on("=COUNTIF(A1:A3, 5, B1:B3)"), "C1", err(kErrValue)},
      {on("=COUNTIF(A1:Z99, 1)"), "C1", err(kErrRef)},
      {on("=COUNTIF(Z99, 1)"), "C1", err(kErrRef)},
      {on("=COUNTIF(A1:A3, A1:A2)"), "C1", err(kErrValue)},
      {on("=COUNTIF(A1:A3, 1/0)"), "C1", err(kErrDiv0)},
      {on("=SUMIF(A1:A3, \">1\", 5)"), "C1", err(kErrValue)},
      {on("=SUMIF(A1:A3, 1, B1:B3, 1)"), "C1", err(kErrValue)},
      {{{"A1", "1"}, {"A2", "2"}, {"B1", "=1/0"}, {"C1", "=SUMIF(A1:A2, 2, B1)"}}, "C1", num(0)},
      {{{"A1", "1"}, {"A2", "2"}, {"B2", "=1/0"}, {"C1", "=SUMIF(A1:A2, 2, B1)"}},
       "C1",
       err(kErrDiv0)},
      {{{"A1", "x"}, {"B1", "5"}, {"C1", "=SUMIF(A1, \"X\", B1)"}}, "C1", num(5)},
  });
}

// Each mended fault: the row gives the sound value where the plain reading
// of the rule went wrong.
TEST(Sheet, MendedFaults) {
  CellMap tail;
  for (int r = 1; r <= 20; ++r) {
    tail["A" + std::to_string(r)] = "1";
    tail["B" + std::to_string(r)] = "2";
  }
  // A15:A20 has six rows, so a sum range starting at B16 would reach B21, off the 20 rows, and
  // gives "#REF!" although B16:B20 as written is inside. Starting at B15 it ends at B20 and adds 6
  // × 2 = 12.
  tail["C1"] = "=SUMIF(A15:A20, \">0\", B16)";
  tail["C2"] = "=AVERAGEIF(A15:A20, \">0\", B16:B20)";
  tail["C3"] = "=SUMIF(A15:A20, \">0\", B15)";
  // The numbers sit at the edges of a double. Scaling 1e300 by 10^15 would overflow. For MOD(1e17,
  // 3) the quotient is about 3.3e16, where doubles no longer hold every whole number, so the
  // answer is "#NUM!" and not a false remainder. MOD(-7, 1e20) is 1e20 - 7, which rounds to 1e20.
  check({
      {{{"B1", "=ROUND(1e300, 15)"}}, "B1", num(1e300)},
      {{{"B1", "=ROUND(-1.7e308, 1)"}}, "B1", num(round15(-1.7e308))},
      {{{"B1", "=MOD(1e17, 3)"}}, "B1", err(kErrNum)},
      {{{"B1", "=MOD(-1e17, 3)"}}, "B1", err(kErrNum)},
      {{{"B1", "=MOD(1, 1e-300)"}}, "B1", err(kErrNum)},
      {{{"B1", "=MOD(9007199254740991, 1)"}}, "B1", num(0)},
      {{{"B1", "=MOD(-7, 1e20)"}}, "B1", num(1e20)},
      {tail, "C1", err(kErrRef)},
      {tail, "C2", err(kErrRef)},
      {tail, "C3", num(12)},
  });
}

TEST(Sheet, LongStarPatternsStayCheap) {
  // 240 cells of "a" matched against a pattern of 32,000 trailing stars by
  // 230 formulas: a few steps each, where walking the stars once per text
  // would take billions of steps outside the budget.
  CellMap m;
  m["A1"] = "'a" + repeat("*", 32000);
  for (int r = 2; r <= 20; ++r) m["A" + std::to_string(r)] = "a";
  for (int col = 1; col < 12; ++col) {
    for (int r = 1; r <= 20; ++r) {
      // The dollar signs are part of the text, so all the formulas have one and the same body.
      m[CellName(col, r - 1)] = "=COUNTIF($A$2:$A$20, $A$1)";
    }
  }
  Sheet s = NewSheet(12, 20, m);
  // Only row 20 of the columns B to L is asked for, one formula in each. Reading the pattern costs
  // 1 + 32001 / 64 = 501 each time, about 5,500 for the eleven, so the budget is in no danger.
  for (int col = 1; col < 12; ++col) {
    EXPECT_EQ(s.Value(CellName(col, 19)), num(19));
  }
}

TEST(Sheet, ExactBudget) {
  const CellMap cells{{"A1", "=SUM(B1:B3)*2"}, {"B1", "1"}, {"B2", "2"}, {"B3", "3"}};
  // eval * (1), eval SUM (1), three reads (3), eval 2 (1), A1's own read (1).
  const std::int64_t cost = 7;
  const CellMap* layers[] = {&cells};
  // A budget spent to exactly 0 still gives the value. Only falling below 0 means "#LIMIT!", which
  // is why the next read, costing 1, fails.
  Sheet enough = newSheetWithBudget(12, 20, layers, cost);
  EXPECT_EQ(enough.Value("A1"), num(12));
  EXPECT_EQ(enough.left(), 0);
  EXPECT_EQ(enough.Value("B2"), err(kErrLimit)) << "a memoised read costs 1 more";
  // With 6 the formula is fully worked out, and it is the charge for A1's own read that takes the
  // budget to -1.
  Sheet shortBy1 = newSheetWithBudget(12, 20, layers, cost - 1);
  EXPECT_EQ(shortBy1.Value("A1"), err(kErrLimit));
  EXPECT_EQ(shortBy1.Value("B1"), err(kErrLimit)) << "every later Value too";
  EXPECT_EQ(shortBy1.Value("C9"), err(kErrLimit));

  // Long texts cost their reads and their joins.
  const CellMap joins{{"A1", repeat("x", 640)}, {"A2", "=A1&A1"}};
  const CellMap* jl[] = {&joins};
  // eval of & and of both references (3), A1 read twice (11 fresh, 11
  // memoised), the join 1280/64 = 20, A2's own read 1 + 1280/64.
  const std::int64_t jcost = 3 + 11 + 11 + 20 + 21;
  Sheet j = newSheetWithBudget(12, 20, jl, jcost);
  EXPECT_EQ(j.Value("A2"), text(repeat("x", 1280)));
  // One unit less fails at the last charge, the read of A2 itself, after the join has been made.
  Sheet k = newSheetWithBudget(12, 20, jl, jcost - 1);
  EXPECT_EQ(k.Value("A2"), err(kErrLimit));
}

// ZZ is column 26 × 26 + 26 = 702, so the ranges reach the last column and row. The grid has about
// 70 billion cells, more than 32 bits can count and far more than a sheet could store one by one.
TEST(Sheet, HugeRangesStopAtTheSpentBudget) {
  // 702 × 100,000,000 cells: the reading ends with the budget instead of
  // walking the rest of the range one "#LIMIT!" at a time.
  Sheet s = NewSheet(702, 100000000,
                     CellMap{{"A1", "=SUM(B1:ZZ100000000)"},
                             {"A2", "=COUNTIF(B1:ZZ100000000,1)"},
                             {"A3", "=VLOOKUP(1,B1:C100000000,2)"}});
  EXPECT_EQ(s.Value("A1"), err(kErrLimit));
  // Each function gets a sheet of its own: once A1 has spent the budget, any later Value is
  // "#LIMIT!" at once and would pass without walking its range.
  Sheet t = NewSheet(702, 100000000, CellMap{{"A2", "=COUNTIF(B1:ZZ100000000,1)"}});
  EXPECT_EQ(t.Value("A2"), err(kErrLimit));
  Sheet u = NewSheet(702, 100000000, CellMap{{"A3", "=VLOOKUP(1,B1:C100000000,2)"}});
  EXPECT_EQ(u.Value("A3"), err(kErrLimit));
}

TEST(Sheet, DefaultBudgetRunsOut) {
  // 360 cells of 8,003 evaluated nodes each, chained: beyond 2,000,000.
  CellMap m;
  // 4001 numbers and 4000 additions make 8001 nodes, and the link to the next cell adds two. At
  // roughly 8,000 a cell, 2,000,000 lasts for about 250 of the 359 cells from B1 to L30.
  const std::string body = "1" + repeat("+1", 4000);
  for (int i = 0; i < 360; ++i) {
    // Cells are numbered along the rows, so 11 is L1 and 12 is A2. The last, 359, is L30 and has
    // no link, which ends the chain.
    const std::string next = i + 1 < 360 ? "+" + CellName((i + 1) % 12, (i + 1) / 12) : "";
    m[CellName(i % 12, i / 12)] = "=" + body + next;
  }
  // A1 is taken out of the chain to serve as a plain value that needs no formula, and the chain is
  // asked for from B1.
  m["A1"] = "7";
  m["B1"] = "=" + body + "+C1";
  Sheet s = NewSheet(12, 30, m);
  EXPECT_EQ(s.Value("B1"), err(kErrLimit));
  EXPECT_LT(s.left(), 0);
  EXPECT_EQ(s.Value("L30"), err(kErrLimit)) << "every later Value";
  EXPECT_EQ(s.Value("A1"), err(kErrLimit)) << "even a plain value";
  // The same cells with a new budget show that what failed above was the spending and not the
  // sheet.
  Sheet t = NewSheet(12, 30, m);
  EXPECT_EQ(t.Value("L30"), num(4001)) << "one cell of the chain fits";
  EXPECT_EQ(t.Value("A1"), num(7));
}

}  // namespace
}  // namespace velkora::sheet
