// The proxy's end: what is on its way when Stop is called is cancelled and
// waited for, whoever still holds the proxy, and nothing it does afterwards
// reaches the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "proxy/proxy_testing.h"
#include "seal/file.h"

namespace velkora::proxy::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::Call;
using testsupport::Reply;

class StopTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    ASSERT_TRUE(db->Unlock(Context::Background()));
  }
  // Stops the proxy, then takes the store away: a task or request of the
  // proxy that still ran would read freed memory, which the sanitizer tells.
  void stopAndCloseTheStore() {
    proxy.Stop();
    ASSERT_TRUE(db->Close());
    db.reset();
    proxy.Store = nullptr;
  }
};

// Work that the platform holds for good (until the test lets it go at its
// end): only the cancellation can end it, so Stop returns while the platform
// still holds the call.
enum class Work { Forward, Download, EndSignIn };

struct HeldCase {
  std::string name;
  std::string held;  // the platform path that holds
  Work work;
};

void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}

class StopWhileHeld : public StopTest, public ::testing::WithParamInterface<HeldCase> {
 protected:
  std::jthread asker;  // a request of the web view on its way

  // Starts the work, which goes on by itself.
  void begin(Work w) {
    switch (w) {
      case Work::Forward:
        asker = std::jthread([this] { (void)serve("GET", "/api/v1/desk/notes"); });
        return;
      case Work::Download:
        proxy.StartDownload("pack", 12, 0);
        return;
      case Work::EndSignIn: {
        // The data key lost with a sign-in kept: the start-up ends that
        // sign-in on the platform in the background.
        ASSERT_TRUE(keys->Delete("datakey"));
        ASSERT_TRUE(db->Close());
        auto opened = store::Store::Open(dir.File("velkora.db"),
                                         store::SecretsFrom(keys, keychain::ErrNotFound));
        ASSERT_TRUE(opened);
        db = std::move(*opened);
        proxy.Store = db.get();
        proxy.Startup(Context::Background(), true);
        return;
      }
    }
  }
};

TEST_P(StopWhileHeld, EndsItAndRefusesWhatComesAfter) {
  const HeldCase& c = GetParam();
  signIn();
  auto gate = platform.Hold(c.held);
  ASSERT_NO_FATAL_FAILURE(begin(c.work));
  ASSERT_TRUE(gate->AwaitWaiting(1)) << "the work never reached the platform";
  ASSERT_NO_FATAL_FAILURE(stopAndCloseTheStore());
  EXPECT_EQ(gate->Waiting(), 1u) << "Stop waited for the platform instead of cancelling";
  if (asker.joinable()) asker.join();  // it ended with the stop
  // Later requests are refused without a look at the (gone) store.
  auto late = serve("GET", "/api/v1/desk/notes");
  EXPECT_EQ(late.Code(), 503);
  EXPECT_NE(late.Body().find("The app is closing."), std::string::npos) << late.Body();
  EXPECT_EQ(serve("GET", "/_desktop/status").Code(), 503);
  // Nothing more starts either, and a second stop has nothing to wait for.
  proxy.StartDownload("pack", 13, 0);
  proxy.Stop();
  EXPECT_EQ(platform.Count("/api/v1/quenlo/packs/13"), 0u);
  gate->Open();
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, StopWhileHeld,
    ::testing::Values(HeldCase{"AForwardedRequest", "/api/v1/desk/notes", Work::Forward},
                      HeldCase{"ADownloadForOfflineUse", "/api/v1/quenlo/packs/12", Work::Download},
                      HeldCase{"AnOldSignInBeingEnded", "/api/v1/auth/logout", Work::EndSignIn}),
    [](const ::testing::TestParamInfo<HeldCase>& i) { return i.param.name; });

// The sealing of kept videos stops between records, and every file is whole:
// sealed under its name or still the plain one. The next start finishes.
TEST_F(StopTest, AStoppedSealingLeavesEveryFileWholeAndTheNextStartFinishesIt) {
  const std::string videos = dir.File("videos");
  std::map<std::string, std::string> plain;
  for (int v = 1; v <= 4; ++v) {
    for (int s = 1; s <= 4; ++s) {
      const std::string rel = std::to_string(v) + "/seg" + std::to_string(s) + ".ts";
      std::string body(1u << 20, static_cast<char>('a' + v + s));
      fs::create_directories((fs::path(videos) / rel).parent_path());
      std::ofstream(fs::path(videos) / rel, std::ios::binary) << body;
      plain[rel] = std::move(body);
    }
  }
  auto key = db->DataKey(Context::Background());
  ASSERT_TRUE(key);
  proxy.VideoDir = videos;
  proxy.Startup(Context::Background(), true);
  proxy.Stop();  // at once: the sealing may be anywhere in the folder
  const bool allDone = db->Setting(Context::Background(), "seal.videos").value_or("") == "1";

  auto check = [&](bool mustBeSealed) {
    int sealed = 0;
    for (const auto& [rel, body] : plain) {
      const std::string p = (fs::path(videos) / rel).string();
      auto isSealed = seal::IsSealedFile(p);
      ASSERT_TRUE(isSealed) << rel;
      if (*isSealed) {
        auto got = key->ReadFile(p, rel);
        ASSERT_TRUE(got) << rel << ": " << got.error().Text();
        EXPECT_EQ(std::string(got->begin(), got->end()), body) << rel;
        ++sealed;
      } else {
        EXPECT_FALSE(mustBeSealed) << rel;
        std::ifstream in(p, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body) << rel;
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(videos)) {
      EXPECT_TRUE(e.is_directory() || plain.contains(fs::relative(e.path(), videos).string()))
          << "left behind: " << e.path();
    }
    if (!mustBeSealed && !allDone) {
      EXPECT_LT(sealed, static_cast<int>(plain.size())) << "all sealed, yet not marked done";
    }
  };
  check(allDone);

  Proxy next;
  next.Store = db.get();
  next.Tokens = tokens;
  next.Online = online;
  next.VideoDir = videos;
  next.Log = proxy.Log;
  next.Startup(Context::Background(), true);
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(60));
  ASSERT_TRUE(ProxyPeer::videosSealed(next, ctx));
  check(true);
  EXPECT_EQ(db->Setting(Context::Background(), "seal.videos").value_or(""), "1");
}

}  // namespace
}  // namespace velkora::proxy::testing
