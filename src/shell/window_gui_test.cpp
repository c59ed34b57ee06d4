// The real window: GTK with WebKitGTK on a display of its own (xvfb-run), the
// pages answered in-process by a recording fake handler.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include "http/handler.h"
#include "instance/hand_over.h"
#include "platform/testing.h"
#include "platform/window.h"
#include "platform/window_gtk.h"
#include "shell/recording_guard.h"
#include "shell/webview.h"

extern char** environ;

namespace velkora::shell {
namespace {

using namespace std::chrono_literals;

// Records every request and answers from its routes.
class FakeApp final : public http::Handler {
 public:
  struct Seen {
    std::string method, target, path, rawQuery, host, body;
    http::Headers header;
  };
  using Route = std::function<void(http::ResponseWriter&, http::Request&)>;

  void Page(std::string path, std::string type, std::string body) {
    Handle(std::move(path), [type, body](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", type);
      w.Header().Set("Content-Length", std::to_string(body.size()));
      (void)w.Write(body);
    });
  }
  void Handle(std::string path, Route route) {
    std::scoped_lock lock(mu_);
    routes_[std::move(path)] = std::move(route);
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto body = r.ReadBody(8 << 20);
    Route route;
    {
      std::scoped_lock lock(mu_);
      seen_.push_back(
          {r.method, r.target, r.path, r.raw_query, r.host, body ? *body : "<unread>", r.header});
      if (auto it = routes_.find(r.path); it != routes_.end()) route = it->second;
    }
    cv_.notify_all();
    if (route) {
      route(w, r);
      return;
    }
    w.Header().Set("Content-Type", "application/problem+json");
    w.WriteHeader(404);
    (void)w.Write(R"({"title":"Not found.","status":404})");
  }

  std::vector<Seen> All() {
    std::scoped_lock lock(mu_);
    return seen_;
  }
  // The requests for `path`, waiting (up to a minute) until there are `n`.
  std::vector<Seen> WaitFor(std::string_view path, size_t n = 1) {
    std::unique_lock lock(mu_);
    std::vector<Seen> got;
    cv_.wait_for(lock, 60s, [&] {
      got.clear();
      for (const auto& s : seen_) {
        if (s.path == path) got.push_back(s);
      }
      return got.size() >= n;
    });
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
};

// A latch tests wait on (up to a minute).
class Count {
 public:
  void Add() {
    {
      std::scoped_lock lock(mu_);
      n_++;
    }
    cv_.notify_all();
  }
  bool WaitAtLeast(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return n_ >= n; });
  }
  int Now() {
    std::scoped_lock lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title></head>
<body>
<p id="status">waiting</p><p id="done"></p>
<a id="out" href="OUTSIDE/clicked" style="display:block;position:absolute;left:0;top:100px;width:300px;height:60px;background:#ccc">outside</a>
<script src="/app.js"></script>
</body></html>)";

const char* kAppJs = R"(
(async () => {
  const s = await (await fetch('/_desktop/status')).json();
  document.getElementById('status').textContent = s.variant;
  await fetch('/_desktop/ready', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                  body: JSON.stringify({ready: true})});
  document.getElementById('done').textContent = 'yes';
})();
)";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A web server playing an outside site on 127.0.0.1; counts what reaches it.
class Outside {
 public:
  Outside() {
    server_.Get(".*", [this](const httplib::Request& r, httplib::Response& w) {
      std::scoped_lock lock(mu_);
      hits_.push_back(r.path);
      w.set_content("outside", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  ~Outside() { server_.stop(); }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Hits() {
    std::scoped_lock lock(mu_);
    return hits_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> hits_;
  std::jthread thread_;
};

std::atomic<int> windows{0};

struct Window {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  platform::Options options;
  Count readies;
  std::string title =
      "velkora gui test " + std::to_string(::getpid()) + "-" + std::to_string(windows.fetch_add(1));

  Window() {
    options.Title = title;
    options.Width = 800;
    options.Height = 600;
    options.MinWidth = 360;
    options.MinHeight = 520;
    options.Background = {250, 250, 247, 255};
    options.DefaultContextMenu = true;
    options.AssetHandler = app;
    app->Page("/", "text/html; charset=utf-8", kIndex);
    app->Page("/app.js", "text/javascript", kAppJs);
    app->Page("/_desktop/status", "application/json", R"({"variant":"quenlo","version":"1.0.0"})");
    app->Handle("/_desktop/ready",
                [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  }

  // Runs the window on this (the main) thread; `drive` runs on the
  // window-started thread once the first page is ready, and the window closes
  // when it returns.
  Result<void> Run(std::function<void(const Context&)> drive) {
    options.OnDomReady = [this, prior = options.OnDomReady](const Context& c) {
      if (prior) prior(c);
      readies.Add();
    };
    options.OnStartup = [this, drive](const Context& c) {
      EXPECT_TRUE(readies.WaitAtLeast(1)) << "the first page never finished loading";
      drive(c);
      platform::WindowOf(c).value()->Quit();
    };
    return platform::Run(options);
  }
};

// The page's answer to `body` (an async function's body) as JSON text.
std::string js(const Context& c, std::string_view body) {
  auto got = platform::gtk::CallAsyncJavaScript(c, body);
  EXPECT_TRUE(got) << (got ? "" : got.error().Text()) << "\n" << body;
  return got ? *got : std::string();
}

// Waits in the page until `condition` holds there.
void waitInPage(const Context& c, std::string_view condition) {
  js(c, "for (let i = 0; i < 3000 && !(" + std::string(condition) +
            "); i++) await new Promise(r => setTimeout(r, 20)); return true;");
}

nlohmann::json parse(const std::string& text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << text;
  return v;
}

TEST(Window, ThePagesRequestsArriveAsSentAndItsDomShowsTheStatus) {
  Window w;
  ASSERT_TRUE(w.Run([&](const Context& c) {
    waitInPage(c, "document.getElementById('done').textContent === 'yes'");
    EXPECT_EQ(js(c, "return document.getElementById('status').textContent;"), "\"quenlo\"");
    EXPECT_EQ(js(c, "return location.href;"), "\"velkora://app/\"");
  }));
  auto all = w.app->All();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].target, "/");
  EXPECT_EQ(all[0].host, "app");
  EXPECT_EQ(all[1].target, "/app.js");
  EXPECT_EQ(all[2].method, "GET");
  EXPECT_EQ(all[2].target, "/_desktop/status");
  EXPECT_EQ(all[3].method, "POST");
  EXPECT_EQ(all[3].target, "/_desktop/ready");
  EXPECT_EQ(all[3].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(all[3].body, R"({"ready":true})");
  for (const auto& s : all) EXPECT_FALSE(s.header.Has("Origin")) << s.target;
}

}  // namespace
}  // namespace velkora::shell
