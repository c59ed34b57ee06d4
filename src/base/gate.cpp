/*
 * One mutex guards both the count and the flag, so a call either got in before Close set the flag
 * and is waited for, or is turned away.
 */
#include "base/gate.h"

namespace velkora {

std::optional<Gate::Pass> Gate::Enter() {
  std::scoped_lock lock(mu_);
  if (closed_) return std::nullopt;
  ++inside_;
  return Pass(this);
}

void Gate::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  left_.wait(lock, [this] { return inside_ == 0; });
}

bool Gate::Closed() {
  std::scoped_lock lock(mu_);
  return closed_;
}

void Gate::leave() {
  bool last = false;
  {
    std::scoped_lock lock(mu_);
    // Nobody waits while the gate is open.
    last = --inside_ == 0 && closed_;
  }
  if (last) left_.notify_all();
}

}  // namespace velkora
