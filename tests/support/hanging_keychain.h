// A keychain back-end whose calls hang while a test tells them to (a keyring
// waiting on its unlock prompt, a Secret Service that does not answer on the
// bus), and go on to the back-end behind it, late, once the test lets them go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "keychain/backend.h"

namespace velkora::testsupport {

class HangingKeychain final : public keychain::Backend {
 public:
  // Change is Write or Remove.
  enum class Op { Read, Change };

  explicit HangingKeychain(std::shared_ptr<keychain::Backend> inner);

  Result<std::string> Read(std::string_view service, std::string_view entry) override;
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override;
  Result<void> Remove(std::string_view service, std::string_view entry) override;

  // From now on every call of kind `op` (to `entry` alone, when it is not
  // empty) hangs until LetGo.
  void Hang(Op op, std::string entry = "");
  // The calls hanging now go on to the back-end behind, and no later one hangs.
  void LetGo();
  // Waits until at least `n` calls hang; false when `bound` passed first. The
  // bound is a failure bound only: a test that meets it has failed.
  bool AwaitHung(int n, std::chrono::milliseconds bound);
  // Waits until `n` calls have had the back-end's answer since the last Hang or
  // LetGo (the ones let go among them).
  bool AwaitAnswered(int n, std::chrono::milliseconds bound);
  int Hung() const;

 private:
  void hangHere(Op op, std::string_view entry);

  const std::shared_ptr<keychain::Backend> inner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hanging_[2] = {false, false};
  std::string entry_[2];
  int hung_ = 0;
  int answered_ = 0;
};

}  // namespace velkora::testsupport
