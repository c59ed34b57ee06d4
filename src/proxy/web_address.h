// The parts of an absolute http or https address that a local media address
// is made of, read as libcurl's URL API reads them. Most addresses that video
// records name have a plain shape that needs no normalising; those are read in
// place, without the URL API's cost, and every other address goes to libcurl.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkora::proxy {

struct WebAddress {
  std::string origin;  // the scheme, "://", the host and ":" port when it has one
  std::string path;    // escaped as written; "/" when the address has none
  std::string query;   // raw, without its "?"; "" when there is none or it is empty

  bool operator==(const WebAddress&) const = default;
};

// The parts of `address` when it is an http or https address with a host and
// without user information; absent for any other address, which is then left
// as it is.
std::optional<WebAddress> ReadWebAddress(std::string_view address);

// The same parts as views of `address` (or of static text) when the address
// has the plain shape: "http://" or "https://" in lower case, a host name of
// lower-case letters, digits, "-" and "." whose last label begins with a
// letter, an optional port of 1 to 65535 written without a leading zero, and a
// path, query and fragment of letters, digits and the signs -._~!$&'()*+,;=:@/
// ("?" too after the path). Absent for every other address, also for one that
// ReadWebAddress reads.
struct PlainWebAddress {
  std::string_view origin, path, query;
};
std::optional<PlainWebAddress> ReadPlainWebAddress(std::string_view address);

// The parts as libcurl's URL API reads them, whatever the shape.
std::optional<WebAddress> ReadWebAddressByCurl(std::string_view address);

}  // namespace velkora::proxy
