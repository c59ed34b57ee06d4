#include "instance/hand_over.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/format.h"
#include "instance/os_error.h"

namespace velkora::instance {
namespace {

constexpr std::string_view kSocketName = "/handover.sock";
// A peer gets this long to send its whole launch.
constexpr auto kReadTime = std::chrono::seconds(2);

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
  std::string base = "/tmp";
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    base = run;
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
    base = tmp;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return Sprintf("%s/velkora-%d-%s", base, static_cast<std::uint64_t>(::geteuid()), installID);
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

Result<void> handOver(std::string_view /*title*/, std::string_view installID) {
  auto dir = handOverDir(installID);
  if (!dir) return Fail(dir.error());
  return sendLaunch(*dir, currentLaunch());
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view installID, OnLaunch onLaunch) {
  auto dir = handOverDir(installID);
  if (!dir) return Fail(dir.error());
  return ListenIn(*dir, std::move(onLaunch));
}

Result<std::unique_ptr<Listener>> Listener::ListenIn(std::string_view folder, OnLaunch onLaunch) {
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
      ::listen(sock, 8) != 0) {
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
  return std::unique_ptr<Listener>(new Listener(sock, wake[0], wake[1], path, std::move(onLaunch)));
}

Listener::Listener(int sock, int wakeRead, int wakeWrite, std::string path, OnLaunch onLaunch)
    : sock_(sock),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite),
      path_(std::move(path)),
      onLaunch_(std::move(onLaunch)) {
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

void Listener::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop.stop_requested() || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    serve(conn);
    ::close(conn);
  }
}

void Listener::serve(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    return;
  }
  std::string message;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + kReadTime;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{conn, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) break;
    message.append(buf, static_cast<std::size_t>(n));
    if (message.size() > kMaxLaunchBytes) return;
  }
  auto launch = detail::decodeLaunch(message);
  if (!launch || !onLaunch_) return;
  try {
    onLaunch_(*launch);
  } catch (...) {
    // The running copy goes on whatever the callback did.
  }
}

}  // namespace velkora::instance
