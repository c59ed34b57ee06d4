// The HTTP handler that serves a web-client tree to the web view: every path
// the client routes by itself gets its page, with the types, the security
// policy and the caching the client expects.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "webapp/tree.h"
#include "webapp/types.h"

namespace velkora::webapp {

// The Content-Security-Policy of every HTML answer.
inline constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' blob: data:; media-src 'self' blob: data:; font-src 'self' data:; "
    "connect-src 'self'; worker-src 'self' blob:; child-src 'self' blob:; frame-src 'self' blob:; "
    "manifest-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// The answer when the tree has no "index.html" either.
inline constexpr std::string_view kScreensMissing = "The app's screens are missing.";

// The name in the tree that a decoded request path asks for: "." and ".."
// resolved as under a root, repeated slashes dropped, the leading "/" cut;
// "index.html" for the root. Never begins with "/" or "../".
std::string CleanName(std::string_view path);

// The content type of a file: the client's table, then `system`, then sniffed.
std::string ContentType(std::string_view name, std::string_view body, const MimeTypes& system);

// A handler for `tree`, whatever the request's method. `system` is the table
// of extensions after the client's own (the system's when null).
std::shared_ptr<http::Handler> Handler(std::shared_ptr<const Tree> tree,
                                       std::shared_ptr<const MimeTypes> system = nullptr);

}  // namespace velkora::webapp
