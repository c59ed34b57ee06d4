// What the shell adds to the window's web view: it keeps the window on the
// app's own pages (every navigation, frame navigation and new-window request
// is put to the navigation guard), turns off the view's memory of typed form
// data and deletes what an earlier run left of it, and picks the window's
// background from the desktop's colour scheme.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "platform/window.h"
#include "shell/once.h"

namespace velkora::shell {

// The navigation guard as the web view's events reach it.
class NavigationGuard {
 public:
  virtual ~NavigationGuard() = default;
  // Sets the app's origin (scheme and host, with port if any).
  virtual void Own(std::string origin) = 0;
  // Whether the view may go to `address`; the guard opens it outside itself
  // when its rules say so.
  virtual bool Allow(std::string_view address, bool newWindow, bool userInitiated) = 0;
};

// The slot the event handlers read: empty until the guard is installed,
// written before the handlers are registered.
class GuardSlot {
 public:
  std::shared_ptr<NavigationGuard> Load() const { return guard_.load(); }
  void Store(std::shared_ptr<NavigationGuard> guard) { guard_.store(std::move(guard)); }

 private:
  std::atomic<std::shared_ptr<NavigationGuard>> guard_;
};

// The process's guard slot and its form-memory guard.
GuardSlot& navigationGuardSlot();
Once& formMemoryOnce();

extern const Error ErrUIThreadRefused;  // "the window's UI thread did not take the call"
extern const Error ErrNoController;     // the window has no web view yet

// Whether the desktop prefers a dark theme for apps; false when unknown.
bool systemPrefersDark();

// Deletes the view's saved form data that an earlier run left in `dataDir`
// (the files are usually absent; failures are ignored).
void forgetFormMemory(std::string_view dataDir);

// Once per process (`once`): setNoFormMemory, logged either way.
void noFormMemory(const Context& window, logging::Logger& log, Once& once = formMemoryOnce());

// On the UI thread, turns the view's autofill and password memory off; both
// are tried and their failures joined.
Result<void> setNoFormMemory(const Context& window);

// Gives the guard the app's origin, puts it into `slot` and registers the
// navigation, frame navigation and new-window handlers on the UI thread.
Result<void> keepOnOwnPages(const Context& window, std::shared_ptr<NavigationGuard> guard,
                            GuardSlot& slot = navigationGuardSlot());

// The event handlers' checks.
void navigationStarting(platform::NavigationStartingArgs& args, bool frame,
                        const GuardSlot& slot = navigationGuardSlot());
void newWindowRequested(platform::NewWindowRequestedArgs& args,
                        const GuardSlot& slot = navigationGuardSlot());

// A getter's answer, or the empty text / false when it failed.
std::string argString(const Result<std::string>& got);
bool argBool(const Result<bool>& got);

// The scheme and host (with port) of an address; empty when it has none.
std::string originOf(std::string_view address);

}  // namespace velkora::shell
