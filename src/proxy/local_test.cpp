// The /_desktop/ routes, asked through the proxy's ServeHTTP (origin guard
// and dispatch included) over a real store file, a real outbox and the
// loopback platform.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "json/json.h"
#include "outbox/outbox.h"
#include "proxy/answers.h"
#include "proxy/local.h"
#include "proxy/proxy_testing.h"
#include "support/serve.h"
#include "text/timefmt.h"

namespace velkora::proxy {

// The proxy's private state that the local routes read, for their tests.
class LocalPeer {
 public:
  // The status route copies this flag into its answer as data_reset, so setting it here spares a
  // test from having to bring about a real reset.
  static void setDataReset(Proxy& p, bool on) { p.dataReset.store(on); }
  // The context decides whose kept pages describe may read, so a test passes one of its own
  // choosing: of a sign-in now held, of one that has ended, or of none.
  static std::string describe(Proxy& p, const Context& ctx, const outbox::Item& item) {
    return p.describe(ctx, item);
  }
};

namespace {

using namespace std::chrono_literals;
using testing::ProxyTest;
using testsupport::Call;
using testsupport::Reply;

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The headers that ask() sends. Tests that need other headers, or none, call serve() directly, as
// the page-error and foreign-origin tests do.
const HeaderList kJSON{{"Content-Type", "application/json"}};

// The bytes expected of a usual problem document: its keys in the order $schema, detail, status,
// title, and a line feed at the end. The detail is quoted as JSON, but the title goes in raw and
// so must hold nothing that needs escaping. The 409 for a full subject has another form, with
// status first and no $schema, and the tests that expect it write it out themselves.
std::string problemBody(int status, std::string_view title, std::string_view detail) {
  return "{\"$schema\":\"desktop:/schemas/ErrorModel.json\",\"detail\":" + json::Quote(detail) +
         ",\"status\":" + std::to_string(status) + ",\"title\":\"" + std::string(title) + "\"}\n";
}

// A sender that takes everything; the routes never send.
outbox::Sender takeAll() {
  return [](const Context&, std::string_view, std::string_view,
            std::string_view) -> Result<outbox::Reply> {
    return outbox::Reply{200, "{}"};
  };
}

// The fixture's rule is that hooks are read when the table is built: LocalHandler keeps a const
// copy, so a test that changes `hooks` must call build() again before it asks. `durable` is the
// exception, because the copied function still reads the fixture's own member on every call.
class LocalTest : public ProxyTest {
 protected:
  // The proxy is given the bare pointer, not a share in it. Whoever replaces the box must set
  // proxy.Outbox again before the next request, as SyncTest's SetUp does.
  std::unique_ptr<outbox::Outbox> box;
  Hooks hooks;
  // Atomic because the Durable hook reads it, and hooks must bear calls from any request thread
  // while the test's thread may be writing.
  std::atomic<bool> durable{false};
  const Context ctx = Context::Background();

  // The base goes first, since the store and the proxy used below are its own. The store is put on
  // the test's clock before anything is queued, so that the times in the refused list can be
  // compared exactly. Durable is set before build(), because LocalHandler fails without it.
  void SetUp() override {
    ProxyTest::SetUp();
    db->SetClock(clock);
    box = std::make_unique<outbox::Outbox>(*db, takeAll());
    proxy.Outbox = box.get();
    ProxyPeer::setReachWait(proxy, 2s);
    hooks.Variant = "quenlo";
    hooks.Version = "1.4.2";
    hooks.Durable = [this] { return durable.load(); };
    build();
  }

  // Puts a fresh route table into the proxy, made from the hooks as they are now. When
  // LocalHandler fails, the assertion leaves this function before the assignment, so the proxy
  // keeps its former table.
  void build() {
    auto local = proxy.LocalHandler(hooks);
    ASSERT_TRUE(local) << local.error().Text();
    proxy.Local = *local;
  }

  // The finder's address is what adds the school routes and fills the status's school member. The
  // variant alone would change no more than the name the status reports.
  void school() {
    hooks.Variant = "drassin";
    hooks.SchoolFinder = *http::ParseURI("https://schools.velkora.example");
    build();
  }

  // What the web client sends: every call carries Content-Type: application/json.
  http::Recorder ask(std::string_view method, std::string_view target, std::string body = "") {
    return serve(method, target, std::move(body), kJSON);
  }

  // Queues a request and, when `refuse` is given, marks it refused with that reason.
  std::int64_t queue(std::string kind, std::string path, std::string body,
                     std::optional<std::string> refuse = std::nullopt) {
    // The counter makes the key unique, as in "answers:0" and "answers:1", so two requests with
    // the same kind, path and body stay two rows. The same key then finds the new row's id.
    std::string dedupe = kind + ":" + std::to_string(next++);
    EXPECT_TRUE(box->Put(ctx, kind, "POST", path, body, dedupe, false));
    auto id =
        store::QueryInt(db->Database(), ctx, "SELECT id FROM outbox WHERE dedupe = ?", {dedupe});
    // Two things are checked: that the query ran, and that it found a row.
    EXPECT_TRUE(id && *id);
    // The refusal is written straight into the row, so no sending loop has to run and no platform
    // has to refuse. The text in last_error is what the refused list later gives as the reason.
    if (refuse) {
      EXPECT_TRUE(db->Database().Exec(
          ctx, "UPDATE outbox SET refused = 1, last_error = ? WHERE id = ?", {*refuse, **id}));
    }
    return **id;
  }

  // Keeps a page in the cache under its path and query, such as
  // "/api/v1/results/class-subjects/7/sheet?term_id=2". The Nobodys mark is left alone, so the
  // page counts as a person's and is not read for nobody. A test that wants an open page fills in
  // a store::Cached itself.
  void keep(std::string key, std::string body, int status = 200) {
    store::Cached c;
    c.Status = status;
    c.ContentType = "application/json";
    c.Body = store::Bytes(body.begin(), body.end());
    ASSERT_TRUE(db->PutCache(ctx, key, c));
  }

  // The key and the subject are independent of each other: "pack:1" can be put down with 45
  // questions of subject 4. That is how a test fills a subject's room through a download other
  // than the one it then asks for.
  void putDownload(std::string key, std::string kind, std::int64_t subject, int questions) {
    store::Download d;
    d.Key = std::move(key);
    d.Kind = std::move(kind);
    d.RefID = subject;
    d.Title = "Download " + d.Key;
    d.SubjectID = subject;
    d.Questions = questions;
    d.Bytes = 100;
    ASSERT_TRUE(db->PutDownload(ctx, d, {}, {}));
  }

