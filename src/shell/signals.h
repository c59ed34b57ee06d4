// Ctrl+C in a terminal (SIGINT) and the end of a desktop session (SIGTERM)
// close the program as the person's close of the window does, so that the
// store is closed and the lock let go, instead of ending it on the spot.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace velkora::shell {

// Holds SIGINT and SIGTERM back from the calling thread, and so from every
// thread it starts afterwards, until a CloseOnSignals takes them over; one
// that comes meanwhile waits for it. Called first in main, before any thread
// exists, so that a signal in the program's first moments does not end it on
// the spot. Their action becomes one that does nothing: a signal that comes
// after the CloseOnSignals has ended, while the program ends anyway, leaves
// the close as it is. (Unlike an ignored signal, that action does not pass
// to the programs this one starts.)
void HoldCloseSignals();

// Only the holding back, with a bare system call: usable before the C library
// and a sanitizer are set up, where main.cpp runs it (from .preinit_array,
// before every constructor of the program and of the libraries it loads, some
// of which take a while). HoldCloseSignals still follows in main.
void HoldCloseSignalsEarly() noexcept;

class CloseOnSignals {
 public:
  // While this lives, each SIGINT or SIGTERM calls `close` with the signal's
  // number on a thread of its own; the earlier actions of both come back when
  // it ends. One that the calling thread held back (HoldCloseSignals) and that
  // came before is taken at once; the calling thread's earlier mask comes
  // back at the end too. One at a time in a process: the signal handler has
  // one slot.
  explicit CloseOnSignals(std::function<void(int)> close);
  ~CloseOnSignals();
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

 private:
  std::function<void(int)> close_;
  int pipe_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction earlier_[2] = {};  // SIGINT's, then SIGTERM's
  sigset_t earlierMask_{};
  std::thread watcher_;
};

}  // namespace velkora::shell
