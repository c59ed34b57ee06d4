// Checks of the feed against a real nginx: signature, edition, expiry over
// successive feeds, small-file fetching, the status and the check loop.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "text/timefmt.h"
#include "update/signature.h"
#include "update/state.h"
#include "update/test_support.h"

namespace velkora::update {
namespace {

using testing::Bench;
using testing::Sign;
using testsupport::ReadFile;

// Each test gets its own Bench and Manager, so the served files, the clock, the log and the state
// directory start afresh and no expiry remembered by one test reaches the next.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Manager is made by the Bench, so the Bench comes first. The directory is made here
    // because one test writes a state file before any check has run.
    b = std::make_unique<Bench>();
    m = b->NewManager();
    std::filesystem::create_directories(b->dir);
  }
  // An empty argument leaves the key out altogether, which is how the tests ask for a feed with no
  // expiry; it does not write an empty string.
  std::string feedExpiring(std::string_view expires) const {
    if (expires.empty()) return R"({"variant": "quenlo"})";
    return Sprintf(R"({"variant": "quenlo", "expires": %q})", expires);
  }
  // Serves the feed with a signature that matches it, then runs one check directly, without the
  // loop. Tests that need a wrong or absent signature call the Bench themselves.
  Result<void> check(std::string_view feed) {
    b->ServeFeed(feed);
    return m->Check(Context::Background());
  }
  std::string stateText() const { return ReadFile(b->dir + "/state.json"); }

  // Members are destroyed in reverse order, so the Manager goes before the Bench it came from.
  // Keep this order.
  std::unique_ptr<Bench> b;
  std::unique_ptr<Manager> m;
};

