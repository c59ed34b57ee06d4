// Round trips against a real nginx: its own ETag, Last-Modified, Range and
// If-Range handling decide how an interrupted download goes on.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fetch/getter.h"
#include "fetch/meta.h"
#include "seal/file.h"
#include "support/nginx.h"

namespace velkora::fetch {
namespace {

using testsupport::Exists;
using testsupport::Pattern;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Chooses between ToFile and ToSealedFile, and with it how the fixture measures a part and reads
// back the result.
enum class Mode { Plain, Sealed };

struct Variant {
  Mode mode;
  std::string prefix;  // "" serves with an ETag, "/lm" with Last-Modified only
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it a
// Variant would be shown as raw bytes.
void PrintTo(const Variant& v, std::ostream* os) {
  *os << (v.mode == Mode::Plain ? "plain " : "sealed ") << (v.prefix.empty() ? "/" : v.prefix);
}

// Test names may not contain a slash, so the prefix is spelled out: "/lm" in sealed mode gives
// "SealedByLastModified".
std::string variantName(const ::testing::TestParamInfo<Variant>& info) {
  return std::string(info.param.mode == Mode::Plain ? "Plain" : "Sealed") +
         (info.param.prefix.empty() ? "ByETag" : "ByLastModified");
}

seal::Key testKey() {
  std::vector<std::uint8_t> bytes(seal::kKeySize, 0x5a);
  return seal::NewKey(bytes).value();
}

// Each test gets a fresh folder, server and getter. Member order matters: `dir` comes first
// because the paths are built from it, and it is destroyed last, after the server and the getter.
class NginxDownload : public ::testing::TestWithParam<Variant> {
 protected:
  const std::string kName = "7/video/720p/seg-3.ts";
  // 1,048,576 of the 4,194,427 source bytes, so a cancelled run leaves roughly three quarters
  // still to fetch.
  const std::int64_t kCancelAt = 1 << 20;

  void SetUp() override {
    ASSERT_EQ(::mkdir(www.c_str(), 0755), 0);
    WriteFile(source, original);
    auto n = testsupport::Nginx::Start(www);
    ASSERT_TRUE(n) << n.error().Text();
    nginx = std::move(*n);
    getter.OnProgress = [this](std::int64_t done, std::int64_t total) {
      reports.emplace_back(done, total);
      // `cancel` is empty unless interrupt() has set it. Clearing it after one use lets the
      // following run on the same getter go to its end.
      if (cancel && done >= kCancelAt) {
        cancel();
        cancel = nullptr;
      }
    };
  }
  // Runs before the members are destroyed, so idle connections are closed while the server still
  // exists.
  void TearDown() override { getter.Client.CloseIdleConnections(); }

  std::string url() const { return nginx->URL(GetParam().prefix + "/video.ts"); }
  std::string part() const { return dest + ".part"; }

  Result<void> run(const Context& ctx) {
    if (GetParam().mode == Mode::Plain) return getter.ToFile(ctx, url(), dest);
    return getter.ToSealedFile(ctx, url(), dest, key, kName);
  }

  // The source offset at which the next request should start. A plain part holds the source bytes
  // themselves, so its size is that offset; for a sealed part seal::Resumable supplies it.
  std::int64_t held() const {
    return GetParam().mode == Mode::Plain ? std::int64_t(testsupport::ReadFile(part()).size())
                                          : seal::Resumable(part());
  }

  // Returns the source bytes in both modes, so tests compare them alike. ADD_FAILURE is used
  // because ASSERT macros need a function returning void.
  std::string finished() {
    if (GetParam().mode == Mode::Plain) return ReadFile(dest);
    auto b = key.ReadFile(dest, kName);
    if (!b) {
      ADD_FAILURE() << "sealed destination does not open: " << b.error().Text();
      return "";
    }
    return std::string(b->begin(), b->end());
  }

  // Starts a download and cancels it once a megabyte is in the part.
  void interrupt() {
    auto [ctx, c] = Context::Background().WithCancel();
    // Must be set before run(), since the progress callback fires during that call.
    cancel = c;
    auto got = run(ctx);
    ASSERT_FALSE(got) << "the download ran to its end despite the cancellation";
    EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().Text();
    ASSERT_TRUE(Exists(part()));
    auto rec = readMeta(dest + ".part.json");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->URL, url());
    EXPECT_EQ(rec->Total, std::int64_t(original.size()));
    if (GetParam().prefix.empty()) {
      EXPECT_FALSE(rec->ETag.empty());
    } else {
      EXPECT_TRUE(rec->ETag.empty());
      EXPECT_FALSE(rec->LastModified.empty());
    }
    // The ETag takes precedence, and Last-Modified stands in when there is none. Tests expect this
    // exact text in the next request.
    validator = rec->ETag.empty() ? rec->LastModified : rec->ETag;
    // Strictly between nothing and everything, so the next run has bytes to keep as well as bytes
    // to fetch.
    EXPECT_GT(held(), 0);
    EXPECT_LT(held(), std::int64_t(original.size()));
    EXPECT_FALSE(Exists(dest));
    // Drops the first run's progress, so that callers see only the reports of the run they start
    // next.
    reports.clear();
  }

