/*
 * Serves a seekable body over HTTP, with conditional and range requests. ServeContent settles the
 * date conditions first, then measures the body by seeking, sniffs a missing content type, and
 * weighs If-Range before Range. ParseRange turns the header into ranges cut to the body's size,
 * from which follows a whole, single-range or multipart answer. Lengths are worked out in advance
 * because headers go out before the body, so a later failure can only end the answer early.
 */
#include "http/content.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <random>
#include <span>
#include <string_view>

#include "base/format.h"
#include "http/sniff.h"
#include "text/timefmt.h"

namespace velkora::http {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::size_t kCopyChunk = 64u << 10;

// The result is a view into the argument, which has to outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal of digits only.
std::optional<std::int64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Checked first because from_chars would accept a leading minus.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits, such as 9223372036854775808, is rejected and not clamped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// A date header read in whole seconds; absent when missing or unreadable.
std::optional<std::int64_t> dateSeconds(const Request& r, std::string_view name) {
  const std::string v = r.header.Get(name);
  if (v.empty()) return std::nullopt;
  auto t = text::ParseHTTPDate(trim(v));
  if (!t) return std::nullopt;
  return t->Sec;
}

// Thirty hex digits of four random bits each, 120 bits in all, make a chance match in the body
// very unlikely; the content is not searched for it.
std::string boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b(30, '0');
  for (char& c : b) c = kHex[rd() & 15u];
  return b;
}

// Reads into `buf` until it is full or the body ends.
Result<std::size_t> readFull(ReadSeeker& content, std::span<char> buf) {
  std::size_t n = 0;
  // A single Read may deliver less than asked, so only a count of 0 means the end.
  while (n < buf.size()) {
    auto got = content.Read(buf.subspan(n));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    n += *got;
  }
  return n;
}

// Copies `length` bytes from the current position `at`; false when the body
// or the writer failed, so that the answer ends there. After the first read,
// every read starts on a multiple of the buffer's size: a body kept in blocks
// of that size (a sealed file's records) then fills the buffer straight from
// each block instead of through one of its own.
bool copyRange(ResponseWriter& w, ReadSeeker& content, std::int64_t at, std::int64_t length) {
  std::array<char, kCopyChunk> buf;
  constexpr auto chunk = static_cast<std::int64_t>(kCopyChunk);
  while (length > 0) {
    // Starting at 100,000, the first read asks for 31,072 bytes and ends at 131,072; full
    // 65,536-byte reads follow until less is left.
    const std::size_t want = static_cast<std::size_t>(std::min(length, chunk - at % chunk));
    auto got = content.Read(std::span(buf.data(), want));
    // Zero bytes here mean that the body ended before the requested length was reached.
    if (!got || *got == 0) return false;
    if (!w.Write(std::string_view(buf.data(), *got))) return false;
    length -= static_cast<std::int64_t>(*got);
    at += static_cast<std::int64_t>(*got);
  }
  return true;
}

// The last position is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234".
std::string contentRange(const ByteRange& br, std::int64_t size) {
  return Sprintf("bytes %d-%d/%d", br.start, br.start + br.length - 1, size);
}

}  // namespace

