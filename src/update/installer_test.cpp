// The shell installer: quoting of its command line, the shell step of a
// check against nginx, and starting exactly the checked bytes.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/format.h"
#include "support/env_var.h"
#include "update/installer.h"
#include "update/test_support.h"

namespace velkora::update {
namespace {

using testing::Bench;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Each row goes through quoteArg alone, so a failure prints the input that broke. Text without a
// blank, tab or double quote must come back unchanged, while backslashes are doubled just where a
// quote follows them.
TEST(QuoteArg, FollowsTheWindowsRunTimesRules) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {R"(C:\velkora\setup.exe)", R"(C:\velkora\setup.exe)"},
      {R"(C:\Program Files\velkora\setup.exe)", R"("C:\Program Files\velkora\setup.exe")"},
      {" ", R"(" ")"},
      {"a\tb", "\"a\tb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
      {R"(a\b c)", R"("a\b c")"},
      {R"(no\quote\)", R"(no\quote\)"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteArg(c.in), c.out) << c.in;
}

TEST(InstallerCommand, IsThePathAndTheTwoSwitches) {
  // The blank in the directory name forces quotes in Line. Args keeps the bare path, since an
  // argument list is never split again and quotes there would become part of the name.
  const Command c = installerCommand(R"(C:\Users\A B\velkora-quenlo-1.1.0-windows-amd64.exe)");
  EXPECT_EQ(c.Program, R"(C:\Users\A B\velkora-quenlo-1.1.0-windows-amd64.exe)");
  EXPECT_EQ(c.Line, R"("C:\Users\A B\velkora-quenlo-1.1.0-windows-amd64.exe" /S /RELAUNCH)");
  EXPECT_EQ(c.Args, (std::vector<std::string>{c.Program, "/S", "/RELAUNCH"}));
  EXPECT_EQ(installerCommand("/tmp/x").Line, "/tmp/x /S /RELAUNCH");
}

// Takes the digest from the sha256sum tool and not from readDigest, so a hashing mistake in the
// code under test shows up as a mismatch. The cut drops the file name that the tool prints after
// the 64 digits.
std::string sha256Of(const std::string& data) {
  testsupport::TempDir tmp;
  WriteFile(tmp / "f", data);
  std::system(Sprintf("sha256sum %s | cut -c1-64 > %s", tmp / "f", tmp / "s").c_str());
  return ReadFile(tmp / "s").substr(0, 64);
}

class ShellStepTest : public ::testing::Test {
 protected:
  // The bench comes first because the manager is made from it. The record path lies in the bench's
  // data directory, and a test hands it to the installer through the environment or writes it into
  // a script.
  void SetUp() override {
    b = std::make_unique<Bench>();
    m = b->NewManager();
    std::filesystem::create_directories(b->dir);
    record = b->data / "record";
  }
  // A feed naming shell `version` with an installer for each of `platforms`.
  std::string shellFeed(std::string_view version, const std::vector<std::string>& platforms,
                        const std::string& installer, std::string_view sha = "") {
    // All platforms share this one URL and body, so the feed differs between them by key alone. A
    // test that passes its own `sha` can announce a digest that does not fit the served bytes.
    b->Serve("installer", installer);
    std::string artifacts;
    for (const auto& p : platforms) {
      if (!artifacts.empty()) artifacts += ", ";
      artifacts += Sprintf(R"(%q: {"url": %q, "sha256": %q, "size": %d})", p, b->URL("installer"),
                           sha.empty() ? sha256Of(installer) : std::string(sha), installer.size());
    }
    return b->Feed("null", Sprintf(R"({"version": %q, "artifacts": {%s}})", version, artifacts));
  }
  // Repeats the name that Manager::installerPath builds for this variant and platform. The two
  // must change together, or the tests look for a file that the manager never writes.
  std::string installerFile(std::string_view version) const {
    return Sprintf("%s/velkora-quenlo-%s-linux-amd64", b->dir, version);
  }
  // Waits for the stand-in installer's record.
  std::string waitRecord() const {
    // The installer is started without being waited for, so its record may appear after Apply
    // returns. The loop polls 1000 times at 10 ms, about ten seconds at most. The recorder renames
    // a finished temporary file into place, so a record that exists is complete.
    for (int i = 0; i < 1000 && !Exists(record); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ReadFile(record);
  }

  // Members are destroyed in reverse order, so the manager goes before the bench it was made from.
  std::unique_ptr<Bench> b;
  std::unique_ptr<Manager> m;
  std::string record;
};

TEST_F(ShellStepTest, NotNewerDownloadsNothing) {
  // The running shell is 1.0.0 too, so shellStep returns at its version test, before it looks at
  // the artifacts.
  b->ServeFeed(shellFeed("1.0.0", {"linux-amd64"}, "x"));
  ASSERT_TRUE(m->Check(Context::Background()));
  auto s = m->Status();
  EXPECT_EQ(s.ShellNew, "");
  EXPECT_FALSE(s.RestartReady);
  auto fetched = b->Fetched();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "GET /installer 200"), 0);
}

TEST_F(ShellStepTest, ANewerShellForAnotherPlatformOnlyIsReported) {
  // shellStep stores the version before it looks for this platform's artifact. The failed lookup
  // therefore ends the step without an error, with the version already reported and no installer
  // path for Apply.
  b->ServeFeed(shellFeed("1.1.0", {"windows-amd64"}, "x"));
  ASSERT_TRUE(m->Check(Context::Background()));
  auto s = m->Status();
  EXPECT_EQ(s.ShellNew, "1.1.0");
  EXPECT_FALSE(s.RestartReady);
  EXPECT_FALSE(s.PackageUpdate);
  auto fetched = b->Fetched();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "GET /installer 200"), 0);
  EXPECT_EQ(m->Apply().error().Text(), "no update is ready");
}

