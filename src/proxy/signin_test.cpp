// One learner at a time: an answer that the platform holds across a sign-out
// and the next learner's sign-in brings nothing of the first learner back
// into the store, and no write of one learner goes under the other's token.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/tokens_testing.h"
#include "http/handler.h"
#include "keychain/fake_backend.h"
#include "outbox/outbox.h"
#include "proxy/downloads_testing.h"
#include "proxy/proxy_testing.h"
#include "store/records.h"
#include "support/file_keychain.h"
#include "support/platform_theory.h"
#include "support/small_disk.h"

namespace velkora::proxy {
namespace {

using testing::NextRun;
using testing::ProxyTest;
using testsupport::Call;
using testsupport::Gate;
using testsupport::Platform;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kJSON = {
    {"Content-Type", "application/json"}};

// The keychain's service name of the proxy tests.
constexpr std::string_view kProxyService = "velkora-proxy-test";

// A's and B's own sessions on the platform, and A's words in A's answers.
constexpr std::int64_t kSessionA = 900;
constexpr std::int64_t kSessionB = 901;
constexpr std::string_view kWordsOfA = "the friction essay of learner A";

std::string answersPath(std::int64_t session) {
  return "/api/v1/quenlo/sessions/" + std::to_string(session) + "/answers";
}

const std::string kAnswersOfA =
    R"({"answers":[{"question_id":101,"answer":"B"},{"question_id":103,"answer":"9.8"},)"
    R"({"question_id":104,"answer":")" +
    std::string(kWordsOfA) + R"("}]})";

class OneLearnerTest : public ProxyTest {
 protected:
  std::shared_ptr<testsupport::Theory> theory;
  std::unique_ptr<outbox::Outbox> box;
  Platform::Pair a;
  std::vector<std::thread> running;
  const Context bg = Context::Background();

  void SetUp() override {
    ProxyTest::SetUp();
    theory = testsupport::AddTheory(platform);
    theory->With([](testsupport::TheoryContent& t) {
      t.positions[12] = {R"({"position_seconds":300,"duration_seconds":1000,"watched":false,)"
                         R"("client_at":"2026-12-15T10:00:00Z"})",
                         1'765'792'800'000'000'000};
      return 0;
    });
    testing::AddSessions(platform, {kSessionA, kSessionB});
    box = sendingOutbox();
    proxy.Outbox = box.get();
    a = signIn();
  }
  void TearDown() override {
    platform.SendNewTokens(false);
    for (auto& t : running) t.join();
    ProxyTest::TearDown();
  }

  // A's request on a thread of its own, as the web view sends it.
  void inBackground(std::string method, std::string target, std::string body = "") {
    running.emplace_back([this, method, target, body] {
      auto r = request(method, target, body, kJSON);
      http::Recorder rec;
      proxy.ServeHTTP(rec, r);
    });
  }
  void joinAll() {
    for (auto& t : running) t.join();
    running.clear();
  }
  // Until the download under way has ended: it holds the downloads' turn
  // from its start to its end.
  void awaitDownload() { ProxyPeer::awaitDownloadTurn(proxy); }

  // The sign-out as the page asks for it. `pageGone`: the page went away as
  // it asked, so that the sign-out's own pass gives up at once on a pass
  // under way instead of after its whole bound, and wipes while it runs.
  // `code`: the answer it must get (200 tells that what the person kept
  // could not be forgotten yet).
  void signOut(bool pageGone, int code = 204) {
    auto r = request("POST", "/api/v1/auth/logout", "", kJSON);
    if (pageGone) {
      auto [gone, cancel] = bg.WithCancel();
      cancel();
      r.ctx = gone;
    }
    http::Recorder rec;
    proxy.ServeHTTP(rec, r);
    EXPECT_EQ(rec.Code(), code) << rec.Body();
    if (code == 200) {
      EXPECT_NE(rec.Body().find(kSignedOutClosedText), std::string::npos) << rec.Body();
    }
    EXPECT_FALSE(tokens->SignedIn());
  }

  // Every kept row, read from the database itself: "table: count" for each
  // table that holds any, the settings of the person among them.
  std::vector<std::string> keptRows() {
    std::vector<std::string> tables;
    auto listed = db->Database().Query(
        bg, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {},
        [&](const store::Row& row) -> Result<void> {
          tables.push_back(row.Text(0));
          return Ok();
        });
    EXPECT_TRUE(listed);
    std::vector<std::string> out;
    for (const std::string& t : tables) {
      const std::string where = t == "settings" ? " WHERE k LIKE 'person.%'" : "";
      auto n = store::QueryInt(db->Database(), bg, "SELECT count(*) FROM " + t + where);
      EXPECT_TRUE(n) << t;
      if (n && n->value_or(0) > 0) out.push_back(t + ": " + std::to_string(**n));
    }
    return out;
  }
};

class OneLearnerRoads;

// One road of the platform's answers: how A's request is sent, the path whose
// answer the platform holds, and how the road is waited for once released
// (absent: A's request threads are joined).
struct Road {
  std::string name;
  std::string held;
  std::function<void(OneLearnerRoads&)> start;
  std::function<void(OneLearnerRoads&)> finish = nullptr;
  bool pageGone = false;   // the sign-out gives up on an outbox pass under way
  bool newTokens = false;  // the platform's answers hand over X-New-Token
  bool expired = false;    // A's answer meets a 401 first
};

class OneLearnerRoads : public OneLearnerTest, public ::testing::WithParamInterface<Road> {
 public:
  // Made public for the road table's functions.
  using OneLearnerTest::awaitDownload;
  using OneLearnerTest::box;
  using OneLearnerTest::db;
  using OneLearnerTest::inBackground;
  using OneLearnerTest::online;
  using OneLearnerTest::platform;
  using OneLearnerTest::proxy;
  using OneLearnerTest::running;
  using OneLearnerTest::serve;
};

// A picture of a reading, served by the platform's own host.
constexpr std::string_view kPicture = "/media/readings/40/diagram.png";

void answerOnline(OneLearnerRoads& t) {
  t.inBackground("POST", answersPath(kSessionA), kAnswersOfA);
}

std::vector<Road> roads() {
  std::vector<Road> out;
  out.push_back(
      {.name = "AnswersPostedOnline", .held = answersPath(kSessionA), .start = answerOnline});
  out.push_back({.name = "TheOutboxsAnswerPass",
                 .held = answersPath(kSessionA),
                 .start =
                     [](OneLearnerRoads& t) {
                       t.online->Set(false);
                       (void)t.serve("POST", answersPath(kSessionA), kAnswersOfA, kJSON);
                       t.online->Set(true);
                       t.running.emplace_back([&t] { (void)t.box->Flush(Context::Background()); });
                     },
                 .pageGone = true});
  out.push_back({.name = "AnOnlineSessionPageRead",
                 .held = "/api/v1/quenlo/sessions/900",
                 .start = [](OneLearnerRoads& base) {
                   base.inBackground("GET", "/api/v1/quenlo/sessions/900");
                 }});
  out.push_back({.name = "AViewingPositionRead",
                 .held = "/api/v1/videos/positions/12",
                 .start = [](OneLearnerRoads& base) {
                   base.inBackground("GET", "/api/v1/videos/positions/12");
                 }});
  out.push_back({.name = "AViewingPositionWritten",
                 .held = "/api/v1/videos/12/position",
                 .start = [](OneLearnerRoads& base) {
                   base.inBackground("PUT", "/api/v1/videos/12/position",
                                     R"({"position_seconds":640,"duration_seconds":1000,)"
                                     R"("client_at":"2026-12-16T10:00:00Z"})");
                 }});
  out.push_back({.name = "APackDownload",
                 .held = "/api/v1/quenlo/packs/12/download",
                 .start = [](OneLearnerRoads& t) { (void)t.proxy.StartDownload("pack", 12, 0); },
                 .finish = [](OneLearnerRoads& t) { t.awaitDownload(); }});
  out.push_back({.name = "APackDownloadsPictureLoop",
                 .held = "/api/v1/qbank/images/q/101.png",
                 .start = [](OneLearnerRoads& t) { (void)t.proxy.StartDownload("pack", 12, 0); },
                 .finish = [](OneLearnerRoads& t) { t.awaitDownload(); }});
  out.push_back({.name = "APictureOfTheAppsMediaRoute",
                 .held = std::string(kPicture),
                 .start = [](OneLearnerRoads& t) {
                   t.proxy.Local =
                       http::MakeHandler([&t](http::ResponseWriter& w, http::Request& r) {
                         DownloadsPeer::serveMedia(t.proxy, w, r);
                       });
                   // Where the picture of A's reading comes from, kept as the
                   // reading passed.
                   const std::string address = t.platform.Base() + std::string(kPicture);
                   const std::string id = mediaID("diagram", address);
                   ASSERT_TRUE(t.db->PutCache(
                       Context::Background(), "mediaurl:" + id,
                       store::Cached{.Status = 0,
                                     .ContentType = "text/plain",
                                     .ETag = "",
                                     .Body = store::Bytes(address.begin(), address.end()),
                                     .At = 0}));
                   t.inBackground("GET", "/_desktop/media/" + id);
                 }});
  out.push_back({.name = "ATheoryDownload",
                 .held = "/api/v1/quenlo/theory/3/download",
                 .start = [](OneLearnerRoads& t) { (void)t.proxy.StartDownload("theory", 3, 3); },
                 .finish = [](OneLearnerRoads& t) { t.awaitDownload(); }});
  out.push_back(
      {.name = "ASessionReadAnsweredWithANewToken",
       .held = "/api/v1/quenlo/sessions/900",
       .start =
           [](OneLearnerRoads& base) { base.inBackground("GET", "/api/v1/quenlo/sessions/900"); },
       .newTokens = true});
  out.push_back({.name = "A401WhoseHeldRenewalIsReleasedAfterBSignedIn",
                 .held = "/api/v1/auth/refresh",
                 .start = answerOnline,
                 .expired = true});
  out.push_back({.name = "ADirectTheoryMarkWithANewToken",
                 .held = "/api/v1/quenlo/theory/questions/301/mark",
                 .start =
                     [](OneLearnerRoads& base) {
                       base.inBackground("POST", "/api/v1/quenlo/theory/questions/301/mark",
                                         R"({"answer":")" + std::string(kWordsOfA) + R"("})");
                     },
                 .newTokens = true});
  return out;
}

TEST_P(OneLearnerRoads, NothingOfAComesBackAndNothingCrossesAccounts) {
  const Road& road = GetParam();
  platform.SendNewTokens(road.newTokens);
  std::atomic<bool> refuseOnce{road.expired};
  if (road.expired) {
    // A's token meets one 401, as an expired one would; it still ends A's
    // sign-in on the platform at the sign-out, which then needs no renewal.
    platform.Script("POST", answersPath(kSessionA), [&](const Call& c) {
      if (refuseOnce.exchange(false)) {
        return testsupport::Reply::Problem(401, "The access token is missing or has expired.");
      }
      return platform.Builtin(c).value_or(testsupport::Reply::Status(404));
    });
  }
  auto gate = platform.HoldAnswer(road.held);
  road.start(*this);
  ASSERT_TRUE(gate->AwaitWaiting(1)) << "the platform never held A's answer";

  signOut(road.pageGone);
  const Platform::Pair b = signIn();
  ASSERT_NE(b.account, a.account);
  platform.Release(road.held);
  if (road.finish) {
    road.finish(*this);
  } else {
    joinAll();
  }
  // A renewal that came back after A's sign-in ended, and the ending of the
  // pair it brought, have run their course.
  auth::TokensPeer::AwaitRenewalEnd(*tokens);
  ProxyPeer::awaitBackground(proxy);
  platform.SendNewTokens(false);

  EXPECT_EQ(keptRows(), std::vector<std::string>{}) << "A's things came back after A's wipe";
  EXPECT_TRUE(proxy.DownloadJobs().empty()) << "A's downloads are listed to B";
  EXPECT_EQ(tokens->RefreshToken(), b.refresh);
  EXPECT_EQ(platform.AccountOf(tokens->Access()), b.account) << "a token of A's was taken for B";

  // B's own answer goes under B's token, and nothing of A's goes with it.
  auto rec = serve("POST", answersPath(kSessionB),
                   R"({"answers":[{"question_id":102,"answer":"true"}]})", kJSON);
  EXPECT_EQ(rec.Code(), 200) << rec.Body();
  const auto mine = platform.CallsOf(answersPath(kSessionB));
  ASSERT_FALSE(mine.empty());
  for (const Call& c : mine) EXPECT_EQ(platform.AccountOf(c.Bearer()), b.account);
  for (const Call& c : platform.Calls()) {
    if (platform.AccountOf(c.Bearer()) != b.account) continue;
    EXPECT_NE(c.path, answersPath(kSessionA)) << "A's answer went under B's token";
    EXPECT_EQ(c.body.find(kWordsOfA), std::string::npos) << c.method << " " << c.path;
    EXPECT_EQ(c.path.find("/900"), std::string::npos) << c.method << " " << c.path;
  }
  auto givenA = db->GivenIn(bg, kSessionA);
  ASSERT_TRUE(givenA);
  EXPECT_TRUE(givenA->empty());
}

