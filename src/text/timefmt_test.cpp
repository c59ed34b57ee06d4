/*
 * Checks the time texts in both directions against known moments. Most cases start from kWhen or
 * from a table of Unix seconds, format or parse them, and compare exact texts or Time values.
 * Local forms run inside a Zone, which changes TZ for the whole process, so they must not share it
 * with another thread that reads local time. The last tests walk the edges, where 64-bit
 * nanoseconds end and where the four-digit years do.
 */
#include "text/timefmt.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

namespace velkora::text {

// GoogleTest finds this through the namespace of Time, so it has to stay outside the unnamed
// namespace below. It prints the fields as held: half a second before 1970 is "-1s+500000000ns".
void PrintTo(const Time& t, std::ostream* os) {
  *os << t.Sec << "s+" << t.Nanos << "ns";
}

namespace {

// Runs the test body under a time zone, restoring the old one after.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The old value is copied at once, because setenv may overwrite or move the text getenv points
    // to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not bound to look at TZ again by itself; tzset makes the change take effect.
    tzset();
  }
  ~Zone() {
    // With nothing to put back, TZ is removed and not set to empty, which would mean UTC and not
    // the computer's own zone.
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

constexpr std::int64_t kSec = 1'000'000'000;
// 2026-12-15T07:04:53Z
constexpr std::int64_t kWhen = 1797318293LL * kSec;

TEST(TimeText, UTCForms) {
  // The 999 milliseconds are dropped, not rounded up to :54.
  EXPECT_EQ(FormatUTCSeconds(kWhen + 999'000'000), "2026-12-15T07:04:53Z");
  EXPECT_EQ(FormatUTCNano(kWhen), "2026-12-15T07:04:53Z");
  EXPECT_EQ(FormatUTCNano(kWhen + 250'000'000), "2026-12-15T07:04:53.25Z");
  EXPECT_EQ(FormatUTCNano(kWhen + 1), "2026-12-15T07:04:53.000000001Z");
  EXPECT_EQ(FormatHTTPDate(kWhen), "Tue, 15 Dec 2026 07:04:53 GMT");
  EXPECT_EQ(FormatUTCSeconds(0), "1970-01-01T00:00:00Z");
  // The count splits into second -1 and 500'000'000 nanoseconds, so the fraction counts forward
  // from 23:59:59.
  EXPECT_EQ(FormatUTCNano(-500'000'000), "1969-12-31T23:59:59.5Z");
}

TEST(TimeText, LocalFormsUnderTwoZones) {
  struct Case {
    const char* tz;
    std::int64_t at;
    const char* local;
    const char* millis;
  };
  // The last row crosses midnight: 19:00 UTC plus 05:30 is 00:30 on the next day, so the date must
  // move with the clock.
  const Case cases[] = {
      {"UTC", kWhen, "2026-12-15T07:04:53Z", "2026-12-15T07:04:53.000Z"},
      {"UTC", kWhen + 120'000'000, "2026-12-15T07:04:53.12Z", "2026-12-15T07:04:53.120Z"},
      {"Asia/Kolkata", kWhen, "2026-12-15T12:34:53+05:30", "2026-12-15T12:34:53.000+05:30"},
      {"Asia/Kolkata", kWhen + 5'000'000, "2026-12-15T12:34:53.005+05:30",
       "2026-12-15T12:34:53.005+05:30"},
      {"Asia/Kolkata", 19 * 3600 * kSec, "1970-01-02T00:30:00+05:30",
       "1970-01-02T00:30:00.000+05:30"},
  };
  for (const auto& c : cases) {
    // Made inside the loop, so TZ is put back before the next row sets its own.
    Zone zone(c.tz);
    EXPECT_EQ(FormatLocal(c.at), c.local) << c.tz;
    EXPECT_EQ(FormatLocalMillis(c.at), c.millis) << c.tz;
    auto back = ParseRFC3339(c.local);
    ASSERT_TRUE(back) << c.local;
    EXPECT_EQ(*back, Time::FromUnixNs(c.at));
  }
}

TEST(TimeText, ParseRFC3339) {
  EXPECT_EQ(*ParseRFC3339("2026-12-15T07:04:53Z"), Time::FromUnixNs(kWhen));
  // Half past the second at 02:04:53, five hours behind UTC, is 07:04:53.5 in UTC.
  EXPECT_EQ(*ParseRFC3339("2026-12-15T02:04:53.5-05:00"), Time::FromUnixNs(kWhen + 500'000'000));
  EXPECT_EQ(*ParseRFC3339("2024-02-29T00:00:00Z"), (Time{1709164800, 0}));
  const char* bad[] = {"", "2026-12-15", "2026-12-15 07:04:53Z", "2026-12-15T07:04:53",
                       "2026-13-15T07:04:53Z", "2025-02-29T00:00:00Z", "2026-12-15T24:00:00Z",
                       "2026-12-15T07:04:53.Z", "2026-12-15T07:04:53.1234567891Z",
                       "2026-12-15T07:04:53+0530", "2026-12-15T07:04:53Zjunk",
                       // Past the years' ends once the offset is taken off.
                       "9999-12-31T23:59:59-00:01", "0000-01-01T00:00:00+00:01"};
  for (const char* b : bad) EXPECT_FALSE(ParseRFC3339(b)) << b;
}

TEST(TimeText, ParseHTTPDate) {
  EXPECT_EQ(*ParseHTTPDate("Tue, 15 Dec 2026 07:04:53 GMT"), Time::FromUnixNs(kWhen));
  // This row and the next are the same moment in the two older forms, so the year 94 must come out
  // as 1994.
  EXPECT_EQ(*ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), (Time{784111777, 0}));
  EXPECT_EQ(*ParseHTTPDate("Sun Nov  6 08:49:37 1994"), (Time{784111777, 0}));
  // Past 2262, where nanoseconds end.
  EXPECT_EQ(*ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT"), (Time{253402300799, 0}));
  EXPECT_EQ(FormatHTTPDate(Time{253402300799, 0}), "Fri, 31 Dec 9999 23:59:59 GMT");
  // As long as the valid text above, so only the comparison with " GMT" can refuse it.
  EXPECT_FALSE(ParseHTTPDate("Tue, 15 Dec 2026 07:04:53 UTC"));
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

// Every year of the form, with and without fractions, is held exactly: read,
// written back as it came, and ordered as the texts are.
TEST(TimeText, RFC3339RoundTripsFromYear1To9999) {
  struct Case {
    const char* text;
    std::int64_t sec;
    std::int32_t nanos;
  };
  // In order; Unix seconds worked out apart (proleptic Gregorian calendar).
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"0001-01-01T00:00:00.000000001Z", -62135596800, 1},
      {"0001-12-31T23:59:59.999999999Z", -62104060801, 999'999'999},
      {"0400-02-29T12:00:00.5Z", -49539297600, 500'000'000},
      {"1066-10-14T09:00:00.25Z", -28502722800, 250'000'000},
      {"1677-09-21T00:12:43.145224191Z", -9223372037, 145'224'191},
      {"1677-09-21T00:12:43.145224192Z", -9223372037, 145'224'192},
      {"1969-12-31T23:59:59.999Z", -1, 999'000'000},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-12-15T07:04:53.123456789Z", 1797318293, 123'456'789},
      {"2262-04-11T23:47:16.854775807Z", 9223372036, 854'775'807},
      {"2262-04-11T23:47:16.854775808Z", 9223372036, 854'775'808},
      {"2615-01-15T00:00:00Z", 20355408000, 0},
      {"3000-02-28T23:59:59.9Z", 32508777599, 900'000'000},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999},
  };
  // Empty for the first row. Afterwards it holds the row before, so the strict comparison also
  // catches two texts that collapse into one moment, such as the pair a nanosecond apart around
  // 1677.
  std::optional<Time> before;
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, (Time{c.sec, c.nanos})) << c.text;
    EXPECT_EQ(FormatUTCNano(*t), c.text);
    if (before) {
      EXPECT_LT(*before, *t) << c.text;
    }
    before = *t;
  }
  // A numeric offset is taken off exactly, across the first year's start and
  // the last one's end.
  EXPECT_EQ(FormatUTCNano(*ParseRFC3339("0001-01-01T00:30:00.75+01:00")),
            "0000-12-31T23:30:00.75Z");
  // The clock reads 22:59:59 an hour behind UTC, so taking the offset off lands in the last second
  // allowed.
  EXPECT_EQ(FormatUTCNano(*ParseRFC3339("9999-12-31T22:59:59.000000001-01:00")),
            "9999-12-31T23:59:59.000000001Z");
  // Rounding up here would give the year 10000, which the four-digit form cannot hold.
  EXPECT_EQ(FormatUTCSeconds(*ParseRFC3339("9999-12-31T23:59:59.9Z")), "9999-12-31T23:59:59Z");
}

