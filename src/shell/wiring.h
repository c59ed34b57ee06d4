// The long-lived objects of one run and the callbacks that join them: the
// API base, the hooks of the local routes, the line watcher, the window's
// callbacks, the bundle watchdog and the tasks started with the window. `run`
// makes one; tests make their own to drive the callbacks one by one.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/gate.h"
#include "config/build.h"
#include "http/handler.h"
#include "instance/lock.h"
#include "logging/logger.h"
#include "platform/window.h"
#include "shell/once.h"
#include "shell/run.h"
#include "shell/webview.h"

namespace velkora::auth {
class Tokens;
}
namespace velkora::http {
class Client;
}
namespace velkora::navigation {
class Guard;
}
namespace velkora::outbox {
class Outbox;
struct Item;
}  // namespace velkora::outbox
namespace velkora::proxy {
class Proxy;
class Online;
struct Hooks;
}  // namespace velkora::proxy
namespace velkora::store {
class Store;
}

namespace velkora::shell {

// A handler that passes each request to whatever the slot holds right then,
// so that one request is served wholly by the old tree or wholly by the new.
class SlotHandler final : public http::Handler {
 public:
  explicit SlotHandler(std::shared_ptr<std::atomic<std::shared_ptr<http::Handler>>> slot)
      : slot_(std::move(slot)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::shared_ptr<std::atomic<std::shared_ptr<http::Handler>>> slot_;
};

// Background tasks that the shell joins before it lets go of what they use.
class Tasks {
 public:
  ~Tasks() { Close(); }
  // Runs `task` on a thread of its own; false (and nothing runs) once closed.
  bool Go(std::function<void()> task);
  void Join();
  // Lets no more tasks start and joins the started ones.
  void Close();

 private:
  std::mutex mu_;
  std::list<std::jthread> threads_;
  bool closed_ = false;
};

// How many addresses asked to open before the window is up are kept.
inline constexpr std::size_t kEarlyOpens = 8;
// The watchdog's wait for the web client's ready call.
inline constexpr std::chrono::milliseconds kReadyWait{60'000};
// How long the window stays after a restart's answer.
inline constexpr std::chrono::milliseconds kRestartDelay{300};
// The update loop's first wait and its interval.
inline constexpr std::chrono::milliseconds kUpdateFirstWait{20'000};
inline constexpr std::chrono::hours kUpdateInterval{6};
// The reachability probe's tick.
inline constexpr std::chrono::milliseconds kProbeInterval{10'000};

class Wiring {
 public:
  Wiring();
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;
  ~Wiring();

  // Made by run (or a test) in this order.
  config::Build Build;
  config::EditionNames Names;
  std::string InstallID;
  std::string DataDir;
  std::shared_ptr<logging::Logger> Log;
  std::shared_ptr<keychain::Keychain> Keys;
  std::unique_ptr<store::Store> Store;
  std::shared_ptr<const http::Client> Client;
  std::function<std::string()> Base;
  std::shared_ptr<auth::Tokens> Tokens;
  std::shared_ptr<proxy::Online> Online;
  std::shared_ptr<http::Handler> BuiltIn;  // the built-in tree's handler
  std::string BuiltInVersion;
  Updates Update;
  std::shared_ptr<std::atomic<std::shared_ptr<http::Handler>>> WebClient =
      std::make_shared<std::atomic<std::shared_ptr<http::Handler>>>();
  std::shared_ptr<proxy::Proxy> Proxy;
  std::unique_ptr<outbox::Outbox> Outbox;
  std::shared_ptr<navigation::Guard> Guard;
  Waiter Wait = waitFor;

  // The proxy's start-up (the data key settled, a lost one handled), the
  // replay of pending sign-outs and the note of a sent outbox item (kept
  // marks). Wire fills those left absent with the proxy's own; without a
  // wired proxy they are skipped.
  std::function<void(const Context&, bool durable)> ProxyStartup;
  std::function<void(const Context&)> RevokePending;
  std::function<void(const outbox::Item&, std::string_view reply)> ProxyOnSent;

  // The API base: the build's address, or in the school edition the chosen
  // school's ("" while none is chosen). `schoolOf` answers the chosen
  // school's address ("" for none); `schoolBase` joins it to the build's.
  std::function<std::string()> MakeBase(
      std::function<std::string()> schoolOf,
      std::function<std::string(std::string_view api, std::string_view school)> schoolBase);
  // The same over the proxy's choice of school (read afresh on every call,
  // so that a new choice takes at once) and the school's base.
  std::function<std::string()> MakeBase();

  // Makes the tokens, the proxy, the outbox, the guard and the hooks over
  // what is already set, and the proxy's local routes.
  Result<void> Wire();
  proxy::Hooks MakeHooks();
  // Registers the line watcher with the line state.
  void Watch();

  // The callbacks.
  void OnOffline();
  void LineChanged(bool up);
  void WindowStarted(const Context& window);
  // The window has closed: the app's work ends now, without waiting for it,
  // so that the window's requests still on their way end before the window
  // waits for them. Stop then waits for what is left.
  void WindowClosing();
  void PageReady(const Context& window);
  void SecondLaunch(const instance::Launch& launch);
  void OpenOutside(const std::string& address);
  Result<void> Restart();
  void ReadyCalled();
  void Watchdog(const Context& ctx);

  // The window's options (the theme answer picks the background).
  platform::Options WindowOptions(bool dark);

  // Ends every piece of work that uses what the wiring owns, so that the
  // store, the outbox and the client can be closed right after: no line
  // change reaches the wiring any more, the tasks' context and the proxy's
  // life end, the proxy's requests and tasks are waited for, and so are the
  // shell's own tasks. Calling it again does nothing more.
  void Stop();

  // The system asked the program to close (a signal): the window closes as
  // the person's close would; one not open yet closes as soon as it opens.
  void RequestClose();
  bool CloseRequested() const { return closeRequested_.load(); }

  // The started window's context; empty before.
  std::shared_ptr<const Context> WindowContext() const { return window_.load(); }

  Once& PageGuardOnce() { return pageGuard_; }
  Once* FormMemoryOnce = &formMemoryOnce();
  GuardSlot* GuardSlotOf = &navigationGuardSlot();

 private:
  std::atomic<std::shared_ptr<const Context>> window_;
  // Every task of the shell runs under this (the window's tasks under a
  // child of the window's context that also ends with it); Stop ends it.
  Context life_ = Context::Background();
  Context::Cancel endLife_;
  // The line watcher passes through this: the line state may outlive the
  // wiring, and Stop shuts it before what the watcher uses ends.
  std::shared_ptr<Gate> lineGate_ = std::make_shared<Gate>();
  std::atomic<bool> closeRequested_{false};
  Context::Cancel cancelTasks_;
  std::mutex cancelMu_;
  Once pageGuard_;
  std::mutex readyMu_;
  Context::Cancel watchdogCancel_;
  bool readyPending_ = false;
  std::mutex opensMu_;
  std::deque<std::string> earlyOpens_;
  Tasks tasks_;
};

}  // namespace velkora::shell
