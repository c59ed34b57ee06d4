// A read-only tree of web-client files: the built-in one or an update's bundle.
// Files are read whole by their cleaned name ("index.html", "assets/app.js").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace velkora::webapp {

// Every failure of Tree::ReadFile: a missing name, a folder, or a name the
// tree refuses.
extern const Error ErrNoFile;

// A file larger than its reader takes whole: "file too large to read whole".
extern const Error ErrTooLarge;

// The most of one file that ReadFile and Open give. A web client's largest
// file, its WebAssembly module, is some 15 MiB; an archive entry that claims
// more than this is refused before anything is inflated, so that a signed
// but hostile bundle cannot ask for gigabytes.
inline constexpr std::uint64_t kMaxFileBytes = 64u << 20;

// The refusal of the file `name` past `limit` bytes; it wraps ErrTooLarge.
Error TooLarge(std::string_view name, std::uint64_t limit);

// The bytes of one file read from a tree: owned, or a view of memory that the
// tree keeps (a stored entry of an archive in memory), valid while the tree lives.
class File {
 public:
  explicit File(std::string owned) : bytes_(std::move(owned)) {}
  static File View(std::string_view kept) { return File(kept); }

  std::string_view Bytes() const {
    if (const auto* s = std::get_if<std::string>(&bytes_)) return *s;
    return std::get<std::string_view>(bytes_);
  }
  // The bytes as a string of their own (moved out when owned).
  std::string Take() &&;

 private:
  explicit File(std::string_view kept) : bytes_(kept) {}
  std::variant<std::string, std::string_view> bytes_;
};

class Tree {
 public:
  virtual ~Tree() = default;
  // The whole file of that name, at most kMaxFileBytes. Many threads read at once.
  virtual Result<std::string> ReadFile(std::string_view name) const = 0;
  // The same, without a copy where the tree can; the bytes stay valid while
  // the tree lives. The handler serves files this way.
  virtual Result<File> Open(std::string_view name) const;
  // The whole file when it holds at most `limit` bytes, else ErrTooLarge. A
  // tree that knows a file's size refuses it before reading any of it.
  virtual Result<File> OpenAtMost(std::string_view name, std::uint64_t limit) const;
};

// Whether `name` is a cleaned name inside a tree: not empty, no NUL, no
// leading or trailing "/", and no empty, "." or ".." part. A tree refuses
// every other name.
bool ValidName(std::string_view name);

}  // namespace velkora::webapp