  // Counts up through the whole test and is not set back when rows are deleted, so keys stay
  // distinct between the cases of one table. Each test gets a new fixture and starts from 0.
  int next = 0;
};

// ---- The table

TEST_F(LocalTest, BuildsInBothEditionsAndNeedsDurable) {
  school();  // the school edition's table registers too
  Hooks none;
  // Everything but Durable may be left out. The variant is set to show that the refusal is about
  // Durable and not about an empty struct; LocalHandler checks it before it builds any table.
  none.Variant = "quenlo";
  auto refused = proxy.LocalHandler(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "local routes: the hooks have no Durable");
}

TEST_F(LocalTest, PathsWithoutARoute) {
  struct Case {
    std::string method, path;
    HeaderList headers;
    int status;
    std::string allow, body;
  };
  // A path that no pattern covers answers 404, while a path known under another method answers 405
  // and lists the methods in Allow. A GET row serves HEAD too, hence "GET, HEAD". The school paths
  // give 404 because the fixture's hooks carry no finder address, so their rows were not added.
  // The bodies are the mux's plain text, not problem documents.
  const std::vector<Case> cases = {
      // Passes the origin guard with any body, but has no route here.
      {"POST", "/_desktop/e2e/result", {}, 404, "", "404 page not found\n"},
      {"GET", "/_desktop/school", kJSON, 404, "", "404 page not found\n"},
      {"POST", "/_desktop/school", kJSON, 404, "", "404 page not found\n"},
      {"GET", "/_desktop/schools", kJSON, 404, "", "404 page not found\n"},
      {"GET", "/_desktop/nothing", kJSON, 404, "", "404 page not found\n"},
      {"PUT", "/_desktop/status", kJSON, 405, "GET, HEAD", "Method Not Allowed\n"},
      {"GET", "/_desktop/sync", kJSON, 405, "POST", "Method Not Allowed\n"},
      {"GET", "/_desktop/refused/4", kJSON, 405, "DELETE", "Method Not Allowed\n"},
      {"POST", "/_desktop/downloads", kJSON, 405, "GET, HEAD", "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto rec = serve(c.method, c.path, "", c.headers);
    EXPECT_EQ(rec.Code(), c.status);
    // An expected "" stands for no Allow header, so the 404 rows also check that none is sent.
    EXPECT_EQ(rec.ResultHeader().Get("Allow"), c.allow);
    EXPECT_EQ(rec.Body(), c.body);
  }
}

// The body is one that the open route accepts with 204, and the hook would note the call. A 403
// with `opened` still false therefore shows that the request was stopped in ServeHTTP and did not
// reach the route.
TEST_F(LocalTest, ForeignOriginIsRefusedBeforeTheRoutes) {
  bool opened = false;
  hooks.OpenURL = [&opened](const std::string&) { opened = true; };
  build();
  auto rec = serve("POST", "/_desktop/open", R"({"url":"https://example.com/"})",
                   {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(rec.Code(), 403);
  EXPECT_FALSE(opened);
}

// ---- Status

TEST_F(LocalTest, Status) {
  // `want` is compared byte for byte, so the order of the keys counts as much as their values.
  // `drassin` sets both the variant and the finder's address, as the school edition does.
  struct Case {
    std::string name;
    bool drassin, withUpdate, signedIn, online, durable, reset;
    int waiting, refused;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"learner, nothing set", false, false, false, true, false, false, 0, 0,
       R"({"variant":"quenlo","version":"1.4.2","online":true,"waiting":0,"refused":0,)"
       R"("signed_in":false,"durable":false,"update":null,"data_reset":false,"school":null})"},
      {"learner, everything set", false, true, true, false, true, true, 2, 1,
       R"({"variant":"quenlo","version":"1.4.2","online":false,"waiting":2,"refused":1,)"
       R"("signed_in":true,"durable":true,"update":{"bundle":"2026.12.1","shell":"1.4.2",)"
       R"("restart_ready":false,"package_update":false},"data_reset":true,"school":null})"},
      // The writes waiting are a person's: with nobody signed in none are counted.
      {"school edition, no school chosen", true, false, false, true, true, false, 1, 0,
       R"({"variant":"drassin","version":"1.4.2","online":true,"waiting":0,"refused":0,)"
       R"("signed_in":false,"durable":true,"update":null,"data_reset":false,"school":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so what the case before left behind is cleared first: its rows,
    // its sign-in, its update hook and its finder. Without that, the third case would find the
    // second one's sign-in and report signed_in as true.
    ASSERT_TRUE(db->Database().Exec(ctx, "DELETE FROM outbox"));
    ASSERT_TRUE(tokens->Clear());
    hooks.Variant = c.drassin ? "drassin" : "quenlo";
    hooks.SchoolFinder.reset();
    hooks.Update = nullptr;
    if (c.drassin) hooks.SchoolFinder = *http::ParseURI("https://schools.velkora.example");
    if (c.withUpdate) {
      hooks.Update = [] {
        return *json::Parse(
            R"({"bundle":"2026.12.1","shell":"1.4.2","restart_ready":false,"package_update":false})");
      };
    }
    // The table is built after this case's hooks are set and before the request. The line,
    // `durable`, the reset flag and the rows can be set afterwards, since the status route reads
    // those anew on each request.
    build();
    if (c.signedIn) signIn();
    online->Set(c.online);
    durable = c.durable;
    LocalPeer::setDataReset(proxy, c.reset);
    // A refused row counts as refused and no longer as waiting. In the second case three rows are
    // queued and one of them is marked refused, which gives waiting 2 and refused 1.
    for (int i = 0; i < c.waiting; ++i) queue("answers", "/api/v1/a", "{}");
    for (int i = 0; i < c.refused; ++i) queue("answers", "/api/v1/a", "{}", "refused");

    auto rec = ask("GET", "/_desktop/status");
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(rec.Body(), c.want + "\n");
  }
}

TEST_F(LocalTest, StatusShowsNoCountsWhenTheyFail) {
  // The sign-in matters here: for nobody the route does not ask for the counts at all, and the
  // test would see zeros without the failure it is about. With someone signed in, Counts runs,
  // fails on the dropped table and leaves both numbers at 0, while the answer stays a 200.
  signIn();
  queue("answers", "/api/v1/a", "{}");
  ASSERT_TRUE(db->Database().Exec(ctx, "DROP TABLE outbox"));
  auto rec = ask("GET", "/_desktop/status");
  EXPECT_EQ(rec.Code(), 200);
  auto v = json::Parse(rec.Body());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["waiting"], 0);
  EXPECT_EQ((*v)["refused"], 0);
}

// The GET row answers HEAD as well and writes its JSON as usual; the HeadWriter round the recorder
// drops the body and lets the status through.
TEST_F(LocalTest, StatusByHEADHasNoBody) {
  http::Request r = request("HEAD", "/_desktop/status");
  http::Recorder rec;
  http::HeadWriter head(rec);
  proxy.ServeHTTP(head, r);
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), "");
}

// A real reader on a real socket sees the ten keys in their order.
TEST_F(LocalTest, StatusThroughCurl) {
  // The proxy belongs to the fixture, so the shared pointer gets a deleter that does nothing. The
  // server is a local of the test and is gone before the fixture takes the proxy down.
  testsupport::Served served(std::shared_ptr<http::Handler>(&proxy, [](http::Handler*) {}));
  // The time limit makes curl give up after 20 seconds, so a server that does not answer fails the
  // test instead of hanging it.
  std::string cmd = "curl -s --max-time 20 " + served.Base() + "/_desktop/status";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string body;
  char buf[512];
  // Reads to the end of curl's output before pclose, in pieces of up to 512 bytes. Closing the
  // pipe earlier could cut curl off while it still writes and spoil its exit code.
  for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) body.append(buf, n);
  int rc = pclose(out);
  // The exit code has a meaning only when the process ended by itself, so that is asked first.
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
  auto v = json::Parse(body);
  ASSERT_TRUE(v) << body;
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so this check relies on the parsed object keeping its
  // members in the order of the document.
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"variant", "version", "online", "waiting", "refused",
                                      "signed_in", "durable", "update", "data_reset", "school"}));
}

// ---- Sync

