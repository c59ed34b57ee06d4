// Back-ends for tests: an in-process credential store with faults on demand
// (the look-up of "probe" can fail, and so can every call from some point on),
// and a wrapper that fails the Nth call of another back-end.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Passes every call to `inner` except the ones it was told to fail, which
// fail with the given error and never reach it. A sweep counts the calls of a
// road once with no fault, then runs it again failing call 1, 2, ... in turn.
// Reads of "probe" count as reads like any other. Safe from many threads.
class FaultyBackend final : public Backend {
 public:
  // Change is Write or Remove.
  enum class Op { Read, Change };

  explicit FaultyBackend(std::shared_ptr<Backend> inner);

  Result<std::string> Read(std::string_view service, std::string_view entry) override;
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override;
  Result<void> Remove(std::string_view service, std::string_view entry) override;

  // The nth call of kind `op` from now on (1 is the next one; less counts as
  // 1) fails once with `err`.
  void FailNth(Op op, int n, Error err);
  // The nth call of kind `op` from now on and every later one fail with
  // `err`, until Clear.
  void FailFrom(Op op, int n, Error err);
  // No more faults; the counts go on.
  void Clear();

  // The calls of kind `op` since construction, the failed ones included.
  int Calls(Op op) const;
  // How many calls failed because they were told to.
  int Met() const;

 private:
  struct Fault {
    int at;       // the call number (of its kind) that fails first
    bool onward;  // and every later one
    Error err;
  };
  // Counts a call of kind `op` and gives the fault it meets, if any.
  std::optional<Error> call(Op op);
  void arm(Op op, int n, bool onward, Error err);

  const std::shared_ptr<Backend> inner_;
  mutable std::mutex mu_;  // guards the rest
  int calls_[2] = {0, 0};
  std::vector<Fault> faults_[2];
  int met_ = 0;
};

}  // namespace velkora::keychain
