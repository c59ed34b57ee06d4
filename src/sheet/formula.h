// The formula parser: a formula's text (after its "=") into a tree of nodes
// for the evaluator, and whether a cell's formula refers to any cell. A tree's
// nodes live in one arena and name each other by index, so a tree of any
// shape is built, walked and freed without recursion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sheet/value.h"

namespace velkora::sheet {

struct ftoken {
  std::string kind;  // "num", "str", "name", "op" or "end"
  std::string text;
};

// The tokens of a formula text, ending with one "end"; nullopt when a
// character starts no token or a string lacks its closing quote.
std::optional<std::vector<ftoken>> tokenize(std::string_view text);

using NodeId = std::int32_t;
inline constexpr NodeId kAbsent = -1;  // an empty function argument

enum class fkind : std::uint8_t {
  fNum,
  fStr,
  fBool,
  fBad,
  fRef,
  fRange,
  fUnary,
  fPct,
  fBin,
  fCall
};

enum class fop : std::uint8_t { Plus, Minus, Times, Divide, Power, Join, Eq, Ne, Lt, Gt, Le, Ge };

// The operator's text as written in a formula.
std::string_view opText(fop op);

// One node, kept small since a formula of 8192 units holds thousands and a
// chain of cells keeps every formula on it alive while it is worked out.
// Which fields mean something depends on the kind (read them through
// Formula): fNum v; fStr s; fBool b; fBad code; fRef at; fRange from and to;
// fUnary op (Plus or Minus) and x; fPct x; fBin op, l (x) and r; fCall name
// and args.
struct fnode {
  fkind kind = fkind::fNum;
  fop op = fop::Plus;
  bool b = false;
  NodeId x = kAbsent;      // fCall: where its arguments begin in Formula::args
  NodeId r = kAbsent;      // fCall: how many arguments it has
  std::int32_t text = -1;  // fStr, fBad, fCall: index into Formula::texts
  double v = 0;
  // Cell positions; a row beyond the 32-bit range is kept as its largest
  // value, which lies outside every grid all the same.
  std::int32_t col1 = 0, row1 = 0, col2 = 0, row2 = 0;
};

// A parsed formula: its nodes, their texts and argument lists, and the root.
struct Formula {
  std::vector<fnode> nodes;
  std::vector<std::string> texts;
  std::vector<NodeId> args;
  NodeId root = kAbsent;

  const fnode& operator[](NodeId id) const { return nodes[static_cast<std::size_t>(id)]; }
  std::string_view s(NodeId id) const { return texts[static_cast<std::size_t>((*this)[id].text)]; }
  std::span<const NodeId> argsOf(NodeId id) const {
    const fnode& n = (*this)[id];
    return std::span<const NodeId>(args).subspan(static_cast<std::size_t>(n.x),
                                                 static_cast<std::size_t>(n.r));
  }
  cellAt from(NodeId id) const { return cellAt{(*this)[id].col1, (*this)[id].row1}; }
  cellAt to(NodeId id) const { return cellAt{(*this)[id].col2, (*this)[id].row2}; }
};

// Parses a formula text (without its "="); nullopt when it does not parse.
std::optional<Formula> parseFormula(std::string_view text);

// A name token's text as a cell reference (A1, $A1, A$1, $A$1).
std::optional<cellAt> parseRef(std::string_view name);

// Whether the subtree at `id` refers to a cell.
bool refers(const Formula& f, NodeId id);

// Whether a cell's whole text is a formula that parses and refers to a cell.
bool FormulaRefers(std::string_view text);

}  // namespace velkora::sheet