// The outbox's rows carry the generation they were read under: a pass that
// read A's rows before A's wipe sends none of them after it (not under B's
// token, nor under none), and its after-send steps write nothing into the
// emptied store.
TEST_F(OneLearnerTest, APassOfAWipedGenerationSendsAndKeepsNothing) {
  const std::uint64_t ofA = db->Generation();
  const std::string reply = R"([{"question_id":101,"correct":true,"reveal":{"x":1}},)"
                            R"({"question_id":104,"correct":null,"reveal":null}])";
  outbox::Item answers;
  answers.Kind = "answers";
  answers.Method = "POST";
  answers.Path = answersPath(kSessionA);
  answers.Body = kAnswersOfA;
  answers.Dedupe = "answers:1";
  outbox::Item theoryAnswer;
  theoryAnswer.Kind = "theory";
  theoryAnswer.Method = "POST";
  theoryAnswer.Path = "/api/v1/quenlo/theory/questions/301/mark";
  theoryAnswer.Body = R"({"answer":")" + std::string(kWordsOfA) + R"("})";
  theoryAnswer.Dedupe = "theory:t1";

  signOut(false);
  const Platform::Pair b = signIn();
  for (outbox::Item* item : {&answers, &theoryAnswer}) {
    item->Generation = ofA;
    SCOPED_TRACE(item->Kind);
    auto sent =
        proxy.Send(bg.WithValue(store::KeptFor{ofA}), item->Method, item->Path, *item->Body);
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(sent->Status, 401) << "fails as a 401 would";
    EXPECT_EQ(platform.Count(item->Path), 0u) << "nothing of A's went, under any token";
    proxy.OnSent(*item, reply);
  }
  EXPECT_EQ(keptRows(), std::vector<std::string>{});
  EXPECT_EQ(platform.AccountOf(tokens->Access()), b.account);

  // The same step for a row of the current generation is kept.
  answers.Generation = db->Generation();
  proxy.OnSent(answers, reply);
  auto given = db->GivenIn(bg, kSessionA);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Roads, OneLearnerRoads, ::testing::ValuesIn(roads()),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param.name;
                         });

// The store holds one sign-in's things: a sign-in that ends or changes without
// a sign-out (a refused renewal, a sign-in over another) leaves the next
// learner nothing of the last one's, and a wipe keeps the sign-ins still to
// be ended on the platform.
class OneStoreRoads;

// A road of a suite: its name, and its steps on the suite's fixture.
template <class Fixture>
struct RoadOf {
  std::string name;
  std::function<void(Fixture&)> run;
};

template <class Fixture>
void PrintTo(const RoadOf<Fixture>& road, std::ostream* os) {
  *os << road.name;
}

// Runs the road from A signed in with A's session page kept; ends with
// somebody other than A signed in through the sign-in route.
using StoreRoad = RoadOf<OneStoreRoads>;

class OneStoreRoads : public OneLearnerTest, public ::testing::WithParamInterface<StoreRoad> {
 public:
  using OneLearnerTest::a;
  using OneLearnerTest::bg;
  using OneLearnerTest::box;
  using OneLearnerTest::db;
  using OneLearnerTest::dir;
  using OneLearnerTest::inBackground;
  using OneLearnerTest::joinAll;
  using OneLearnerTest::keptRows;
  using OneLearnerTest::keys;
  using OneLearnerTest::online;
  using OneLearnerTest::platform;
  using OneLearnerTest::proxy;
  using OneLearnerTest::request;
  using OneLearnerTest::running;
  using OneLearnerTest::serve;
  using OneLearnerTest::signOut;
  using OneLearnerTest::sink;
  using OneLearnerTest::tokens;

  using OneLearnerTest::backend;
  using OneLearnerTest::kept;
  using OneLearnerTest::startAgain;
  using OneLearnerTest::storePath;

  // Wipes so far, as the proxy tells them.
  std::mutex wipesMu;
  std::condition_variable wiped;
  int wipes = 0;

  // The store lies on a file system of its own, which a road can fill.
  testsupport::SmallDisk disk{16u << 20};

  void SetUp() override {
    if (disk.Mounted()) storeFile = disk.File("velkora.db");
    OneLearnerTest::SetUp();
    proxy.Wiped = [this] {
      {
        std::scoped_lock lock(wipesMu);
        ++wipes;
      }
      wiped.notify_all();
    };
  }
  void TearDown() override {
    freeDisk();
    OneLearnerTest::TearDown();
  }

  // Fills the store's file system to its last byte: the store's file refuses
  // writes that need more room, and reads still work.
  void fillDisk() {
    ASSERT_TRUE(disk.Mounted());
    ASSERT_TRUE(disk.Fill());
  }
  void freeDisk() { disk.Free(); }

  // The calls that ended a sign-in on the platform with the access token of
  // another account than A's.
  std::vector<Call> endingsOfOthers() {
    std::vector<Call> out;
    for (const Call& c : platform.CallsOf("/api/v1/auth/logout")) {
      const int account = platform.AccountOf(c.Bearer());
      if (account != 0 && account != a.account) out.push_back(c);
    }
    return out;
  }

  int wipeCount() {
    std::scoped_lock lock(wipesMu);
    return wipes;
  }
  // Until `n` wipes have run; false when the bound passed first (a failure
  // bound only).
  bool awaitWipes(int n) {
    std::unique_lock lock(wipesMu);
    return wiped.wait_for(lock, 10s, [&] { return wipes >= n; });
  }

  // A sign-in through the page's own sign-in route: the platform makes an
  // account of its own for it. The account now signed in.
  int signInThroughThePage() {
    auto rec =
        serve("POST", "/api/v1/auth/signin/start", R"({"email":"someone@example.org"})", kJSON);
    EXPECT_EQ(rec.Code(), 200) << rec.Body();
    EXPECT_EQ(rec.Body().find("refresh_token"), std::string::npos);
    return platform.AccountOf(tokens->RefreshToken());
  }

  // A request of the page on a thread of its own that the page gives up on
  // when `cancel` is called.
  Context::Cancel givenUpLater(std::string method, std::string target) {
    auto [ctx, cancel] = bg.WithCancel();
    running.emplace_back([this, method, target, ctx = ctx] {
      auto r = request(method, target, "", kJSON);
      r.ctx = ctx;
      http::Recorder rec;
      proxy.ServeHTTP(rec, r);
    });
    return cancel;
  }
};

const std::string kPageA = "/api/v1/quenlo/sessions/900";
const std::string kPageB = "/api/v1/quenlo/sessions/901";

// A's sign-out is kept to be ended later; B's refused renewal on `wipes`, a
// road whose request belongs to B's generation of the store, wipes; A's kept
// sign-out outlives that wipe and ends at the next start.
std::function<void(OneStoreRoads&)> keptSignOutAcrossAWipe(
    std::function<void(OneStoreRoads&)> wipes) {
  return [wipes](OneStoreRoads& t) {
    // A's sign-out cannot reach the platform's logout: it is kept.
    t.platform.Script("POST", "/api/v1/auth/logout",
                      [](const Call&) { return testsupport::Reply::Status(503); });
    t.signOut(false);
    auto kept = t.db->Revokes(t.bg);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().Refresh, t.a.refresh);

    // B signs in; B's token runs out and B's renewal is refused on the road,
    // which wipes.
    const int b = t.signInThroughThePage();
    ASSERT_NE(b, t.a.account);
    t.platform.Expire(t.tokens->Access());
    t.platform.RefuseRefresh(true);
    wipes(t);
    EXPECT_EQ(t.wipeCount(), 2);
    EXPECT_FALSE(t.tokens->SignedIn());
    EXPECT_FALSE(t.sink->Has("keeping a sign-in to end on the server"));

    // The next start opens the store afresh and ends A's sign-in.
    {
      auto again =
          store::Store::Open(t.storePath(), store::SecretsFrom(t.keys, keychain::ErrNotFound));
      ASSERT_TRUE(again) << again.error().Text();
      auto still = (*again)->Revokes(t.bg);
      ASSERT_TRUE(still) << still.error().Text();
      ASSERT_EQ(still->size(), 1u) << "A's kept sign-out was lost by the wipe";
      EXPECT_EQ(still->front().Refresh, t.a.refresh);
      EXPECT_EQ(still->front().Access, t.a.access);
      ASSERT_TRUE((*again)->Close());
    }
    t.platform.Unscript("POST", "/api/v1/auth/logout");
    t.platform.RefuseRefresh(false);
    t.proxy.RevokePending(t.bg);
    EXPECT_FALSE(t.platform.Valid(t.a.access)) << "A's sign-in never ended";
    bool endedA = false;
    for (const Call& c : t.platform.CallsOf("/api/v1/auth/logout")) {
      endedA =
          endedA || (c.Bearer() == t.a.access && c.body.find(t.a.refresh) != std::string::npos);
    }
    EXPECT_TRUE(endedA);
    auto left = t.db->Revokes(t.bg);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    t.signInThroughThePage();
  };
}

// Three of A's answers wait: given offline, then refused by the platform
// with a 500 on the first pass, and as long as the flag it gives is set.
std::shared_ptr<std::atomic<bool>> threeAnswersOfAWait(OneStoreRoads& t) {
  auto failing = std::make_shared<std::atomic<bool>>(true);
  t.platform.Script("POST", answersPath(kSessionA),
                    [failing, &platform = t.platform](const Call& c) {
                      if (*failing) return testsupport::Reply::Problem(500, "Try again later.");
                      return platform.Builtin(c).value_or(testsupport::Reply::Status(404));
                    });
  t.online->Set(false);
  auto given = t.serve("POST", answersPath(kSessionA), kAnswersOfA, kJSON);
  EXPECT_EQ(given.Code(), 503) << given.Body();  // kept to be sent later
  t.online->Set(true);
  (void)t.box->Flush(t.bg);
  auto waiting = t.box->Counts(t.bg);
  EXPECT_TRUE(waiting);
  if (waiting) {
    EXPECT_EQ(waiting->Waiting, 3);
  }
  return failing;
}

