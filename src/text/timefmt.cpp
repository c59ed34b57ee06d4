/*
 * Turns Unix counts into UTC, local and HTTP date texts, and reads such texts back. A nanosecond
 * count is first split into a Time, whose Sec is rounded down and whose Nanos counts forward from
 * it; civilOf then breaks the seconds into calendar fields and the formatters join the pieces.
 * Parsing runs the other way: digitsAt reads fixed-width fields, validDate and plain range tests
 * check them, and unixOf counts the seconds. That order matters, because unixOf does no checking
 * itself. The local forms also depend on the process's time zone at the moment of the call.
 */
#include "text/timefmt.h"

#include <chrono>
#include <ctime>
#include <limits>

#include "base/format.h"

namespace velkora::text {
namespace {

using namespace std::chrono;

constexpr std::int64_t kNsPerSec = 1'000'000'000;

struct Civil {
  int year, month, day, hour, minute, second;
  int weekday;  // 0 is Sunday
};

// Rounds down where the division operator rounds toward zero, so a moment before 1970 falls on the
// day that holds it: floorDiv(-1, 86400) is -1, not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Since days is rounded down, rest stays within 0 to 86399 and no clock field can be negative. For
// -1, days is -1 and rest is 86399, which gives 1969-12-31 23:59:59.
Civil civilOf(std::int64_t unixSec) {
  const std::int64_t days = floorDiv(unixSec, 86400);
  const std::int64_t rest = unixSec - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const weekday wd{sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(rest / 3600),
               static_cast<int>(rest / 60 % 60),
               static_cast<int>(rest % 60),
               static_cast<int>(wd.c_encoding())};
}

std::string dateTime(const Civil& c) {
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                 c.second);
}

// ".5", ".25" or "" for a whole second.
std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  // The padding to nine digits keeps the leading zeros that give the digits their place: 5'000'000
  // becomes "005000000" and then "005".
  std::string digits = Sprintf("%09d", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string offsetText(long offsetSec) {
  if (offsetSec == 0) return "Z";
  const char sign = offsetSec < 0 ? '-' : '+';
  // The sign is taken off before dividing, so both parts come out positive: -12600 is written
  // "-03:30".
  const long a = offsetSec < 0 ? -offsetSec : offsetSec;
  return Sprintf("%s%02d:%02d", std::string(1, sign), a / 3600, a / 60 % 60);
}

// The offset is asked for at the moment being written, since daylight saving can change it within
// a year. If the conversion fails, 0 makes the callers write UTC with "Z".
long localOffset(std::int64_t unixSec) {
  const std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

Error badTime(std::string_view text) {
  return Errorf("parsing time %q as RFC 3339: not a valid time", text);
}

// Checks the length before it reads, so callers may ask past the end. Signs and spaces are
// refused. On failure out may already hold 0 or the digits read so far, so it counts only after
// true.
bool digitsAt(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Expects a date that validDate accepts. A second of 60 simply runs on into the next minute.
std::int64_t unixOf(int year, int month, int day, int hour, int minute, int second) {
  const sys_days d =
      year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  return static_cast<std::int64_t>(d.time_since_epoch().count()) * 86400 + hour * 3600 +
         minute * 60 + second;
}

// Knows month lengths and leap years: 2024-02-29 passes, 2025-02-29 does not.
bool validDate(int year, int month, int day) {
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  return ymd.ok();
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

Time Time::FromUnixNs(std::int64_t unixNs) {
  // By the remainder, which cannot overflow where a product of the floor could.
  const std::int64_t rest = unixNs % kNsPerSec;
  // The remainder takes the sign of the count, so a negative one borrows a second: -1'500'000'000
  // divides to -1 with -500'000'000 left over, and becomes {-2, 500'000'000}.
  if (rest < 0) return {unixNs / kNsPerSec - 1, static_cast<std::int32_t>(rest + kNsPerSec)};
  return {unixNs / kNsPerSec, static_cast<std::int32_t>(rest)};
}

// Goes straight from milliseconds to seconds, so dates past 2262 do not overflow on the way.
Time Time::FromUnixMs(std::int64_t unixMs) {
  const std::int64_t rest = unixMs % 1000;
  if (rest < 0) return {unixMs / 1000 - 1, static_cast<std::int32_t>((rest + 1000) * kNsPerMs)};
  return {unixMs / 1000, static_cast<std::int32_t>(rest * kNsPerMs)};
}

std::optional<std::int64_t> Time::UnixNs() const {
  static const Time first = FromUnixNs(std::numeric_limits<std::int64_t>::min());
  static const Time last = FromUnixNs(std::numeric_limits<std::int64_t>::max());
  // Tested before any multiplication, so the products below fit. At the lowest moment,
  // {-9223372037, 145'224'192}, the negative branch adds -854'775'808 to
  // -9'223'372'036'000'000'000 and lands exactly on the smallest 64-bit value.
  if (*this < first || *this > last) return std::nullopt;
  // The first second's own count of nanoseconds does not fit; the next one's does.
  if (Sec < 0) return (Sec + 1) * kNsPerSec + (Nanos - kNsPerSec);
  return Sec * kNsPerSec + Nanos;
}

std::string FormatUTCSeconds(std::int64_t unixNs) {
  return FormatUTCSeconds(Time::FromUnixNs(unixNs));
}

std::string FormatUTCSeconds(Time t) {
  return dateTime(civilOf(t.Sec)) + "Z";
}

std::string FormatUTCNano(std::int64_t unixNs) {
  return FormatUTCNano(Time::FromUnixNs(unixNs));
}

std::string FormatUTCNano(Time t) {
  return dateTime(civilOf(t.Sec)) + fraction(t.Nanos) + "Z";
}

std::string FormatLocal(std::int64_t unixNs) {
  return FormatLocal(Time::FromUnixNs(unixNs));
}

std::string FormatLocal(Time t) {
  // One offset serves both the shifted clock and the written suffix, so the two agree. At +05:30,
  // 19:00 UTC shifts to 00:30 of the next day.
  const long off = localOffset(t.Sec);
  return dateTime(civilOf(t.Sec + off)) + fraction(t.Nanos) + offsetText(off);
}

std::string FormatLocalMillis(std::int64_t unixNs) {
  const Time t = Time::FromUnixNs(unixNs);
  const long off = localOffset(t.Sec);
  return dateTime(civilOf(t.Sec + off)) + Sprintf(".%03d", t.Nanos / kNsPerMs) + offsetText(off);
}

std::string FormatHTTPDate(std::int64_t unixNs) {
  return FormatHTTPDate(Time::FromUnixNs(unixNs));
}

std::string FormatHTTPDate(Time t) {
  const Civil c = civilOf(t.Sec);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[c.weekday], c.day,
                 kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

Result<Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test stands before the first plain index, which has no bounds check of its own.
  // Twenty characters are the nineteen of date and clock plus at least a "Z".
  if (!digitsAt(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, day) || s[10] != 'T' || !digitsAt(s, 11, 2, hour) ||
      s[13] != ':' || !digitsAt(s, 14, 2, minute) || s[16] != ':' || !digitsAt(s, 17, 2, second)) {
    return Fail(badTime(s));
  }
  if (month < 1 || month > 12 || !validDate(year, month, day) || hour > 23 || minute > 59 ||
      second > 59) {
    return Fail(Errorf("parsing time %q: a field is out of range", s));
  }
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The first digit is worth a hundred million nanoseconds and each later one a tenth of that:
    // ".25" adds 200'000'000 and 50'000'000.
    std::int32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start >= 9) return Fail(badTime(s));
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return Fail(badTime(s));
  }
  long offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digitsAt(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digitsAt(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return Fail(badTime(s));
    }
    // The minus sign is s[i], so i moves on only afterwards. "-05:00" gives -18000, and taking
    // that off the written clock adds five hours.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Fail(badTime(s));
  }
  if (i != s.size()) return Fail(badTime(s));
  const Time t{unixOf(year, month, day, hour, minute, second) - offset, nanos};
  // An offset can carry a time past either end of the years; its UTC text
  // would then not read back.
  if (t < Time{unixOf(0, 1, 1, 0, 0, 0), 0} ||
      t > Time{unixOf(9999, 12, 31, 23, 59, 59), 999'999'999}) {
    return Fail(Errorf("parsing time %q: outside the years 0000 to 9999 in UTC", s));
  }
  return t;
}

// The position of the comma tells the three forms apart: after three letters, after a longer day
// name, or absent. The day name itself plays no part in the result.
Result<Time> ParseHTTPDate(std::string_view s) {
  auto monthOf = [](std::string_view m) -> int {
    for (int k = 0; k < 12; ++k) {
      if (m == kMonths[k]) return k + 1;
    }
    return 0;
  };
  auto bad = [&] { return Fail(Errorf("parsing time %q as an HTTP date: not a valid time", s)); };
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  auto clock = [&](std::string_view t) {
    return t.size() == 8 && t[2] == ':' && t[5] == ':' && digitsAt(t, 0, 2, hour) &&
           digitsAt(t, 3, 2, minute) && digitsAt(t, 6, 2, second);
  };
  const auto comma = s.find(',');
  // The exact length is tested first, which keeps the fixed indexes and substr calls below within
  // the text.
  if (comma == 3) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (s.size() != 29 || s[4] != ' ' || !digitsAt(s, 5, 2, day) || s[7] != ' ' ||
        (month = monthOf(s.substr(8, 3))) == 0 || s[11] != ' ' || !digitsAt(s, 12, 4, year) ||
        s[16] != ' ' || !clock(s.substr(17, 8)) || s.substr(25) != " GMT") {
      return bad();
    }
  } else if (comma != std::string_view::npos) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view t = s.substr(comma + 1);
    if (t.size() != 23 || t[0] != ' ' || !digitsAt(t, 1, 2, day) || t[3] != '-' ||
        (month = monthOf(t.substr(4, 3))) == 0 || t[7] != '-' || !digitsAt(t, 8, 2, year) ||
        t[10] != ' ' || !clock(t.substr(11, 8)) || t.substr(19) != " GMT") {
      return bad();
    }
    // Two-digit years from 70 up belong to the 1900s and the rest to the 2000s: 94 is 1994 and 69
    // is 2069.
    year += year < 70 ? 2000 : 1900;
  } else {
    // Sun Nov  6 08:49:37 1994
    if (s.size() != 24 || s[3] != ' ' || (month = monthOf(s.substr(4, 3))) == 0 || s[7] != ' ') {
      return bad();
    }
    const std::string_view d = s.substr(8, 2);
    // This form pads a one-digit day with a space, so " 6" is read from its second character.
    if (d[0] == ' ' ? !digitsAt(d, 1, 1, day) : !digitsAt(d, 0, 2, day)) return bad();
    if (s[10] != ' ' || !clock(s.substr(11, 8)) || s[19] != ' ' || !digitsAt(s, 20, 4, year)) {
      return bad();
    }
  }
  // Second 60, a leap second, is let through here, unlike in ParseRFC3339, and counts as the first
  // second of the next minute.
  if (!validDate(year, month, day) || hour > 23 || minute > 59 || second > 60) return bad();
  return Time{unixOf(year, month, day, hour, minute, second), 0};
}

}  // namespace velkora::text
