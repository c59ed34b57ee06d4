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
#include "twin/scene.h"
#include "twin/twin_driver.h"
#include "update/state.h"
#include "update/test_support.h"

namespace {

using namespace velkora;
using twintest::Home;
using twintest::Twin;

namespace fs = std::filesystem;

// Setting any one of the five variables makes the twin read all five from its environment, so the
// test gives them all. No command is sent: the failed start ends the process by itself, and main
// turns the error into status 1.
TEST(Twin, BrokenSettingsAreOneLineAndStatus1) {
  Home home;
  Twin t(home, {{"VELKORA_TWIN_VARIANT", "quenlo"},
                {"VELKORA_TWIN_API", "ftp://api.example"},
                {"VELKORA_TWIN_FEED", "https://feed.example"},
                {"VELKORA_TWIN_VERSION", "1.0.0"},
                {"VELKORA_TWIN_UPDATE_KEY", ""}});
  // Waiting comes first, because the error file is complete only once the child has ended.
  EXPECT_EQ(t.Wait(), 1);
  // Every problem, one a line, and nothing else on the stream.
  EXPECT_EQ(t.Errors(),
            "velkora: this build is incomplete: api: \"ftp://api.example\" must be https\n"
            "feed: must end with /\n"
            "update key: want 32 bytes of base64\n");
  EXPECT_TRUE(fs::is_empty(home.Root() / "data"));
}

// Unlike broken settings, a missing runtime is an orderly end with status 0. The test's end of
// stdin stays open throughout, so the exit comes from the start-up and not from the end of input.
TEST(Twin, AMissingRuntimeEndsWellAndMakesNoStore) {
  Home home;
  Twin t(home, {{"VELKORA_TWIN_RUNTIME", "missing"}});
  EXPECT_EQ(t.Wait(), 0) << t.Errors();
  EXPECT_FALSE(fs::exists(home.DataFolder() / "velkora.db"));
}

// Await throws away events of other names while it looks for its own, so "ready" is awaited before
// the first command; asked for later, it could already have been dropped. The commands after it
// are carried out one at a time, in the order sent.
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

// Sharing one Home gives both processes the same folders, which is how the second finds the first.
// Their names differ only to keep their error files apart. The second gets no command and must end
// by itself, while the first runs until its stdin closes.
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
  // The process that hands over ends its stdout, so a's Await gives nullopt when a is that one,
  // and only then is b asked. If b wins, for example, readyA is empty, readyB is set, and `open`
  // becomes b and `other` a.
  auto readyB = readyA ? std::nullopt : b.Await("ready");
  ASSERT_TRUE(readyA || readyB) << a.Errors() << b.Errors();
  Twin& open = readyA ? a : b;
  Twin& other = readyA ? b : a;
  EXPECT_EQ(other.Wait(), 0) << other.Errors();
  // Reads what is left of the ended process's output; its "closed" event is passed over, and the
  // end of the stream gives nullopt.
  EXPECT_FALSE(other.Await("ready"));
  open.EndInput();
  EXPECT_EQ(open.Wait(), 0) << open.Errors();
}

