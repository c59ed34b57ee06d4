// The single running copy per data folder: an exclusive lock on the first
// byte of "instance.lock", held for as long as its file stays open, so that
// it dies with the process however the process ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkora::instance {

extern const Error ErrRunning;  // "instance: another copy of the app is running"

class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  ~Lock();

  // Closes the lock file, which drops the lock. Releasing again, or
  // releasing no lock, does nothing.
  Result<void> Release();
  bool Held() const { return fd_ >= 0; }

 private:
  friend Result<Lock> Claim(std::string_view dir);
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Takes the lock of the data folder `dir` without waiting; ErrRunning when
// another copy (or another claim in this process) holds it.
Result<Lock> Claim(std::string_view dir);

struct Started {
  Lock lock;           // held when First
  bool First = false;  // false: the launch was handed over to the running copy
};

// Claims the lock; when another copy holds it, runs `handOver` instead and
// answers its failure, or no lock and not First.
Result<Started> Start(std::string_view dir, const std::function<Result<void>()>& handOver);

}  // namespace velkora::instance