// The store's clock for the sync tests: it notes when the sending loop reads
// it to work out how long to sleep, the first read on the loop's thread after
// a row went.
class LoopClock final : public Clock {
 public:
  // The time stands still at `ms` until Advance moves it, so a row held back does not fall due by
  // the test merely taking long.
  explicit LoopClock(std::int64_t ms) : ms_(ms) {}
  std::int64_t NowMs() const override {
    std::scoped_lock lock(mu_);
    // Reads from other threads, such as a request's or the test's own, are let by: they say
    // nothing about the loop's sleep. The first read that counts disarms the clock, so the loop's
    // later reads do not signal again until the next Arm.
    if (armed_ && std::this_thread::get_id() == loop_) {
      armed_ = false;
      read_ = true;
      cv_.notify_all();
    }
    return ms_;
  }
  // Comes from the same number as NowMs, so both kinds of time move together on Advance. A read
  // here does not count as the one WaitRead waits for.
  Monotonic Steady() const override {
    std::scoped_lock lock(mu_);
    return Monotonic(std::chrono::milliseconds(ms_));
  }
  // Called on the loop's thread as a row went.
  void Arm() {
    // Forgets any earlier read along with arming, so WaitRead cannot be satisfied by one from
    // before this row went. The thread is noted here because this is called from the loop itself.
    std::scoped_lock lock(mu_);
    armed_ = true;
    read_ = false;
    loop_ = std::this_thread::get_id();
  }
  // Waits on the flag and not on the signal alone, so a read that came before this call is still
  // seen and a wake-up without cause is not taken for one. Returns false when the bound passes
  // first.
  bool WaitRead(std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return read_; });
  }
  // Wakes nobody. The sync tests depend on that: after the clock moves, the sleeping loop does not
  // learn that its row is due until something else wakes it.
  void Advance(std::chrono::milliseconds d) {
    std::scoped_lock lock(mu_);
    ms_ += d.count();
  }

 private:
  // Mutable, like the condition and the two flags, because the reading methods are const in the
  // Clock interface and still have to lock and note the read.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool armed_ = false;
  mutable bool read_ = false;
  // Holds no thread until the first Arm, and is compared only while `armed_` is true.
  std::thread::id loop_;
  std::int64_t ms_;
};

// Whether sync woke the outbox's sending loop: a row falls due on the store's
// clock only after the loop has settled on a sleep of a minute, so only a
// wake-up sends it before the failure bound.
class SyncTest : public LocalTest {
 protected:
  std::shared_ptr<LoopClock> storeClock = std::make_shared<LoopClock>(1'700'000'000'000);
  // Guards `sent`, which the loop's thread appends to and the test's thread counts.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  // Declared last, so it would be stopped and joined before the members above that its callbacks
  // use.
  std::jthread loop;

  // Runs after the base's set-up and replaces two things from it: the store's clock and the
  // outbox. The first box is destroyed by the assignment, so proxy.Outbox has to be pointed at the
  // new one before any request or loop uses it.
  void SetUp() override {
    LocalTest::SetUp();
    db->SetClock(storeClock);
    box = std::make_unique<outbox::Outbox>(
        *db, [](const Context&, std::string_view, std::string_view,
                std::string_view) -> Result<outbox::Reply> { return outbox::Reply{200, "{}"}; });
    box->OnSent = [this](const outbox::Item& item, std::string_view) {
      // Arms the clock before the row is added to `sent`: once waitSent(1) returns, the clock is
      // already watching for the loop's next read. The clock's lock is released again before `mu`
      // is taken, so the two are not held together.
      storeClock->Arm();
      std::scoped_lock lock(mu);
      sent.push_back(item.Path);
      cv.notify_all();
    };
    proxy.Outbox = box.get();
    build();
  }
  // Assigning an empty thread asks the running one to stop and joins it, so the loop is over
  // before the outbox and the store it works on are taken down. When a test started no loop, this
  // does nothing.
  void TearDown() override { loop = {}; }

  // Starts the loop with one row due and one held back for ten minutes; once
  // the due row went and the loop has worked out its sleep, moves the store's
  // clock past the hold.
  void startLoop() {
    // Neither wakes the loop, so that no wake-up is waiting when it starts.
    ASSERT_TRUE(box->PutLeased(ctx, "clock", "POST", "/api/v1/first", "{}", "first", 0ms));
    // Held for 10 minutes of the store's clock. The later step of 11 minutes puts it one minute
    // past due.
    ASSERT_TRUE(box->PutLeased(ctx, "clock", "POST", "/api/v1/held", "{}", "held", 10min));
    // Run knows contexts and not stop tokens, so the stop callback turns the thread's stop request
    // into a cancelled context. That is how TearDown gets Run to return.
    loop = std::jthread([this](std::stop_token st) {
      auto [c, cancel] = Context::Background().WithCancel();
      std::stop_callback stop(st, cancel);
      box->Run(c);
    });
    // The order of these three steps carries the test. The loop must first have sent the due row
    // and then read the old time to work out its sleep. If the clock moved earlier, the loop could
    // find the held row due by itself and send it, and the test would pass without any wake-up
    // from sync.
    ASSERT_TRUE(waitSent(1));
    ASSERT_TRUE(storeClock->WaitRead());
    storeClock->Advance(11min);
  }
  // `n` counts all rows sent since the start, so waitSent(2) means that the held row has gone as
  // well. Returns false when the bound passes first.
  bool waitSent(size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return sent.size() >= n; });
  }
};

// With the line down the route asks the platform once, through Reachable, and sets the line by the
// answer. It then looks at the line again and, now that it is up, kicks the outbox. The single
// call to the site address is that question, and the second row sent is the kick's effect.
TEST_F(SyncTest, WhileDownAPlatformThatAnswersBringsTheLineUpAndWakesTheSender) {
  startLoop();
  online->Set(false);
  auto rec = ask("POST", "/_desktop/sync");
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_EQ(rec.Body(), "");
  EXPECT_TRUE(online->Is());
  EXPECT_EQ(platform.Count("/api/v1/site"), 1u);
  EXPECT_TRUE(waitSent(2));
}

// No loop is started, as there is no sending to watch: the question fails, the line stays down and
// the kick is not reached. The answer is 204 even so, so the caller learns the outcome from the
// status and not from here.
TEST_F(SyncTest, WhileDownAPlatformThatDoesNotAnswerLeavesItDown) {
  platform.Stop();  // connections are refused
  online->Set(false);
  auto rec = ask("POST", "/_desktop/sync");
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_FALSE(online->Is());
}

// The first look at the line finds it up, so the platform is not asked and the count stays 0, but
// the outbox is kicked all the same.
TEST_F(SyncTest, WhileUpItAsksNothingAndWakesTheSender) {
  startLoop();
  auto rec = ask("POST", "/_desktop/sync");
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_EQ(platform.Count("/api/v1/site"), 0u);
  EXPECT_TRUE(waitSent(2));
}

// ---- Downloads

TEST_F(LocalTest, DownloadsListEmpty) {
  // Nobody is signed in, and the answer is still a 200 of the full form: empty lists, an empty
  // object for the jobs, and the limit.
  auto rec = ask("GET", "/_desktop/downloads");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.Body(), "{\"items\":[],\"jobs\":{},\"subject_limit\":50,\"subjects\":[]}\n");
}

