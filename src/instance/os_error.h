// System call failures as error values, in the form "open /path: permission denied".
#pragma once

#include <string_view>

#include "base/error.h"

namespace velkora::instance::detail {

// The failure of `op` on `path` with the errno value `code`.
Error osError(std::string_view op, std::string_view path, int code);

}  // namespace velkora::instance::detail
