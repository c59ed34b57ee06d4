// A home for several runs of the twin against the loopback platform: the
// build's settings with the platform as the API, and a keychain file in the
// home so that the data key and the sign-in outlive each run as they would in
// the system's credential store. And the page's steps that the process tests
// share: signing in, starting a session, taking the line down, answering.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "config/build.h"
#include "support/file_keychain.h"
#include "support/platform.h"
#include "text/encoding.h"
#include "twin/twin_driver.h"

namespace velkora::twintest {

// The practice pack the platform's fixture offers, and its questions.
inline constexpr std::int64_t kPack = 12;
inline constexpr std::int64_t kQuestions[] = {101, 102, 103, 104};
inline constexpr std::string_view kAnswersOf = "/api/v1/quenlo/sessions/";

class Scene {
 public:
  Home home;
  testsupport::Platform api;

  // The keyring's folder, and its file, which holds the entries of every
  // service.
  fs::path KeychainFolder() const { return home.Root() / "keychain"; }
  fs::path KeychainFile() const {
    return KeychainFolder() / std::string(testsupport::FileBackend::kFileName);
  }

  // The compiled build's settings with the loopback platform as the API, and
  // the keychain file; `durable` false leaves the keychain in memory.
  std::map<std::string, std::string> Vars(bool durable = true) const {
    const config::Build b = config::Load().value();
    std::map<std::string, std::string> v = {
        {"VELKORA_TWIN_VARIANT", b.Variant},
        {"VELKORA_TWIN_API", api.Base() + "/"},
        {"VELKORA_TWIN_FEED", b.Feed.String()},
        {"VELKORA_TWIN_VERSION", b.Version},
        {"VELKORA_TWIN_UPDATE_KEY", text::Base64Encode(b.UpdateKey)},
        // The platform is on this machine; every other address goes to the
        // closed proxy port.
        {"NO_PROXY", "127.0.0.1"},
        {"no_proxy", "127.0.0.1"},
    };
    if (durable) v["VELKORA_TWIN_KEYCHAIN"] = KeychainFolder().string();
    return v;
  }

  // The next run of the twin; its error stream is kept as "run<N>.err".
  std::unique_ptr<Twin> Start(bool durable = true) {
    return std::make_unique<Twin>(home, Vars(durable), "run" + std::to_string(++runs_));
  }

  fs::path Data() const { return home.DataFolder(); }

  // The store's data key as the keychain file holds it; "" when none.
  std::string DataKey() const {
    testsupport::FileBackend keyring(KeychainFolder().string());
    auto all = keyring.Entries();
    if (!all) return "";
    for (const auto& [name, value] : *all) {
      if (name.second == "datakey") return value;
    }
    return "";
  }
  // Takes the data key out of the keychain file, as a credential store that
  // lost it would; the sign-in's entries stay.
  void LoseDataKey() const {
    testsupport::FileBackend keyring(KeychainFolder().string());
    auto all = keyring.Entries();
    if (!all) return;
    for (const auto& [name, value] : *all) {
      if (name.second == "datakey") (void)keyring.Remove(name.first, name.second);
    }
  }

 private:
  int runs_ = 0;
};

inline nlohmann::json bodyOf(const nlohmann::json& fetched) {
  return nlohmann::json::parse(fetched["body"].get<std::string>(), nullptr, false);
}

// Signs in through the page; the access token the platform issued.
inline std::string SignIn(Twin& t) {
  auto got = t.Fetch("POST", "/api/v1/auth/signin/start",
                     R"({"email":"ada@example.org","password":"correct horse"})");
  EXPECT_TRUE(got && (*got)["status"] == 200) << (got ? got->dump() : "no answer");
  if (!got) return "";
  return bodyOf(*got).value("access_token", "");
}

// A practice session of the fixture's pack; its id.
inline std::int64_t StartSession(Twin& t) {
  auto got = t.Fetch("POST", "/api/v1/quenlo/sessions",
                     R"({"pack_id":)" + std::to_string(kPack) + R"(,"mode":"practice"})");
  EXPECT_TRUE(got && (*got)["status"] == 201) << (got ? got->dump() : "no answer");
  if (!got) return 0;
  return bodyOf(*got).value("id", std::int64_t{0});
}

inline std::string AnswersPath(std::int64_t session) {
  return std::string(kAnswersOf) + std::to_string(session) + "/answers";
}

// The answer given to each question of the pack.
inline std::string AnswerTo(std::int64_t question) {
  return "answer " + std::to_string(question);
}

// Stops the platform and lets the page find the line down.
inline void GoOffline(Scene& s, Twin& t) {
  s.api.Stop();
  auto got = t.Fetch("GET", "/api/v1/quenlo/packs/" + std::to_string(kPack));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["status"], 503) << *got;
  auto status = t.Status();
  ASSERT_TRUE(status.is_object());
  ASSERT_EQ(status["online"], false) << status;
}

// Answers every question of the pack with the line down: each is kept and
// queued to send.
inline void AnswerOffline(Twin& t, std::int64_t session) {
  auto before = t.Status();
  ASSERT_TRUE(before.is_object());
  for (std::int64_t q : kQuestions) {
    nlohmann::json body = {{"answers", {{{"question_id", q}, {"answer", AnswerTo(q)}}}}};
    auto got = t.Fetch("POST", AnswersPath(session), body.dump());
    ASSERT_TRUE(got);
    EXPECT_TRUE((*got)["status"] == 200 || (*got)["status"] == 503) << *got;
  }
  auto status = t.Status();
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["waiting"], before["waiting"].get<std::size_t>() + std::size(kQuestions))
      << status;
}

// The status once `want` holds of it, fetched again every 20 ms; the last
// one seen when a minute passed first (only a fault takes that long).
template <class Want>
nlohmann::json StatusWhen(Twin& t, Want want) {
  nlohmann::json status;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    status = t.Status();
    if (status.is_null()) break;
    if (want(status)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

// The answers the platform holds for the session: question -> answer.
inline std::map<std::int64_t, std::string> Delivered(Scene& s, std::int64_t session) {
  return s.api.WithPractice([&](testsupport::Practice& p) {
    auto it = p.sessions.find(session);
    return it == p.sessions.end() ? std::map<std::int64_t, std::string>{} : it->second.answers;
  });
}

inline std::map<std::int64_t, std::string> AllAnswers() {
  std::map<std::int64_t, std::string> want;
  for (std::int64_t q : kQuestions) want[q] = AnswerTo(q);
  return want;
}

}  // namespace velkora::twintest
