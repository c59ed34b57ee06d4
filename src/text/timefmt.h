// The time texts the system writes and reads. Times are Unix nanoseconds or
// milliseconds; the local zone is the computer's (TZ), read with localtime_r.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkora::text {

inline constexpr std::int64_t kNsPerMs = 1'000'000;

// RFC 3339 in UTC with whole seconds and "Z": 2026-12-15T07:04:53Z.
std::string FormatUTCSeconds(std::int64_t unixNs);
// RFC 3339 in UTC with the fraction of a second when it is not zero, trailing
// zeros dropped: 2026-12-15T07:04:53.25Z.
std::string FormatUTCNano(std::int64_t unixNs);
// RFC 3339 with the computer's zone offset ("Z" when the offset is zero) and
// the fraction of a second only when it is not zero.
std::string FormatLocal(std::int64_t unixNs);
// The log's form: local time with milliseconds, always three digits, and the offset.
std::string FormatLocalMillis(std::int64_t unixNs);
// The HTTP date form: Tue, 15 Dec 2026 07:04:53 GMT.
std::string FormatHTTPDate(std::int64_t unixNs);

// Reads an RFC 3339 time ("Z" or a numeric offset, an optional fraction of up
// to nine digits) into Unix nanoseconds.
Result<std::int64_t> ParseRFC3339(std::string_view text);

// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime) into Unix nanoseconds.
Result<std::int64_t> ParseHTTPDate(std::string_view text);

}  // namespace velkora::text
