// The twin's credential store: the entries in one file of the test's folder,
// so that they outlive the process as the system's store's do, and a test can
// kill and restart the twin and find its data key again.
#pragma once

#include <mutex>
#include <string>

#include "keychain/backend.h"

namespace velkora::twin {

class FileKeychain final : public keychain::Backend {
 public:
  explicit FileKeychain(std::string path) : path_(std::move(path)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override;
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override;
  Result<void> Remove(std::string_view service, std::string_view entry) override;

 private:
  std::mutex mu_;
  std::string path_;
};

}  // namespace velkora::twin
