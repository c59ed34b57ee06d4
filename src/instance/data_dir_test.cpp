/*
 * Checks how the per-user data folder is chosen and made, and how entries left in a credential
 * store are cleared away. The folder tests point the environment variables at temporary folders,
 * then compare the path, the permission bits and the error text that come back. The clearing tests
 * hand forgetLeftoverSecrets a fake store and a logger whose sink keeps its records, so both the
 * deletions and the log can be read afterwards.
 */
#include "instance/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>

#include "instance/test_support.h"

namespace velkora::instance {
namespace {

using testing::EnvVar;
using testing::TempDir;

constexpr std::string_view kID = "app.velkora.quenlo";
constexpr std::string_view kFamily = "Velkora.Quenlo_8wekyb3d8bbwe";

// Answers 0 when the path cannot be read, so a missing folder fails a comparison with 0700 instead
// of passing unnoticed. The mask keeps the setuid, setgid and sticky bits too, so an unexpected
// one shows up.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AppDataDirTest, PackagedDatabaseAndEmptyLocalAppData) {
  struct Case {
    bool packaged;
    bool database;
    bool emptyLocalAppData;
  };
  for (const Case c :
       {Case{false, false, false}, Case{false, true, false}, Case{true, false, false},
        Case{true, true, false}, Case{false, false, true}, Case{true, false, true}}) {
    SCOPED_TRACE(::testing::Message() << "packaged=" << c.packaged << " database=" << c.database
                                      << " empty=" << c.emptyLocalAppData);
    TempDir root;
    EnvVar local("LOCALAPPDATA", c.emptyLocalAppData ? "" : root.Path());
    // With LOCALAPPDATA empty the Linux fallback must not step in.
    EnvVar xdg("XDG_DATA_HOME", root.Path());
    // An empty family stands for an unpackaged process, whose folder is named by the ID directly
    // under LOCALAPPDATA.
    const std::string family = c.packaged ? std::string(kFamily) : "";
    const std::string want = c.packaged ? root.Path() + "/Packages/" + family + "/LocalState"
                                        : root.Path() + "/" + std::string(kID);
    if (c.database) {
      std::filesystem::create_directories(want);
      std::ofstream(want + "/velkora.db") << "SQLite format 3";
    }

    auto got = appDataDir(kID, family);
    if (c.emptyLocalAppData) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(errNoAppDataFolder));
      EXPECT_EQ(got.error().Text(), "no app data folder: LOCALAPPDATA is set but empty");
      // XDG_DATA_HOME points at the same root, so an unpackaged fallback would have made exactly
      // this folder.
      EXPECT_FALSE(std::filesystem::exists(want));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Dir, want);
    EXPECT_TRUE(std::filesystem::is_directory(want));
    // Being packaged without a database is what counts as fresh: an unpackaged run answers false
    // even though its folder was made just now.
    EXPECT_EQ(got->Fresh, c.packaged && !c.database);
    // With a database the test made the folder itself, under the process umask, so its mode says
    // nothing about appDataDir.
    if (!c.database) {
      EXPECT_EQ(modeOf(want), 0700u);
    }
  }
}

TEST(AppDataDirTest, PackagedFolderParentsArePrivate) {
  TempDir root;
  EnvVar local("LOCALAPPDATA", root.Path());
  auto got = appDataDir(kID, kFamily);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(modeOf(root.Path() + "/Packages"), 0700u);
  EXPECT_EQ(modeOf(root.Path() + "/Packages/" + std::string(kFamily)), 0700u);
}

TEST(DataDirTest, LinuxFallbackWhenLocalAppDataIsUnset) {
  TempDir home;
  TempDir xdgHome;
  struct Case {
    std::string label;
    // std::nullopt leaves the variable unset, while "" sets it to an empty text; the cases need
    // both.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string want;  // empty: no app data folder
  };
  // The three cases that end under HOME share one folder: "home" has it made, and the two after it
  // find it there already.
  const std::vector<Case> cases = {
      {"xdg", xdgHome.Path(), home.Path(), xdgHome.Path() + "/" + std::string(kID)},
      {"home", std::nullopt, home.Path(), home.Path() + "/.local/share/" + std::string(kID)},
      {"emptyxdg", "", home.Path(), home.Path() + "/.local/share/" + std::string(kID)},
      {"relativexdg", "data", home.Path(), home.Path() + "/.local/share/" + std::string(kID)},
      {"nothing", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvVar local("LOCALAPPDATA", std::nullopt);
    EnvVar xdg("XDG_DATA_HOME", c.xdg);
    EnvVar h("HOME", c.home);
    auto got = dataDir(kID);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(errNoAppDataFolder));
      EXPECT_EQ(got.error().Text(),
                "no app data folder: none of LOCALAPPDATA, XDG_DATA_HOME (a full path) and HOME "
                "is set");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(modeOf(c.want), 0700u);
  }
}

