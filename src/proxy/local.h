// What the shell hands to the desktop's own routes under /_desktop/ (the
// hooks), and the names the route table is built from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "http/uri.h"
#include "json/json_fwd.h"

namespace velkora::proxy {

// Filled by the shell before the window opens and read-only afterwards; every
// function must be safe to call from any request thread.
struct Hooks {
  std::string Variant;  // the edition, "quenlo" or "drassin"
  std::string Version;  // the shell's version
  // Whether the credential store keeps its entries beyond this run; must be set.
  std::function<bool()> Durable;
  // Opens an address in the system browser; may be absent.
  std::function<void(const std::string&)> OpenURL;
  // The web client has started; may be absent.
  std::function<void()> Ready;
  // The self-update's report as JSON; may be absent (the status then says null).
  std::function<json::Json()> Update;
  // Starts the downloaded installer of a newer shell; may be absent.
  std::function<Result<void>()> Restart;
  // The school finder's address: set in the school edition only, which alone
  // has the school routes.
  std::optional<http::URI> SchoolFinder;
};

// A register's date, "2024-01-05", as the refused list names it: "5 Jan
// 2024"; "" when it is not a calendar date written with 4, 2 and 2 digits.
std::string registerDay(std::string_view date);

// What a local route tells the learner when the store failed it: while the
// last person's things cannot be forgotten (a wipe is owed) a 503 with a plain
// sentence, else a 500 with the error's text.
void storeProblem(http::ResponseWriter& w, const Error& err);

}  // namespace velkora::proxy
