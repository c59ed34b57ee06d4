// Serving a body that can be read from any position, with the range and
// conditional requests of HTTP (RFC 9110): one range as 206, several as a
// multipart/byteranges answer, 416 for a range outside the body, 304 and 412
// against the modification time, and the type sniffed when none was set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/body.h"
#include "http/handler.h"
#include "http/request.h"

namespace velkora::http {

inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

// A body that reads from any position: Seek moves the position (from the
// start, the position or the end) and gives the new one.
class ReadSeeker : public Reader {
 public:
  virtual Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
};

// One byte range of a body: `length` bytes from `start`.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// What a Range header asks of a body of `size` bytes.
struct RangeAsk {
  enum class Kind { Whole, Ranges, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;  // Ranges only, in the order asked
};

// Reads a Range header. An absent header, another unit or a header that
// breaks the grammar asks for the whole body (a server may ignore those);
// ranges of which none overlaps the body are unsatisfiable. Each range is cut
// to the body.
RangeAsk ParseRange(std::string_view header, std::int64_t size);

// Answers `r` with `content`, whose modification time is `modUnixNs` (0 when
// unknown: no Last-Modified and no conditions). A Content-Type already set on
// `w` is kept; otherwise up to the first 512 bytes decide it. HEAD gets the
// headers only. A body that fails while it is written ends the answer early.
void ServeContent(ResponseWriter& w, const Request& r, std::int64_t modUnixNs, ReadSeeker& content);

}  // namespace velkora::http
