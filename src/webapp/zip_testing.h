// Zip archives made in memory for tests and benchmarks.
#pragma once

#include <string>
#include <vector>

namespace velkora::webapp::testing {

struct ZipEntry {
  std::string name;  // a name ending in "/" is a folder
  std::string data;
  bool deflate = true;
  int method = -1;  // a libzip ZIP_CM_ method in place of `deflate` when set
};

// The bytes of a zip archive holding `entries` in order.
std::string MakeZip(const std::vector<ZipEntry>& entries);

}  // namespace velkora::webapp::testing
