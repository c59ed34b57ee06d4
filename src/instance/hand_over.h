// Handing a second launch over to the running copy. The running copy listens
// on a Unix-domain socket in a folder private to this user and installation;
// a second launch sends its arguments and working folder there and ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "logging/logger.h"

namespace velkora::instance {

// What a second launch hands over.
struct Launch {
  std::vector<std::string> Args;  // the command-line arguments after the program's name
  std::string WorkingDir;
};

// A hand-over message holds at most this many bytes, sent within this time.
inline constexpr std::size_t kMaxLaunchBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kLaunchReadTime{2000};

// The folder of the hand-over socket of `installID`: under $XDG_RUNTIME_DIR,
// else in the data folder of `installID`, else (when that path is too long
// for a socket address) under the temporary folder, named for this user and
// installation.
Result<std::string> handOverDir(std::string_view installID);

// This process's own arguments and working folder.
Launch currentLaunch();

// Sends `launch` to the copy listening in `folder`. When none listens there,
// nothing is sent and no error is answered: the running copy has no window
// yet, and this launch just ends.
Result<void> sendLaunch(std::string_view folder, const Launch& launch);

// Hands this launch over to the running copy of `installID`. The title names
// the hand-over window where the window toolkit needs one; the socket does not.
// Another copy holds the lock, so this launch ends whatever happens: when the
// running copy cannot be reached, that is a warning in `log` (the error
// stream when none is given), not an error.
Result<void> handOver(std::string_view title, std::string_view installID,
                      logging::Logger* log = nullptr);

// Receives second launches until destroyed. Only connections from this user
// are read, each up to kMaxLaunchBytes and for at most a few seconds.
namespace detail {
// The wire form of a launch, and its strict reading (nothing when malformed).
std::string encodeLaunch(const Launch& launch);
std::optional<Launch> decodeLaunch(std::string_view message);
}  // namespace detail

class Listener {
 public:
  using OnLaunch = std::function<void(const Launch&)>;

  // Listens in `folder` (made, 0700, when missing; refused when someone else
  // owns it or others may enter it). `onLaunch` runs on the listener's thread.
  // Each peer gets `readTime` to send its whole launch.
  static Result<std::unique_ptr<Listener>> ListenIn(
      std::string_view folder, OnLaunch onLaunch,
      std::chrono::milliseconds readTime = kLaunchReadTime);
  // Listens in the hand-over folder of `installID`.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view installID, OnLaunch onLaunch);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

 private:
  Listener(int sock, int wakeRead, int wakeWrite, std::string path, OnLaunch onLaunch,
           std::chrono::milliseconds readTime);
  void run(std::stop_token stop);
  static bool fromThisUser(int conn);
  void deliver(const std::string& message);

  int sock_;
  int wakeRead_;
  int wakeWrite_;
  std::string path_;
  unsigned long long dev_ = 0;
  unsigned long long ino_ = 0;
  OnLaunch onLaunch_;
  std::chrono::milliseconds readTime_;
  std::jthread thread_;
};

}  // namespace velkora::instance
