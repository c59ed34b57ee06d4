// A one-time guard that is spent by its first try, whatever that try does:
// unlike std::call_once, a first call that throws does not leave it open for
// a second, so a failed form-memory switch or guard installation is not
// tried again on the next page.
#pragma once

#include <atomic>
#include <exception>
#include <utility>

namespace velkora::shell {

class Once {
 public:
  // Runs `f` when this is the first call; later calls (also while the first
  // still runs) return at once. False when `f` did not run.
  template <class F>
  bool Do(F&& f) {
    if (spent_.exchange(true)) return false;
    try {
      std::forward<F>(f)();
    } catch (...) {
      // Spent either way; what threw is the caller's to log, not to retry.
    }
    return true;
  }
  bool Spent() const { return spent_.load(); }

 private:
  std::atomic<bool> spent_{false};
};

}  // namespace velkora::shell
