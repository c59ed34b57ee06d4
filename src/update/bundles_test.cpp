// Web-client bundles end to end against nginx: downloaded and proved during a
// check, tried at the next start, promoted by the web client's ready call, and
// marked bad when they fail.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "update/signature.h"
#include "update/state.h"
#include "update/test_support.h"
#include "webapp/zip_testing.h"

namespace velkora::update {
namespace {

using testing::Bench;
using testing::MakeBundle;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// In rising order, so each can replace the one before it.
constexpr std::string_view kBuiltIn = "2026.11.21.1800";
constexpr std::string_view kNext = "2026.12.1.900";
constexpr std::string_view kLater = "2026.12.2.900";

int fetchedZips(const std::vector<std::string>& lines) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    // The space after ".zip" ends the path in a log line, so longer names such as ".zip.sig" are
    // not counted.
    return l.find(".zip ") != std::string::npos;
  }));
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b = std::make_unique<Bench>();
    m = b->NewManager();
    std::filesystem::create_directories(b->dir);
  }
  // Serves a feed that offers `version` (its manifest as given) and checks it.
  Result<void> offer(std::string_view version, std::string_view manifestVersion = "",
                     std::string_view variant = "quenlo", int api = 1) {
    // Without a manifest version of its own, the bundle agrees with the feed. Giving another one
    // makes a bundle that contradicts the entry offering it.
    const std::string zip =
        MakeBundle(manifestVersion.empty() ? version : manifestVersion, variant, api);
    b->ServeFeed(b->Feed(b->BundleEntry(version, zip)));
    return m->Check(Context::Background());
  }
  // The next start of the program: a new manager over the same folder.
  std::shared_ptr<const webapp::Tree> restart() {
    // The new manager takes nothing from the old one but the folder, so what survives a restart
    // must have been written there.
    m = b->NewManager();
    return m->Boot();
  }
  std::string file(std::string_view name) const { return b->dir + "/" + std::string(name); }

  // Declared before the manager, so the bench outlives it when the fixture is torn down.
  std::unique_ptr<Bench> b;
  std::unique_ptr<Manager> m;
};

TEST_F(BundleTest, PendingIsServedAtTheNextStartAndGoodAfterReady) {
  // An older good bundle whose files are to go once the new one is good.
  ASSERT_TRUE(writeState(b->dir, State{.Good = "2026.11.30.1"}));
  // The contents do not matter, because the cleanup goes by name: these four files carry versions
  // that will be neither good, pending nor downloading.
  WriteFile(file("2026.11.30.1.zip"), "old");
  WriteFile(file("2026.11.30.1.zip.sig"), "old");
  WriteFile(file("2026.11.29.1.zip.part"), "left");
  WriteFile(file("2026.11.29.1.zip.part.json"), "{}");
  WriteFile(file("velkora-quenlo-2.0.0-linux-amd64"), "installer");
  WriteFile(file(".zip"), "no version");

  ASSERT_TRUE(offer(kNext));
  EXPECT_EQ(readState(b->dir).Pending, kNext);
  EXPECT_TRUE(Exists(file(std::string(kNext) + ".zip")));
  // A 64-byte signature is 88 characters in base64: 22 groups of four, the last one padded.
  EXPECT_EQ(ReadFile(file(std::string(kNext) + ".zip.sig")).size(), 88u);

  auto tree = restart();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(manifestOf(*tree).Version, kNext);
  EXPECT_TRUE(tree->ReadFile("index.html"));
  EXPECT_EQ(m->Status().Bundle, kNext);
  State s = readState(b->dir);
  EXPECT_EQ(s.Trying, kNext);
  EXPECT_EQ(s.Pending, "");

  // A later bundle arrives while this one is tried; then the client reports ready.
  ASSERT_TRUE(offer(kLater));
  // kLater is newer than the bundle on trial, so it is fetched and waits as pending without
  // disturbing the trial.
  EXPECT_EQ(readState(b->dir).Pending, kLater);
  m->Ready();
  s = readState(b->dir);
  EXPECT_EQ(s.Good, kNext);
  EXPECT_EQ(s.Trying, "");
  EXPECT_EQ(s.Pending, kLater);
  EXPECT_FALSE(Exists(file("2026.11.30.1.zip")));
  EXPECT_FALSE(Exists(file("2026.11.30.1.zip.sig")));
  EXPECT_FALSE(Exists(file("2026.11.29.1.zip.part")));
  EXPECT_FALSE(Exists(file("2026.11.29.1.zip.part.json")));
  // kNext is now good and kLater pending, which are the names the cleanup spares.
  EXPECT_TRUE(Exists(file(std::string(kNext) + ".zip")));
  EXPECT_TRUE(Exists(file(std::string(kLater) + ".zip")));
  EXPECT_TRUE(Exists(file(std::string(kLater) + ".zip.sig")));
  EXPECT_TRUE(Exists(file("state.json")));
  EXPECT_TRUE(Exists(file("velkora-quenlo-2.0.0-linux-amd64")));
  EXPECT_TRUE(Exists(file(".zip"))) << "a name that is only an ending is no bundle";

  // A second ready changes nothing.
  const std::string before = ReadFile(file("state.json"));
  m->Ready();
  EXPECT_EQ(ReadFile(file("state.json")), before);
}

