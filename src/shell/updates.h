// The self-update's manager as the shell uses it: made once at start from the
// build's settings, and seen by the start-up only through Updates.
#pragma once

#include <memory>
#include <string_view>

#include "config/build.h"
#include "logging/logger.h"
#include "shell/run.h"
#include "update/manifest.h"

namespace velkora::update {
class Manager;
}

namespace velkora::shell {

// What the manager needs to know of this program.
struct UpdateSettings {
  config::Build Build;
  std::string DataDir;        // the data folder; the manager keeps to its "bundles" folder
  std::string PackageFamily;  // empty when not a packaged app
  update::Manifest Embedded;  // the built-in web client's manifest
  std::shared_ptr<logging::Logger> Log;
};

// A manager filled from the settings: the feed "<feed>/<variant>/feed.json",
// the build's key, variant and version, shell API 1, the shared client's
// settings, and the platform key (empty when a package manager updates us).
std::shared_ptr<update::Manager> NewManager(const UpdateSettings& s);

// The shell's view of one manager; each member holds the manager alive.
Updates UpdatesOf(std::shared_ptr<update::Manager> m);

}  // namespace velkora::shell