TEST_F(CheckTest, AGoodFeedPassesAndKeepsItsExpiryInUTCWithItsFraction) {
  b->clock->Set(1'700'000'000'000);  // 2023-11-14T22:13:20Z
  // 01:13:20.5 at +02:00 is 23:13:20.5Z on the day before, an hour ahead of the clock, so the feed
  // is still in date.
  ASSERT_TRUE(check(feedExpiring("2023-11-15T01:13:20.5+02:00")));
  // The whole text is compared, so a change in key order, indentation, the null for an empty list
  // or the missing final newline fails here.
  EXPECT_EQ(stateText(),
            "{\n  \"good\": \"\",\n  \"pending\": \"\",\n  \"trying\": \"\",\n  \"bad\": null,\n"
            "  \"feed_expires\": \"2023-11-14T23:13:20.5Z\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((b->dir + "/state.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(testsupport::Exists(b->dir + "/state.json.tmp"));
}

TEST_F(CheckTest, ExpiryOverSuccessiveFeeds) {
  b->clock->Set(1'700'000'000'000);
  ASSERT_TRUE(check(feedExpiring("2023-11-20T00:00:00Z")));
  EXPECT_EQ(readState(b->dir).FeedExpires, "2023-11-20T00:00:00Z");

  // Later: moves on.
  ASSERT_TRUE(check(feedExpiring("2023-11-21T00:00:00Z")));
  EXPECT_EQ(readState(b->dir).FeedExpires, "2023-11-21T00:00:00Z");

  // Earlier: refused, logged, nothing kept.
  auto earlier = check(feedExpiring("2023-11-20T12:00:00Z"));
  // The refused expiry is still five days ahead of the clock, so only the remembered one can turn
  // it away.
  ASSERT_FALSE(earlier);
  EXPECT_TRUE(earlier.error().Is(ErrFeedOlder));
  EXPECT_EQ(earlier.error().Text(),
            "update: the feed is older than one already seen: it expires 2023-11-20T12:00:00Z, "
            "and one that expires 2023-11-21T00:00:00Z was seen");
  EXPECT_EQ(b->sink->Count("update feed refused"), 1);
  // A refusal must leave the remembered expiry where it was; were it lowered, a second try with
  // the same old feed would pass.
  EXPECT_EQ(readState(b->dir).FeedExpires, "2023-11-21T00:00:00Z");

  // None, after one was seen.
  auto none = check(feedExpiring(""));
  // Leaving the expiry out must not be a way round the comparison, so once one has been seen a
  // feed without any counts as older.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrFeedOlder));
  EXPECT_EQ(none.error().Text(),
            "update: the feed is older than one already seen: it has no expiry, and one that "
            "expires 2023-11-21T00:00:00Z was seen");

  // The same instant written another way: passes and writes nothing.
  struct stat before {};
  ASSERT_EQ(::stat((b->dir + "/state.json").c_str(), &before), 0);
  // 01:00 at +01:00 is midnight UTC, the instant already stored. The text catches a rewrite in the
  // new spelling; the inode also catches a file replaced by one with the same text.
  const std::string text = stateText();
  ASSERT_TRUE(check(feedExpiring("2023-11-21T01:00:00.000+01:00")));
  struct stat after {};
  ASSERT_EQ(::stat((b->dir + "/state.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the state file was written again";
  EXPECT_EQ(stateText(), text);
}

// Expiries past 2262, where nanoseconds end, are held exactly.
TEST_F(CheckTest, AnExpiryInTheYear9999IsAcceptedAndKeptAsItCame) {
  b->clock->Set(1'700'000'000'000);
  ASSERT_TRUE(check(feedExpiring("9999-12-31T23:59:59Z")));
  EXPECT_EQ(readState(b->dir).FeedExpires, "9999-12-31T23:59:59Z");
  EXPECT_EQ(b->sink->Count("update feed refused"), 0);
  // The same feed again passes; one a nanosecond earlier is older.
  ASSERT_TRUE(check(feedExpiring("9999-12-31T23:59:59Z")));
  // 58.999999999 against 59 seconds: a comparison that dropped or rounded the fraction could miss
  // the difference.
  auto earlier = check(feedExpiring("9999-12-31T23:59:58.999999999Z"));
  ASSERT_FALSE(earlier);
  EXPECT_TRUE(earlier.error().Is(ErrFeedOlder));
  EXPECT_EQ(readState(b->dir).FeedExpires, "9999-12-31T23:59:59Z");
}

TEST_F(CheckTest, AFarExpiryClosesTheWindowForEveryOlderFeed) {
  b->clock->Set(1'700'000'000'000);
  ASSERT_TRUE(check(feedExpiring("2615-01-15T00:00:00.5Z")));
  EXPECT_EQ(readState(b->dir).FeedExpires, "2615-01-15T00:00:00.5Z");
  // Older signed feeds, before and after the end of nanoseconds in 2262,
  // are refused however the clock moves on.
  for (const char* older :
       {"2030-06-27T00:00:00Z", "2262-04-12T00:00:00Z", "2615-01-15T00:00:00.499999999Z"}) {
    // All three are ahead of the 2023 clock, so none is refused as expired. The last is one
    // nanosecond short of the remembered .5 second.
    SCOPED_TRACE(older);
    auto got = check(feedExpiring(older));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrFeedOlder));
    EXPECT_EQ(got.error().Text(),
              Sprintf("update: the feed is older than one already seen: it expires %s, and one "
                      "that expires 2615-01-15T00:00:00.5Z was seen",
                      older));
  }
  // The clock is now past the first of the older expiries, while the feed with the remembered
  // expiry goes on passing.
  b->clock->Set(2'000'000'000'000);  // 2033-05-18
  ASSERT_TRUE(check(feedExpiring("2615-01-15T00:00:00.5Z")));
  EXPECT_EQ(readState(b->dir).FeedExpires, "2615-01-15T00:00:00.5Z");
}

TEST_F(CheckTest, NoExpiryPassesWhileNoneWasEverSeen) {
  ASSERT_TRUE(check(feedExpiring("")));
  EXPECT_EQ(readState(b->dir).FeedExpires, "");
}

TEST_F(CheckTest, AFeedThatExpiredAMinuteAgoNamesBothTimes) {
  // Sixty seconds past the expiry in the feed. The message carries both times so that a wrong
  // clock can be told from an old feed.
  b->clock->Set(1'700'000'060'000);  // 2023-11-14T22:14:20Z
  auto got = check(feedExpiring("2023-11-14T22:13:20Z"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrFeedExpired));
  EXPECT_EQ(got.error().Text(),
            "update: the feed has expired (2023-11-14T22:13:20Z; this computer's clock says "
            "2023-11-14T22:14:20Z)");
  EXPECT_EQ(b->sink->Count("update feed refused"), 1);
  // A refused first feed leaves no state file at all, not even an empty one.
  EXPECT_FALSE(testsupport::Exists(b->dir + "/state.json"));
}

// The boundary belongs to the expired side: a feed is good only while the clock is strictly before
// its expiry.
TEST_F(CheckTest, AnExpiryAtTheClocksVeryInstantHasExpired) {
  b->clock->Set(1'700'000'000'000);
  auto got = check(feedExpiring("2023-11-14T22:13:20Z"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrFeedExpired));
}

TEST_F(CheckTest, AnUnparsableExpiry) {
  auto got = check(feedExpiring("next tuesday"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "update: the feed's expiry \"next tuesday\" is not a time");
}

TEST_F(CheckTest, AnUnreadableRememberedExpiryIsReplaced) {
  // A remembered text that is not a time counts as none. Were it an error instead, every later
  // feed would be refused until someone removed the file.
  ASSERT_TRUE(writeState(b->dir, State{.FeedExpires = "garbage"}));
  b->clock->Set(1'700'000'000'000);
  ASSERT_TRUE(check(feedExpiring("2023-11-20T00:00:00Z")));
  EXPECT_EQ(readState(b->dir).FeedExpires, "2023-11-20T00:00:00Z");
}

TEST_F(CheckTest, AFeedForTheOtherEdition) {
  auto got = check(R"({"variant": "drassin"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "feed is for drassin");
}

TEST_F(CheckTest, AChangedFeedByteFailsTheSignature) {
  const std::string feed = feedExpiring("");
  std::string changed = feed;
  // Index 3 is the first a of "variant", and flipping 0x20 makes it A. Keys match in any case, so
  // the changed feed still decodes to the same values and only the signature can refuse it.
  changed[3] ^= 0x20;
  b->ServeFeed(changed, Sign(feed));
  auto got = m->Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "update: signature does not match the update key");
}

TEST_F(CheckTest, AMissingFeedIsItsAddressAndStatusLine) {
  // Nothing is served yet, so the feed itself is the first thing missed. Once it is served without
  // its signature, the second address is named.
  auto got = m->Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), b->URL("quenlo/feed.json") + ": 404 Not Found");
  b->Serve("quenlo/feed.json", feedExpiring(""));
  got = m->Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), b->URL("quenlo/feed.json.sig") + ": 404 Not Found");
}