TEST_F(BundleTest, ABundleThatNeverReportsIsBadAtTheNextStart) {
  ASSERT_TRUE(offer(kNext));
  // This start moves kNext from pending to trying and saves that before serving it.
  ASSERT_NE(restart(), nullptr);
  // No ready call in that run.
  EXPECT_EQ(restart(), nullptr);
  EXPECT_EQ(b->sink->Count("the last update did not start; going back"), 1);
  EXPECT_EQ(b->sink->Count(Sprintf("bundle=%s", kNext)), 1);
  State s = readState(b->dir);
  ASSERT_TRUE(s.Bad);
  EXPECT_EQ(*s.Bad, std::vector<std::string>{std::string(kNext)});
  EXPECT_EQ(s.Trying, "");
  EXPECT_EQ(m->Status().Bundle, kBuiltIn);
  // Pins the exact layout of the state file. The expiry comes from the feed, so it is read back
  // and not written out here.
  EXPECT_EQ(ReadFile(file("state.json")),
            "{\n  \"good\": \"\",\n  \"pending\": \"\",\n  \"trying\": \"\",\n  \"bad\": [\n"
            "    \"2026.12.1.900\"\n  ],\n  \"feed_expires\": \"" +
                readState(b->dir).FeedExpires + "\"\n}");

  // Offered again, it is never downloaded again.
  ASSERT_TRUE(offer(kNext));
  // The one download is from the first offer; the second offer is turned away because the version
  // is in the bad list.
  EXPECT_EQ(fetchedZips(b->Fetched()), 1);
}

TEST_F(BundleTest, AGoodBundleGoesBackToTheGoodOneWhenTheNewOneFails) {
  ASSERT_TRUE(offer(kNext));
  ASSERT_NE(restart(), nullptr);
  m->Ready();
  ASSERT_TRUE(offer(kLater));
  ASSERT_NE(restart(), nullptr);
  EXPECT_EQ(m->Status().Bundle, kLater);
  // This start marks kLater bad and has no pending bundle to try, so the good kNext is the
  // remaining candidate.
  auto tree = restart();  // kLater never reported
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(m->Status().Bundle, kNext);
}

TEST_F(BundleTest, AGoodBundleWhoseZipWasDeletedIsUnusableOnce) {
  ASSERT_TRUE(offer(kNext));
  ASSERT_NE(restart(), nullptr);
  m->Ready();
  std::filesystem::remove(file(std::string(kNext) + ".zip"));
  // Opening fails for want of the file, so kNext is both marked bad and cleared as good, and the
  // built-in tree is left.
  EXPECT_EQ(restart(), nullptr);
  EXPECT_EQ(b->sink->Count("bundle unusable"), 1);
  State s = readState(b->dir);
  EXPECT_EQ(s.Good, "");
  ASSERT_TRUE(s.Bad);
  EXPECT_EQ(*s.Bad, std::vector<std::string>{std::string(kNext)});
  EXPECT_EQ(restart(), nullptr);
  // Still one warning: the second start has no candidate left to try.
  EXPECT_EQ(b->sink->Count("bundle unusable"), 1);
  EXPECT_EQ(readState(b->dir).Bad->size(), 1u);
}

