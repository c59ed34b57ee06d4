// The proxy's start-up: kept videos sealed once under their names, leftovers
// deleted, and a lost data key ending the old sign-in.
#include "proxy/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/marks.h"
#include "proxy/proxy_testing.h"
#include "seal/file.h"

namespace velkora::proxy::testing {
namespace {

namespace fs = std::filesystem;

// The sign-ins' files on a disk that refuses to remove them while `refuse`
// is set, as a read-only one does.
class StubbornMarks final : public auth::Marks {
 public:
  explicit StubbornMarks(std::shared_ptr<auth::Marks> files) : files_(std::move(files)) {}
  std::atomic<bool> refuse{true};
  Result<void> Make(std::string_view id) override { return files_->Make(id); }
  Result<void> Remove(std::string_view id) override {
    if (refuse) return Fail(Error("the disk takes no change"));
    return files_->Remove(id);
  }
  Result<bool> Has(std::string_view id) override { return files_->Has(id); }
  Result<std::vector<std::string>> All() override { return files_->All(); }

 private:
  std::shared_ptr<auth::Marks> files_;
};

class StartupTest : public ProxyTest {
 protected:
  std::string videos;

  void SetUp() override {
    ProxyTest::SetUp();
    videos = dir.File("videos");
    proxy.VideoDir = videos;
  }
  void put(const std::string& rel, std::string_view body) {
    const fs::path p = fs::path(videos) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }
  // The keychain no longer holds the key that sealed what is kept (a row of
  // the signed-in learner's among it), and the store opens again without it.
  void loseTheKey() {
    ASSERT_TRUE(db->PutCache(
        Context::Background(), "/x",
        store::Cached{
            .Status = 200, .ContentType = "a/b", .ETag = "", .Body = store::Bytes{'1'}, .At = 0}));
    ASSERT_TRUE(keys->Delete("datakey"));
    ASSERT_TRUE(db->Close());
    auto opened =
        store::Store::Open(dir.File("velkora.db"), store::SecretsFrom(keys, keychain::ErrNotFound));
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    proxy.Store = db.get();
  }
  void wire(Proxy& p) {
    p.Base = proxy.Base;
    p.Client = client;
    p.Tokens = tokens;
    p.Store = db.get();
    p.Online = online;
    p.VideoDir = videos;
    p.Log = proxy.Log;
  }
  std::vector<std::string> files() {
    auto all = marks()->All();
    EXPECT_TRUE(all);
    return all.value_or(std::vector<std::string>{});
  }
  void started(bool durable = true) {
    proxy.Startup(Context::Background(), durable);
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(30));
    ASSERT_TRUE(ProxyPeer::videosSealed(proxy, ctx));
    cancel();
  }
};

TEST_F(StartupTest, AFirstStartWithoutVideosMarksThePassDone) {
  EXPECT_TRUE(ProxyPeer::videosSealed(proxy, Context::Background()));  // no signal yet
  started();
  EXPECT_EQ(db->Setting(Context::Background(), "seal.videos").value_or(""), "1");
  EXPECT_FALSE(sink->Has("kept videos sealed"));
}

TEST_F(StartupTest, PlainVideosAreSealedUnderTheirNames) {
  put("7/index.m3u8", "#EXTM3U");
  put("7/seg1.ts", "one");
  put("7/captions/en.vtt", "WEBVTT");
  put("7/seg2.ts.part", "half");
  put("7/seg2.ts.part.json", "{}");
  put("7/.seg3.x.tmp", "tmp");
  put("top.txt", "stays");
  put("8/seg1.ts", "eight");
  auto key = db->DataKey(Context::Background());
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SealFileInPlace((fs::path(videos) / "8/seg1.ts").string(), "8/seg1.ts"));

  started();
  for (auto [rel, body] :
       std::vector<std::pair<std::string, std::string>>{{"7/index.m3u8", "#EXTM3U"},
                                                        {"7/seg1.ts", "one"},
                                                        {"7/captions/en.vtt", "WEBVTT"},
                                                        {"8/seg1.ts", "eight"}}) {
    auto got = key->ReadFile((fs::path(videos) / rel).string(), rel);
    ASSERT_TRUE(got) << rel << ": " << got.error().Text();
    EXPECT_EQ(std::string(got->begin(), got->end()), body);
  }
  EXPECT_FALSE(fs::exists(fs::path(videos) / "7/seg2.ts.part"));
  EXPECT_FALSE(fs::exists(fs::path(videos) / "7/seg2.ts.part.json"));
  EXPECT_FALSE(fs::exists(fs::path(videos) / "7/.seg3.x.tmp"));
  std::ifstream top(fs::path(videos) / "top.txt");
  std::string line;
  std::getline(top, line);
  EXPECT_EQ(line, "stays");
  // The file that was sealed already is not counted.
  EXPECT_TRUE(sink->Has("files=3"));
  EXPECT_EQ(db->Setting(Context::Background(), "seal.videos").value_or(""), "1");
}

