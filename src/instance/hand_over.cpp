#include "instance/hand_over.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/format.h"
#include "instance/data_dir.h"
#include "instance/os_error.h"

namespace velkora::instance {
namespace {

constexpr std::string_view kSocketName = "/handover.sock";
// Connections waiting to be accepted, and connections read at once: a few
// silent peers must not keep a real launch from connecting or being read.
constexpr int kBacklog = 64;
constexpr std::size_t kMaxPeers = 32;

// The wire form: a count of texts, then each text as its length and its
// bytes, all lengths as 4-byte little-endian numbers; the first text is the
// working folder, the others the arguments.
void putLength(std::string& out, std::size_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

}  // namespace

namespace detail {

std::string encodeLaunch(const Launch& launch) {
  std::string out;
  putLength(out, launch.Args.size() + 1);
  putLength(out, launch.WorkingDir.size());
  out += launch.WorkingDir;
  for (const auto& a : launch.Args) {
    putLength(out, a.size());
    out += a;
  }
  return out;
}

static std::optional<std::uint32_t> takeLength(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return n;
}

std::optional<Launch> decodeLaunch(std::string_view in) {
  const auto count = takeLength(in);
  // Every text takes at least its 4-byte length, which bounds the count.
  if (!count || *count == 0 || *count > in.size() / 4) return std::nullopt;
  Launch launch;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto n = takeLength(in);
    if (!n || *n > in.size()) return std::nullopt;
    std::string text(in.substr(0, *n));
    in.remove_prefix(*n);
    if (i == 0) {
      launch.WorkingDir = std::move(text);
    } else {
      launch.Args.push_back(std::move(text));
    }
  }
  if (!in.empty()) return std::nullopt;
  return launch;
}

}  // namespace detail

namespace {

// The folder must be a real folder of this user that nobody else may enter,
// or another user could read what is handed over or pose as the running copy.
Result<void> checkPrivate(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Fail(detail::osError("hand-over", folder, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(Errorf("hand-over: folder %s is not private to this user", folder));
  }
  return Ok();
}

Result<sockaddr_un> socketAddress(std::string_view folder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = std::string(folder) + std::string(kSocketName);
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Errorf("hand-over: socket path %s is too long", path));
  }
  path.copy(addr.sun_path, path.size());
  return addr;
}

}  // namespace

Result<std::string> handOverDir(std::string_view installID) {
  if (installID.empty() || installID == "." || installID == ".." ||
      installID.find('/') != std::string_view::npos) {
    return Fail(Errorf("hand-over: %q cannot name a folder", installID));
  }
  const auto uid = static_cast<std::uint64_t>(::geteuid());
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    std::string base = run;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return Sprintf("%s/velkora-%d-%s", base, uid, installID);
  }
  // A folder in the shared temporary folder can be made first by another
  // user, who then keeps this user's copies from ever meeting; the data
  // folder is this user's own. The temporary folder serves only when the
  // data folder's path is too long for a socket address.
  if (auto data = dataDir(installID)) {
    std::string dir = *data + "/handover";
    if (dir.size() + kSocketName.size() < sizeof(sockaddr_un{}.sun_path)) return dir;
  }
  std::string base = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') base = tmp;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return Sprintf("%s/velkora-%d-%s", base, uid, installID);
}

Launch currentLaunch() {
  Launch launch;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) launch.Args.push_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE) cwd.resize(cwd.size() * 2);
  launch.WorkingDir = cwd.c_str();
  return launch;
}

Result<void> sendLaunch(std::string_view folder, const Launch& launch) {
  const std::string dir(folder);
  struct stat st {};
  // No folder: no copy has listened yet.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  if (auto ok = checkPrivate(dir); !ok) return ok;
  auto addr = socketAddress(folder);
  if (!addr) return Fail(addr.error());
  const std::string message = detail::encodeLaunch(launch);
  if (message.size() > kMaxLaunchBytes) {
    return Fail(Errorf("hand-over: the launch takes %d bytes, more than %d",
                       static_cast<std::uint64_t>(message.size()),
                       static_cast<std::uint64_t>(kMaxLaunchBytes)));
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("hand-over: %w", detail::osError("socket", "", errno)));
  // A copy that stopped reading must not hold this launch up for long.
  timeval limit{};
  limit.tv_sec = 2;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string path(addr->sun_path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == ENOENT || code == ECONNREFUSED) return Ok();
    return Fail(Errorf("hand-over: %w", detail::osError("connect", path, code)));
  }
  std::string_view rest = message;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Fail(Errorf("hand-over: %w", detail::osError("send", path, code)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Ok();
}

Result<void> handOver(std::string_view /*title*/, std::string_view installID,
                      logging::Logger* log) {
  auto dir = handOverDir(installID);
  auto sent = dir ? sendLaunch(*dir, currentLaunch()) : Result<void>(Fail(dir.error()));
  if (!sent) {
    // Another copy holds the lock, so this launch ends either way; the
    // running copy just does not come to the front.
    std::shared_ptr<logging::Logger> own;
    if (log == nullptr) {
      own = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{
          std::make_shared<logging::FdSink>(STDERR_FILENO, false)});
      log = own.get();
    }
    log->Warn("the running copy could not be reached: this launch ends", {{"err", sent.error()}});
  }
  return Ok();
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view installID, OnLaunch onLaunch) {
  auto dir = handOverDir(installID);
  if (!dir) return Fail(dir.error());
  return ListenIn(*dir, std::move(onLaunch));
}