// A missing or malformed header gives the default result, as if no range had been asked for. A
// well-formed one without any overlap is unsatisfiable. Otherwise the ranges keep the header's
// order, neither sorted nor merged.
RangeAsk ParseRange(std::string_view header, std::int64_t size) {
  RangeAsk whole;
  header = trim(header);
  if (header.empty() || !startsWithFold(header, "bytes=")) return whole;
  std::string_view rest = header.substr(6);
  RangeAsk ask;
  ask.kind = RangeAsk::Kind::Ranges;
  bool any = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = trim(rest.substr(0, comma));
    // Empty parts are skipped, so "0-1,,5-6" gives two ranges; a header with nothing but commas is
    // ignored at the end.
    if (!part.empty()) {
      any = true;
      const std::size_t dash = part.find('-');
      if (dash == std::string_view::npos) return whole;
      const std::string_view first = trim(part.substr(0, dash));
      const std::string_view last = trim(part.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last N bytes; none of an empty body, and N of 0 is none.
        auto n = digits(last);
        if (!n) return whole;
        // Of 1000 bytes, "-200" gives start 800 and length 200, and "-5000" gives the whole body.
        if (*n > 0 && size > 0) {
          const std::int64_t len = std::min(*n, size);
          ask.ranges.push_back({size - len, len});
        }
      } else {
        auto start = digits(first);
        if (!start) return whole;
        std::int64_t end = size - 1;
        if (!last.empty()) {
          auto e = digits(last);
          // An end before its start spoils the whole header, even when earlier parts were good.
          if (!e || *e < *start) return whole;
          end = std::min(*e, size - 1);
        }
        // Of 1000 bytes, "900-2000" becomes start 900 and length 100, while "1000-" lies past the
        // end and is left out.
        if (*start < size) ask.ranges.push_back({*start, end - *start + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return whole;
  if (ask.ranges.empty()) ask.kind = RangeAsk::Kind::Unsatisfiable;
  return ask;
}

// A time of 0 or less means unknown: no Last-Modified is sent, both date conditions are skipped,
// and an If-Range never matches.
void ServeContent(ResponseWriter& w, const Request& r, std::int64_t modUnixNs,
                  ReadSeeker& content) {
  const bool known = modUnixNs > 0;
  // HTTP dates carry whole seconds. Without dropping the fraction, a body changed at 10.9 s would
  // look newer than the date of 10 s the client sends back.
  const std::int64_t mod = modUnixNs / kNsPerSecond;
  if (known) w.Header().Set("Last-Modified", text::FormatHTTPDate(mod * kNsPerSecond));

  // Conditions: If-Unmodified-Since first (412), then If-Modified-Since for
  // reads (304).
  if (known) {
    if (auto t = dateSeconds(r, "If-Unmodified-Since"); t && mod > *t) {
      w.WriteHeader(412);
      return;
    }
    const bool read = r.method == "GET" || r.method == "HEAD";
    if (auto t = dateSeconds(r, "If-Modified-Since"); read && t && mod <= *t) {
      // A 304 has no body, so the headers describing one are removed.
      w.Header().Del("Content-Type");
      w.Header().Del("Content-Length");
      w.WriteHeader(304);
      return;
    }
  }

  auto end = content.Seek(0, kSeekEnd);
  // Back to the start, because sniffing and the whole-body copy read from the current position.
  if (!end || *end < 0 || !content.Seek(0, kSeekStart)) {
    WriteText(w, "seeker can't seek", 500);
    return;
  }
  const std::int64_t size = *end;

  std::string type = w.Header().Get("Content-Type");
  // Tests for presence, not for a value: a type the caller set to empty stays so and is left out
  // of the multipart heads.
  if (!w.Header().Has("Content-Type")) {
    std::array<char, kSniffLen> head;
    auto n = readFull(content, head);
    if (!n || !content.Seek(0, kSeekStart)) {
      WriteText(w, "the content cannot be read", 500);
      return;
    }
    type = std::string(DetectContentType(std::string_view(head.data(), *n)));
    w.Header().Set("Content-Type", type);
  }

  // If-Range: an entity tag never matches (there is none); a date matches
  // only the modification time itself.
  std::string rangeHeader = r.header.Get("Range");
  if (const std::string ifRange = std::string(trim(r.header.Get("If-Range")));
      !rangeHeader.empty() && !ifRange.empty()) {
    bool keep = false;
    if (ifRange.front() != '"' && !ifRange.starts_with("W/")) {
      auto t = text::ParseHTTPDate(ifRange);
      keep = known && t && t->Sec == mod;
    }
    // The client's copy may be of another state of the body, so it gets the whole and not a part
    // that might not fit.
    if (!keep) rangeHeader.clear();
  }

  RangeAsk ask = ParseRange(rangeHeader, size);
  if (ask.kind == RangeAsk::Kind::Unsatisfiable) {
    w.Header().Set("Content-Range", Sprintf("bytes */%d", size));
    WriteText(w, "invalid range: failed to overlap", 416);
    return;
  }
  if (ask.kind == RangeAsk::Kind::Ranges) {
    // Ranges that add up to more than the body (overlaps, many small pieces)
    // are served as the whole body instead.
    std::int64_t sum = 0;
    // Of 1000 bytes, "0-599,400-999" adds up to 1200, so the whole body is sent.
    for (const auto& br : ask.ranges) sum += br.length;
    if (sum > size) ask.kind = RangeAsk::Kind::Whole;
  }

  w.Header().Set("Accept-Ranges", "bytes");
  const bool head = r.method == "HEAD";
  if (ask.kind == RangeAsk::Kind::Whole) {
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (!head) copyRange(w, content, 0, size);
    return;
  }
  if (ask.ranges.size() == 1) {
    const ByteRange br = ask.ranges.front();
    w.Header().Set("Content-Range", contentRange(br, size));
    w.Header().Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(206);
    // HEAD gets the same status and headers as GET, without the body.
    if (head) return;
    if (!content.Seek(br.start, kSeekStart)) return;
    copyRange(w, content, br.start, br.length);
    return;
  }

  // All part heads are built before anything is sent, since Content-Length covers them as well as
  // the ranges and the closing line.
  const std::string b = boundary();
  std::vector<std::string> heads;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < ask.ranges.size(); ++i) {
    // The line break before a delimiter belongs to the delimiter and not to the part's data, so
    // the first one has none.
    std::string h = i == 0 ? "" : "\r\n";
    h += "--" + b + "\r\nContent-Range: " + contentRange(ask.ranges[i], size) + "\r\n";
    if (!type.empty()) h += "Content-Type: " + type + "\r\n";
    h += "\r\n";
    total += static_cast<std::int64_t>(h.size()) + ask.ranges[i].length;
    heads.push_back(std::move(h));
  }
  const std::string tail = "\r\n--" + b + "--\r\n";
  total += static_cast<std::int64_t>(tail.size());
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + b);
  w.Header().Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (head) return;
  // Ranges may overlap or run backwards, so each part seeks to its own start.
  for (std::size_t i = 0; i < ask.ranges.size(); ++i) {
    if (!w.Write(heads[i])) return;
    if (!content.Seek(ask.ranges[i].start, kSeekStart)) return;
    if (!copyRange(w, content, ask.ranges[i].start, ask.ranges[i].length)) return;
  }
  (void)w.Write(tail);
}

}  // namespace velkora::http
