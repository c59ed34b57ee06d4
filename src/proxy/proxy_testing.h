// What the proxy's tests share: a proxy over a real store file, a Keychain on
// FakeBackend and the loopback platform, and a way into its inner road.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/marks.h"
#include "auth/tokens.h"
#include "base/clock.h"
#include "http/client.h"
#include "http/handler.h"
#include "http/request.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "outbox/outbox.h"
#include "proxy/proxy.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testutil.h"
#include "support/platform.h"

namespace velkora::proxy {

// The proxy's private road, for its tests.
class ProxyPeer {
 public:
  static Result<std::string> call(Proxy& p, const Context& ctx, std::string_view method,
                                  std::string_view target, const json::Json* body = nullptr) {
    return p.call(ctx, method, target, body);
  }
  static void forward(Proxy& p, http::ResponseWriter& w, http::Request& r) { p.forward(w, r); }
  static std::string asApp(Proxy& p, std::string_view path, std::string body) {
    return p.asApp(path, std::move(body));
  }
  static void lostLine(Proxy& p, const Context& ctx) { p.lostLine(ctx); }
  static Result<void> videosSealed(Proxy& p, const Context& ctx) { return p.videosSealed(ctx); }
  static void background(Proxy& p, std::function<void(const Context&)> fn) {
    p.background(std::move(fn));
  }
  static bool dataReset(Proxy& p) { return p.dataReset.load(); }
  static const http::Client& clientFor(Proxy& p, std::string_view path) {
    return p.clientFor(path);
  }
  static void theorySent(Proxy& p, const outbox::Item& item, std::string_view reply) {
    p.theorySent(item, reply);
  }
  static void setPositionKeepHook(Proxy& p, std::function<void()> f) {
    p.positionKeepHook_ = std::move(f);
  }
  static void setReachWait(Proxy& p, std::chrono::milliseconds d) { p.reachWait_ = d; }
  // Until every background task started so far has ended.
  static void awaitBackground(Proxy& p) {
    std::vector<Proxy::task> running;
    {
      std::scoped_lock lock(p.tasksMu_);
      running.swap(p.tasks_);
    }
    running.clear();  // joins
  }
  static void takeTokens(Proxy& p, const Context& ctx, std::string_view path, std::string body) {
    (void)p.takeTokens(ctx, path, std::move(body));
  }
  // A context that went under the sign-in held now, as a request's does.
  static Context underSignInNow(Proxy& p, const Context& ctx) {
    return ctx.WithValue(Proxy::sentUnder{p.Tokens->SignIn()});
  }
  // Until the download that holds the downloads' turn has ended.
  static void awaitDownloadTurn(Proxy& p) { std::scoped_lock one(p.jobs.one); }
  static void setProbeWait(Proxy& p,
                           std::function<bool(const Context&, std::chrono::milliseconds)> f) {
    p.probeWait_ = std::move(f);
  }
};

namespace testing {

// Keeps every log record in memory.
class MemorySink final : public logging::Sink {
 public:
  void Write(std::string_view record) override {
    std::scoped_lock lock(mu_);
    records_.emplace_back(record);
  }
  std::vector<std::string> Records() {
    std::scoped_lock lock(mu_);
    return records_;
  }
  bool Has(std::string_view text) {
    for (const auto& r : Records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

// A recorder that also notes, at each flush, how much had been written.
class FlushRecorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return rec.Header(); }
  void WriteHeader(int status) override { rec.WriteHeader(status); }
  Result<void> Write(std::string_view data) override { return rec.Write(data); }
  void Flush() override {
    flushes.push_back(rec.Body().size());
    if (onFlush) onFlush();
  }

  http::Recorder rec;
  std::vector<std::size_t> flushes;
  std::function<void()> onFlush;
};

// Another start of the program on the same files: the store opened afresh,
// the sign-in read from the keychain it is given, and a proxy wired as the
// shell wires it, started.
struct NextRun {
  std::shared_ptr<keychain::Keychain> keys;
  std::shared_ptr<auth::Tokens> tokens = std::make_shared<auth::Tokens>();
  std::unique_ptr<store::Store> db;
  // Sends through this run's proxy, as the shell wires the two.
  std::unique_ptr<outbox::Outbox> box;
  Proxy proxy;

