// Secrets: how the store reaches the credential store that keeps its data key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace velkora::store {

// The error of an entry that is not there, "keychain: not found". A Secrets
// whose Get fails for a missing entry gives an error that Is it; the store
// tells it apart from every other failure.
extern const Error ErrNotFound;

// The credential store as the store sees it.
class Secrets {
 public:
  virtual ~Secrets() = default;
  virtual Result<void> Delete(std::string_view name) = 0;
  virtual Result<std::string> Get(std::string_view name) = 0;
  virtual Result<void> Set(std::string_view name, std::string_view value) = 0;
  // Whether entries outlive the process. A credential store that cannot tell
  // counts as durable.
  virtual bool Durable() const { return true; }
};

// Lets any value with Get, Set and Delete (and Durable when it has one, such
// as keychain::Keychain) serve as the store's Secrets without knowing of it:
// SecretsFrom(keychain, keychain::ErrNotFound). Its own not-found error is
// given with ErrNotFound added to the chain.
template <class T>
class SecretsOf final : public Secrets {
 public:
  SecretsOf(std::shared_ptr<T> inner, Error notFound)
      : inner_(std::move(inner)), notFound_(std::move(notFound)) {}
  Result<void> Delete(std::string_view name) override { return inner_->Delete(std::string(name)); }
  Result<std::string> Get(std::string_view name) override {
    Result<std::string> r = inner_->Get(std::string(name));
    if (!r && r.error().Is(notFound_) && !r.error().Is(ErrNotFound)) {
      return Fail(Error::Wrapping(r.error().Text(), {r.error(), ErrNotFound}));
    }
    return r;
  }
  Result<void> Set(std::string_view name, std::string_view value) override {
    return inner_->Set(std::string(name), std::string(value));
  }
  bool Durable() const override {
    if constexpr (requires(const T& t) { bool(t.Durable()); }) {
      return inner_->Durable();
    } else {
      return true;
    }
  }

 private:
  std::shared_ptr<T> inner_;
  Error notFound_;
};

template <class T>
std::shared_ptr<Secrets> SecretsFrom(std::shared_ptr<T> inner, Error notFound) {
  return std::make_shared<SecretsOf<T>>(std::move(inner), std::move(notFound));
}

}  // namespace velkora::store
