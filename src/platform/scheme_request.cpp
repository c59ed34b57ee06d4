/*
 * Splits an address into host and target and lets http::NewRequest build the request from the
 * target; the host is set afterwards, because the target holds only path and query.
 */
#include "platform/scheme_request.h"

#include <string>

#include "base/format.h"
#include "http/headers.h"
#include "platform/window.h"

namespace velkora::platform::detail {

Result<http::Request> SchemeRequest(std::string_view method, std::string_view address,
                                    Context ctx) {
  std::string_view rest = address;
  size_t colon = rest.find("://");
  if (colon == std::string_view::npos || !http::EqualFoldASCII(rest.substr(0, colon), kScheme)) {
    return Fail(Errorf("not an address of the app: %q", std::string(address)));
  }
  rest.remove_prefix(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string host(rest.substr(0, end));
  std::string target =
      end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  auto r = http::NewRequest(method, target, {}, std::move(ctx));
  if (!r) return Fail(r.error());
  r->host = std::move(host);
  return r;
}

}  // namespace velkora::platform::detail