TEST_F(LocalTest, DownloadsListHoldsTheStoresRecords) {
  signIn();
  putDownload("subject:3", "subject", 3, 12);
  putDownload("subject:9", "subject", 9, 5);
  auto items = db->Downloads(ctx);
  auto subjects = db->SubjectCounts(ctx);
  ASSERT_TRUE(items && subjects);
  // The expected text is built from the store's own records with the same conversion the route
  // uses, so this checks which records go out and in what order, not how one record is spelled.
  // The two size checks below keep it from comparing empty lists with empty lists.
  json::Json want = json::Json::object();
  want["items"] = json::Json::array();
  for (const auto& d : *items) want["items"].push_back(json::Json(d));
  want["jobs"] = json::Json::object();
  // Written as a number and not as the store's constant, so that a change of the limit shows up
  // here.
  want["subject_limit"] = 50;
  want["subjects"] = json::Json::array();
  for (const auto& s : *subjects) want["subjects"].push_back(json::Json(s));
  ASSERT_EQ(want["items"].size(), 2u);
  ASSERT_EQ(want["subjects"].size(), 2u);

  auto rec = ask("GET", "/_desktop/downloads");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), json::Write(want) + "\n");
}

// Nobody is signed in, yet the failure is answered: the route reads the store before it looks at
// whose the list is. No wipe is owed, so storeProblem passes on the error's own text, which names
// the missing table.
TEST_F(LocalTest, DownloadsListFailure) {
  ASSERT_TRUE(db->Database().Exec(ctx, "DROP TABLE download_subjects"));
  auto rec = ask("GET", "/_desktop/downloads");
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/problem+json");
  auto v = json::Parse(rec.Body());
  ASSERT_TRUE(v);
  EXPECT_NE((*v)["detail"].get<std::string>().find("download_subjects"), std::string::npos)
      << rec.Body();
}

TEST_F(LocalTest, StartDownload) {
  const std::string noSuch = problemBody(404, "Not Found", "No such download.");
  const std::string offline =
      problemBody(503, "Service Unavailable", "You're offline. Download when you're connected.");
  const std::string full = "50 questions per subject. Remove some to download more.";
  struct Case {
    std::string path, body;
    bool online;
    int status;
    std::string type, want;
  };
  const std::string problemType = "application/problem+json";
  const std::string jsonType = "application/json";
  // A count that is missing, a text or a fraction reads as 0, outside 1 to 200, hence the 422
  // rows. For subject 4, 45 questions lie under pack:1 and 3 under subject:4. Asking for subject:4
  // leaves out its own 3: 45 + 5 = 50 fits, 45 + 6 = 51 does not. A theory download there counts
  // both: 45 + 3 + 20 = 68 is refused, as is 48 + 3 = 51, while 48 + 2 = 50 fits.
  const std::vector<Case> cases = {
      {"/_desktop/downloads/video/7", "", true, 404, problemType, noSuch},
      // The id and the kind are looked at before the line.
      {"/_desktop/downloads/pack/0", "", false, 404, problemType, noSuch},
      {"/_desktop/downloads/pack/x", "", false, 404, problemType, noSuch},
      {"/_desktop/downloads/pack/-3", "", true, 404, problemType, noSuch},
      {"/_desktop/downloads/pack/12abc", "", true, 404, problemType, noSuch},
      {"/_desktop/downloads/Pack/12", "", true, 404, problemType, noSuch},
      {"/_desktop/downloads/pack/99999999999999999999", "", true, 404, problemType, noSuch},
      {"/_desktop/downloads/pack/12", "", false, 503, problemType, offline},
      {"/_desktop/downloads/pack/12", "", true, 202, jsonType, "{\"key\":\"pack:12\"}\n"},
      {"/_desktop/downloads/lesson/40", "not json", true, 202, jsonType,
       "{\"key\":\"lesson:40\"}\n"},
      // A subject download's count is refused before its room is looked at.
      {"/_desktop/downloads/subject/4", "", true, 422, problemType,
       problemBody(422, "Unprocessable Entity", "choose 1 to 200 questions")},
      {"/_desktop/downloads/subject/4", R"({"count":201})", true, 422, problemType,
       problemBody(422, "Unprocessable Entity", "choose 1 to 200 questions")},
      {"/_desktop/downloads/subject/3", R"({"count":"10"})", true, 422, problemType,
       problemBody(422, "Unprocessable Entity", "choose 1 to 200 questions")},
      {"/_desktop/downloads/subject/3", R"({"count":10.5})", true, 422, problemType,
       problemBody(422, "Unprocessable Entity", "choose 1 to 200 questions")},
      {"/_desktop/downloads/subject/3", R"({"COUNT":10})", true, 202, jsonType,
       "{\"key\":\"subject:3\"}\n"},
      // Subject 4 keeps 45 questions through pack:1; its own earlier
      // download does not count against it.
      {"/_desktop/downloads/subject/4", R"({"count":5})", true, 202, jsonType,
       "{\"key\":\"subject:4\"}\n"},
      {"/_desktop/downloads/subject/4", R"({"count":6})", true, 409, problemType,
       R"({"status":409,"title":"Conflict","detail":")" + full +
           R"(","subject_id":4})"
           "\n"},
      {"/_desktop/downloads/theory/4", "", true, 409, problemType,
       R"({"status":409,"title":"Conflict","detail":")" + full +
           R"(","subject_id":4})"
           "\n"},
      // A theory download without a count asks for 20.
      {"/_desktop/downloads/theory/3", "", true, 202, jsonType, "{\"key\":\"theory:3\"}\n"},
      {"/_desktop/downloads/theory/5", R"({"count":99})", true, 202, jsonType,
       "{\"key\":\"theory:5\"}\n"},
      // pack:1 and subject:4 keep 48 of subject 4 beside theory:4.
      {"/_desktop/downloads/theory/4", R"({"count":3})", true, 409, problemType,
       R"({"status":409,"title":"Conflict","detail":")" + full + R"(","subject_id":4})" "\n"},
      {"/_desktop/downloads/theory/4", R"({"count":2})", true, 202, jsonType,
       "{\"key\":\"theory:4\"}\n"},
  };
  // Past the id and the kind, the sign-in is looked at before the line and the count. Without one,
  // the rows that expect 503, 422, 409 or 202 would all answer 401.
  signIn();
  putDownload("pack:1", "subject", 4, 45);
  putDownload("subject:4", "subject", 4, 3);
  putDownload("theory:3", "subject", 3, 40);  // its own 40 leave room for 20
  // The pack's download takes the first turn and holds on its first call, and
  // one runs at a time, so no download ends and changes the room while the
  // table runs. The table waits for the pack's call before it starts another
  // download: a later one could otherwise be first to the turn.
  auto heldPack = platform.Hold("/api/v1/quenlo/packs/12");
  auto heldLesson = platform.Hold("/api/v1/readings/40");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    online->Set(c.online);
    auto rec = ask("POST", c.path, c.body);
    EXPECT_EQ(rec.Code(), c.status);
    EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), c.type);
    EXPECT_EQ(rec.Body(), c.want);
    // The header goes with the offline refusal alone; in every other row it must be absent.
    EXPECT_EQ(rec.ResultHeader().Get("X-Velkora-Offline"), c.status == 503 ? "1" : "");
    // The same path also stands in the table with the line down. That row answers 503 and starts
    // nothing, so waiting for its call would fail; the status tells the two apart.
    if (c.status == 202 && c.path == "/_desktop/downloads/pack/12") {
      ASSERT_TRUE(heldPack->AwaitWaiting(1)) << "the pack's download never called the platform";
    }
  }
  // A refusal leaves no job behind, and nothing of it reached the platform.
  std::set<std::string> jobs;
  for (const auto& [key, job] : proxy.DownloadJobs()) jobs.insert(key);
  EXPECT_EQ(jobs, (std::set<std::string>{"pack:12", "lesson:40", "subject:3", "subject:4",
                                         "theory:3", "theory:5", "theory:4"}));
  // Taken while the pack is still held. The six other downloads are listed as jobs but wait for
  // their turn, so the platform has seen one call. Once the holds are opened, more calls may come
  // and the count would no longer be fixed.
  const auto calls = platform.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/v1/quenlo/packs/12");
  heldPack->Open();
  heldLesson->Open();

  // With nobody signed in, what a download would keep has nobody to belong
  // to: refused before the line is looked at, and no job is listed.
  ASSERT_TRUE(tokens->Clear());
  for (bool up : {true, false}) {
    online->Set(up);
    auto rec = ask("POST", "/_desktop/downloads/pack/13", "");
    EXPECT_EQ(rec.Code(), 401);
    EXPECT_EQ(rec.Body(), problemBody(401, "Unauthorized", "Not signed in on this device."));
  }
  // No row of the table uses number 13, so a job under this key could come only from the two
  // refused requests.
  EXPECT_FALSE(proxy.DownloadJobs().contains("pack:13"));
}

