// The graph paper bench's settings: what a small square is worth on each
// axis, the graphs drawn from the table's columns, and the levels k at which
// the y-ruler can be laid to solve f(x) = k.
#pragma once

#include <cstdint>
#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct PaperGraph {
  std::string Label{};
  std::int64_t Column = 0;  // the table column (from 0) holding its y values
  std::string Join{};       // "curve" or "line"
  bool operator==(const PaperGraph&) const = default;
};

struct GraphPaperLab {
  double SmallX = 0;
  double SmallY = 0;
  List<PaperGraph> Graphs{};
  List<double> Levels{};
  bool operator==(const GraphPaperLab&) const = default;
};

VELKORA_BOUND(PaperGraph)
VELKORA_BOUND(GraphPaperLab)

}  // namespace velkora::practical
