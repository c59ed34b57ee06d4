// The window toolkit: one window with a web view whose pages come from the
// app's own origin, answered in-process by an http::Handler. Run blocks on the
// main thread while the window is open; the callbacks get the window's
// context, from which the window itself, its web view and its UI thread are
// taken. Two implementations: GTK 3 with WebKitGTK, and a headless one for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/handler.h"
#include "instance/hand_over.h"

namespace velkora::platform {

struct Colour {
  std::uint8_t R = 0, G = 0, B = 0, A = 255;
};

// The arguments of a navigation about to start (main frame or frame). Each
// getter can fail, as the view's own getters can.
class NavigationStartingArgs {
 public:
  virtual ~NavigationStartingArgs() = default;
  virtual Result<std::string> Uri() const = 0;
  virtual Result<bool> IsUserInitiated() const = 0;
  // Cancels the navigation when `cancel` is true.
  virtual Result<void> SetCancel(bool cancel) = 0;
};

// The arguments of a page's request for a new window.
class NewWindowRequestedArgs {
 public:
  virtual ~NewWindowRequestedArgs() = default;
  virtual Result<std::string> Uri() const = 0;
  virtual Result<bool> IsUserInitiated() const = 0;
  // Marks the request as handled: the view then opens no window of its own.
  virtual Result<void> SetHandled(bool handled) = 0;
};

// The window's web view. Every member is called on the window's UI thread;
// the handlers run there too and stay registered for the life of the view.
class WebView {
 public:
  using NavigationHandler = std::function<void(NavigationStartingArgs&)>;
  using NewWindowHandler = std::function<void(NewWindowRequestedArgs&)>;

  virtual ~WebView() = default;
  virtual Result<void> AddNavigationStarting(NavigationHandler handler) = 0;
  virtual Result<void> AddFrameNavigationStarting(NavigationHandler handler) = 0;
  virtual Result<void> AddNewWindowRequested(NewWindowHandler handler) = 0;
  // The view's memory of typed form data and of passwords.
  virtual Result<void> SetGeneralAutofillEnabled(bool enabled) = 0;
  virtual Result<void> SetPasswordAutosaveEnabled(bool enabled) = 0;
};

// One started window. Quit, Reload, Show, Unminimise and OpenInBrowser may be
// called from any thread; View only inside a call that RunOnUIThread runs.
class Window {
 public:
  virtual ~Window() = default;
  // Closes the window: Run returns.
  virtual void Quit() = 0;
  // Loads the app again from its start address.
  virtual void Reload() = 0;
  virtual void Show() = 0;
  virtual void Unminimise() = 0;
  // Opens the address in the system browser; never on the UI thread's time.
  virtual Result<void> OpenInBrowser(std::string_view address) = 0;
  // The address the view was first given (its scheme and host are the app's origin).
  virtual Result<std::string> StartAddress() const = 0;
  // Runs `call` on the UI thread, later; false when the window did not take
  // it (the loop has ended), and then `call` never runs. A call taken just as
  // the loop ends may be dropped unrun: it is destroyed then, so a caller that
  // waits for it keeps what wakes it (a promise) only inside `call`.
  virtual bool RunOnUIThread(std::function<void()> call) = 0;
  // The web view, an error while it is not made yet. UI thread only.
  virtual Result<WebView*> View() = 0;
};

// What a second launch's hand-over brings.
using SecondLaunchFunc = std::function<void(const instance::Launch&)>;
// The window-started and page-ready callbacks get the window's context.
using WindowFunc = std::function<void(const Context&)>;

struct Options {
  std::string Title;
  int Width = 0;
  int Height = 0;
  int MinWidth = 0;
  int MinHeight = 0;
  Colour Background;
  // Answers every request the web view makes to the app's origin.
  std::shared_ptr<http::Handler> AssetHandler;
  bool DefaultContextMenu = false;

  struct SingleInstanceLock {
    // Launches handed over to this identifier reach OnSecondLaunch. Empty: no listening.
    std::string UniqueID;
    SecondLaunchFunc OnSecondLaunch;
  } SingleInstance;

  // Called once, on a thread of its own, as soon as the window is shown.
  WindowFunc OnStartup;
  // Called on a new thread each time a page of the view has finished loading.
  WindowFunc OnDomReady;
  // Called once on the UI thread when the window has closed and its loop has
  // ended, before the toolkit waits for the requests and callbacks still on
  // their way: what serves them lets them end now, since the app is closing.
  std::function<void()> OnClosing;

  struct LinuxOptions {
    std::string Icon;         // path of an image file; empty for none
    std::string ProgramName;  // g_set_prgname: the desktop's name for the app
    // Where downloads go; empty: the user's download folder.
    std::string DownloadDir;
  } Linux;

  struct WindowsOptions {
    // The web view's profile (cookies, storage, caches); made 0700. Linux uses it too.
    std::string WebviewUserDataPath;
  } Windows;
};

// A window toolkit: Run opens the window and blocks until it closes or Quit.
class Toolkit {
 public:
  virtual ~Toolkit() = default;
  virtual Result<void> Run(Options options) = 0;
};

// The GTK 3 + WebKitGTK toolkit (needs a display).
std::unique_ptr<Toolkit> NewGtkToolkit();

// Runs the GTK toolkit.
Result<void> Run(Options options);

// The app's start address and origin as the toolkits serve them.
inline constexpr std::string_view kScheme = "velkora";
inline constexpr std::string_view kStartAddress = "velkora://app/";

// The window's context: never cancelled, carrying the window.
Context WindowContext(std::shared_ptr<Window> window);

// The window a context carries; an error when it carries none.
Result<std::shared_ptr<Window>> WindowOf(const Context& ctx);

// Errors the getters answer.
extern const Error ErrNoWindow;     // the context carries no window
extern const Error ErrNoView;       // the web view is not made yet
extern const Error ErrNotUIThread;  // View called off the UI thread

}  // namespace velkora::platform
