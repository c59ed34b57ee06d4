// The program as whole processes: the start-up's twin started as a child,
// driven over its standard streams, with throwaway data and runtime folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/build.h"
#include "support/process_home.h"
#include "text/encoding.h"
#include "update/state.h"
#include "update/test_support.h"

namespace {

using namespace velkora;

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

using Home = testsupport::ProcessHome;

// One twin process: its stdin to write commands to, its stdout read as
// events, its stderr kept in a file.
class Twin {
 public:
  Twin(const Home& home, std::map<std::string, std::string> extra = {}, std::string name = "twin")
      : err_(home.Root() / (name + ".err")) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::map<std::string, std::string> vars = home.Environment();
    vars["PATH"] = "/usr/bin:/bin";
    vars["ASAN_OPTIONS"] = "detect_leaks=1";
    for (auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> envText;
    for (auto& [k, v] : vars) envText.push_back(k + "=" + v);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
      std::vector<char*> envp;
      for (auto& t : envText) envp.push_back(t.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(VELKORA_TWIN), nullptr};
      ::execve(VELKORA_TWIN, argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Twin() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  void Send(const nlohmann::json& cmd) {
    std::string line = cmd.dump() + "\n";
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void EndInput() {
    ::close(in_);
    in_ = -1;
  }

  // The next event, or nullopt when the stream ended (or a minute passed,
  // which only a hung child takes).
  std::optional<nlohmann::json> Next() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return nlohmann::json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads events until one named `name` comes.
  std::optional<nlohmann::json> Await(std::string_view name) {
    while (auto e = Next()) {
      if ((*e)["event"] == name) return e;
    }
    return std::nullopt;
  }

  // The exit status, or -signal.
  int Wait() {
    if (!status_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    return *status_;
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  std::string Errors() const { return readFile(err_); }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

TEST(Twin, BrokenSettingsAreOneLineAndStatus1) {
  Home home;
  Twin t(home, {{"VELKORA_TWIN_VARIANT", "quenlo"},
                {"VELKORA_TWIN_API", "ftp://api.example"},
                {"VELKORA_TWIN_FEED", "https://feed.example"},
                {"VELKORA_TWIN_VERSION", "1.0.0"},
                {"VELKORA_TWIN_UPDATE_KEY", ""}});
  EXPECT_EQ(t.Wait(), 1);
  // Every problem, one a line, and nothing else on the stream.
  EXPECT_EQ(t.Errors(),
            "velkora: this build is incomplete: api: \"ftp://api.example\" must be https\n"
            "feed: must end with /\n"
            "update key: want 32 bytes of base64\n");
  EXPECT_TRUE(fs::is_empty(home.Root() / "data"));
}

TEST(Twin, AMissingRuntimeEndsWellAndMakesNoStore) {
  Home home;
  Twin t(home, {{"VELKORA_TWIN_RUNTIME", "missing"}});
  EXPECT_EQ(t.Wait(), 0) << t.Errors();
  EXPECT_FALSE(fs::exists(home.DataFolder() / "velkora.db"));
}

TEST(Twin, ServesTheStatusAndClosesWell) {
  Home home;
  Twin t(home);
  ASSERT_TRUE(t.Await("ready")) << t.Errors();
  t.Send({{"cmd", "fetch"}, {"method", "GET"}, {"target", "/_desktop/status"}});
  auto got = t.Await("fetched");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["status"], 200);
  auto status = nlohmann::json::parse((*got)["body"].get<std::string>());
  EXPECT_EQ(status["variant"], config::Load().value().Variant) << status;
  t.Send({{"cmd", "navigate"}, {"address", "https://example.org/elsewhere"}});
  auto nav = t.Await("navigated");
  ASSERT_TRUE(nav);
  EXPECT_EQ((*nav)["cancelled"], true);
  t.Send({{"cmd", "close"}});
  EXPECT_EQ(t.Wait(), 0) << t.Errors();
  EXPECT_TRUE(fs::exists(home.DataFolder() / "velkora.db"));
}

TEST(Twin, ASecondLaunchHandsOverAndEnds) {
  Home home;
  Twin first(home, {}, "first");
  ASSERT_TRUE(first.Await("ready")) << first.Errors();
  Twin second(home, {}, "second");
  EXPECT_EQ(second.Wait(), 0) << second.Errors();
  EXPECT_EQ(second.Errors(), "");
  first.EndInput();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_NE(first.Errors().find("another launch handed over: the window brought up"),
            std::string::npos)
      << first.Errors();
}

TEST(Twin, TwoLaunchesAtOnceOpenOneWindow) {
  Home home;
  Twin a(home, {}, "a"), b(home, {}, "b");
  // One of them opens the window; the other hands over and ends with 0.
  // The ended one's stdout closes without a ready.
  auto readyA = a.Await("ready");
  auto readyB = readyA ? std::nullopt : b.Await("ready");
  ASSERT_TRUE(readyA || readyB) << a.Errors() << b.Errors();
  Twin& open = readyA ? a : b;
  Twin& other = readyA ? b : a;
  EXPECT_EQ(other.Wait(), 0) << other.Errors();
  EXPECT_FALSE(other.Await("ready"));
  open.EndInput();
  EXPECT_EQ(open.Wait(), 0) << open.Errors();
}

TEST(Twin, AKilledHolderFreesTheLock) {
  Home home;
  {
    Twin first(home, {}, "first");
    ASSERT_TRUE(first.Await("ready")) << first.Errors();
    first.Kill();
    EXPECT_EQ(first.Wait(), -SIGKILL);
  }
  Twin next(home, {}, "next");
  ASSERT_TRUE(next.Await("ready")) << next.Errors();
  next.EndInput();
  EXPECT_EQ(next.Wait(), 0) << next.Errors();
}

// The twin's five build settings, pointed at an update bench's nginx and
// signed with the development key; the shell is 1.0.0.
std::map<std::string, std::string> updateSettings(const update::testing::Bench& b) {
  const auto key = update::testing::DevKey();
  return {{"VELKORA_TWIN_VARIANT", "quenlo"},
          {"VELKORA_TWIN_API", "https://api.quenlo.example/"},
          {"VELKORA_TWIN_FEED", b.URL("")},
          {"VELKORA_TWIN_VERSION", "1.0.0"},
          {"VELKORA_TWIN_UPDATE_KEY", text::Base64Encode(key)},
          // The update loop's first wait and the watchdog's are short.
          {"VELKORA_TWIN_TIME_SCALE", "20"}};
}

fs::path quenloData(const Home& home) {
  auto build = config::Parse("quenlo", "https://api.quenlo.example/", "https://feed.example/",
                             "1.0.0", text::Base64Encode(update::testing::DevKey()));
  return home.Root() / "data" / build.value().Names().ID;
}

std::string sha256Of(const std::string& data) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "f", data);
  const std::string cmd = "sha256sum " + (tmp / "f") + " | cut -c1-64 > " + (tmp / "s");
  if (std::system(cmd.c_str()) != 0) std::abort();
  return testsupport::ReadFile(tmp / "s").substr(0, 64);
}

// Fetches the status until `want` holds of it (the update loop works in the
// background), or gives up after many tries.
nlohmann::json statusWhen(Twin& t, const std::function<bool(const nlohmann::json&)>& want) {
  nlohmann::json status;
  for (int i = 0; i < 1500; ++i) {
    t.Send({{"cmd", "fetch"}, {"method", "GET"}, {"target", "/_desktop/status"}});
    auto got = t.Await("fetched");
    if (!got) break;
    status = nlohmann::json::parse((*got)["body"].get<std::string>(), nullptr, false);
    if (want(status)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

TEST(TwinUpdate, RestartRunsTheCheckedInstallerAndEndsWell) {
  update::testing::Bench b;
  b.clock->Set(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count());
  const std::string installer = testsupport::ReadFile(VELKORA_INSTALLER_RECORDER);
  ASSERT_FALSE(installer.empty());
  b.Serve("installer", installer);
  b.ServeFeed(b.Feed("null",
                     "{\"version\": \"1.1.0\", \"artifacts\": {\"linux-amd64\": "
                     "{\"url\": \"" +
                         b.URL("installer") + "\", \"sha256\": \"" + sha256Of(installer) +
                         "\", \"size\": " + std::to_string(installer.size()) + "}}}"));
  Home home;
  const std::string record = (home.Root() / "record").string();
  auto vars = updateSettings(b);
  vars["VELKORA_INSTALLER_RECORD"] = record;
  Twin t(home, vars);
  ASSERT_TRUE(t.Await("ready")) << t.Errors();
  auto status = statusWhen(t, [](const nlohmann::json& s) {
    return s.is_object() && s.contains("update") && s["update"].value("restart_ready", false);
  });
  ASSERT_TRUE(status.contains("update")) << status << t.Errors();
  ASSERT_EQ(status["update"].value("restart_ready", false), true) << status << t.Errors();
  EXPECT_EQ(status["update"]["shell_new"], "1.1.0");
  t.Send({{"cmd", "fetch"},
          {"method", "POST"},
          {"target", "/_desktop/update/restart"},
          {"type", "application/json"}});
  auto answer = t.Await("fetched");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], 204) << *answer;
  // The window goes by itself after the answer: no close is sent.
  EXPECT_EQ(t.Wait(), 0) << t.Errors();
  for (int i = 0; i < 1000 && !testsupport::Exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string text = testsupport::ReadFile(record);
  const std::string path =
      (quenloData(home) / "bundles" / "velkora-quenlo-1.1.0-linux-amd64").string();
  EXPECT_NE(text.find("installer=recorder\narg=" + path + "\narg=/S\narg=/RELAUNCH\n"),
            std::string::npos)
      << text;
  auto fetched = b.Fetched();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "GET /installer 200"), 1);
}

TEST(TwinUpdate, APendingBundleIsServedAtTheNextStartAndGoodAfterReady) {
  update::testing::Bench b;
  b.clock->Set(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count());
  const std::string version = "2026.12.01.0900";
  b.ServeFeed(b.Feed(b.BundleEntry(version, update::testing::MakeBundle(version))));
  Home home;
  const std::string dir = (quenloData(home) / "bundles").string();
  {
    Twin first(home, updateSettings(b), "first");
    ASSERT_TRUE(first.Await("ready")) << first.Errors();
    // The first start runs the built-in client and downloads the newer one.
    auto status = statusWhen(
        first, [&](const nlohmann::json&) { return update::readState(dir).Pending == version; });
    EXPECT_EQ(status["update"]["bundle"], "2026.11.21.1800") << status;
    ASSERT_EQ(update::readState(dir).Pending, version) << first.Errors();
    first.EndInput();
    ASSERT_EQ(first.Wait(), 0) << first.Errors();
  }
  Twin next(home, updateSettings(b), "next");
  ASSERT_TRUE(next.Await("ready")) << next.Errors();
  // The served client says it started, as the web client does once its
  // screens are up.
  next.Send({{"cmd", "fetch"},
             {"method", "POST"},
             {"target", "/_desktop/ready"},
             {"type", "application/json"}});
  auto readyAnswer = next.Await("fetched");
  ASSERT_TRUE(readyAnswer);
  EXPECT_EQ((*readyAnswer)["status"], 204) << *readyAnswer;
  auto status = statusWhen(
      next, [&](const nlohmann::json&) { return update::readState(dir).Good == version; });
  EXPECT_EQ(status["update"]["bundle"], version) << status << next.Errors();
  const auto state = update::readState(dir);
  EXPECT_EQ(state.Good, version) << next.Errors();
  EXPECT_EQ(state.Pending, "");
  EXPECT_EQ(state.Trying, "");
  next.EndInput();
  EXPECT_EQ(next.Wait(), 0) << next.Errors();
}

}  // namespace
