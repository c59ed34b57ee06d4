// Small text tests shared by the practical's validators: lengths in code
// points, and blank texts (nothing but Unicode white space).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/utf8.h"

namespace velkora::qbank {

inline std::size_t chars(std::string_view s) {
  return utf8::Count(s);
}

// 1 to most characters: the empty text is refused.
inline bool oneTo(std::string_view s, std::size_t most) {
  return !s.empty() && chars(s) <= most;
}

inline bool blank(std::string_view s) {
  return utf8::Trim(s).empty();
}

}  // namespace velkora::qbank
