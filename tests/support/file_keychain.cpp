/*
 * Keeps keychain entries in one text file inside a given folder. Each operation locks the folder,
 * loads and parses the whole file, and, for a change, writes a complete new file that replaces the
 * old one. The lock lasts until the folder's descriptor closes at the end of the call. No entries
 * are cached between calls, so processes sharing the folder see each other's changes.
 */
#include "support/file_keychain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "base/format.h"
#include "text/encoding.h"

namespace velkora::testsupport {

namespace {

// The file: this line, then one line per entry of its service, its name and
// its value, each in hex (so that any bytes fit and no name can run into
// another), separated by one space.
constexpr std::string_view kHeader = "velkora keyring 1\n";
// In the same folder as the keyring, since a rename is atomic just within one file system. One
// fixed name is enough because writers hold the exclusive lock.
constexpr std::string_view kTempName = "keyring.tmp";
// A keyring holds a few entries of at most a few kilobytes; anything much
// larger is not one.
constexpr std::size_t kMaxFile = 1 << 20;

using Entries = std::map<std::pair<std::string, std::string>, std::string, std::less<>>;

// Takes the error number as an argument, so that errno is read before the formatting can change
// it.
Error sysError(std::string_view doing, int err) {
  return Error(Sprintf("keychain: %s: %s", doing, std::strerror(err)));
}

// Owns a descriptor; -1 marks one that was moved away or closed, which keeps the destructor from
// closing it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int Get() const { return fd_; }
  // Closes it and gives close's own result, which reports a failed write-back.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// The folder, opened and locked for one call; the lock goes with the
// descriptor.
Result<Fd> lockFolder(const std::string& folder, int how) {
  // The folder must exist already: nothing here creates it.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return Fail(sysError("opening the keyring's folder", errno));
  // Waits for the lock and starts over when a signal interrupts it. The folder is locked rather
  // than the keyring because save replaces that file: a waiter could end up holding a lock on the
  // old one.
  while (::flock(dir.Get(), how) != 0) {
    if (errno != EINTR) return Fail(sysError("locking the keyring", errno));
  }
  return dir;
}

Result<std::string> unhex(std::string_view field) {
  auto bytes = text::HexDecode(field);
  if (!bytes) return Fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// Strict: any malformed line fails the whole keyring, so a later save can't silently drop entries.
// After the header, the line "6162 6b 7631" gives service "ab", name "k" and value "v1".
Result<Entries> parse(std::string_view text) {
  const auto bad = [](int line, std::string_view why) {
    return Fail(Errorf("keychain: the keyring does not parse (line %d: %s)", line, why));
  };
  // An existing but empty file fails here, unlike a missing one, which load takes as an empty
  // keyring.
  if (!text.starts_with(kHeader)) return bad(1, "not a keyring of this kind");
  text.remove_prefix(kHeader.size());
  Entries entries;
  for (int line = 2; !text.empty(); ++line) {
    const std::size_t end = text.find('\n');
    // The last line needs its newline too; that is how a truncated file is noticed.
    if (end == std::string_view::npos) return bad(line, "cut short");
    std::string_view rest = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::string fields[3];
    for (int i = 0; i < 3; ++i) {
      // The first two fields end at a space, the third at the end of the line.
      const std::size_t space = i < 2 ? rest.find(' ') : rest.size();
      if (space == std::string_view::npos) return bad(line, "not three fields");
      auto field = unhex(rest.substr(0, space));
      if (!field) return bad(line, field.error().Text());
      fields[i] = std::move(*field);
      // Skips the separator too, except after the third field, where there is none and one more
      // would run past the end.
      rest.remove_prefix(i < 2 ? space + 1 : space);
    }
    // try_emplace leaves an existing entry alone and reports it, where an assignment would hide
    // the duplicate.
    auto [it, added] =
        entries.try_emplace({std::move(fields[0]), std::move(fields[1])}, std::move(fields[2]));
    if (!added) return bad(line, "an entry given twice");
  }
  return entries;
}

// The inverse of parse. The map's order makes equal entries give identical text.
std::string render(const Entries& entries) {
  std::string text(kHeader);
  for (const auto& [name, value] : entries) {
    text += text::HexEncode(name.first) + ' ' + text::HexEncode(name.second) + ' ' +
            text::HexEncode(value) + '\n';
  }
  return text;
}

// Opens relative to the locked descriptor, so the file belongs to the folder that was locked even
// if the path changes meanwhile. O_NONBLOCK keeps the open from hanging on a named pipe before the
// file type check below rejects it.
Result<Entries> load(int dir) {
  Fd fd(
      ::openat(dir, FileBackend::kFileName.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    // No file yet means no entries, which lets the first Write create it.
    if (errno == ENOENT) return Entries{};
    if (errno == ELOOP) return Fail(Error("keychain: the keyring is a symbolic link"));
    return Fail(sysError("reading the keyring", errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(sysError("reading the keyring", errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("keychain: the keyring is not a regular file"));
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("reading the keyring", errno));
    }
    text.append(chunk, static_cast<std::size_t>(n));
    // Checked after every chunk, so memory stays bounded: the text can pass the 1048576 bytes by
    // at most one chunk of 4096.
    if (text.size() > kMaxFile) {
      return Fail(Errorf("keychain: the keyring is larger than %d bytes", kMaxFile));
    }
  }
  return parse(text);
}

// write may take just part of the text, so the loop goes on with what is left.
Result<void> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("writing the keyring", errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// The whole keyring under the temporary name, synced, then renamed over the
// file, so that a failure or a kill leaves the old file or the new one.
Result<void> save(int dir, const Entries& entries) {
  // What a writer killed half-way left behind.
  ::unlinkat(dir, kTempName.data(), 0);
  // O_EXCL insists on a new file, so the 0600 mode applies and nothing already there is written
  // into.
  Fd fd(
      ::openat(dir, kTempName.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) return Fail(sysError("writing the keyring", errno));
  auto written = writeAll(fd.Get(), render(entries));
  // Synced before the rename; otherwise a crash could leave the keyring's name on a file whose
  // content never reached the disk.
  if (written && ::fsync(fd.Get()) != 0) written = Fail(sysError("writing the keyring", errno));
  // The close runs whatever happened before, but its error doesn't replace an earlier one.
  if (fd.Close() != 0 && written) written = Fail(sysError("writing the keyring", errno));
  if (written && ::renameat(dir, kTempName.data(), dir, FileBackend::kFileName.data()) != 0) {
    written = Fail(sysError("writing the keyring", errno));
  }
  if (!written) {
    ::unlinkat(dir, kTempName.data(), 0);
    return written;
  }
  // Makes the rename itself durable. A failure here is reported although the new keyring is
  // already in place.
  if (::fsync(dir) != 0) return Fail(sysError("writing the keyring's folder", errno));
  return Ok();
}

}  // namespace

// path_ is built from folder_, as the parameter has been moved from by then; folder_ must stay
// declared before path_.
FileBackend::FileBackend(std::string folder)
    : folder_(std::move(folder)), path_(folder_ + "/" + std::string(kFileName)) {}

// The shared lock lets readers run side by side but makes them wait for a writer.
Result<std::string> FileBackend::Read(std::string_view service, std::string_view entry) {
  auto dir = lockFolder(folder_, LOCK_SH);
  if (!dir) return Fail(dir.error());
  auto entries = load(dir->Get());
  if (!entries) return Fail(entries.error());
  auto it = entries->find(std::pair{std::string(service), std::string(entry)});
  if (it == entries->end()) return Fail(keychain::ErrNotFound);
  return it->second;
}

// Adds the entry or replaces its value. The exclusive lock spans load and save; without it, two
// writers could load the same state and the later save would undo the earlier one.
Result<void> FileBackend::Write(std::string_view service, std::string_view entry,
                                std::string_view value) {
  auto dir = lockFolder(folder_, LOCK_EX);
  if (!dir) return Fail(dir.error());
  auto entries = load(dir->Get());
  if (!entries) return Fail(entries.error());
  entries->insert_or_assign({std::string(service), std::string(entry)}, std::string(value));
  return save(dir->Get(), *entries);
}

Result<void> FileBackend::Remove(std::string_view service, std::string_view entry) {
  auto dir = lockFolder(folder_, LOCK_EX);
  if (!dir) return Fail(dir.error());
  auto entries = load(dir->Get());
  if (!entries) return Fail(entries.error());
  auto it = entries->find(std::pair{std::string(service), std::string(entry)});
  // Removing an absent entry is an error and leaves the file unwritten.
  if (it == entries->end()) return Fail(keychain::ErrNotFound);
  entries->erase(it);
  return save(dir->Get(), *entries);
}

Result<std::map<std::pair<std::string, std::string>, std::string>> FileBackend::Entries() {
  auto dir = lockFolder(folder_, LOCK_SH);
  if (!dir) return Fail(dir.error());
  auto entries = load(dir->Get());
  if (!entries) return Fail(entries.error());
  // Copied because the internal map uses a transparent comparator, which makes it a different type
  // from the returned one.
  return std::map<std::pair<std::string, std::string>, std::string>(entries->begin(),
                                                                    entries->end());
}

}  // namespace velkora::testsupport
