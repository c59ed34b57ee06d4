// The request a page's address on the app's scheme stands for: the address's
// host becomes the request's host, its path and query the target.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/request.h"

namespace velkora::platform::detail {

// "velkora://app/a%20b?q=1#f" → GET-like request with host "app", target
// "/a%20b?q=1". Anything but an address of the app's scheme is an error.
Result<http::Request> SchemeRequest(std::string_view method, std::string_view address, Context ctx);

}  // namespace velkora::platform::detail