  TempDir dir;
  std::string www = dir / "www";
  std::string source = www + "/video.ts";
  std::string dest = dir / "video.ts";
  const std::string original = Pattern((4 << 20) + 123, 11);
  std::unique_ptr<testsupport::Nginx> nginx;
  seal::Key key = testKey();
  Getter getter;
  Context::Cancel cancel;
  std::string validator;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
};

INSTANTIATE_TEST_SUITE_P(Peers, NginxDownload,
                         ::testing::Values(Variant{Mode::Plain, ""}, Variant{Mode::Sealed, ""},
                                           Variant{Mode::Plain, "/lm"},
                                           Variant{Mode::Sealed, "/lm"}),
                         variantName);

TEST_P(NginxDownload, CancelledThenResumedIsIdentical) {
  interrupt();
  const std::int64_t had = held();

  auto got = run(Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  auto asked = nginx->Asked(2);
  ASSERT_EQ(asked.size(), 2u);
  // Entry 0 is the interrupted request and entry 1 the resumed one. The line holds the status, the
  // requested range and the validator; 206 means that only the rest was sent.
  EXPECT_EQ(asked[1], "206 \"bytes=" + std::to_string(had) + "-\" \"" + validator + "\"");
  ASSERT_FALSE(reports.empty());
  // Progress counts from the start of the whole file, so even the first report of a resumed run
  // lies above what was already held.
  EXPECT_GT(reports.front().first, had);
  EXPECT_EQ(reports.back().first, std::int64_t(original.size()));
  std::string got_bytes = finished();
  EXPECT_EQ(got_bytes.size(), original.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
  EXPECT_TRUE(got_bytes == original) << "the resumed file differs from the source";
  EXPECT_FALSE(Exists(part()));
  EXPECT_FALSE(Exists(dest + ".part.json"));
}

TEST_P(NginxDownload, ChangedSourceIsFetchedWhole) {
  interrupt();
  const std::int64_t had = held();
  // Same size, other bytes, a later modification time: a new ETag and Last-Modified.
  const std::string changed = Pattern(original.size(), 12);
  WriteFile(source, changed);
  struct timespec times[2];
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  // HTTP dates have a resolution of one second, and nginx builds its ETag from modification time
  // and size. With the size unchanged, a rewrite within the same second could keep both
  // validators, so the time moves two minutes ahead.
  times[0].tv_sec += 120;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

  auto got = run(Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  // The old validator went out with the range; nginx answered with the whole new file.
  auto asked = nginx->Asked(2);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "200 \"bytes=" + std::to_string(had) + "-\" \"" + validator + "\"");
  ASSERT_FALSE(reports.empty());
  // Shows that counting began again from zero: the cancelled run had stopped only after reporting
  // a megabyte.
  EXPECT_LE(reports.front().first, 32 * 1024);
  std::string got_bytes = finished();
  EXPECT_EQ(got_bytes.size(), changed.size());
  EXPECT_TRUE(got_bytes == changed) << "the file is not the changed source";
}

TEST_P(NginxDownload, FailedMoveIsFinishedByTheNextCall) {
  // A folder in the destination's place makes the final move fail once the
  // whole file is in the part.
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  auto first = run(Context::Background());
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Text().find("rename"), std::string::npos) << first.error().Text();
  ASSERT_TRUE(Exists(part()));
  ASSERT_TRUE(Exists(dest + ".part.json"));
  // Clears the way for the move; the part and its record stay in place for the second call.
  ASSERT_EQ(::rmdir(dest.c_str()), 0);
  // Taken before the second run, which removes the part when it succeeds.
  const std::int64_t had = held();

  reports.clear();
  auto got = run(Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  auto asked = nginx->Asked(2);
  ASSERT_EQ(asked.size(), 2u);
  if (GetParam().mode == Mode::Plain) {
    // The plain part is the whole file: nothing is left to send, and nothing is.
    EXPECT_EQ(had, std::int64_t(original.size()));
    // The range starts at 4,194,427, one past the last byte at 4,194,426, so the server has
    // nothing to satisfy it with.
    EXPECT_EQ(asked[1].substr(0, 4), "416 ");
    EXPECT_TRUE(reports.empty());
  } else {
    // The complete sealed part resumes after its last full record.
    EXPECT_EQ(asked[1].substr(0, 4), "206 ");
  }
  // Checked for both modes: even a complete part is followed by a request from the held offset.
  EXPECT_NE(asked[1].find("bytes=" + std::to_string(had) + "-"), std::string::npos) << asked[1];
  std::string got_bytes = finished();
  EXPECT_EQ(got_bytes.size(), original.size());
  EXPECT_TRUE(got_bytes == original) << "the finished file differs from the source";
  EXPECT_FALSE(Exists(part()));
  EXPECT_FALSE(Exists(dest + ".part.json"));
}

}  // namespace
}  // namespace velkora::fetch
