// One worksheet under evaluation: a grid of cell texts, some values and some
// formulas, worked out on demand with a memo, a cycle guard and one work
// budget shared by every cell, so that no worksheet runs long.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sheet/criteria.h"
#include "sheet/formula.h"
#include "sheet/task.h"
#include "sheet/value.h"

namespace velkora::sheet {

// One layer of cells: cell name to cell text.
using CellMap = std::map<std::string, std::string>;

inline constexpr std::int64_t kSheetBudget = 2000000;
inline constexpr std::size_t kMaxFormulaUnits = 8192;
inline constexpr std::size_t kMaxJoinUnits = 32767;

// The length of a text in UTF-16 units.
std::size_t units(std::string_view text);

// The value of a cell text that is not a formula.
SheetValue SheetLiteral(std::string_view text);

// A number typed into a cell or held in a text; nullopt when it is none.
std::optional<double> literalNumber(std::string_view text);

// The conversions between kinds. toNumber and toBool give "#VALUE!" for a
// text that does not convert and pass an error on; toBool gives a truth value
// or an error; toText gives a text or an error.
SheetValue toNumber(const SheetValue& v);
SheetValue toBool(const SheetValue& v);
SheetValue toText(const SheetValue& v);
// The empty value as a value of the kind it is compared with.
SheetValue emptyAs(SheetKind k);

// x rounded half away from zero to `digits` places, the scaled value first
// rounded to 15 digits; digits beyond ±15 leave x as it is.
SheetValue roundHalfAway(double digits, double x);

// The one ordering of values: negative, 0 or positive.
int compareValues(const SheetValue& a, const SheetValue& b);

class Sheet {
 public:
  int Cols = 0;
  int Rows = 0;

  // A grid of cols × rows with the given starting budget.
  Sheet(int cols, int rows, std::int64_t budget);

  // Puts a layer's cells in, replacing what earlier layers put there.
  void fill(const CellMap& layer);
  // Puts one cell in as fill does: a blank text, a name that is no cell's or
  // a cell outside the grid changes nothing. Whether the cell went in. A cell
  // put in after values were worked out is read afresh, and so is every cell
  // that may have read it.
  bool put(std::string_view name, std::string_view text);

  // The value the named cell shows.
  SheetValue Value(std::string_view name);

  // Whether the named cell holds a formula that parses and refers to a cell,
  // read from the parse its value was worked out with.
  bool Refers(std::string_view name);

  // The work budget still left; below 0 once it is spent.
  std::int64_t left() const { return left_; }

 private:
  struct cellState {
    std::string text;
    // Where the text lies without its white space, found once when it is
    // put in: a cell of 30,000 characters is read many times.
    std::size_t from = 0, len = 0;
    std::optional<SheetValue> done;
    std::int64_t cost = 0;  // of reading `done`
    // The text of `done` in lower case, made when it is first compared with
    // another cell's, so that a long text is lowered once however often.
    std::optional<std::string> lowered;
    // Whether its formula refers to a cell, known once it was parsed.
    std::optional<bool> refers;
    bool busy = false;

    std::string_view trimmed() const { return std::string_view(text).substr(from, len); }
  };
  // A formula text (after its "=") lately parsed: cells holding one text (a
  // column of one formula over fixed cells, or a cell read while another
  // with its text is under way) parse it once. Only the last few are kept,
  // so that a sheet of long formulas holds little beyond those under way.
  struct parsedText {
    std::string text;
    std::shared_ptr<const Formula> formula;  // null when the text does not parse
    bool refers = false;
  };
  static constexpr std::size_t kRecent = 8;
  struct cellHash {
    std::size_t operator()(const cellAt& c) const noexcept {
      return std::hash<std::int64_t>()(c.col * 1000003 ^ c.row);
    }
  };
  // What `values` reads from an argument.
  struct valueList {
    std::vector<SheetValue> list;
    bool fromRef = false;
    std::int64_t width = 0;
  };
  struct numberList {
    std::optional<SheetValue> err;
    std::vector<double> nums;
  };
  struct rect {
    cellAt top;  // top-left
    std::int64_t cols = 0, rows = 0;
  };
  using Value_ = detail::Await<SheetValue>;
  using Task_ = detail::Task<SheetValue>;

