#include "platform/open_in_browser.h"

#include <gio/gio.h>

#include <string>

#include "base/format.h"

namespace velkora::platform {

Result<void> openInBrowser(std::string_view address) {
  std::string uri(address);
  if (uri.find('\0') != std::string::npos) return Fail("open in browser: the address holds a NUL");
  GError* err = nullptr;
  // GIO hands the address to the handler's program as one argument of its own
  // argument list; no shell sees it.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err != nullptr ? err->message : "unknown failure";
    if (err != nullptr) g_error_free(err);
    return Fail(Sprintf("open in browser: %s", text));
  }
  return Ok();
}

}  // namespace velkora::platform