std::vector<StoreRoad> storeRoads() {
  std::vector<StoreRoad> out;
  const std::vector<std::pair<std::string, std::function<void(OneStoreRoads&)>>> wipingRoads = {
      {"AForwardedRead",
       [](OneStoreRoads& t) {
         auto read = t.serve("GET", "/api/v1/quenlo/sessions/901", "", kJSON);
         EXPECT_EQ(read.Code(), 401) << read.Body();
       }},
      {"TheOutboxsSend",
       [](OneStoreRoads& t) {
         t.online->Set(false);
         (void)t.serve("POST", answersPath(kSessionB),
                       R"({"answers":[{"question_id":102,"answer":"true"}]})", kJSON);
         t.online->Set(true);
         (void)t.box->Flush(t.bg);
       }},
      {"ATheoryMark",
       [](OneStoreRoads& t) {
         (void)t.serve("POST", "/api/v1/quenlo/theory/questions/301/mark",
                       R"({"answer":"a pulley lifts by turning"})", kJSON);
       }},
      {"APositionRead",
       [](OneStoreRoads& t) { (void)t.serve("GET", "/api/v1/videos/positions/12", "", kJSON); }},
  };
  for (const auto& [name, wipes] : wipingRoads) {
    out.push_back({"AKeptSignOutOutlivesTheWipeOf" + name, keptSignOutAcrossAWipe(wipes)});
  }
  out.push_back(
      {"WritesOfAPageLeftOpenWhileNobodyIsSignedIn", [](OneStoreRoads& t) {
         // A's token runs out and A's renewal is refused on a read:
         // A is wiped, and nobody is signed in.
         t.platform.ExpireAll();
         t.platform.RefuseRefresh(true);
         auto read = t.serve("GET", "/api/v1/quenlo/sessions/901", "", kJSON);
         EXPECT_EQ(read.Code(), 401) << read.Body();
         ASSERT_EQ(t.wipeCount(), 1);
         t.platform.RefuseRefresh(false);
         ASSERT_FALSE(t.tokens->SignedIn());

         // A's page is still open, and writes on every road that
         // keeps or queues, on the line and off it.
         struct write {
           std::string method, path, body;
           bool online;
         };
         const std::string answer = R"({"answers":[{"question_id":101,"answer":"alice-715"}]})";
         const std::vector<write> writes = {
             {"PUT", "/api/v1/videos/42/position",
              R"({"position_seconds":640,"duration_seconds":1000,)"
              R"("client_at":"2026-12-16T10:00:00Z"})",
              true},
             {"PUT", "/api/v1/videos/43/position",
              R"({"position_seconds":650,"duration_seconds":1000,)"
              R"("client_at":"2026-12-16T10:01:00Z"})",
              false},
             {"POST", answersPath(kSessionA), answer, false},
             {"POST", answersPath(kSessionA), answer, true},
             {"POST", "/api/v1/quenlo/sessions/900/clock", R"({"state":"paused"})", false},
             {"POST", "/api/v1/quenlo/theory/questions/301/mark", R"({"answer":"alice-715"})",
              false},
             {"POST", "/api/v1/quenlo/theory/questions/301/mark", R"({"answer":"alice-715"})",
              true},
             {"POST", "/api/v1/school/messages",
              R"({"student_id":7,"body":"alice-715","client_key":"k1"})", false},
         };
         const std::size_t sentBefore = t.platform.Calls().size();
         for (const write& w : writes) {
           SCOPED_TRACE(w.method + " " + w.path + (w.online ? " online" : " offline"));
           t.online->Set(w.online);
           auto rec = t.serve(w.method, w.path, w.body, kJSON);
           EXPECT_EQ(rec.Code(), 401) << rec.Body();
           EXPECT_NE(rec.Body().find("Not signed in on this device."), std::string::npos)
               << rec.Body();
         }
         t.online->Set(true);
         EXPECT_EQ(t.platform.Calls().size(), sentBefore)
             << "a write of nobody's went to the platform";
         // A download for offline use, asked for with nobody signed
         // in, keeps nothing and lists nothing.
         (void)t.proxy.StartDownload("pack", 12, 0);
         ProxyPeer::awaitDownloadTurn(t.proxy);
         EXPECT_TRUE(t.proxy.DownloadJobs().empty());
         auto waiting = t.box->Counts(t.bg);
         ASSERT_TRUE(waiting);
         EXPECT_EQ(waiting->Waiting, 0) << "a write of nobody's was queued";
         EXPECT_EQ(t.keptRows(), std::vector<std::string>{}) << "a write of nobody's was kept";

         // B signs in, and is shown nothing of what A's page wrote.
         const int b = t.signInThroughThePage();
         ASSERT_NE(b, t.a.account);
         t.online->Set(false);
         for (const char* video : {"42", "43"}) {
           auto pos = t.serve("GET", std::string("/api/v1/videos/positions/") + video, "", kJSON);
           EXPECT_EQ(pos.Body().find("640"), std::string::npos) << pos.Body();
           EXPECT_EQ(pos.Body().find("650"), std::string::npos) << pos.Body();
         }
         t.online->Set(true);
         (void)t.box->FlushAll(t.bg);
         for (const Call& c : t.platform.Calls()) {
           EXPECT_EQ(c.body.find("alice-715"), std::string::npos)
               << c.method << " " << c.path << " under " << c.Bearer();
         }
       }});
  out.push_back({"ASignOutThatWaitsWhileAnotherSignsIn", [](OneStoreRoads& t) {
                   // One of A's answers waits with the line down.
                   t.online->Set(false);
                   auto given = t.serve("POST", answersPath(kSessionA), kAnswersOfA, kJSON);
                   EXPECT_EQ(given.Code(), 503) << given.Body();
                   // A signs out; with writes waiting it looks for the line,
                   // and the platform is slow to answer that look.
                   auto look = t.platform.Hold("/api/v1/site");
                   std::thread signingOut([&t] {
                     auto r = t.request("POST", "/api/v1/auth/logout", "", kJSON);
                     http::Recorder rec;
                     t.proxy.ServeHTTP(rec, r);
                     EXPECT_EQ(rec.Code(), 204);
                   });
                   ASSERT_TRUE(look->AwaitWaiting(1));
                   // Meanwhile the line comes back and B signs in, which ends
                   // A: A's answer goes under A, and A is kept to be ended.
                   t.online->Set(true);
                   const int b = t.signInThroughThePage();
                   ASSERT_NE(b, t.a.account);
                   const std::string refreshOfB = t.tokens->RefreshToken();
                   EXPECT_EQ(t.platform.WithPractice([](testsupport::Practice& p) {
                     return p.sessions.at(kSessionA).answers.size();
                   }),
                             3u);
                   t.platform.Release("/api/v1/site");
                   signingOut.join();
                   EXPECT_EQ(t.wipeCount(), 1) << "the sign-out wiped B";
                   EXPECT_EQ(t.tokens->RefreshToken(), refreshOfB) << "A's sign-out ended B";
                   for (const Call& c : t.platform.CallsOf("/api/v1/auth/logout")) {
                     EXPECT_EQ(c.body.find(refreshOfB), std::string::npos)
                         << "the platform was asked to end B";
                   }
                   ProxyPeer::awaitBackground(t.proxy);
                   t.proxy.RevokePending(t.bg);
                   EXPECT_FALSE(t.platform.Valid(t.a.access)) << "A's sign-in never ended";
                 }});
  out.push_back({"ARenewalThatComesBackAfterItsSignInEnded", [](OneStoreRoads& t) {
                   // A's read meets a 401; the platform swaps A's pair for a
                   // new one and holds its answer while A signs out.
                   auto refuseOnce = std::make_shared<std::atomic<bool>>(true);
                   t.platform.Script(
                       "GET", kPageA, [refuseOnce, &platform = t.platform](const Call& c) {
                         if (refuseOnce->exchange(false)) {
                           return testsupport::Reply::Problem(401, "The access token has expired.");
                         }
                         return platform.Builtin(c).value_or(testsupport::Reply::Status(404));
                       });
                   const int renewals = t.platform.Renewals();
                   auto held = t.platform.HoldAnswer("/api/v1/auth/refresh");
                   t.inBackground("GET", kPageA);
                   ASSERT_TRUE(held->AwaitWaiting(1));
                   ASSERT_EQ(t.platform.Renewals(), renewals + 1);
                   // The sign-out ends the pair it holds, the old one.
                   t.signOut(false);
                   t.platform.Release("/api/v1/auth/refresh");
                   t.joinAll();
                   auth::TokensPeer::AwaitRenewalEnd(*t.tokens);
                   ProxyPeer::awaitBackground(t.proxy);
                   t.platform.Unscript("GET", kPageA);
                   // The renewed pair was ended too.
                   std::vector<std::string> renewed;
                   for (const Call& c : t.platform.CallsOf("/api/v1/auth/logout")) {
                     const std::string bearer = c.Bearer();
                     if (bearer != t.a.access && t.platform.AccountOf(bearer) == t.a.account) {
                       renewed.push_back(bearer);
                     }
                   }
                   ASSERT_EQ(renewed.size(), 1u) << "A's renewed sign-in was never ended";
                   EXPECT_FALSE(t.platform.Valid(renewed.front()));
                   auto left = t.db->Revokes(t.bg);
                   ASSERT_TRUE(left);
                   EXPECT_TRUE(left->empty());
                   t.signInThroughThePage();
                 }});
  out.push_back({"ASignInOverAnother", [](OneStoreRoads& t) {
                   auto failing = threeAnswersOfAWait(t);
                   const std::size_t refused = t.platform.Count(answersPath(kSessionA));
                   *failing = false;

                   // B signs in without A signing out.
                   const int b = t.signInThroughThePage();
                   ASSERT_NE(b, t.a.account);
                   EXPECT_EQ(t.wipeCount(), 1);

                   // What waited went first, under A's own token, and reached
                   // A's session.
                   const auto sent = t.platform.CallsOf(answersPath(kSessionA));
                   EXPECT_GT(sent.size(), refused) << "A's waiting answers were not sent";
                   for (const Call& c : sent) {
                     EXPECT_EQ(t.platform.AccountOf(c.Bearer()), t.a.account);
                   }
                   EXPECT_EQ(t.platform.WithPractice([](testsupport::Practice& p) {
                     return p.sessions.at(kSessionA).answers.size();
                   }),
                             3u);
                   t.platform.Unscript("POST", answersPath(kSessionA));
                   // A's sign-in was kept to be ended, and ended by the task the
                   // sign-in started, or by a replay after it.
                   ProxyPeer::awaitBackground(t.proxy);
                   t.proxy.RevokePending(t.bg);
                   EXPECT_FALSE(t.platform.Valid(t.a.access)) << "A's sign-in never ended";

                   // B sees nothing of A's, offline.
                   t.online->Set(false);
                   auto page = t.serve("GET", kPageA, "", kJSON);
                   EXPECT_NE(page.Code(), 200) << page.Body();
                   t.online->Set(true);
                 }});
  out.push_back(
      {"AWipeThatCannotWrite", [](OneStoreRoads& t) {
         if (!t.disk.Mounted()) GTEST_SKIP() << "needs a file system of its own";
         auto failing = threeAnswersOfAWait(t);

         // The disk fills, and A signs out: the wipe cannot write.
         t.fillDisk();
         if (::testing::Test::HasFatalFailure()) return;
         t.signOut(false, 200);
         EXPECT_TRUE(t.db->WipeOwed());
         *failing = false;
         const std::size_t sentOfA = t.platform.Count(answersPath(kSessionA));

         // B's sign-in is refused while A's things cannot be
         // forgotten, and the sign-in the platform made for it is
         // ended there.
         auto refused =
             t.serve("POST", "/api/v1/auth/signin/start", R"({"email":"b@example.org"})", kJSON);
         EXPECT_EQ(refused.Code(), 503) << refused.Body();
         EXPECT_NE(refused.Body().find(kStorageRefusesText), std::string::npos) << refused.Body();
         EXPECT_EQ(refused.Body().find("refresh_token"), std::string::npos);
         EXPECT_FALSE(t.tokens->SignedIn());
         ProxyPeer::awaitBackground(t.proxy);
         const std::vector<Call> ended = t.endingsOfOthers();
         ASSERT_EQ(ended.size(), 1u) << "the refused sign-in lives on at the platform";
         EXPECT_FALSE(t.platform.Valid(ended.front().Bearer()));
         EXPECT_FALSE(t.platform.Valid(t.a.access)) << "A's sign-in never ended";

         // Nothing of A's is served or sent meanwhile.
         t.online->Set(false);
         auto page = t.serve("GET", kPageA, "", kJSON);
         EXPECT_NE(page.Code(), 200) << page.Body();
         EXPECT_EQ(page.Body().find(R"("owner":)" + std::to_string(t.a.account)), std::string::npos)
             << page.Body();
         t.online->Set(true);
         (void)t.box->FlushAll(t.bg);
         EXPECT_EQ(t.platform.Count(answersPath(kSessionA)), sentOfA);
         t.platform.Unscript("POST", answersPath(kSessionA));

         // Once the disk takes writes again the owed wipe runs, and B
         // signs in on an empty store.
         t.freeDisk();
         t.signInThroughThePage();
         EXPECT_FALSE(t.db->WipeOwed());
         EXPECT_FALSE(t.kept(kPageA));
       }});
  out.push_back({"AReplayOnAStaleList", [](OneStoreRoads& t) {
                   // X is kept to be ended, from before.
                   const Platform::Pair x = t.platform.SignIn();
                   auto xid = t.db->AddRevoke(t.bg, store::Revoke{.ID = 0,
                                                                  .Base = t.platform.Base(),
                                                                  .Refresh = x.refresh,
                                                                  .Access = x.access});
                   ASSERT_TRUE(xid);
                   // A's ending meets a 401, renews to R2 and cannot end R2;
                   // its first ask waits until the replay has read the rows and
                   // waits on X.
                   auto aFirst = std::make_shared<Gate>();
                   auto xHeld = std::make_shared<Gate>();
                   auto aAsked = std::make_shared<std::atomic<bool>>(false);
                   const std::string r1 = t.a.refresh;
                   t.platform.Script(
                       "POST", "/api/v1/auth/logout",
                       [=, &platform = t.platform](const Call& c) {
                         if (c.body.find(x.refresh) != std::string::npos) {
                           xHeld->Wait();
                           return platform.Builtin(c).value_or(testsupport::Reply::Status(404));
                         }
                         if (c.body.find(r1) != std::string::npos) {
                           if (!aAsked->exchange(true)) aFirst->Wait();
                           return testsupport::Reply::Problem(401, "The access token has expired.");
                         }
                         return testsupport::Reply::Status(503);
                       },
                       true);
                   std::thread signingOut([&t] { t.signOut(false); });
                   ASSERT_TRUE(aFirst->AwaitWaiting(1));
                   std::thread replay([&t] { t.proxy.RevokePending(t.bg); });
                   ASSERT_TRUE(xHeld->AwaitWaiting(1));
                   aFirst->Open();
                   signingOut.join();
                   xHeld->Open();
                   replay.join();
                   t.platform.Unscript("POST", "/api/v1/auth/logout");

                   // The row holds A's renewed pair still, and the next replay
                   // ends it.
                   auto left = t.db->Revokes(t.bg);
                   ASSERT_TRUE(left);
                   ASSERT_EQ(left->size(), 1u) << "A's renewed sign-in was deleted unended";
                   const store::Revoke renewed = left->front();
                   EXPECT_NE(renewed.Refresh, r1);
                   EXPECT_EQ(t.platform.AccountOf(renewed.Refresh), t.a.account);
                   EXPECT_TRUE(t.platform.Valid(renewed.Access));
                   t.proxy.RevokePending(t.bg);
                   EXPECT_FALSE(t.platform.Valid(renewed.Access));
                   EXPECT_FALSE(t.platform.Valid(x.access));
                   left = t.db->Revokes(t.bg);
                   ASSERT_TRUE(left);
                   EXPECT_TRUE(left->empty());
                   t.signInThroughThePage();
                 }});
  out.push_back({"AReplayThatFindsTheSignInHeldListedToEnd", [](OneStoreRoads& t) {
                   // A's own pair is listed to end while A is still held,
                   // however it came to be: the replay does not end it behind
                   // the sign-in's back, which would leave A held on a dead
                   // pair with A's things kept, but ends it as a sign-out does.
                   ASSERT_TRUE(t.db->AddRevoke(t.bg, store::Revoke{.ID = 0,
                                                                   .Base = t.platform.Base(),
                                                                   .Refresh = t.a.refresh,
                                                                   .Access = t.a.access}));
                   t.proxy.RevokePending(t.bg);
                   ProxyPeer::awaitBackground(t.proxy);
                   EXPECT_FALSE(t.platform.Valid(t.a.access)) << "A's sign-in was not ended";
                   EXPECT_FALSE(t.tokens->SignedIn())
                       << "A is held on a pair ended on the platform";
                   EXPECT_FALSE(t.kept(kPageA)) << "A's things stay after A's sign-in ended";
                   auto left = t.db->Revokes(t.bg);
                   ASSERT_TRUE(left);
                   EXPECT_TRUE(left->empty());
                   t.signInThroughThePage();
                 }});
  out.push_back({"ASignInToEndThatCannotBeKept", [](OneStoreRoads& t) {
                   if (!t.disk.Mounted()) GTEST_SKIP() << "needs a file system of its own";
                   // A signs out with the line down and a full disk: A's
                   // sign-in cannot be kept in the store.
                   t.online->Set(false);
                   t.fillDisk();
                   if (::testing::Test::HasFatalFailure()) return;
                   t.signOut(false, 200);
                   auto rows = t.db->Revokes(t.bg);
                   EXPECT_FALSE(rows && !rows->empty());
                   EXPECT_TRUE(t.sink->Has("in the keychain until it is ended"))
                       << "where it stays";
                   const std::string entry = std::string(kProxyService) + ":signin.to-end.0";
                   auto there = t.backend->Stored(entry);
                   ASSERT_TRUE(there);
                   EXPECT_NE(there->find(t.a.refresh), std::string::npos);
                   // The program starts again once there is room, and the
                   // line comes back: A is ended from where A was kept.
                   t.freeDisk();
                   auto next = t.startAgain();
                   ASSERT_TRUE(next);
                   auto holds = next->db->HoldsAnything(t.bg);
                   ASSERT_TRUE(holds);
                   EXPECT_FALSE(*holds) << "A's things were left with nobody signed in";
                   t.online->Set(true);
                   next->proxy.RevokePending(t.bg);
                   EXPECT_FALSE(t.platform.Valid(t.a.access)) << "A's sign-in never ended";
                   EXPECT_FALSE(t.backend->Stored(entry));
                   next.reset();
                   t.signInThroughThePage();
                   // This run's own copy of A, kept in memory, is ended too:
                   // the platform has ended it already.
                   ProxyPeer::awaitBackground(t.proxy);
                   t.proxy.RevokePending(t.bg);
                 }});
  out.push_back({"ARefusedRenewalWhoseOnlyWaiterHasGone", [](OneStoreRoads& t) {
                   t.platform.ExpireAll();
                   t.platform.RefuseRefresh(true);
                   auto held = t.platform.Hold("/api/v1/auth/refresh");
                   Context::Cancel giveUp = t.givenUpLater("GET", kPageA);
                   ASSERT_TRUE(held->AwaitWaiting(1));
                   // The page navigates away while the renewal runs.
                   giveUp();
                   t.joinAll();
                   EXPECT_EQ(t.wipeCount(), 0);
                   t.platform.Release("/api/v1/auth/refresh");
                   ASSERT_TRUE(t.awaitWipes(1)) << "the refused sign-in was never wiped";
                   EXPECT_FALSE(t.tokens->SignedIn());
                   EXPECT_EQ(t.tokens->RefreshToken(), "");
                   EXPECT_EQ(t.tokens->Access(), "");
                   EXPECT_EQ(t.keptRows(), std::vector<std::string>{});
                   t.platform.RefuseRefresh(false);
                   const int b = t.signInThroughThePage();
                   EXPECT_NE(b, t.a.account);
                   EXPECT_EQ(t.wipeCount(), 1);
                 }});
  out.push_back({"TwoWaitersOfOneRefusedRenewal", [](OneStoreRoads& t) {
                   t.platform.ExpireAll();
                   t.platform.RefuseRefresh(true);
                   auto held = t.platform.Hold("/api/v1/auth/refresh");
                   t.inBackground("GET", kPageA);
                   t.inBackground("GET", "/api/v1/videos/positions/12");
                   ASSERT_TRUE(held->AwaitWaiting(1));
                   ASSERT_TRUE(auth::TokensPeer::AwaitWaiters(*t.tokens, 2));
                   t.platform.Release("/api/v1/auth/refresh");
                   // B signs in right after the first wipe, while the second
                   // waiter may still be on its way.
                   ASSERT_TRUE(t.awaitWipes(1));
                   t.platform.RefuseRefresh(false);
                   const int b = t.signInThroughThePage();
                   EXPECT_NE(b, t.a.account);
                   t.joinAll();
                   EXPECT_EQ(t.wipeCount(), 1) << "one refused renewal, one wipe";
                   EXPECT_EQ(t.platform.AccountOf(t.tokens->RefreshToken()), b)
                       << "B's sign-in was ended by a wipe meant for A";
                   EXPECT_TRUE(t.tokens->SignedIn());
                 }});
  return out;
}