Result<std::unique_ptr<Listener>> Listener::ListenIn(std::string_view folder, OnLaunch onLaunch,
                                                     std::chrono::milliseconds readTime) {
  const std::string dir(folder);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(detail::osError("hand-over: mkdir", dir, errno));
  }
  if (auto ok = checkPrivate(dir); !ok) return Fail(ok.error());
  auto addr = socketAddress(folder);
  if (!addr) return Fail(addr.error());
  const std::string path(addr->sun_path);

  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return Fail(Errorf("hand-over: %w", detail::osError("socket", "", errno)));
  // Only the holder of the instance lock listens, so a socket left here is
  // one that a crashed copy could not remove.
  ::unlink(path.c_str());
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(sock, kBacklog) != 0) {
    const int code = errno;
    ::close(sock);
    return Fail(Errorf("hand-over: %w", detail::osError("listen", path, code)));
  }
  ::chmod(path.c_str(), 0600);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(sock);
    ::unlink(path.c_str());
    return Fail(Errorf("hand-over: %w", detail::osError("pipe", "", code)));
  }
  return std::unique_ptr<Listener>(
      new Listener(sock, wake[0], wake[1], path, std::move(onLaunch), readTime));
}

Listener::Listener(int sock, int wakeRead, int wakeWrite, std::string path, OnLaunch onLaunch,
                   std::chrono::milliseconds readTime)
    : sock_(sock),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite),
      path_(std::move(path)),
      onLaunch_(std::move(onLaunch)),
      readTime_(readTime) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Listener::~Listener() {
  thread_.request_stop();
  const char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
  if (thread_.joinable()) thread_.join();
  // Remove the socket only while it is still this listener's own.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  ::close(sock_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

namespace {

// One connection being read; it has until `deadline` to send its launch.
struct peer {
  int fd;
  std::chrono::steady_clock::time_point deadline;
  std::string message;
};

enum class readState { More, Done, Drop };

// Reads what `p` has sent so far, without waiting.
readState readSome(peer& p) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? readState::More : readState::Drop;
    }
    if (n == 0) return readState::Done;
    p.message.append(buf, static_cast<std::size_t>(n));
    if (p.message.size() > kMaxLaunchBytes) return readState::Drop;
  }
}

}  // namespace

// Every connection is read as its bytes arrive, each within its own time and
// size bounds, so a peer that says nothing holds up no other.
void Listener::run(std::stop_token stop) {
  std::vector<peer> peers;
  std::vector<pollfd> fds;
  const auto drop = [&](std::size_t i) {
    ::close(peers[i].fd);
    peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!stop.stop_requested()) {
    fds.clear();
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({sock_, POLLIN, 0});
    for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
    int wait = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& p : peers) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      wait = wait < 0 ? ms : std::min(wait, ms);
    }
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop.stop_requested() || (fds[0].revents & POLLIN) != 0) break;

    const auto after = std::chrono::steady_clock::now();
    std::vector<peer> ready;
    for (std::size_t i = peers.size(); i-- > 0;) {
      const short ev = fds[i + 2].revents;
      if (ev != 0) {
        const readState st = readSome(peers[i]);
        if (st == readState::Done) {
          ready.push_back(std::move(peers[i]));
          peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        if (st == readState::Drop) {
          drop(i);
          continue;
        }
      }
      if (after >= peers[i].deadline) drop(i);
    }
    for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
      ::close(it->fd);
      deliver(it->message);
    }

    if ((fds[1].revents & POLLIN) != 0) {
      for (;;) {
        const int conn = ::accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) break;
        if (!fromThisUser(conn)) {
          ::close(conn);
          continue;
        }
        // The oldest waiting peer makes room: a newer one is likelier the
        // real launch behind a crowd of silent ones.
        if (peers.size() >= kMaxPeers) drop(0);
        peers.push_back({conn, std::chrono::steady_clock::now() + readTime_, {}});
      }
    }
  }
  for (const auto& p : peers) ::close(p.fd);
}

bool Listener::fromThisUser(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

void Listener::deliver(const std::string& message) {
  auto launch = detail::decodeLaunch(message);
  if (!launch || !onLaunch_) return;
  try {
    onLaunch_(*launch);
  } catch (...) {
    // The running copy goes on whatever the callback did.
  }
}

}  // namespace velkora::instance
