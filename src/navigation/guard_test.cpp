#include "navigation/guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkora::navigation {
namespace {

class Memory final : public logging::Sink {
 public:
  void Write(std::string_view record) override {
    std::scoped_lock lock(mu);
    // The time leads every record; what follows it is what the guard said.
    auto at = record.find(" level=");
    lines.emplace_back(record.substr(at + 1));
  }
  std::vector<std::string> Lines() {
    std::scoped_lock lock(mu);
    return lines;
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

// Collects what the guard handed to the browser, from whichever thread.
class Opened {
 public:
  void operator()(const std::string& address) {
    std::scoped_lock lock(mu);
    addresses.push_back(address);
  }
  std::vector<std::string> Addresses() {
    std::scoped_lock lock(mu);
    return addresses;
  }

 private:
  std::mutex mu;
  std::vector<std::string> addresses;
};

std::string kept(std::string_view to, bool opened) {
  return std::string("level=INFO msg=\"kept the window on the app's own pages\" to=") +
         std::string(to) + " opened_in_browser=" + (opened ? "true" : "false") + "\n";
}
const std::string kUnnamed =
    "level=INFO msg=\"refused a navigation the web view could not name\" to=\"\" "
    "opened_in_browser=false\n";

TEST(Outside, Addresses) {
  struct Case {
    std::string address;
    std::optional<std::string> normal;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a?b=1#c", "https://example.com/a?b=1#c"},
      {"HTTP://Example.com", "http://Example.com"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"mailto:office@school.example?subject=Hello", "mailto:office@school.example?subject=Hello"},
      {"MailTo:x@y", "mailto:x@y"},
      {"mailto:", "mailto:"},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"http:example.com", std::nullopt},
      {"http:///path", std::nullopt},
      {"https://example.com/\nX-Injected: 1", std::nullopt},
      {"https://example.com/\r", std::nullopt},
      {"mailto:a@b\n", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ftp://files.example/x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"/relative/path", std::nullopt},
      {"//example.com/x", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://example.com/%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outside(c.address), c.normal) << c.address;
  }
}

TEST(Guard, Allow) {
  struct Case {
    std::string own;  // "" leaves Own absent
    std::string address;
    bool newWindow, user;
    bool allowed;
    std::string opened;  // what reached the browser, "" for nothing
    std::string record;  // the log record, "" for none
  };
  const std::string app = "https://app.velkora.example";
  const std::vector<Case> cases = {
      {app, "https://app.velkora.example/learn/1", false, true, true, "", ""},
      {app, "HTTPS://APP.velkora.EXAMPLE/x", false, false, true, "", ""},
      // Another port or scheme of the own host is another site, opened outside
      // when the person asked for it.
      {app, "https://app.velkora.example:8443/", false, true, false,
       "https://app.velkora.example:8443/", kept("https://app.velkora.example:8443", true)},
      {app, "http://app.velkora.example/", false, false, false, "",
       kept("http://app.velkora.example", false)},
      {app + ":8443", "https://app.velkora.example/", false, false, false, "",
       kept("https://app.velkora.example", false)},
      // A link the person clicked opens in the browser.
      {app, "https://news.example/story?id=4", false, true, false,
       "https://news.example/story?id=4", kept("https://news.example", true)},
      // A script's navigation, or a frame's, opens nothing.
      {app, "https://news.example/", false, false, false, "", kept("https://news.example", false)},
      // A new window is never the app's own, and an own page never opens outside.
      {app, "https://app.velkora.example/x", true, true, false, "",
       kept("https://app.velkora.example", false)},
      {app, "https://news.example/a", true, true, false, "https://news.example/a",
       kept("https://news.example", true)},
      {app, "https://news.example/a", true, false, false, "", kept("https://news.example", false)},
      {app, "mailto:office@school.example", false, true, false, "mailto:office@school.example",
       kept("mailto://", true)},
      // What the browser is given is the normal form.
      {app, "https://news.example/a b", false, true, false, "https://news.example/a%20b",
       kept("https://news.example", true)},
      // User info is not logged.
      {app, "https://name:secret@news.example/", false, true, false,
       "https://name:secret@news.example/", kept("https://news.example", true)},
      {app, "javascript:alert(1)", false, true, false, "", kept("javascript://", false)},
      {app, "ftp://files.example/x", false, true, false, "", kept("ftp://files.example", false)},
      {app, "https://news.example/\nx", false, true, false, "", kUnnamed},
      {app, "about:blank", false, false, true, "", ""},
      {app, "ABOUT:blank", false, true, true, "", ""},
      {app, "blob:https://app.velkora.example/1f-2", false, false, true, "", ""},
      {app, "data:text/html,<b>x</b>", false, false, true, "", ""},
      {app, "about:blank", true, true, false, "", kept("about://", false)},
      {app, "data:text/html,x", true, true, false, "", kept("data://", false)},
      {app, "not a scheme:x", false, true, false, "", kUnnamed},
      {app, "https://[::1/", false, true, false, "", kUnnamed},
      // Before the page is ready the guard knows no own origin.
      {"", "https://app.velkora.example/", false, true, false, "https://app.velkora.example/",
       kept("https://app.velkora.example", true)},
      {"", "about:blank", false, false, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own + " " + c.address);
    auto mem = std::make_shared<Memory>();
    Opened opened;
    bool allowed;
    {
      Guard g(std::make_shared<FakeClock>(0));
      if (!c.own.empty()) g.Own = *http::ParseURI(c.own);
      g.Open = [&opened](const std::string& a) { opened(a); };
      g.Log = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{mem});
      allowed = g.Allow(c.address, c.newWindow, c.user);
    }  // the guard waits for its opens as it ends
    EXPECT_EQ(allowed, c.allowed);
    std::vector<std::string> wantOpened;
    if (!c.opened.empty()) wantOpened.push_back(c.opened);
    EXPECT_EQ(opened.Addresses(), wantOpened);
    std::vector<std::string> wantLines;
    if (!c.record.empty()) wantLines.push_back(c.record);
    EXPECT_EQ(mem->Lines(), wantLines);
  }
}

TEST(Guard, OpensAtMostOnceASecond) {
  auto clock = std::make_shared<FakeClock>(0);
  auto mem = std::make_shared<Memory>();
  Opened opened;
  {
    Guard g(clock);
    g.Own = *http::ParseURI("https://app.example");
    g.Open = [&opened](const std::string& a) { opened(a); };
    g.Log = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{mem});
    struct Step {
      int ms;
      std::string address;
    };
    for (const Step& s : std::vector<Step>{{0, "https://a.example/"},
                                           {500, "https://b.example/"},
                                           {1000, "https://c.example/"},
                                           {1500, "https://d.example/"}}) {
      clock->Set(s.ms);
      EXPECT_FALSE(g.Allow(s.address, false, true));
    }
    // A refused open does not move the limit on: 2.0 s is a second after 1.0 s.
    clock->Set(2000);
    EXPECT_FALSE(g.Allow("https://e.example/", false, true));
  }
  // Each open runs on a task of its own, so they may finish in any order.
  auto addresses = opened.Addresses();
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"https://a.example/", "https://c.example/",
                                                 "https://e.example/"}));
  EXPECT_EQ(mem->Lines(), (std::vector<std::string>{
                              kept("https://a.example", true), kept("https://b.example", false),
                              kept("https://c.example", true), kept("https://d.example", false),
                              kept("https://e.example", true)}));
}