TEST_P(OneStoreRoads, TheNextLearnerGetsNothingOfTheLastOnes) {
  // A's session page is kept, with A as its owner.
  auto page = serve("GET", kPageA, "", kJSON);
  ASSERT_EQ(page.Code(), 200) << page.Body();
  ASSERT_NE(page.Body().find(R"("owner":)" + std::to_string(a.account)), std::string::npos)
      << page.Body();
  ASSERT_TRUE(kept(kPageA));

  GetParam().run(*this);
  if (HasFatalFailure()) return;
  joinAll();

  const int now = platform.AccountOf(tokens->RefreshToken());
  ASSERT_NE(now, 0) << "nobody is signed in";
  ASSERT_NE(now, a.account);
  // Whatever still waits goes now: none of it is A's.
  if (box) (void)box->FlushAll(bg);
  EXPECT_EQ(keptRows(), std::vector<std::string>{}) << "A's things outlived A's sign-in";
  auto givenA = db->GivenIn(bg, kSessionA);
  ASSERT_TRUE(givenA);
  EXPECT_TRUE(givenA->empty());
  EXPECT_TRUE(proxy.DownloadJobs().empty());

  // Nothing of A's ever went under another learner's token.
  for (const Call& c : platform.Calls()) {
    const int account = platform.AccountOf(c.Bearer());
    if (account == 0 || account == a.account) continue;
    EXPECT_NE(c.path, answersPath(kSessionA)) << "A's answer went under another's token";
    EXPECT_EQ(c.body.find(kWordsOfA), std::string::npos) << c.method << " " << c.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, OneStoreRoads, ::testing::ValuesIn(storeRoads()),
                         [](const ::testing::TestParamInfo<StoreRoad>& info) {
                           return info.param.name;
                         });

// ---- The next start after an ending that was cut short or could not write.

class NextStartRoads;

struct StartRoad {
  std::string name;
  // Leaves the files as the cut-short ending leaves them, A's session page
  // kept, and gives the program's next start on them.
  std::function<std::unique_ptr<NextRun>(NextStartRoads&)> cut;
};

void PrintTo(const StartRoad& road, std::ostream* os) {
  *os << road.name;
}

class NextStartRoads : public OneLearnerTest, public ::testing::WithParamInterface<StartRoad> {
 public:
  using OneLearnerTest::a;
  using OneLearnerTest::backend;
  using OneLearnerTest::bg;
  using OneLearnerTest::db;
  using OneLearnerTest::online;
  using OneLearnerTest::platform;
  using OneLearnerTest::serve;
  using OneLearnerTest::signOut;
  using OneLearnerTest::sink;
  using OneLearnerTest::startAgain;
  using OneLearnerTest::tokens;

  // A's sign-in kept to be ended, as the sign-out's first step keeps it.
  void keepA() {
    auto id = db->AddRevoke(
        bg,
        store::Revoke{.ID = 0, .Base = platform.Base(), .Refresh = a.refresh, .Access = a.access});
    ASSERT_TRUE(id) << id.error().Text();
  }
};

std::vector<StartRoad> startRoads() {
  return {
      {"AKillBetweenKeepingAndTaking",
       [](NextStartRoads& t) {
         t.keepA();
         return t.startAgain();
       }},
      {"AKillBetweenTakingAndTheWipe",
       [](NextStartRoads& t) {
         t.keepA();
         (void)t.tokens->Take();
         return t.startAgain();
       }},
      {"AKeychainThatRefusesTheEnding",
       [](NextStartRoads& t) {
         // A signs out with the line down while the keychain refuses every
         // change: A's entry stays in it.
         t.online->Set(false);
         t.backend->FailAll(Error("the keyring is locked"));
         t.signOut(false);
         t.backend->FailAll(std::nullopt);
         EXPECT_TRUE(t.backend->Stored(std::string(kProxyService) + ":signin"));
         t.online->Set(true);
         return t.startAgain();
       }},
  };
}

TEST_P(NextStartRoads, ASignInThatWasEndedNeverComesBack) {
  auto page = serve("GET", kPageA, "", kJSON);
  ASSERT_EQ(page.Code(), 200) << page.Body();
  ASSERT_TRUE(kept(kPageA));

  std::unique_ptr<NextRun> next = GetParam().cut(*this);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(next);

  // Nobody is signed in, and nothing of A's is kept or served.
  EXPECT_FALSE(next->tokens->SignedIn());
  EXPECT_EQ(next->tokens->RefreshToken(), "");
  auto holds = next->db->HoldsAnything(bg);
  ASSERT_TRUE(holds);
  EXPECT_FALSE(*holds) << "A's things outlived A's sign-in";
  online->Set(false);
  auto offline = next->serve("GET", kPageA);
  EXPECT_NE(offline.Code(), 200) << offline.Body();
  online->Set(true);

  // The replay ends A's sign-in, and nothing is left to end.
  next->proxy.RevokePending(bg);
  ProxyPeer::awaitBackground(next->proxy);
  EXPECT_FALSE(platform.Valid(a.access)) << "A's sign-in never ended";
  auto left = next->db->Revokes(bg);
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_TRUE(left->empty());
}

// A keychain whose first read of the sign-in fails, as a busy keyring's may;
// every later call is answered.
class FirstSignInReadFails final : public keychain::Backend {
 public:
  explicit FirstSignInReadFails(std::shared_ptr<keychain::Backend> inner)
      : inner_(std::move(inner)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    if (entry == "signin" && !failed_.exchange(true)) return Fail(Error("the keyring is busy"));
    return inner_->Read(service, entry);
  }
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    return inner_->Write(service, entry, value);
  }
  Result<void> Remove(std::string_view service, std::string_view entry) override {
    return inner_->Remove(service, entry);
  }

 private:
  std::shared_ptr<keychain::Backend> inner_;
  std::atomic<bool> failed_{false};
};

