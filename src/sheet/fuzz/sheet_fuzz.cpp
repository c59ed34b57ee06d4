// libFuzzer target of the formula parser and the worksheet: the input is
// parsed as one formula, then cut at line feeds into the cells of a small
// grid (row by row) and every cell is worked out under a small budget.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sheet/sheet.h"

using namespace velkora::sheet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (const auto f = parseFormula(in)) (void)refers(*f, f->root);
  (void)FormulaRefers(in);

  constexpr int kCols = 4, kRows = 4;
  CellMap cells;
  std::size_t start = 0;
  for (int i = 0; i < kCols * kRows && start <= in.size(); ++i) {
    std::size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    cells[CellName(i % kCols, i / kCols)] = std::string(in.substr(start, end - start));
    start = end + 1;
  }
  const CellMap* layers[] = {&cells};
  Sheet s = newSheetWithBudget(kCols, kRows, layers, 20000);
  for (int i = 0; i < kCols * kRows; ++i) {
    const SheetValue v = s.Value(CellName(i % kCols, i / kCols));
    if (v.Kind == SheetNumber && !(v.Num == v.Num)) __builtin_trap();  // numbers are finite
    (void)v.String();
  }
  return 0;
}
