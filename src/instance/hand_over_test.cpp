/*
 * Exercises the hand-over of a second launch through real Unix sockets in temporary folders, with
 * senders both in this process and in child processes. A listener calls back on its own thread,
 * and Received passes those launches to the test thread under a mutex. Each Received is declared
 * before its listener, so the listener is destroyed first and its thread has ended before the
 * collector goes away. Steps that need another user run only as root.
 */
#include "instance/hand_over.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "instance/test_support.h"
#include "text/encoding.h"

namespace velkora::instance {
namespace {

using testing::Child;
using testing::EnvVar;
using testing::TempDir;

// Collects what a listener receives.
class Received {
 public:
  // The callback holds a bare pointer to this object and runs on the listener's thread, so the
  // object must outlive the listener. The launch is copied, since the reference lasts only for the
  // call.
  Listener::OnLaunch Callback() {
    return [this](const Launch& l) {
      std::scoped_lock lock(mu_);
      launches_.push_back(l);
      cv_.notify_all();
    };
  }
  // Waits (loosely bounded) until `n` launches have arrived.
  bool WaitFor(std::size_t n) {
    // The predicate is checked before the first wait, so launches that arrived earlier count too.
    // After ten seconds without enough of them the answer is false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return launches_.size() >= n; });
  }
  std::vector<Launch> Launches() {
    // A copy is handed out, so the caller can read it without the lock while the listener may
    // still be adding launches.
    std::scoped_lock lock(mu_);
    return launches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Launch> launches_;
};

// A child ended by a signal gives -1, which matches no exit status a test expects.
int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process ID keeps test processes running at the same time apart. The text has no slash, which
// handOverDir would refuse.
std::string uniqueID() {
  return Sprintf("test.velkora.handover%d", static_cast<std::int64_t>(::getpid()));
}

TEST(HandOverTest, SecondProcessHandsItsLaunchToTheFirst) {
  TempDir run;
  TempDir work;
  EnvVar runtime("XDG_RUNTIME_DIR", run.Path());
  const std::string id = uniqueID();
  Received got;
  auto listener = Listener::Listen(id, got.Callback());
  ASSERT_TRUE(listener) << listener.error().Text();

  // The space and the empty last argument show that argument borders survive the trip. The first
  // two words arrive as well, because currentLaunch leaves out only the program's name.
  Child second({"hand-over", id, "--open", "two words", ""}, work.Path());
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(exitCode(second.Wait()), 0);
  EXPECT_EQ(second.ReadLine(1000), "") << "a hand-over prints nothing";
  // The child's exit proves only that its bytes were sent; the listener's thread may deliver them
  // later.
  ASSERT_TRUE(got.WaitFor(1));
  const Launch l = got.Launches()[0];
  EXPECT_EQ(l.Args, (std::vector<std::string>{"hand-over", id, "--open", "two words", ""}));
  // getcwd answers a path without symbolic links, so the expected one is resolved the same way.
  EXPECT_EQ(l.WorkingDir, std::filesystem::canonical(work.Path()).string());
}

TEST(HandOverTest, NobodyListeningEndsSilently) {
  TempDir run;
  EnvVar runtime("XDG_RUNTIME_DIR", run.Path());
  const std::string id = uniqueID();
  auto dir = handOverDir(id);
  ASSERT_TRUE(dir) << dir.error().Text();

  const auto noFolder = [] {};
  // The listener is destroyed when the lambda returns, which removes the socket but leaves the
  // folder. The next connect then meets ENOENT.
  const auto listenerGone = [&] {
    auto listener = Listener::Listen(id, nullptr);
    ASSERT_TRUE(listener) << listener.error().Text();
  };
  // Closing a bound socket does not remove its file, so this leaves what a crashed copy would: a
  // name on which connect answers ECONNREFUSED.
  const auto staleSocket = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = *dir + "/handover.sock";
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(path));
  };
  // The order matters: the first case needs the folder missing, and the stale socket is bound in
  // the folder that the second case leaves behind.
  for (const auto& [label, prepare] :
       std::vector<std::pair<std::string, std::function<void()>>>{{"no folder", noFolder},
                                                                  {"listener gone", listenerGone},
                                                                  {"stale socket", staleSocket}}) {
    SCOPED_TRACE(label);
    prepare();
    Child second({"hand-over", id, "x"});
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(exitCode(second.Wait()), 0);
    EXPECT_EQ(second.ReadLine(1000), "");
  }
}

TEST(HandOverTest, FolderIsPrivate) {
  TempDir run;
  const std::string folder = run.Path() + "/velkora-test";
  auto listener = Listener::ListenIn(folder, nullptr);
  ASSERT_TRUE(listener) << listener.error().Text();
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat((folder + "/handover.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HandOverTest, FoldersOthersMayEnterAreRefused) {
  TempDir run;
  const std::string loose = run.Path() + "/loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
  // Set by chmod because mkdir's mode is cut by the umask. The bits for group and others, 055, are
  // what gets this folder refused.
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  const std::string link = run.Path() + "/link";
  const std::string target = run.Path() + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  // The target is private, so only the link itself can be the cause: lstat sees a link where a
  // folder is required.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  std::vector<std::string> folders = {loose, link};
  // Giving a folder away needs root. Its mode stays 0700, so the owner is the one thing wrong with
  // it.
  if (::geteuid() == 0) {
    const std::string theirs = run.Path() + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    folders.push_back(theirs);
  }
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const std::string want = "hand-over: folder " + folder + " is not private to this user";
    auto listener = Listener::ListenIn(folder, nullptr);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().Text(), want);
    auto sent = sendLaunch(folder, Launch{{"a"}, "/"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), want);
  }
}

TEST(HandOverTest, AnotherUserCannotReachTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir run;
  const std::string folder = run.Path() + "/velkora-test";
  Received got;
  auto listener = Listener::ListenIn(folder, got.Callback());
  ASSERT_TRUE(listener) << listener.error().Text();
  // Lets the other user pass through the temporary folder, so that the refusal below comes from
  // the hand-over folder and not from its parent.
  ASSERT_EQ(::chmod(run.Path().c_str(), 0711), 0);
  const std::string socket = folder + "/handover.sock";

  // The private folder keeps the other user out.
  Child blocked({"send-as", "65534", socket});
  EXPECT_EQ(exitCode(blocked.Wait()), 2);

  // Even when the folder and the socket are opened up, the listener reads
  // nothing from a peer of another user.
  ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
  // Connecting to a Unix socket on Linux needs write permission on its file, which 0600 denies to
  // others.
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  Child other({"send-as", "65534", socket});
  ASSERT_EQ(exitCode(other.Wait()), 0) << "the other user got through to the socket";
  // sendLaunch refuses a folder that others may enter, so the mode must be private again before
  // this user's own launch.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_TRUE(sendLaunch(folder, Launch{{"mine"}, "/home"}));
  ASSERT_TRUE(got.WaitFor(1));
  const auto launches = got.Launches();
  // Connections are accepted in the order they came, and the other user's came first, so a launch
  // taken from it would already be counted here.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].Args, std::vector<std::string>{"mine"});
}

TEST(HandOverTest, OversizedAndStalledPeersAreDropped) {
  TempDir run;
  const std::string folder = run.Path() + "/velkora-test";
  Received got;
  auto listener = Listener::ListenIn(folder, got.Callback());
  ASSERT_TRUE(listener) << listener.error().Text();

  // The argument alone fills the bound, and the lengths and folder take it past: 65549 bytes.
  // sendLaunch refuses this before it opens a socket.
  auto tooLong = sendLaunch(folder, Launch{{std::string(kMaxLaunchBytes, 'x')}, "/"});
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().Text().find("more than 65536"), std::string::npos)
      << tooLong.error().Text();

