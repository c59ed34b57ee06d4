// An in-process credential store for tests, with faults on demand: the look-up
// of "probe" can fail, and so can every call from some point on.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "keychain/backend.h"

namespace velkora::keychain {

class FakeBackend final : public Backend {
 public:
  Result<std::string> Read(std::string_view service, std::string_view entry) override;
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override;
  Result<void> Remove(std::string_view service, std::string_view entry) override;

  // Reads of the entry "probe" fail with `err` (none: they answer again).
  void FailProbe(std::optional<Error> err);
  // Every call fails with `err` from now on (none: they work again).
  void FailAll(std::optional<Error> err);

  // What is stored under the target name "service:entry", without a fault.
  std::optional<std::string> Stored(std::string_view target) const;
  // How many calls reached the store, and how many of them read "probe".
  int Calls() const;
  int ProbeReads() const;

 private:
  std::optional<Error> fault(std::string_view entry, bool read);

  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> items_;  // by target name
  std::optional<Error> probeFault_;
  std::optional<Error> allFault_;
  int calls_ = 0;
  int probeReads_ = 0;
};

}  // namespace velkora::keychain
