// A process that kept and queued a theory answer dies while the platform
// holds the marking: the reopened store lists the answer as waiting, and once
// its lease has run out the outbox sends it and the marking is kept.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/mux.h"
#include "json/json.h"
#include "outbox/outbox.h"
#include "proxy/proxy_testing.h"
#include "support/crash_child.h"
#include "support/platform_theory.h"

namespace velkora::proxy {
namespace {

using namespace std::chrono_literals;
using testing::ProxyTest;

constexpr std::string_view kMark = "/api/v1/quenlo/theory/questions/301/mark";

TEST_F(ProxyTest, AnAnswerKeptBeforeACrashIsMarkedOnceItsLeaseRunsOut) {
  auto theory = testsupport::AddTheory(platform);
  const auto pair = signIn();
  auto gate = platform.Hold(std::string(kMark));
  const std::string file = dir.File("crash.db");

  testsupport::CrashChild child({PROXY_THEORY_CRASH_CHILD, file, dir.Path(), platform.Base(),
                                 pair.access, pair.refresh, std::string(kMark)});
  ASSERT_TRUE(child.Started()) << child.StartError();
  // The answer reaches the platform only after it was queued and kept.
  const bool held = gate->AwaitWaiting(1, 60s);
  const auto marks = platform.CallsOf(kMark);
  const testsupport::Ended ended = child.Kill();
  ASSERT_TRUE(held) << "the child's mark never reached the platform: " << ended.Describe();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].Bearer(), pair.access) << "sent without the sign-in";
  EXPECT_TRUE(ended.Killed(SIGKILL)) << ended.Describe();
  gate->Open();
  platform.Release(std::string(kMark));

  auto opened = store::Store::Open(file, std::make_shared<testsupport::FileSecrets>(dir.Path()));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& reopened = *opened;
  clock->Set(DefaultClock()->NowMs());
  reopened->SetClock(clock);
  outbox::Outbox box(*reopened, [this](const Context& c, std::string_view m, std::string_view p,
                                       std::string_view b) { return proxy.Send(c, m, p, b); });
  box.OnSent = [this](const outbox::Item& item, std::string_view reply) {
    if (item.Kind == "theory") ProxyPeer::theorySent(proxy, item, reply);
  };
  proxy.Store = reopened.get();
  proxy.Outbox = &box;
  online->Set(true);
  http::Mux routes;
  proxy.TheoryRoutes(routes);
  auto list = [&] {
    auto r = request("GET", "/_desktop/theory");
    http::Recorder rec;
    routes.ServeHTTP(rec, r);
    EXPECT_EQ(rec.Code(), 200) << rec.Body();
    auto doc = json::Parse(rec.Body());
    return doc ? *doc : json::Json();
  };

  auto before = list();
  ASSERT_EQ(before.size(), 1u) << before.dump();
  EXPECT_EQ(before[0]["state"], "waiting");
  EXPECT_EQ(before[0]["question_id"], 301);
  EXPECT_EQ(before[0]["result"], nullptr);

  // Still leased: the outbox leaves it alone.
  EXPECT_EQ(box.Flush(Context::Background()), 0);
  EXPECT_EQ(platform.Count(kMark), 1u);

  clock->Advance(180s);
  EXPECT_EQ(box.Flush(Context::Background()), 1);
  EXPECT_EQ(platform.Count(kMark), 2u);
  auto after = list();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["state"], "marked");
  EXPECT_EQ(after[0]["id"], before[0]["id"]);
  EXPECT_EQ(after[0]["result"]["feedback"], "Well argued.");
  EXPECT_EQ(box.Counts(Context::Background())->Waiting, 0);
}

}  // namespace
}  // namespace velkora::proxy
