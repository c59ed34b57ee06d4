/*
 * Exercises a credential store kept in one file from three sides: through its own calls, through
 * the bytes and names found on disk, and through a Keychain opened on top of it. The first half
 * runs in throw-away folders and covers round trips, awkward names, a missing file or folder,
 * damaged files, links and concurrent writers. The second half mounts a small disk, fills it or
 * makes it read-only, and expects changes to fail with the system's reason while reads go on.
 * Throughout, "no such entry" (ErrNotFound) is kept apart from "the keyring cannot be used", since
 * a caller acts differently on the two.
 */
#include "support/file_keychain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "keychain/keychain.h"
#include "store/testutil.h"
#include "support/small_disk.h"

namespace velkora::testsupport {
namespace {

using keychain::ErrNotFound;
using store::testing::TempDir;

// Gives the bytes unchanged, and an empty string when the file cannot be opened, so a match with a
// non-empty text also shows that the file is there.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary that closes at the end of the statement, so the text has left its
// buffer before the next call opens the file.
void spill(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// lstat looks at the name itself and does not follow it, so a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A success becomes "ok", so a call that should have failed shows up as a plain text mismatch
// against the expected error.
std::string textOf(const Result<void>& r) {
  return r ? "ok" : r.error().Text();
}
template <class T>
std::string textOf(const Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

// Every entry present, and nothing else left in the folder.
TEST(FileBackend, KeepsEntriesInOneFileAcrossBackEnds) {
  TempDir dir;
  {
    // This back-end is gone before the next one opens the folder, so what the second one reads can
    // have come from nowhere but the file.
    FileBackend kc(dir.Path());
    EXPECT_EQ(kc.Path(), dir.File("keyring"));
    ASSERT_TRUE(kc.Write("S", "signin", "pair"));
    ASSERT_TRUE(kc.Write("S", "datakey", "k"));
    ASSERT_TRUE(kc.Write("T", "signin", "another pair"));
    // Replaces the first value of S/signin. T has an entry of the same name, which must keep its
    // own value.
    ASSERT_TRUE(kc.Write("S", "signin", "renewed pair"));
  }
  FileBackend again(dir.Path());
  EXPECT_EQ(again.Read("S", "signin").value_or("?"), "renewed pair");
  EXPECT_EQ(again.Read("S", "datakey").value_or("?"), "k");
  EXPECT_EQ(again.Read("T", "signin").value_or("?"), "another pair");

  struct stat st {};
  ASSERT_EQ(::stat(again.Path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    names.push_back(e.path().filename().string());
  }
  // The iterator skips "." and "..", so one name means that neither a temporary file nor a lock
  // file stays behind.
  EXPECT_EQ(names, std::vector<std::string>{"keyring"});

  ASSERT_TRUE(again.Remove("S", "signin"));
  auto gone = again.Read("S", "signin");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
  // Removing an entry that is already gone is reported, not passed over as a success.
  auto twice = again.Remove("S", "signin");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrNotFound));
  EXPECT_EQ(again.Read("T", "signin").value_or("?"), "another pair");
}

TEST(FileBackend, AnyBytesFitAndNoNameRunsIntoAnother) {
  TempDir dir;
  FileBackend kc(dir.Path());
  // Holds the byte values 0 to 255 once each, among them NUL, newline and space, which a text
  // format has to encode to keep its lines and fields apart.
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  struct Entry {
    std::string service, entry, value;
  };
  // The first two pairs would both become "a:b:c" if service and entry were joined by a colon, and
  // the next two "a b c" if joined by a space. The others try an empty value, empty names and line
  // breaks.
  const std::vector<Entry> entries = {
      {"a:b", "c", "one"},  {"a", "b:c", "two"},          {"a b", "c", "three"},
      {"a", "b c", "four"}, {"S", "empty", ""},           {"S", "every byte", every},
      {"", "", "nameless"}, {"line\nbreak", "x", "five"}, {"S", "lines", "a\nb c\n"},
  };
  // All are written before the first is read. If two names shared a slot, the later value would
  // turn up under the earlier name, "two" where "one" is expected.
  for (const auto& e : entries) ASSERT_TRUE(kc.Write(e.service, e.entry, e.value));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.service + "/" + e.entry);
    auto got = kc.Read(e.service, e.entry);
    // Dereferencing needs a value, hence the assertion first. It also makes the entry with the
    // empty value count as found.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, e.value);
  }
  // Neither of these was written: one mixes the service and entry of different pairs, the other is
  // a joined name used as a service.
  EXPECT_TRUE(kc.Read("a", "c").error().Is(ErrNotFound));
  EXPECT_TRUE(kc.Read("a:b:c", "").error().Is(ErrNotFound));
}

TEST(FileBackend, AMissingFileIsAnEmptyKeyring) {
  TempDir dir;
  FileBackend kc(dir.Path());
  auto read = kc.Read("S", "signin");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrNotFound));
  auto removed = kc.Remove("S", "signin");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Is(ErrNotFound));
  // Looking changes nothing on disk.
  EXPECT_FALSE(exists(kc.Path()));
  // And a Keychain on it is durable.
  EXPECT_TRUE(keychain::Keychain::Open("S", std::make_shared<FileBackend>(dir.Path()))->Durable());
}

