/*
 * Builds an update manager from the build's and the installation's settings, then wraps it in
 * callbacks through which the shell drives it.
 */
#include "shell/updates.h"

#include <filesystem>

#include "json/json.h"
#include "update/manager.h"

namespace velkora::shell {

std::shared_ptr<update::Manager> NewManager(const UpdateSettings& s) {
  auto m = std::make_shared<update::Manager>();
  m->Dir = (std::filesystem::path(s.DataDir) / "bundles").string();
  // Each variant reads its own feed, one directory below the base.
  m->FeedURL = config::trimSlash(s.Build.Feed) + "/" + s.Build.Variant + "/feed.json";
  m->Key = s.Build.UpdateKey;
  m->Variant = s.Build.Variant;
  m->Shell = s.Build.Version;
  m->ShellAPI = 1;
  m->Embedded = s.Embedded;
  m->Log = s.Log;
  m->Platform = config::platform(s.PackageFamily);
  return m;
}

// Every callback holds its own reference, so the manager lives until the last is gone. A null `m`
// would fail only when one is called.
Updates UpdatesOf(std::shared_ptr<update::Manager> m) {
  Updates u;
  u.Boot = [m] { return m->Boot(); };
  u.Ready = [m] { m->Ready(); };
  u.Status = [m] { return m->Status().ToJSON(); };
  u.RunningVersion = [m] { return m->Status().Bundle; };
  u.Apply = [m] { return m->Apply(); };
  u.Run = [m](const Context& ctx, std::chrono::milliseconds interval) { m->Run(ctx, interval); };
  u.Recheck = [m] { m->Recheck(); };
  u.FellBack = [m] { m->FellBack(); };
  return u;
}

}  // namespace velkora::shell
