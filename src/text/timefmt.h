// The time texts the system writes and reads. Clocks give Unix nanoseconds or
// milliseconds; a time read from a text is a Time, which holds every year from
// 0000 to 9999 where 64-bit nanoseconds end in 2262. The local zone is the
// computer's (TZ), read with localtime_r.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkora::text {

inline constexpr std::int64_t kNsPerMs = 1'000'000;

// A moment as whole Unix seconds and the nanoseconds after them. Ordered and
// compared exactly.
struct Time {
  std::int64_t Sec = 0;
  std::int32_t Nanos = 0;  // 0 to 999'999'999

  static Time FromUnixNs(std::int64_t unixNs);
  static Time FromUnixMs(std::int64_t unixMs);
  // The moment in Unix nanoseconds; absent outside what they hold
  // (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z).
  std::optional<std::int64_t> UnixNs() const;

  friend auto operator<=>(const Time&, const Time&) = default;
};

// RFC 3339 in UTC with whole seconds and "Z": 2026-12-15T07:04:53Z.
std::string FormatUTCSeconds(std::int64_t unixNs);
std::string FormatUTCSeconds(Time t);
// RFC 3339 in UTC with the fraction of a second when it is not zero, trailing
// zeros dropped: 2026-12-15T07:04:53.25Z.
std::string FormatUTCNano(std::int64_t unixNs);
std::string FormatUTCNano(Time t);
// RFC 3339 with the computer's zone offset ("Z" when the offset is zero) and
// the fraction of a second only when it is not zero.
std::string FormatLocal(std::int64_t unixNs);
std::string FormatLocal(Time t);
// The log's form: local time with milliseconds, always three digits, and the offset.
std::string FormatLocalMillis(std::int64_t unixNs);
// The HTTP date form: Tue, 15 Dec 2026 07:04:53 GMT.
std::string FormatHTTPDate(std::int64_t unixNs);
std::string FormatHTTPDate(Time t);

// Reads an RFC 3339 time ("Z" or a numeric offset, an optional fraction of up
// to nine digits). FormatUTCNano writes a time read from a UTC text back as it came
// (a fraction's trailing zeros apart).
Result<Time> ParseRFC3339(std::string_view text);

// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime).
Result<Time> ParseHTTPDate(std::string_view text);

}  // namespace velkora::text
