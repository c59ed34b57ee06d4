// Zip archives made in memory for tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::webapp::testing {

struct ZipEntry {
  std::string name;  // a name ending in "/" is a folder
  std::string data;
  bool deflate = true;
  int method = -1;  // a libzip ZIP_CM_ method in place of `deflate` when set
};

// `n` bytes that deflate poorly, the same for the same seed and different
// for another.
std::string Noise(std::size_t n, unsigned seed);

// The bytes of a zip archive holding `entries` in order.
std::string MakeZip(const std::vector<ZipEntry>& entries);

// Makes the local header and the central directory of the entry `name` in
// `zip` claim `size` uncompressed bytes, as a hostile archive would; its data
// stays as it was. Throws when there is no such entry.
void ClaimSize(std::string& zip, std::string_view name, std::uint32_t size);

}  // namespace velkora::webapp::testing
