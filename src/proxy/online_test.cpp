/*
 * Checks the line state alone on a fake clock, then how the proxy reads and moves it against a
 * scripted platform. The first tests step the clock by hand, so starts and recoveries compare
 * exactly. ReachTest works on the proxy, platform and online members it gets from ProxyTest.
 */
#include "proxy/online.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "proxy/proxy_testing.h"

namespace velkora::proxy {
namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::Reply;

TEST(Online, TellsWatchersOfChangesOnly) {
  auto clock = std::make_shared<FakeClock>();
  Online line(clock);
  std::vector<std::string> heard;
  line.Watch([&](bool up) { heard.push_back(std::string("a:") + (up ? "up" : "down")); });
  line.Watch([&](bool up) { heard.push_back(std::string("b:") + (up ? "up" : "down")); });
  EXPECT_TRUE(line.Is());
  line.Set(true);
  EXPECT_TRUE(heard.empty());
  line.Set(false);
  line.Set(false);
  line.Set(true);
  // Of the three calls above only two change the state: the repeated down adds nothing, and each
  // change reaches a before b.
  EXPECT_EQ(heard, (std::vector<std::string>{"a:down", "b:down", "a:up", "b:up"}));
}

TEST(Online, AWatcherMayCallBack) {
  Online line(std::make_shared<FakeClock>());
  std::vector<bool> seen;
  // The outer Set(false) calls this, which sees false and calls Set(true); that nested call runs
  // this same watcher again, which sees true. Both entries are in seen before the outer call
  // returns.
  line.Watch([&](bool up) {
    seen.push_back(line.Is());
    if (!up) line.Set(true);  // would deadlock if the lock were held
  });
  line.Set(false);
  EXPECT_TRUE(line.Is());
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST(Online, AFailureCountsOnlyForRequestsBegunSinceTheLineCameBack) {
  auto clock = std::make_shared<FakeClock>();
  Online line(clock);
  int downs = 0;
  line.Watch([&](bool up) { downs += up ? 0 : 1; });

  // Before the line ever came back, any failure takes it down.
  const auto early = line.Now();
  clock->Advance(1s);
  // The start lies one second back, yet it counts, because since_ has no value until the first
  // recovery.
  line.Failed(early);
  EXPECT_FALSE(line.Is());
  line.Failed(early);  // already down: nobody is told again
  EXPECT_EQ(downs, 1);

  const auto beforeUp = line.Now();
  clock->Advance(1s);
  line.Set(true);  // since = now
  // With the clock's first reading as 0 s, beforeUp is 1 s and since_ is 2 s, so the failure is
  // dropped as 1 < 2.
  line.Failed(beforeUp);
  EXPECT_TRUE(line.Is()) << "a request begun before the line came back says nothing of it";
  // Start and since_ are both 2 s here; the comparison is strict, so an equal start takes the line
  // down.
  line.Failed(line.Now());
  EXPECT_FALSE(line.Is()) << "a request begun as it came back counts";
  EXPECT_EQ(downs, 2);

  clock->Advance(1s);
  line.Set(true);
  clock->Advance(1s);
  line.Failed(line.Now());
  EXPECT_FALSE(line.Is());
}

using testing::ProxyTest;

class ReachTest : public ProxyTest {};

TEST_F(ReachTest, ReachableOnlyForAJSONAnswerOfTheSite) {
  struct Case {
    std::string name;
    Reply reply;
    bool reachable;
  };
  // Both the 200 and a JSON content type are needed: the HTML page fails on its type, the 503 on
  // its status although its body is JSON.
  const Case cases[] = {
      {"json 200", Reply::JSON(200, R"({"name":"x"})"), true},
      {"json with charset", Reply::Text(200, "application/json; charset=utf-8", "{}"), true},
      {"html 200", Reply::Text(200, "text/html", "<p>captive portal</p>"), false},
      {"204", Reply::Status(204), false},
      {"json 503", Reply::JSON(503, "{}"), false},
  };
  // Every reply comes at once: the probe's own wait decides none of them, and
  // a short one would only make a slow machine's loopback look unreachable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.Script(
        "GET", "/api/v1/site", [&](const Call&) { return c.reply; }, true);
    EXPECT_EQ(proxy.Reachable(Context::Background()), c.reachable);
  }
  const auto calls = platform.CallsOf("/api/v1/site");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].header.Get("Authorization"), "");
}

TEST_F(ReachTest, AStalledSiteIsNotReachable) {
  signIn();
  auto gate = platform.Hold("/api/v1/site");
  ProxyPeer::setReachWait(proxy, 300ms);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(proxy.Reachable(Context::Background()));
  // It waited the whole time for an answer, which neither a refusal nor a
  // quick wrong answer does. Whether the request reached the platform before
  // the time ran out is up to a loaded machine: the stall is the same.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  gate->Open();
}

