/*
 * Parks chosen calls on a condition variable until the test lets them go, then passes them to the
 * wrapped back-end. Read, Write and Remove go through hangHere first and count their answer last;
 * the test's side sets the flags and waits on the counts, all under one mutex. The inner call runs
 * with that mutex free, so a slow back-end does not block the test's side.
 */
#include "support/hanging_keychain.h"

namespace velkora::testsupport {

HangingKeychain::HangingKeychain(std::shared_ptr<keychain::Backend> inner)
    : inner_(std::move(inner)) {}

void HangingKeychain::hangHere(Op op, std::string_view entry) {
  std::unique_lock lock(mu_);
  const int k = static_cast<int>(op);
  // An empty stored name matches any entry; with "signin" stored, a call for "datakey" passes
  // straight through.
  if (!hanging_[k] || (!entry_[k].empty() && entry_[k] != entry)) return;
  ++hung_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !hanging_[k]; });
  --hung_;
}

Result<std::string> HangingKeychain::Read(std::string_view service, std::string_view entry) {
  hangHere(Op::Read, entry);
  auto r = inner_->Read(service, entry);
  {
    std::scoped_lock lock(mu_);
    ++answered_;
  }
  cv_.notify_all();
  return r;
}

Result<void> HangingKeychain::Write(std::string_view service, std::string_view entry,
                                    std::string_view value) {
  hangHere(Op::Change, entry);
  auto r = inner_->Write(service, entry, value);
  {
    std::scoped_lock lock(mu_);
    ++answered_;
  }
  cv_.notify_all();
  return r;
}

Result<void> HangingKeychain::Remove(std::string_view service, std::string_view entry) {
  hangHere(Op::Change, entry);
  auto r = inner_->Remove(service, entry);
  {
    std::scoped_lock lock(mu_);
    ++answered_;
  }
  cv_.notify_all();
  return r;
}

void HangingKeychain::Hang(Op op, std::string entry) {
  std::scoped_lock lock(mu_);
  const int k = static_cast<int>(op);
  hanging_[k] = true;
  entry_[k] = std::move(entry);
  answered_ = 0;
}

void HangingKeychain::LetGo() {
  {
    std::scoped_lock lock(mu_);
    hanging_[0] = hanging_[1] = false;
    // Reset under the lock that lifts the flags, so no released call can count its answer before
    // the reset.
    answered_ = 0;
  }
  cv_.notify_all();
}

bool HangingKeychain::AwaitHung(int n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return hung_ >= n; });
}

bool HangingKeychain::AwaitAnswered(int n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return answered_ >= n; });
}

int HangingKeychain::Hung() const {
  std::scoped_lock lock(mu_);
  return hung_;
}

}  // namespace velkora::testsupport
