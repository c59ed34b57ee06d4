/*
 * Keeps the update state as a small JSON file and replaces it as a whole. Reading goes from
 * readRegularFile through decodeState and falls back to an empty State on failure, so callers of
 * readState get no error to handle. Writing encodes the State and hands it to writeFileAtomic,
 * which fills a temporary file and renames it, so a reader sees either the old text or the new
 * one. Nothing here locks: a caller that reads, changes and writes must keep others out meanwhile.
 */
#include "update/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "json/json.h"

namespace velkora::update {

namespace {

using json::Json;

Error osError(std::string_view op, const std::string& path, int code) {
  return Errorf("%s %s: %s", op, path, std::strerror(code));
}

// False means a value of the wrong type only. An absent or null key is a success that leaves `out`
// as it was.
bool readText(const Json& object, std::string_view key, std::string& out) {
  const Json* v = json::Find(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// All or nothing: a single number among the "bad" versions discards the good, pending and expiry
// values as well.
std::optional<State> decodeState(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return std::nullopt;
  State s;
  if (doc->is_null()) return s;
  if (!doc->is_object()) return std::nullopt;
  if (!readText(*doc, "good", s.Good) || !readText(*doc, "pending", s.Pending) ||
      !readText(*doc, "trying", s.Trying) || !readText(*doc, "feed_expires", s.FeedExpires)) {
    return std::nullopt;
  }
  if (const Json* bad = json::Find(*doc, "bad"); bad != nullptr && !bad->is_null()) {
    if (!bad->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const Json& v : *bad) {
      if (!v.is_string()) return std::nullopt;
      list.push_back(v.get<std::string>());
    }
    s.Bad = std::move(list);
  }
  return s;
}

}  // namespace

bool State::IsBad(std::string_view version) const {
  return Bad && std::find(Bad->begin(), Bad->end(), version) != Bad->end();
}

// Doesn't look for duplicates; a version added twice is listed twice, which makes no difference to
// IsBad.
void State::AddBad(const std::string& version) {
  if (!Bad) Bad.emplace();
  Bad->push_back(version);
}

std::string encodeState(const State& s) {
  Json doc = Json::object();
  doc["good"] = s.Good;
  doc["pending"] = s.Pending;
  doc["trying"] = s.Trying;
  doc["bad"] = s.Bad ? Json(*s.Bad) : Json(nullptr);
  if (!s.FeedExpires.empty()) doc["feed_expires"] = s.FeedExpires;
  // With the replace handler, bytes that are not valid UTF-8 are written as U+FFFD; the library's
  // default would throw instead.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> readRegularFile(const std::string& path) {
  // Non-blocking, so that a FIFO planted in the folder cannot hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Fail(osError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("open %s: not a regular file", path));
  }
  std::string out;
  // The size is only a hint for the buffer. The loop reads until end of file, so a file that grows
  // or shrinks meanwhile is still read to its end.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Fail(osError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

State readState(const std::string& dir) {
  auto text = readRegularFile(dir + "/" + std::string(kStateFile));
  if (!text) return {};
  return decodeState(*text).value_or(State{});
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data) {
  // Beside the target, so that the rename stays within one file system. The name is fixed, so two
  // writers of one path at once would share the file; callers must take turns.
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, instead of truncating
  // the file it points to.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(osError("open", tmp, errno));
  // A file left by an earlier run keeps its mode through O_CREAT: narrow it.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(osError("chmod", tmp, e));
  }
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked, so `done` marks where the next one goes on.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(osError("write", tmp, e));
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  const bool synced = ::fsync(fd) == 0;
  const int syncErr = errno;
  // close stands first in the condition so that it also runs after a failed sync, whose errno was
  // saved above.
  if (::close(fd) != 0 || !synced) {
    const int e = synced ? errno : syncErr;
    ::unlink(tmp.c_str());
    return Fail(osError("write", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(osError("rename", tmp, e));
  }
  return Ok();
}

Result<void> writeState(const std::string& dir, const State& s) {
  return writeFileAtomic(dir + "/" + std::string(kStateFile), encodeState(s));
}

}  // namespace velkora::update