TEST_F(ShellStepTest, APackagedInstallOnlyReportsTheNewerShell) {
  // This variable makes config::platform answer with an empty key, which the manager takes as an
  // install that it must not replace itself.
  testsupport::EnvVar flatpak("FLATPAK_ID", "app.velkora.Quenlo");
  m->Platform = config::platform("");
  ASSERT_EQ(m->Platform, "");
  // The feed also lists an artifact under the empty key. A plain map lookup would find it, so the
  // test fails if shellStep stops returning early for an empty platform.
  b->ServeFeed(shellFeed("1.1.0", {"linux-amd64", ""}, "x"));
  ASSERT_TRUE(m->Check(Context::Background()));
  auto s = m->Status();
  EXPECT_EQ(s.ShellNew, "1.1.0");
  EXPECT_TRUE(s.PackageUpdate);
  EXPECT_FALSE(s.RestartReady);
  EXPECT_EQ(s.JSONText(), R"({"bundle":"2026.11.21.1800","shell":"1.0.0","shell_new":"1.1.0",)"
                          R"("restart_ready":false,"package_update":true})");
  auto fetched = b->Fetched();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "GET /installer 200"), 0);
}

TEST_F(ShellStepTest, AShortDigestIsRefused) {
  // Dropping one digit leaves 63, which checksummed refuses before the download begins. The new
  // version was stored before that, so it is still reported.
  const std::string sha = sha256Of("x").substr(1);
  b->ServeFeed(shellFeed("1.1.0", {"linux-amd64"}, "x", sha));
  auto got = m->Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), Sprintf("the feed names %s with no sha256", b->URL("installer")));
  EXPECT_EQ(m->Status().ShellNew, "1.1.0");
  EXPECT_FALSE(m->Status().RestartReady);
}

TEST_F(ShellStepTest, ADownloadThatDoesNotMatchLeavesNoInstaller) {
  // The digest of "y" is well formed and passes checksummed, so the mismatch comes to light only
  // in the download. The installer path is stored after a successful download, hence RestartReady
  // stays false.
  b->ServeFeed(shellFeed("1.1.0", {"linux-amd64"}, "x", sha256Of("y")));
  ASSERT_FALSE(m->Check(Context::Background()));
  EXPECT_FALSE(m->Status().RestartReady);
  EXPECT_FALSE(Exists(installerFile("1.1.0")));
}