TEST_F(ReachTest, NotReachableWithoutABaseOrAPlatform) {
  // The base goes first and is then put back, so the middle check proves the platform was
  // answering and the last failure comes from Stop.
  setBase("");
  EXPECT_FALSE(proxy.Reachable(Context::Background()));
  setBase(platform.Base());
  EXPECT_TRUE(proxy.Reachable(Context::Background()));
  platform.Stop();
  EXPECT_FALSE(proxy.Reachable(Context::Background()));
}

TEST_F(ReachTest, ProbeChecksOnlyWhileTheLineIsDown) {
  int ticks = 0;
  bool downOnTick3 = false;
  // Stands in for the wait between checks: true lets Probe go on, false ends it. Five ticks pass
  // and the sixth call stops the loop without any real interval.
  ProxyPeer::setProbeWait(proxy, [&](const Context&, std::chrono::milliseconds interval) {
    EXPECT_EQ(interval, 10s);
    ++ticks;
    if (ticks == 3) {
      online->Set(false);
      downOnTick3 = true;
    }
    return ticks <= 5;
  });
  proxy.Probe(Context::Background(), 10s);
  EXPECT_TRUE(downOnTick3);
  // Ticks 1 and 2 found the line up and asked nothing; tick 3 brought it back.
  EXPECT_EQ(platform.Count("/api/v1/site"), 1u);
  EXPECT_TRUE(online->Is());
}

TEST_F(ReachTest, ProbeLeavesTheLineDownWhileThePlatformIsAway) {
  online->Set(false);
  platform.Stop();
  int ticks = 0;
  ProxyPeer::setProbeWait(proxy,
                          [&](const Context&, std::chrono::milliseconds) { return ++ticks <= 2; });
  proxy.Probe(Context::Background(), 10s);
  EXPECT_FALSE(online->Is());
}

TEST_F(ReachTest, ProbeEndsWithItsContextBeforeItsFirstTick) {
  online->Set(false);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before Probe starts, so a wait that missed it would hang here for an hour.
  cancel();
  proxy.Probe(ctx, 1h);  // the real wait: returns at once for an ended context
  EXPECT_EQ(platform.Count("/api/v1/site"), 0u);
  EXPECT_FALSE(online->Is());
}

TEST_F(ReachTest, LostLineIgnoresAnEndedRequest) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // An ended context means the request was given up, which is no sign about the platform; the same
  // call with a live context takes the line down.
  ProxyPeer::lostLine(proxy, ctx);
  EXPECT_TRUE(online->Is());
  ProxyPeer::lostLine(proxy, Context::Background());
  EXPECT_FALSE(online->Is());
}

TEST_F(ReachTest, SendGivesAnyAnswerAndMarksTheLineUp) {
  const auto pair = signIn();
  // Taken down by hand so that only the answer to Send can explain the line being up at the end; a
  // 422 is enough.
  online->Set(false);
  platform.Script("POST", "/api/v1/quenlo/sessions/5/answers", [](const Call&) {
    return Reply::JSON(422, R"({"detail":"That question is not in this session."})");
  });
  auto r = proxy.Send(Context::Background(), "POST", "/api/v1/quenlo/sessions/5/answers?x=1",
                      R"({"answers":[]})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 422);
  EXPECT_EQ(r->Body, R"({"detail":"That question is not in this session."})");
  EXPECT_TRUE(online->Is());
  const auto calls = platform.CallsOf("/api/v1/quenlo/sessions/5/answers");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Bearer(), pair.access);
  EXPECT_EQ(calls[0].query, "x=1");
  EXPECT_EQ(calls[0].body, R"({"answers":[]})");
  EXPECT_EQ(calls[0].header.Get("Content-Type"), "application/json");
  // Send keeps nothing.
  EXPECT_EQ(kept("/api/v1/quenlo/sessions/5/answers?x=1"), std::nullopt);
}

TEST_F(ReachTest, SendOfAnUnreachablePlatformIsAnError) {
  signIn();
  platform.Stop();
  auto r = proxy.Send(Context::Background(), "POST", "/api/v1/x", "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(http::ErrUnreachable)) << r.error().Text();
}

TEST_F(ReachTest, SendOfARequestThatCannotBeMadeIsRefusedNotRetried) {
  struct Case {
    std::string method, path;
  };
  // A space in the method, a broken percent escape and a path without its leading slash.
  for (const Case& c :
       {Case{"PO ST", "/api/v1/x"}, Case{"POST", "/api/v1/%zz"}, Case{"POST", "no-slash"}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = proxy.Send(Context::Background(), c.method, c.path, "{}");
    // The refusal comes back as a normal 400 answer with a JSON detail, unlike the error for an
    // unreachable platform, and nothing is sent.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status, 400);
    auto doc = json::Parse(r->Body);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["status"], 400);
    EXPECT_FALSE((*doc)["detail"].get<std::string>().empty());
  }
  EXPECT_TRUE(platform.Calls().empty());
}

}  // namespace
}  // namespace velkora::proxy
