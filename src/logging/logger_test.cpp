#include "logging/logger.h"

#include <cstdlib>
#include <ctime>
#include <thread>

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

}  // namespace
}  // namespace velkora::logging