TEST_F(ShellStepTest, NoUpdateIsReady) {
  auto got = m->Apply();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no update is ready");
}

TEST_F(ShellStepTest, AnInstallerChangedAfterItsDownloadIsRefusedAndForgotten) {
  b->ServeFeed(shellFeed("1.1.0", {"linux-amd64"}, ReadFile(VELKORA_INSTALLER_RECORDER)));
  ASSERT_TRUE(m->Check(Context::Background()));
  ASSERT_TRUE(m->Status().RestartReady);
  const std::string path = installerFile("1.1.0");
  {
    // One byte more at the end changes the digest but leaves the program loadable, so it is the
    // comparison in ApplyInstaller that has to stop it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "!", 1), 1);
    ::close(fd);
  }
  testsupport::EnvVar out("VELKORA_INSTALLER_RECORD", record);
  auto got = m->Apply();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrInstallerChanged));
  EXPECT_EQ(got.error().Text(),
            "update: the downloaded installer has changed since it was checked; it was not run");
  // A changed installer can never pass again, so Apply removes the file and forgets its path. The
  // next Apply then fails before it opens anything.
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(m->Status().RestartReady);
  EXPECT_EQ(
      b->sink->Count("level=ERROR msg=\"the downloaded installer changed on the disk; refused\" "
                     "file=velkora-quenlo-1.1.0-linux-amd64"),
      1)
      << b->sink->Text();
  EXPECT_EQ(m->Apply().error().Text(), "no update is ready");
}

