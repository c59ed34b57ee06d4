// Ctrl+C in a terminal (SIGINT) and the end of a desktop session (SIGTERM)
// close the program as the person's close of the window does, so that the
// store is closed and the lock let go, instead of ending it on the spot.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace velkora::shell {

class CloseOnSignals {
 public:
  // While this lives, each SIGINT or SIGTERM calls `close` with the signal's
  // number on a thread of its own; the earlier actions of both come back when
  // it ends. One at a time in a process: the signal handler has one slot.
  explicit CloseOnSignals(std::function<void(int)> close);
  ~CloseOnSignals();
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

 private:
  std::function<void(int)> close_;
  int pipe_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction earlier_[2] = {};  // SIGINT's, then SIGTERM's
  std::thread watcher_;
};

}  // namespace velkora::shell