TEST(TimeText, UnixCountsOfATime) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The two ends show that splitting and joining do not overflow; -1'500'000'000 and -1 show the
  // borrow for counts below zero.
  for (std::int64_t ns : {kMin, kMin + 1, std::int64_t{-1'500'000'000}, std::int64_t{-1},
                          std::int64_t{0}, kWhen + 7, kMax - 1, kMax}) {
    const Time t = Time::FromUnixNs(ns);
    EXPECT_GE(t.Nanos, 0) << ns;
    EXPECT_LT(t.Nanos, kSec) << ns;
    EXPECT_EQ(t.UnixNs(), ns) << ns;
  }
  EXPECT_EQ(Time::FromUnixNs(-1'500'000'000), (Time{-2, 500'000'000}));
  EXPECT_EQ(Time::FromUnixMs(-1), (Time{-1, 999'000'000}));
  // In nanoseconds this count would be about 2.5e20, far beyond 64 bits, so it passes only if the
  // milliseconds are split directly.
  EXPECT_EQ(Time::FromUnixMs(253402300799999), (Time{253402300799, 999'000'000}));
  // One nanosecond past either end has no count.
  EXPECT_EQ((Time{9223372036, 854'775'808}).UnixNs(), std::nullopt);
  EXPECT_EQ((Time{-9223372037, 145'224'191}).UnixNs(), std::nullopt);
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z")->UnixNs(), std::nullopt);
  // Kept stamps in milliseconds are written without passing through nanoseconds.
  EXPECT_EQ(FormatUTCSeconds(Time::FromUnixMs(253402300799000)), "9999-12-31T23:59:59Z");
}

}  // namespace
}  // namespace velkora::text
