// The real window: GTK with WebKitGTK on a display of its own (xvfb-run), the
// pages answered in-process by a recording fake handler.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include "http/handler.h"
#include "instance/hand_over.h"
#include "platform/testing.h"
#include "platform/window.h"
#include "platform/window_gtk.h"
#include "shell/recording_guard.h"
#include "shell/webview.h"
#include "webapp/builtin.h"
#include "webapp/handler.h"

// Declared here for runProgram, which hands this process's environment to its children so that
// they find the same display.
extern char** environ;

namespace velkora::shell {
namespace {

using namespace std::chrono_literals;

// Records every request and answers from its routes.
class FakeApp final : public http::Handler {
 public:
  // `target` is the address as sent and `path` its decoded path: "/p%20q/r?x=1" has the path "/p
  // q/r" and the raw query "x=1".
  struct Seen {
    std::string method, target, path, rawQuery, host, body;
    http::Headers header;
  };
  using Route = std::function<void(http::ResponseWriter&, http::Request&)>;

  // The built-in client answers the paths that have no route, so a test starts on a real page and
  // adds only what it needs. If it cannot be loaded, the test is marked failed and such paths get
  // a 404.
  FakeApp() {
    auto tree = webapp::BuiltIn();
    EXPECT_TRUE(tree) << "the built-in web client is missing";
    if (tree) standIn_ = webapp::Handler(*tree);
  }

  // The type and body are copied into the route, which runs later, after the caller's own strings
  // may be gone.
  void Page(std::string path, std::string type, std::string body) {
    Handle(std::move(path), [type, body](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", type);
      w.Header().Set("Content-Length", std::to_string(body.size()));
      (void)w.Write(body);
    });
  }
  // Routes are found by the decoded path, without the query. A second route for the same path
  // replaces the first.
  void Handle(std::string path, Route route) {
    std::scoped_lock lock(mu_);
    routes_[std::move(path)] = std::move(route);
  }

