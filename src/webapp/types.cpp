/*
 * Finds content types by extension, in a fixed table and in tables parsed from mime.types text. A
 * MimeTypes files each extension twice, as written and in lower case, and Lookup asks the two maps
 * in that order. SystemTypes parses one such table and shares it with its callers.
 */
#include "webapp/types.h"

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

namespace velkora::webapp {

namespace {

// The size must follow the rows: one row too many does not compile, and one too few leaves an
// empty pair at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kClientTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".task", "application/octet-stream"},
    {".ttf", "font/ttf"},
}};

// Changes A to Z alone, whatever the locale, and leaves other bytes as they are.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view Extension(std::string_view name) {
  // `i` stays one past the character looked at, so the unsigned count can stop at 0 without
  // wrapping.
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view ClientType(std::string_view ext) {
  for (const auto& [e, type] : kClientTypes) {
    if (e == ext) return type;
  }
  return {};
}

MimeTypes MimeTypes::Parse(std::string_view text) {
  MimeTypes t;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    while (fields >> ext) {
      std::string dotted = "." + ext;
      // The lower-case entry goes first, because the next line moves `dotted` away. Plain
      // assignment in both maps lets a later line replace an earlier one.
      t.lower_[lowerASCII(dotted)] = type;
      t.exact_[std::move(dotted)] = type;
    }
  }
  return t;
}

std::string_view MimeTypes::Lookup(std::string_view ext) const {
  if (ext.empty()) return {};
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(lowerASCII(ext)); it != lower_.end()) return it->second;
  return {};
}

std::shared_ptr<const MimeTypes> SystemTypes() {
  // A static local is initialised once even when threads race for it; later changes to the file
  // are not seen by this process.
  static const std::shared_ptr<const MimeTypes> types = [] {
    std::ifstream f("/etc/mime.types", std::ios::binary);
    std::ostringstream text;
    if (f) text << f.rdbuf();
    return std::make_shared<const MimeTypes>(MimeTypes::Parse(text.str()));
  }();
  return types;
}

}  // namespace velkora::webapp