TEST_F(CheckTest, AFeedOverOneMebibyteIsCutSoItsSignatureFails) {
  // Valid JSON of 2 MiB, signed whole: only its first MiB is read.
  std::string feed = R"({"variant": "quenlo", "pad": ")" + std::string(2 << 20, 'x') + "\"}";
  b->ServeFeed(feed);
  auto got = m->Check(Context::Background());
  ASSERT_FALSE(got);
  // The cut text is not valid JSON either, so getting the signature error shows that the signature
  // is tested before the feed is decoded.
  EXPECT_TRUE(got.error().Is(ErrBadSignature));
}

TEST_F(CheckTest, AFeedThatDoesNotDecodeIsRefused) {
  // A word where a whole number is wanted fails the decoding, as does an array in place of the
  // outer object below.
  auto got = check(R"({"variant": "quenlo", "bundle": {"min_shell_api": "one"}})");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Text().empty());
  EXPECT_FALSE(check("[1, 2]"));
}

TEST_F(CheckTest, KeysMatchWithoutRegardToCase) {
  b->clock->Set(1'700'000'000'000);
  ASSERT_TRUE(check(R"({"VARIANT": "quenlo", "Expires": "2023-11-20T00:00:00Z", "extra": 1})"));
  EXPECT_EQ(readState(b->dir).FeedExpires, "2023-11-20T00:00:00Z");
}

// Runs the loop until `passes` waits have begun, then ends it.
void runPasses(Manager& m, int passes, std::vector<bool>* heeded = nullptr,
               std::function<void(int)> atWait = {}) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int n = 0;
  // The hook is called as each wait begins and is told whether that wait heeds a recheck. It runs
  // atWait before it cancels, so a callback can change the served feed or send a recheck while the
  // loop is still live.
  ManagerTestPeer::BeforeWait(m, [&, cancel = cancel](bool heeds) {
    if (heeded) heeded->push_back(heeds);
    ++n;
    if (atWait) atWait(n);
    if (n >= passes) cancel();
  });
  m.Run(ctx, std::chrono::hours(6));
  // The hook refers to locals of this function, so it must be taken off before they go.
  ManagerTestPeer::BeforeWait(m, {});
}

