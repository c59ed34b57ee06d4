// What this computer keeps of a person is shown to that person's sign-in
// only: every route and overlay that lists or serves a learner's things,
// asked under the learner, under another learner, with nobody signed in, and
// in a run whose keychain has not answered for the sign-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "outbox/outbox.h"
#include "proxy/local.h"
#include "proxy/proxy_testing.h"
#include "proxy/video.h"
#include "proxy/video_peer.h"
#include "store/records.h"

namespace velkora::proxy {
namespace {

namespace fs = std::filesystem;
using testing::NextRun;
using testing::ProxyTest;

// A keychain whose reads of the sign-in fail, as a locked keyring's do;
// every other call (the data key's among them) is answered.
class SignInUnread final : public keychain::Backend {
 public:
  explicit SignInUnread(std::shared_ptr<keychain::Backend> inner) : inner_(std::move(inner)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    if (entry == "signin") return Fail(Error("the keyring is locked"));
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
};

// An outbox whose rows are never sent: the routes only read them.
outbox::Sender holdAll() {
  return [](const Context&, std::string_view, std::string_view,
            std::string_view) -> Result<outbox::Reply> { return Fail(Error("not sent")); };
}

// Pages kept for nobody, which any request may be shown; what A keeps is laid
// over them only for A.
constexpr std::string_view kRegister = "/api/v1/schools/arms/4/attendance";
constexpr std::string_view kRegisterDate = "2026-12-15";
constexpr std::int64_t kSession = 77;
constexpr std::int64_t kVideo = 5;
constexpr std::int64_t kTheorySubject = 3;

// One route or overlay that shows A's things: the request, what in its answer
// is A's, and what anyone else gets instead (the answer of a store that holds
// nothing of a person).
struct Shown {
  std::string name;
  std::string method, target;
  std::string mark;  // found in the answer only when A's things are shown
  int noneCode;
};

const std::vector<Shown> kShown = {
    {"downloads list", "GET", "/_desktop/downloads", "pack download of learner A", 200},
    {"kept videos list", "GET", "/_desktop/videos", "video kept by learner A", 200},
    {"kept video file", "GET", "/_desktop/video/5/master.m3u8", "playlist of learner A", 404},
    {"theory answers", "GET", "/_desktop/theory", "theory-answer-of-a", 200},
    {"one theory answer", "GET", "/_desktop/theory/theory-answer-of-a", "essay of learner A", 404},
    {"refused writes", "GET", "/_desktop/refused", "refused a write of learner A", 200},
    {"waiting writes over a register", "GET",
     std::string(kRegister) + "?date=" + std::string(kRegisterDate), "4242", 200},
    {"given answers over a session", "GET", "/api/v1/quenlo/sessions/77", "given answer of A", 200},
    {"kept videos over a video page", "GET", "/api/v1/videos/5", "/_desktop/video/5/", 200},
    {"kept viewing position", "GET", "/api/v1/videos/positions/5", "4321", 200},
    {"kept theory questions", "GET", "/api/v1/quenlo/theory/3/next", "question kept by A", 503},
    {"counts of waiting and refused writes", "GET", "/_desktop/status", R"("refused":1)", 200},
};

class OwnersTest : public ProxyTest {
 protected:
  const Context bg = Context::Background();
  std::unique_ptr<outbox::Outbox> box;
  Hooks hooks;

  void SetUp() override {
    ProxyTest::SetUp();
    box = std::make_unique<outbox::Outbox>(*db, holdAll());
    proxy.Outbox = box.get();
    proxy.VideoDir = dir.File("videos");
    hooks.Variant = "quenlo";
    hooks.Version = "1.4.2";
    hooks.Durable = [] { return true; };
    auto local = proxy.LocalHandler(hooks);
    ASSERT_TRUE(local) << local.error().Text();
    proxy.Local = *local;
  }