TEST_F(StartupTest, ASecondStartWalksNothing) {
  started();
  put("7/seg1.ts", "plain");
  Proxy again;
  again.Store = db.get();
  again.Tokens = tokens;
  again.Online = online;
  again.VideoDir = videos;
  again.Startup(Context::Background(), true);
  ASSERT_TRUE(ProxyPeer::videosSealed(again, Context::Background()));
  auto sealedNow = seal::IsSealedFile((fs::path(videos) / "7/seg1.ts").string());
  ASSERT_TRUE(sealedNow);
  EXPECT_FALSE(*sealedNow);
}

TEST_F(StartupTest, DirSizeCountsFilesAtAnyDepth) {
  EXPECT_EQ(dirSize(videos), 0);
  put("1/a", "12345");
  put("1/b/c", "123");
  fs::create_symlink("/etc/passwd", fs::path(videos) / "link");
  EXPECT_EQ(dirSize(videos), 8);
}

// The data key lost: sign-in cleared, videos forgotten, data_reset as the
// durability and what was kept say.
TEST_F(StartupTest, ALostKey) {
  struct Case {
    bool durable, rows, videos, reset;
  };
  for (const Case c : {Case{true, true, false, true}, Case{true, false, true, true},
                       Case{true, false, false, false}, Case{false, true, true, false}}) {
    ASSERT_TRUE(db->Wipe(Context::Background()));
    ASSERT_TRUE(db->Unlock(Context::Background()));
    // The sign-in an earlier case kept to be ended outlives the wipe; each
    // case starts without one.
    ASSERT_TRUE(db->Database().Exec(Context::Background(), "DELETE FROM pending_revokes"));
    if (c.rows) {
      ASSERT_TRUE(db->PutCache(Context::Background(), "/x",
                               store::Cached{.Status = 200,
                                             .ContentType = "a/b",
                                             .ETag = "",
                                             .Body = store::Bytes{'1'},
                                             .At = 0}));
    }
    if (c.videos) put("3/seg.ts", "video");
    signIn();
    online->Set(false);
    // The key goes; the next store opens without it.
    ASSERT_TRUE(keys->Delete("datakey"));
    ASSERT_TRUE(db->Close());
    auto opened =
        store::Store::Open(dir.File("velkora.db"), store::SecretsFrom(keys, keychain::ErrNotFound));
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    Proxy p;
    wire(p);
    p.Startup(Context::Background(), c.durable);
    EXPECT_EQ(ProxyPeer::dataReset(p), c.reset) << c.durable << c.rows << c.videos;
    EXPECT_FALSE(tokens->SignedIn());
    EXPECT_FALSE(fs::exists(videos));
    ASSERT_TRUE(ProxyPeer::videosSealed(p, Context::Background()));
  }
  // Each wipe says why; without a keychain the reason is that one.
  int withKey = 0, withoutKeychain = 0;
  for (const auto& r : sink->Records()) {
    if (r.find("could not be read with this computer's data key; signed out and wiped") !=
        std::string::npos)
      ++withKey;
    if (r.find("the data key could not be kept because no keychain answered") !=
            std::string::npos &&
        r.find("signed out and wiped") != std::string::npos)
      ++withoutKeychain;
  }
  EXPECT_EQ(withKey, 3);
  EXPECT_EQ(withoutKeychain, 1);
}

// A close that comes before the pass has begun its walk (a new folder with
// no videos, or videos not yet reached) stopped no sealing: the log says
// nothing of one, and the pass runs at the next start. (A close in the middle
// of the walk is told; the close tests of the whole program show that.)
TEST_F(StartupTest, ACloseBeforeTheWalkBeganSaysNothingOfAStoppedSealing) {
  for (bool videosKept : {false, true}) {
    SCOPED_TRACE(videosKept);
    if (videosKept) put("7/seg1.ts", "one");
    Proxy p;
    p.Store = db.get();
    p.Tokens = tokens;
    p.Online = online;
    p.VideoDir = videos;
    p.Log = proxy.Log;
    p.EndLife();  // the app's close came first
    p.Startup(Context::Background(), true);
    ASSERT_TRUE(ProxyPeer::videosSealed(p, Context::Background()));
    p.Stop();
    EXPECT_FALSE(sink->Has("sealing the kept videos")) << "no failure either";
    EXPECT_FALSE(sink->Has("the sealing of kept videos stopped"));
    EXPECT_NE(db->Setting(Context::Background(), "seal.videos").value_or(""), "1");
  }
}

