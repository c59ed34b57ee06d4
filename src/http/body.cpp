#include "http/body.h"

#include <algorithm>
#include <cstring>

namespace velkora::http {

const Error ErrBodyTooLarge("http: body too large");

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - off_);
  std::memcpy(buf.data(), data_.data() + off_, n);
  off_ += n;
  return n;
}

Result<std::string> ReadAtMost(Reader& r, size_t n) {
  std::string out;
  constexpr size_t kPiece = 32 * 1024;
  while (out.size() < n) {
    size_t want = std::min(kPiece, n - out.size());
    size_t had = out.size();
    out.resize(had + want);
    auto got = r.Read(std::span<char>(out.data() + had, want));
    if (!got) return Fail(got.error());
    out.resize(had + *got);
    if (*got == 0) break;
  }
  return out;
}

Result<std::string> ReadAll(Reader& r, size_t limit) {
  auto body = ReadAtMost(r, limit == SIZE_MAX ? limit : limit + 1);
  if (!body) return body;
  if (body->size() > limit) return Fail(ErrBodyTooLarge);
  return body;
}

}  // namespace velkora::http