// With no browser to open, the guard still behaves as if it had opened one:
// the record says so and the limit holds.
TEST(Guard, AbsentOpenCountsAsOpened) {
  auto clock = std::make_shared<FakeClock>(0);
  auto mem = std::make_shared<Memory>();
  Guard g(clock);
  g.Log = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{mem});
  EXPECT_FALSE(g.Allow("https://a.example/", false, true));
  clock->Set(999);
  EXPECT_FALSE(g.Allow("https://b.example/", false, true));
  EXPECT_EQ(mem->Lines(), (std::vector<std::string>{kept("https://a.example", true),
                                                    kept("https://b.example", false)}));
}

TEST(Guard, AbsentLogReportsNothing) {
  Opened opened;
  {
    Guard g(std::make_shared<FakeClock>(0));
    g.Open = [&opened](const std::string& a) { opened(a); };
    EXPECT_FALSE(g.Allow("https://a.example/", false, true));
    EXPECT_FALSE(g.Allow("::", false, true));
  }
  EXPECT_EQ(opened.Addresses(), std::vector<std::string>{"https://a.example/"});
}

// The browser is started on a task of the guard's own: Allow comes back while
// Open still runs, and Open never runs on the caller's thread.
TEST(Guard, AllowReturnsWhileOpenStillRuns) {
  std::promise<std::thread::id> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  Guard g(std::make_shared<FakeClock>(0));
  g.Open = [&started, released](const std::string&) {
    started.set_value(std::this_thread::get_id());
    released.wait();
  };
  EXPECT_FALSE(g.Allow("https://a.example/", false, true));
  // Reached only because Allow did not wait for the open still blocked above.
  auto opener = started.get_future().get();
  EXPECT_NE(opener, std::this_thread::get_id());
  release.set_value();
}

// Opens that finished are let go while later ones start, and the guard's end
// waits for one still running.
TEST(Guard, ManyOpensOverTime) {
  auto clock = std::make_shared<FakeClock>(0);
  std::atomic<int> count{0};
  {
    Guard g(clock);
    g.Open = [&count](const std::string&) { count.fetch_add(1); };
    for (int i = 0; i < 50; ++i) {
      clock->Advance(std::chrono::milliseconds(1000));
      EXPECT_FALSE(g.Allow("https://a.example/" + std::to_string(i), true, true));
    }
  }
  EXPECT_EQ(count.load(), 50);
}

}  // namespace
}  // namespace velkora::navigation