  // Records the request before answering it, so a request is seen even when its route blocks or
  // writes nothing. The body is used up here; a route that needs it must look at the record.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Reads at most 8 MiB (8 << 20). A body that cannot be read is recorded as "<unread>", which
    // no test expects.
    auto body = r.ReadBody(8 << 20);
    Route route;
    {
      std::scoped_lock lock(mu_);
      seen_.push_back(
          {r.method, r.target, r.path, r.raw_query, r.host, body ? *body : "<unread>", r.header});
      // The route is copied out and called after the lock is released. Held during the call, the
      // lock would let one request run at a time, and the routes that wait for other requests
      // would never see them.
      if (auto it = routes_.find(r.path); it != routes_.end()) route = it->second;
    }
    // Waiters wake before the answer is written, so WaitFor tells that a request came in, not that
    // it was answered.
    cv_.notify_all();
    if (route) {
      route(w, r);
      return;
    }
    // The shell's own "/_desktop/" paths and "/missing" are kept from the built-in client, so
    // without a route they reach the 404 below.
    if (standIn_ && r.path.rfind("/_desktop/", 0) != 0 && r.path != "/missing") {
      standIn_->ServeHTTP(w, r);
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
    // The list is built anew at each wake. After a timeout it holds the fewer requests that did
    // come, so callers must check its size.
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
  std::shared_ptr<http::Handler> standIn_;  // the built-in web client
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
  // Answers false when the minute passes first. The count only grows, so a wait for a number
  // already reached returns at once.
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

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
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
    // Bound before the thread starts, so Address() has its port as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  // stop() makes the listening call return. `thread_` is the last member and so the first
  // destroyed, which joins it while the server and the list still exist.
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

// Numbers the windows of this process; with the process id it makes each title unique, so a search
// by name finds the right window on the display.
std::atomic<int> windows{0};

// The options and the fake app for one real window. Tests change `options` and add routes before
// calling Run, which must be on the main thread and returns when the window has closed.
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
    // The answers the built-in page needs on start: a fixed status whose variant and version the
    // first test looks for in the page, and a 204 for its ready message.
    app->Page(
        "/_desktop/status", "application/json",
        R"({"variant":"quenlo","version":"1.0.0","online":true,"durable":true,"update":null})");
    app->Handle("/_desktop/ready",
                [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  }

  // Runs the window on this (the main) thread; `drive` runs on the
  // window-started thread once the first page is ready, and the window closes
  // when it returns.
  Result<void> Run(std::function<void(const Context&)> drive) {
    // A page-ready callback that the test set itself is kept and runs before the count goes up, so
    // whoever waits on `readies` finds its work done.
    options.OnDomReady = [this, prior = options.OnDomReady](const Context& c) {
      if (prior) prior(c);
      readies.Add();
    };
    options.OnStartup = [this, drive](const Context& c) {
      // This thread is not the UI thread, so waiting here does not hold up the page that is being
      // waited for.
      EXPECT_TRUE(readies.WaitAtLeast(1)) << "the first page never finished loading";
      drive(c);
      // Without this Quit, Run would not return. A failed ASSERT inside `drive` returns only from
      // `drive`, so the window is closed then too.
      platform::WindowOf(c).value()->Quit();
    };
    return platform::Run(options);
  }
};

// The page's answer to `body` (an async function's body) as JSON text.
std::string js(const Context& c, std::string_view body) {
  // The answer is JSON, so a string comes back with its quotes and is compared as "\"quenlo\"". A
  // failed call marks the test failed and gives the empty text.
  auto got = platform::gtk::CallAsyncJavaScript(c, body);
  EXPECT_TRUE(got) << (got ? "" : got.error().Text()) << "\n" << body;
  return got ? *got : std::string();
}

// Waits in the page until `condition` holds there.
void waitInPage(const Context& c, std::string_view condition) {
  // Looks 3000 times with 20 ms between, about a minute. It returns true even when the condition
  // never held, so the checks that follow must catch that. The condition is pasted into the script
  // as it stands.
  js(c, "for (let i = 0; i < 3000 && !(" + std::string(condition) +
            "); i++) await new Promise(r => setTimeout(r, 20)); return true;");
}

// Bad JSON does not throw: the test is marked failed with the text shown, and the discarded value
// is returned.
nlohmann::json parse(const std::string& text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << text;
  return v;
}

TEST(Window, TheStandInsRequestsArriveAsSentAndItsDomShowsTheStatus) {
  Window w;
  ASSERT_TRUE(w.Run([&](const Context& c) {
    // The page asks for its status and says it is ready at once; either answer may come first.
    waitInPage(c,
               "document.getElementById('ready-status').textContent === '204' &&"
               " document.getElementById('status-version').textContent !== '\u2026'");
    EXPECT_EQ(js(c, "return document.getElementById('status-variant').textContent;"), "\"quenlo\"");
    EXPECT_EQ(js(c, "return document.getElementById('status-version').textContent;"), "\"1.0.0\"");
    EXPECT_EQ(js(c, "return document.getElementById('ready-status').textContent;"), "\"204\"");
    EXPECT_EQ(js(c, "return location.href;"), "\"velkora://app/\"");
  }));
  auto all = w.app->All();
  ASSERT_FALSE(all.empty());
  // The page itself must be the first thing asked for, with the bare path as its target and the
  // scheme's host "app".
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].target, "/");
  EXPECT_EQ(all[0].host, "app");
  // The pointer leads into `all`, so the list must not change while a result is in use.
  auto find = [&](std::string_view method, std::string_view target) -> const FakeApp::Seen* {
    for (const auto& s : all) {
      if (s.method == method && s.target == target) return &s;
    }
    return nullptr;
  };
  EXPECT_TRUE(find("GET", "/assets/app.js")) << "the page's script was never asked for";
  const auto* status = find("GET", "/_desktop/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->header.Get("Content-Type"), "application/json");
  const auto* ready = find("POST", "/_desktop/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(ready->body, "");
  for (const auto& s : all) EXPECT_FALSE(s.header.Has("Origin")) << s.method << " " << s.target;
}

TEST(Window, APostCarriesItsJsonTypeAndBodyWithNoOrigin) {
  Window w;
  w.app->Handle("/_desktop/open",
                [](http::ResponseWriter& rw, http::Request&) { rw.WriteHeader(204); });
  ASSERT_TRUE(w.Run([&](const Context& c) {
    // The script waits for the status, so the request has been recorded and answered by the time
    // js returns.
    EXPECT_EQ(js(c, R"(
      const r = await fetch('/_desktop/open', {method: 'POST',
          headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({url: 'https://example.org/a'})});
      return r.status;)"),
              "204");
  }));
  auto open = w.app->WaitFor("/_desktop/open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].method, "POST");
  EXPECT_EQ(open[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(open[0].body, R"({"url":"https://example.org/a"})");
  EXPECT_FALSE(open[0].header.Has("Origin"));
}

// Byte i is (i * 7) % 251, so byte 36 is 252 % 251 = 1. The bytes repeat only after 251, which
// fits no power-of-two block size, so a block lost or moved in transit shows. The upload script
// below builds the same bytes in the page.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7) % 251);
  return s;
}

// Answers "bytes=a-b" of `whole` as a 206, else the whole as a 200.
void ranged(http::ResponseWriter& w, http::Request& r, const std::string& whole,
            std::string_view type) {
  w.Header().Set("Content-Type", type);
  w.Header().Set("Accept-Ranges", "bytes");
  std::string range = r.header.Get("Range");
  // `to` is the last byte's index, not one past it, so `whole` must not be empty.
  size_t from = 0, to = whole.size() - 1;
  if (range.rfind("bytes=", 0) == 0) {
    std::string byteRange = range.substr(6);
    size_t dash = byteRange.find('-');
    // "bytes=10-19" gives 10 and 19. An open range such as "bytes=10-" has nothing after the dash
    // and keeps the last byte as its end; an end beyond the last byte is brought back to it.
    from = std::stoul(byteRange.substr(0, dash));
    if (dash + 1 < byteRange.size())
      to = std::min(to, size_t(std::stoul(byteRange.substr(dash + 1))));
    // Both ends count: 10-19 of a hundred bytes is "bytes 10-19/100" with a length of 19 - 10 + 1
    // = 10.
    w.Header().Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                        "/" + std::to_string(whole.size()));
    w.Header().Set("Content-Length", std::to_string(to - from + 1));
    w.WriteHeader(206);
  } else {
    w.Header().Set("Content-Length", std::to_string(whole.size()));
    w.WriteHeader(200);
  }
  (void)w.Write(std::string_view(whole).substr(from, to - from + 1));
}

TEST(Window, ThePagesFetchesAreAnsweredAsTheHandlerWroteThem) {
  Window w;
  const std::string big = pattern(1 << 20);
  const std::string hundred = pattern(100);
  // Counts the chunks that the page says it has read.
  Count acks;
  w.app->Handle("/echo", [](http::ResponseWriter& rw, http::Request& r) {
    rw.Header().Set("Content-Type", "application/octet-stream");
    // The body was read by the recorder; answer its length and the bytes as seen.
    (void)r;
    rw.WriteHeader(200);
  });
  // Registered under the decoded path, though the page asks for "/p%20q/r".
  w.app->Handle("/p q/r", [](http::ResponseWriter& rw, http::Request&) { (void)rw.Write("ok"); });
  w.app->Handle("/range", [&](http::ResponseWriter& rw, http::Request& r) {
    ranged(rw, r, hundred, "application/octet-stream");
  });
  w.app->Handle("/page", [](http::ResponseWriter& rw, http::Request&) {
    rw.Header().Set("Content-Type", "text/plain");
    rw.Header().Set("X-Kind", "page");
    (void)rw.Write("a body HEAD must not carry");
  });
  // Sets no header, status or body, to show what the page gets from a handler that does nothing.
  w.app->Handle("/silent", [](http::ResponseWriter&, http::Request&) {});
  w.app->Handle("/ack", [&](http::ResponseWriter& rw, http::Request&) {
    acks.Add();
    rw.WriteHeader(204);
  });
  std::atomic<bool> late{false};
  w.app->Handle("/chunks", [&](http::ResponseWriter& rw, http::Request&) {
    rw.Header().Set("Content-Type", "text/plain");
    int n = 0;
    for (const char* chunk : {"one", "two", "three"}) {
      // "one" goes out at once, "two" waits for the first ack and "three" for the second. If the
      // window held chunks back, the page could not ack, the wait would run out after a minute and
      // `late` would be set.
      if (n > 0 && !acks.WaitAtLeast(n)) late = true;
      (void)rw.Write(chunk);
      rw.Flush();
      n++;
    }
  });
  ASSERT_TRUE(w.Run([&](const Context& c) {
    // 1 MiB up, byte for byte.
    EXPECT_EQ(js(c, R"(
      const b = new Uint8Array(1 << 20);
      for (let i = 0; i < b.length; i++) b[i] = (i * 7) % 251;
      const r = await fetch('/echo', {method: 'POST', body: b});
      return r.status;)"),
              "200");
    auto echo = w.app->WaitFor("/echo");
    ASSERT_EQ(echo.size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of bytes.
    EXPECT_TRUE(echo[0].body == big) << "the body arrived with " << echo[0].body.size() << " bytes";

    // The path decoded, the query as sent.
    EXPECT_EQ(js(c, "return await (await fetch('/p%20q/r?x=1&y=%C3%A9')).text();"), "\"ok\"");
    auto pq = w.app->WaitFor("/p q/r");
    ASSERT_EQ(pq.size(), 1u);
    EXPECT_EQ(pq[0].rawQuery, "x=1&y=%C3%A9");
    EXPECT_EQ(pq[0].target, "/p%20q/r?x=1&y=%C3%A9");

    // A 206 slice with its Content-Range.
    auto slice = parse(js(c, R"(
      const r = await fetch('/range', {headers: {Range: 'bytes=10-19'}});
      const b = new Uint8Array(await r.arrayBuffer());
      return {status: r.status, range: r.headers.get('Content-Range'), bytes: Array.from(b)};)"));
    EXPECT_EQ(slice["status"], 206);
    EXPECT_EQ(slice["range"], "bytes 10-19/100");
    std::vector<int> want;
    // The cast matters where char is signed: byte 19 is 133, which would otherwise become -123 and
    // differ from the page's number.
    for (int i = 10; i < 20; i++) want.push_back(static_cast<unsigned char>(hundred[i]));
    EXPECT_EQ(slice["bytes"].get<std::vector<int>>(), want);

    // A problem 404 comes through with its type and body.
    auto missing = parse(js(c, R"(
      const r = await fetch('/missing');
      return {status: r.status, type: r.headers.get('Content-Type'), body: await r.json()};)"));
    EXPECT_EQ(missing["status"], 404);
    EXPECT_EQ(missing["type"], "application/problem+json");
    EXPECT_EQ(missing["body"]["title"], "Not found.");

    // HEAD: the headers, no body.
    auto head = parse(js(c, R"(
      const r = await fetch('/page', {method: 'HEAD'});
      return {status: r.status, kind: r.headers.get('X-Kind'), body: await r.text()};)"));
    EXPECT_EQ(head["status"], 200);
    EXPECT_EQ(head["kind"], "page");
    EXPECT_EQ(head["body"], "");
    // The request must reach the handler as a HEAD, not be turned into a GET whose body is then
    // thrown away.
    auto heads = w.app->WaitFor("/page");
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].method, "HEAD");

    // Three flushed chunks, each read before the next is written.
    EXPECT_EQ(js(c, R"(
      const r = await fetch('/chunks');
      const reader = r.body.getReader();
      const dec = new TextDecoder();
      const parts = [];
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        parts.push(dec.decode(value));
        await fetch('/ack', {method: 'POST'});
      }
      return parts.join('|');)"),
              "\"one|two|three\"");
    EXPECT_FALSE(late.load()) << "a chunk was held back until the handler gave up waiting";

    // A handler that writes nothing answers 200 with no body.
    auto silent = parse(js(c, R"(
      const r = await fetch('/silent');
      return {status: r.status, body: await r.text()};)"));
    EXPECT_EQ(silent["status"], 200);
    EXPECT_EQ(silent["body"], "");
  }));
}

TEST(Window, AVideoAsksForRangesAndGetsThem) {
  Window w;
  // These bytes are no playable video. The test looks only at how the first request for the file
  // was made.
  const std::string clip = pattern(64 * 1024);
  w.app->Handle("/clip.mp4", [&](http::ResponseWriter& rw, http::Request& r) {
    ranged(rw, r, clip, "video/mp4");
  });
  ASSERT_TRUE(w.Run([&](const Context& c) {
    js(c, R"(
      const v = document.createElement('video');
      v.src = '/clip.mp4';
      v.preload = 'auto';
      document.body.appendChild(v);
      v.load();
      return true;)");
    auto got = w.app->WaitFor("/clip.mp4");
    ASSERT_FALSE(got.empty()) << "the video never asked for its file";
    EXPECT_TRUE(got[0].header.Has("Range")) << "the video's request carried no Range";
  }));
}

TEST(Window, TwentyAnswersAreUnderWayAtOnce) {
  Window w;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  // Each handler waits until twenty are inside together. If fewer could run at once, the count
  // would not reach 20, and those waiting would give up after a minute and answer "shut".
  w.app->Handle("/barrier", [&](http::ResponseWriter& rw, http::Request&) {
    std::unique_lock lock(mu);
    inside++;
    cv.notify_all();
    // Opens only once all twenty handlers are inside together.
    bool open = cv.wait_for(lock, 60s, [&] { return inside >= 20; });
    // Released before writing, so the woken handlers do not queue for the lock while an answer
    // goes out.
    lock.unlock();
    (void)rw.Write(open ? "open" : "shut");
  });
  ASSERT_TRUE(w.Run([&](const Context& c) {
    // The number in the query gives each fetch an address of its own, while the path still leads
    // all twenty to the one route.
    EXPECT_EQ(js(c, R"(
      const all = [];
      for (let i = 0; i < 20; i++) all.push(fetch('/barrier?n=' + i).then(r => r.text()));
      return (await Promise.all(all)).every(t => t === 'open');)"),
              "true");
  }));
}

TEST(Window, LeavingThePageMidAnswerEndsTheHandlersContext) {
  Window w;
  std::promise<std::string> ended;
  w.app->Page("/other", "text/html", "<!doctype html><p id=other>other</p>");
  w.app->Handle("/endless", [&](http::ResponseWriter& rw, http::Request& r) {
    rw.Header().Set("Content-Type", "text/plain");
    std::string why = "never";
    // At most 6000 rounds of 10 ms, about a minute, so the handler ends even if leaving the page
    // is not noticed.
    for (int i = 0; i < 6000; i++) {
      if (auto wrote = rw.Write("tick\n"); !wrote) {
        why = "write failed";
        break;
      }
      rw.Flush();
      if (!r.ctx.Sleep(10ms)) {
        why = "context ended";
        break;
      }
    }
    // Leaving the page may show first as a failed write, so the context is asked once more here.
    // The promise can be set only once, so the page must ask for this path a single time.
    ended.set_value(r.ctx.Done() ? "context ended" : why);
  });
  ASSERT_TRUE(w.Run([&](const Context& c) {
    // Reading one chunk first makes sure the handler is under way. The move to the other page is
    // put off with setTimeout so that the script can return its answer before its page goes.
    js(c, R"(
      const r = await fetch('/endless');
      await r.body.getReader().read();
      setTimeout(() => { location.href = '/other'; }, 0);
      return true;)");
    auto got = ended.get_future();
    ASSERT_EQ(got.wait_for(60s), std::future_status::ready) << "the handler never stopped";
    EXPECT_EQ(got.get(), "context ended");
  }));
}

// Runs a program with `args` (no shell) and answers its exit status and output.
std::pair<int, std::string> runProgram(std::vector<std::string> args) {
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the pipe's write end; its error output still goes where
  // the test's own goes.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  // The pointers lead into `args`, which is this function's own copy and outlives the spawn. The
  // list must end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Reading ends when no write end is left open, which is why the parent closed its own above. The
  // output is read before the wait, because a child with more to say than the pipe holds would
  // otherwise never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  // Nothing was started, so there is no child to wait for.
  if (rc != 0) return {-1, text};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and answers -1, like one that could not start.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Waits (up to a minute) until the guard was asked about `address`.
std::optional<testing::RecordingGuard::Call> askedAbout(testing::RecordingGuard& guard,
                                                        std::string_view address) {
  // Answers the first question about exactly this address, so a test that uses it twice needs two
  // different addresses. It polls 3000 times with 20 ms between.
  for (int i = 0; i < 3000; i++) {
    for (const auto& call : guard.Calls()) {
      if (call.address == address) return call;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The centre of the stand-in's element `id` in the window, scrolled into view.
std::pair<int, int> centreOf(const Context& c, std::string_view id) {
  auto at = parse(
      js(c, "const e = document.getElementById('" + std::string(id) +
                "'); e.scrollIntoView({block: 'center'});"
                " const r = e.getBoundingClientRect();"
                " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];"));
  // An answer that is not a pair gives -1, -1, which the caller must check before it clicks.
  if (!at.is_array() || at.size() != 2) return {-1, -1};
  return {at[0].get<int>(), at[1].get<int>()};
}

TEST(Window, TheGuardKeepsTheStandInOnTheAppsOwnPages) {
  Window w;
  Outside outside;
  w.app->Page(
      "/framed", "text/html",
      "<!doctype html><body><iframe src='" + outside.Address() + "/frame'></iframe></body>");
  GuardSlot slot;
  auto guard = std::make_shared<testing::RecordingGuard>();
  ASSERT_TRUE(w.Run([&](const Context& c) {
    // The first page is already loaded at this point, so its own navigation is not among the
    // guard's questions.
    ASSERT_TRUE(keepOnOwnPages(c, guard, slot));
    EXPECT_EQ(guard->OwnOrigin(), "velkora://app");

    // A real click on the outside link: the person's navigation, cancelled.
    auto [found, id] = runProgram({"xdotool", "search", "--sync", "--name", w.title});
    ASSERT_EQ(found, 0) << "xdotool found no window named " << w.title;
    // xdotool prints one window id to a line, and the first is taken.
    std::string wid = id.substr(0, id.find('\n'));
    auto [x, y] = centreOf(c, "link-outside");
    ASSERT_GE(x, 0);
    // The click comes from the display, as a mouse would send it, so WebKit counts it as the
    // person's.
    auto [clicked, ignored] = runProgram({"xdotool", "mousemove", "--window", wid,
                                          std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_EQ(clicked, 0);
    auto click = askedAbout(*guard, "https://example.org/outside");
    ASSERT_TRUE(click) << "the click never reached the guard";
    EXPECT_FALSE(click->newWindow);
    EXPECT_TRUE(click->user);
    EXPECT_FALSE(click->allowed);

    // New windows, even for the app's own pages, are asked about and never open.
    js(c, "document.getElementById('link-blank').click(); return true;");
    auto blank = askedAbout(*guard, "velkora://app/quenlo/new-window");
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->newWindow);
    js(c, "document.getElementById('button-window-open').click(); return true;");
    auto opened = askedAbout(*guard, "https://example.org/new-window");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->newWindow);
    // One toplevel is the app's own window, so neither the blank link nor window.open made a
    // second.
    EXPECT_EQ(platform::gtk::ToplevelCount(c).value_or(-1), 1);

    // A frame of the app's page that would show another site.
    js(c, "location.href = '/framed'; return true;");
    auto frame = askedAbout(*guard, outside.Address() + "/frame");
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->user);
    EXPECT_FALSE(frame->allowed);

    // The stand-in sends itself outside by its own script: not the person's.
    // (Scripts the test runs count as the person's in WebKit, so the page does it.)
    js(c, "location.href = '/?go=outside'; return true;");
    auto script = askedAbout(*guard, "https://example.org/by-script");
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->newWindow);
    EXPECT_FALSE(script->user);
    EXPECT_FALSE(script->allowed);

    // The page is still the one that tried to send itself outside, so the cancelled navigation
    // left it in place.
    EXPECT_EQ(js(c, "return location.href;"), "\"velkora://app/?go=outside\"");
    // The frame pointed at this server, so a single hit would mean that the cancel came too late.
    // The message is built only when the check fails, and then there is a first hit to show.
    EXPECT_TRUE(outside.Hits().empty()) << "an outside page was loaded: " << outside.Hits()[0];
  }));
}

TEST(Window, QuitReloadShowAndAHandedOverLaunchWorkFromOtherThreads) {
  Window w;
  platform::testing::TempDir profile;
  // The process id keeps this test's single-instance name apart from that of another run on the
  // same machine.
  std::string id = "velkora-gui-test-" + std::to_string(::getpid());
  std::promise<instance::Launch> launched;
  w.options.SingleInstance.UniqueID = id;
  w.options.SingleInstance.OnSecondLaunch = [&](const instance::Launch& l) {
    launched.set_value(l);
  };
  w.options.Windows.WebviewUserDataPath = profile.Path() + "/webview";
  // Holds the window past the end of Run, for the refused call checked at the end.
  std::shared_ptr<platform::Window> kept;
  std::atomic<bool> quitReturned{false};
  ASSERT_TRUE(w.Run([&](const Context& c) {
    kept = platform::WindowOf(c).value();
    kept->Reload();
    EXPECT_TRUE(w.readies.WaitAtLeast(2)) << "the reload never finished";
    // The first load and the reload each ask for the page again.
    EXPECT_EQ(w.app->WaitFor("/", 2).size(), 2u);

    // Plays the second launch without starting a second process: the message goes into the folder
    // that the running window watches for this id.
    auto dir = instance::handOverDir(id);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(instance::sendLaunch(*dir, {{"--again"}, "/from/here"}));
    auto got = launched.get_future();
    ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(got.get().WorkingDir, "/from/here");
    kept->Unminimise();
    kept->Show();
    EXPECT_EQ(js(c, "return document.visibilityState;"), "\"visible\"");

    // Quit from a thread of its own; Run returns on the main thread.
    std::jthread([&] { kept->Quit(); }).join();
    quitReturned = true;
  }));
  EXPECT_TRUE(quitReturned.load());
  // Once Run has returned, a call must be refused, not taken and forgotten.
  EXPECT_FALSE(kept->RunOnUIThread([] { ADD_FAILURE() << "a call ran after the loop ended"; }));
  struct stat st {};
  ASSERT_EQ(::stat((profile.Path() + "/webview").c_str(), &st), 0);
  // The view's profile folder may be opened by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A call handed to the UI thread runs there, after whatever call is running
// now: one posted from the UI thread waits until its poster has returned, and
// one posted from another thread after the loop has ended (while the window
// winds down and still takes calls) runs on the UI thread too.
TEST(Window, CallsRunOnTheUIThreadAfterTheCallThatPostedThem) {
  Window w;
  // Run is called on this thread, so this is the UI thread's id.
  const std::thread::id ui = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::string> order;
  // Locked because `order` may be written from whichever thread runs the calls, which is what the
  // test has to find out.
  auto note = [&](std::string what) {
    std::scoped_lock lock(mu);
    order.push_back(std::move(what));
  };
  std::vector<std::thread::id> ranOn;
  ASSERT_TRUE(w.Run([&](const Context& c) {
    auto win = platform::WindowOf(c).value();
    auto inner = std::make_shared<std::promise<void>>();
    // If a call posted from the UI thread ran at once, the order would be "outer begins", "inner",
    // "outer ends".
    ASSERT_TRUE(win->RunOnUIThread([&, inner] {
      note("outer begins");
      EXPECT_TRUE(win->RunOnUIThread([&, inner] {
        note("inner");
        inner->set_value();
      }));
      note("outer ends");
    }));
    // The inner call is the last to run, so waiting for it waits for both.
    ASSERT_EQ(inner->get_future().wait_for(60s), std::future_status::ready);

    win->Quit();
    // Once the loop has ended, the app's scheme answers every request with an error.
    std::string state;
    // Asks the page until a fetch fails, which tells that the loop has ended. The window cannot
    // finish winding down meanwhile, because it waits for this callback.
    for (int i = 0; i < 3000 && state != "\"closing\""; i++) {
      state = js(c, R"(
        try { await fetch('/_desktop/status'); return 'open'; } catch (e) { return 'closing'; })");
    }
    ASSERT_EQ(state, "\"closing\"") << "the loop never ended";
    // Each call is waited for before the next is posted. Twenty tries give a call that strays to
    // another thread more chances to show.
    for (int i = 0; i < 20; i++) {
      auto ran = std::make_shared<std::promise<std::thread::id>>();
      ASSERT_TRUE(win->RunOnUIThread([ran] { ran->set_value(std::this_thread::get_id()); }));
      auto got = ran->get_future();
      ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
      ranOn.push_back(got.get());
    }
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
  ASSERT_EQ(ranOn.size(), 20u);
  for (const auto& id : ranOn) EXPECT_EQ(id, ui) << "a call ran off the UI thread";
}

TEST(Window, DownloadsLandUnderTheirBaseNameBesideEachOther) {
  Window w;
  platform::testing::TempDir downloads;
  w.options.Linux.DownloadDir = downloads.Path();
  namespace fs = std::filesystem;
  // Compares the whole content, so a file that is still being written is read again after 20 ms,
  // up to 3000 times. A file that does not exist yet reads as empty.
  auto waitFile = [](const fs::path& p, std::string_view content) {
    for (int i = 0; i < 3000; i++) {
      std::ifstream in(p);
      std::string got((std::istreambuf_iterator<char>(in)), {});
      if (got == content) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(w.Run([&](const Context& c) {
    // The download's name climbs two folders up, and only its last part, "x.csv", may be used.
    const char* save = R"(
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob(['CONTENT'], {type: 'text/csv'}));
      a.download = '../../x.csv';
      document.body.appendChild(a);
      a.click();
      return true;)";
    // The doubled backslash leaves \n for the page's script to turn into a line break; a real line
    // break inside its quotes would be a syntax error.
    js(c, replaceAll(save, "CONTENT", "a,b\\n1,2\\n"));
    EXPECT_TRUE(waitFile(fs::path(downloads.Path()) / "x.csv", "a,b\n1,2\n"));
    js(c, replaceAll(save, "CONTENT", "second\\n"));
    // The same name is asked for again, so the second file gets a number and the first keeps its
    // content.
    EXPECT_TRUE(waitFile(fs::path(downloads.Path()) / "x (1).csv", "second\n"));
  }));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads.Path())) {
    names.push_back(e.path().filename().string());
  }
  // A folder is listed in no fixed order. Sorted, "x (1).csv" comes first because a space sorts
  // before a dot.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x (1).csv", "x.csv"}));
  // This is where "../../x.csv" would have landed, counted from the download folder.
  EXPECT_FALSE(fs::exists(fs::path(downloads.Path()).parent_path().parent_path() / "x.csv"));
}

}  // namespace
}  // namespace velkora::shell
