#include "instance/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "instance/os_error.h"

namespace velkora::instance {

const Error ErrRunning("instance: another copy of the app is running");

Lock::Lock(Lock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() {
  (void)Release();
}

Result<void> Lock::Release() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(detail::osError("close", path_, errno));
  return Ok();
}

Result<Lock> Claim(std::string_view dir) {
  std::string path = std::string(dir) + "/instance.lock";
  // Close-on-exec: a program this process starts (an installer) must not
  // keep the lock alive after this process has ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(detail::osError("open", path, errno));

  // An open-file-description lock belongs to this open file, not to the
  // process, so a second claim conflicts even within one process.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EAGAIN || code == EACCES) return Fail(ErrRunning);
    return Fail(Errorf("instance: %w", detail::osError("lock", path, code)));
  }
  return Lock(fd, std::move(path));
}

Result<Started> Start(std::string_view dir, const std::function<Result<void>()>& handOver) {
  auto lock = Claim(dir);
  if (lock) return Started{std::move(*lock), true};
  if (!lock.error().Is(ErrRunning)) return Fail(lock.error());
  if (auto handed = handOver(); !handed) return Fail(handed.error());
  return Started{};
}

}  // namespace velkora::instance