  const auto connectRaw = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = folder + "/handover.sock";
    path.copy(addr.sun_path, path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // Past the bound: a well-formed launch one byte too long, from a peer that
  // skips the sender's own check.
  const std::string big =
      detail::encodeLaunch(Launch{{std::string(kMaxLaunchBytes - 12, 'y')}, "/"});
  // The count takes 4 bytes, the folder "/" 4 + 1 and the argument's length 4, which makes 13.
  // With 65524 bytes of text that is 65537, one past the bound.
  ASSERT_EQ(big.size(), kMaxLaunchBytes + 1);
  const int flood = connectRaw();
  timeval limit{};
  // Keeps a listener that stopped reading from blocking this send, and so the test, forever.
  limit.tv_sec = 10;
  ::setsockopt(flood, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The size bound is passed only when the last byte has been read, so the listener does not close
  // for size while bytes are still being sent.
  EXPECT_EQ(::send(flood, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
  ::close(flood);
  // A peer that connects and then says nothing holds the listener up only briefly.
  const int stalled = connectRaw();
  ASSERT_TRUE(sendLaunch(folder, Launch{{"after"}, "/"}));
  ASSERT_TRUE(got.WaitFor(1));
  ::close(stalled);
  const auto launches = got.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].Args, std::vector<std::string>{"after"});
}

TEST(HandOverTest, WireFormIsReadStrictly) {
  // The explicit length 8 keeps the text whole; without it the literal would end at its NUL byte.
  const Launch l{{"--open", "", "ünïcode", std::string("nul\0byte", 8)}, "/work dir"};
  const std::string wire = detail::encodeLaunch(l);
  auto back = detail::decodeLaunch(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Args, l.Args);
  EXPECT_EQ(back->WorkingDir, l.WorkingDir);
  // The smallest valid message is 8 bytes: a count of 1 and a working folder of length 0.
  ASSERT_TRUE(detail::decodeLaunch(detail::encodeLaunch(Launch{{}, ""})));

  // In the last entry the count of 1 passes its bound, as 5 bytes remain and 5 / 4 is 1. The text
  // then claims 65535 bytes where one is left.
  const std::vector<std::string> bad = {
      "",
      std::string("\0\0\0\0", 4),                 // no working folder
      std::string("\xff\xff\xff\xff", 4),         // a count the bytes cannot hold
      wire.substr(0, wire.size() - 1),            // cut short
      wire + "x",                                 // trailing bytes
      std::string("\x01\0\0\0\xff\xff\0\0/", 9),  // a length past the end
  };
  for (const auto& b : bad) EXPECT_FALSE(detail::decodeLaunch(b)) << text::HexEncode(b);
}

TEST(HandOverDirTest, PerUserAndInstallation) {
  TempDir run;
  const std::string uid = std::to_string(::geteuid());
  {
    EnvVar runtime("XDG_RUNTIME_DIR", run.Path());
    auto dir = handOverDir("app.velkora.quenlo");
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_EQ(*dir, run.Path() + "/velkora-" + uid + "-app.velkora.quenlo");
  }
  {
    // Without a runtime folder the socket lives in the user's own data folder.
    EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
    EnvVar data("LOCALAPPDATA", run.Path());
    EnvVar tmp("TMPDIR", run.Path() + "/");
    auto dir = handOverDir("app.velkora.drassin");
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_EQ(*dir, run.Path() + "/app.velkora.drassin/handover");
  }
  {
    // A data folder too deep for a socket address falls back to the temporary folder.
    EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
    // 120 characters alone exceed the 108 bytes that Linux gives a socket path, whatever the
    // length of the temporary folder's own path.
    EnvVar data("LOCALAPPDATA", run.Path() + "/" + std::string(120, 'd'));
    // The trailing slash must be stripped, or the expected path would hold a double one.
    EnvVar tmp("TMPDIR", run.Path() + "/");
    auto dir = handOverDir("app.velkora.drassin");
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_EQ(*dir, run.Path() + "/velkora-" + uid + "-app.velkora.drassin");
  }
  // Each of these would name no folder of its own or step outside the base folder. They are
  // refused before the environment is looked at.
  for (const std::string id : {"", ".", "..", "../x", "a/b"}) {
    auto dir = handOverDir(id);
    EXPECT_FALSE(dir) << id;
  }
}

// Answers a connected descriptor that the caller must close, or -1. Being non-blocking, a connect
// to a full backlog fails at once instead of hanging the test.
int connectTo(const std::string& folder) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = folder + "/handover.sock";
  path.copy(addr.sun_path, path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the listener has closed its end of `fd` (without waiting).
bool closedByListener(int fd) {
  // An orderly close reads as 0, while an open, quiet connection gives -1. Peeking leaves any
  // waiting byte in place.
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

TEST(HandOverTest, SilentPeersDoNotHoldUpARealLaunch) {
  TempDir run;
  TempDir work;
  EnvVar runtime("XDG_RUNTIME_DIR", run.Path());
  const std::string id = uniqueID();
  auto dir = handOverDir(id);
  ASSERT_TRUE(dir) << dir.error().Text();
  Received got;
  // A bound far beyond the test's own run: no silent peer is dropped by it
  // before the real launch, so what is shown is the order, not a race.
  auto listener = Listener::ListenIn(*dir, got.Callback(), std::chrono::minutes(5));
  ASSERT_TRUE(listener) << listener.error().Text();

  std::vector<int> silent;
  // Twelve stays below the listener's limit of 32 peers, so none is dropped to make room.
  for (int i = 0; i < 12; ++i) {
    const int fd = connectTo(*dir);
    ASSERT_GE(fd, 0) << "silent peer " << i << " could not connect: " << std::strerror(errno);
    silent.push_back(fd);
  }
  Child second({"hand-over", id, "--open", "x"}, work.Path());
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(exitCode(second.Wait()), 0);
  EXPECT_EQ(second.ReadLine(1000), "");
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.Launches()[0].Args, (std::vector<std::string>{"hand-over", id, "--open", "x"}));
  for (int fd : silent) {
    // The silent peers are still connected, so the real launch was read beside them and did not
    // have to wait for them to go.
    EXPECT_FALSE(closedByListener(fd));
    ::close(fd);
  }
}

TEST(HandOverTest, ASilentPeerIsDroppedAfterItsTime) {
  TempDir run;
  const std::string folder = run.Path() + "/velkora-test";
  Received got;
  auto listener = Listener::ListenIn(folder, got.Callback(), std::chrono::milliseconds(100));
  ASSERT_TRUE(listener) << listener.error().Text();
  const int fd = connectTo(folder);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  // The listener writes nothing to its peers, so the only thing that can wake this poll is the
  // listener closing its end.
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the silent peer was never dropped";
  EXPECT_TRUE(closedByListener(fd));
  ::close(fd);
  ASSERT_TRUE(sendLaunch(folder, Launch{{"after"}, "/"}));
  ASSERT_TRUE(got.WaitFor(1));
}

// Runs `command` as the user nobody; its exit status.
int asNobody(const std::vector<std::string>& command) {
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> av;
  // These pointers lead into the strings of args, which must not change from here until the spawn.
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitCode(status);
}

// Another user makes the shared temporary folder's hand-over folder first.
// The copies of this user meet in the data folder all the same; and where
// the hand-over cannot be reached at all, a second launch still ends with 0.
TEST(HandOverTest, AFolderPlantedByAnotherUserDoesNotStopASecondLaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  TempDir root;
  TempDir work;
  ASSERT_EQ(::chmod(root.Path().c_str(), 0711), 0);
  const std::string shared = root.Path() + "/tmp";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // Mode 01777 lets every user add entries, while the sticky bit keeps ordinary users from
  // removing those of others, as in the usual /tmp.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string id = uniqueID();
  // Built the way handOverDir names its folder under TMPDIR; the check against its answer further
  // down keeps the two in step.
  const std::string planted = shared + "/velkora-" + std::to_string(::geteuid()) + "-" + id;
  ASSERT_EQ(asNobody({"/bin/mkdir", "-m", "0700", planted}), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 65534u);

  EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
  EnvVar tmp("TMPDIR", shared);
  {
    EnvVar data("LOCALAPPDATA", root.Path() + "/data");
    Received got;
    auto listener = Listener::Listen(id, got.Callback());
    ASSERT_TRUE(listener) << listener.error().Text();
    Child second({"hand-over", id, "--open", "x"}, work.Path());
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(exitCode(second.Wait()), 0);
    ASSERT_TRUE(got.WaitFor(1));
  }
  {
    // A data folder too deep for a socket leaves only the planted folder:
    // the first copy cannot listen there, and the second launch ends with
    // a warning and status 0.
    EnvVar data("LOCALAPPDATA", root.Path() + "/" + std::string(120, 'd'));
    auto dir = handOverDir(id);
    ASSERT_TRUE(dir) << dir.error().Text();
    ASSERT_EQ(*dir, planted);
    auto listener = Listener::Listen(id, nullptr);
    // The planted folder has mode 0700 and can be entered by root, so it is refused for its owner
    // alone.
    ASSERT_FALSE(listener);
    Child second({"hand-over", id, "--open", "x"}, work.Path());
    ASSERT_TRUE(second.Started());
    const std::string line = second.ReadLine();
    EXPECT_EQ(exitCode(second.Wait()), 0) << line;
    // sendLaunch fails on the same folder check, and handOver turns that into a warning and
    // reports success, hence the status 0.
    EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("is not private to this user"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velkora::instance