// Each row lets the version comparison or the bad list turn the offer down. The check still
// succeeds, since having nothing to fetch is no error.
TEST_F(BundleTest, BadOrNotNewerBundlesAreNotFetched) {
  const std::string zip = MakeBundle(kNext);
  struct Case {
    std::string name;
    State state;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"in bad", State{.Bad = std::vector<std::string>{std::string(kNext)}}, std::string(kNext)},
      {"same as good", State{.Good = std::string(kNext)}, std::string(kNext)},
      {"older than pending", State{.Pending = std::string(kLater)}, std::string(kNext)},
      {"same as trying", State{.Trying = std::string(kNext)}, std::string(kNext)},
      {"same as built-in, written longer", State{}, std::string(kBuiltIn) + ".0"},
      {"unreadable", State{}, "2026.12.1-beta"},
      {"empty", State{}, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeState(b->dir, c.state));
    b->ServeFeed(b->Feed(b->BundleEntry(c.version.empty() ? "x" : c.version, zip)));
    if (c.version.empty()) {
      // Replaces the feed served just above with a hand-written entry whose version really is
      // empty.
      b->ServeFeed(b->Feed(R"({"version": "", "url": "http://127.0.0.1:1/x.zip"})"));
    }
    EXPECT_TRUE(m->Check(Context::Background())) << c.name;
    EXPECT_EQ(fetchedZips(b->Fetched()), 0) << c.name;
  }
  // Needing a newer shell API: also not fetched.
  ASSERT_TRUE(writeState(b->dir, State{}));
  std::string entry = b->BundleEntry(kNext, zip);
  // The 18 characters are the whole text "min_shell_api": 1 with its quotes around the name, so
  // the entry stays valid JSON and only the number changes.
  entry.replace(entry.find("\"min_shell_api\": 1"), 18, "\"min_shell_api\": 2");
  b->ServeFeed(b->Feed(entry));
  EXPECT_TRUE(m->Check(Context::Background()));
  EXPECT_EQ(fetchedZips(b->Fetched()), 0);
}

TEST_F(BundleTest, ABundleThatDoesNotFitIsDeletedWithItsReason) {
  struct Case {
    std::string manifestVersion;
    std::string variant;
    int api;
    std::string text;
  };
  // The feed entry itself looks acceptable in these rows, so the bundle is downloaded and the
  // refusal comes from its manifest. In the last row the entry asks for shell API 1 while the
  // manifest asks for 2.
  const std::vector<Case> cases = {
      {std::string(kNext), "drassin", 1, "bundle: bundle for drassin, this is quenlo"},
      {"2026.12.1.901", "quenlo", 1, "bundle: bundle kept as 2026.12.1.900 is 2026.12.1.901"},
      {std::string(kNext), "quenlo", 2,
       "bundle: bundle 2026.12.1.900 needs shell API 2; this shell has 1"},
  };
  for (const Case& c : cases) {
    auto got = offer(kNext, c.manifestVersion, c.variant, c.api);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_FALSE(Exists(file(std::string(kNext) + ".zip")));
    EXPECT_FALSE(Exists(file(std::string(kNext) + ".zip.sig")));
    // Not being pending or marked bad, the same version can be offered again in the next row.
    EXPECT_EQ(readState(b->dir).Pending, "");
  }
}

TEST_F(BundleTest, ASignedFileThatIsNoZipIsRefused) {
  // The entry is made from these very bytes, so digest and signature hold and the zip reader is
  // what refuses them.
  b->ServeFeed(b->Feed(b->BundleEntry(kNext, "this is not a zip archive")));
  auto got = m->Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("bundle: ")) << got.error().Text();
  EXPECT_FALSE(Exists(file(std::string(kNext) + ".zip")));
  EXPECT_EQ(readState(b->dir).Pending, "");
}