// The count of 5 is valid, so the request gets as far as the look at the room, which fails on the
// missing table. That error is not a full subject, so the route answers through storeProblem with
// 500 and not with the 409 document.
TEST_F(LocalTest, StartDownloadRoomFailure) {
  signIn();
  ASSERT_TRUE(db->Database().Exec(ctx, "DROP TABLE download_subjects"));
  auto rec = ask("POST", "/_desktop/downloads/subject/3", R"({"count":5})");
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/problem+json");
}

// A sign-out and another's sign-in between the route's check and the
// download's start: the download would be the second person's choice of the
// first's. Nothing starts and no job is listed.
TEST_F(LocalTest, ADownloadStartsOnlyForTheSignInThatAskedForIt) {
  // The body is read between the check and the start; A signs out and B
  // signs in while it is.
  class switching final : public http::Reader {
   public:
    // A body that runs a function when it is first read and then reads as empty. The route reads
    // the body after its sign-in check and before StartDownload, which puts the function exactly
    // between the two.
    explicit switching(std::function<void()> then) : then_(std::move(then)) {}
    Result<size_t> Read(std::span<char>) override {
      // The function is taken out of the member before it runs, so a second read of the body does
      // not switch the sign-in again.
      if (then_) std::exchange(then_, nullptr)();
      return size_t{0};
    }

   private:
    std::function<void()> then_;
  };
  const auto a = signIn();
  std::optional<testsupport::Platform::Pair> b;
  auto r = request("POST", "/_desktop/downloads/pack/12", "", kJSON);
  r.SetBody(std::make_unique<switching>([&] {
    ASSERT_TRUE(tokens->Clear());
    b = signIn();
  }));
  http::Recorder rec;
  proxy.ServeHTTP(rec, r);
  // `b` is filled by the body's function, so an empty one means that the body was not read and the
  // rest would prove nothing. The next line makes sure that the second sign-in really differs from
  // the first.
  ASSERT_TRUE(b) << "the route read no body";
  ASSERT_NE(b->refresh, a.refresh);
  // The request still carries A's sign-in, which is no longer the one held. StartDownload
  // therefore gives back an empty key, which the route turns into a 401, although B is signed in
  // by now.
  EXPECT_EQ(rec.Code(), 401);
  EXPECT_EQ(rec.Body(), problemBody(401, "Unauthorized", "Not signed in on this device."));
  EXPECT_TRUE(proxy.DownloadJobs().empty());
  // Waits for the downloads' turn before counting, so that a download started by mistake would
  // have had its chance to call the platform.
  ProxyPeer::awaitDownloadTurn(proxy);
  EXPECT_EQ(platform.Count("/api/v1/quenlo/packs/12"), 0u);

  // B's own ask starts B's download.
  auto own = ask("POST", "/_desktop/downloads/pack/12");
  EXPECT_EQ(own.Code(), 202) << own.Body();
  EXPECT_TRUE(proxy.DownloadJobs().contains("pack:12"));
}

// While the last person's things cannot be forgotten (a wipe is owed because
// the file refuses its writes), the routes that read them say so plainly
// instead of showing the store's error; once the wipe goes through they list
// nothing of that person's.
TEST_F(LocalTest, WhileAWipeIsOwedTheKeptListsSaySoPlainly) {
  const std::string closed = problemBody(
      503, "Service Unavailable",
      "What the last person kept here is closed until this computer's storage takes writes "
      "again. Free some space on the disk, then try again.");
  signIn();
  // The trigger below fires for each deleted row, so the cache must hold one. With an empty cache
  // the deletion would meet no refusal and no wipe would be owed.
  keep("/api/v1/me", R"({"name":"Ada"})");
  putDownload("pack:1", "pack", 4, 3);
  queue("register", "/api/v1/schools/arms/3/attendance", R"({"date":"2025-01-05"})", "closed");
  // The file refuses the wipe's deletion as a full disk would.
  ASSERT_TRUE(db->Database().Exec(ctx,
                                  "CREATE TRIGGER refuse BEFORE DELETE ON cache BEGIN "
                                  "SELECT RAISE(ABORT, 'database or disk is full'); END"));
  auto w = db->Wipe(ctx);
  ASSERT_FALSE(w);
  ASSERT_TRUE(db->WipeOwed()) << w.error().Text();
  for (const char* target : {"/_desktop/downloads", "/_desktop/refused", "/_desktop/videos"}) {
    SCOPED_TRACE(target);
    auto rec = ask("GET", target);
    EXPECT_EQ(rec.Code(), 503);
    EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/problem+json");
    EXPECT_EQ(rec.Body(), closed);
  }

  // With the trigger gone the same deletion goes through, and the routes open again by themselves:
  // no table is rebuilt and no one signs in anew.
  ASSERT_TRUE(db->Database().Exec(ctx, "DROP TRIGGER refuse"));
  ASSERT_TRUE(db->FinishWipe(ctx));
  auto list = ask("GET", "/_desktop/downloads");
  EXPECT_EQ(list.Code(), 200);
  auto v = json::Parse(list.Body());
  ASSERT_TRUE(v) << list.Body();
  EXPECT_TRUE((*v)["items"].empty());
  EXPECT_EQ(ask("GET", "/_desktop/refused").Body(), "[]\n");
}

