// Starting a downloaded shell installer: only the bytes that were checked
// against the feed's SHA-256 ever run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkora::update {

// "update: the downloaded installer has changed since it was checked; it was not run"
extern const Error ErrInstallerChanged;

// `text` as one argument of a Windows command line, by the C run time's
// splitting rules: bare when it is not empty and holds no blank, tab or
// double quote, otherwise quoted with its backslashes doubled where they
// come before a double quote or the closing one.
std::string quoteArg(std::string_view text);

// How an installer is started: the program, the raw command line Windows is
// handed, and the argument list other systems start it with.
struct Command {
  std::string Program;
  std::string Line;
  std::vector<std::string> Args;
};

// The installer at `path`, run silently and asked to start the app again afterwards.
Command installerCommand(const std::string& path);

// An open file of the installer through which it is checked and started.
class OpenFile {
 public:
  explicit OpenFile(int fd = -1) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  ~OpenFile();
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// The installer opened for reading only; "open <path>: <reason>" on failure.
Result<OpenFile> openNoWrite(const std::string& path);

// Reads `from` to its end into SHA-256, copying every byte into `copyTo`
// when it is not -1, and compares the digest with `sha256` (either case).
// "update: no sha256 to check the installer against" when the text is not
// 64 hexadecimal digits; ErrInstallerChanged when the digests differ.
Result<void> sameAsSigned(int from, std::string_view sha256, int copyTo = -1);

// Checks the installer at `path` against `sha256` and starts exactly the
// bytes it checked, without waiting for it. `beforeStart`, when set, runs
// between the check and the start.
Result<void> ApplyInstaller(const std::string& path, std::string_view sha256,
                            const std::function<void()>& beforeStart = {});

}  // namespace velkora::update
