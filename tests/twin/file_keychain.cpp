/*
 * Stores credentials as one JSON object in a file, under the name that keychain::Target makes of
 * the service and entry. Nothing is cached: each call loads the whole file again, and a change
 * writes it whole again, so a later process finds what an earlier one saved. The mutex is held
 * from the load to the save, so that two threads changing entries through one object cannot undo
 * each other's change.
 */
#include "twin/file_keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace velkora::twin {

namespace {

// The whole file: an object of target name -> value; none yet is empty.
Result<nlohmann::json> load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file is the state before the first Write: lookups then end in ErrNotFound, and
    // Write creates the file.
    if (errno == ENOENT) return nlohmann::json::object();
    return Fail(std::string("keychain file: ") + std::strerror(errno));
  }
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return Fail(std::string("keychain file: ") + std::strerror(errno));
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // With exceptions off, damaged or empty text gives a discarded value, which is no object; the
  // call then fails before Write could replace the file.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return Fail("keychain file: not an object");
  return doc;
}

// Written whole beside the file and moved into place, so that a kill leaves
// the old file or the new one.
Result<void> save(const std::string& path, const nlohmann::json& doc) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(std::string("keychain file: ") + std::strerror(errno));
  const std::string text = doc.dump();
  // A short write counts as a failure, so a truncated document is never moved into place.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Synced before the rename, so that the final name does not come to stand for data not yet on
  // the disk.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail("keychain file: not written");
  }
  return Ok();
}

}  // namespace

Result<std::string> FileKeychain::Read(std::string_view service, std::string_view entry) {
  std::scoped_lock lock(mu_);
  auto doc = load(path_);
  if (!doc) return Fail(doc.error());
  auto it = doc->find(keychain::Target(service, entry));
  if (it == doc->end() || !it->is_string()) return Fail(keychain::ErrNotFound);
  return it->get<std::string>();
}

Result<void> FileKeychain::Write(std::string_view service, std::string_view entry,
                                 std::string_view value) {
  std::scoped_lock lock(mu_);
  auto doc = load(path_);
  if (!doc) return Fail(doc.error());
  (*doc)[keychain::Target(service, entry)] = std::string(value);
  return save(path_, *doc);
}

Result<void> FileKeychain::Remove(std::string_view service, std::string_view entry) {
  std::scoped_lock lock(mu_);
  auto doc = load(path_);
  if (!doc) return Fail(doc.error());
  // Nothing erased means nothing to save: the file stays untouched.
  if (doc->erase(keychain::Target(service, entry)) == 0) return Fail(keychain::ErrNotFound);
  return save(path_, *doc);
}

}  // namespace velkora::twin
