/*
 * Provides an in-memory credential store and a wrapper that injects faults into another back-end.
 * An operation of the store holds its mutex throughout: it first counts the call and picks a
 * fault, and touches the map only when there is none. The wrapper numbers reads and changes
 * separately, and matches each number against the armed faults under its own mutex. It forwards a
 * call only after that mutex is released, so a slow back-end behind it does not block the counters
 * or the arming of faults.
 */
#include "keychain/fake_backend.h"

namespace velkora::keychain {

// Takes no lock itself: the caller must already hold mu_, which is not recursive. The count goes
// up before a fault is chosen, so failed calls count too. For a read of "probe" the probe fault
// wins over the general one; a write to "probe" can meet only the general one.
std::optional<Error> FakeBackend::fault(std::string_view entry, bool read) {
  ++calls_;
  if (read && entry == "probe") {
    ++probeReads_;
    if (probeFault_) return probeFault_;
  }
  return allFault_;
}

Result<std::string> FakeBackend::Read(std::string_view service, std::string_view entry) {
  std::scoped_lock lock(mu_);
  if (auto err = fault(entry, true)) return Fail(*err);
  auto it = items_.find(Target(service, entry));
  if (it == items_.end()) return Fail(ErrNotFound);
  return it->second;
}

Result<void> FakeBackend::Write(std::string_view service, std::string_view entry,
                                std::string_view value) {
  std::scoped_lock lock(mu_);
  if (auto err = fault(entry, false)) return Fail(*err);
  items_.insert_or_assign(Target(service, entry), std::string(value));
  return Ok();
}

Result<void> FakeBackend::Remove(std::string_view service, std::string_view entry) {
  std::scoped_lock lock(mu_);
  if (auto err = fault(entry, false)) return Fail(*err);
  auto it = items_.find(Target(service, entry));
  if (it == items_.end()) return Fail(ErrNotFound);
  items_.erase(it);
  return Ok();
}

void FakeBackend::FailProbe(std::optional<Error> err) {
  std::scoped_lock lock(mu_);
  probeFault_ = std::move(err);
}

void FakeBackend::FailAll(std::optional<Error> err) {
  std::scoped_lock lock(mu_);
  allFault_ = std::move(err);
}

// Skips fault(), so looking here neither fails nor changes the counts a test compares.
std::optional<std::string> FakeBackend::Stored(std::string_view target) const {
  std::scoped_lock lock(mu_);
  auto it = items_.find(target);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

int FakeBackend::Calls() const {
  std::scoped_lock lock(mu_);
  return calls_;
}

int FakeBackend::ProbeReads() const {
  std::scoped_lock lock(mu_);
  return probeReads_;
}

// ---- FaultyBackend ----

namespace {

const Error errNoInner("keychain: the faulty back-end has no back-end behind it");

std::size_t index(FaultyBackend::Op op) {
  return op == FaultyBackend::Op::Read ? 0 : 1;
}

}  // namespace

FaultyBackend::FaultyBackend(std::shared_ptr<Backend> inner) : inner_(std::move(inner)) {}

// The number is taken and matched under one lock, so two threads never share a number and a
// one-time fault is met once. Faults are tried in the order they were armed, and the first match
// wins.
std::optional<Error> FaultyBackend::call(Op op) {
  std::scoped_lock lock(mu_);
  const int number = ++calls_[index(op)];
  auto& faults = faults_[index(op)];
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    // With at = 3, call 2 passes either way, call 3 fails either way, and call 4 fails only if the
    // fault is an onward one.
    if (number < it->at || (!it->onward && number != it->at)) continue;
    // Copied first, because the erase below destroys the element.
    Error err = it->err;
    if (!it->onward) faults.erase(it);
    ++met_;
    return err;
  }
  return std::nullopt;
}

Result<std::string> FaultyBackend::Read(std::string_view service, std::string_view entry) {
  if (auto err = call(Op::Read)) return Fail(*err);
  // Checked after call(), so the attempt is counted and an armed fault is reported ahead of this
  // error.
  if (!inner_) return Fail(errNoInner);
  return inner_->Read(service, entry);
}

Result<void> FaultyBackend::Write(std::string_view service, std::string_view entry,
                                  std::string_view value) {
  if (auto err = call(Op::Change)) return Fail(*err);
  if (!inner_) return Fail(errNoInner);
  return inner_->Write(service, entry, value);
}

Result<void> FaultyBackend::Remove(std::string_view service, std::string_view entry) {
  if (auto err = call(Op::Change)) return Fail(*err);
  if (!inner_) return Fail(errNoInner);
  return inner_->Remove(service, entry);
}

void FaultyBackend::arm(Op op, int n, bool onward, Error err) {
  std::scoped_lock lock(mu_);
  // Stored as an absolute number: after 2 calls, n = 3 gives 5, while n = 0 or -2 gives 3, the
  // very next call.
  const int at = calls_[index(op)] + (n < 1 ? 1 : n);
  faults_[index(op)].push_back(Fault{at, onward, std::move(err)});
}

void FaultyBackend::FailNth(Op op, int n, Error err) {
  arm(op, n, false, std::move(err));
}

void FaultyBackend::FailFrom(Op op, int n, Error err) {
  arm(op, n, true, std::move(err));
}

void FaultyBackend::Clear() {
  std::scoped_lock lock(mu_);
  for (auto& faults : faults_) faults.clear();
}

int FaultyBackend::Calls(Op op) const {
  std::scoped_lock lock(mu_);
  return calls_[index(op)];
}

int FaultyBackend::Met() const {
  std::scoped_lock lock(mu_);
  return met_;
}

}  // namespace velkora::keychain