TEST(DataDirTest, FolderThatCannotBeMadeIsReported) {
  TempDir root;
  const std::string file = root.Path() + "/file";
  // The stream is a temporary that closes at the end of this statement, so a regular file stands
  // where dataDir needs a folder.
  std::ofstream(file) << "x";
  EnvVar local("LOCALAPPDATA", file);
  auto got = dataDir(kID);
  ASSERT_FALSE(got);
  // A folder that was chosen but cannot be made must stay distinguishable from having no folder to
  // choose.
  EXPECT_FALSE(got.error().Is(errNoAppDataFolder));
  EXPECT_EQ(got.error().Text(), "mkdir " + file + ": not a directory");
}

// A credential store that holds entries by name and fails for the names told.
class FakeKeys : public SecretDeleter {
 public:
  std::map<std::string, std::string, std::less<>> entries;
  std::map<std::string, Error, std::less<>> failures;
  std::vector<std::string> calls;

  // The call is recorded before anything can fail, so calls also lists failed attempts. A name in
  // failures keeps its entry, and deleting an absent name succeeds.
  Result<void> Delete(std::string_view entry) override {
    calls.emplace_back(entry);
    if (auto f = failures.find(entry); f != failures.end()) return Fail(f->second);
    if (auto e = entries.find(entry); e != entries.end()) entries.erase(e);
    return Ok();
  }
};

class Lines : public logging::Sink {
 public:
  void Write(std::string_view record) override { lines.emplace_back(record); }
  std::vector<std::string> lines;
};

TEST(ForgetLeftoverSecretsTest, DeletesBothQuietly) {
  FakeKeys keys;
  keys.entries = {{"signin", "{}"}, {"datakey", "k"}, {"other", "o"}};
  auto sink = std::make_shared<Lines>();
  logging::Logger log({sink});
  forgetLeftoverSecrets(keys, log);
  EXPECT_EQ(keys.calls, (std::vector<std::string>{"signin", "datakey"}));
  EXPECT_EQ(keys.entries.size(), 1u);
  EXPECT_TRUE(keys.entries.contains("other"));
  EXPECT_TRUE(sink->lines.empty());

  // Calls pile up across runs, so they are cleared to count the second run alone: two deletes,
  // though both entries are already gone.
  keys.calls.clear();
  forgetLeftoverSecrets(keys, log);  // absent entries are no failure
  EXPECT_EQ(keys.calls.size(), 2u);
  EXPECT_TRUE(sink->lines.empty());
}

// Shaped like the keychain: a Delete of its own, no SecretDeleter base.
struct KeychainLike {
  std::vector<std::string> deleted;
  Result<void> Delete(std::string_view entry) {
    deleted.emplace_back(entry);
    return Ok();
  }
};

TEST(ForgetLeftoverSecretsTest, TakesAnyStoreWithDelete) {
  KeychainLike keychain;
  // The adapter must work on keychain itself and not on a copy, or the deletions would not show in
  // keychain.deleted below.
  DeleterOf keys(keychain);
  forgetLeftoverSecrets(keys, *logging::Discard());
  EXPECT_EQ(keychain.deleted, (std::vector<std::string>{"signin", "datakey"}));
}

TEST(ForgetLeftoverSecretsTest, GoesOnAfterAFailureAndLogsIt) {
  FakeKeys keys;
  keys.entries = {{"signin", "{}"}, {"datakey", "k"}};
  keys.failures.emplace("signin", Error("keychain: the store is locked"));
  auto sink = std::make_shared<Lines>();
  logging::Logger log({sink});
  forgetLeftoverSecrets(keys, log);
  EXPECT_EQ(keys.calls, (std::vector<std::string>{"signin", "datakey"}));
  // The failure on "signin" comes first, so a loop that stopped there would leave "datakey"
  // behind.
  EXPECT_FALSE(keys.entries.contains("datakey"));
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0];
  // The record is searched, not compared whole, because other text comes before the level. The
  // closing newline in the pattern pins the error as the last field.
  EXPECT_NE(line.find(" level=WARN msg=\"an earlier install's keychain entry is still there\" "
                      "entry=signin err=\"keychain: the store is locked\"\n"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace velkora::instance
