#include "logging/logger.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::logging {
namespace {

class Memory final : public Sink {
 public:
  void Write(std::string_view record) override { writes.emplace_back(record); }
  std::vector<std::string> writes;
};

TEST(Logger, RecordForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto clock = std::make_shared<FakeClock>(1797318293123);
  auto mem = std::make_shared<Memory>();
  Logger log({mem}, clock);
  log.Warn("an earlier install's keychain entry is still there",
           {{"entry", "signin"}, {"err", Error("keychain: access denied")}});
  log.Info("update check", {{"n", 3}, {"ok", true}, {"empty", ""}, {"r", 0.5}});
  log.Debug("dropped");
  ASSERT_EQ(mem->writes.size(), 2u);
  EXPECT_EQ(mem->writes[0],
            "time=2026-12-15T07:04:53.123Z level=WARN msg=\"an earlier install's keychain entry "
            "is still there\" entry=signin err=\"keychain: access denied\"\n");
  EXPECT_EQ(mem->writes[1],
            "time=2026-12-15T07:04:53.123Z level=INFO msg=\"update check\" n=3 ok=true empty=\"\" "
            "r=0.5\n");
}

TEST(Logger, ValuesCannotBreakOrForgeARecord) {
  auto mem = std::make_shared<Memory>();
  Logger log({mem});
  log.Error("x",
            {{"page", "a\nlevel=ERROR msg=\"forged\""}, {"k=v", "q\"uote"}, {"ctl", "\x1b[2J"}});
  ASSERT_EQ(mem->writes.size(), 1u);
  const std::string& line = mem->writes[0];
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(line.find(R"(page="a\nlevel=ERROR msg=\"forged\"")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("k=v"="q\"uote")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(ctl="\x1b[2J")"), std::string::npos) << line;
  EXPECT_EQ(Value("plain"), "plain");
  EXPECT_EQ(Value("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(Value("\xc2\xa0"), "\"\\u00a0\"");
}

TEST(Logger, EveryRecordReachesEverySinkWhole) {
  auto a = std::make_shared<Memory>();
  auto b = std::make_shared<Memory>();
  Logger log({a, b});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info("record", {{"t", t}, {"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(a->writes.size(), 1600u);
  EXPECT_EQ(a->writes, b->writes) << "both sinks see the records in one order";
}

// A sink that fails as a full disk or exhausted memory would.
class Throwing final : public Sink {
 public:
  void Write(std::string_view) override { throw std::bad_alloc(); }
};

TEST(RunCaught, WhatABodyThrowsIsLoggedAndGivenBack) {
  struct Case {
    std::string name;
    std::function<void()> body;
    std::string err;  // "" when the body returns
  };
  const std::vector<Case> cases = {
      {"returns", [] {}, ""},
      {"an exception", [] { throw std::runtime_error("disk gone"); },
       "download: stopped on an unexpected error: disk gone"},
      {"out of memory", [] { throw std::bad_alloc(); },
       "download: stopped on an unexpected error: std::bad_alloc"},
      {"no exception at all", [] { throw 42; },
       "download: stopped on an unexpected error: an exception of unknown type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = std::make_shared<Memory>();
    Logger log({mem});
    bool ran = false;
    const std::optional<Error> got = RunCaught(log, "download", [&] {
      ran = true;
      c.body();
    });
    EXPECT_TRUE(ran);
    if (c.err.empty()) {
      EXPECT_FALSE(got);
      EXPECT_TRUE(mem->writes.empty());
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Text(), c.err);
    EXPECT_TRUE(got->Is(ErrUnexpected));
    ASSERT_EQ(mem->writes.size(), 1u);
    EXPECT_NE(mem->writes[0].find("level=ERROR msg=\"a background task stopped on an unexpected "
                                  "error\" task=download err=\"" +
                                  c.err + "\""),
              std::string::npos)
        << mem->writes[0];
  }
}

// A thread whose body throws ends with the error logged; the process goes on.
TEST(RunCaught, AThreadWhoseBodyThrowsEndsCleanly) {
  auto mem = std::make_shared<Memory>();
  Logger log({mem});
  std::optional<Error> got;
  std::thread t(
      [&] { got = RunCaught(log, "sealing", [] { throw std::runtime_error("no key"); }); });
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text(), "sealing: stopped on an unexpected error: no key");
  EXPECT_EQ(mem->writes.size(), 1u);
}

// When the log itself throws, the error is still given back and nothing escapes.
TEST(RunCaught, ALogThatThrowsToo) {
  Logger log({std::make_shared<Throwing>()});
  const std::optional<Error> got = RunCaught(log, "update check", [] { throw std::bad_alloc(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text(), "update check: stopped on an unexpected error: std::bad_alloc");
}

}  // namespace
}  // namespace velkora::logging