TEST_F(ShellStepTest, TheCheckedInstallerStartsAloneWithItsSwitches) {
  b->ServeFeed(shellFeed("1.1.0", {"linux-amd64"}, ReadFile(VELKORA_INSTALLER_RECORDER)));
  ASSERT_TRUE(m->Check(Context::Background()));
  ASSERT_TRUE(m->Status().RestartReady);
  // A descriptor of ours that the installer must not get.
  const int ours = ::open("/dev/null", O_RDONLY);
  // The descriptor was opened without O_CLOEXEC, so it would survive into the installer if
  // closeAllOnExec did not mark it in the child.
  ASSERT_GE(ours, 0);
  // Must be set before Apply: the child is started with this process's environment, and the
  // recorder exits without a record when the variable is missing.
  testsupport::EnvVar out("VELKORA_INSTALLER_RECORD", record);
  ASSERT_TRUE(m->Apply());
  ::close(ours);
  // A full record has one installer line, three arguments, one session line and three descriptors,
  // eight in all. A single leaked descriptor would make it nine.
  const std::string text = waitRecord();
  const std::string path = installerFile("1.1.0");
  EXPECT_NE(text.find("installer=recorder\n"), std::string::npos) << text;
  // The first argument is the path of the download, although the bytes that run come from the
  // sealed copy in memory.
  EXPECT_NE(text.find(Sprintf("arg=%s\narg=/S\narg=/RELAUNCH\n", path)), std::string::npos) << text;
  EXPECT_NE(text.find("own-session=yes\n"), std::string::npos) << text;
  EXPECT_NE(text.find("fd=0 /dev/null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("fd=1 /dev/null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("fd=2 /dev/null\n"), std::string::npos) << text;
  // Nothing else: not the test's descriptor, not the copy it was started from.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
  EXPECT_TRUE(m->Status().RestartReady) << "a started installer stays ready until the shell quits";
}

TEST_F(ShellStepTest, AnInstallerSwappedAfterItsCheckStillRunsTheCheckedBytes) {
  b->ServeFeed(shellFeed("1.1.0", {"linux-amd64"}, ReadFile(VELKORA_INSTALLER_RECORDER)));
  ASSERT_TRUE(m->Check(Context::Background()));
  const std::string path = installerFile("1.1.0");
  // The hook runs after the digests have been compared and before the start, the last moment at
  // which a swap could matter. The rename puts another file at the path, but startCopy executes
  // the copy's descriptor and does not open the path again.
  ManagerTestPeer::BeforeStart(*m, [&] {
    const std::string swapped = path + ".swap";
    WriteFile(swapped, Sprintf("#!/bin/sh\necho installer=swapped > %s\n", record));
    ::chmod(swapped.c_str(), 0755);
    std::filesystem::rename(swapped, path);
  });
  testsupport::EnvVar out("VELKORA_INSTALLER_RECORD", record);
  ASSERT_TRUE(m->Apply());
  const std::string text = waitRecord();
  EXPECT_NE(text.find("installer=recorder\n"), std::string::npos) << text;
}

TEST_F(ShellStepTest, AScriptInstallerRunsThroughItsDescriptor) {
  // The interpreter opens the script through its descriptor, so $0 is a descriptor path and not
  // the installer's. That is why only the two switches are compared below. The mv makes the record
  // appear whole, as waitRecord needs.
  const std::string script = Sprintf(
      "#!/bin/sh\n"
      "{ echo installer=script; for a in \"$0\" \"$@\"; do echo \"arg=$a\"; done; } > %s.tmp\n"
      "mv %s.tmp %s\n",
      record, record, record);
  b->ServeFeed(shellFeed("1.1.0", {"linux-amd64"}, script));
  ASSERT_TRUE(m->Check(Context::Background()));
  testsupport::EnvVar out("VELKORA_INSTALLER_RECORD", record);
  ASSERT_TRUE(m->Apply());
  const std::string text = waitRecord();
  EXPECT_NE(text.find("installer=script\n"), std::string::npos) << text;
  EXPECT_NE(text.find("arg=/S\narg=/RELAUNCH\n"), std::string::npos) << text;
}

TEST_F(ShellStepTest, AnInstallerThatCannotStartIsAnsweredAndStaysReady) {
  // The text has neither a program header nor a #! line, so the exec fails in the grandchild. Its
  // errno comes back through the report pipe and becomes the "start" error. The digest did match,
  // so Apply keeps the file for another try.
  b->ServeFeed(shellFeed("1.1.0", {"linux-amd64"}, "not a program at all\n"));
  ASSERT_TRUE(m->Check(Context::Background()));
  auto got = m->Apply();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("start ")) << got.error().Text();
  EXPECT_TRUE(m->Status().RestartReady);
  EXPECT_TRUE(Exists(installerFile("1.1.0")));
}

TEST_F(ShellStepTest, AnInstallerReplacedByAFIFOIsNotWaitedOn) {
  b->ServeFeed(shellFeed("1.1.0", {"linux-amd64"}, "x"));
  ASSERT_TRUE(m->Check(Context::Background()));
  const std::string path = installerFile("1.1.0");
  std::filesystem::remove(path);
  // Opening a FIFO for reading normally blocks until a writer comes. openNoWrite opens with
  // O_NONBLOCK, gets a descriptor at once and refuses it by its file type.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto got = m->Apply();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), Sprintf("open %s: not a regular file", path));
  EXPECT_TRUE(m->Status().RestartReady);
}

TEST(SameAsSigned, NeedsADigestToCompareWith) {
  testsupport::TempDir tmp;
  WriteFile(tmp / "f", "x");
  auto f = openNoWrite(tmp / "f");
  ASSERT_TRUE(f);
  // The bad digest is refused before a byte is read. The descriptor therefore still stands at the
  // start of the file for the second call below, which hashes from the current position.
  auto got = sameAsSigned(f->Fd(), "abc");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "update: no sha256 to check the installer against");
  // Upper-case digits must match too, because the text is decoded to bytes before the comparison.
  std::string upper = sha256Of("x");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(sameAsSigned(f->Fd(), upper));
  auto missing = openNoWrite(tmp / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), Sprintf("open %s: No such file or directory", tmp / "gone"));
}

}  // namespace
}  // namespace velkora::update
