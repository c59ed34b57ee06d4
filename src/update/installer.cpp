#include "update/installer.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "text/encoding.h"

extern char** environ;

namespace velkora::update {

const Error ErrInstallerChanged(
    "update: the downloaded installer has changed since it was checked; it was not run");

namespace {

using Digest = std::array<unsigned char, 32>;

Error osError(std::string_view op, std::string_view path, int code) {
  return Errorf("%s %s: %s", op, path, std::strerror(code));
}

Result<std::vector<std::uint8_t>> wantedDigest(std::string_view sha256) {
  auto raw = text::HexDecode(sha256);
  if (!raw || raw->size() != 32) return Fail("update: no sha256 to check the installer against");
  return std::move(*raw);
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Result<void> writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write", "installer copy", errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// The SHA-256 of everything `from` holds from where it stands, each byte also
// written to `copyTo` when that is not -1.
Result<Digest> readDigest(int from, int copyTo) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot start a digest");
  }
  std::vector<char> buf(256 * 1024);
  while (true) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("read", "installer", errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    if (copyTo >= 0) {
      if (auto ok = writeAll(copyTo, buf.data(), static_cast<size_t>(n)); !ok) {
        return Fail(ok.error());
      }
    }
  }
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), d.data(), &len);
  return d;
}

Result<void> compare(const Digest& got, const std::vector<std::uint8_t>& want) {
  if (!std::equal(got.begin(), got.end(), want.begin(), want.end())) {
    return Fail(ErrInstallerChanged);
  }
  return Ok();
}

// A descriptor of the same file numbered 3 or above, close-on-exec, so that
// the child's standard streams cannot land on it.
int aboveStdio(int fd) {
  if (fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Marks every descriptor from 3 up close-on-exec (the child's own copy of the table).
void closeAllOnExec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit lim{};
  int max = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < 1048576) {
    max = static_cast<int>(lim.rlim_cur);
  }
  for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Starts the sealed copy `exe` with `args` in a session of its own, its
// standard streams on the null device and no other descriptor of ours (but
// `exe` itself for a script, whose interpreter reads the script through it). The
// start is not waited for: a middle process ends at once, so no zombie is left.
Result<void> startCopy(int exe, const Command& cmd) {
  // A script's interpreter opens the script as /dev/fd/N: only then does the
  // copy's descriptor stay open across the start.
  char head[2] = {};
  const bool script = ::pread(exe, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
  std::vector<char*> argv;
  std::vector<std::string> args = cmd.Args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int null = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null < 0) return Fail(osError("open", "/dev/null", errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(null);
    return Fail(osError("pipe", "installer", e));
  }
  report[0] = aboveStdio(report[0]);
  report[1] = aboveStdio(report[1]);
  auto closeAll = [&] {
    ::close(null);
    if (report[0] >= 0) ::close(report[0]);
    if (report[1] >= 0) ::close(report[1]);
  };
  if (report[0] < 0 || report[1] < 0) {
    const int e = errno;
    closeAll();
    return Fail(osError("pipe", "installer", e));
  }

  // Only system calls from here to exec: the parent has threads.
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int e = errno;
    closeAll();
    return Fail(osError("start", cmd.Program, e));
  }
  if (middle == 0) {
    const pid_t child = ::fork();
    if (child != 0) {
      if (child < 0) {
        const int e = errno;
        (void)!::write(report[1], &e, sizeof e);
      }
      ::_exit(0);
    }
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    closeAllOnExec();
    if (script) ::fcntl(exe, F_SETFD, 0);
    ::fexecve(exe, argv.data(), environ);
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  report[1] = -1;
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  closeAll();
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    return Fail(osError("start", cmd.Program, childErr));
  }
  return Ok();
}

}  // namespace

std::string quoteArg(std::string_view text) {
  if (!text.empty() && text.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  out.append(slashes, '\\');
  out.push_back('"');
  return out;
}

Command installerCommand(const std::string& path) {
  Command c;
  c.Program = path;
  c.Line = quoteArg(path) + " /S /RELAUNCH";
  c.Args = {path, "/S", "/RELAUNCH"};
  return c;
}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenFile> openNoWrite(const std::string& path) {
  // No share-read handle here: the bytes are copied out and checked, and the
  // copy is what starts, so a later write to the file changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(osError("open", path, errno));
  OpenFile f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(osError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open %s: not a regular file", path));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return f;
}

Result<void> sameAsSigned(int from, std::string_view sha256, int copyTo) {
  auto want = wantedDigest(sha256);
  if (!want) return Fail(want.error());
  auto got = readDigest(from, copyTo);
  if (!got) return Fail(got.error());
  return compare(*got, *want);
}

Result<void> ApplyInstaller(const std::string& path, std::string_view sha256,
                            const std::function<void()>& beforeStart) {
  auto file = openNoWrite(path);
  if (!file) return Fail(file.error());
  auto want = wantedDigest(sha256);
  if (!want) return Fail(want.error());
  const int mfd = ::memfd_create("velkora-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) return Fail(osError("memfd_create", path, errno));
  OpenFile copy(mfd);
  auto got = readDigest(file->Fd(), copy.Fd());
  if (!got) return Fail(got.error());
  // Sealed before the comparison: from here the copy can neither change nor
  // grow nor shrink, so what was compared is what starts.
  if (::fcntl(copy.Fd(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) !=
      0) {
    return Fail(osError("seal", path, errno));
  }
  if (auto ok = compare(*got, *want); !ok) return ok;
  if (beforeStart) beforeStart();
  return startCopy(copy.Fd(), installerCommand(path));
}

}  // namespace velkora::update
