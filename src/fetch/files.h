// Small file-system steps that a download takes, with errors in the form
// "open <path>: <reason>". Internal to fetch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkora::fetch {

// The error of a failed system call `op` on `path`, from errno value `err`.
Error osError(std::string_view op, const std::string& path, int err);

// The size of the file at `path`; 0 when it cannot be looked at.
std::int64_t fileSize(const std::string& path);

// Removes the file at `path`, ignoring every failure (a missing file included).
void removeQuietly(const std::string& path);

}  // namespace velkora::fetch