TEST(FileBackend, AMissingFolderFailsEveryCall) {
  TempDir dir;
  // Constructing on an absent folder raises nothing here; the failure comes from the calls that
  // follow.
  FileBackend kc(dir.File("not-there"));
  auto read = kc.Read("S", "signin");
  ASSERT_FALSE(read);
  // Were this ErrNotFound, a caller would take an unreachable keyring for one that merely lacks
  // the entry.
  EXPECT_FALSE(read.error().Is(ErrNotFound));
  EXPECT_EQ(read.error().Text(),
            "keychain: opening the keyring's folder: No such file or directory");
  EXPECT_FALSE(kc.Write("S", "signin", "pair"));
  auto removed = kc.Remove("S", "signin");
  ASSERT_FALSE(removed);
  EXPECT_FALSE(removed.error().Is(ErrNotFound));
  // Open still hands back a Keychain on a folder that is not there, but one that reports itself as
  // not durable.
  EXPECT_FALSE(
      keychain::Keychain::Open("S", std::make_shared<FileBackend>(dir.File("x")))->Durable());
}

// A file that does not parse is no keyring, not an empty one: a Keychain on
// it must not take it for "nobody signed in", nor write over it.
TEST(FileBackend, AFileThatDoesNotParseFailsEveryCallAndIsLeftAlone) {
  // The newline belongs to the header: the same words without it are one of the cases below.
  const std::string header = "velkora keyring 1\n";
  struct Case {
    std::string name, text;
  };
  // A good line is three hex fields with a space between them and a newline at the end. "Odd hex"
  // has eleven digits in its second field, which do not pair up into whole bytes. "Last line cut
  // short" has all three fields and lacks just the newline, the sign that the line was written to
  // its end. "An entry twice" repeats its first two fields with different values, so neither value
  // can be preferred.
  const Case cases[] = {
      {"empty", ""},
      {"another format", R"({"S:signin":"pair"})"},
      {"header cut short", "velkora keyring 1"},
      {"a newer version", "velkora keyring 2\n"},
      {"last line cut short", header + "53 7369676e696e 70616972"},
      {"two fields", header + "53 7369676e696e\n"},
      {"four fields", header + "53 7369676e696e 70 61\n"},
      {"odd hex", header + "53 7369676e696 70616972\n"},
      {"not hex", header + "53 signin 70616972\n"},
      {"an empty line", header + "\n"},
      {"an entry twice", header + "53 61 31\n53 61 32\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileBackend kc(dir.Path());
    spill(kc.Path(), c.text);
    auto read = kc.Read("S", "signin");
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().Is(ErrNotFound));
    // rfind with position 0 tests for a prefix. The line number after it is left open, as the
    // damage sits on different lines from case to case.
    EXPECT_EQ(read.error().Text().rfind("keychain: the keyring does not parse (line ", 0), 0u)
        << read.error().Text();
    auto written = kc.Write("S", "signin", "pair");
    ASSERT_FALSE(written);
    // The write gives the read's own error, so it stopped at reading the old content and never got
    // to replacing it.
    EXPECT_EQ(written.error().Text(), read.error().Text());
    auto removed = kc.Remove("S", "a");
    ASSERT_FALSE(removed);
    EXPECT_FALSE(removed.error().Is(ErrNotFound));
    EXPECT_EQ(slurp(kc.Path()), c.text);
    EXPECT_FALSE(
        keychain::Keychain::Open("S", std::make_shared<FileBackend>(dir.Path()))->Durable());
  }
}

