// A way into the sign-in's renewal for tests: how many callers wait for it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "auth/tokens.h"

namespace velkora::auth {

class TokensPeer {
 public:
  // Until `n` callers wait for the renewal in flight; false when none is in
  // flight or `bound` passed first.
  static bool AwaitWaiters(Tokens& t, int n,
                           std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::shared_ptr<Tokens::renewal> flight;
    {
      std::scoped_lock lock(t.mu_);
      flight = t.renewal_;
    }
    if (!flight) return false;
    std::unique_lock l(flight->mu);
    return flight->cv.wait_for(l, bound, [&] { return flight->waiters >= n; });
  }
  // Until the renewal in flight, if any, has ended: every step of its end has
  // run, its hand-over of an ended sign-in's pair among them.
  static void AwaitRenewalEnd(Tokens& t) {
    std::jthread worker;
    {
      std::scoped_lock lock(t.mu_);
      worker = std::move(t.worker_);
    }
  }
};

}  // namespace velkora::auth
