/*
 * Builds the default ways of opening a file on top of ReadFile and holds the rule for valid names.
 * Open wraps ReadFile's string in an owning File, and OpenAtMost measures the File that Open
 * gives, so a tree need implement ReadFile alone.
 */
#include "webapp/tree.h"

#include "base/format.h"

namespace velkora::webapp {

const Error ErrNoFile("no such file");
const Error ErrTooLarge("file too large to read whole");

Error TooLarge(std::string_view name, std::uint64_t limit) {
  return Errorf("%s: %w (more than %d bytes)", name, ErrTooLarge, limit);
}

std::string File::Take() && {
  // An owned string is moved out, leaving this File spent; a view is copied, so the result may
  // outlive the tree.
  if (auto* s = std::get_if<std::string>(&bytes_)) return std::move(*s);
  return std::string(std::get<std::string_view>(bytes_));
}

Result<File> Tree::Open(std::string_view name) const {
  auto bytes = ReadFile(name);
  if (!bytes) return Fail(bytes.error());
  return File(std::move(*bytes));
}

Result<File> Tree::OpenAtMost(std::string_view name, std::uint64_t limit) const {
  auto f = Open(name);
  if (!f) return Fail(f.error());
  // This default measures after the whole file is read; a file of exactly `limit` bytes passes.
  if (f->Bytes().size() > limit) return Fail(TooLarge(name, limit));
  return f;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('/', start);
    // The last part runs to the end of the name, so "assets/" ends in an empty part and is
    // refused.
    std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace velkora::webapp
