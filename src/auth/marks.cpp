/*
 * Records each sign-in as a file whose presence alone carries the meaning: no content is written
 * or read. Make, Remove and Has turn an id into a file name through path, which refuses whatever
 * isID does not accept. All lists the folder and asks Has about each fitting name, so both agree
 * on what counts. Nothing is cached, so each answer comes from the disk at that moment.
 */
#include "auth/marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "text/encoding.h"

namespace velkora::auth {

namespace {

constexpr std::size_t kIDBytes = 16;

// 16 bytes make 32 digits. Upper case is refused, so an id has one spelling, and no slash or dot
// can pass into a path.
bool isID(std::string_view id) {
  if (id.size() != 2 * kIDBytes) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes errno as a value, so the formatting here cannot change it before strerror reads it.
Error osError(std::string_view what, const std::string& path, int err) {
  return Error(Sprintf("sign-in files: %s %s: %s", what, path, std::strerror(err)));
}

}  // namespace

Result<std::string> NewSignInID() {
  std::array<std::uint8_t, kIDBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Fail("sign-in files: no random bytes for a sign-in id");
  }
  return text::HexEncode(raw);
}

Result<std::string> FolderMarks::path(std::string_view id) const {
  // Ids come from the keychain's entry, which another program may have
  // written: only an id of our own form names a file.
  if (!isID(id)) return Fail(Sprintf("sign-in files: %q is not a sign-in id", id));
  return dir_ + "/" + std::string(id);
}

Result<void> FolderMarks::Make(std::string_view id) {
  auto p = path(id);
  if (!p) return Fail(p.error());
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(osError("making", dir_, errno));
  }
  struct stat st {};
  // EEXIST says only that something has the name. lstat does not follow links, so a link to a
  // folder is refused too.
  if (::lstat(dir_.c_str(), &st) != 0) return Fail(osError("reading", dir_, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Sprintf("sign-in files: %s is not a folder", dir_));
  // Without O_EXCL or O_TRUNC a second Make succeeds and leaves the file as it was. O_NONBLOCK
  // makes a pipe without a reader fail at once instead of holding the caller.
  const int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(osError("making", *p, errno));
  // A pipe that has a reader does open, so the kind is checked on the descriptor itself.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return Fail(Sprintf("sign-in files: %s is not a plain file", *p));
  return Ok();
}

Result<void> FolderMarks::Remove(std::string_view id) {
  auto p = path(id);
  if (!p) return Ok();  // no file of ours can carry that name
  if (::unlink(p->c_str()) != 0 && errno != ENOENT) return Fail(osError("removing", *p, errno));
  return Ok();
}

Result<bool> FolderMarks::Has(std::string_view id) {
  auto p = path(id);
  if (!p) return false;
  struct stat st {};
  if (::lstat(p->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(osError("reading", *p, errno));
  }
  return S_ISREG(st.st_mode);
}

Result<std::vector<std::string>> FolderMarks::All() {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir_.c_str()), &::closedir);
  if (!d) {
    if (errno == ENOENT) return out;
    return Fail(osError("reading", dir_, errno));
  }
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, and Has
    // may have set it in the last round.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(osError("reading", dir_, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (!isID(name)) continue;
    // A file removed since readdir named it gives false and is skipped; a failed look fails the
    // whole list, so no partial one is returned.
    if (auto has = Has(name); !has) {
      return Fail(has.error());
    } else if (*has) {
      out.emplace_back(name);
    }
  }
  return out;
}

}  // namespace velkora::auth