TEST(FileBackend, RefusesALinkAndWhatIsNotARegularFile) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&, const std::string&)> make;
    std::string err;
  };
  // Opening a pipe for reading normally blocks until someone opens it for writing, so a back-end
  // that opened it without care would hang this test rather than fail it.
  const std::vector<Case> cases = {
      {"a symbolic link to a keyring",
       [](const TempDir& dir, const std::string& path) {
         // The target is a well-formed keyring without entries, so the refusal must come from the
         // link and not from what it leads to.
         spill(dir.File("elsewhere"), "velkora keyring 1\n");
         ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), path.c_str()), 0);
       },
       "keychain: the keyring is a symbolic link"},
      {"a dangling symbolic link",
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), path.c_str()), 0);
       },
       "keychain: the keyring is a symbolic link"},
      {"a folder",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       "keychain: the keyring is not a regular file"},
      {"a pipe",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "keychain: the keyring is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileBackend kc(dir.Path());
    c.make(dir, kc.Path());
    // An ASSERT inside the lambda leaves the lambda alone. Without this check the test would go on
    // with a set-up that was never made.
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(textOf(kc.Read("S", "signin")), c.err);
    EXPECT_EQ(textOf(kc.Write("S", "signin", "pair")), c.err);
    EXPECT_EQ(textOf(kc.Remove("S", "signin")), c.err);
    // A write that followed the dangling link would have created its target.
    EXPECT_FALSE(exists(dir.File("nowhere")));
    if (exists(dir.File("elsewhere"))) {
      EXPECT_EQ(slurp(dir.File("elsewhere")), "velkora keyring 1\n");
    }
  }
}

// Each call locks the folder, so back-ends on one folder (as two processes
// would have) lose none of each other's changes.
TEST(FileBackend, BackEndsOnOneFolderLoseNoChange) {
  TempDir dir;
  auto one = std::make_shared<FileBackend>(dir.Path());
  auto two = std::make_shared<FileBackend>(dir.Path());
  // Makes 4 x 15 = 60 entries. A change rewrites the whole file from what it has just read, so two
  // overlapping changes without a lock would drop one of the entries.
  const int threads = 4, rounds = 15;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Threads 0 and 2 share one back-end, 1 and 3 the other, so calls compete both within an
      // object and between two objects.
      FileBackend& kc = t % 2 == 0 ? *one : *two;
      for (int i = 0; i < rounds; ++i) {
        const std::string e = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(kc.Write("S", e, e));
        EXPECT_EQ(kc.Read("S", e).value_or("?"), e);
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < rounds; ++i) {
      const std::string e = "t" + std::to_string(t) + "-" + std::to_string(i);
      // Reads through one back-end alone, so the odd threads' entries are seen across objects too.
      EXPECT_EQ(one->Read("S", e).value_or("lost"), e);
    }
  }
}

// ---- on a disk of its own ----

std::string folderOf(const SmallDisk& disk) {
  return std::filesystem::path(disk.File("x")).parent_path().string();
}

// Writes to `path` until the disk refuses a single byte more.
void fillToTheLastByte(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<char> chunk(64 * 1024, 'f');
  // A large write can fail while a smaller one still fits, so the size is halved from 65536 down
  // to 1, and each size is repeated until it is refused.
  for (std::size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.data(), size) > 0) {
    }
    // Makes sure that a lack of space ended the loop and not some other error, which would leave
    // room on the disk.
    ASSERT_EQ(errno, ENOSPC);
  }
  ::close(fd);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(path.c_str(), &st), 0);
  ASSERT_EQ(st.f_bavail, 0u);
}

