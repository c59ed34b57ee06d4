/*
 * Pins down how formula text is cut into tokens, parsed into trees, read as cell references and
 * tested for referring to a cell. Shape cases pass through parsed, which parses the text and lets
 * show write the tree back from its root, so a case compares one fully parenthesized string rather
 * than nodes. Cases on very long or deeply nested input build it with repeat and look only at
 * success or the node count.
 */
#include "sheet/formula.h"

#include <gtest/gtest.h>

#include <string>

namespace velkora::sheet {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The tree written back with every operation in parentheses, for comparing
// shapes; recursion is fine on the small trees of these cases.
std::string show(const Formula& f, NodeId id) {
  // Must come before f[id], since kAbsent is -1 and indexes no node. The mark also keeps F(,),
  // written F(_,_), apart from F().
  if (id == kAbsent) return "_";
  const fnode& n = f[id];
  switch (n.kind) {
    case fkind::fNum: {
      std::string s = formatGeneral(n.v);
      return s;
    }
    case fkind::fStr:
      return "\"" + std::string(f.s(id)) + "\"";
    case fkind::fBool:
      return n.b ? "TRUE" : "FALSE";
    case fkind::fBad:
      return std::string(f.s(id));
    case fkind::fRef:
      return CellName(f.from(id).col, f.from(id).row);
    case fkind::fRange:
      // Corners appear in the order they were written: B3:A1 stays B3:A1, because the parser does
      // not sort them.
      return CellName(f.from(id).col, f.from(id).row) + ":" + CellName(f.to(id).col, f.to(id).row);
    case fkind::fUnary:
      return "(" + std::string(opText(n.op)) + show(f, n.x) + ")";
    case fkind::fPct:
      return "(" + show(f, n.x) + "%)";
    case fkind::fBin:
      return "(" + show(f, n.x) + std::string(opText(n.op)) + show(f, n.r) + ")";
    case fkind::fCall: {
      std::string s = std::string(f.s(id)) + "(";
      bool first = true;
      for (NodeId a : f.argsOf(id)) {
        if (!first) s += ",";
        first = false;
        s += show(f, a);
      }
      return s + ")";
    }
  }
  return "?";
}

// Gives "FAIL" when there is no tree. A lone unknown name does parse and shows as #NAME?, so the
// two outcomes stay distinct.
std::string parsed(std::string_view text) {
  const auto f = parseFormula(text);
  if (!f) return "FAIL";
  return show(*f, f->root);
}

TEST(Tokenize, Kinds) {
  // One character that starts no token rejects the whole text, even though the tokens before it
  // are good.
  const auto t = tokenize("1.5e+3 \"a\"\"b\" $b$2 <> ≤");
  EXPECT_FALSE(t) << "≤ starts no token";
  // An exponent without digits is not part of the number, so 1e splits into 1 and the name E.
  // Names come out in upper case, é included, and a doubled quote inside a string becomes one.
  const auto u = tokenize("1.5e+3 \"a\"\"b\" $b$2<>%1e x.1 é");
  ASSERT_TRUE(u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const ftoken& k : *u) got.emplace_back(k.kind, k.text);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"num", "1.5e+3"}, {"str", "a\"b"}, {"name", "$B$2"}, {"op", "<>"},  {"op", "%"},
      {"num", "1"},      {"name", "E"},   {"name", "X.1"},  {"name", "É"}, {"end", ""}};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(tokenize("\"open"));
  for (const char* bad : {"!", ";", "{", "[", "'", ".", "a.b!"}) {
    EXPECT_FALSE(tokenize(bad)) << bad;
  }
  EXPECT_FALSE(tokenize("\xff")) << "an invalid byte starts no token";
}