TEST_F(BundleTest, ABundleWithoutItsManifestIsRefused) {
  std::string zip;
  {
    testsupport::TempDir tmp;
    WriteFile(tmp / "index.html", "<!doctype html>");
    // The archive itself is sound and holds one file, so the missing manifest is the only thing
    // left to refuse.
    ASSERT_EQ(std::system(Sprintf("cd %s && zip -q -X b.zip index.html", tmp.Path()).c_str()), 0);
    zip = ReadFile(tmp / "b.zip");
  }
  b->ServeFeed(b->Feed(b->BundleEntry(kNext, zip)));
  auto got = m->Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_FALSE(Exists(file(std::string(kNext) + ".zip")));
}

// A signed bundle whose manifest entry claims a gigabyte: a megabyte of noise
// hardly deflates, so its headers may claim up to about a thousand times that.
std::string bundleClaimingAGigabyteManifest() {
  std::string zip = webapp::testing::MakeZip(
      {{"index.html", "<!doctype html>", true},
       {std::string(kManifestName), webapp::testing::Noise(1'050'000, 7), true}});
  // Claims 1'073'741'824 bytes, about 1023 times the noise, which is just under the most that
  // deflate can reach. The claim is written before the callers sign the bytes, so the signature
  // covers it.
  webapp::testing::ClaimSize(zip, kManifestName, 1u << 30);
  return zip;
}

TEST_F(BundleTest, AManifestClaimingAGigabyteIsRefusedAndDeleted) {
  b->ServeFeed(b->Feed(b->BundleEntry(kNext, bundleClaimingAGigabyteManifest())));
  auto got = m->Check(Context::Background());
  ASSERT_FALSE(got);
  // The cause can still be recognised after the check has put "bundle: " in front of its text.
  EXPECT_TRUE(got.error().Is(webapp::ErrTooLarge));
  EXPECT_EQ(got.error().Text(),
            "bundle: desktop-manifest.json: larger than a manifest may be (1048576 bytes at most)");
  EXPECT_FALSE(Exists(file(std::string(kNext) + ".zip")));
  EXPECT_FALSE(Exists(file(std::string(kNext) + ".zip.sig")));
  EXPECT_EQ(readState(b->dir).Pending, "");
}

// The refusal comes from the claim, before any room is made for it: opening
// the bundle in a child whose address space has a quarter of a gigabyte to
// spare fails cleanly instead of running out of memory.
TEST_F(BundleTest, OpeningABundleWhoseManifestClaimsAGigabyteMakesNoRoomForIt) {
  const std::string zip = bundleClaimingAGigabyteManifest();
  // Written straight into the folder, since only opening is tested here and no download is needed.
  WriteFile(file(std::string(kNext) + ".zip"), zip);
  WriteFile(file(std::string(kNext) + ".zip.sig"), testing::Sign(zip));
  // The memory limit is set in a child so that the test process keeps its own address space
  // unrestricted.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Codes apart from 1, which the sanitizers end a process with when memory runs out.
    int code = 10;
    try {
      std::ifstream status("/proc/self/status");
      std::string line;
      rlim_t used = 0;
      while (std::getline(status, line)) {
        // The kernel gives this figure in kibibytes, hence the factor of 1024.
        if (line.starts_with("VmSize:")) used = std::stoull(line.substr(7)) * 1024;
      }
      // The limit is counted from what the child already uses, which varies from build to build.
      // The 256 MiB to spare is a quarter of the claim, so making room for the claimed size would
      // throw bad_alloc.
      const rlimit limit{.rlim_cur = used + (256u << 20), .rlim_max = RLIM_INFINITY};
      // A zero means the size line was not found, and a limit worked out from it would prove
      // nothing. _exit leaves without running the exit handlers inherited from the test process.
      if (used == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(12);
      auto tree = ManagerTestPeer::Open(*m, std::string(kNext));
      code = !tree && tree.error().Is(webapp::ErrTooLarge) ? 0 : 10;
    } catch (const std::bad_alloc&) {
      code = 11;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code below has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: opened or failed otherwise; 1 or 11: out of memory; 12: no limit set";
}

TEST_F(BundleTest, ABundleSignedOverOtherBytesIsRefusedAndDeleted) {
  const std::string zip = MakeBundle(kNext);
  std::string entry = b->BundleEntry(kNext, zip);
  const std::string otherSig = testing::Sign("other bytes");
  // The 8 steps over the name, colon, space and opening quote, to the first of the signature's 88
  // characters. The digest stays right, so the download completes and the signature is what fails.
  const auto at = entry.find("\"sig\": \"") + 8;
  entry.replace(at, 88, otherSig);
  b->ServeFeed(b->Feed(entry));
  auto got = m->Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrBadSignature));
  EXPECT_EQ(got.error().Text(), "bundle: update: signature does not match the update key");
  EXPECT_FALSE(Exists(file(std::string(kNext) + ".zip")));
  EXPECT_FALSE(Exists(file(std::string(kNext) + ".zip.sig")));
}

