// Test helpers of the outbox: an outbox on a real store file in a private
// folder, with a settable clock, a fixed jitter and a scripted Sender.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "outbox/outbox.h"
#include "store/store.h"
#include "store/testutil.h"

namespace velkora::outbox::testing {

// One request as the fake platform saw it.
struct Call {
  std::string method;
  std::string path;
  std::string body;
};

// A Sender that answers from a script, one step a call, and once the script
// runs out with the step given to Otherwise (200 "{}" until one is). A step
// may look at the request.
class ScriptedSender {
 public:
  using Step = std::function<Result<Reply>(const Call&)>;

  static Step Status(int status, std::string reply = "{}") {
    return [=](const Call&) -> Result<Reply> { return Reply{status, reply}; };
  }
  static Step OutOfReach() {
    return [](const Call&) -> Result<Reply> { return Fail("dial tcp: connection refused"); };
  }

  void Then(Step s) {
    std::scoped_lock lock(mu_);
    script_.push_back(std::move(s));
  }
  void Then(int status, std::string reply = "{}") { Then(Status(status, std::move(reply))); }
  void Otherwise(Step s) {
    std::scoped_lock lock(mu_);
    otherwise_ = std::move(s);
  }

  std::vector<Call> Calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }

  Sender AsSender() {
    return [this](const Context&, std::string_view method, std::string_view path,
                  std::string_view body) -> Result<Reply> {
      Step step;
      Call call{std::string(method), std::string(path), std::string(body)};
      {
        std::scoped_lock lock(mu_);
        calls_.push_back(call);
        if (!script_.empty()) {
          step = std::move(script_.front());
          script_.pop_front();
        } else {
          step = otherwise_;
        }
      }
      if (!step) return Reply{200, "{}"};
      return step(call);
    };
  }

 private:
  std::mutex mu_;
  std::deque<Step> script_;
  Step otherwise_;
  std::vector<Call> calls_;
};

// A row as the table holds it, every column.
struct RawRow {
  std::int64_t id = 0;
  std::string kind, method, path;
  store::Bytes body;
  std::string dedupe;
  std::int64_t attempts = 0, next_at = 0;
  std::string last_error;
  std::int64_t refused = 0, created_at = 0;
  bool operator==(const RawRow&) const = default;
};

class OutboxTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000'000;

  void SetUp() override { Reopen(); }

  // (Re)opens the store on the same file and makes a fresh outbox on it.
  void Reopen() { OpenAt(dir.File("velkora.db")); }

  // Opens the store on the file at `path` in place of the one open now.
  void OpenAt(const std::string& path) {
    box.reset();
    st.reset();
    auto opened = store::Store::Open(path, secrets);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    st = std::move(*opened);
    st->SetClock(clock);
    box = std::make_unique<Outbox>(*st, sender.AsSender());
    box->SetRandom([] { return 0.5; });  // no jitter: factor 1.0
    box->OnSent = [this](const Item& it, std::string_view reply) {
      std::scoped_lock lock(sentMu);
      sent.push_back(it);
      replies.emplace_back(reply);
    };
    box->OnOffline = [this] { ++offline; };
  }

  void Put(std::string_view kind, std::string_view path, std::string_view body,
           std::string_view dedupe, bool replace = false, std::string_view method = "POST") {
    auto r = box->Put(ctx, kind, method, path, body, dedupe, replace);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  std::vector<RawRow> Rows() {
    std::vector<RawRow> rows;
    auto r = st->Database().Query(
        ctx,
        "SELECT id, kind, method, path, body, dedupe, attempts, next_at, last_error, refused, "
        "created_at FROM outbox ORDER BY id",
        {}, [&](const store::Row& row) -> Result<void> {
          rows.push_back(RawRow{row.Int(0), row.Text(1), row.Text(2), row.Text(3),
                                row.Blob(4).value_or(store::Bytes{}), row.Text(5), row.Int(6),
                                row.Int(7), row.Text(8), row.Int(9), row.Int(10)});
          return Ok();
        });
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return rows;
  }

  std::optional<RawRow> Row(std::string_view dedupe) {
    for (RawRow& r : Rows()) {
      if (r.dedupe == dedupe) return r;
    }
    return std::nullopt;
  }

  void Exec(std::string_view sql, store::Args args = {}) {
    auto r = st->Database().Exec(ctx, sql, args);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  Tally Count() {
    auto t = box->Counts(ctx);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t.value_or(Tally{});
  }

  std::vector<std::string> SentKeys() {
    std::scoped_lock lock(sentMu);
    std::vector<std::string> keys;
    for (const Item& it : sent) keys.push_back(it.Dedupe);
    return keys;
  }

  Context ctx = Context::Background();
  store::testing::TempDir dir;
  std::shared_ptr<store::testing::FakeSecrets> secrets =
      std::make_shared<store::testing::FakeSecrets>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  ScriptedSender sender;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Outbox> box;

  std::mutex sentMu;
  std::vector<Item> sent;
  std::vector<std::string> replies;
  int offline = 0;
};

}  // namespace velkora::outbox::testing