TEST_F(StartupTest, AKeyLostOfflineKeepsThePendingSignOutUnderTheNewKey) {
  signIn();
  auto pair = signIn();
  ASSERT_TRUE(db->Unlock(Context::Background()));
  online->Set(false);
  ASSERT_TRUE(keys->Delete("datakey"));
  ASSERT_TRUE(db->Close());
  auto opened =
      store::Store::Open(dir.File("velkora.db"), store::SecretsFrom(keys, keychain::ErrNotFound));
  ASSERT_TRUE(opened);
  db = std::move(*opened);
  {
    Proxy p;
    p.Base = proxy.Base;
    p.Client = client;
    p.Tokens = tokens;
    p.Store = db.get();
    p.Online = online;
    p.Startup(Context::Background(), true);
  }  // the background tasks have ended
  auto rows = db->Revokes(Context::Background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Refresh, pair.refresh);
  proxy.Store = db.get();
  online->Set(true);
  proxy.RevokePending(Context::Background());
  EXPECT_FALSE(platform.Valid(pair.access));
  rows = db->Revokes(Context::Background());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// The keychain does not answer at start-up, and the key it then gives is not
// the one that sealed the kept data: the first probe tick settles it and runs
// the lost-key steps once; later ticks do nothing more.
TEST_F(StartupTest, AKeyThatSettlesAtAProbeTickRunsTheLostKeySteps) {
  const auto pair = signIn();
  ASSERT_TRUE(db->PutCache(
      Context::Background(), "/x",
      store::Cached{
          .Status = 200, .ContentType = "a/b", .ETag = "", .Body = store::Bytes{'1'}, .At = 0}));
  put("3/seg.ts", "video");
  ASSERT_TRUE(keys->Delete("datakey"));
  ASSERT_TRUE(db->Close());
  auto opened =
      store::Store::Open(dir.File("velkora.db"), store::SecretsFrom(keys, keychain::ErrNotFound));
  ASSERT_TRUE(opened);
  db = std::move(*opened);
  {
    Proxy p;
    wire(p);
    backend->FailAll(Error("the keychain does not answer"));
    p.Startup(Context::Background(), true);
    EXPECT_TRUE(sink->Has("the data key is not available yet"));
    EXPECT_TRUE(tokens->SignedIn());
    EXPECT_FALSE(ProxyPeer::dataReset(p));
    ASSERT_TRUE(ProxyPeer::videosSealed(p, Context::Background()));
    // A download of the old sign-in's, listed before the key settles.
    (void)p.StartDownload("pack", 12, 0);
    EXPECT_FALSE(p.DownloadJobs().empty());

    // One tick while the keychain is still silent, then three once it answers.
    int ticks = 0;
    ProxyPeer::setProbeWait(p, [&](const Context&, std::chrono::milliseconds) {
      if (ticks == 1) backend->FailAll(std::nullopt);
      return ticks++ < 4;
    });
    p.Probe(Context::Background(), std::chrono::milliseconds(1));
    EXPECT_FALSE(tokens->SignedIn());
    EXPECT_TRUE(ProxyPeer::dataReset(p));
    EXPECT_FALSE(fs::exists(videos));
    EXPECT_EQ(p.DownloadJobs(), (std::map<std::string, Job>{})) << "the old sign-in's jobs";
    // The old sign-in is ended on the platform in the background; the
    // proxy's end would cut that short and keep it for a later start.
    for (int i = 0; i < 3000 && platform.Valid(pair.access); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_FALSE(platform.Valid(pair.access));
  int lost = 0;
  for (const auto& r : sink->Records()) {
    if (r.find("signed out and wiped") != std::string::npos) ++lost;
  }
  EXPECT_EQ(lost, 1);
  auto kept = db->Cache(Context::Background(), "/x");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->has_value());
}

// A lost key whose sign-in's file the disk will not let go: nothing records
// that the sign-in ended, so the store does not forget the loss either. The
// sign-in ends for the run, nothing kept is readable meanwhile, and the next
// start, whose disk takes changes again, finds the loss again and wipes.
TEST_F(StartupTest, ALostKeyThatCannotBeRecordedIsKeptForTheNextStart) {
  signIn();
  ASSERT_EQ(files().size(), 1u);
  loseTheKey();
  auto stubborn = std::make_shared<StubbornMarks>(marks());
  tokens->Marks = stubborn;
  const Context bg = Context::Background();
  {
    Proxy p;
    wire(p);
    p.Startup(bg, true);
    ProxyPeer::awaitBackground(p);
    EXPECT_FALSE(tokens->SignedIn()) << "the lost key's sign-in is still held in its run";
    EXPECT_FALSE(db->DataKey(bg)) << "the store gives out a key while the loss is unrecorded";
    EXPECT_FALSE(db->Setting(bg, "seal.check").value_or("").empty()) << "the loss was forgotten";
    EXPECT_TRUE(sink->Has("the loss could not be recorded yet"));
    EXPECT_FALSE(sink->Has("signed out and wiped"));
    EXPECT_FALSE(ProxyPeer::dataReset(p));
    EXPECT_EQ(files().size(), 1u);
    p.Stop();
  }
  stubborn->refuse = false;
  ASSERT_TRUE(db->Close());
  auto next = startAgain();
  ASSERT_TRUE(next);
  ProxyPeer::awaitBackground(next->proxy);
  EXPECT_FALSE(next->tokens->SignedIn());
  // The sign-out's wipe of the first run took the rows already.
  EXPECT_TRUE(sink->Has("signed out and wiped")) << "the loss was not found again";
  EXPECT_TRUE(files().empty());
  auto kept = next->db->Cache(bg, "/x");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->has_value());
  proxy.Store = next->db.get();
}

// The key could not be settled at the start (the keychain did not answer),
// and a caller of the store's key other than the proxy's own settling (a
// task's, a page's) then finds it lost: its sign-in is recorded as ended and
// ends at once, not at the proxy's next settling. A sign-in made after the
// start is none of the loss's.
TEST_F(StartupTest, ALostKeyFoundLaterEndsOnlyTheSignInHeldAtTheStart) {
  for (const bool anotherSinceTheStart : {false, true}) {
    SCOPED_TRACE(anotherSinceTheStart ? "a sign-in made since the start" : "the one held then");
    const std::size_t from = sink->Records().size();
    const auto logged = [&](std::string_view text) {
      const std::vector<std::string> all = sink->Records();
      return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(),
                         [&](const std::string& r) { return r.find(text) != std::string::npos; });
    };
    ASSERT_TRUE(tokens->Clear());
    ASSERT_TRUE(db->Wipe(Context::Background()));
    ASSERT_TRUE(db->Unlock(Context::Background()));
    if (!anotherSinceTheStart) signIn();
    loseTheKey();
    const Context bg = Context::Background();
    Proxy p;
    wire(p);
    backend->FailAll(Error("the keychain does not answer"));
    p.Startup(bg, true);
    backend->FailAll(std::nullopt);
    ASSERT_TRUE(logged("the data key is not available yet"));
    ProxyPeer::awaitBackground(p);
    std::string held;
    if (anotherSinceTheStart) {
      held = signIn().refresh;
      ASSERT_TRUE(tokens->SignedIn());
    }
    ASSERT_EQ(files().size(), 1u);

    ASSERT_TRUE(db->DataKey(bg));
    ProxyPeer::awaitBackground(p);
    if (anotherSinceTheStart) {
      EXPECT_TRUE(tokens->SignedIn());
      EXPECT_EQ(tokens->RefreshToken(), held);
      EXPECT_EQ(files().size(), 1u);
    } else {
      EXPECT_FALSE(tokens->SignedIn()) << "the lost key's sign-in waits for the next settling";
      EXPECT_TRUE(files().empty());
    }
    // What was kept with nobody signed in is nobody's: no reset to report.
    EXPECT_EQ(ProxyPeer::dataReset(p), !anotherSinceTheStart);
    EXPECT_TRUE(logged("signed out and wiped"));
    // The proxy's own settling after it changes nothing more.
    p.Settle(bg);
    ProxyPeer::awaitBackground(p);
    EXPECT_EQ(tokens->SignedIn(), anotherSinceTheStart);
    if (anotherSinceTheStart) {
      EXPECT_EQ(tokens->RefreshToken(), held) << "a sign-in made since the start was ended";
    }
    p.Stop();
  }
}

}  // namespace
}  // namespace velkora::proxy::testing
