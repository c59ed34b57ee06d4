// The food tests bench's settings: the labelled samples and what each holds,
// and for each row of the table the sample and the test that row records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "practical/bound.h"
#include "practical/list.h"

namespace velkora::practical {

struct FoodSample {
  std::string Name{};            // the label, taken as it stands
  std::string Look{};            // "clear", "cloudy" or "oil"
  List<std::string> Contains{};  // "starch", "reducing_sugar", "protein" or "fat"
  // Whether the sample holds the substance (a code as `Contains` names it).
  bool has(std::string_view substance) const {
    return std::find(Contains.begin(), Contains.end(), substance) != Contains.end();
  }
  bool operator==(const FoodSample&) const = default;
};

struct FoodTestRow {
  std::int64_t Sample = 0;  // from 0
  std::string Test{};       // "iodine", "benedict", "biuret" or "sudan"
  bool operator==(const FoodTestRow&) const = default;
};

struct FoodTestsLab {
  std::int64_t ObservationColumn = 0;
  std::int64_t InferenceColumn = 0;
  List<FoodSample> Samples{};
  List<FoodTestRow> Rows{};  // one per table row, in order
  bool operator==(const FoodTestsLab&) const = default;
};

VELKORA_BOUND(FoodSample)
VELKORA_BOUND(FoodTestRow)
VELKORA_BOUND(FoodTestsLab)

}  // namespace velkora::practical
