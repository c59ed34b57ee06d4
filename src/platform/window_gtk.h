// What tests reach of the GTK window beyond the toolkit's interface.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velkora::platform::gtk {

// Runs `body` in the page as the body of an async function (it may await)
// and answers its value as JSON text. For tests of the real view.
Result<std::string> CallAsyncJavaScript(const Context& window, std::string_view body);

// How many top-level windows the process shows (the app's own is one).
Result<int> ToplevelCount(const Context& window);

}  // namespace velkora::platform::gtk