  http::Recorder serve(std::string_view method, std::string_view target, std::string body = "") {
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    r->host = "app.velkora";
    r->header.Add("Content-Type", "application/json");
    http::Recorder rec;
    proxy.ServeHTTP(rec, *r);
    return rec;
  }
  ~NextRun() { Close(); }
  // The close, as the shell closes: the tokens, then the proxy, then the store.
  void Close() {
    if (!db) return;
    tokens->Stop();
    proxy.Stop();
    box.reset();
    (void)db->Close();
    db.reset();
  }
};

// Practice sessions of the platform, one for each id: "Forces", in practice
// mode, on questions 101 to 104.
inline void AddSessions(testsupport::Platform& platform, std::initializer_list<std::int64_t> ids) {
  platform.WithPractice([&](testsupport::Practice& p) {
    for (std::int64_t id : ids) {
      testsupport::Practice::Session s;
      s.id = id;
      s.title = "Forces";
      s.mode = "practice";
      s.kind = "standard";
      s.questions = {101, 102, 103, 104};
      p.sessions[id] = s;
    }
    return 0;
  });
}

class ProxyTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kService = "velkora-proxy-test";

  testsupport::Platform platform;
  store::testing::TempDir dir;
  std::shared_ptr<keychain::FakeBackend> backend = std::make_shared<keychain::FakeBackend>();
  std::shared_ptr<keychain::Keychain> keys =
      keychain::Keychain::Open(std::string(kService), backend);
  std::unique_ptr<store::Store> db;
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Online> online = NewOnline(clock);
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<auth::Tokens> tokens = std::make_shared<auth::Tokens>();
  std::mutex baseMu;
  std::string base = platform.Base();
  Proxy proxy;
  // The proxy that a renewal coming back after its sign-in ended reaches, as
  // the shell wires it; cut before the proxy goes, since the tokens outlive it.
  struct orphanedTo {
    std::mutex mu;
    Proxy* p = nullptr;
  };
  std::shared_ptr<orphanedTo> orphaned = std::make_shared<orphanedTo>();

  ~ProxyTest() override {
    std::scoped_lock lock(orphaned->mu);
    orphaned->p = nullptr;
  }

  // Where the store's file lies; a fixture may move it before SetUp.
  std::string storeFile;
  std::string storePath() const { return storeFile.empty() ? dir.File("velkora.db") : storeFile; }
  // Where the files of the sign-ins held lie; a fixture may move them too.
  std::string marksDir;

  void SetUp() override {
    auto opened = store::Store::Open(storePath(), store::SecretsFrom(keys, keychain::ErrNotFound));
    ASSERT_TRUE(opened) << opened.error().Text();
    db = std::move(*opened);
    auto baseFn = [this] {
      std::scoped_lock lock(baseMu);
      return base;
    };
    tokens->Keys = keys;
    tokens->Account = "signin";
    tokens->Marks = marks();
    tokens->HoldsAPersonsThings = [this]() -> Result<bool> {
      if (!db) return Fail(Error("the store is closed"));
      return db->HoldsAnything(Context::Background());
    };
    tokens->Client = client;
    tokens->Base = baseFn;
    orphaned->p = &proxy;
    tokens->Orphaned = [to = orphaned](const std::string& at, const auth::Held& pair) {
      std::scoped_lock lock(to->mu);
      if (to->p != nullptr) to->p->KeepToEnd(at, pair);
    };
    tokens->Unkept = [to = orphaned](const std::string& at, const auth::Held& pair) {
      std::scoped_lock lock(to->mu);
      if (to->p != nullptr) to->p->KeepAtClose(at, pair);
    };
    proxy.Base = baseFn;
    proxy.Client = client;
    proxy.Tokens = tokens;
    proxy.Store = db.get();
    proxy.Online = online;
    proxy.Device = "velkora Quenlo on Windows";
    proxy.Log =
        std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{sink});
  }