  bool inside(const cellAt& c) const;
  // The formula text a cell holds, if it holds one.
  static std::optional<std::string_view> formulaBody(const cellState& st);
  // The parse of a formula text, from the ones lately made or made now. The
  // reference lasts only until the next parse.
  const parsedText& parsedOf(std::string_view body);
  // Drops every value worked out so far, keeping each cell's text and parse.
  void forgetValues();
  bool spent() const { return left_ < 0; }
  void spend(std::int64_t n) { left_ -= n; }
  static std::int64_t readCost(const SheetValue& v);

  Value_ at(cellAt c);
  Task_ formulaCell(cellAt c);
  Value_ eval(const Formula* f, NodeId id);
  Task_ evalBin(const Formula* f, NodeId id);
  Task_ evalPct(const Formula* f, NodeId id);
  Task_ evalUnary(const Formula* f, NodeId id);
  SheetValue binary(fop op, SheetValue l, SheetValue r);
  // A reference node's cell when its value is known already, charged as
  // eval would charge reading it; null when eval must run.
  cellState* memoised(const Formula* f, NodeId id);
  // A comparison's truth; texts of two cells (lc and rc, when the values are
  // theirs) are compared through their lower case, made once.
  static SheetValue compared(fop op, const SheetValue& l, cellState* lc, const SheetValue& r,
                             cellState* rc);

  detail::Await<std::vector<SheetValue>> readRect(rect r);
  detail::Task<std::vector<SheetValue>> readRectTask(rect r);
  detail::Await<valueList> values(const Formula* f, NodeId id);
  detail::Task<valueList> valuesTask(const Formula* f, NodeId id);
  detail::Task<numberList> numbers(const Formula* f, std::vector<NodeId> args);
  static rect rectOf(const Formula& f, NodeId id);
  bool rectInside(const rect& r) const;

  Task_ call(const Formula* f, NodeId id);
  Task_ ifCall(const Formula* f, std::vector<NodeId> args);
  Value_ ifBranch(const Formula* f, NodeId id);
  Task_ andOr(const Formula* f, std::vector<NodeId> args, bool isAnd);
  Task_ aggregate(const Formula* f, std::vector<NodeId> args, std::string name);
  Task_ count(const Formula* f, std::vector<NodeId> args);
  Task_ twoNumbers(const Formula* f, std::vector<NodeId> args, std::string name);
  Task_ oneNumber(const Formula* f, std::vector<NodeId> args, std::string name);
  Task_ rank(const Formula* f, std::vector<NodeId> args);
  Task_ vlookup(const Formula* f, std::vector<NodeId> args);
  Task_ conditional(const Formula* f, std::vector<NodeId> args, std::string name);
  bool holds(const sheetCriterion& c, const SheetValue& v);

  std::int64_t left_ = kSheetBudget;
  std::unordered_map<cellAt, cellState, cellHash> cells_;
  // Whether any cell holds a worked-out value, so that filling a sheet
  // before it is read costs no walk over its cells.
  bool worked_ = false;
  std::array<parsedText, kRecent> recent_;
  std::size_t nextRecent_ = 0;
  detail::Driver driver_;
};

// A worksheet filled from the layers in order, with a budget other than the
// usual one (for tests and benchmarks that need to reach its edge).
Sheet newSheetWithBudget(int cols, int rows, std::span<const CellMap* const> layers,
                         std::int64_t budget);

// A worksheet of cols × rows with the usual budget, filled from the layers in
// the order given: later layers win, blank texts never clear a cell.
template <class... Layers>
Sheet NewSheet(int cols, int rows, const Layers&... layers) {
  const CellMap* all[] = {&layers..., nullptr};
  return newSheetWithBudget(cols, rows, std::span<const CellMap* const>(all, sizeof...(Layers)),
                            kSheetBudget);
}

}  // namespace velkora::sheet