  // Everything A keeps that the routes above show, kept while A is signed in.
  void keepAsThings() {
    const Context a = ProxyPeer::underSignInNow(proxy, bg);
    store::Download d;
    d.Key = "pack:7";
    d.Kind = "pack";
    d.RefID = 7;
    d.Title = "pack download of learner A";
    d.Questions = 2;
    ASSERT_TRUE(db->PutDownload(a, d, store::Bytes{'{', '}'}, {}));
    ASSERT_TRUE(db->PutVideo(a, store::Video{.ID = kVideo,
                                             .Title = "video kept by learner A",
                                             .Height = 360,
                                             .Bytes = 10,
                                             .Seconds = 3,
                                             .Captions = {"en"},
                                             .Done = true}));
    auto key = db->DataKey(a);
    ASSERT_TRUE(key) << key.error().Text();
    const std::string file = VideoPeer::videoDir(proxy, kVideo) + "/master.m3u8";
    fs::create_directories(fs::path(file).parent_path());
    const std::string playlist = "#EXTM3U\n# the playlist of learner A\n";
    ASSERT_TRUE(key->WriteFile(
        file, videoName(kVideo, "master.m3u8"),
        std::span(reinterpret_cast<const std::uint8_t*>(playlist.data()), playlist.size())));
    ASSERT_TRUE(
        db->PutTheoryAnswer(a, store::TheoryAnswer{.ID = "theory-answer-of-a",
                                                   .QuestionID = 11,
                                                   .SubjectID = kTheorySubject,
                                                   .Sent = R"({"answer":"the essay of learner A"})",
                                                   .Result = std::nullopt,
                                                   .At = 0,
                                                   .MarkedAt = std::nullopt}));
    ASSERT_TRUE(db->KeepTheoryQuestions(
        a, kTheorySubject,
        {store::TheoryQuestion{
            .ID = 12,
            .SubjectID = kTheorySubject,
            .Body = R"({"id":12,"subject_id":3,"text":"a question kept by A"})"}}));
    ASSERT_TRUE(box->Put(a, "answers", "POST", "/api/v1/quenlo/sessions/9/answers",
                         R"({"answers":[]})", "answers:9:1", false));
    ASSERT_TRUE(db->Database().Exec(
        bg, "UPDATE outbox SET refused = 1, last_error = ? WHERE dedupe = ?",
        {std::string("the platform refused a write of learner A"), std::string("answers:9:1")}));
    ASSERT_TRUE(
        box->Put(a, "register", "POST", std::string(kRegister),
                 R"({"date":"2026-12-15","marks":[{"student_id":4242,"status":"present"}]})",
                 "register:4:" + std::string(kRegisterDate), false));
    ASSERT_TRUE(db->PutGiven(a, kSession,
                             store::Given{.QuestionID = 101,
                                          .Answer = "the given answer of A",
                                          .Correct = std::nullopt,
                                          .Reveal = ""}));
    ASSERT_TRUE(db->PutVideoPosition(
        a, store::VideoPosition{.VideoID = kVideo,
                                .Body = R"({"position_seconds":4321,"duration_seconds":5000})",
                                .ClientAt = 1'765'792'800'000}));
    // The pages A's things are laid over were read with nobody signed in.
    keepForNobody(std::string(kRegister) + "?date=" + std::string(kRegisterDate), "[]");
    keepForNobody("/api/v1/quenlo/sessions/77",
                  R"({"id":77,"kind":"standard","questions":[{"id":101,"text":"q"}]})");
    keepForNobody("/api/v1/videos/5", R"({"id":5,"title":"W","hls_url":"https://cdn/x.m3u8"})");
  }
  void keepForNobody(const std::string& key, const std::string& body) {
    store::Cached c;
    c.ContentType = "application/json";
    c.Body = store::Bytes(body.begin(), body.end());
    c.Nobodys = true;
    ASSERT_TRUE(db->PutCache(bg, key, c));
  }

  // The next start on these files, wired as the shell wires it, with a
  // keychain that never answers for the sign-in.
  std::unique_ptr<NextRun> startUnknown() {
    auto run = std::make_unique<NextRun>();
    run->keys =
        keychain::Keychain::Open(std::string(kService), std::make_shared<SignInUnread>(backend));
    auto opened =
        store::Store::Open(storePath(), store::SecretsFrom(run->keys, keychain::ErrNotFound));
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return nullptr;
    run->db = std::move(*opened);
    run->tokens->Keys = run->keys;
    run->tokens->Account = "signin";
    run->tokens->Marks = marks();
    run->tokens->Client = client;
    run->tokens->Base = [this] { return platform.Base(); };
    run->proxy.Base = run->tokens->Base;
    run->proxy.Client = client;
    run->proxy.Tokens = run->tokens;
    run->proxy.Store = run->db.get();
    run->proxy.Online = online;
    run->proxy.Log = proxy.Log;
    run->proxy.VideoDir = proxy.VideoDir;
    run->box = std::make_unique<outbox::Outbox>(*run->db, holdAll());
    run->proxy.Outbox = run->box.get();
    auto local = run->proxy.LocalHandler(hooks);
    EXPECT_TRUE(local);
    if (!local) return nullptr;
    run->proxy.Local = *local;
    run->proxy.Startup(bg, run->keys->Durable());
    return run;
  }
};

// A's things, kept on this computer, are shown to a request under A, and to
// no other: one under B (sent before B's sign-in was replaced by A's), one
// with nobody signed in (A's sign-in taken, its wipe not run yet), and one of
// the start after a kill between A's sign-out's first step and its wipe,
// whose keychain has not answered for the sign-in. Each answers as a store
// that holds nothing of a person would.
TEST_F(OwnersTest, APersonsThingsAreShownToThatPersonsSignInOnly) {
  const testsupport::Platform::Pair b = platform.SignIn();
  ASSERT_TRUE(tokens->Set(b.access, b.refresh));
  const Context underB = ProxyPeer::underSignInNow(proxy, bg);
  signIn();
  keepAsThings();
  online->Set(false);

  enum class Who { A, B, Nobody, NotKnown };
  const auto nameOf = [](Who w) {
    switch (w) {
      case Who::A:
        return "under A";
      case Who::B:
        return "under B";
      case Who::Nobody:
        return "with nobody signed in";
      case Who::NotKnown:
        return "with the sign-in not known";
    }
    return "";
  };
  std::unique_ptr<NextRun> next;
  for (Who who : {Who::A, Who::B, Who::NotKnown, Who::Nobody}) {
    SCOPED_TRACE(nameOf(who));
    Proxy* asked = &proxy;
    if (who == Who::NotKnown) {
      // A signs out: the sign-in's file goes first, and a kill comes before
      // the wipe. The next start cannot read the sign-in.
      ASSERT_TRUE(tokens->Unmark(tokens->SignIn()));
      next = startUnknown();
      ASSERT_TRUE(next);
      ASSERT_FALSE(next->tokens->Known());
      asked = &next->proxy;
    }
    if (who == Who::Nobody) {
      next.reset();
      // A's sign-in is taken here; its wipe has not run yet.
      ASSERT_TRUE(tokens->Clear());
    }
    for (const Shown& s : kShown) {
      SCOPED_TRACE(s.name);
      auto r = request(s.method, s.target, "", {{"Content-Type", "application/json"}});
      if (who == Who::B) r.ctx = underB;
      http::Recorder rec;
      asked->ServeHTTP(rec, r);
      const bool shows = rec.Body().find(s.mark) != std::string::npos;
      if (who == Who::A) {
        EXPECT_EQ(rec.Code(), 200) << rec.Body();
        EXPECT_TRUE(shows) << rec.Body();
      } else {
        EXPECT_EQ(rec.Code(), s.noneCode) << rec.Body();
        EXPECT_FALSE(shows) << "A's things were shown: " << rec.Body();
      }
    }
  }
}

// A's things are removed by a request under A only. One under B, one with
// nobody signed in and one of a start whose keychain has not answered for
// the sign-in are refused as not signed in, and remove nothing of A's.
TEST_F(OwnersTest, APersonsThingsAreRemovedByThatPersonsSignInOnly) {
  const testsupport::Platform::Pair b = platform.SignIn();
  ASSERT_TRUE(tokens->Set(b.access, b.refresh));
  const Context underB = ProxyPeer::underSignInNow(proxy, bg);
  signIn();
  keepAsThings();
  const Context underA = ProxyPeer::underSignInNow(proxy, bg);
  const std::string video = VideoPeer::videoDir(proxy, kVideo);

  const std::vector<std::string> removals = {"/_desktop/downloads/pack%3A7", "/_desktop/videos/5"};
  const auto askAll = [&](Proxy& asked, const Context* under, int code) {
    for (const std::string& target : removals) {
      SCOPED_TRACE(target);
      auto r = request("DELETE", target, "", {{"Content-Type", "application/json"}});
      if (under != nullptr) r.ctx = *under;
      http::Recorder rec;
      asked.ServeHTTP(rec, r);
      EXPECT_EQ(rec.Code(), code) << rec.Body();
    }
  };
  const auto keptOfA = [&] {
    auto downloads = db->Downloads(underA);
    EXPECT_TRUE(downloads) << downloads.error().Text();
    const bool download = downloads && !downloads->empty();
    auto videos = db->Videos(underA);
    EXPECT_TRUE(videos) << videos.error().Text();
    const bool kept = videos && !videos->empty();
    return std::tuple{download, kept, fs::exists(video)};
  };
  ASSERT_EQ(keptOfA(), std::tuple(true, true, true));

  {
    SCOPED_TRACE("under B");
    askAll(proxy, &underB, 401);
    EXPECT_EQ(keptOfA(), std::tuple(true, true, true));
  }
  {
    SCOPED_TRACE("with the sign-in not known");
    // A signs out: the sign-in's file goes first, and a kill comes before
    // the wipe. The next start cannot read the sign-in.
    ASSERT_TRUE(tokens->Unmark(tokens->SignIn()));
    std::unique_ptr<NextRun> next = startUnknown();
    ASSERT_TRUE(next);
    ASSERT_FALSE(next->tokens->Known());
    askAll(next->proxy, nullptr, 401);
    EXPECT_EQ(keptOfA(), std::tuple(true, true, true));
  }
  {
    SCOPED_TRACE("with nobody signed in");
    // A's sign-in is taken here; its wipe has not run yet.
    ASSERT_TRUE(tokens->Clear());
    askAll(proxy, nullptr, 401);
    EXPECT_EQ(keptOfA(), std::tuple(true, true, true));
  }
}

}  // namespace
}  // namespace velkora::proxy
