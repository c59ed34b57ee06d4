// The moments bench's settings: the metre rule, the known mass and the
// unknown object, and for each table row what hangs from the rule and where.
#pragma once

#include <cstdint>
#include <string>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct MomentsRow {
  std::string Load{};  // "none", "mass" or "unknown"
  double AtCm = 0;     // 0 for the rule alone
  bool operator==(const MomentsRow&) const = default;
};

struct MomentsLab {
  std::int64_t PivotColumn = 0;
  double RuleG = 0;
  double CentreCm = 0;
  double MassG = 0;
  double UnknownG = 0;  // 0 when no row hangs the unknown object
  List<MomentsRow> Rows{};
  bool operator==(const MomentsLab&) const = default;
};

VELKORA_BOUND(MomentsRow)
VELKORA_BOUND(MomentsLab)

}  // namespace velkora::practical
