// The Windows Credential Manager back-end: one generic credential per entry,
// target "service:entry", user name the entry, blob the value's bytes as they
// are, persisted for the local machine.
#ifdef _WIN32

// windows.h first: wincred.h uses its types without including it.
#include <windows.h>

#include <wincred.h>

#include <string>

#include "base/format.h"
#include "keychain/backend.h"

namespace velkora::keychain {

namespace {

// Converts in two passes: the first call only counts the UTF-16 units, the second fills the
// string. For "é" that is two bytes in and one unit out. Empty input returns early because
// MultiByteToWideChar treats a length of zero as an error.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Must be called straight after the failing call, since another API call may overwrite the
// thread's last error.
Error lastError(std::string_view op) {
  const DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return ErrNotFound;
  char text[512] = {};
  // System messages can hold placeholders such as %1; IGNORE_INSERTS leaves them as text, as no
  // arguments are passed. If the lookup fails, text stays empty and the error carries only op.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string msg(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  return Error(Sprintf("keychain: %s: %s", op, msg));
}

class CredentialManager final : public Backend {
 public:
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    const std::wstring target = widen(Target(service, entry));
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred))
      return Fail(lastError("CredReadW"));
    // The blob has a size but no terminator, and it lies in the buffer that CredFree releases, so
    // it is copied out first.
    std::string value(reinterpret_cast<const char*>(cred->CredentialBlob),
                      cred->CredentialBlobSize);
    CredFree(cred);
    return value;
  }

  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    // CREDENTIALW holds plain mutable pointers, so target and user are non-const named strings
    // that outlive CredWriteW.
    std::wstring target = widen(Target(service, entry));
    std::wstring user = widen(entry);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(value.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // Replaces a credential that has the same target and type, so no delete is needed first.
    if (!CredWriteW(&cred, 0)) return Fail(lastError("CredWriteW"));
    return Ok();
  }

  Result<void> Remove(std::string_view service, std::string_view entry) override {
    const std::wstring target = widen(Target(service, entry));
    PCREDENTIALW cred = nullptr;
    // Only existence matters here: a missing entry returns ErrNotFound before a delete is tried,
    // and the credential read is freed at once.
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred))
      return Fail(lastError("CredReadW"));
    CredFree(cred);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return Fail(lastError("CredDeleteW"));
    return Ok();
  }
};

}  // namespace

std::shared_ptr<Backend> PlatformBackend() {
  return std::make_shared<CredentialManager>();
}

}  // namespace velkora::keychain

#endif  // _WIN32
