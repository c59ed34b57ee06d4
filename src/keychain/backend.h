// The place where a Keychain keeps its entries for good: one credential per
// entry, found by the install's service name and the entry's name. The
// platform back-ends are the Windows Credential Manager and, on Linux, the
// Secret Service; tests use FakeBackend.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkora::keychain {

// The one error of a missing entry: "keychain: not found". Back-ends give it
// for a missing credential; callers test for it with Is. It is never
// destroyed: a back-end's call that hangs past the close may answer with it
// while the program exits.
extern const Error& ErrNotFound;

// The name a credential is known by where a store has one flat name: the
// service name, ":" and the entry's name.
std::string Target(std::string_view service, std::string_view entry);

class Backend {
 public:
  virtual ~Backend() = default;

  // The credential's value; ErrNotFound when there is none.
  virtual Result<std::string> Read(std::string_view service, std::string_view entry) = 0;
  // Writes the credential, replacing one of the same name.
  virtual Result<void> Write(std::string_view service, std::string_view entry,
                             std::string_view value) = 0;
  // Deletes the credential; ErrNotFound when there is none.
  virtual Result<void> Remove(std::string_view service, std::string_view entry) = 0;
};

// The platform's back-end: the Credential Manager on Windows, the Secret
// Service (through libsecret) elsewhere. Its calls never ask the user
// anything: a locked or missing keyring is a failure.
std::shared_ptr<Backend> PlatformBackend();

}  // namespace velkora::keychain
