// The update manager: one per process. It checks the signed feed on a loop,
// downloads newer web-client bundles and shell installers, picks the
// web-client tree to serve at start, and reports what it knows as a Status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/build.h"
#include "http/client.h"
#include "json/json_fwd.h"
#include "logging/logger.h"
#include "update/feed.h"
#include "update/manifest.h"
#include "webapp/tree.h"

namespace velkora::update {

// "update: the feed has expired"
extern const Error ErrFeedExpired;
// "update: the feed is older than one already seen"
extern const Error ErrFeedOlder;

// The self-update's report, as the status route shows it.
struct Status {
  std::string Bundle;          // bundle: the running bundle, or the built-in version
  std::string ShellVersion;    // shell
  std::string ShellNew;        // shell_new, left out when empty
  bool RestartReady = false;   // restart_ready
  bool PackageUpdate = false;  // package_update
  std::string Error;           // error, left out when empty

  // The JSON object, keys in field order.
  json::Json ToJSON() const;
  std::string JSONText() const;
};

class Manager {
 public:
  // Filled by the start-up routine before first use.
  std::string Dir;      // the "bundles" folder: state file, bundles, installers
  std::string FeedURL;  // ".../<variant>/feed.json"
  config::PublicKey Key{};
  std::string Variant;
  std::string Shell;  // this shell's version
  int ShellAPI = 1;
  Manifest Embedded;  // the built-in web client's manifest
  http::Client Client;
  std::shared_ptr<logging::Logger> Log;       // null: nowhere
  std::string Platform;                       // empty: newer shells come through a package manager
  std::shared_ptr<const velkora::Clock> Now;  // null: the system clock

  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // One whole check of the feed, its bundle and its shell.
  Result<void> Check(const Context& ctx);
  // Checks now and then every `interval` until `ctx` ends; after a failed
  // check a Recheck starts the next one at once.
  void Run(const Context& ctx, std::chrono::milliseconds interval);
  // Asks the loop for an early check without waiting; heeded only after a failed check.
  void Recheck();
  update::Status Status() const;

  // Before the window: the tree of the bundle to serve, or null for the built-in tree.
  std::shared_ptr<const webapp::Tree> Boot();
  // The web client reported that it started.
  void Ready();
  // The bundle watchdog has gone back to the built-in tree for this run: the
  // status names the built-in version again, and a ready call from the
  // built-in client no longer promotes the bundle that failed.
  void FellBack();

  // Starts the checked installer; none when it was started.
  Result<void> Apply();

 private:
  friend struct ManagerTestPeer;

  std::int64_t nowNs() const;
  logging::Logger& log() const;
  Result<void> checkExpiry(const std::string& expires);
  Result<void> bundleStep(const Context& ctx, const update::Bundle& b);
  Result<void> shellStep(const Context& ctx, const std::string& version,
                         const std::map<std::string, Artifact>& artifacts);
  Result<std::shared_ptr<const webapp::Tree>> open(const std::string& version) const;
  Result<void> fits(const std::string& version, std::int64_t minShellAPI,
                    const std::string& variant) const;
  std::string zipPath(const std::string& version) const;
  std::string installerPath(const std::string& version) const;

  // Guards the texts the status reports.
  mutable std::mutex mu_;
  std::string running_;
  std::string shellNew_;
  std::string installer_;
  std::string installSHA_;
  std::string lastErr_;
  bool fellBack_ = false;

  // Held around each read-change-write of the state file (never over a
  // download), so that a ready call during a check loses nothing; it also
  // guards the version being downloaded, which the cleanup leaves alone.
  std::mutex stateMu_;
  std::string downloading_;

  Signal recheck_;

  // Test seams: called before each wait of Run with whether the wait heeds a recheck.
  std::function<void(bool)> beforeWait_;
  // Called in Apply between the installer's check and its start.
  std::function<void()> beforeStart_;
};

}  // namespace velkora::update
