// Where this installation keeps its data: the package family name, the data
// folder and whether a packaged install is fresh, and forgetting the
// credential entries that an earlier packaged install left behind.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logger.h"

namespace velkora::instance {

// The data folder cannot be placed: LOCALAPPDATA is set but empty (or, on
// Linux, neither it nor a home folder is known).
extern const Error errNoAppDataFolder;

// The name of the app package this process runs from, or empty. Linux has no
// app packages, so it is always empty there.
std::string currentPackageFamily();

struct DataFolder {
  std::string Dir;
  // A packaged install whose folder holds no database yet.
  bool Fresh = false;
};

// The package's local state folder when `packageFamily` is set, else the
// folder named after `appID`; made with its missing parents (0700).
Result<DataFolder> appDataDir(std::string_view appID, std::string_view packageFamily);

// The unpackaged data folder, in the folder LOCALAPPDATA names. On Linux,
// where it is usually unset, $XDG_DATA_HOME or ~/.local/share stands in.
Result<std::string> dataDir(std::string_view appID);

// What forgetting leftover entries needs of the credential store. Deleting an
// entry that is not there is no failure.
class SecretDeleter {
 public:
  virtual ~SecretDeleter() = default;
  virtual Result<void> Delete(std::string_view entry) = 0;
};

// A SecretDeleter over any credential store with that Delete, such as the keychain.
template <class Keys>
class DeleterOf final : public SecretDeleter {
 public:
  explicit DeleterOf(Keys& keys) : keys_(keys) {}
  Result<void> Delete(std::string_view entry) override { return keys_.Delete(entry); }

 private:
  Keys& keys_;
};

// Deletes "signin" and then "datakey"; a failure is logged and the next
// entry still tried.
void forgetLeftoverSecrets(SecretDeleter& keys, logging::Logger& log);

}  // namespace velkora::instance
