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

// Only an answer to one look-up, found or missing, makes the Keychain
// durable: at Open, and again at each Reprobe of a memory-only one.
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

Result<void> Keychain::checkValue(std::string_view value) const {
  if (value.size() > kMaxValue) {
    return Fail(Errorf("keychain: a value of %d bytes is more than the %d a credential holds",
                       value.size(), kMaxValue));
  }
  return Ok();
}

Result<std::string> Keychain::Get(std::string_view entry) const {
  if (!durable_.load()) {
    std::scoped_lock lock(mu_);
    if (!durable_.load()) {
      auto it = memory_.find(entry);
      if (it == memory_.end()) return Fail(ErrNotFound);
      return it->second;
    }
  }
  if (auto ok = checkService(); !ok) return Fail(ok.error());
  return backend_->Read(service_, entry);
}

Result<void> Keychain::Set(std::string_view entry, std::string_view value) {
  if (!durable_.load()) {
    std::scoped_lock lock(mu_);
    if (!durable_.load()) {
      memory_.insert_or_assign(std::string(entry), std::string(value));
      return Ok();
    }
  }
  if (auto ok = checkService(); !ok) return ok;
  if (auto ok = checkValue(value); !ok) return ok;
  return backend_->Write(service_, entry, value);
}

Result<void> Keychain::Delete(std::string_view entry) {
  if (!durable_.load()) {
    std::scoped_lock lock(mu_);
    if (!durable_.load()) {
      if (auto it = memory_.find(entry); it != memory_.end()) memory_.erase(it);
      return Ok();
    }
  }
  if (auto ok = checkService(); !ok) return ok;
  auto gone = backend_->Remove(service_, entry);
  if (!gone && gone.error().Is(ErrNotFound)) return Ok();
  return gone;
}

namespace {

Keychain::Moved durableNow() {
  Keychain::Moved moved;
  moved.durable = true;
  return moved;
}

Keychain::Moved stillInMemory(Error err) {
  Keychain::Moved moved;
  moved.err = std::move(err);
  return moved;
}

}  // namespace

Keychain::Moved Keychain::Reprobe() {
  if (durable_.load()) return durableNow();
  if (!backend_) return Moved{};
  if (auto ok = checkService(); !ok) return stillInMemory(ok.error());
  auto got = backend_->Read(service_, "probe");
  if (!got && !got.error().Is(ErrNotFound)) {
    return stillInMemory(Errorf("keychain: the back-end still does not answer: %w", got.error()));
  }
  std::scoped_lock lock(mu_);
  // Another Reprobe may have moved the entries while this one looked.
  if (durable_.load()) return durableNow();
  Moved moved;
  if (auto ok = move(moved); !ok) {
    moved.err = ok.error();
    return moved;
  }
  memory_.clear();
  durable_.store(true);
  moved.durable = true;
  return moved;
}

Result<void> Keychain::move(Moved& moved) {
  // A value the back-end would refuse stops the move before it writes
  // anything.
  for (const auto& [entry, value] : memory_) {
    if (auto ok = checkValue(value); !ok) {
      return Fail(
          Errorf("keychain: the entry %q cannot move to the back-end: %w", entry, ok.error()));
    }
  }
  for (const auto& [entry, value] : memory_) {
    auto old = backend_->Read(service_, entry);
    if (!old && !old.error().Is(ErrNotFound)) {
      return Fail(Errorf("keychain: reading the entry %q before moving it to the back-end: %w",
                         entry, old.error()));
    }
    if (auto ok = backend_->Write(service_, entry, value); !ok) {
      return Fail(Errorf("keychain: moving the entry %q to the back-end: %w", entry, ok.error()));
    }
    // Only once it is written over: a value the write did not replace is
    // still the back-end's, and the next move reports it.
    if (old && *old != value) moved.displaced.emplace_back(entry, std::move(*old));
  }
  return Ok();
}

}  // namespace velkora::keychain
