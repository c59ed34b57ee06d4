/*
 * Finds and creates the folder that holds the app's data, and deletes two old credential entries.
 * appDataDir picks the package's folder or falls back to dataDir; both get their root from
 * appDataRoot, which reads the environment on each call, and create the folder through mkdirAll
 * before returning its path.
 */
#include "instance/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "instance/messages.h"
#include "instance/os_error.h"

namespace velkora::instance {

const Error errNoAppDataFolder("no app data folder");

namespace {

// Makes `path` and its missing parents with `mode`, as mkdir -p does.
Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(detail::osError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are skipped so that a folder is not taken for its own parent: for "/a/b/" end
  // becomes 4, the slash is found at 2 and the parent is "/a". The recursion stops at the root or
  // at a relative name without a slash.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno and the error must report why mkdir
    // failed.
    const int code = errno;
    // Someone else may have made it meanwhile.
    if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(detail::osError("mkdir", path, code));
  }
  return Ok();
}

// The sentinel, with what the user can change to get past it.
Error noAppDataFolder(std::string_view why) {
  return Error::Wrapping(errNoAppDataFolder.Text() + ": " + std::string(why), {errNoAppDataFolder});
}

// The folder that app data folders live in.
Result<std::string> appDataRoot() {
  if (const char* local = std::getenv("LOCALAPPDATA")) {
    // An empty value is an error rather than a reason to try the next variable.
    if (*local == '\0') return Fail(noAppDataFolder("LOCALAPPDATA is set but empty"));
    return std::string(local);
  }
#if !defined(_WIN32)
  // Relative values are to be ignored, as the XDG base directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.local/share";
  }
  return Fail(noAppDataFolder("none of LOCALAPPDATA, XDG_DATA_HOME (a full path) and HOME is set"));
#else
  return Fail(noAppDataFolder("LOCALAPPDATA is not set"));
#endif
}

}  // namespace

std::string currentPackageFamily() {
  return "";
}

Result<std::string> dataDir(std::string_view appID) {
  auto root = appDataRoot();
  if (!root) return Fail(root.error());
  std::string dir = *root + "/" + std::string(appID);
  if (auto made = mkdirAll(dir, 0700); !made) return Fail(made.error());
  return dir;
}

Result<DataFolder> appDataDir(std::string_view appID, std::string_view packageFamily) {
  if (packageFamily.empty()) {
    auto dir = dataDir(appID);
    if (!dir) return Fail(dir.error());
    return DataFolder{*dir, false};
  }
  auto root = appDataRoot();
  if (!root) return Fail(root.error());
  DataFolder f;
  f.Dir = *root + "/Packages/" + std::string(packageFamily) + "/LocalState";
  if (auto made = mkdirAll(f.Dir, 0700); !made) return Fail(made.error());
  struct stat st {};
  const std::string db = f.Dir + "/velkora.db";
  // errno is read just after a failed stat. Any failure other than ENOENT, such as denied access,
  // leaves Fresh false, so an unreadable database does not count as a missing one.
  f.Fresh = ::stat(db.c_str(), &st) != 0 && errno == ENOENT;
  return f;
}

void forgetLeftoverSecrets(SecretDeleter& keys, logging::Logger& log) {
  for (const char* entry : {"signin", "datakey"}) {
    if (auto deleted = keys.Delete(entry); !deleted) {
      log.Warn(messages::kLeftoverEntry, {{"entry", entry}, {"err", deleted.error()}});
    }
  }
}

}  // namespace velkora::instance
