// The navigation guard: which addresses the app's window may show, and which
// open in the system browser instead. The window keeps to the app's own
// origin and to the browser's own local documents; a web or mail address that
// the person asked for opens outside, at most once a second.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "http/uri.h"
#include "logging/logger.h"

namespace velkora::navigation {

// Whether an address may be opened outside the app: its normal form (what
// gets opened) when it may, nullopt when it may not. Only mail addresses and
// http(s) addresses with a host may; an address holding a carriage return or
// a line feed never does.
std::optional<std::string> Outside(std::string_view address);

class Guard {
 public:
  // `now` is the clock of the once-a-second limit; null means the system clock.
  explicit Guard(std::shared_ptr<const Clock> now = nullptr);
  // Waits for opens still running, so that none outlives what it was given.
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The window's own origin (only its scheme and host with port count);
  // while absent, no address is own. Set once, before the guard is used.
  std::optional<http::URI> Own;
  // Opens an address in the system browser; while absent nothing opens, but
  // the guard behaves as if it had.
  std::function<void(const std::string&)> Open;
  // Where the guard reports; while absent it reports nothing.
  std::shared_ptr<logging::Logger> Log;

  // Whether the window may show the address; false cancels the navigation.
  // `newWindow` when the page asked for a new window, `userInitiated` when
  // the person started the navigation. Called on the window's UI thread: it
  // never waits for the browser to open.
  bool Allow(std::string_view address, bool newWindow, bool userInitiated);

 private:
  bool own(const http::URI& u) const;
  bool open(const std::string& address);
  void say(std::string_view message, std::string_view to, bool opened);

  std::mutex mu;                             // guards lastOpen
  std::optional<Clock::Monotonic> lastOpen;  // absent until the first open
  std::shared_ptr<const Clock> now;

  struct task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex tasksMu;  // guards tasks
  std::list<task> tasks;
};

}  // namespace velkora::navigation
