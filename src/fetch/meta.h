// The resume record of an unfinished download ("<destination>.part.json") and
// the Content-Range form that a resumed answer must have. Internal to fetch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkora::fetch {

// What a part file holds and how to ask for its rest.
struct meta {
  std::string URL;           // identity of the address whose bytes the part holds
  std::string ETag;          // of the answer that began the part; "" when it had none
  std::string LastModified;  // of that answer; "" when it had none
  std::int64_t Total = 0;    // size of the whole file; 0 when the server did not tell

  bool operator==(const meta&) const = default;
};

// The compact JSON text of a record: keys url, etag, last_modified, total, in that order.
std::string encodeMeta(const meta& m);
// A record from its text: keys matched without regard to case, unknown keys
// passed over; nullopt when the text does not decode into a record.
std::optional<meta> decodeMeta(std::string_view text);

// The record kept at `path`; nullopt when it is missing, unreadable or does not decode.
std::optional<meta> readMeta(const std::string& path);
// Replaces the record at `path` whole (mode 0600, written beside it and renamed into place).
Result<void> writeMeta(const std::string& path, const meta& m);

// A Content-Range of the form "bytes first-last/size", size a decimal or "*".
struct contentRangeValue {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t size = -1;  // -1 for "*"
};
std::optional<contentRangeValue> contentRange(std::string_view header);

}  // namespace velkora::fetch
