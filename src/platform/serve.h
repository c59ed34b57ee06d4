// Serving one request of the web view: HEAD through a HeadWriter so no body
// goes out whichever handler answers, and a handler that throws answered as a
// 500 when it had not written yet.
#pragma once

#include "http/handler.h"
#include "http/request.h"

namespace velkora::platform::detail {

void Serve(http::Handler* handler, http::ResponseWriter& w, http::Request& r);

}  // namespace velkora::platform::detail
