// velkora_twin: the program's start-up as it is, on the headless window, for
// tests that need whole processes (the lock, the hand-over, exit statuses).
//
// It reads commands from stdin, one JSON object a line:
//   {"cmd": "fetch", "method": "GET", "target": "/_desktop/status", "body": "",
//    "type": "application/json",             (type: the request's Content-Type, if any)
//    "headers": {"Origin": "..."}}           (headers: more request fields, if any)
//   {"cmd": "navigate", "address": "https://example.org/"}
//   {"cmd": "close"}
// and writes events to stdout, one JSON object a line:
//   {"event": "ready"}                       the first page is ready
//   {"event": "fetched", "status": 200, "type": "...", "body": "...",
//    "headers": [["Content-Type", "..."], ...]}   every answer field, in order
//   {"event": "navigated", "cancelled": true}
//   {"event": "bad command", "line": "..."}
//   {"event": "closed"}                      the run has ended (the store closed)
// The end of stdin closes the window too.
//
// Only the twin reads these test variables; the program itself has none:
//   VELKORA_TWIN_VARIANT, _API, _FEED, _VERSION, _UPDATE_KEY
//       the five build settings, all read through the same checks as the
//       compiled ones when any of them is set
//   VELKORA_TWIN_TIME_SCALE   waits are this many times shorter (default 1)
//   VELKORA_TWIN_RUNTIME      "missing": the web runtime check says no
//   VELKORA_TWIN_PACKAGE_FAMILY   the packaged app's family name
//   VELKORA_TWIN_KEYCHAIN     a file that holds the keychain's entries across
//       runs, as the system's credential store would (durable); unset, the
//       keychain lasts as long as the process and says it is not durable
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "config/build.h"
#include "instance/data_dir.h"
#include "keychain/keychain.h"
#include "platform/window_headless.h"
#include "shell/run.h"
#include "shell/updates.h"
#include "support/file_keychain.h"

namespace {

using namespace velkora;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::mutex outMu;
void emit(const nlohmann::json& event) {
  std::scoped_lock lock(outMu);
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  (void)!::write(1, line.data(), line.size());
}

// Reads stdin a line at a time until it ends or `stop` is set, and carries
// each command out on the window.
void commands(platform::Headless& window, const std::atomic<bool>& stop) {
  std::string buffered;
  char chunk[4096];
  while (!stop) {
    pollfd p{.fd = 0, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) break;
    buffered.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buffered.find('\n')) != std::string::npos;) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      auto cmd = nlohmann::json::parse(line, nullptr, false);
      const std::string name = cmd.is_object() ? cmd.value("cmd", "") : "";
      if (name == "fetch") {
        http::Headers header;
        if (auto type = cmd.value("type", ""); !type.empty()) header.Set("Content-Type", type);
        if (auto more = cmd.find("headers"); more != cmd.end() && more->is_object()) {
          for (const auto& [k, v] : more->items()) {
            if (v.is_string()) header.Add(k, v.get<std::string>());
          }
        }
        auto r = window.Fetch(cmd.value("method", "GET"), cmd.value("target", "/"),
                              cmd.value("body", ""), header);
        nlohmann::json fields = nlohmann::json::array();
        for (const auto& [k, v] : r.Header) fields.push_back({k, v});
        emit({{"event", "fetched"},
              {"status", r.Status},
              {"type", r.Header.Get("Content-Type")},
              {"headers", std::move(fields)},
              {"body", r.Body}});
      } else if (name == "navigate") {
        auto r = window.Navigate(cmd.value("address", ""), true);
        emit({{"event", "navigated"}, {"cancelled", r && *r}});
      } else if (name == "close") {
        window.Close();
      } else {
        emit({{"event", "bad command"}, {"line", line}});
      }
    }
  }
  // A close before the window runs would be lost: wait for it (or for the
  // start to end without one).
  while (!stop && !window.Recorded().Running)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  window.Close();
}

}  // namespace

int main() {
  auto window = std::make_shared<platform::Headless>();
  double scale = 1;
  if (auto s = env("VELKORA_TWIN_TIME_SCALE"); !s.empty())
    scale = std::max(1.0, std::atof(s.c_str()));

  shell::Environment e;
  e.LoadBuild = [] {
    const char* names[] = {"VELKORA_TWIN_VARIANT", "VELKORA_TWIN_API", "VELKORA_TWIN_FEED",
                           "VELKORA_TWIN_VERSION", "VELKORA_TWIN_UPDATE_KEY"};
    bool any = false;
    for (const char* n : names) any = any || std::getenv(n);
    if (!any) return config::Load();
    return config::Parse(env(names[0]), env(names[1]), env(names[2]), env(names[3]), env(names[4]));
  };
  e.PackageFamily = [] { return env("VELKORA_TWIN_PACKAGE_FAMILY"); };
  e.DataFolder = [](std::string_view id, std::string_view family) {
    return instance::appDataDir(id, family);
  };
  e.RuntimeReady = [](std::string_view, logging::Logger&) {
    return env("VELKORA_TWIN_RUNTIME") != "missing";
  };
  e.OpenKeychain = [](std::string service) {
    // The keyring's folder, made when it is not there yet.
    const std::string folder = env("VELKORA_TWIN_KEYCHAIN");
    std::error_code made;
    if (!folder.empty()) std::filesystem::create_directories(folder, made);
    return keychain::Keychain::Open(
        std::move(service),
        folder.empty() ? nullptr : std::make_shared<testsupport::FileBackend>(folder));
  };
  e.PrefersDark = [] { return false; };
  e.Toolkit = window;
  e.Wait = [scale](const Context& ctx, std::chrono::milliseconds d) {
    return shell::waitFor(ctx,
                          std::chrono::milliseconds(static_cast<long long>(d.count() / scale)));
  };
  e.MakeUpdates = [](const shell::UpdateSettings& s) {
    return shell::UpdatesOf(shell::NewManager(s));
  };

  std::atomic<bool> stop{false};
  std::thread reader([&] { commands(*window, stop); });
  std::thread readiness([&] {
    while (!stop) {
      if (window->Recorded().PageReadies >= 1) {
        emit({{"event", "ready"}});
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  auto done = shell::run(std::move(e));
  emit({{"event", "closed"}});
  stop = true;
  reader.join();
  readiness.join();
  if (!done) {
    std::fprintf(stderr, "velkora: %s\n", done.error().Text().c_str());
    return 1;
  }
  return 0;
}