// SIGKILL leaves the holder no chance to clean up, so the lock must come free through the death of
// the process alone.
TEST(Twin, AKilledHolderFreesTheLock) {
  Home home;
  {
    Twin first(home, {}, "first");
    ASSERT_TRUE(first.Await("ready")) << first.Errors();
    first.Kill();
    // Wait gives the negated signal for a killed child. It also reaps it, so the holder is surely
    // gone before the next launch tries the lock.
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
  // The scale divides each wait the shell makes through its environment: at 20, a wait of 1000 ms
  // takes 50 ms.
  return {{"VELKORA_TWIN_VARIANT", "quenlo"},
          {"VELKORA_TWIN_API", "https://api.quenlo.example/"},
          {"VELKORA_TWIN_FEED", b.URL("")},
          {"VELKORA_TWIN_VERSION", "1.0.0"},
          {"VELKORA_TWIN_UPDATE_KEY", text::Base64Encode(key)},
          // The update loop's first wait and the watchdog's are short.
          {"VELKORA_TWIN_TIME_SCALE", "20"}};
}

// Parses settings only to learn the ID that names the data folder. The variant, API, version and
// key match updateSettings and must be changed together with it; the feed differs, so the tests
// count on the ID not depending on it.
fs::path quenloData(const Home& home) {
  auto build = config::Parse("quenlo", "https://api.quenlo.example/", "https://feed.example/",
                             "1.0.0", text::Base64Encode(update::testing::DevKey()));
  return home.Root() / "data" / build.value().Names().ID;
}

// Has the sha256sum tool hash a temporary file and keeps the first 64 characters of its output,
// the hex digits of a 32-byte digest, without the file name and newline that follow.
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
  // The bench's clock is an object of this process that the child cannot see, so it is set to the
  // real time in milliseconds since the epoch.
  b.clock->Set(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count());
  const std::string installer = testsupport::ReadFile(VELKORA_INSTALLER_RECORDER);
  ASSERT_FALSE(installer.empty());
  b.Serve("installer", installer);
  // The null bundle leaves the shell as the only thing on offer, and 1.1.0 is newer than the 1.0.0
  // of updateSettings. Digest and size are taken from the very bytes served, so the download
  // matches its feed entry.
  b.ServeFeed(b.Feed("null",
                     "{\"version\": \"1.1.0\", \"artifacts\": {\"linux-amd64\": "
                     "{\"url\": \"" +
                         b.URL("installer") + "\", \"sha256\": \"" + sha256Of(installer) +
                         "\", \"size\": " + std::to_string(installer.size()) + "}}}"));
  Home home;
  const std::string record = (home.Root() / "record").string();
  auto vars = updateSettings(b);
  // The twin starts with only the variables given to it, so the recorder's output path has to be
  // among them to reach the installer that the twin launches.
  vars["VELKORA_INSTALLER_RECORD"] = record;
  Twin t(home, vars);
  ASSERT_TRUE(t.Await("ready")) << t.Errors();
  // Early statuses may lack "update", and looking up an absent key with [] on a const object is
  // undefined, so `contains` has to come first.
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
  // The installer is a process of its own and may write its record after the twin has ended; the
  // sleeps allow it about 10 seconds.
  for (int i = 0; i < 1000 && !testsupport::Exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string text = testsupport::ReadFile(record);
  const std::string path =
      (quenloData(home) / "bundles" / "velkora-quenlo-1.1.0-linux-amd64").string();
  EXPECT_NE(text.find("installer=recorder\narg=" + path + "\narg=/S\narg=/RELAUNCH\n"),
            std::string::npos)
      << text;
  auto fetched = b.Fetched();
  // Exactly one download: the restart ran the file already fetched and did not ask for it again.
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "GET /installer 200"), 1);
}

// Follows one bundle through two runs on the same home: downloaded and pending in the first,
// served in the second, and marked good once the client there reports that it started.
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
    // The download does not replace the client in use: this run still reports the built-in version
    // while the newer one is pending.
    EXPECT_EQ(status["update"]["bundle"], "2026.11.21.1800") << status;
    ASSERT_EQ(update::readState(dir).Pending, version) << first.Errors();
    first.EndInput();
    // The first run must be over before the second starts, or the second would hand over to it and
    // end instead of serving the bundle.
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
  // Good is read from the state on disk, polled because it need not be written by the time the 204
  // arrives.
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

// ---- What the real run says in its answer fields and its status.

