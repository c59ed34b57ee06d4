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

Result<std::string> ReadAtMost(Reader& r, size_t n, size_t expected) {
  std::string out;
  // A declared length is only a hint: it never reserves more than a bounded amount.
  constexpr size_t kMaxReserve = 32u << 20;
  out.reserve(std::min({n, expected, kMaxReserve}));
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

Result<std::string> ReadAll(Reader& r, size_t limit, size_t expected) {
  // One byte more than the limit tells a body of exactly `limit` from a longer one.
  auto body = ReadAtMost(r, limit == SIZE_MAX ? limit : limit + 1, expected);
  if (!body) return body;
  if (body->size() > limit) return Fail(ErrBodyTooLarge);
  return body;
}

}  // namespace velkora::http
