#include "http/body.h"

#include <algorithm>
#include <cstring>
#include <optional>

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
  constexpr size_t kPiece = 32 * 1024;
  out.reserve(std::min({n, expected, kMaxReserve}));
  while (out.size() < n) {
    size_t had = out.size();
    // Reads as much as the string already holds room for (at least a piece),
    // so that a fast reader can put the bytes straight where they end up.
    size_t want = std::min(n - had, std::max(kPiece, out.capacity() - had));
    if (expected > had) {
      want = std::min(want, expected - had);
    } else if (expected > 0) {
      // The declared length is in hand: a small read finds the end.
      char probe[512];
      auto got = r.Read(std::span<char>(probe, std::min(sizeof probe, n - had)));
      if (!got) return Fail(got.error());
      if (*got == 0) break;
      out.append(probe, *got);
      continue;
    }
    std::optional<Error> failed;
    size_t got = 0;
    out.resize_and_overwrite(had + want, [&](char* p, size_t) {
      auto read = r.Read(std::span<char>(p + had, want));
      if (read) {
        got = *read;
      } else {
        failed = read.error();
      }
      return had + got;
    });
    if (failed) return Fail(*failed);
    if (got == 0) break;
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
