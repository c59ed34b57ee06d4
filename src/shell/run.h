// The program's start: `run` makes every long-lived object of the process once,
// in a fixed order, wires them to each other, opens the window and blocks
// while it is open. What differs between the real program and its test twin
// (the toolkit, the build settings, the system's answers, the waits) comes in
// through Environment; everything else is the same code.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/build.h"
#include "instance/data_dir.h"
#include "json/json_fwd.h"
#include "logging/logger.h"
#include "platform/window.h"

namespace velkora::keychain {
class Keychain;
}
namespace velkora::webapp {
class Tree;
}

namespace velkora::shell {

struct UpdateSettings;

// Waits `d`, or less when `ctx` ends first; false then. Every wait of the
// shell (the watchdog's minute, the restart's delay, the update loop's first
// wait) goes through one of these, so tests never sleep.
using Waiter = std::function<bool(const Context& ctx, std::chrono::milliseconds d)>;

// The waiter on the real clock.
bool waitFor(const Context& ctx, std::chrono::milliseconds d);

// The update manager as the shell uses it. Each member may be absent until
// the self-update is built; then the built-in tree is served, the status says
// null, no update runs and a restart is refused.
struct Updates {
  // The bundle tree to serve at start; null for the built-in one.
  std::function<std::shared_ptr<const webapp::Tree>()> Boot;
  std::function<void()> Ready;
  // The manager's status as JSON, and the version of the running bundle.
  std::function<json::Json()> Status;
  std::function<std::string()> RunningVersion;
  std::function<Result<void>()> Apply;
  std::function<void(const Context&, std::chrono::milliseconds interval)> Run;
  std::function<void()> Recheck;
  // The watchdog went back to the built-in tree for the rest of this run.
  std::function<void()> FellBack;
};

struct Environment {
  std::function<Result<config::Build>()> LoadBuild;
  std::function<std::string()> PackageFamily;
  std::function<Result<instance::DataFolder>(std::string_view appID, std::string_view family)>
      DataFolder;
  // Whether the web runtime is usable; the user has been told when not.
  std::function<bool(std::string_view title, logging::Logger& log)> RuntimeReady;
  std::function<std::shared_ptr<keychain::Keychain>(std::string service)> OpenKeychain;
  std::function<bool()> PrefersDark;
  std::shared_ptr<platform::Toolkit> Toolkit;
  Waiter Wait;
  // Makes the update manager once the data folder, the build, the built-in
  // client and the log are known; absent: no self-update.
  std::function<Updates(const UpdateSettings&)> MakeUpdates;
  // The stream the log copies its records to.
  int LogErrFd = 2;
  // Fixed name-to-address entries of the shared client ("host:port:address"),
  // so that tests reach made-up school hosts on loopback; the program has none.
  std::vector<std::string> Resolve;

  // The real system: config::Load, the GTK window, the real clock.
  static Environment System();
};

// Runs the program; an error only when start-up failed or the window's
// toolkit failed.
Result<void> run(Environment env = Environment::System());

}  // namespace velkora::shell