TEST_F(BundleTest, AnUnreadableSignatureIsRefusedBeforeTheDownload) {
  const std::string zip = MakeBundle(kNext);
  const std::string entry = b->BundleEntry(kNext, zip);
  // The cut relies on the signature being the last field of the entry; the loop puts its own text
  // there and closes the brace again.
  const auto at = entry.find(", \"sig\": ");
  const std::vector<std::string> sigs = {
      "",  // left out
      R"(, "sig": "")", R"(, "sig": "not base64!")",
      Sprintf(R"(, "sig": %q)", std::string(84, 'A') + "=="),  // 63 bytes
  };
  for (const std::string& sig : sigs) {
    b->ServeFeed(b->Feed(entry.substr(0, at) + sig + "}"));
    auto got = m->Check(Context::Background());
    ASSERT_FALSE(got) << sig;
    EXPECT_TRUE(got.error().Is(ErrBadSignature)) << sig;
    EXPECT_EQ(got.error().Text(), "bundle: update: signature does not match the update key");
  }
  // No row led to a download, because the signature's form is checked before the file is fetched.
  EXPECT_EQ(fetchedZips(b->Fetched()), 0);
}

TEST_F(BundleTest, ABundleWithoutADigestIsRefused) {
  std::string entry = b->BundleEntry(kNext, MakeBundle(kNext));
  const auto at = entry.find("\"sha256\": \"") + 11;
  // Taking out one hex digit leaves 63, and a digest of the wrong length is reported as if there
  // were none.
  entry.erase(at, 1);
  b->ServeFeed(b->Feed(entry));
  auto got = m->Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), Sprintf("bundle: the feed names %s with no sha256",
                                        b->URL(std::string(kNext) + ".zip")));
}

TEST_F(BundleTest, AfterTheFallbackReadyDoesNotPromoteTheFailedBundle) {
  ASSERT_TRUE(offer(kNext));
  ASSERT_NE(restart(), nullptr);
  m->Ready();
  ASSERT_TRUE(offer(kLater));
  ASSERT_NE(restart(), nullptr);
  ASSERT_EQ(m->Status().Bundle, kLater);
  // The watchdog went back to the built-in tree; the built-in client then reports ready.
  m->FellBack();
  EXPECT_EQ(m->Status().Bundle, kBuiltIn);
  m->Ready();
  State s = readState(b->dir);
  // Still on trial in the saved state, which is what lets the next start mark it bad.
  EXPECT_EQ(s.Trying, kLater);
  EXPECT_EQ(s.Good, kNext);
  // The next start marks it bad and serves the good one.
  ASSERT_NE(restart(), nullptr);
  EXPECT_EQ(m->Status().Bundle, kNext);
  EXPECT_TRUE(readState(b->dir).IsBad(std::string(kLater)));
}

