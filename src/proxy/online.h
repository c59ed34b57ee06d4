// The line state: the one shared answer to whether the platform can be
// reached right now. Failures seen on real traffic take it down; any answer of
// the platform, or a successful probe, brings it up. Watchers hear of changes
// only, on the thread that made the change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace velkora::proxy {

class Online {
 public:
  using Time = Clock::Monotonic;

  // The line starts up, with no watchers; `since` is read from `clock`.
  explicit Online(std::shared_ptr<const Clock> clock = DefaultClock());
  Online(const Online&) = delete;
  Online& operator=(const Online&) = delete;

  bool Is();
  // Stores the state and, when it changed, calls every watcher in the order
  // they were added, on this thread, with no lock held.
  void Set(bool up);
  // A request begun at `start` failed to reach the platform. A request that
  // began before the line last came up says nothing about the line as it is.
  void Failed(Time start);
  // Adds a watcher; watchers are never removed.
  void Watch(std::function<void(bool)> watcher);

  // The time that a request notes as its start, for Failed.
  Time Now() const { return clock_->Steady(); }

 private:
  std::mutex mu_;
  bool on_ = true;
  std::vector<std::function<void(bool)>> subs_;
  std::optional<Time> since_;  // none until the line first comes back up
  std::shared_ptr<const Clock> clock_;
};

// A line state that starts up.
std::shared_ptr<Online> NewOnline(std::shared_ptr<const Clock> clock = DefaultClock());

}  // namespace velkora::proxy
