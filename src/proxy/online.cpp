/*
 * Keeps one up/down flag behind a mutex; Set alone changes it, and Failed goes through Set once it
 * has ruled out a stale request.
 */
#include "proxy/online.h"

namespace velkora::proxy {

Online::Online(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<Online> NewOnline(std::shared_ptr<const Clock> clock) {
  return std::make_shared<Online>(std::move(clock));
}

bool Online::Is() {
  std::scoped_lock lock(mu_);
  return on_;
}

void Online::Set(bool up) {
  std::vector<std::function<void(bool)>> watchers;
  {
    std::scoped_lock lock(mu_);
    const bool was = on_;
    on_ = up;
    if (was == up) return;
    if (up) since_ = clock_->Steady();
    // A copy taken under the lock lets a watcher call Set or Watch itself while the loop below
    // runs undisturbed.
    watchers = subs_;
  }
  for (const auto& w : watchers) w(up);
}

void Online::Failed(Time start) {
  {
    std::scoped_lock lock(mu_);
    if (on_ && since_ && start < *since_) return;
  }
  Set(false);
}

void Online::Watch(std::function<void(bool)> watcher) {
  std::scoped_lock lock(mu_);
  subs_.push_back(std::move(watcher));
}

}  // namespace velkora::proxy
