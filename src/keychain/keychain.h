// The credential store: a few named secrets of one install (the sign-in and
// the data key), kept by the platform's credential store, or in memory for
// the run when that store does not answer when the Keychain is opened.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keychain/backend.h"

namespace velkora::keychain {

// A credential holds at most this many bytes of value.
inline constexpr std::size_t kMaxValue = 2560;
// A service name must be shorter than this.
inline constexpr std::size_t kMaxService = 512;

// What Reprobe did.
struct Moved {
  bool durable = false;
  std::vector<std::pair<std::string, std::string>> displaced;
  std::optional<Error> err;
};

// Safe for use from many threads. Whether entries outlive the process is
// decided once, by Open, and never changes.
class Keychain {
 public:
  // Opens the store of `service` on the platform's back-end. Never fails: when
  // the back-end does not answer one look-up of the entry "probe" (a missing
  // one is an answer), the Keychain keeps its entries in memory.
  static std::shared_ptr<Keychain> Open(std::string service);
  // The same on a given back-end; a null back-end gives a memory-only Keychain.
  static std::shared_ptr<Keychain> Open(std::string service, std::shared_ptr<Backend> backend);

  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  // The entry's value; ErrNotFound when it is missing, else the back-end's
  // failure as it is.
  Result<std::string> Get(std::string_view entry) const;
  // In durable mode a value over 2560 bytes (or a service name of 512 bytes
  // or more) is refused before the back-end is asked, and the earlier value
  // stays. In memory it never fails.
  Result<void> Set(std::string_view entry, std::string_view value);
  // A missing entry is no error.
  Result<void> Delete(std::string_view entry);
  // True when entries go to the platform's store and outlive the process.
  bool Durable() const { return durable_; }
  // TEMPORARY stand-in until the keychain's own lands.
  Moved Reprobe() { return Moved{.durable = durable_, .displaced = {}, .err = std::nullopt}; }
  const std::string& Service() const { return service_; }

 private:
  Keychain(std::string service, std::shared_ptr<Backend> backend);
  bool probe() const;
  Result<void> checkService() const;

  const std::string service_;
  const std::shared_ptr<Backend> backend_;
  mutable std::mutex mu_;  // guards memory_
  std::map<std::string, std::string, std::less<>> memory_;
  const bool durable_;
};

}  // namespace velkora::keychain
