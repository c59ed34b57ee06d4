// What the shell's tests share: a started window that records what the shell
// asks of it, a handler that only stands for a tree, and the headless window
// driven by a test while it is open.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/handler.h"
#include "platform/window.h"
#include "platform/window_headless.h"

namespace velkora::shell::testing {

// A started window that records what the shell asks of it.
class FakeWindow final : public platform::Window {
 public:
  void Quit() override { quits++; }
  void Reload() override { reloads++; }
  void Show() override { shows++; }
  void Unminimise() override { unminimises++; }
  Result<void> OpenInBrowser(std::string_view a) override {
    std::scoped_lock lock(mu);
    opened.emplace_back(a);
    return Ok();
  }
  Result<std::string> StartAddress() const override { return std::string(platform::kStartAddress); }
  bool RunOnUIThread(std::function<void()>) override { return false; }
  Result<platform::WebView*> View() override { return Fail(platform::ErrNoView); }

  std::atomic<int> quits{0}, reloads{0}, shows{0}, unminimises{0};
  std::mutex mu;
  std::vector<std::string> opened;
};

// A handler that stands for a web-client tree.
class Tagged final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter&, http::Request&) override {}
};

// The headless window: once its first page is ready, `drive` runs on a
// thread of its own while the window is open, then the person closes it.
// `options`, when set, may change the options before the window opens.
class Driven final : public platform::Toolkit {
 public:
  using Drive = std::function<void(platform::Headless&)>;
  explicit Driven(std::shared_ptr<platform::Headless> w, Drive drive = {})
      : w_(std::move(w)), drive_(std::move(drive)) {}
  std::function<void(platform::Options&)> options;

  Result<void> Run(platform::Options o) override {
    if (options) options(o);
    std::jthread closer([w = w_, drive = drive_] {
      w->WaitFor(
          [](const platform::Headless::Record& r) { return r.PageReadies >= 1 && r.Starts >= 1; });
      if (drive) drive(*w);
      w->Close();
    });
    return w_->Run(std::move(o));
  }

 private:
  std::shared_ptr<platform::Headless> w_;
  Drive drive_;
};

}  // namespace velkora::shell::testing