// A keychain that fails every read of one entry while `failing` is set, and
// answers every other call.
class EntryReadsFail : public keychain::Backend {
 public:
  EntryReadsFail(std::shared_ptr<keychain::Backend> inner, std::string entry)
      : inner_(std::move(inner)), entry_(std::move(entry)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    if (entry == entry_ && failing) return Fail(Error("the keyring is busy"));
    return inner_->Read(service, entry);
  }
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    return inner_->Write(service, entry, value);
  }
  Result<void> Remove(std::string_view service, std::string_view entry) override {
    return inner_->Remove(service, entry);
  }
  std::atomic<bool> failing{true};

 private:
  std::shared_ptr<keychain::Backend> inner_;
  const std::string entry_;
};

// A keychain that refuses to delete one entry (locked for it, say).
class RemovalRefused final : public keychain::Backend {
 public:
  RemovalRefused(std::shared_ptr<keychain::Backend> inner, std::string entry)
      : inner_(std::move(inner)), entry_(std::move(entry)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    return inner_->Read(service, entry);
  }
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    return inner_->Write(service, entry, value);
  }
  Result<void> Remove(std::string_view service, std::string_view entry) override {
    if (entry == entry_) return Fail(Error("the keyring refuses"));
    return inner_->Remove(service, entry);
  }

 private:
  std::shared_ptr<keychain::Backend> inner_;
  const std::string entry_;
};

// A keychain that fails every read of the sign-in while `failing` is set.
class SignInReadsFail final : public EntryReadsFail {
 public:
  explicit SignInReadsFail(std::shared_ptr<keychain::Backend> inner)
      : EntryReadsFail(std::move(inner), "signin") {}
};

TEST_F(OneLearnerTest, AStartThatCannotReadTheSignInWipesNothingAndEndsNothing) {
  ASSERT_EQ(serve("GET", kPageA, "", kJSON).Code(), 200);
  auto next = startAgain(keychain::Keychain::Open(std::string(kProxyService),
                                                  std::make_shared<FirstSignInReadFails>(backend)));
  ASSERT_TRUE(next);
  // The sign-in is unseen for this run, but A's things and A's sign-in stay.
  auto holds = next->db->HoldsAnything(bg);
  ASSERT_TRUE(holds);
  EXPECT_TRUE(*holds);
  EXPECT_TRUE(backend->Stored(std::string(kProxyService) + ":signin"));
  EXPECT_TRUE(platform.Valid(a.access));
  auto rows = next->db->Revokes(bg);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(OneLearnerTest, ARunWithoutTheKeychainTakesNoSignInOverTheOneItCannotSee) {
  ASSERT_EQ(serve("GET", kPageA, "", kJSON).Code(), 200);
  // A second run finds no keychain at all: its own lives in memory, and the
  // sign-in the first run kept there is out of its sight.
  auto second = startAgain(keychain::Keychain::Open(std::string(kProxyService), nullptr));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->tokens->Known());
  EXPECT_FALSE(second->tokens->SignedIn());
  const std::size_t madeBefore = platform.CallsOf("/api/v1/auth/signin/start").size();
  auto in = second->serve("POST", "/api/v1/auth/signin/start", R"({"email":"b@example.org"})");
  EXPECT_EQ(in.Code(), 503) << in.Body();
  EXPECT_NE(in.Body().find(kKeychainSilentText), std::string::npos) << in.Body();
  EXPECT_EQ(in.Body().find("refresh_token"), std::string::npos);
  ASSERT_EQ(platform.CallsOf("/api/v1/auth/signin/start").size(), madeBefore + 1);
  // The pair the platform made for the refused sign-in is ended there.
  ProxyPeer::awaitBackground(second->proxy);
  for (const Call& c : platform.CallsOf("/api/v1/auth/logout")) {
    EXPECT_NE(platform.AccountOf(c.Bearer()), a.account)
        << "A was ended by a run that cannot see A";
  }
  // A sign-out there ends nothing and forgets nothing of A's, and says so.
  auto out = second->serve("POST", "/api/v1/auth/logout");
  EXPECT_EQ(out.Code(), 503) << out.Body();
  EXPECT_NE(out.Body().find(kSignOutKeychainSilentText), std::string::npos) << out.Body();
  auto holds = second->db->HoldsAnything(bg);
  ASSERT_TRUE(holds);
  EXPECT_TRUE(*holds) << "A's things were wiped by a run that could not see A";
  second.reset();

  // The next run with the keychain finds A signed in, with A's things.
  auto third = startAgain();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->tokens->SignedIn());
  EXPECT_EQ(third->tokens->RefreshToken(), a.refresh);
  EXPECT_TRUE(platform.Valid(a.access));
  online->Set(false);
  EXPECT_EQ(third->serve("GET", kPageA).Code(), 200);
  online->Set(true);
}

// The files of the sign-ins held, which can be made but not removed (a disk
// gone read-only under them).
class RemovalsRefused final : public auth::Marks {
 public:
  explicit RemovalsRefused(std::shared_ptr<auth::Marks> inner) : inner_(std::move(inner)) {}
  Result<void> Make(std::string_view id) override { return inner_->Make(id); }
  Result<void> Remove(std::string_view) override { return Fail(Error("read-only file system")); }
  Result<bool> Has(std::string_view id) override { return inner_->Has(id); }
  Result<std::vector<std::string>> All() override { return inner_->All(); }

 private:
  std::shared_ptr<auth::Marks> inner_;
};

TEST_F(OneLearnerTest, ASignOutThatLeavesTheEntryOnPurposeLogsWhatFailed) {
  ASSERT_EQ(serve("GET", kPageA, "", kJSON).Code(), 200);
  // Nothing can keep A's ending: the store refuses it, the keychain refuses
  // every call, and A's file cannot be removed. The entry stays as the
  // record of the ending, on purpose.
  tokens->Marks = std::make_shared<RemovalsRefused>(marks());
  ASSERT_TRUE(db->Database().Exec(bg,
                                  "CREATE TRIGGER refuse BEFORE INSERT ON pending_revokes BEGIN "
                                  "SELECT RAISE(ABORT, 'database or disk is full'); END"));
  backend->FailAll(Error("the keyring is locked"));
  online->Set(false);
  auto out = serve("POST", "/api/v1/auth/logout", "", kJSON);
  EXPECT_EQ(out.Code(), 503) << out.Body();
  EXPECT_FALSE(sink->Has("taking the sign-in out of the keychain"))
      << "the keychain was never asked to take the sign-in out";
  EXPECT_TRUE(sink->Has("removing the sign-in's file"));
  backend->FailAll(std::nullopt);
  online->Set(true);
}

TEST_F(OneLearnerTest, ANoteOfASignInThatCouldNotBeTakenOutEndsNoLaterOne) {
  ASSERT_EQ(serve("GET", kPageA, "", kJSON).Code(), 200);
  // A signs out with the line down while the keychain refuses every change;
  // then the keychain takes changes again and B signs in over A's entry.
  online->Set(false);
  backend->FailAll(Error("the keyring is locked"));
  signOut(false);
  backend->FailAll(std::nullopt);
  online->Set(true);
  auto in = serve("POST", "/api/v1/auth/signin/start", R"({"email":"b@example.org"})", kJSON);
  ASSERT_EQ(in.Code(), 200) << in.Body();
  const std::string accessOfB = tokens->Access();
  ASSERT_NE(platform.AccountOf(accessOfB), a.account);
  ASSERT_EQ(serve("GET", "/api/v1/quenlo/sessions/901", "", kJSON).Code(), 200);

  // The next start keeps B signed in, with B's things; A's ending goes on.
  auto next = startAgain();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->tokens->Access(), accessOfB);
  EXPECT_TRUE(next->tokens->SignedIn());
  auto holds = next->db->HoldsAnything(bg);
  ASSERT_TRUE(holds);
  EXPECT_TRUE(*holds);
  next->proxy.RevokePending(bg);
  EXPECT_TRUE(platform.Valid(accessOfB)) << "B's sign-in was ended by A's note";
  EXPECT_FALSE(platform.Valid(a.access)) << "A's sign-in never ended";
}

INSTANTIATE_TEST_SUITE_P(Roads, NextStartRoads, ::testing::ValuesIn(startRoads()),
                         [](const ::testing::TestParamInfo<StartRoad>& info) {
                           return info.param.name;
                         });

// A keychain whose writes of one entry hang, from Hold on, as a Secret
// Service that does not answer on D-Bus does, until the test lets them go
// through (Release); every other call is answered at once.
class HoldingBackend final : public keychain::Backend {
 public:
  explicit HoldingBackend(std::shared_ptr<keychain::Backend> inner) : inner_(std::move(inner)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    return inner_->Read(service, entry);
  }
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    bool held = false;
    {
      std::unique_lock lock(mu_);
      if (!entry_.empty() && entry == entry_) {
        held = true;
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      }
    }
    auto r = inner_->Write(service, entry, value);
    if (held) {
      std::scoped_lock lock(mu_);
      ++through_;
    }
    cv_.notify_all();
    return r;
  }
  Result<void> Remove(std::string_view service, std::string_view entry) override {
    return inner_->Remove(service, entry);
  }

  void Hold(std::string entry) {
    std::scoped_lock lock(mu_);
    entry_ = std::move(entry);
    released_ = false;
  }
  // Until `n` writes wait; false when they do not come within the bound.
  bool AwaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  // The held writes go through, and no later one waits.
  void Release() {
    {
      std::scoped_lock lock(mu_);
      released_ = true;
      entry_.clear();
    }
    cv_.notify_all();
  }
  // Until `n` of the held writes have gone through.
  bool AwaitThrough(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return through_ >= n; });
  }

 private:
  std::shared_ptr<keychain::Backend> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string entry_;
  bool released_ = true;
  int waiting_ = 0;
  int through_ = 0;
};

