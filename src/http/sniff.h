// Content sniffing: the type of a body guessed from its first bytes, for
// answers whose file name says nothing (the WHATWG MIME sniffing rules).
#pragma once

#include <cstddef>
#include <string_view>

namespace velkora::http {

// At most this many leading bytes decide the sniffed type.
inline constexpr std::size_t kSniffLen = 512;

// The content type of `data` judged by its first kSniffLen bytes; always a
// valid type, "application/octet-stream" when nothing more is known. An empty
// body is "text/plain; charset=utf-8".
std::string_view DetectContentType(std::string_view data);

}  // namespace velkora::http
