// The calls waiting for a window's UI thread. Both toolkits keep their own
// queue rather than leaving calls in the main loop, so that a call taken just
// before the loop ends is dropped (its function destroyed unrun, which a
// waiting caller sees) instead of waiting forever for a loop that is gone.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace velkora::platform::detail {

class UIQueue {
 public:
  // Queues `call`; false (and `call` dropped) once the queue is closed.
  bool Post(std::function<void()> call) {
    std::scoped_lock lock(mu_);
    if (closed_) return false;
    calls_.push_back(std::move(call));
    return true;
  }

  // Runs every call queued so far, in order; calls queued meanwhile run too.
  void Drain() {
    for (;;) {
      std::function<void()> call;
      {
        std::scoped_lock lock(mu_);
        if (calls_.empty()) return;
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call();
    }
  }

  bool Empty() {
    std::scoped_lock lock(mu_);
    return calls_.empty();
  }

  // Refuses later calls and drops the waiting ones without running them.
  void Close() {
    std::deque<std::function<void()>> dropped;
    {
      std::scoped_lock lock(mu_);
      closed_ = true;
      dropped.swap(calls_);
    }
  }

  void Reopen() {
    std::scoped_lock lock(mu_);
    closed_ = false;
  }

 private:
  std::mutex mu_;
  bool closed_ = true;
  std::deque<std::function<void()>> calls_;
};

}  // namespace velkora::platform::detail
