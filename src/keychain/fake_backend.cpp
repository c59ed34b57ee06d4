#include "keychain/fake_backend.h"

namespace velkora::keychain {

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

}  // namespace velkora::keychain
