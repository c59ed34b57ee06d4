// A web-client bundle opened as a read-only file tree: the zip archive's
// bytes stay in memory and each file is read out of them on request.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

struct zip;

namespace velkora::update {

class BundleTree {
 public:
  // Opens `bytes` as a zip archive; the tree keeps them for its whole life.
  static Result<std::shared_ptr<const BundleTree>> FromBytes(std::string bytes);
  ~BundleTree();
  BundleTree(const BundleTree&) = delete;
  BundleTree& operator=(const BundleTree&) = delete;

  // The whole file `name` ("assets/app.js"); an error for a missing name or a folder.
  Result<std::string> ReadFile(std::string_view name) const;

 private:
  BundleTree() = default;
  std::string bytes_;
  zip* archive_ = nullptr;
  mutable std::mutex mu_;  // libzip's archive is read by one thread at a time
};

}  // namespace velkora::update