TEST_F(BundleTest, AReadyDuringADownloadLosesNothing) {
  ASSERT_TRUE(offer(kNext));
  ASSERT_NE(restart(), nullptr);  // kNext is being tried
  // A bundle big enough that the slowed download takes a few seconds.
  testsupport::TempDir tmp;
  std::string zip;
  {
    const std::string tree = tmp / "tree";
    std::filesystem::create_directories(tree);
    WriteFile(tree + "/desktop-manifest.json",
              Sprintf(R"({"version": %q, "min_shell_api": 1, "variant": "quenlo"})", kLater));
    WriteFile(tree + "/noise.bin", testsupport::Pattern(160 * 1024));
    // Stored without compression (-0), so the 160 KiB stay that long on the wire and the download
    // lasts long enough to call Ready in the middle.
    ASSERT_EQ(std::system(Sprintf("cd %s && zip -q -X -0 -r %s .", tree, tmp / "b.zip").c_str()),
              0);
    zip = ReadFile(tmp / "b.zip");
  }
  b->ServeFeed(b->Feed(b->BundleEntry(kLater, zip, "/slow/")));
  Result<void> checked;
  // The result is written by this thread and read only after the join.
  std::thread check([&] { checked = m->Check(Context::Background()); });
  const std::string part = file(std::string(kLater) + ".zip.part");
  // Waits up to five seconds, in steps of 5 ms, for the partial file that shows the download has
  // begun.
  for (int i = 0; i < 1000 && !Exists(part); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Exists(part));
  m->Ready();
  // The partial file belongs to neither the good nor the pending version at this point; only
  // downloading_ keeps the cleanup from deleting it.
  EXPECT_TRUE(Exists(part)) << "the cleanup deleted the download in progress";
  check.join();
  ASSERT_TRUE(checked) << checked.error().Text();
  // Both writes survive: the promotion by Ready, and then the pending version, which the check
  // added to a freshly read state.
  State s = readState(b->dir);
  EXPECT_EQ(s.Good, kNext);
  EXPECT_EQ(s.Pending, kLater);
  EXPECT_EQ(s.Trying, "");
}

TEST_F(BundleTest, BootWithoutAFolderServesTheBuiltInTree) {
  // A regular file where a parent folder should be makes creating the folder fail even for root,
  // which a lack of permission would not.
  WriteFile(b->data / "file", "x");
  m->Dir = b->data / "file/bundles";
  EXPECT_EQ(m->Boot(), nullptr);
  EXPECT_EQ(b->sink->Count("bundles folder"), 1);
}

TEST_F(BundleTest, APendingBundleInBadIsLeftWhereItIs) {
  ASSERT_TRUE(writeState(b->dir, State{.Pending = std::string(kNext),
                                       .Bad = std::vector<std::string>{std::string(kNext)}}));
  EXPECT_EQ(restart(), nullptr);
  State s = readState(b->dir);
  // Boot skips a pending version that is in the bad list and does not clear it, so it is neither
  // tried nor lost.
  EXPECT_EQ(s.Pending, kNext);
  EXPECT_EQ(s.Trying, "");
}

TEST_F(BundleTest, AGoodBundleWhoseZipIsAFIFOIsUnusable) {
  ASSERT_TRUE(offer(kNext));
  ASSERT_NE(restart(), nullptr);
  m->Ready();
  const std::string zip = file(std::string(kNext) + ".zip");
  std::filesystem::remove(zip);
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so the start
  // returns only if files that are not regular are refused.
  ASSERT_EQ(::mkfifo(zip.c_str(), 0600), 0);
  EXPECT_EQ(restart(), nullptr);  // does not hang
  EXPECT_EQ(b->sink->Count("bundle unusable"), 1);
}

TEST_F(BundleTest, AStateFileThatIsAFIFOReadsAsEmpty) {
  // An unreadable state counts as empty, so Boot has no candidate and serves the built-in tree.
  ASSERT_EQ(::mkfifo(file("state.json").c_str(), 0600), 0);
  EXPECT_EQ(m->Boot(), nullptr);  // does not hang
}

}  // namespace
}  // namespace velkora::update