// What the learner is told to mend follows what the storage refuses for.
TEST_F(LocalTest, WhileAWipeIsOwedTheTextSaysWhatToMend) {
  signIn();
  keep("/api/v1/me", R"({"name":"Ada"})");
  const std::string closed =
      "What the last person kept here is closed until this computer's storage takes writes "
      "again. ";
  // The text is chosen by words in the store's error. Both spellings, "readonly" and "read-only",
  // lead to the advice about a read-only disk, "disk is full" to the one about space. "disk I/O
  // error" holds none of these and gets the advice that names both.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"database or disk is full", "Free some space on the disk, then try again."},
      {"attempt to write a readonly database",
       "The disk is read-only: make it writable again, then try again."},
      {"the disk is read-only", "The disk is read-only: make it writable again, then try again."},
      {"disk I/O error", "Free some space on the disk, or make it writable again, then try again."},
  };
  for (const auto& [cause, mend] : rows) {
    SCOPED_TRACE(cause);
    ASSERT_TRUE(db->Database().Exec(ctx, "DROP TRIGGER IF EXISTS refuse"));
    ASSERT_TRUE(db->Database().Exec(ctx,
                                    "CREATE TRIGGER refuse BEFORE DELETE ON cache BEGIN "
                                    "SELECT RAISE(ABORT, '" +
                                        cause + "'); END"));
    // The first wipe is refused; each later read tries it again, and meets
    // this row's refusal.
    if (!db->WipeOwed()) {
      ASSERT_FALSE(db->Wipe(ctx));
    }
    ASSERT_TRUE(db->WipeOwed());
    auto rec = ask("GET", "/_desktop/downloads");
    EXPECT_EQ(rec.Code(), 503);
    EXPECT_EQ(rec.Body(), problemBody(503, "Service Unavailable", closed + mend));
  }
}

TEST_F(LocalTest, RemoveDownload) {
  signIn();
  const store::TheoryQuestion q{71, 12, R"({"id":71})"};
  // A theory download is kept in two places, the questions and the download's record, and the
  // route has to remove both. The pack put down below is there to show that nothing else goes with
  // them.
  ASSERT_TRUE(db->KeepTheoryQuestions(ctx, 12, {q}));
  putDownload("theory:12", "theory", 12, 1);
  putDownload("pack:5", "subject", 7, 4);

  // The web client sends the key escaped.
  auto rec = ask("DELETE", "/_desktop/downloads/theory%3A12");
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_EQ(rec.Body(), "");
  auto kept = db->KeptTheoryQuestions(ctx, 12);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  auto left = db->Downloads(ctx);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Key, "pack:5");

  // A key that names nothing removes nothing.
  EXPECT_EQ(ask("DELETE", "/_desktop/downloads/pack:99").Code(), 204);
  // "x" is no number, so the route takes subject 0, forgets the questions of a subject that has
  // none and then removes a key that is not there. Neither step counts as a failure, so the answer
  // is 204.
  EXPECT_EQ(ask("DELETE", "/_desktop/downloads/theory:x").Code(), 204);
  EXPECT_EQ(ask("DELETE", "/_desktop/downloads/pack%3A5").Code(), 204);
  left = db->Downloads(ctx);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// The theory questions go first: when they cannot be let go, the download stays.
TEST_F(LocalTest, RemoveTheoryDownloadFailure) {
  signIn();
  putDownload("theory:12", "theory", 12, 1);
  ASSERT_TRUE(db->Database().Exec(ctx, "DROP TABLE theory_questions"));
  // The number after "theory:" is read and its questions are let go first. That step fails on the
  // dropped table, and the route returns before it touches the download's record.
  auto rec = ask("DELETE", "/_desktop/downloads/theory%3A12");
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/problem+json");
  auto left = db->Downloads(ctx);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
}

// ---- Refused writes

TEST_F(LocalTest, RefusedEmpty) {
  queue("answers", "/api/v1/quenlo/sessions/1/answers", "{}");  // waiting, not refused
  auto rec = ask("GET", "/_desktop/refused");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.Body(), "[]\n");
}

TEST_F(LocalTest, RefusedList) {
  signIn();
  clock->Set(1'736'035'200'000);  // 2025-01-05T00:00:00Z
  queue("register", "/api/v1/schools/arms/3/attendance", R"({"date":"2025-01-05"})",
        "The register is closed.");
  // Moves the store's clock between the writes, so that the two refused rows carry different
  // times: 00:00:00 and, 90 seconds later, 00:01:30.
  clock->Advance(90s);
  queue("answers", "/api/v1/quenlo/sessions/8/answers", "{}");  // waiting
  std::int64_t last = queue("message", "/api/v1/school/messages/students/31",
                            R"({"student_id":31,"body":"hi"})", "Too long.");
  keep("/api/v1/school/messages/students/31", R"({"student":"Ada Obi","messages":[]})");

  auto rec = ask("GET", "/_desktop/refused");
  EXPECT_EQ(rec.Code(), 200);
  // The newest refusal comes first. Three rows were queued in a row with the waiting one in the
  // middle, so the register's id is `last` - 2, and the waiting one is left out. "Ada Obi" comes
  // from the kept page of the thread, "5 Jan 2025" from the date in the register's own body.
  EXPECT_EQ(rec.Body(), "[{\"id\":" + std::to_string(last) +
                            ",\"kind\":\"message\",\"what\":\"Ada Obi\",\"reason\":\"Too long.\","
                            "\"at\":\"2025-01-05T00:01:30Z\"},{\"id\":" +
                            std::to_string(last - 2) +
                            ",\"kind\":\"register\",\"what\":\"5 Jan 2025\",\"reason\":\"The "
                            "register is closed.\",\"at\":\"2025-01-05T00:00:00Z\"}]\n");
}

// A refused write whose body no longer opens is still listed, with nothing to describe.
TEST_F(LocalTest, RefusedListHoldsUnreadableBodies) {
  signIn();
  std::int64_t id =
      queue("register", "/api/v1/schools/arms/3/attendance", R"({"date":"2025-01-05"})", "closed");
  // Spoils the body alone. The id and the reason stand in columns of their own and still come
  // through; what was written can no longer be told, so "what" is empty.
  ASSERT_TRUE(db->Database().Exec(ctx, "UPDATE outbox SET body = x'00' WHERE id = ?", {id}));
  auto rec = ask("GET", "/_desktop/refused");
  EXPECT_EQ(rec.Code(), 200);
  auto v = json::Parse(rec.Body());
  ASSERT_TRUE(v && v->size() == 1) << rec.Body();
  EXPECT_EQ((*v)[0]["id"], id);
  EXPECT_EQ((*v)[0]["what"], "");
  EXPECT_EQ((*v)[0]["reason"], "closed");
}

TEST_F(LocalTest, RefusedListFailure) {
  ASSERT_TRUE(db->Database().Exec(ctx, "DROP TABLE outbox"));
  auto rec = ask("GET", "/_desktop/refused");
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/problem+json");
}

