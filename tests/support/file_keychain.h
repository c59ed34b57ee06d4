// A credential store in one file, as a desktop's keyring file is: every entry
// of every service in one file of a given folder, read whole by every look-up
// and written whole, under a temporary name then renamed into place, by every
// change. On a full disk or a read-only file system every change fails while
// look-ups still answer, which is what the fault tests need of a keychain
// that shares the home folder's disk.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "keychain/backend.h"

namespace velkora::testsupport {

// Safe from many threads and processes: each call locks the folder (flock)
// for itself. A missing file is an empty keyring; a file that does not parse,
// a symbolic link or anything but a regular file fails every call. Errors are
// "keychain: <what>: <the system's reason>", such as "keychain: writing the
// keyring: No space left on device".
class FileBackend final : public keychain::Backend {
 public:
  // The keyring's file name in its folder.
  static constexpr std::string_view kFileName = "keyring";

  // Keeps the keyring in `folder`, which must exist.
  explicit FileBackend(std::string folder);

  Result<std::string> Read(std::string_view service, std::string_view entry) override;
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override;
  Result<void> Remove(std::string_view service, std::string_view entry) override;

  // Every entry, by service and entry name: for a test that looks into the
  // keyring whole, such as for an entry of a service it does not know.
  Result<std::map<std::pair<std::string, std::string>, std::string>> Entries();

  // The keyring file's path.
  const std::string& Path() const { return path_; }

 private:
  const std::string folder_;
  const std::string path_;
};

}  // namespace velkora::testsupport
