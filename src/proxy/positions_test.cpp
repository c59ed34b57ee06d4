/*
 * Drives position reads and writes of video 12 through the whole proxy and checks the answer, the
 * kept row, the outbox and whether the line still counts as up. Tables cover how a position is
 * worked out, which of two wins and what becomes of a write for each kind of platform answer. The
 * fixture's outbox sends nothing to the platform, so a queued write stays visible; one test swaps
 * in a sending outbox to follow a position all the way. The last part pauses a write halfway to
 * test the locks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "outbox/outbox.h"
#include "proxy/positions.h"
#include "proxy/proxy_testing.h"
#include "support/platform_theory.h"
#include "text/timefmt.h"

namespace velkora::proxy {
namespace {

using namespace std::chrono_literals;
using testing::ProxyTest;
using testsupport::Reply;

// Writes and reads of the same video use differently shaped paths: the number stands before
// "position" in one and after "positions" in the other.
constexpr std::string_view kPut = "/api/v1/videos/12/position";
constexpr std::string_view kGet = "/api/v1/videos/positions/12";
// Spelled out here because the proxy's own constant is private to its source file; the two texts
// must stay the same to the byte.
constexpr std::string_view kNothing =
    R"({"position_seconds":0,"duration_seconds":0,"watched":false})";
const std::vector<std::pair<std::string, std::string>> kJSON = {
    {"Content-Type", "application/json"}};

class PositionTest : public ProxyTest {
 protected:
  std::unique_ptr<outbox::Outbox> box;
  const Context ctx = Context::Background();

  void SetUp() override {
    ProxyTest::SetUp();
    // The store takes its time from the test's clock, which lets a test fix the time given to a
    // write that has none.
    db->SetClock(clock);
    // Its send function answers 200 without reaching the platform, so calls seen there come from
    // the proxy's direct sending.
    box = std::make_unique<outbox::Outbox>(
        *db, [](const Context&, std::string_view, std::string_view, std::string_view) {
          return outbox::Reply{200, "{}"};
        });
    // The proxy holds a bare pointer and the fixture owns the outbox, so a test that swaps in its
    // own must put this one back.
    proxy.Outbox = box.get();
    signIn();
  }
  // The prefix matches the keys under which positions wait, whatever the video. A failed lookup is
  // reported and then counts as an empty queue.
  std::vector<outbox::Item> queued() {
    auto items = box->WaitingFor(ctx, "position:");
    EXPECT_TRUE(items);
    return items ? *items : std::vector<outbox::Item>{};
  }
  // Looks at video 12 alone. An empty string means nothing is kept, so it can be compared directly
  // with the expected body.
  std::string kept() {
    auto k = db->VideoPositionOf(ctx, 12);
    EXPECT_TRUE(k);
    return k && *k ? (*k)->Body : "";
  }
};

struct keepCase {
  std::string name;
  std::string before;  // a PUT first, "" for none
  std::string body;
  std::string want;
  bool beforeWaits = false;  // the first PUT, taken later, still waits in the outbox
};

TEST_F(PositionTest, KeepTable) {
  // Two times an hour apart: t1 is the later one, although its line comes first.
  const std::string t1 = R"("client_at":"2026-12-15T10:00:00Z")";
  const std::string t0 = R"("client_at":"2026-12-15T09:00:00Z")";
  // In "older client time" 200 s taken at 09:00 loses to 100 s taken at 10:00. In "watched sticks"
  // 990 of 1000 sets the flag, and going back to 10 s does not clear it. In "1e12 clamps" both
  // values land on 2147483647, so the position equals the duration and counts as watched.
  std::vector<keepCase> cases = {
      {"612.7 of 1200.5", "", R"({"position_seconds":612.7,"duration_seconds":1200.5,)" + t1 + "}",
       R"({"position_seconds":612,"duration_seconds":1201,"watched":false,"client_at":"2026-12-15T10:00:00Z"})"},
      {"15 s from the end", "", R"({"position_seconds":985,"duration_seconds":1000,)" + t1 + "}",
       R"({"position_seconds":985,"duration_seconds":1000,"watched":true,"client_at":"2026-12-15T10:00:00Z"})"},
      {"95 percent", "", R"({"position_seconds":3800,"duration_seconds":4000,)" + t1 + "}",
       R"({"position_seconds":3800,"duration_seconds":4000,"watched":true,"client_at":"2026-12-15T10:00:00Z"})"},
      {"past the end", "", R"({"position_seconds":700,"duration_seconds":600,)" + t1 + "}",
       R"({"position_seconds":600,"duration_seconds":600,"watched":true,"client_at":"2026-12-15T10:00:00Z"})"},
      {"older client time", R"({"position_seconds":100,"duration_seconds":1000,)" + t1 + "}",
       R"({"position_seconds":200,"duration_seconds":1000,)" + t0 + "}",
       R"({"position_seconds":100,"duration_seconds":1000,"watched":false,"client_at":"2026-12-15T10:00:00Z"})",
       true},
      {"watched sticks", R"({"position_seconds":990,"duration_seconds":1000,)" + t0 + "}",
       R"({"position_seconds":10,"duration_seconds":1000,)" + t1 + "}",
       R"({"position_seconds":10,"duration_seconds":1000,"watched":true,"client_at":"2026-12-15T10:00:00Z"})"},
      {"1e12 clamps", "", R"({"position_seconds":1e12,"duration_seconds":1e12,)" + t1 + "}",
       R"({"position_seconds":2147483647,"duration_seconds":2147483647,"watched":true,"client_at":"2026-12-15T10:00:00Z"})"},
  };
  // With the line down the answer is worked out by the proxy itself and each write ends in the
  // queue.
  online->Set(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row left from the case before would act as an earlier position, and its "watched" would
    // carry over.
    ASSERT_TRUE(db->Wipe(ctx));
    if (!c.before.empty()) {
      ASSERT_EQ(serve("PUT", kPut, c.before, kJSON).Code(), 200);
    }
    auto rec = serve("PUT", kPut, c.body, kJSON);
    EXPECT_EQ(rec.Code(), 200) << rec.Body();
    // The line break belongs to the answer; the kept body has none.
    EXPECT_EQ(rec.Body(), c.want + "\n");
    EXPECT_EQ(kept(), c.want);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    // The queue holds what the player sent, 612.7 and not 612, so the platform can do its own
    // rounding. Where the first write was taken later, it is the one still waiting.
    EXPECT_EQ(q[0].Body, writePositionIn(*readPositionIn(c.beforeWaits ? c.before : c.body)));
  }
}

TEST_F(PositionTest, BelowFiveSecondsKeepsNothing) {
  online->Set(false);
  auto rec = serve("PUT", kPut, R"({"position_seconds":3})", kJSON);
  // This answer comes by way of writePosition, as a read would, so no line break follows it.
  EXPECT_EQ(rec.Body(), R"({"position_seconds":0,"duration_seconds":0,"watched":false})");
  EXPECT_EQ(kept(), "");
  EXPECT_TRUE(queued().empty());
}

TEST_F(PositionTest, UnreadableBodyIs422) {
  online->Set(false);
  // Valid JSON, but not an object.
  EXPECT_EQ(serve("PUT", kPut, "[1]", kJSON).Code(), 422);
  EXPECT_EQ(serve("PUT", kPut, R"({"position_seconds":"x"})", kJSON).Code(), 422);
  // The object at the end would read on its own; the 5002 bytes are over the limit of 4096, and
  // that alone brings the 422.
  EXPECT_EQ(serve("PUT", kPut, std::string(5000, ' ') + "{}", kJSON).Code(), 422);
}

// Positions are ordered in nanoseconds, which end in 2262: a player's time
// past that (or before 1677) is refused, never wrapped round into another.
TEST_F(PositionTest, AClientTimeNanosecondsCannotHoldIs422) {
  online->Set(false);
  // The second is one nanosecond past the largest 64-bit count and the third one nanosecond before
  // the smallest; wrapped round, each would turn up at the opposite end.
  for (const char* at : {"9999-12-31T23:59:59Z", "2262-04-11T23:47:16.854775808Z",
                         "1677-09-21T00:12:43.145224191Z"}) {
    SCOPED_TRACE(at);
    const std::string body = std::string(R"({"position_seconds":100,"client_at":")") + at + R"("})";
    EXPECT_EQ(serve("PUT", kPut, body, kJSON).Code(), 422);
    EXPECT_EQ(kept(), "");
    EXPECT_TRUE(queued().empty());
  }
  // The last nanosecond they hold still reads.
  const std::string last =
      R"({"position_seconds":100,"client_at":"2262-04-11T23:47:16.854775807Z"})";
  EXPECT_EQ(serve("PUT", kPut, last, kJSON).Code(), 200);
}

TEST_F(PositionTest, MissingClientTimeIsNowInUTC) {
  online->Set(false);
  // In milliseconds: the last 250 become the ".25" of the time expected below.
  clock->Set(1'765'000'000'250);
  auto rec = serve("PUT", kPut, R"({"position_seconds":60})", kJSON);
  ASSERT_EQ(rec.Code(), 200);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  // The position went through a double, so 60 comes out as 60.0. The duration was not sent and is
  // left out.
  EXPECT_EQ(*q[0].Body, R"({"position_seconds":60.0,"client_at":"2025-12-06T05:46:40.25Z"})");
}

TEST_F(PositionTest, TwoOfflinePutsLeaveOneRowWithTheSecondBody) {
  online->Set(false);
  serve("PUT", kPut, R"({"position_seconds":60,"client_at":"2026-12-15T10:00:00Z"})", kJSON);
  serve("PUT", kPut, R"({"position_seconds":70.5,"client_at":"2026-12-15T10:00:01Z"})", kJSON);
  auto q = queued();
  // Both writes share one key, so the second is merged into the waiting row and adds none.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Body, R"({"position_seconds":70.5,"client_at":"2026-12-15T10:00:01Z"})");
  EXPECT_EQ(q[0].Kind, "position");
  EXPECT_EQ(q[0].Method, "PUT");
  // The queue keeps the page's own path, so the write can be sent later as if it had just been
  // made.
  EXPECT_EQ(q[0].Path, kPut);
  EXPECT_EQ(q[0].Dedupe, "position:12");
}

// Which of a waiting position and a newer write waits on. On a tie the newer
// write wins: it is also the one the computer keeps and shows, so what the
// platform is sent matches what the learner saw last.
TEST(LaterPosition, Table) {
  auto at = [](std::string_view seconds, std::string_view time) {
    return R"({"position_seconds":)" + std::string(seconds) + R"(,"client_at":")" +
           std::string(time) + R"("})";
  };
  const std::string at10 = at("100.0", "2026-12-15T00:00:10Z");
  const std::string at05 = at("50.0", "2026-12-15T00:00:05Z");
  struct Case {
    std::string name;
    std::string waiting, fresh;
    bool waitingStays;
  };
  // "a millisecond earlier" has times only 0.1 ms apart, but 10.002 falls in millisecond 10002 and
  // 10.0019 in 10001, so the waiting one stays. In the last case the unreadable position spoils
  // the whole body, and its later date counts for nothing.
  const std::vector<Case> cases = {
      {"later replaces", at05, at10, false},
      {"earlier does not", at10, at05, true},
      {"equal times: the newer write", at10, at("60.0", "2026-12-15T00:00:10Z"), false},
      {"same millisecond", at("70.0", "2026-12-15T00:00:10.0019Z"),
       at("60.0", "2026-12-15T00:00:10.0011Z"), false},
      {"a millisecond earlier", at("70.0", "2026-12-15T00:00:10.002Z"),
       at("60.0", "2026-12-15T00:00:10.0019Z"), true},
      {"waiting without a time", R"({"position_seconds":70.0})", at05, false},
      {"waiting does not read", "not json", at05, false},
      {"waiting is not a position",
       R"({"position_seconds":"x","client_at":"2026-12-16T00:00:00Z"})", at05, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The winner comes back byte for byte, not written anew.
    EXPECT_EQ(laterPosition(c.waiting, c.fresh), c.waitingStays ? c.waiting : c.fresh);
  }
}

// Offline, the player writes 100 s taken at 00:10 and then, arriving later,
// 50 s taken at 00:05: the platform is sent the 100 s one.
TEST_F(PositionTest, AnOlderPositionQueuedLaterDoesNotReplaceANewerOne) {
  // Gives the platform positions of its own, so the test can look at what arrived there and not
  // just at what was sent.
  auto theory = testsupport::AddTheory(platform);
  auto sending = sendingOutbox();
  // This outbox really sends, unlike the fixture's.
  proxy.Outbox = sending.get();
  online->Set(false);
  const std::string newer = R"({"position_seconds":100,"client_at":"2026-12-15T00:00:10Z"})";
  const std::string older = R"({"position_seconds":50,"client_at":"2026-12-15T00:00:05Z"})";
  EXPECT_EQ(serve("PUT", kPut, newer, kJSON).Code(), 200);
  auto rec = serve("PUT", kPut, older, kJSON);
  EXPECT_EQ(rec.Code(), 200);
  // The older write is accepted, but its answer shows the later position that is kept.
  EXPECT_NE(rec.Body().find(R"("position_seconds":100)"), std::string::npos) << rec.Body();

  online->Set(true);
  // One write goes out, as the two were merged while waiting.
  EXPECT_EQ(sending->Flush(ctx), 1);
  const auto calls = platform.CallsOf(kPut);
  ASSERT_EQ(calls.size(), 1u);
  // Compared after a round through the reader and writer, since the queued body says 100.0 where
  // the page wrote 100.
  EXPECT_EQ(calls[0].body, writePositionIn(*readPositionIn(newer)));
  const std::string onPlatform =
      theory->With([](testsupport::TheoryContent& t) { return t.positions.at(12).first; });
  EXPECT_NE(onPlatform.find(R"("position_seconds":100)"), std::string::npos) << onPlatform;
  // `sending` ends with this test while the proxy lives on in the fixture, and must not be left
  // pointing at it.
  proxy.Outbox = box.get();
}

// What the page is shown for a GET: what is kept before, what the platform
// answers (or how it cannot), what is shown and what is kept after.
struct readCase {
  std::string name;
  bool keptBefore;
  std::string line;  // "down", "unreachable" or "up"
  std::optional<Reply> reply;
  std::string wantShown;  // "kept", "reply", "nothing" or exactly this
  std::string wantKept;   // "kept", "reply" or "" for nothing
  int wantStatus = 200;
};

TEST_F(PositionTest, ReadChoiceTable) {
  // Dated 10:00, so the platform's answers at 09:00, 10:00 and 11:00 are earlier, equal and later.
  // Its 60 seconds against their 90 tell the two apart.
  const std::string kept10 =
      R"({"position_seconds":60,"duration_seconds":0,"watched":false,"client_at":"2026-12-15T10:00:00Z"})";
  auto at = [](std::string_view time) {
    return Reply::JSON(200, R"({"position_seconds":90,"duration_seconds":100,"watched":true,)"
                            R"("client_at":")" +
                                std::string(time) + R"("})");
  };
  // An answer with no time is shown when nothing is kept, but never stored. Against a kept
  // position an undated or unreadable one loses, even where its text names a later time, as 612.5
  // and 2^31 do. A 404 is shown in place of the kept position and leaves it alone.
  const std::vector<readCase> cases = {
      {"nothing kept, line down", false, "down", std::nullopt, "nothing", ""},
      {"nothing kept, the platform has a position", false, "up", at("2026-12-15T09:00:00Z"),
       "reply", "reply"},
      {"nothing kept, the platform's has no time", false, "up",
       Reply::JSON(200, R"({"position_seconds":9,"duration_seconds":0,"watched":false})"), "reply",
       ""},
      {"kept, line down", true, "down", std::nullopt, "kept", "kept"},
      {"kept, unreachable", true, "unreachable", std::nullopt, "kept", "kept"},
      {"kept is newer", true, "up", at("2026-12-15T09:00:00Z"), "kept", "kept"},
      {"the same time", true, "up", at("2026-12-15T10:00:00Z"), "reply", "reply"},
      {"the platform's is newer", true, "up", at("2026-12-15T11:00:00Z"), "reply", "reply"},
      {"the platform's has no time", true, "up",
       Reply::JSON(200, R"({"position_seconds":9,"duration_seconds":0,"watched":false})"), "kept",
       "kept"},
      {"612.5 is not whole seconds", true, "up",
       Reply::JSON(200, R"({"position_seconds":612.5,"client_at":"2026-12-15T11:00:00Z"})"), "kept",
       "kept"},
      {"2^31 has no 32-bit value", true, "up",
       Reply::JSON(200, R"({"position_seconds":2147483648,"client_at":"2026-12-15T11:00:00Z"})"),
       "kept", "kept"},
      {"not JSON", true, "up", Reply::Text(200, "text/plain", "soon"), "kept", "kept"},
      {"404 is passed on", true, "up", Reply::Problem(404, "No such video."),
       Reply::Problem(404, "No such video.").body, "kept", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Wipe(ctx));
    // A sign-in whose platform cannot be reached: its token goes only there.
    setBase(c.line == "unreachable" ? "http://127.0.0.1:1" : platform.Base());
    signIn();
    online->Set(c.line != "down");
    if (c.keptBefore) {
      // The row goes straight into the store, so its time in milliseconds must be worked out here
      // to agree with the one in the body.
      const std::int64_t ms =
          *text::ParseRFC3339("2026-12-15T10:00:00Z")->UnixNs() / text::kNsPerMs;
      ASSERT_TRUE(db->PutVideoPosition(ctx, {.VideoID = 12, .Body = kept10, .ClientAt = ms}));
    }
    // Scripts outlive a case; without this, a case that has no reply of its own could meet the one
    // before.
    platform.Unscript("GET", std::string(kGet));
    if (c.reply) {
      platform.Script(
          "GET", std::string(kGet), [r = *c.reply](const testsupport::Call&) { return r; }, true);
    }
    auto rec = serve("GET", kGet);
    EXPECT_EQ(rec.Code(), c.wantStatus);
    const std::string shown = c.wantShown == "kept"      ? kept10
                              : c.wantShown == "reply"   ? c.reply->body
                              : c.wantShown == "nothing" ? std::string(kNothing)
                                                         : c.wantShown;
    EXPECT_EQ(rec.Body(), shown);
    const std::string after = c.wantKept == "kept"    ? kept10
                              : c.wantKept == "reply" ? c.reply->body
                                                      : "";
    EXPECT_EQ(kept(), after);
    // An unreachable platform takes the line down. An unreadable body or a 404 does not, as the
    // platform did answer.
    EXPECT_EQ(online->Is(), c.line == "up");
  }
}

// A PUT of 612.7 s of 1200.5 s: how the platform answers (or how it cannot),
// what the page gets, what is queued and what is kept.
struct saveCase {
  std::string name;
  std::string line;            // "down", "unreachable" or "up"
  std::optional<Reply> reply;  // none with the line up: the platform's own row
  bool cancel;
  int wantStatus;        // 0: nothing is answered
  std::string wantBody;  // "own" or "reply"
  std::size_t wantQueued;
  std::string wantKept;  // "own" or "reply"
  bool wantLineUp;
};

TEST_F(PositionTest, SaveOutcomeTable) {
  // Answers writes for which a case scripts nothing, working out the position on the platform's
  // side.
  auto theory = testsupport::AddTheory(platform);
  const std::string sent =
      R"({"position_seconds":612.7,"duration_seconds":1200.5,"client_at":"2026-12-15T10:00:00Z"})";
  const std::string own =
      R"({"position_seconds":612,"duration_seconds":1201,"watched":false,"client_at":"2026-12-15T10:00:00Z"})";
  // The same values as `own` but with the members in another order, which is how the checks tell
  // the platform's answer from the proxy's.
  const std::string platformOwn =
      R"({"client_at":"2026-12-15T10:00:00Z","duration_seconds":1201,"position_seconds":612,"watched":false})";
  Reply cut = Reply::JSON(200, R"({"position_seconds":)");
  // The body is far shorter than the 200 bytes declared, so reading it fails although the status
  // has arrived.
  cut.declared = 200;
  // Two things are decided apart: whether the write waits and which position stays kept. A 404 or
  // 422 empties the first and leaves the proxy's own position in the second; a 200 that is not a
  // position does the same. Only a readable, dated 200 replaces what is kept.
  const std::vector<saveCase> cases = {
      {"line down", "down", std::nullopt, false, 200, "own", 1, "own", false},
      {"200", "up", std::nullopt, false, 200, "reply", 0, "reply", true},
      {"200 that is not a position", "up", Reply::JSON(200, R"({"position_seconds":612.5})"), false,
       200, "reply", 0, "own", true},
      {"200 cut short", "up", cut, false, 200, "own", 1, "own", true},
      {"404", "up", Reply::Problem(404, "No such video."), false, 404, "reply", 0, "own", true},
      {"422", "up", Reply::Problem(422, "No."), false, 422, "reply", 0, "own", true},
      {"500", "up", Reply::Status(500), false, 200, "own", 1, "own", true},
      {"unreachable", "unreachable", std::nullopt, false, 200, "own", 1, "own", false},
      {"cancelled", "up", std::nullopt, true, 0, "", 1, "own", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Wipe(ctx));
    // Wiping the store does not reach the platform, whose position from an earlier case would
    // otherwise still be there.
    theory->With([](testsupport::TheoryContent& t) { t.positions.clear(); });
    // A sign-in whose platform cannot be reached: its token goes only there.
    setBase(c.line == "unreachable" ? "http://127.0.0.1:1" : platform.Base());
    signIn();
    online->Set(c.line != "down");
    platform.Unscript("PUT", std::string(kPut));
    if (c.reply) {
      platform.Script(
          "PUT", std::string(kPut), [r = *c.reply](const testsupport::Call&) { return r; }, true);
    }
    std::shared_ptr<testsupport::Gate> gate;
    // Holds the write at the platform, so the cancel surely comes while it is under way.
    if (c.cancel) gate = platform.Hold(std::string(kPut));

    auto r = request("PUT", kPut, sent, kJSON);
    http::Recorder rec;
    if (c.cancel) {
      auto [cctx, cancel] = Context::Background().WithCancel();
      r.ctx = cctx;
      // The call blocks until the proxy gives up, so it needs a thread of its own while the test
      // cancels.
      std::thread page([&] { proxy.ServeHTTP(rec, r); });
      EXPECT_TRUE(gate->AwaitWaiting(1));
      cancel();
      // Joined before the gate opens: the proxy must return because of the cancel, not because an
      // answer came after all.
      page.join();
      gate->Open();
      platform.Release(std::string(kPut));
    } else {
      proxy.ServeHTTP(rec, r);
    }

    const std::string reply = c.reply ? c.reply->body : platformOwn;
    // Nothing is written for a page that has gone, yet the write is still queued and kept, as the
    // checks below demand.
    if (c.wantStatus == 0) {
      EXPECT_FALSE(rec.WroteHeader());
      EXPECT_EQ(rec.Body(), "");
    } else {
      EXPECT_EQ(rec.Code(), c.wantStatus);
      EXPECT_EQ(rec.Body(), c.wantBody == "own" ? own + "\n" : reply);
    }
    auto q = queued();
    ASSERT_EQ(q.size(), c.wantQueued);
    if (!q.empty()) {
      // The waiting body is the same text the platform was sent, so a later try repeats the write
      // exactly.
      EXPECT_EQ(q[0].Body, sent);
    }
    EXPECT_EQ(kept(), c.wantKept == "own" ? own : reply);
    EXPECT_EQ(online->Is(), c.wantLineUp);
    // The log covers all cases so far, hence the last call. Cases that are down or unreachable
    // send nothing here, and the cancelled one is left out.
    if (c.line == "up" && !c.cancel) {
      auto calls = platform.CallsOf(kPut);
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().body, sent);
    }
  }
}

// Holds the first keepPosition between its read and its write until let go.
class pausedKeep {
 public:
  explicit pausedKeep(Proxy& p) {
    ProxyPeer::setPositionKeepHook(p, [this] {
      // Later calls pass straight through; were the second write to stop here too, the test could
      // not tell a held lock from a held hook.
      if (calls_++ != 0) return;
      std::unique_lock lock(mu_);
      paused_ = true;
      cv_.notify_all();
      // The condition is checked before waiting, so a Go that comes early is not missed.
      cv_.wait(lock, [this] { return go_; });
    });
  }
  bool AwaitPaused() {
    std::unique_lock lock(mu_);
    // Bounded, so a hook that is never reached fails the test and does not hang it.
    return cv_.wait_for(lock, 30s, [this] { return paused_; });
  }
  void Go() {
    {
      std::scoped_lock lock(mu_);
      // Changed under the mutex, or the waiting thread could check the flag, miss the notice and
      // sleep on.
      go_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false, go_ = false;
  // Atomic because writes of videos with different locks may run the hook at the same time, and it
  // is counted before the mutex is taken.
  std::atomic<int> calls_{0};
};

TEST_F(PositionTest, WatchedSurvivesTwoPutsOfOneVideoAtOnce) {
  online->Set(false);
  pausedKeep keep(proxy);
  // 990 of 1000 leaves 10 seconds, so this write sets "watched", but only once it is let go, as
  // the flag is worked out after the hook.
  std::thread first([&] {
    serve("PUT", kPut,
          R"({"position_seconds":990,"duration_seconds":1000,"client_at":"2026-12-15T10:00:00Z"})",
          kJSON);
  });
  ASSERT_TRUE(keep.AwaitPaused());
  // A later position from the start of the video, while the first is paused.
  auto second = std::async(std::launch::async, [&] {
    return serve(
        "PUT", kPut,
        R"({"position_seconds":10,"duration_seconds":1000,"client_at":"2026-12-15T10:00:05Z"})",
        kJSON);
  });
  // A second PUT that does not wait for the first finishes in this window and
  // keeps "watched" as false; the window bounds nothing that is checked.
  second.wait_for(300ms);
  keep.Go();
  first.join();
  auto rec = second.get();
  // The position is the second write's and "watched" is the first's: the second must have read the
  // row after the first wrote it.
  const std::string want =
      R"({"position_seconds":10,"duration_seconds":1000,"watched":true,"client_at":"2026-12-15T10:00:05Z"})";
  EXPECT_EQ(rec.Body(), want + "\n");
  EXPECT_EQ(kept(), want);
}

TEST_F(PositionTest, AnotherVideoIsNotHeldBackByAPausedOne) {
  online->Set(false);
  pausedKeep keep(proxy);
  std::thread first([&] {
    serve("PUT", kPut, R"({"position_seconds":60,"client_at":"2026-12-15T10:00:00Z"})", kJSON);
  });
  ASSERT_TRUE(keep.AwaitPaused());
  // Video 13 takes another lock than video 12.
  auto other = serve("PUT", "/api/v1/videos/13/position",
                     R"({"position_seconds":60,"client_at":"2026-12-15T10:00:00Z"})", kJSON);
  // Served on the test's own thread while video 12 is still paused; a shared lock would leave the
  // test waiting here.
  EXPECT_EQ(other.Code(), 200);
  keep.Go();
  first.join();
}

TEST_F(PositionTest, ARefusalIsPassedOnAndNotQueued) {
  online->Set(true);
  platform.Script(
      "PUT", std::string(kPut), [](const testsupport::Call&) { return Reply::Problem(422, "No."); },
      true);
  auto rec = serve("PUT", kPut, R"({"position_seconds":60})", kJSON);
  EXPECT_EQ(rec.Code(), 422);
  // A refusal is final, so sending it again later would be of no use.
  EXPECT_TRUE(queued().empty());
  // The position was kept before the platform was asked, and its refusal does not take that back.
  EXPECT_NE(kept(), "");
}

TEST_F(PositionTest, A500IsQueued) {
  online->Set(true);
  platform.Script(
      "PUT", std::string(kPut), [](const testsupport::Call&) { return Reply::Status(500); }, true);
  auto rec = serve("PUT", kPut, R"({"position_seconds":60})", kJSON);
  // The page is told its position was taken, with the proxy's own answer, and does not see the
  // platform's 500.
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(queued().size(), 1u);
}

}  // namespace
}  // namespace velkora::proxy