TEST_F(LocalTest, Describe) {
  signIn();
  const std::string sheet = "/api/v1/results/class-subjects/7/sheet";
  keep(sheet + "?term_id=2", R"({"class_subject":{"subject_name":"Physics"},"rows":[]})");
  // The sheet's page is looked up with the term from the request's body, and a term that is
  // missing or no whole number reads as 0. This page therefore answers for bodies without a term,
  // with the term as a text, and for no body at all. It also has its names in other letter case
  // and a 404 status, neither of which may matter.
  keep(sheet + "?term_id=0", R"({"Class_Subject":{"Subject_Name":"Chemistry"}})", 404);
  keep(sheet + "?term_id=3", R"({"rows":[]})");
  keep(sheet + "?term_id=4", R"({"class_subject":{"subject_name":12}})");
  keep(sheet + "?term_id=5", "not json");
  keep("/api/v1/school/messages/students/31", R"({"student":"Ada Obi"})");
  // The thread's page is found by the student_id in the body and not by the request's path: the
  // text "31" reads as 0, so a write whose path ends in 31 is described by this page.
  keep("/api/v1/school/messages/students/0", R"({"student":"Nobody"})");
  keep("/api/v1/school/messages/students/32", R"({"name":"Ben"})");
  struct Case {
    std::string kind, path;
    std::optional<std::string> body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sheet", sheet, R"({"term_id":2,"scores":[]})", "Physics"},
      // A page kept with another status is used all the same.
      {"sheet", sheet, R"({"scores":[]})", "Chemistry"},
      {"sheet", sheet, R"({"term_id":"2"})", "Chemistry"},
      {"sheet", sheet, R"({"term_id":3})", ""},
      {"sheet", sheet, R"({"term_id":4})", ""},
      {"sheet", sheet, R"({"term_id":5})", ""},
      {"sheet", sheet, R"({"term_id":6})", ""},
      {"sheet", sheet, std::nullopt, "Chemistry"},
      {"register", "/api/v1/schools/arms/3/attendance", R"({"date":"2024-01-05"})", "5 Jan 2024"},
      {"register", "/api/v1/schools/arms/3/attendance", R"({"DATE":"2024-12-31"})", "31 Dec 2024"},
      {"register", "/api/v1/schools/arms/3/attendance", R"({"date":"2024-02-30"})", ""},
      {"register", "/api/v1/schools/arms/3/attendance", R"({"date":20240105})", ""},
      {"register", "/api/v1/schools/arms/3/attendance", "[1]", ""},
      {"register", "/api/v1/schools/arms/3/attendance", std::nullopt, ""},
      {"message", "/api/v1/school/messages/students/31", R"({"student_id":31})", "Ada Obi"},
      {"message", "/api/v1/school/messages/students/31", R"({"student_id":"31"})", "Nobody"},
      {"message", "/api/v1/school/messages/students/32", R"({"student_id":32})", ""},
      {"message", "/api/v1/school/messages/students/33", R"({"student_id":33})", ""},
      {"answers", "/api/v1/quenlo/sessions/1/answers", R"({"date":"2024-01-05"})", ""},
      {"theory", "/api/v1/quenlo/theory/questions/3/mark", "{}", ""},
  };
  // The kept pages are a person's, so the context has to carry the sign-in now held. With the
  // plain one, every sheet and message row would come out empty.
  const Context person = ProxyPeer::underSignInNow(proxy, ctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.body.value_or("(no body)"));
    outbox::Item item;
    item.Kind = c.kind;
    item.Path = c.path;
    item.Body = c.body;
    EXPECT_EQ(LocalPeer::describe(proxy, person, item), c.want);
  }
}

// A person's page names nothing to nobody: with nobody signed in (or for a
// request of a sign-in that has ended) it is not kept; a page kept for nobody
// is read for anybody.
TEST_F(LocalTest, DescribeReadsAPersonsPageForAPersonOnly) {
  const std::string thread = "/api/v1/school/messages/students/";
  keep(thread + "31", R"({"student":"Ada Obi"})");
  store::Cached open;
  open.ContentType = "application/json";
  const std::string ben32 = R"({"student":"Ben Eze"})";
  open.Body = store::Bytes(ben32.begin(), ben32.end());
  // Marks the page as belonging to nobody in particular, which is the one difference that matters
  // between Ben's page and Ada's.
  open.Nobodys = true;
  ASSERT_TRUE(db->PutCache(ctx, thread + "32", open));
  outbox::Item ada, ben;
  ada.Kind = ben.Kind = "message";
  ada.Path = thread + "31";
  ada.Body = R"({"student_id":31})";
  ben.Path = thread + "32";
  ben.Body = R"({"student_id":32})";

  signIn();
  // Taken while the sign-in is held. After the sign-out below, this same context stands for a
  // request whose sign-in has ended.
  const Context a = ProxyPeer::underSignInNow(proxy, ctx);
  EXPECT_EQ(LocalPeer::describe(proxy, a, ada), "Ada Obi");
  EXPECT_EQ(LocalPeer::describe(proxy, a, ben), "Ben Eze");
  ASSERT_TRUE(tokens->Clear());
  // Three ways of being nobody: a sign-in that has ended, a context taken while nobody is signed
  // in, and one that was never given a sign-in. Each reads the open page and not the person's.
  for (const Context& nobody : {a, ProxyPeer::underSignInNow(proxy, ctx), ctx}) {
    EXPECT_EQ(LocalPeer::describe(proxy, nobody, ada), "");
    EXPECT_EQ(LocalPeer::describe(proxy, nobody, ben), "Ben Eze");
  }
  // The route lists the writes, and reads the pages, for the sign-in held as
  // it is asked: to nobody it lists none.
  std::int64_t id = queue("message", thread + "31", R"({"student_id":31,"body":"hi"})", "No.");
  EXPECT_EQ(ask("GET", "/_desktop/refused").Body(), "[]\n");
  // The row and the page are the same as a moment ago; the sign-in is what makes the route list
  // the one and read the other.
  signIn();
  auto v = json::Parse(ask("GET", "/_desktop/refused").Body());
  ASSERT_TRUE(v && v->size() == 1);
  EXPECT_EQ((*v)[0]["id"], id);
  EXPECT_EQ((*v)[0]["what"], "Ada Obi");
}

