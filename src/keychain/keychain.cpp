#include "keychain/keychain.h"

#include "base/format.h"

namespace velkora::keychain {

const Error ErrNotFound("keychain: not found");

std::string Target(std::string_view service, std::string_view entry) {
  std::string t;
  t.reserve(service.size() + 1 + entry.size());
  t.append(service);
  t.push_back(':');
  t.append(entry);
  return t;
}

std::shared_ptr<Keychain> Keychain::Open(std::string service) {
  return Open(std::move(service), PlatformBackend());
}

std::shared_ptr<Keychain> Keychain::Open(std::string service, std::shared_ptr<Backend> backend) {
  return std::shared_ptr<Keychain>(new Keychain(std::move(service), std::move(backend)));
}

Keychain::Keychain(std::string service, std::shared_ptr<Backend> backend)
    : service_(std::move(service)), backend_(std::move(backend)), durable_(probe()) {}

// One look-up decides for the whole run: only an answer, found or missing,
// makes the Keychain durable.
bool Keychain::probe() const {
  if (!backend_ || !checkService()) return false;
  auto got = backend_->Read(service_, "probe");
  return got.has_value() || got.error().Is(ErrNotFound);
}

Result<void> Keychain::checkService() const {
  if (service_.size() >= kMaxService) {
    return Fail(Errorf("keychain: a service name of %d bytes is too long (at most %d)",
                       service_.size(), kMaxService - 1));
  }
  return Ok();
}

Result<std::string> Keychain::Get(std::string_view entry) const {
  if (!durable_) {
    std::scoped_lock lock(mu_);
    auto it = memory_.find(entry);
    if (it == memory_.end()) return Fail(ErrNotFound);
    return it->second;
  }
  if (auto ok = checkService(); !ok) return Fail(ok.error());
  return backend_->Read(service_, entry);
}

Result<void> Keychain::Set(std::string_view entry, std::string_view value) {
  if (!durable_) {
    std::scoped_lock lock(mu_);
    memory_.insert_or_assign(std::string(entry), std::string(value));
    return Ok();
  }
  if (auto ok = checkService(); !ok) return ok;
  if (value.size() > kMaxValue) {
    return Fail(Errorf("keychain: a value of %d bytes is more than the %d a credential holds",
                       value.size(), kMaxValue));
  }
  return backend_->Write(service_, entry, value);
}

Result<void> Keychain::Delete(std::string_view entry) {
  if (!durable_) {
    std::scoped_lock lock(mu_);
    if (auto it = memory_.find(entry); it != memory_.end()) memory_.erase(it);
    return Ok();
  }
  if (auto ok = checkService(); !ok) return ok;
  auto gone = backend_->Remove(service_, entry);
  if (!gone && gone.error().Is(ErrNotFound)) return Ok();
  return gone;
}

}  // namespace velkora::keychain
