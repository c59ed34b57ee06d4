// Sheets whose formulas and chains nest far deeper than a C++ stack could
// follow, worked out on a thread with a 512 KiB stack.
#include <gtest/gtest.h>

#include "sheet/sheet.h"
#include "sheet/sheet_test_support.h"

namespace velkora::sheet {
namespace {

using namespace velkora::sheet::testing;

std::string nameOf(int i, int cols) {
  return CellName(i % cols, i / cols);
}

TEST(SheetDepth, GridOfChainedSpines) {
  // Each of the 240 cells is an 8192-unit left spine whose innermost operand
  // is the next cell: 240 × 4095 pending operations at the deepest point.
  CellMap m;
  for (int i = 0; i < 240; ++i) {
    std::string body = i + 1 < 240 ? nameOf(i + 1, 12) : "1";
    while (body.size() + 2 <= kMaxFormulaUnits) body += "+1";
    ASSERT_LE(body.size(), kMaxFormulaUnits);
    m[nameOf(i, 12)] = "=" + body;
  }
  const double last = 1 + (kMaxFormulaUnits - 1) / 2;  // "1" and its "+1"s
  double want = last;
  for (int i = 238; i >= 0; --i) {
    const std::size_t ref = nameOf(i + 1, 12).size();
    want += static_cast<double>((kMaxFormulaUnits - ref) / 2);
  }
  onSmallStack([&] {
    Sheet s = NewSheet(12, 20, m);
    EXPECT_EQ(s.Value("A1"), num(want));
    EXPECT_GE(s.left(), 0);
  });
}

TEST(SheetDepth, SpinesWithTheReferenceLast) {
  // The same with each reference at the right end of its spine.
  CellMap m;
  for (int i = 0; i < 240; ++i) {
    std::string body = "1";
    const std::string tail = i + 1 < 240 ? "+" + nameOf(i + 1, 12) : "";
    while (body.size() + 2 + tail.size() <= kMaxFormulaUnits) body += "+1";
    m[nameOf(i, 12)] = "=" + body + tail;
  }
  double want = 0;
  for (int i = 0; i < 240; ++i) {
    const std::string tail = i + 1 < 240 ? "+" + nameOf(i + 1, 12) : "";
    want += static_cast<double>(1 + (kMaxFormulaUnits - 1 - tail.size()) / 2);
  }
  onSmallStack([&] {
    Sheet s = NewSheet(12, 20, m);
    EXPECT_EQ(s.Value("A1"), num(want));
  });
}

TEST(SheetDepth, CellsNestedToTheLimitReferringToTheNext) {
  // 62 nested calls and parentheses around the next cell: the reference sits
  // at the deepest level the parser allows, in each of 240 cells.
  CellMap m;
  for (int i = 0; i < 240; ++i) {
    const std::string inner = i + 1 < 240 ? nameOf(i + 1, 12) : "0";
    std::string f = inner + "+1";
    for (int d = 0; d < 31; ++d) f = "SUM(IF(TRUE," + f + "))";
    m[nameOf(i, 12)] = "=" + f;
  }
  onSmallStack([&] {
    Sheet s = NewSheet(12, 20, m);
    EXPECT_EQ(s.Value("A1"), num(240));
  });
  // One level more in the first cell does not parse.
  std::string deeper = "(" + m["A1"].substr(1) + ")";
  for (int d = 0; d < 1; ++d) deeper = "(" + deeper + ")";
  Sheet t = NewSheet(12, 20, CellMap{{"A1", "=" + deeper}});
  EXPECT_EQ(t.Value("A1"), err(kErrError));
}

TEST(SheetDepth, TenThousandCellChain) {
  CellMap m;
  const int n = 10000;
  for (int i = 0; i < n; ++i) {
    m[CellName(0, i)] = i + 1 < n ? "=A" + std::to_string(i + 2) + "+1" : "1";
  }
  onSmallStack([&] {
    Sheet s = NewSheet(1, n, m);
    EXPECT_EQ(s.Value("A1"), num(n));
  });
}

TEST(SheetDepth, LongCycleShowsRefAlongIt) {
  CellMap m;
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    m[CellName(0, i)] = "=A" + std::to_string((i + 1) % n + 1) + "+1";
  }
  onSmallStack([&] {
    Sheet s = NewSheet(1, n, m);
    EXPECT_EQ(s.Value("A1"), err(kErrRef));
    EXPECT_EQ(s.Value("A2500"), err(kErrRef));
  });
}

TEST(SheetDepth, PercentRunsAndSignRuns) {
  onSmallStack([&] {
    Sheet s = NewSheet(12, 20,
                       CellMap{{"A1", "=1e300" + repeat("%", 8000)},
                               {"A2", "=" + repeat("-", 63) + "1"},
                               {"A3", "=" + repeat("-", 64) + "1"}});
    EXPECT_EQ(s.Value("A1"), num(0)) << "divided by 100 until it underflows";
    EXPECT_EQ(s.Value("A2"), num(-1));
    EXPECT_EQ(s.Value("A3"), err(kErrError));
  });
}

}  // namespace
}  // namespace velkora::sheet
