// What the download and update tests and benchmarks stand on: throwaway folders, small file
// helpers and a real nginx on 127.0.0.1 serving a folder with its own ETag,
// Last-Modified, Range and If-Range handling.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkora::testsupport {

// A private folder (0700) under the system's temporary folder, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);  // "" when missing
void WriteFile(const std::string& path, std::string_view data);
bool Exists(const std::string& path);
// `n` bytes that differ from offset to offset, the same for the same seed.
std::string Pattern(std::size_t n, unsigned seed = 1);

// nginx on a free loopback port, with its configuration, logs and temporary
// folders in a folder of its own. It serves the files under `root` as
// "/<name>" (ETag and Last-Modified), as "/lm/<name>" (Last-Modified only)
// as "/slow/<name>" (64 KiB a second), and behind an access token as
// "/v/<token>/<name>" and "/slowv/<token>/<name>" (64 KiB a second), where a
// revoked token's files other than playlists are answered 403.
class Nginx {
 public:
  static Result<std::unique_ptr<Nginx>> Start(const std::string& root);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path) const;
  // One line per request that nginx has finished: the status, then the
  // Range and If-Range that came with it, each in double quotes (empty when
  // absent). Waits up to a few seconds for `want` lines, since nginx writes a
  // line only once it is done with the request.
  std::vector<std::string> Asked(std::size_t want) const;
  // The same, one line per request as its method, address and status
  // ("GET /feed.json 200"): what was fetched.
  std::vector<std::string> Paths(std::size_t want) const;
  // The same, as the address, the status and the Range in double quotes
  // ("/v/new/main/360/seg1.ts 206 "bytes=65536-"").
  std::vector<std::string> Ranges(std::size_t want) const;
  // Files under "/v/<token>/" and "/slowv/<token>/", other than playlists
  // (".m3u8"), are refused with 403 from now on.
  void Revoke(std::string_view token);

 private:
  std::vector<std::string> lines(const char* log, std::size_t want) const;
  Nginx() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<TempDir> dir_;
};

}  // namespace velkora::testsupport