TEST(ParseFormula, PrecedenceAndShapes) {
  struct Case {
    const char* text;
    const char* want;
  };
  // From tightest to loosest: percent, sign, power, times and divide, plus and minus, join,
  // comparison. A sign thus binds before a power, so -2^2 is (-2)^2, and equal operators group
  // from the left, so 2^3^2 is (2^3)^2. A number too small for a double becomes 0 instead of
  // failing.
  for (const Case& c : {
           Case{"1+2=3", "((1+2)=3)"},    Case{"1&2+3", "(1&(2+3))"}, Case{"2^3^2", "((2^3)^2)"},
           Case{"-2^2", "((-2)^2)"},      Case{"2^-1", "(2^(-1))"},   Case{"1-2-3", "((1-2)-3)"},
           Case{"8/4/2", "((8/4)/2)"},    Case{"1=1=1", "((1=1)=1)"}, Case{"--1", "(-(-1))"},
           Case{"-+-1", "(-(+(-1)))"},    Case{"-50%", "(-(50%))"},   Case{"50%%", "((50%)%)"},
           Case{"3×4", "(3*4)"},          Case{"8÷2", "(8/2)"},       Case{"5\u22122", "(5-2)"},
           Case{"\"\"\"\"", "\"\"\""},    Case{"a1+$b$2", "(A1+B2)"}, Case{"B3:A1", "B3:A1"},
           Case{"true", "TRUE"},          Case{"False", "FALSE"},     Case{"F()", "F()"},
           Case{"F(,)", "F(_,_)"},        Case{"F(1,)", "F(1,_)"},    Case{"F(,1)", "F(_,1)"},
           Case{"sum(1, 2)", "SUM(1,2)"}, Case{"FOO", "#NAME?"},      Case{"FOO+1", "(#NAME?+1)"},
           Case{"1e-400", "0"},           Case{"(((1)))", "1"},       Case{" 1 <= 2 ", "(1<=2)"},
       }) {
    EXPECT_EQ(parsed(c.text), c.want) << c.text;
  }
}

TEST(ParseFormula, Failures) {
  // 1e fails here although it tokenizes, because a number followed directly by a name is no
  // expression. 1e400 fails for exceeding a double's range, unlike the tiny 1e-400.
  for (const char* text : {"",       "1 2", "1+",     "(1",   "1)",       "SUM(A:A)", "Sheet1!A1",
                           "\"open", "1e",  "1.2.3",  "1..2", "1e400",    "A1:",      "A1:2",
                           "A1:B",   "F(1", "F(1 2)", ",",    "A1:A2:A3", "%"}) {
    EXPECT_EQ(parsed(text), "FAIL") << text;
  }
}

TEST(ParseFormula, DepthLimit) {
  // Parentheses, signs and calls share the same bound: 63 nested levels around an operand parse
  // and 64 do not.
  EXPECT_NE(parsed(repeat("(", 63) + "1" + repeat(")", 63)), "FAIL");
  EXPECT_EQ(parsed(repeat("(", 64) + "1" + repeat(")", 64)), "FAIL");
  EXPECT_NE(parsed(repeat("-", 63) + "1"), "FAIL");
  EXPECT_EQ(parsed(repeat("-", 64) + "1"), "FAIL");
  EXPECT_NE(parsed(repeat("F(", 63) + "1" + repeat(")", 63)), "FAIL");
  EXPECT_EQ(parsed(repeat("F(", 64) + "1" + repeat(")", 64)), "FAIL");
  // A flat chain adds no depth, however long.
  const auto chain = parseFormula("1" + repeat("+1", 20000));
  ASSERT_TRUE(chain);
  // 20001 numbers and 20000 additions make 40001 nodes.
  EXPECT_EQ(chain->nodes.size(), 40001u);
  EXPECT_TRUE(parseFormula("1" + repeat("%", 20000)));
}

TEST(ParseRef, Forms) {
  struct Case {
    const char* name;
    bool ok;
  };
  // At most one $ may precede the column letters and one the row digits; both parts are required.
  for (const Case& c : {Case{"A1", true}, Case{"$A1", true}, Case{"A$1", true}, Case{"$A$1", true},
                        Case{"$$A1", false}, Case{"A$$1", false}, Case{"A1$", false},
                        Case{"A1$2", false}, Case{"1$A", false}, Case{"A", false},
                        Case{"$A$", false}, Case{"A$+1", true}, Case{"$A$1$", false}}) {
    EXPECT_EQ(parseRef(c.name).has_value(), c.ok) << c.name;
  }
  // Positions count from zero, so column B is 1 and row 7 is 6.
  EXPECT_EQ(*parseRef("$B$7"), (cellAt{1, 6}));
}

TEST(FormulaRefers, Cases) {
  // The test looks at the tree, not at what evaluation would reach: IF(1,,A1) counts although its
  // condition never selects A1.
  for (const char* yes : {"=A1*2", "=SUM(B2:B5)", "=-A1%", "  =A1  ", "=IF(1,,A1)",
                          "=1"
                          "+1+1+1+A1"}) {
    EXPECT_TRUE(FormulaRefers(yes)) << yes;
  }
  // A text that fails to parse refers to nothing, even when a reference stands in it, as in =A1+.
  for (const char* no : {"=2*3", "=SUM()", "=FOO", "5", "", "=A1+", "A1", "=F(,)"}) {
    EXPECT_FALSE(FormulaRefers(no)) << no;
  }
  // No length limit, and a long spine is walked without recursion.
  EXPECT_TRUE(FormulaRefers("=" + repeat("1+", 100000) + "A1"));
}

}  // namespace
}  // namespace velkora::sheet
