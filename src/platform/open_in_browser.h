// Opens an address with the desktop's own handler for its scheme (the browser
// for web addresses, the mail program for mailto).
#pragma once

#include <string_view>

#include "base/error.h"

namespace velkora::platform {

// The address reaches the handler as one argument, never through a shell.
Result<void> openInBrowser(std::string_view address);

}  // namespace velkora::platform