// ---- A keychain that fails as a desktop's does: late at a start, refusing a
// write for a moment, or full with the home disk it lies on.

class KeychainRoads;

// Runs from A signed in with A's session page kept.
using KeychainRoad = RoadOf<KeychainRoads>;

class KeychainRoads : public OneLearnerTest, public ::testing::WithParamInterface<KeychainRoad> {
 public:
  using OneLearnerTest::a;
  using OneLearnerTest::bg;
  using OneLearnerTest::db;
  using OneLearnerTest::dir;
  using OneLearnerTest::inBackground;
  using OneLearnerTest::joinAll;
  using OneLearnerTest::kept;
  using OneLearnerTest::marks;
  using OneLearnerTest::marksDir;
  using OneLearnerTest::online;
  using OneLearnerTest::platform;
  using OneLearnerTest::proxy;
  using OneLearnerTest::serve;
  using OneLearnerTest::sink;
  using OneLearnerTest::startAgain;
  using OneLearnerTest::tokens;

  // The whole home on one disk of its own when one can be had: the store,
  // the sign-ins' files and the keyring's file.
  testsupport::SmallDisk disk{16u << 20};
  std::shared_ptr<keychain::FaultyBackend> faulty;
  // In front of it: the program's keychain, whose writes can hang.
  std::shared_ptr<HoldingBackend> holding;

  void SetUp() override {
    std::string home = dir.Path();
    if (disk.Mounted()) {
      home = disk.Dir();
      storeFile = disk.File("velkora.db");
      marksDir = disk.File("signins");
    }
    faulty =
        std::make_shared<keychain::FaultyBackend>(std::make_shared<testsupport::FileBackend>(home));
    holding = std::make_shared<HoldingBackend>(faulty);
    keys = keychain::Keychain::Open(std::string(kProxyService), holding);
    OneLearnerTest::SetUp();
  }
  void TearDown() override {
    holding->Release();
    disk.Free();
    OneLearnerTest::TearDown();
  }
  // The folder of the sign-ins' files.
  std::string signinsDir() const { return marksDir.empty() ? dir.File("signins") : marksDir; }

  // The keychain as the next start finds it.
  std::shared_ptr<keychain::Keychain> keychainOf(std::shared_ptr<keychain::Backend> backend) {
    return keychain::Keychain::Open(std::string(kProxyService), std::move(backend));
  }
  // The program closes, as the shell closes it.
  void close() {
    tokens->Stop();
    proxy.Stop();
    aKeychainOfItsOwn();
  }
  // The next start is a process of its own, with a keychain of its own: a
  // close cuts this one's calls to half its grace each.
  void aKeychainOfItsOwn() { keys = keychainOf(holding); }
  // Three of A's answers wait: given while the line is down.
  void answersOfAWait() {
    online->Set(false);
    auto given = serve("POST", answersPath(kSessionA), kAnswersOfA, kJSON);
    EXPECT_EQ(given.Code(), 503) << given.Body();
    online->Set(true);
    auto waiting = box->Counts(bg);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->Waiting, 3);
  }
  std::size_t deliveredOfA() {
    return platform.WithPractice(
        [](testsupport::Practice& p) { return p.sessions.at(kSessionA).answers.size(); });
  }
  // What the next run sends of A's, and under whose token.
  void answersGoUnderA(NextRun& next) {
    online->Set(true);
    (void)next.box->FlushAll(bg);
    EXPECT_EQ(deliveredOfA(), 3u) << "A's waiting answers were lost";
    for (const Call& c : platform.CallsOf(answersPath(kSessionA))) {
      EXPECT_EQ(platform.AccountOf(c.Bearer()), a.account);
    }
  }
  // A's sign-in as an earlier version kept it: an entry that names no file,
  // and no file.
  void asAnEarlierVersionKeptA() {
    ASSERT_TRUE(
        faulty->Write(kProxyService, "signin",
                      R"({"refresh":")" + a.refresh + R"(","access":")" + a.access + R"("})"));
    auto all = marks()->All();
    ASSERT_TRUE(all);
    for (const std::string& id : *all) ASSERT_TRUE(marks()->Remove(id));
  }
  // A run on a keychain that never answers, on a computer that holds nothing
  // of anybody's (A signed out with the line up first), and B signed in on
  // it for the run alone; B's access token.
  std::unique_ptr<NextRun> aRunWithoutAKeychain(std::string& accessOfB) {
    auto out = serve("POST", "/api/v1/auth/logout", "", kJSON);
    EXPECT_EQ(out.Code(), 204) << out.Body();
    close();
    auto next = startAgain(keychainOf(nullptr));
    EXPECT_TRUE(next);
    if (!next) return next;
    EXPECT_FALSE(next->keys->Durable());
    auto in = someoneSignsIn(*next);
    EXPECT_EQ(in.Code(), 200) << in.Body();
    accessOfB = next->tokens->Access();
    EXPECT_TRUE(platform.Valid(accessOfB));
    EXPECT_NE(platform.AccountOf(accessOfB), a.account);
    return next;
  }
  // A sign-in of somebody else through the page of `next`.
  http::Recorder someoneSignsIn(NextRun& next) {
    return next.serve("POST", "/api/v1/auth/signin/start", R"({"email":"b@example.org"})");
  }
};

// How the keychain misses the newest pair of the sign-in by the close.
enum class Missed {
  Refused,       // it refuses every change from then on until after the close
  AnsweredLate,  // its write hangs past the close, and then goes through
};

// A's renewal on a page read, in which the platform retires A's pair, or B's
// sign-in over A, while the keychain misses the new pair by the close, with
// three of A's answers waiting; then the program closes. Gives the new
// pair's refresh token.
std::string newPairMissedByTheClose(KeychainRoads& t, bool signIn, Missed how) {
  t.answersOfAWait();
  const bool late = how == Missed::AnsweredLate;
  if (late) {
    // The close cuts the keychain's call after its grace, short here.
    t.tokens->CloseGrace = 100ms;
    t.holding->Hold("signin");
  } else {
    t.faulty->FailFrom(keychain::FaultyBackend::Op::Change, 1, Error("the keyring is locked"));
  }
  std::string method = "GET";
  std::string target = kPageB;
  std::string body;
  if (signIn) {
    method = "POST";
    target = "/api/v1/auth/signin/start";
    body = R"({"email":"b@example.org"})";
  } else {
    t.platform.Expire(t.a.access);
  }
  if (late) {
    // The step waits for the keychain, on a thread of its own, until the close.
    t.inBackground(method, target, body);
    EXPECT_TRUE(t.holding->AwaitHeld(1)) << "the new pair never reached the keychain";
    t.close();
    t.joinAll();
    t.holding->Release();
    EXPECT_TRUE(t.holding->AwaitThrough(1)) << "the keychain's late write never went through";
  } else {
    auto done = t.serve(method, target, body, kJSON);
    EXPECT_EQ(done.Code(), 200) << done.Body();
    t.close();
  }
  return t.tokens->RefreshToken();
}