// Expects the two entries that both disk tests store before the disk turns against them.
void expectHeld(FileBackend& kc) {
  EXPECT_EQ(kc.Read("S", "signin").value_or("?"), "pair");
  EXPECT_EQ(kc.Read("S", "datakey").value_or("?"), "k");
}

TEST(FileBackend, AFullDiskRefusesEveryChangeAndStillReads) {
  SmallDisk disk(256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs could be mounted here (needs root)";
  const std::string folder = folderOf(disk);
  FileBackend kc(folder);
  ASSERT_TRUE(kc.Write("S", "signin", "pair"));
  ASSERT_TRUE(kc.Write("S", "datakey", "k"));
  const std::string before = slurp(kc.Path());
  fillToTheLastByte(disk.File("filler"));
  // The helper's assertions return from the helper alone, so the test has to stop itself here.
  if (HasFatalFailure()) return;

  const std::string full = "keychain: writing the keyring: No space left on device";
  EXPECT_EQ(textOf(kc.Write("S", "signin", "renewed pair")), full);
  EXPECT_EQ(textOf(kc.Write("S", "new", "v")), full);
  // Even a removal needs room, because the shorter keyring is written as a new file before it
  // takes the old one's place.
  EXPECT_EQ(textOf(kc.Remove("S", "signin")), full);
  // A missing entry is still that, with nothing to write.
  EXPECT_TRUE(kc.Remove("S", "never").error().Is(ErrNotFound));
  expectHeld(kc);
  EXPECT_EQ(slurp(kc.Path()), before);
  // The temporary file of a failed change must be cleaned up, or it would hold on to space on a
  // full disk.
  EXPECT_FALSE(exists(disk.File("keyring.tmp")));

  // A Keychain opened on it is durable (its look-up reads), and its changes
  // fail as the back-end's do.
  auto chain = keychain::Keychain::Open("S", std::make_shared<FileBackend>(folder));
  EXPECT_TRUE(chain->Durable());
  EXPECT_EQ(chain->Get("signin").value_or("?"), "pair");
  EXPECT_EQ(textOf(chain->Set("signin", "renewed pair")), full);
  EXPECT_EQ(textOf(chain->Delete("signin")), full);

  // With the filler gone the same objects work again: an earlier failure does not stick to the
  // back-end or to the Keychain.
  ASSERT_EQ(::unlink(disk.File("filler").c_str()), 0);
  ASSERT_TRUE(kc.Write("S", "signin", "renewed pair"));
  EXPECT_EQ(kc.Read("S", "signin").value_or("?"), "renewed pair");
  ASSERT_TRUE(chain->Delete("datakey"));
  EXPECT_TRUE(kc.Read("S", "datakey").error().Is(ErrNotFound));
}

TEST(FileBackend, AReadOnlyFileSystemRefusesEveryChangeAndStillReads) {
  SmallDisk disk(256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs could be mounted here (needs root)";
  const std::string folder = folderOf(disk);
  FileBackend kc(folder);
  ASSERT_TRUE(kc.Write("S", "signin", "pair"));
  ASSERT_TRUE(kc.Write("S", "datakey", "k"));
  // A remount changes the flags of the existing mount and keeps its files, so the entries written
  // above stay readable.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "the small disk could not be made read-only: " << std::strerror(errno);
  }
  const std::string ro = "keychain: writing the keyring: Read-only file system";
  EXPECT_EQ(textOf(kc.Write("S", "signin", "renewed pair")), ro);
  EXPECT_EQ(textOf(kc.Write("S", "new", "v")), ro);
  EXPECT_EQ(textOf(kc.Remove("S", "signin")), ro);
  expectHeld(kc);

  // Writable again, so the removal that was refused above can now succeed on the same back-end.
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, nullptr), 0)
      << std::strerror(errno);
  ASSERT_TRUE(kc.Remove("S", "signin"));
  EXPECT_TRUE(kc.Read("S", "signin").error().Is(ErrNotFound));
  EXPECT_EQ(kc.Read("S", "datakey").value_or("?"), "k");
}

}  // namespace
}  // namespace velkora::testsupport