TEST(RegisterDay, Dates) {
  struct Case {
    std::string in, out;
  };
  // The leap years follow the calendar's full rule: 2024 divides by 4 and 2000 by 400, so both
  // have a 29 February, while 1900 divides by 100 but not by 400 and has none. In the text the day
  // loses its leading zero and the year keeps its four digits, as in "11 Nov 0999".
  const std::vector<Case> cases = {
      {"2024-01-05", "5 Jan 2024"},
      {"2024-02-29", "29 Feb 2024"},
      {"2000-02-29", "29 Feb 2000"},
      {"2023-02-29", ""},
      {"1900-02-29", ""},
      {"2024-04-31", ""},
      {"2024-09-30", "30 Sep 2024"},
      {"2024-13-01", ""},
      {"2024-00-10", ""},
      {"2024-01-00", ""},
      {"2024-1-05", ""},
      {"24-01-05", ""},
      {"2024-01-05 ", ""},
      {"2024/01/05", ""},
      {"2024-01-0x", ""},
      {"", ""},
      {"0999-11-11", "11 Nov 0999"},
      {"2024-01-05T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registerDay(c.in), c.out) << c.in;
  }
}

TEST_F(LocalTest, ForgetRefused) {
  std::int64_t refused = queue("register", "/api/v1/schools/arms/3/attendance", "{}", "closed");
  std::int64_t waiting = queue("answers", "/api/v1/quenlo/sessions/1/answers", "{}");
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::string noSuch = problemBody(404, "Not Found", "No such item.");
  // An id that is no number answers 404. A number answers 204 whether or not it removed anything:
  // for a row still waiting, for one that does not exist and for the refused one. The answer alone
  // does not tell them apart, so the rows are counted afterwards.
  const std::vector<Case> cases = {
      {"/_desktop/refused/abc", 404, noSuch},
      {"/_desktop/refused/1x", 404, noSuch},
      {"/_desktop/refused/" + std::to_string(waiting), 204, ""},
      {"/_desktop/refused/424242", 204, ""},
      {"/_desktop/refused/" + std::to_string(refused), 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto rec = ask("DELETE", c.path);
    EXPECT_EQ(rec.Code(), c.status);
    EXPECT_EQ(rec.Body(), c.body);
  }
  // Asked of the outbox itself, because nobody is signed in and the status route would show 0 for
  // both numbers whatever the table holds.
  auto counts = box->Counts(ctx);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Waiting, 1);  // the waiting row stays
  EXPECT_EQ(counts->Refused, 0);
}

// ---- Page errors

TEST_F(LocalTest, Log) {
  struct Case {
    std::string body;
    HeaderList headers;
    std::string record;  // the record after its time
  };
  const std::string big(9000, 'x');
  // Each body leads to one record and a 204, whatever its content type and whether or not it reads
  // as JSON; what cannot be read is logged as "". Plain values stand bare in the record, while
  // empty ones and those with spaces, quotes or line feeds are quoted, with the line feed written
  // as \n.
  const std::vector<Case> cases = {
      {R"({"kind":"error","message":"x is undefined","where":"app.js:10:4"})", kJSON,
       "level=ERROR msg=\"page error\" kind=error message=\"x is undefined\" "
       "where=app.js:10:4\n"},
      // Page text cannot make a record of its own.
      {R"({"kind":"console","message":"a\nlevel=ERROR msg=x \"q\"","where":""})",
       {{"Content-Type", "text/plain"}},
       "level=ERROR msg=\"page error\" kind=console message=\"a\\nlevel=ERROR msg=x \\\"q\\\"\" "
       "where=\"\"\n"},
      {"", {}, "level=ERROR msg=\"page error\" kind=\"\" message=\"\" where=\"\"\n"},
      {"not json", kJSON, "level=ERROR msg=\"page error\" kind=\"\" message=\"\" where=\"\"\n"},
      {R"({"kind":5,"MESSAGE":"late","where":null})", kJSON,
       "level=ERROR msg=\"page error\" kind=\"\" message=late where=\"\"\n"},
      // Only the first 8192 bytes are read: this one is cut and reads as nothing.
      {R"({"kind":"error","message":")" + big + R"("})", kJSON,
       "level=ERROR msg=\"page error\" kind=\"\" message=\"\" where=\"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    // The sink keeps the records of the whole test, so each case looks at how many it added.
    size_t before = sink->Records().size();
    auto rec = serve("POST", "/_desktop/log", c.body, c.headers);
    EXPECT_EQ(rec.Code(), 204);
    EXPECT_EQ(rec.Body(), "");
    auto records = sink->Records();
    ASSERT_EQ(records.size(), before + 1);
    const std::string& got = records.back();
    // Cuts off the time, which changes from run to run. The first " level=" is the record's own,
    // since the page's text comes after it; the + 1 skips the space.
    EXPECT_EQ(got.substr(got.find(" level=") + 1), c.record);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
  }
}

// A body of exactly 8192 bytes is read whole.
TEST_F(LocalTest, LogReadsTheFirst8192Bytes) {
  std::string head = R"({"kind":"error","where":"w","message":")";
  // The filler is 8192 less the head and the two closing characters, so the body ends exactly on
  // the limit. One byte cut off would leave it unreadable as JSON, and `kind` would be logged as
  // "" even though it stands at the front.
  std::string body = head + std::string(8192 - head.size() - 2, 'm') + "\"}";
  ASSERT_EQ(body.size(), 8192u);
  EXPECT_EQ(ask("POST", "/_desktop/log", body).Code(), 204);
  EXPECT_TRUE(sink->Has("kind=error"));
}

// ---- The handshake, opening outside and restarting

TEST_F(LocalTest, Ready) {
  EXPECT_EQ(ask("POST", "/_desktop/ready").Code(), 204);  // no hook
  int called = 0;
  hooks.Ready = [&called] { ++called; };
  build();
  auto rec = ask("POST", "/_desktop/ready", "whatever");
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_EQ(rec.Body(), "");
  EXPECT_EQ(called, 1);
}

TEST_F(LocalTest, Open) {
  std::vector<std::string> opened;
  hooks.OpenURL = [&opened](const std::string& a) { opened.push_back(a); };
  build();
  const std::string noAddress = problemBody(400, "Bad Request", "No address.");
  const std::string notOutside =
      problemBody(400, "Bad Request", "Only web and mail addresses open outside the app.");
  struct Case {
    std::string body;
    int status;
    std::string want, opened;
  };
  // The two texts mark two stages. A body that is no JSON, no object or null, or whose url is not
  // a text, has "No address." A url that is missing, null or empty reads as "" and is refused by
  // navigation::Outside, as are other schemes, relative paths and line breaks. What is opened is
  // Outside's form of the address: a space becomes %20 and the scheme goes to lower case, while
  // the host stays as written.
  const std::vector<Case> cases = {
      {R"({"url":"https://example.com/a b?x=1"})", 204, "", "https://example.com/a%20b?x=1"},
      {R"({"URL":"HTTPS://Example.com"})", 204, "", "https://Example.com"},
      {R"({"url":"mailto:office@school.example"})", 204, "", "mailto:office@school.example"},
      {R"({"url":""})", 400, notOutside, ""},
      {R"({})", 400, notOutside, ""},
      {R"({"url":null})", 400, notOutside, ""},
      {"null", 400, notOutside, ""},
      {"{\"url\":\"javascript:alert(1)\"}", 400, notOutside, ""},
      {R"({"url":"ftp://files.example/x"})", 400, notOutside, ""},
      {R"({"url":"file:///etc/passwd"})", 400, notOutside, ""},
      {R"({"url":"https://example.com/\nSet-Cookie: a=b"})", 400, notOutside, ""},
      {R"({"url":"https://example.com/\r"})", 400, notOutside, ""},
      {R"({"url":"/relative"})", 400, notOutside, ""},
      {"not json", 400, noAddress, ""},
      {"", 400, noAddress, ""},
      {R"({"url":5})", 400, noAddress, ""},
      {R"(["https://example.com/"])", 400, noAddress, ""},
      {R"("https://example.com/")", 400, noAddress, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    opened.clear();
    auto rec = ask("POST", "/_desktop/open", c.body);
    EXPECT_EQ(rec.Code(), c.status);
    EXPECT_EQ(rec.Body(), c.want);
    // A refused address must leave the list empty, so the hook is not called before the check has
    // passed.
    EXPECT_EQ(opened,
              c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
  }
}

// The address is still checked, and a good one answers 204 though there is nothing to open it
// with; the page is not told the difference.
TEST_F(LocalTest, OpenWithoutAHook) {
  auto rec = ask("POST", "/_desktop/open", R"({"url":"https://example.com/"})");
  EXPECT_EQ(rec.Code(), 204);
}

TEST_F(LocalTest, Restart) {
  auto rec = ask("POST", "/_desktop/update/restart");
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(rec.Body(), problemBody(404, "Not Found", "No update."));

  // The hook returns whatever this holds when it is called. It refers to the local and does not
  // copy it, so the change to Ok() below works without building the table again.
  Result<void> next = Fail("no update is ready");
  int called = 0;
  hooks.Restart = [&]() -> Result<void> {
    ++called;
    return next;
  };
  build();
  rec = ask("POST", "/_desktop/update/restart");
  EXPECT_EQ(rec.Code(), 409);
  EXPECT_EQ(rec.Body(), problemBody(409, "Conflict", "no update is ready"));

  next = Ok();
  rec = ask("POST", "/_desktop/update/restart");
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_EQ(rec.Body(), "");
  // Two requests reached the hook, the refused one and the successful one. The first request of
  // the test came before there was a hook and answered 404 on its own.
  EXPECT_EQ(called, 2);
}

}  // namespace
}  // namespace velkora::proxy