TEST(TwinHeaders, KeptOfflineAndTheOriginGuardReachThePage) {
  twintest::Scene s;
  auto t = s.Start();
  ASSERT_TRUE(t->Await("ready")) << t->Errors();
  twintest::SignIn(*t);
  const std::int64_t session = twintest::StartSession(*t);
  const std::string page = "/api/v1/quenlo/sessions/" + std::to_string(session);
  // This fetch also leaves the kept copy that the same address is answered from later, once the
  // platform is stopped.
  auto online = t->Fetch("GET", page);
  ASSERT_TRUE(online);
  ASSERT_EQ((*online)["status"], 200) << *online;
  EXPECT_EQ(twintest::HeaderOf(*online, "X-Velkora-Kept"), "") << *online;

  // A change from a page of another origin is refused and kept nowhere.
  const std::string answer = R"({"answers":[{"question_id":101,"answer":"B"}]})";
  auto foreign = t->Fetch("POST", twintest::AnswersPath(session), answer,
                          {{"Origin", "https://elsewhere.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ((*foreign)["status"], 403) << *foreign;
  // The platform saw no call for the answers, so the refusal happened inside the twin and was not
  // passed on from the platform.
  EXPECT_TRUE(s.api.CallsOf(twintest::AnswersPath(session)).empty());

  // With the line down: a page kept from before comes with the time it was
  // kept, and what was never kept says offline.
  s.api.Stop();
  auto never = t->Fetch("GET", "/api/v1/quenlo/packs/13");
  ASSERT_TRUE(never);
  EXPECT_EQ((*never)["status"], 503) << *never;
  EXPECT_EQ(twintest::HeaderOf(*never, "X-Velkora-Offline"), "1") << *never;
  auto kept = t->Fetch("GET", page);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["status"], 200) << *kept;
  EXPECT_NE(twintest::HeaderOf(*kept, "X-Velkora-Kept"), "") << *kept;
  EXPECT_EQ(twintest::HeaderOf(*kept, "X-Velkora-Offline"), "") << *kept;
  auto queued = t->Fetch("POST", twintest::AnswersPath(session), answer);
  ASSERT_TRUE(queued);
  auto status = t->Status();
  // The reply to the queued change is only printed, not checked; the count is what tells. One, not
  // two, also shows that the foreign change refused earlier was never queued.
  EXPECT_EQ(status["waiting"], 1) << status << "\n" << *queued;
  auto refused = t->Fetch("POST", twintest::AnswersPath(session), answer,
                          {{"Origin", "https://elsewhere.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"], 403) << *refused;
  // Still one: the origin check holds with the line down too, where a change would otherwise join
  // the queue.
  EXPECT_EQ(t->Status()["waiting"], 1);
  t->Send({{"cmd", "close"}});
  EXPECT_EQ(t->Wait(), 0) << t->Errors();
}

// The parameter says whether the run gets a keychain file (true) or keeps its entries in memory
// (false).
class TwinKeychain : public ::testing::TestWithParam<bool> {};

TEST_P(TwinKeychain, TheStatusSaysWhetherTheKeychainLasts) {
  const bool durable = GetParam();
  twintest::Scene s;
  std::string key;
  // Both runs share the scene's home, so what the first leaves in the keychain file is there for
  // the second.
  for (int run = 0; run < 2; ++run) {
    auto t = s.Start(durable);
    ASSERT_TRUE(t->Await("ready")) << t->Errors();
    auto status = t->Status();
    EXPECT_EQ(status["durable"], durable) << status;
    t->Send({{"cmd", "close"}});
    ASSERT_EQ(t->Wait(), 0) << t->Errors();
    // Read after the first run has ended and compared after the second: a key made anew by the
    // second run would differ. In memory, both reads give "".
    if (run == 0) key = s.DataKey();
  }
  // A lasting keychain keeps the data key in its file across the runs; a
  // passing one leaves no file.
  EXPECT_EQ(fs::exists(s.KeychainFile()), durable);
  EXPECT_EQ(!key.empty(), durable);
  EXPECT_EQ(s.DataKey(), key);
}

// Bool() runs the test with false and with true; the lambda gives each a readable name, which must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Twin, TwinKeychain, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InAFile" : "InMemory"; });

}  // namespace
