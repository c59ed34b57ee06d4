// What the update tests stand on: a served folder behind a real nginx, the
// development update key's private half to sign with, bundles zipped by the
// zip tool, a fake clock and a log that can be read back.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "logging/logger.h"
#include "support/nginx.h"
#include "update/manager.h"

namespace velkora::update {

// Reaches the manager's test seams.
struct ManagerTestPeer {
  static void BeforeWait(Manager& m, std::function<void(bool)> f) { m.beforeWait_ = std::move(f); }
  static void BeforeStart(Manager& m, std::function<void()> f) { m.beforeStart_ = std::move(f); }
  static Result<std::shared_ptr<const webapp::Tree>> Open(const Manager& m, const std::string& v) {
    return m.open(v);
  }
};

}  // namespace velkora::update

namespace velkora::update::testing {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A sink that keeps every record.
class MemorySink final : public logging::Sink {
 public:
  void Write(std::string_view record) override;
  std::string Text() const;
  // How many records hold `part`.
  int Count(std::string_view part) const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The base64 Ed25519 signature of `data` by the development update key,
// made by `openssl pkeyutl -sign -rawin`.
std::string Sign(std::string_view data);

// The public half of the development update key.
config::PublicKey DevKey();

// A zip archive of the stand-in web client whose manifest is changed to say
// `version`, `variant` and `minShellAPI`, packed by the zip tool.
std::string MakeBundle(std::string_view version, std::string_view variant = "quenlo",
                       int minShellAPI = 1);

// One served feed with its signature, bundles and installers, and a manager
// pointed at it.
class Bench {
 public:
  Bench();
  // The address nginx serves `name` under.
  std::string URL(std::string_view name) const { return nginx_->URL("/" + std::string(name)); }
  // Puts `data` at `name` in the served folder.
  void Serve(std::string_view name, std::string_view data) const;
  // Serves the feed text and its signature under quenlo/feed.json(.sig).
  void ServeFeed(std::string_view feed) const;
  void ServeFeed(std::string_view feed, std::string_view sig) const;
  // Serves a bundle zip as "<version>.zip" and answers its feed entry (a JSON object).
  std::string BundleEntry(std::string_view version, const std::string& zip,
                          std::string_view path = "") const;
  // A feed with an expiry a day after the clock's time and the given bundle and shell parts.
  std::string Feed(std::string_view bundle = "null", std::string_view shell = "null") const;

  // The requests nginx has finished, after a marker request that comes last.
  std::vector<std::string> Fetched() const;

  std::unique_ptr<Manager> NewManager() const;

  TempDir served;
  TempDir data;
  std::string dir;  // the manager's folder
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<logging::Logger> log;
  http::Client client;
  std::unique_ptr<testsupport::Nginx> nginx_;
};

}  // namespace velkora::update::testing
