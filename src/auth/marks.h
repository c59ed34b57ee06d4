// The sign-ins held on this computer: one small file for each, named by the
// sign-in's id, in a folder of the data folder. A sign-in's file is made
// before its entry is kept in the keychain and removed first when it ends.
// Removing a file needs no room, so an ending is recorded even on a disk too
// full for the keychain's file or the store to take a change; a start that
// finds an entry whose file is gone knows that its sign-in was ended here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkora::auth {

class Marks {
 public:
  virtual ~Marks() = default;
  // An existing file is no error.
  virtual Result<void> Make(std::string_view id) = 0;
  // A missing file is no error.
  virtual Result<void> Remove(std::string_view id) = 0;
  // Whether the sign-in's file is there; a failed look is an error, never "no".
  virtual Result<bool> Has(std::string_view id) = 0;
  // The ids of every file there.
  virtual Result<std::vector<std::string>> All() = 0;
};

// The files in the folder `dir`, made (0700) when the first file is. Only
// regular files named like an id count; anything else there is left alone.
class FolderMarks final : public Marks {
 public:
  explicit FolderMarks(std::string dir) : dir_(std::move(dir)) {}
  Result<void> Make(std::string_view id) override;
  Result<void> Remove(std::string_view id) override;
  Result<bool> Has(std::string_view id) override;
  Result<std::vector<std::string>> All() override;

 private:
  Result<std::string> path(std::string_view id) const;
  std::string dir_;
};

// A new sign-in id: 32 lower-case hexadecimal digits of random bytes.
Result<std::string> NewSignInID();

}  // namespace velkora::auth
