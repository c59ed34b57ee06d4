#include "text/timefmt.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace velkora::text {
namespace {

// Runs the test body under a time zone, restoring the old one after.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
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
  EXPECT_EQ(FormatUTCSeconds(kWhen + 999'000'000), "2026-12-15T07:04:53Z");
  EXPECT_EQ(FormatUTCNano(kWhen), "2026-12-15T07:04:53Z");
  EXPECT_EQ(FormatUTCNano(kWhen + 250'000'000), "2026-12-15T07:04:53.25Z");
  EXPECT_EQ(FormatUTCNano(kWhen + 1), "2026-12-15T07:04:53.000000001Z");
  EXPECT_EQ(FormatHTTPDate(kWhen), "Tue, 15 Dec 2026 07:04:53 GMT");
  EXPECT_EQ(FormatUTCSeconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatUTCNano(-500'000'000), "1969-12-31T23:59:59.5Z");
}

TEST(TimeText, LocalFormsUnderTwoZones) {
  struct Case {
    const char* tz;
    std::int64_t at;
    const char* local;
    const char* millis;
  };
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
    Zone zone(c.tz);
    EXPECT_EQ(FormatLocal(c.at), c.local) << c.tz;
    EXPECT_EQ(FormatLocalMillis(c.at), c.millis) << c.tz;
    auto back = ParseRFC3339(c.local);
    ASSERT_TRUE(back) << c.local;
    EXPECT_EQ(*back, c.at);
  }
}

TEST(TimeText, ParseRFC3339) {
  EXPECT_EQ(*ParseRFC3339("2026-12-15T07:04:53Z"), kWhen);
  EXPECT_EQ(*ParseRFC3339("2026-12-15T02:04:53.5-05:00"), kWhen + 500'000'000);
  EXPECT_EQ(*ParseRFC3339("2024-02-29T00:00:00Z"), 1709164800LL * kSec);
  const char* bad[] = {"",
                       "2026-12-15",
                       "2026-12-15 07:04:53Z",
                       "2026-12-15T07:04:53",
                       "2026-13-15T07:04:53Z",
                       "2025-02-29T00:00:00Z",
                       "2026-12-15T24:00:00Z",
                       "2026-12-15T07:04:53.Z",
                       "2026-12-15T07:04:53.1234567891Z",
                       "2026-12-15T07:04:53+0530",
                       "2026-12-15T07:04:53Zjunk"};
  for (const char* b : bad) EXPECT_FALSE(ParseRFC3339(b)) << b;
}

TEST(TimeText, ParseHTTPDate) {
  EXPECT_EQ(*ParseHTTPDate("Tue, 15 Dec 2026 07:04:53 GMT"), kWhen);
  EXPECT_EQ(*ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777LL * kSec);
  EXPECT_EQ(*ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777LL * kSec);
  EXPECT_FALSE(ParseHTTPDate("Tue, 15 Dec 2026 07:04:53 UTC"));
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

}  // namespace
}  // namespace velkora::text
