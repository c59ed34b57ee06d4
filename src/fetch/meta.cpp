/*
 * Converts the record of an unfinished download to JSON text and back, keeps it on disk, and
 * parses the Content-Range of a resumed answer. Loading reads a bounded amount of text and hands
 * it to the decoder, and every failure there becomes nullopt. Saving encodes first, fills a
 * temporary file and renames it over the target, so a reader finds the old record or the new one,
 * not a mixture.
 */
#include "fetch/meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "fetch/files.h"
#include "json/json.h"

namespace velkora::fetch {
namespace {

// A resume record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxRecord = 64 * 1024;

// A missing key or a null counts as success and leaves `out` as it was, so the field keeps its
// default. Only a present value of another type fails: {"etag":null} gives "", {"url":5} rejects
// the record.
bool readText(const json::Json& obj, std::string_view key, std::string& out) {
  const json::Json* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  auto s = json::ReadString(*v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// Checks each character first because from_chars would accept a leading minus. A number beyond
// int64, such as 99999999999999999999, passes that loop and is refused through `ec`.
std::optional<std::int64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string encodeMeta(const meta& m) {
  json::Json j = json::Json::object();
  j["url"] = m.URL;
  j["etag"] = m.ETag;
  j["last_modified"] = m.LastModified;
  j["total"] = m.Total;
  return json::Write(j);
}

std::optional<meta> decodeMeta(std::string_view text) {
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  meta m;
  if (!readText(*j, "url", m.URL) || !readText(*j, "etag", m.ETag) ||
      !readText(*j, "last_modified", m.LastModified)) {
    return std::nullopt;
  }
  if (const json::Json* t = json::Find(*j, "total"); t != nullptr && !t->is_null()) {
    auto n = json::ReadInt64(*t);
    if (!n) return std::nullopt;
    m.Total = *n;
  }
  return m;
}

std::optional<meta> readMeta(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The limit is tested before appending, so `text` stays within kMaxRecord. Testing n < 0 first
    // keeps -1 out of the unsigned cast.
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxRecord) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return decodeMeta(text);
}

Result<void> writeMeta(const std::string& path, const meta& m) {
  std::string text = encodeMeta(m);
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "a/v.json" the pattern is "a/.v.json.XXXXXX". Staying in the target's folder keeps the
  // rename within one filesystem.
  std::string tmp = dir + "." + base + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Fail(osError("create", tmp, errno));
  // For failures while fd is still open. The error is built first, since closing and removing may
  // change errno.
  auto failed = [&](std::string_view op) {
    Error e = osError(op, tmp, errno);
    ::close(fd);
    removeQuietly(tmp);
    return Fail(e);
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete record.
  if (::fsync(fd) != 0) return failed("sync");
  if (::close(fd) != 0) {
    Error e = osError("close", tmp, errno);
    removeQuietly(tmp);
    return Fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = osError("rename", tmp, errno);
    removeQuietly(tmp);
    return Fail(e);
  }
  return Ok();
}

std::optional<contentRangeValue> contentRange(std::string_view h) {
  constexpr std::string_view kUnit = "bytes ";
  if (!h.starts_with(kUnit)) return std::nullopt;
  h.remove_prefix(kUnit.size());
  auto dash = h.find('-');
  auto slash = h.find('/');
  // In "10-19/20" the dash is at 2 and the slash at 5, so `last` takes 5 - 2 - 1 = 2 characters. A
  // slash before the dash would make that length wrap around.
  if (dash == h.npos || slash == h.npos || slash < dash) return std::nullopt;
  auto first = digits(h.substr(0, dash));
  auto last = digits(h.substr(dash + 1, slash - dash - 1));
  if (!first || !last) return std::nullopt;
  contentRangeValue v{*first, *last, -1};
  std::string_view size = h.substr(slash + 1);
  if (size != "*") {
    auto n = digits(size);
    if (!n) return std::nullopt;
    v.size = *n;
  }
  return v;
}

}  // namespace velkora::fetch
