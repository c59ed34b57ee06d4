// HTTP status codes and their standard reason phrases.
#pragma once

#include <string_view>

namespace velkora::http {

// The reason phrase of a status ("Service Unavailable" for 503), or "" for an
// unknown one.
std::string_view StatusText(int status);

}  // namespace velkora::http
