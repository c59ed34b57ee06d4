/*
 * Puts a navigation guard between the window's web view and the addresses it is sent to, and
 * switches the view's form memory off. Work on the view is queued to the UI thread and waited for,
 * so setNoFormMemory and keepOnOwnPages must be called from another thread. The guard travels
 * through a GuardSlot: it is stored there before the handlers are registered, and each event loads
 * it afresh to ask whether it may go on.
 */
#include "shell/webview.h"

#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "base/format.h"
#include "instance/messages.h"
#include "platform/theme.h"

namespace velkora::shell {

const Error ErrUIThreadRefused("the window's UI thread did not take the call");
#ifdef _WIN32
const Error ErrNoController("WebView2 has no controller yet");
#else
const Error ErrNoController("the web view is not made yet");
#endif

GuardSlot& navigationGuardSlot() {
  static GuardSlot slot;
  return slot;
}

Once& formMemoryOnce() {
  static Once once;
  return once;
}

namespace {

// Runs `call` on the window's UI thread and waits for its answer. A call the
// window drops unrun (its loop ended first) counts as not taken: the promise
// lives only in the queued call, so the window's destroying that call breaks
// the promise and wakes the wait.
Result<void> onUIThread(platform::Window& window, std::function<Result<void>()> call) {
  // A promise cannot be copied, and a lambda's captures are const when it runs; behind a
  // shared_ptr the queued call stays copyable and can still set the value.
  auto answer = std::make_shared<std::promise<Result<void>>>();
  auto got = answer->get_future();
  // The pointer is moved, not copied: a copy left in this frame would keep the promise whole, and
  // get() would wait forever for a dropped call.
  if (!window.RunOnUIThread(
          [answer = std::move(answer), call = std::move(call)] { answer->set_value(call()); })) {
    return Fail(ErrUIThreadRefused);
  }
  try {
    return got.get();
  } catch (const std::future_error&) {
    return Fail(ErrUIThreadRefused);
  }
}

// The %w keeps `cause` findable with Is() under the event's name, as in "NavigationStarting:
// registration refused".
Error wrapEvent(std::string_view event, const Error& cause) {
  return Errorf("%s: %w", event, cause);
}

}  // namespace

bool systemPrefersDark() {
  return platform::PrefersDarkColourScheme();
}

void forgetFormMemory(std::string_view dataDir) {
  std::string profile = std::string(dataDir) + "/webview/EBWebView/Default/";
  ::unlink((profile + "Web Data").c_str());
  ::unlink((profile + "Web Data-journal").c_str());
}

// A failed try spends `once` too, so a later page-ready neither tries nor logs again.
void noFormMemory(const Context& window, logging::Logger& log, Once& once) {
  once.Do([&] {
    if (auto done = setNoFormMemory(window); done) {
      log.Info(instance::messages::kFormMemoryOff);
    } else {
      log.Error(instance::messages::kFormMemoryLeftOn, {{"err", done.error()}});
    }
  });
}

Result<void> setNoFormMemory(const Context& window) {
  auto w = platform::WindowOf(window);
  if (!w) return Fail(w.error());
  return onUIThread(**w, [w = *w]() -> Result<void> {
    auto view = w->View();
    if (!view) return Fail(ErrNoController);
    std::vector<Error> failed;
    if (auto r = (*view)->SetGeneralAutofillEnabled(false); !r) failed.push_back(r.error());
    if (auto r = (*view)->SetPasswordAutosaveEnabled(false); !r) failed.push_back(r.error());
    if (!failed.empty()) return Fail(Join(std::move(failed)));
    return Ok();
  });
}

std::string originOf(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  size_t end = address.find_first_of("/?#", sep + 3);
  std::string_view origin = address.substr(0, end);
  if (origin.size() == sep + 3) return {};
  return std::string(origin);
}

Result<void> keepOnOwnPages(const Context& window, std::shared_ptr<NavigationGuard> guard,
                            GuardSlot& slot) {
  auto w = platform::WindowOf(window);
  if (!w) return Fail(w.error());
  auto start = (*w)->StartAddress();
  if (!start) return Fail(start.error());
  std::string origin = originOf(*start);
  if (origin.empty()) return Fail(Errorf("the window's start address %q has no origin", *start));
  // The origin is set before the guard goes into the slot, so no event can reach a guard that does
  // not know its own pages.
  guard->Own(origin);
  slot.Store(std::move(guard));
  // The handlers keep this bare pointer, so `slot` must outlive them; the default slot is static
  // and does.
  const GuardSlot* handlersSlot = &slot;
  return onUIThread(**w, [w = *w, handlersSlot]() -> Result<void> {
    auto view = w->View();
    if (!view) return Fail(ErrNoController);
    std::vector<Error> failed;
    auto main = [handlersSlot](platform::NavigationStartingArgs& a) {
      navigationStarting(a, false, *handlersSlot);
    };
    auto frame = [handlersSlot](platform::NavigationStartingArgs& a) {
      navigationStarting(a, true, *handlersSlot);
    };
    auto newWindow = [handlersSlot](platform::NewWindowRequestedArgs& a) {
      newWindowRequested(a, *handlersSlot);
    };
    // A refused registration does not stop the next one, and the guard stays in the slot for the
    // handlers that were taken.
    if (auto r = (*view)->AddNavigationStarting(main); !r) {
      failed.push_back(wrapEvent("NavigationStarting", r.error()));
    }
    if (auto r = (*view)->AddFrameNavigationStarting(frame); !r) {
      failed.push_back(wrapEvent("FrameNavigationStarting", r.error()));
    }
    if (auto r = (*view)->AddNewWindowRequested(newWindow); !r) {
      failed.push_back(wrapEvent("NewWindowRequested", r.error()));
    }
    if (!failed.empty()) return Fail(Join(std::move(failed)));
    return Ok();
  });
}

void navigationStarting(platform::NavigationStartingArgs& args, bool frame, const GuardSlot& slot) {
  auto guard = slot.Load();
  if (!guard) return;
  std::string address = argString(args.Uri());
  // A frame's navigation is put to the guard as not the person's, without asking the event.
  bool user = frame ? false : argBool(args.IsUserInitiated());
  if (!guard->Allow(address, false, user)) (void)args.SetCancel(true);
}

// The guard is asked for what it does itself with the address; its answer is dropped, because the
// view must not open a window of its own either way.
void newWindowRequested(platform::NewWindowRequestedArgs& args, const GuardSlot& slot) {
  auto guard = slot.Load();
  if (!guard) return;
  std::string address = argString(args.Uri());
  bool user = argBool(args.IsUserInitiated());
  (void)guard->Allow(address, true, user);
  (void)args.SetHandled(true);
}

std::string argString(const Result<std::string>& got) {
  return got ? *got : std::string();
}

bool argBool(const Result<bool>& got) {
  return got && *got;
}

}  // namespace velkora::shell
