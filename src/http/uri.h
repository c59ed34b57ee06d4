// URI references (RFC 3986): the one reader of addresses that the program
// takes apart itself. Unlike libcurl's URL API it reads addresses without
// "//" ("mailto:", "about:", "data:", "blob:") and relative references, and
// resolves a reference against a base by the standard rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkora::http {

// The authority of a URI: [userinfo "@"] host [":" port].
struct Authority {
  std::optional<std::string> userinfo;  // without its "@"; absent when there is no "@"
  std::string host;  // a name, an IPv4 address or a bracketed IP literal ("[::1]"), as written
  std::string port;  // decimal digits; "" when there is none (an empty port is dropped)
};

// A URI or a relative reference, taken apart into its five components.
// Components other than the scheme are kept escaped: percent escapes stay as
// they came, and a byte that its component may not hold (a blank, a non-ASCII
// byte, a second "#") is escaped as it is read, so every component is valid
// as it stands and String writes exactly them.
struct URI {
  std::string scheme;                   // lower-cased; "" in a relative reference
  std::optional<Authority> authority;   // absent when there is no "//"
  std::string path;                     // may be empty
  std::optional<std::string> query;     // without its "?"; absent when there is no "?"
  std::optional<std::string> fragment;  // without its "#"; absent when there is no "#"

  bool IsAbsolute() const { return !scheme.empty(); }
  // The host, or "" when there is no authority.
  std::string Host() const;
  // The host and, when there is one, ":" and the port; "" without an authority.
  std::string HostPort() const;
  // The normal form: the components written out again (scheme, "//"
  // authority, path, "?" query, "#" fragment).
  std::string String() const;
};

// Reads a URI or a relative reference. Refused: control characters (CR and LF
// among them), a broken percent escape, a scheme or a host that breaks the
// grammar, a port that is not digits, a userinfo holding "@".
Result<URI> ParseURI(std::string_view text);

// The target of `ref` resolved against `base` (RFC 3986 section 5.2, strict);
// `base` should be absolute. Dot segments of the result are removed.
URI Resolve(const URI& base, const URI& ref);

// Removes "." and ".." segments from a path (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(std::string_view path);

}  // namespace velkora::http
