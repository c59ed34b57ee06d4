// run on the real GTK window (on a display of its own, xvfb-run): the built-in
// stand-in client is served through the real proxy, and its page shows what
// the real status route answered.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "config/build.h"
#include "instance/lock.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "platform/testing.h"
#include "platform/window.h"
#include "platform/window_gtk.h"
#include "shell/run.h"

namespace velkora::shell {
namespace {

using namespace std::chrono_literals;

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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The GTK toolkit, with a test that runs once the first page is ready; the
// window closes when the test returns.
class Driven final : public platform::Toolkit {
 public:
  explicit Driven(std::function<void(const Context&)> drive) : drive_(std::move(drive)) {}
  Result<void> Run(platform::Options o) override {
    auto started = o.OnStartup;
    auto ready = o.OnDomReady;
    o.OnDomReady = [this, ready](const Context& c) {
      if (ready) ready(c);
      readies_.Add();
    };
    o.OnStartup = [this, started](const Context& c) {
      if (started) started(c);
      EXPECT_TRUE(readies_.WaitAtLeast(1)) << "the first page never finished loading";
      drive_(c);
      platform::WindowOf(c).value()->Quit();
    };
    return inner_->Run(std::move(o));
  }

 private:
  std::function<void(const Context&)> drive_;
  Count readies_;
  std::unique_ptr<platform::Toolkit> inner_ = platform::NewGtkToolkit();
};

std::string js(const Context& c, std::string_view body) {
  auto got = platform::gtk::CallAsyncJavaScript(c, body);
  EXPECT_TRUE(got) << (got ? "" : got.error().Text()) << "\n" << body;
  return got ? *got : std::string();
}

TEST(RunGui, TheStandInShowsTheRealStatusRoutesVariantAndVersionAndReadyIsAnswered) {
  platform::testing::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  auto build = config::Load();
  ASSERT_TRUE(build) << build.error().Text();

  std::string variant, version, ready;
  Environment env = Environment::System();
  env.DataFolder = [&](std::string_view id, std::string_view) -> Result<instance::DataFolder> {
    auto folder = std::filesystem::path(dir.Path()) / std::string(id);
    std::filesystem::create_directories(folder);
    return instance::DataFolder{folder.string(), false};
  };
  env.OpenKeychain = [](std::string service) {
    return keychain::Keychain::Open(std::move(service), std::make_shared<keychain::FakeBackend>());
  };
  env.PrefersDark = [] { return false; };
  env.Toolkit = std::make_shared<Driven>([&](const Context& c) {
    js(c,
       "for (let i = 0; i < 3000 && document.getElementById('ready-status').textContent !== "
       "'204'; i++) await new Promise(r => setTimeout(r, 20)); return true;");
    variant = js(c, "return document.getElementById('status-variant').textContent;");
    version = js(c, "return document.getElementById('status-version').textContent;");
    ready = js(c, "return document.getElementById('ready-status').textContent;");
  });

  auto done = run(std::move(env));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(variant, "\"" + build->Variant + "\"");
  EXPECT_EQ(version, "\"" + build->Version + "\"");
  EXPECT_EQ(ready, "\"204\"");
  // The store was made in the data folder and the lock let go at the close.
  auto folder = std::filesystem::path(dir.Path()) / build->Names().ID;
  EXPECT_TRUE(std::filesystem::exists(folder / "velkora.db"));
  auto again = instance::Claim(folder.string());
  EXPECT_TRUE(again) << "the lock was not released";
}

}  // namespace
}  // namespace velkora::shell
