// A child process keeps a person's rows and two sign-ins to end and wipes,
// killing itself with SIGKILL at one step of the wipe; for some rows a second
// child then settles the key, which finishes the wipe, and is killed at a step
// of that. The reopened store must hold both sign-ins with their ids and
// tokens, nothing of the person, and go on working.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testutil.h"
#include "support/crash_child.h"

namespace velkora::store {
namespace {

const Context bg = Context::Background();

// Runs the child to its end (it ends itself, by a kill or by finishing).
testsupport::Ended run(const std::vector<std::string>& args) {
  testsupport::CrashChild child(args);
  if (!child.Started()) ADD_FAILURE() << child.StartError();
  // A bound for a child that hangs only.
  return child.Wait(std::chrono::seconds(60));
}

// Whether the child stopped at `step` (killed there) or, for "-", finished.
void expectStopped(const testsupport::Ended& ran, const std::string& step) {
  const std::vector<std::string> lines = ran.Lines();
  ASSERT_FALSE(lines.empty()) << ran.Describe();
  if (step == "-") {
    EXPECT_TRUE(ran.Exited(0)) << ran.Describe();
    EXPECT_EQ(lines.back(), "done");
    return;
  }
  EXPECT_TRUE(ran.byItself && ran.Killed(SIGKILL))
      << "the child did not stop at " << step << ": " << ran.Describe();
  EXPECT_EQ(lines.back(), "stop " + step);
}

std::vector<std::string> revokeLines(Store& s) {
  auto rows = s.Revokes(bg);
  EXPECT_TRUE(rows) << rows.error().Text();
  std::vector<std::string> out;
  if (rows) {
    for (const Revoke& r : *rows) {
      out.push_back(std::to_string(r.ID) + " " + r.Base + " " + r.Refresh + " " + r.Access);
    }
  }
  return out;
}

TEST(WipeCrash, AKillAtAnyStepLosesNoSignInToEndAndBringsBackNothingOfThePerson) {
  struct Case {
    std::string wipeStop;    // where the wiping child dies
    std::string settleStop;  // where a settling child then dies; empty: none runs
  };
  const std::vector<Case> cases = {
      {"marked", ""},
      {"next-key", ""},
      {"resealed", ""},
      {"committed", ""},
      {"promoted", ""},
      {"next-deleted", ""},
      {"compacted", ""},
      {"-", ""},
      // The settling that finishes a cut-short wipe is cut short in its turn.
      {"marked", "next-key"},
      {"marked", "resealed"},
      {"next-key", "resealed"},
      {"next-key", "committed"},
      {"resealed", "promoted"},
      {"committed", "promoted"},
  };
  const auto row = [&](const Case& c) {
    SCOPED_TRACE("wipe stops at " + c.wipeStop +
                 (c.settleStop.empty() ? "" : ", settling stops at " + c.settleStop));
    testing::TempDir dir;
    const std::string db = dir.File("velkora.db");

    const testsupport::Ended wiped =
        run({STORE_WIPE_CRASH_CHILD, db, dir.Path(), "wipe", c.wipeStop});
    expectStopped(wiped, c.wipeStop);
    std::vector<std::string> kept;
    bool held = false;
    for (const std::string& line : wiped.Lines()) {
      if (line.rfind("kept ", 0) == 0) kept.push_back(line.substr(5));
      if (line == "holds 1") held = true;
    }
    ASSERT_EQ(kept, (std::vector<std::string>{"1 https://api1.example refresh-1 access-1",
                                              "2 https://api2.example refresh-2 access-2"}));
    ASSERT_TRUE(held);
    if (!c.settleStop.empty()) {
      expectStopped(run({STORE_WIPE_CRASH_CHILD, db, dir.Path(), "settle", c.settleStop}),
                    c.settleStop);
    }

    auto secrets = std::make_shared<testsupport::FileSecrets>(dir.Path());
    auto opened = Store::Open(db, secrets);
    ASSERT_TRUE(opened) << opened.error().Text();
    Store& s = **opened;
    EXPECT_EQ(revokeLines(s), kept);

    // Nothing of the person is there, readable or not.
    for (const char* t :
         {"cache", "downloads", "marking_keys", "given", "outbox", "download_subjects",
          "theory_questions", "theory_answers", "videos", "video_positions"}) {
      auto n = QueryInt(s.Database(), bg, std::string("SELECT count(*) FROM ") + t);
      ASSERT_TRUE(n);
      EXPECT_EQ(n->value_or(-1), 0) << t;
    }
    auto holds = s.HoldsAnything(bg);
    ASSERT_TRUE(holds);
    EXPECT_FALSE(*holds);
    auto me = s.Cache(bg, "/api/v1/me");
    ASSERT_TRUE(me) << me.error().Text();
    EXPECT_FALSE(me->has_value());
    EXPECT_EQ(s.Setting(bg, "person.name").value_or("?"), "");
    EXPECT_FALSE(s.Lost().lost);

    // The wipe is over: its mark and its next key are gone, what it owed is
    // paid, and the key in the keychain is the one the store uses.
    EXPECT_EQ(s.Setting(bg, "seal.wiping").value_or("?"), "");
    EXPECT_EQ(s.Setting(bg, "seal.compact").value_or("?"), "");
    EXPECT_FALSE(std::filesystem::exists(dir.File("secret-datakey.next")));
    auto key = s.DataKey(bg);
    ASSERT_TRUE(key) << key.error().Text();
    auto entry = secrets->Get("datakey");
    ASSERT_TRUE(entry);
    auto parsed = seal::ParseKey(*entry);
    ASSERT_TRUE(parsed);
    const Bytes probe = key->Seal("probe", Bytes{1});
    EXPECT_TRUE(parsed->Open("probe", probe));

    // And it goes on working.
    ASSERT_TRUE(s.PutCache(bg, "/api/v1/after",
                           Cached{.Status = 200,
                                  .ContentType = "application/json",
                                  .ETag = "",
                                  .Body = Bytes{'[', ']'},
                                  .At = 0}));
    auto after = s.Cache(bg, "/api/v1/after");
    ASSERT_TRUE(after && after->has_value());
    EXPECT_EQ((*after)->Body, (Bytes{'[', ']'}));
    ASSERT_TRUE(s.AddRevoke(
        bg, Revoke{.ID = 0, .Base = "https://c.example", .Refresh = "r3", .Access = "a3"}));
    auto more = revokeLines(s);
    kept.push_back("3 https://c.example r3 a3");
    EXPECT_EQ(more, kept);
    ASSERT_TRUE(s.Close());
  };
  for (const Case& c : cases) row(c);
}

}  // namespace
}  // namespace velkora::store
