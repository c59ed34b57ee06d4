// The settings of a lab kind whose own record is not written yet: the compact
// text of its JSON object, read and written back whole.
#pragma once

#include <string>

namespace velkora::practical {

struct RawSettings {
  std::string Text{};
  bool operator==(const RawSettings&) const = default;
};

}  // namespace velkora::practical
