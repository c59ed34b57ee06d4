// The SHA-256 digest of a file, as the checks of downloaded files compare it.
#pragma once

#include <string>

#include "base/error.h"

namespace velkora::fetch {

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal characters;
// an error to open or read the file is returned.
Result<std::string> FileSHA256(const std::string& path);

}  // namespace velkora::fetch
