// Line-oriented answers (server-sent event streams) copied from a body to the
// web view one line at a time, each whole line open to a rewrite, with a bound
// on what is held: a peer that never ends its line costs no more memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/handler.h"

namespace velkora::proxy {

// The longest line held to be rewritten. A longer one cannot be rewritten and
// passes on as it came, in pieces, until its line feed.
inline constexpr std::size_t kLongestHeldLine = 1u << 20;

// The bytes read at a time.
inline constexpr std::size_t kLineReadSize = 64u << 10;

// The line to write in place of `line` (its line feed included; the last line
// of a body may lack one): `line` itself, or a text that `scratch` may hold.
using LineRewrite = std::function<std::string_view(std::string_view line, std::string& scratch)>;

// Copies `body` to `w` line by line through `rewrite`, holding at most
// `longest` bytes of the body at a time. What was written is flushed whenever no further
// input is in hand, so each line reaches the reader as soon as it has arrived.
// Stops at the first write error; a read error ends the body.
void StreamLines(http::ResponseWriter& w, http::Reader& body, const LineRewrite& rewrite,
                 std::size_t longest = kLongestHeldLine);

}  // namespace velkora::proxy