  // The next start on this test's files, with the keychain `with` (the
  // test's own when absent), started as the shell starts it.
  std::unique_ptr<NextRun> startAgain(std::shared_ptr<keychain::Keychain> with = nullptr) {
    auto run = std::make_unique<NextRun>();
    run->keys = with ? with : keys;
    auto opened =
        store::Store::Open(storePath(), store::SecretsFrom(run->keys, keychain::ErrNotFound));
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return nullptr;
    run->db = std::move(*opened);
    auto baseFn = [this] {
      std::scoped_lock lock(baseMu);
      return base;
    };
    run->tokens->Keys = run->keys;
    run->tokens->Account = "signin";
    run->tokens->Marks = marks();
    run->tokens->HoldsAPersonsThings = [r = run.get()]() -> Result<bool> {
      if (!r->db) return Fail(Error("the store is closed"));
      return r->db->HoldsAnything(Context::Background());
    };
    run->tokens->Client = client;
    run->tokens->Base = baseFn;
    Proxy* to = &run->proxy;
    run->tokens->Orphaned = [to](const std::string& at, const auth::Held& pair) {
      to->KeepToEnd(at, pair);
    };
    run->tokens->Unkept = [to](const std::string& at, const auth::Held& pair) {
      to->KeepAtClose(at, pair);
    };
    run->proxy.Base = baseFn;
    run->proxy.Client = client;
    run->proxy.Tokens = run->tokens;
    run->proxy.Store = run->db.get();
    run->proxy.Online = online;
    run->proxy.Device = proxy.Device;
    run->proxy.Log = proxy.Log;
    Proxy* p = &run->proxy;
    run->box = std::make_unique<outbox::Outbox>(
        *run->db, [p](const Context& ctx, std::string_view m, std::string_view path,
                      std::string_view b) { return p->Send(ctx, m, path, b); });
    run->box->OnSent = [p](const outbox::Item& i, std::string_view r) { p->OnSent(i, r); };
    run->proxy.Outbox = run->box.get();
    run->proxy.Startup(Context::Background(), run->keys->Durable());
    return run;
  }

  // The files of the sign-ins held, in the data folder of this test's
  // computer: the same for every start on its files.
  std::shared_ptr<auth::Marks> marks() const {
    return std::make_shared<auth::FolderMarks>(marksDir.empty() ? dir.File("signins") : marksDir);
  }

  void setBase(std::string b) {
    std::scoped_lock lock(baseMu);
    base = std::move(b);
  }

  // Signs in on the platform and keeps the pair in the proxy's tokens.
  testsupport::Platform::Pair signIn() {
    auto pair = platform.SignIn();
    EXPECT_TRUE(tokens->Set(pair.access, pair.refresh));
    return pair;
  }

  // A request of the web view, as its bridge hands it over.
  http::Request request(std::string_view method, std::string_view target, std::string body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    r->host = "app.velkora";
    for (auto& [k, v] : headers) r->header.Add(k, v);
    return std::move(*r);
  }

  http::Recorder serve(std::string_view method, std::string_view target, std::string body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = request(method, target, std::move(body), std::move(headers));
    http::Recorder rec;
    proxy.ServeHTTP(rec, r);
    return rec;
  }

  // An outbox that sends through this proxy, its deliveries told to the
  // proxy's OnSent, as the shell wires the two.
  std::unique_ptr<outbox::Outbox> sendingOutbox() {
    auto box = std::make_unique<outbox::Outbox>(
        *db, [this](const Context& ctx, std::string_view m, std::string_view p,
                    std::string_view b) { return proxy.Send(ctx, m, p, b); });
    box->OnSent = [this](const outbox::Item& i, std::string_view r) { proxy.OnSent(i, r); };
    return box;
  }

  std::optional<store::Cached> kept(std::string_view key) {
    auto c = db->Cache(Context::Background(), key);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? *c : std::nullopt;
  }
};

inline std::string text(const store::Bytes& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace testing
}  // namespace velkora::proxy
