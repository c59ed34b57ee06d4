// Kept videos as an earlier version left them, in plain, for the tests of
// their sealing at start-up: a folder per video under the data folder's
// videos/. The first file (in the walk's lexical order) is large and sparse,
// so that its sealing lasts long enough to be caught while it runs; the
// others hold a few MiB of varied bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "seal/key.h"

namespace velkora::testsupport {

class PlainVideos {
 public:
  static constexpr std::uintmax_t kLargeBytes = 64u << 20;
  static constexpr std::size_t kSmallBytes = 1u << 20;

  // Plants the videos under `dataDir`/videos.
  explicit PlainVideos(const std::filesystem::path& dataDir) : root_(dataDir / "videos") {
    namespace fs = std::filesystem;
    const fs::path first = root_ / "video-0";
    fs::create_directories(first);
    large_ = first / "part-0.ts";
    std::ofstream(large_, std::ios::binary).close();
    fs::resize_file(large_, kLargeBytes);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int v = 1; v <= 5; ++v) {
      const fs::path dir = root_ / ("video-" + std::to_string(v));
      fs::create_directories(dir);
      for (int f = 0; f < 2; ++f) {
        std::string bytes(kSmallBytes, '\0');
        for (char& c : bytes) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          c = static_cast<char>(x);
        }
        const fs::path p = dir / ("part-" + std::to_string(f) + ".ts");
        std::ofstream(p, std::ios::binary) << bytes;
        small_[p] = std::move(bytes);
      }
    }
  }

  // The sealing of the first file has begun (its sealed copy is being
  // written beside it) and has not ended.
  bool FirstBeingSealed() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(large_.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".part-0.ts.") && name.ends_with(".tmp")) return true;
    }
    return false;
  }

  // Whether each file is sealed.
  static bool Sealed(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return in.gcount() == 4 && std::string_view(magic, 4) == "VKS1";
  }
  bool NoneSealed() const {
    if (Sealed(large_)) return false;
    for (const auto& [p, bytes] : small_) {
      if (Sealed(p)) return false;
    }
    return true;
  }

  // "" when every file is sealed with `key` and opens to what was planted,
  // and nothing else is left in the folders; else what is wrong.
  std::string CheckSealed(const seal::Key& key) const {
    namespace fs = std::filesystem;
    auto open = [&](const fs::path& p) -> Result<seal::Bytes> {
      if (!Sealed(p)) return Fail(p.string() + " is not sealed");
      return key.ReadFile(p.string(), fs::relative(p, root_).string());
    };
    auto large = open(large_);
    if (!large) return large.error().Text();
    if (large->size() != kLargeBytes) return "the large file lost bytes";
    for (std::uint8_t b : *large) {
      if (b != 0) return "the large file changed";
    }
    for (const auto& [p, bytes] : small_) {
      auto got = open(p);
      if (!got) return got.error().Text();
      if (std::string_view(reinterpret_cast<const char*>(got->data()), got->size()) != bytes) {
        return p.string() + " changed";
      }
    }
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) ++files;
    }
    if (files != small_.size() + 1) return std::to_string(files) + " files in the videos folder";
    return "";
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path large_;
  std::map<std::filesystem::path, std::string> small_;
};

}  // namespace velkora::testsupport
