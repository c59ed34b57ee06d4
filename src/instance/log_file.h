// The process's one log: "app.log" in the data folder, moved aside to
// "app.log.1" at start once it has grown past 2 MiB, and the error stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "logging/logger.h"

namespace velkora::instance {

// An "app.log" larger than this is moved aside at start; one of exactly this size stays.
inline constexpr std::int64_t kLogRotateBytes = 2 * 1024 * 1024;

// The logger of the data folder `dir`: each record (information and above)
// goes whole to "app.log" and then to the error stream, or to the error
// stream alone when the file cannot be opened. It cannot fail.
std::shared_ptr<logging::Logger> openLog(std::string_view dir);

// The same, writing to `errFd` in place of the error stream, with `clock`.
std::shared_ptr<logging::Logger> openLog(std::string_view dir, int errFd,
                                         std::shared_ptr<const Clock> clock);

}  // namespace velkora::instance