TEST_F(CheckTest, TheStatusNamesAFailedCheckUntilAGoodFeed) {
  b->ServeFeed(R"({"variant": "drassin"})");
  runPasses(*m, 1);
  auto s = m->Status();
  EXPECT_EQ(s.Error, "feed is for drassin");
  EXPECT_EQ(s.Bundle, "2026.11.21.1800");
  EXPECT_EQ(s.ShellVersion, "1.0.0");
  EXPECT_EQ(b->sink->Count("update check"), 1);
  EXPECT_EQ(s.JSONText(), R"({"bundle":"2026.11.21.1800","shell":"1.0.0","restart_ready":false,)"
                          R"("package_update":false,"error":"feed is for drassin"})");

  b->ServeFeed(feedExpiring(""));
  // A second run on the same Manager, so the error of the first is there to be cleared. The JSON
  // then leaves the error key out.
  runPasses(*m, 1);
  s = m->Status();
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.JSONText(), R"({"bundle":"2026.11.21.1800","shell":"1.0.0","restart_ready":false,)"
                          R"("package_update":false})");
}

TEST_F(CheckTest, ARecheckAfterAFailureChecksAgainAtOnce) {
  b->ServeFeed(R"({"variant": "drassin"})");
  std::vector<bool> heeded;
  // The interval is six hours: only the recheck can start the second pass.
  runPasses(*m, 2, &heeded, [&](int n) {
    if (n == 1) {
      b->ServeFeed(feedExpiring(""));
      m->Recheck();
    }
  });
  // The wait after the failed pass heeds a recheck; the wait after the good one does not.
  EXPECT_EQ(heeded, (std::vector<bool>{true, false}));
  EXPECT_EQ(m->Status().Error, "");
  auto fetched = b->Fetched();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "GET /quenlo/feed.json 200"), 2);
}

// A clock whose first reading throws, as a broken source of time might.
class ClockThatThrowsOnce final : public Clock {
 public:
  std::int64_t NowMs() const override {
    // The counter gives 0 on the first reading only, so the first pass throws and later ones get a
    // fixed time. It is mutable because NowMs is const.
    if (reads_++ == 0) throw std::runtime_error("the clock cannot be read");
    return 1'700'000'000'000;
  }
  Monotonic Steady() const override { return Monotonic(); }

 private:
  mutable std::atomic<int> reads_{0};
};

TEST_F(CheckTest, ACheckThatThrowsIsAFailedCheckAndTheLoopGoesOn) {
  m->Now = std::make_shared<ClockThatThrowsOnce>();
  b->ServeFeed(feedExpiring("2023-11-20T00:00:00Z"));
  std::vector<bool> heeded;
  std::string afterFirst;
  runPasses(*m, 2, &heeded, [&](int n) {
    if (n != 1) return;
    // Read inside the hook, because the second pass clears the error before runPasses returns.
    afterFirst = m->Status().Error;
    m->Recheck();
  });
  EXPECT_EQ(heeded, (std::vector<bool>{true, false}));
  EXPECT_EQ(afterFirst, "update check: stopped on an unexpected error: the clock cannot be read");
  EXPECT_EQ(b->sink->Count("a background task stopped on an unexpected error"), 1);
  EXPECT_EQ(m->Status().Error, "");
  EXPECT_EQ(readState(b->dir).FeedExpires, "2023-11-20T00:00:00Z");
}

TEST_F(CheckTest, ARecheckAfterASuccessIsNotHeard) {
  b->ServeFeed(feedExpiring(""));
  std::vector<bool> heeded;
  // The recheck is sent and the loop ended before it waits: a loop that heard
  // the recheck would take it and check a second time.
  runPasses(*m, 1, &heeded, [&](int) { m->Recheck(); });
  EXPECT_EQ(heeded, (std::vector<bool>{false}));
  auto fetched = b->Fetched();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "GET /quenlo/feed.json 200"), 1);
}

TEST_F(CheckTest, ARecheckSentBeforeAPassIsDropped) {
  b->ServeFeed(R"({"variant": "drassin"})");
  m->Recheck();
  std::vector<bool> heeded;
  runPasses(*m, 1, &heeded);
  // This wait would have heeded a recheck, so the single fetch below shows that the earlier one
  // was gone by then.
  EXPECT_EQ(heeded, (std::vector<bool>{true}));
  auto fetched = b->Fetched();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "GET /quenlo/feed.json 200"), 1);
}

TEST_F(CheckTest, ACancelledCheckIsNeitherKeptNorLogged) {
  b->ServeFeed(R"({"variant": "drassin"})");
  runPasses(*m, 1);
  ASSERT_EQ(m->Status().Error, "feed is for drassin");
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // The context is cancelled before the loop starts. The earlier error and the log count of one
  // must both stand unchanged.
  m->Run(ctx, std::chrono::hours(6));
  EXPECT_EQ(m->Status().Error, "feed is for drassin");
  EXPECT_EQ(b->sink->Count("update check"), 1);
}

}  // namespace
}  // namespace velkora::update