std::vector<KeychainRoad> keychainRoads() {
  std::vector<KeychainRoad> out;
  for (Missed how : {Missed::Refused, Missed::AnsweredLate}) {
    const bool late = how == Missed::AnsweredLate;
    out.push_back({late ? "ARenewedPairWhoseKeepingAnswersAfterTheClose"
                        : "ARenewedPairTheKeychainRefusesUntilAfterTheClose",
                   [how](KeychainRoads& t) {
                     const std::string renewed = newPairMissedByTheClose(t, false, how);
                     ASSERT_FALSE(renewed.empty());
                     ASSERT_NE(renewed, t.a.refresh);
                     // The keyring answers at the next start.
                     t.faulty->Clear();
                     auto next = t.startAgain();
                     ASSERT_TRUE(next);
                     EXPECT_TRUE(next->tokens->SignedIn()) << "A lost the sign-in";
                     EXPECT_EQ(next->tokens->RefreshToken(), renewed)
                         << "A is held with the pair the platform retired";
                     t.answersGoUnderA(*next);
                     next->proxy.RevokePending(t.bg);
                     ProxyPeer::awaitBackground(next->proxy);
                     const auto live = t.platform.LiveRefreshTokens();
                     EXPECT_NE(std::find(live.begin(), live.end(), renewed), live.end())
                         << "A's live pair, which A never ended, was ended on the platform";
                     EXPECT_FALSE(t.sink->Has("the sign-in held had been ended on this computer"));
                     // The keychain holds the pair now, and nothing else keeps it.
                     auto entry = t.faulty->Read(kProxyService, "signin");
                     ASSERT_TRUE(entry);
                     EXPECT_NE(entry->find(renewed), std::string::npos);
                     EXPECT_EQ(next->db->Setting(t.bg, "signin.held").value_or("?"), "");
                   }});
    out.push_back({late ? "ANewSignInWhoseKeepingAnswersAfterTheClose"
                        : "ANewSignInTheKeychainRefusesUntilAfterTheClose",
                   [how](KeychainRoads& t) {
                     const std::string b = newPairMissedByTheClose(t, true, how);
                     ASSERT_FALSE(b.empty());
                     ASSERT_NE(b, t.a.refresh);
                     // A's waiting answers went under A's token before B's sign-in.
                     EXPECT_EQ(t.deliveredOfA(), 3u);
                     t.faulty->Clear();
                     auto next = t.startAgain();
                     ASSERT_TRUE(next);
                     EXPECT_TRUE(next->tokens->SignedIn()) << "B lost the sign-in";
                     EXPECT_EQ(next->tokens->RefreshToken(), b);
                     next->proxy.RevokePending(t.bg);
                     ProxyPeer::awaitBackground(next->proxy);
                     EXPECT_FALSE(t.platform.Valid(t.a.access))
                         << "the sign-in that B replaced lives on";
                     const auto live = t.platform.LiveRefreshTokens();
                     EXPECT_NE(std::find(live.begin(), live.end(), b), live.end())
                         << "B's sign-in, which B never ended, was ended on the platform";
                     auto entry = t.faulty->Read(kProxyService, "signin");
                     ASSERT_TRUE(entry);
                     EXPECT_NE(entry->find(b), std::string::npos);
                     EXPECT_EQ(next->db->Setting(t.bg, "signin.held").value_or("?"), "");
                     // B is shown nothing of A's.
                     t.online->Set(false);
                     auto page = next->serve("GET", kPageA);
                     EXPECT_EQ(page.Body().find(R"("owner":)" + std::to_string(t.a.account)),
                               std::string::npos)
                         << page.Body();
                     t.online->Set(true);
                   }});
  }
  out.push_back({"ARenewedPairHeldOnlyForTheSignInThenASignOutInTheNextRun", [](KeychainRoads& t) {
                   const std::string renewed = newPairMissedByTheClose(t, false, Missed::Refused);
                   ASSERT_NE(renewed, t.a.refresh);
                   // The keyring stays locked at the next start: only what the close
                   // kept holds A's live pair.
                   auto next = t.startAgain();
                   ASSERT_TRUE(next);
                   EXPECT_TRUE(next->tokens->SignedIn()) << "A lost the sign-in";
                   EXPECT_EQ(next->tokens->RefreshToken(), renewed);
                   t.answersGoUnderA(*next);
                   // A signs out in that run: the live pair is ended then, and nothing
                   // of it stays here.
                   auto signedOut = next->serve("POST", "/api/v1/auth/logout", "");
                   EXPECT_TRUE(signedOut.Code() == 204 || signedOut.Code() == 200)
                       << signedOut.Code() << signedOut.Body();
                   EXPECT_FALSE(next->tokens->SignedIn());
                   EXPECT_EQ(next->db->Setting(t.bg, "signin.held").value_or("?"), "")
                       << "A's live pair is kept here after A signed out";
                   next->proxy.RevokePending(t.bg);
                   ProxyPeer::awaitBackground(next->proxy);
                   const auto live = t.platform.LiveRefreshTokens();
                   EXPECT_EQ(std::find(live.begin(), live.end(), renewed), live.end())
                       << "A's live pair outlived A's sign-out";
                   next->Close();
                   t.faulty->Clear();
                   auto third = t.startAgain();
                   ASSERT_TRUE(third);
                   EXPECT_FALSE(third->tokens->SignedIn())
                       << "A is signed in again after signing out";
                   auto holds = third->db->HoldsAnything(t.bg);
                   ASSERT_TRUE(holds);
                   EXPECT_FALSE(*holds) << "A's things outlived A's sign-out";
                 }});
  out.push_back({"ASignInMovedFromMemoryKeptAgainBeforeItsFileThenAKill", [](KeychainRoads& t) {
                   ASSERT_EQ(t.serve("POST", "/api/v1/auth/logout", "", kJSON).Code(), 204);
                   t.close();
                   // The next start's first look-up fails: the run begins
                   // memory-only, and B signs in for it.
                   auto late = std::make_shared<keychain::FaultyBackend>(t.faulty);
                   late->FailFrom(keychain::FaultyBackend::Op::Read, 1, Error("not started yet"));
                   std::string b;
                   {
                     auto next = t.startAgain(t.keychainOf(late));
                     ASSERT_TRUE(next);
                     ASSERT_FALSE(next->keys->Durable());
                     auto in = t.someoneSignsIn(*next);
                     ASSERT_EQ(in.Code(), 200) << in.Body();
                     b = next->tokens->RefreshToken();
                     // The folder of the sign-ins' files cannot take B's file
                     // for a while.
                     std::filesystem::remove_all(t.signinsDir());
                     std::ofstream(t.signinsDir()) << "in the way";
                     // The keychain answers at the probe's tick: B's entry moves
                     // to it, and B's file is not made yet.
                     late->Clear();
                     next->proxy.Settle(t.bg);
                     ASSERT_TRUE(next->keys->Durable());
                     EXPECT_TRUE(next->tokens->SignedIn());
                     // An answer hands over a fresh access token: B's entry is
                     // kept again.
                     t.platform.SendNewTokens(true);
                     EXPECT_EQ(next->serve("GET", kPageB).Code(), 200);
                     t.platform.SendNewTokens(false);
                     // A kill: from here nothing of the run reaches the
                     // keychain, the files or the platform.
                     late->FailFrom(keychain::FaultyBackend::Op::Change, 1, Error("killed"));
                     t.online->Set(false);
                   }
                   std::filesystem::remove(t.signinsDir());
                   t.online->Set(true);
                   auto third = t.startAgain();
                   ASSERT_TRUE(third);
                   EXPECT_TRUE(third->tokens->SignedIn())
                       << "B, who never signed out, was taken as ended here";
                   EXPECT_EQ(third->tokens->RefreshToken(), b);
                   third->proxy.RevokePending(t.bg);
                   ProxyPeer::awaitBackground(third->proxy);
                   const auto live = t.platform.LiveRefreshTokens();
                   EXPECT_NE(std::find(live.begin(), live.end(), b), live.end())
                       << "B's sign-in, which B never ended, was ended on the platform";
                 }});
  for (bool up : {true, false}) {
    out.push_back(
        {up ? "AFullHomeDiskAtASignOutWithTheLineUp" : "AFullHomeDiskAtASignOutWithTheLineDown",
         [up](KeychainRoads& t) {
           if (!t.disk.Mounted()) GTEST_SKIP() << "needs a file system of its own";
           // The disk fills to its last byte, the keyring's file with it, and
           // A signs out. Removing A's file needs no room.
           if (!up) t.platform.Stop();
           t.online->Set(up);
           ASSERT_TRUE(t.disk.Fill());
           auto out = t.serve("POST", "/api/v1/auth/logout", "", kJSON);
           EXPECT_NE(out.Code(), 503) << out.Body();
           EXPECT_TRUE(out.Code() == 204 || out.Code() == 200) << out.Code() << out.Body();
           EXPECT_FALSE(t.tokens->SignedIn());
           // Room comes back only after the close.
           t.close();
           t.disk.Free();
           if (!up) {
             ASSERT_TRUE(t.platform.Restart());
           }
           t.online->Set(true);
           auto next = t.startAgain();
           ASSERT_TRUE(next);
           EXPECT_FALSE(next->tokens->SignedIn()) << "A is signed in again at the next start";
           EXPECT_EQ(next->tokens->RefreshToken(), "");
           t.online->Set(false);
           auto page = next->serve("GET", kPageA);
           EXPECT_NE(page.Code(), 200) << page.Body();
           t.online->Set(true);
           next->proxy.RevokePending(t.bg);
           ProxyPeer::awaitBackground(next->proxy);
           EXPECT_FALSE(t.platform.Valid(t.a.access)) << "A's sign-in lives on at the platform";
           auto holds = next->db->HoldsAnything(t.bg);
           ASSERT_TRUE(holds);
           EXPECT_FALSE(*holds) << "A's things outlived A's sign-out";
         }});
  }
  out.push_back({"AKeychainThatAnswersLateAtAStart", [](KeychainRoads& t) {
                   t.answersOfAWait();
                   t.close();
                   // At the next start the keychain fails the reads of the
                   // sign-in for a while, and then answers.
                   auto late = std::make_shared<SignInReadsFail>(t.faulty);
                   auto next = t.startAgain(t.keychainOf(late));
                   ASSERT_TRUE(next);
                   EXPECT_FALSE(next->tokens->Known());
                   // A sign-in meanwhile would replace an entry never read: it is
                   // refused, and A's answers and A's sign-in stay.
                   auto in = t.someoneSignsIn(*next);
                   EXPECT_EQ(in.Code(), 503) << in.Body();
                   EXPECT_NE(in.Body().find(kKeychainSilentText), std::string::npos) << in.Body();
                   ProxyPeer::awaitBackground(next->proxy);
                   auto waiting = next->box->Counts(t.bg);
                   ASSERT_TRUE(waiting);
                   EXPECT_EQ(waiting->Waiting, 3) << "A's waiting answers were wiped";
                   // The probe's tick reads it again: A is signed in within the run.
                   late->failing = false;
                   next->proxy.Settle(t.bg);
                   EXPECT_TRUE(next->tokens->SignedIn());
                   EXPECT_EQ(next->tokens->RefreshToken(), t.a.refresh);
                   t.answersGoUnderA(*next);
                   EXPECT_TRUE(t.platform.Valid(t.a.access));
                 }});
  out.push_back({"AKeychainWhoseFirstLookUpFailsAtAStart", [](KeychainRoads& t) {
                   t.answersOfAWait();
                   t.close();
                   // The very first look-up fails: the run begins memory-only.
                   auto late = std::make_shared<keychain::FaultyBackend>(t.faulty);
                   late->FailFrom(keychain::FaultyBackend::Op::Read, 1, Error("not started yet"));
                   auto next = t.startAgain(t.keychainOf(late));
                   ASSERT_TRUE(next);
                   EXPECT_FALSE(next->keys->Durable());
                   EXPECT_FALSE(next->tokens->SignedIn());
                   auto in = t.someoneSignsIn(*next);
                   EXPECT_EQ(in.Code(), 503) << in.Body();
                   ProxyPeer::awaitBackground(next->proxy);
                   // The keychain answers at the probe's tick: the run moves to it,
                   // and A is signed in within the run.
                   late->Clear();
                   next->proxy.Settle(t.bg);
                   EXPECT_TRUE(next->keys->Durable());
                   EXPECT_TRUE(next->tokens->SignedIn());
                   EXPECT_EQ(next->tokens->RefreshToken(), t.a.refresh);
                   t.answersGoUnderA(*next);
                   ProxyPeer::awaitBackground(next->proxy);
                   EXPECT_TRUE(t.platform.Valid(t.a.access));
                 }});
  out.push_back(
      {"TheFirstStartAfterAnUpdateWhoseFirstLookUpFails", [](KeychainRoads& t) {
         t.answersOfAWait();
         t.close();
         t.asAnEarlierVersionKeptA();
         // The first start of this version: the very first look-up fails, so
         // the run begins memory-only, and B signs in on the page.
         auto late = std::make_shared<keychain::FaultyBackend>(t.faulty);
         late->FailFrom(keychain::FaultyBackend::Op::Read, 1, Error("not started yet"));
         auto next = t.startAgain(t.keychainOf(late));
         ASSERT_TRUE(next);
         ASSERT_FALSE(next->keys->Durable());
         EXPECT_FALSE(next->tokens->Known()) << "a run that cannot see A's entry read nobody";
         auto in = t.someoneSignsIn(*next);
         EXPECT_EQ(in.Code(), 503) << in.Body();
         EXPECT_NE(in.Body().find(kKeychainSilentText), std::string::npos) << in.Body();
         EXPECT_EQ(in.Body().find("refresh_token"), std::string::npos) << in.Body();
         ProxyPeer::awaitBackground(next->proxy);
         EXPECT_FALSE(next->tokens->SignedIn());
         auto waiting = next->box->Counts(t.bg);
         ASSERT_TRUE(waiting);
         EXPECT_EQ(waiting->Waiting, 3) << "A's waiting answers were wiped";
         // Whoever sits there is shown nothing of A's.
         t.online->Set(false);
         auto page = next->serve("GET", kPageA);
         EXPECT_EQ(page.Body().find(R"("owner":)" + std::to_string(t.a.account)), std::string::npos)
             << page.Body();
         t.online->Set(true);
         // The keychain answers at the probe's tick: the run moves to it, and
         // A, whose entry it holds, is signed in within the run.
         late->Clear();
         next->proxy.Settle(t.bg);
         ProxyPeer::awaitBackground(next->proxy);
         EXPECT_TRUE(next->keys->Durable());
         EXPECT_TRUE(next->tokens->SignedIn());
         EXPECT_EQ(next->tokens->RefreshToken(), t.a.refresh);
         t.answersGoUnderA(*next);
         ProxyPeer::awaitBackground(next->proxy);
         EXPECT_TRUE(t.platform.Valid(t.a.access)) << "A was ended on the platform";
       }});
  // The line comes back at the probe's tick itself, or by a platform answer
  // before a tick.
  for (bool atTheTick : {true, false}) {
    out.push_back(
        {atTheTick ? "ASignOutWithTheLineDownOnARunWithoutAKeychainThenTheProbeFindsTheLine"
                   : "ASignOutWithTheLineDownOnARunWithoutAKeychainThenAnAnswerBringsTheLine",
         [atTheTick](KeychainRoads& t) {
           std::string accessOfB;
           auto next = t.aRunWithoutAKeychain(accessOfB);
           ASSERT_TRUE(next);
           // B signs out with the line down: what would end B on the
           // platform lasts only as long as the run, and B is told so.
           t.online->Set(false);
           auto out = next->serve("POST", "/api/v1/auth/logout");
           EXPECT_EQ(out.Code(), 200) << out.Body();
           EXPECT_NE(out.Body().find(kSignOutForTheRunText), std::string::npos) << out.Body();
           EXPECT_FALSE(next->tokens->SignedIn());
           ProxyPeer::awaitBackground(next->proxy);
           ASSERT_TRUE(t.platform.Valid(accessOfB));
           if (!atTheTick) t.online->Set(true);
           // One probe tick: B is ended in the run.
           int ticks = 0;
           ProxyPeer::setProbeWait(next->proxy, [&](const Context&, std::chrono::milliseconds) {
             return ticks++ == 0;
           });
           next->proxy.Probe(t.bg, 10s);
           ProxyPeer::awaitBackground(next->proxy);
           EXPECT_TRUE(t.online->Is());
           EXPECT_FALSE(t.platform.Valid(accessOfB))
               << "B's sign-out is never completed on the platform";
         }});
  }
  out.push_back({"ACloseSignedInOnARunWithoutAKeychain", [](KeychainRoads& t) {
                   std::string accessOfB;
                   auto next = t.aRunWithoutAKeychain(accessOfB);
                   ASSERT_TRUE(next);
                   // The app closes with B signed in and the line up: nothing
                   // after the run holds B's sign-in, so the close ends it.
                   next->Close();
                   EXPECT_FALSE(t.platform.Valid(accessOfB))
                       << "B lives on at the platform with nothing here to end it";
                   EXPECT_TRUE(t.sink->Has("was ended on the server at the close"));
                 }});
  out.push_back({"ARenewedPairTheKeychainRefusedOnce", [](KeychainRoads& t) {
                   t.answersOfAWait();
                   // A's token runs out; the platform swaps the pair on a read,
                   // and the keychain refuses that one write.
                   t.platform.Expire(t.a.access);
                   t.faulty->FailNth(keychain::FaultyBackend::Op::Change, 1,
                                     Error("the keyring is busy"));
                   auto read = t.serve("GET", kPageB, "", kJSON);
                   EXPECT_EQ(read.Code(), 200) << read.Body();
                   const std::string renewed = t.tokens->RefreshToken();
                   ASSERT_NE(renewed, t.a.refresh);
                   // Nothing renews again before the close.
                   t.close();
                   auto next = t.startAgain();
                   ASSERT_TRUE(next);
                   EXPECT_TRUE(next->tokens->SignedIn()) << "A lost the sign-in";
                   EXPECT_EQ(next->tokens->RefreshToken(), renewed);
                   t.answersGoUnderA(*next);
                   for (const std::string& live : t.platform.LiveRefreshTokens()) {
                     EXPECT_EQ(live, renewed) << "a pair lives on with nobody holding it";
                   }
                 }});
  out.push_back({"ANewAccessTokenTheKeychainRefusesUntilTheClose", [](KeychainRoads& t) {
                   t.answersOfAWait();
                   // The keyring is locked from here until after the close: it
                   // refuses every change. An answer hands over a fresh access
                   // token; the refresh token stays the one the keychain holds.
                   t.faulty->FailFrom(keychain::FaultyBackend::Op::Change, 1,
                                      Error("the keyring is locked"));
                   t.platform.SendNewTokens(true);
                   auto read = t.serve("GET", kPageB, "", kJSON);
                   EXPECT_EQ(read.Code(), 200) << read.Body();
                   t.platform.SendNewTokens(false);
                   ASSERT_EQ(t.tokens->RefreshToken(), t.a.refresh);
                   t.close();
                   // The keyring is unlocked at the next start: it holds A's
                   // sign-in, which nobody ended.
                   t.faulty->Clear();
                   auto next = t.startAgain();
                   ASSERT_TRUE(next);
                   EXPECT_TRUE(next->tokens->SignedIn()) << "A lost the sign-in";
                   t.answersGoUnderA(*next);
                   ProxyPeer::awaitBackground(next->proxy);
                   const auto live = t.platform.LiveRefreshTokens();
                   EXPECT_NE(std::find(live.begin(), live.end(), t.a.refresh), live.end())
                       << "A's sign-in, which A never ended, was ended on the platform";
                   EXPECT_FALSE(t.sink->Has("the sign-in held had been ended on this computer"));
                 }});
  out.push_back(
      {"ASignOutCutShortThenTheDataKeyAnswersLateAtTheStart", [](KeychainRoads& t) {
         // A's sign-out is cut short (a kill) once A is kept to be
         // ended: A's row is in the store, A's entry and file stay.
         ASSERT_TRUE(t.db->AddRevoke(t.bg, store::Revoke{.ID = 0,
                                                         .Base = t.platform.Base(),
                                                         .Refresh = t.a.refresh,
                                                         .Access = t.a.access}));
         t.close();
         // At the next start the keychain answers for the sign-in
         // but not yet for the data key, so A's row cannot be read.
         auto late = std::make_shared<EntryReadsFail>(t.faulty, "datakey");
         auto next = t.startAgain(t.keychainOf(late));
         ASSERT_TRUE(next);
         // It answers before the probe's next tick: the page's own
         // request is the first to read with it.
         late->failing = false;
         t.online->Set(false);
         auto page = next->serve("GET", kPageA);
         EXPECT_EQ(page.Body().find(R"("owner":)" + std::to_string(t.a.account)), std::string::npos)
             << "A's page was served after A signed out: " << page.Code();
         EXPECT_FALSE(next->tokens->SignedIn()) << "A, who signed out, is signed in";
         t.online->Set(true);
       }});
  out.push_back({"AFullHomeDiskAtASignOutThenTheProbeTicks", [](KeychainRoads& t) {
                   if (!t.disk.Mounted()) GTEST_SKIP() << "needs a file system of its own";
                   // A signs out with the line up on a full disk: A is ended on the
                   // platform at once, and A's entry stays in the keychain.
                   ASSERT_TRUE(t.disk.Fill());
                   auto out = t.serve("POST", "/api/v1/auth/logout", "", kJSON);
                   EXPECT_TRUE(out.Code() == 204 || out.Code() == 200) << out.Code() << out.Body();
                   ProxyPeer::awaitBackground(t.proxy);
                   ASSERT_FALSE(t.platform.Valid(t.a.access));
                   const std::size_t logouts = t.platform.Count("/api/v1/auth/logout");
                   const auto told = [&t] {
                     std::size_t n = 0;
                     for (const std::string& r : t.sink->Records()) {
                       n += r.find("was still in the keychain; it is ended") != std::string::npos;
                     }
                     return n;
                   };
                   const std::size_t warned = told();
                   // The probe ticks while the disk stays full.
                   for (int tick = 0; tick < 3; ++tick) {
                     t.proxy.Settle(t.bg);
                     ProxyPeer::awaitBackground(t.proxy);
                   }
                   EXPECT_EQ(t.platform.Count("/api/v1/auth/logout"), logouts)
                       << "a sign-in ended on the platform is ended there again at every tick";
                   EXPECT_EQ(told(), warned)
                       << "every tick tells of an ending that this run carried out already";
                   t.disk.Free();
                 }});
  out.push_back(
      {"APageReadWithNobodySignedInThenAFullDisk", [](KeychainRoads& t) {
         if (!t.disk.Mounted()) GTEST_SKIP() << "needs a file system of its own";
         ASSERT_EQ(t.serve("POST", "/api/v1/auth/logout", "", kJSON).Code(), 204);
         // Nobody is signed in, and the page reads an answer that is kept.
         t.platform.Script(
             "GET", "/api/v1/site",
             [](const Call&) { return testsupport::Reply::JSON(200, R"({"site":"velkora"})"); },
             true);
         ASSERT_EQ(t.serve("GET", "/api/v1/site", "", kJSON).Code(), 200);
         ASSERT_TRUE(t.kept("/api/v1/site"));
         t.close();
         // The next start finds nothing of a person's, and the disk fills.
         auto next = t.startAgain();
         ASSERT_TRUE(next);
         EXPECT_FALSE(t.sink->Has("what a person kept was left here"))
             << "a page kept for nobody was taken for a person's things";
         ASSERT_TRUE(t.disk.Fill());
         auto in = t.someoneSignsIn(*next);
         EXPECT_EQ(in.Code(), 200) << in.Body();
         EXPECT_TRUE(next->tokens->SignedIn());
         EXPECT_FALSE(next->db->WipeOwed());
         // B is shown nothing of A's.
         t.online->Set(false);
         auto page = next->serve("GET", kPageA);
         EXPECT_EQ(page.Body().find(R"("owner":)" + std::to_string(t.a.account)), std::string::npos)
             << page.Body();
         t.online->Set(true);
         t.disk.Free();
       }});
  out.push_back({"ANoteOfAnySignInFromAnEarlierVersion", [](KeychainRoads& t) {
                   // An earlier version noted "whichever sign-in the keychain
                   // holds" to be ended, from a run without the keychain.
                   ASSERT_TRUE(t.db->SetSetting(t.bg, "signin.end-held", "*"));
                   t.close();
                   // The next start cannot read the sign-in at first, then can;
                   // C signs in and keeps a page.
                   std::string accessOfC;
                   {
                     auto third = t.startAgain(
                         t.keychainOf(std::make_shared<FirstSignInReadFails>(t.faulty)));
                     ASSERT_TRUE(third);
                     third->proxy.Settle(t.bg);
                     auto in = t.someoneSignsIn(*third);
                     ASSERT_EQ(in.Code(), 200) << in.Body();
                     accessOfC = third->tokens->Access();
                     ASSERT_NE(t.platform.AccountOf(accessOfC), t.a.account);
                     ASSERT_EQ(third->serve("GET", kPageB).Code(), 200);
                     ProxyPeer::awaitBackground(third->proxy);
                     third->tokens->Stop();
                     third->proxy.Stop();
                   }
                   // The start after it leaves C, who never signed out, signed in.
                   t.aKeychainOfItsOwn();
                   auto fourth = t.startAgain();
                   ASSERT_TRUE(fourth);
                   EXPECT_TRUE(fourth->tokens->SignedIn()) << "C was signed out by the note";
                   EXPECT_EQ(fourth->tokens->Access(), accessOfC);
                   fourth->proxy.RevokePending(t.bg);
                   ProxyPeer::awaitBackground(fourth->proxy);
                   EXPECT_TRUE(t.platform.Valid(accessOfC)) << "C was ended at the platform";
                   t.online->Set(false);
                   EXPECT_EQ(fourth->serve("GET", kPageB).Code(), 200) << "C's things were wiped";
                   t.online->Set(true);
                 }});
  out.push_back(
      {"AListOfAnEarlierVersionThatTheKeychainWillNotDelete", [](KeychainRoads& t) {
         // An earlier version kept the sign-ins to end in one list;
         // X's is in it, and the keychain refuses to delete the list.
         const auto x = t.platform.SignIn();
         ASSERT_TRUE(t.faulty->Write(kProxyService, "signin.to-end",
                                     R"([{"base":")" + t.platform.Base() + R"(","refresh":")" +
                                         x.refresh + R"(","access":")" + x.access + R"("}])"));
         t.close();
         t.online->Set(false);
         auto next = t.startAgain(
             t.keychainOf(std::make_shared<RemovalRefused>(t.faulty, "signin.to-end")));
         ASSERT_TRUE(next);
         for (int tick = 0; tick < 3; ++tick) next->proxy.Settle(t.bg);
         auto rows = next->db->Revokes(t.bg);
         ASSERT_TRUE(rows);
         EXPECT_EQ(std::count_if(rows->begin(), rows->end(),
                                 [&](const store::Revoke& rv) { return rv.Refresh == x.refresh; }),
                   1)
             << "X is kept to be ended once, not once per tick";
         t.online->Set(true);
         next->proxy.RevokePending(t.bg);
         EXPECT_FALSE(t.platform.Valid(x.access)) << "X was never ended";
       }});
  return out;
}

TEST_P(KeychainRoads, TheSignInSurvivesAKeychainThatFailsAndEndsOnlyWhenAsked) {
  auto page = serve("GET", kPageA, "", kJSON);
  ASSERT_EQ(page.Code(), 200) << page.Body();
  ASSERT_TRUE(kept(kPageA));
  GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Roads, KeychainRoads, ::testing::ValuesIn(keychainRoads()),
                         [](const ::testing::TestParamInfo<KeychainRoad>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace velkora::proxy
