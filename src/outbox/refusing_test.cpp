// The outbox over a store whose file refuses writes (a full disk, a database
// turned read-only): what a pass cannot record is not sent again at once, it
// is said once, and nothing is lost once writes are taken again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "outbox/outbox.h"
#include "outbox/outbox_testing.h"
#include "support/small_disk.h"

namespace velkora::outbox {
namespace {

using namespace std::chrono_literals;
using testing::OutboxTest;
using testing::ScriptedSender;

constexpr std::string_view kCannotRecord = "the outbox cannot record what became of what it sent";
constexpr std::string_view kRecordsAgain = "the outbox records what became of what it sent again";

// The log's records, kept in memory.
class Lines final : public logging::Sink {
 public:
  void Write(std::string_view record) override {
    std::scoped_lock lock(mu_);
    lines_.emplace_back(record);
  }
  // The records of `level` that hold `text`.
  std::vector<std::string> Of(std::string_view level, std::string_view text) {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    const std::string tag = "level=" + std::string(level) + " ";
    for (const std::string& l : lines_) {
      if (l.find(tag) != std::string::npos && l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// How the store comes to refuse writes.
enum class Fault { FullDisk, ReadOnly };

class Refusing : public OutboxTest {
 protected:
  // A fresh store for `fault`, the full disk's on a small disk of its own.
  // False when no such disk can be had here.
  bool Prepare(Fault fault, const std::string& name) {
    fault_ = fault;
    box.reset();
    st.reset();
    disk.reset();
    secrets = std::make_shared<store::testing::FakeSecrets>();
    std::string path = dir.File(name + ".db");
    if (fault == Fault::FullDisk) {
      disk.emplace(1 << 20);
      if (!disk->Mounted()) return false;
      path = disk->File("velkora.db");
    }
    OpenAt(path);
    lines = std::make_shared<Lines>();
    box->Log = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{lines},
                                                 clock);
    return true;
  }

  // From now on the store's file takes no write; reads still work.
  void Refuse() {
    if (fault_ == Fault::ReadOnly) {
      Exec("PRAGMA query_only = 1");
    } else {
      fill();
    }
    auto probe = st->SetSetting(ctx, "outbox.probe", "x");
    ASSERT_FALSE(probe.has_value()) << "the store still takes writes";
    EXPECT_EQ(probe.error().Text(), RefusedWith());
  }
  // The store's file takes writes again.
  void Allow() {
    if (fault_ == Fault::ReadOnly) {
      Exec("PRAGMA query_only = 0");
    } else {
      ASSERT_EQ(::unlink(disk->File("filler").c_str()), 0);
    }
  }
  std::string RefusedWith() const {
    return fault_ == Fault::FullDisk ? "the disk is full" : "attempt to write a readonly database";
  }

  std::optional<testsupport::SmallDisk> disk;
  std::shared_ptr<Lines> lines;

 private:
  // Takes every byte the small disk has left.
  void fill() {
    const int fd = ::open(disk->File("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(64 * 1024, 'f');
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  Fault fault_ = Fault::ReadOnly;
};

// While the store refuses writes, every outcome a pass must record (taken,
// refused, to be tried again, waiting for the line, held behind an older
// message) makes the row wait out a growing hold: a loop passing at its
// fastest sends it a few times a minute, not twenty times a second. Once
// writes are taken again the row goes, and the outcome is recorded.
TEST_F(Refusing, WhatCannotBeRecordedIsNotSentAgainAtOnceAndIsNotLost) {
  struct Fixture {
    std::string name;
    Fault fault;
  };
  const Fixture faults[] = {{"full_disk", Fault::FullDisk}, {"read_only", Fault::ReadOnly}};
  struct Row {
    std::string kind;
    std::string key;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    ScriptedSender::Step whileRefused;  // the platform while the store refuses writes
    ScriptedSender::Step after;         // and once it takes them again
    std::int64_t leftRefused;           // the rows refused at the end; none waits
  };
  const auto refused = ScriptedSender::Status(422, R"({"detail":"The session is closed."})");
  const Case cases[] = {
      {"taken", {{"clock", "c"}}, ScriptedSender::Status(200), ScriptedSender::Status(200), 0},
      {"refused", {{"clock", "c"}}, refused, refused, 1},
      {"to_try_again",
       {{"clock", "c"}},
       ScriptedSender::Status(503),
       ScriptedSender::Status(200),
       0},
      {"line_down", {{"clock", "c"}}, ScriptedSender::OutOfReach(), ScriptedSender::Status(200), 0},
      {"messages_in_order",
       {{"message", "m1"}, {"message", "m2"}},
       ScriptedSender::Status(200),
       ScriptedSender::Status(200),
       0},
  };
  for (const Fixture& f : faults) {
    for (const Case& c : cases) {
      const std::string tag = f.name + "/" + c.name;
      SCOPED_TRACE(tag);
      if (!Prepare(f.fault, f.name + "_" + c.name)) {
        GTEST_SKIP() << "no tmpfs could be mounted here (needs root)";
      }
      sender.Otherwise(ScriptedSender::Status(200));
      int n = 0;
      for (const Row& r : c.rows) {
        Put(r.kind, "/api/" + r.kind, R"({"n":)" + std::to_string(++n) + "}", tag + ":" + r.key);
      }
      ASSERT_NO_FATAL_FAILURE(Refuse());
      sender.Otherwise(c.whileRefused);
      const std::size_t callsBefore = sender.Calls().size();
      const int offlineBefore = offline;

      // A minute of passes at the loop's shortest wait, as wake-ups would make them.
      const std::int64_t end = st->Now() + 60'000;
      box->Flush(ctx);
      ASSERT_EQ(sender.Calls().size(), callsBefore + 1);
      // The loop's own wait is the hold (no jitter in this fixture), not the
      // shortest wait of a row that is still due on disk.
      EXPECT_EQ(box->NextWait(ctx), 5s);
      while (st->Now() < end) {
        clock->Advance(Outbox::kShortestWait);
        box->Flush(ctx);
      }
      // At 0, 5, 15 and 35 s: each hold twice the last.
      EXPECT_EQ(sender.Calls().size() - callsBefore, 4u);
      if (c.name == "line_down") {
        EXPECT_EQ(offline - offlineBefore, 4);
      }
      const auto warned = lines->Of("WARN", kCannotRecord);
      EXPECT_EQ(warned.size(), 1u) << "one warning for the whole stretch";
      if (!warned.empty()) {
        EXPECT_NE(warned[0].find(RefusedWith()), std::string::npos) << warned[0];
      }
      EXPECT_EQ(Count().Waiting, static_cast<std::int64_t>(c.rows.size()));

      ASSERT_NO_FATAL_FAILURE(Allow());
      sender.Otherwise(c.after);
      const std::size_t callsAllowed = sender.Calls().size();
      // Passes as the loop makes them when nothing wakes it.
      for (int pass = 0; pass < 5 && Count().Waiting > 0; ++pass) {
        clock->Advance(box->NextWait(ctx));
        box->Flush(ctx);
      }
      const Tally left = Count();
      EXPECT_EQ(left.Waiting, 0);
      EXPECT_EQ(left.Refused, c.leftRefused);
      EXPECT_GT(sender.Calls().size(), callsAllowed);
      if (c.leftRefused > 0) {
        auto why = box->RefusedWhy(ctx);
        ASSERT_TRUE(why.has_value());
        EXPECT_EQ(why->at(tag + ":c"), "The session is closed.");
      } else {
        const auto keys = SentKeys();
        for (const Row& r : c.rows) {
          EXPECT_NE(std::find(keys.begin(), keys.end(), tag + ":" + r.key), keys.end()) << r.key;
        }
      }
      // The newer message went only once the older was gone.
      const auto calls = sender.Calls();
      std::vector<std::string> bodies;
      for (std::size_t i = callsBefore; i < calls.size(); ++i) bodies.push_back(calls[i].body);
      if (c.rows.size() == 2) {
        ASSERT_EQ(bodies.back(), R"({"n":2})");
        EXPECT_EQ(std::count(bodies.begin(), bodies.end(), R"({"n":2})"), 1);
      }
      EXPECT_EQ(lines->Of("WARN", kCannotRecord).size(), 1u);
      EXPECT_EQ(lines->Of("INFO", kRecordsAgain).size(), 1u);
    }
  }
}

// A row whose wait for the line could not be recorded goes as soon as the
// line comes back, as one whose wait was recorded does.
TEST_F(Refusing, AHeldWaitForTheLineEndsWhenTheLineComesBack) {
  ASSERT_TRUE(Prepare(Fault::ReadOnly, "line"));
  Put("clock", "/api/c", "{}", "c");
  ASSERT_NO_FATAL_FAILURE(Refuse());
  sender.Otherwise(ScriptedSender::OutOfReach());
  box->Flush(ctx);
  box->Flush(ctx);
  EXPECT_EQ(sender.Calls().size(), 1u);
  EXPECT_EQ(offline, 1);

  sender.Otherwise(ScriptedSender::Status(200));
  box->Reconnected(ctx);
  box->Flush(ctx);
  EXPECT_EQ(sender.Calls().size(), 2u);
  // Taken, but still not deleted: held again, now as a delivery.
  box->Reconnected(ctx);
  box->Flush(ctx);
  EXPECT_EQ(sender.Calls().size(), 2u);

  ASSERT_NO_FATAL_FAILURE(Allow());
  clock->Advance(box->NextWait(ctx));
  EXPECT_EQ(box->Flush(ctx), 1);
  EXPECT_EQ(Count().Waiting, 0);
  EXPECT_EQ(SentKeys(), (std::vector<std::string>{"c", "c"}));
}

}  // namespace
}  // namespace velkora::outbox
