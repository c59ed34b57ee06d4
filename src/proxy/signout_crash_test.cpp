// A program killed at any step of a sign-out leaves the sign-in it was ending
// kept, with every sign-in kept from before: the next start ends them all on
// the platform.
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "proxy/proxy_testing.h"
#include "store/records.h"
#include "support/crash_child.h"

namespace velkora::proxy {
namespace {

using namespace std::chrono_literals;
using testing::ProxyTest;

constexpr std::string_view kLogout = "/api/v1/auth/logout";

// Where the child dies: while the platform holds its logout (the test kills
// it), or at a step of the wipe (it kills itself there).
struct Kill {
  std::string name;
  std::string wipeStep;  // empty: while the platform holds the logout
};

void PrintTo(const Kill& kill, std::ostream* os) {
  *os << kill.name;
}

class SignOutCrash : public ProxyTest, public ::testing::WithParamInterface<Kill> {};

TEST_P(SignOutCrash, TheNextStartEndsTheSignInAndTheOnesKeptBefore) {
  const Kill& kill = GetParam();
  const std::string file = dir.File("crash.db");
  const auto secrets = [this] { return std::make_shared<testsupport::FileSecrets>(dir.Path()); };
  // A sign-in from before, kept to be ended, and A, signed in in the child.
  const auto before = platform.SignIn();
  const auto a = platform.SignIn();
  {
    auto st = store::Store::Open(file, secrets());
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE((*st)->AddRevoke(
        Context::Background(),
        store::Revoke{
            .ID = 0, .Base = platform.Base(), .Refresh = before.refresh, .Access = before.access}));
    ASSERT_TRUE((*st)->Close());
  }

  // The platform is slow to answer the child's logout, and never ends the
  // sign-in for it: the child is killed first.
  const bool whileAsked = kill.wipeStep.empty();
  auto answer = std::make_shared<std::promise<void>>();
  if (whileAsked) {
    platform.Script("POST", std::string(kLogout),
                    [asked = answer->get_future().share()](const testsupport::Call&) {
                      (void)asked.wait_for(60s);
                      return testsupport::Reply::Status(503);
                    });
  }
  std::vector<std::string> env;
  if (!whileAsked) env.push_back("VELKORA_CRASH_AT_WIPE_STEP=" + kill.wipeStep);
  testsupport::CrashChild child({PROXY_THEORY_CRASH_CHILD, file, dir.Path(), platform.Base(),
                                 a.access, a.refresh, std::string(kLogout)},
                                env);
  ASSERT_TRUE(child.Started()) << child.StartError();
  testsupport::Ended ended;
  if (whileAsked) {
    const bool asked = platform.AwaitCount(kLogout, 1, 60s);
    ended = child.Kill();
    EXPECT_TRUE(asked) << "the child's logout never reached the platform: " << ended.Describe();
    answer->set_value();
    platform.Unscript("POST", std::string(kLogout));
  } else {
    // The child kills itself at the step; the bound is for a failure only.
    ended = child.Wait(60s);
    EXPECT_TRUE(ended.byItself) << "the child never reached the step: " << ended.Describe();
  }
  ASSERT_TRUE(ended.Killed(SIGKILL)) << ended.Describe();
  EXPECT_TRUE(platform.Valid(a.access)) << "the child's sign-out reached the platform first";

  // The next start: the store settles its key and still holds both.
  auto opened = store::Store::Open(file, secrets());
  ASSERT_TRUE(opened) << opened.error().Text();
  auto kept = (*opened)->Revokes(Context::Background());
  ASSERT_TRUE(kept) << kept.error().Text();
  std::vector<std::string> refresh;
  for (const store::Revoke& rv : *kept) refresh.push_back(rv.Refresh);
  EXPECT_EQ(refresh, (std::vector<std::string>{before.refresh, a.refresh}));

  proxy.Store = opened->get();
  online->Set(true);
  proxy.RevokePending(Context::Background());
  EXPECT_FALSE(platform.Valid(before.access)) << "the sign-in kept from before never ended";
  EXPECT_FALSE(platform.Valid(a.access)) << "A's sign-in never ended";
  auto left = (*opened)->Revokes(Context::Background());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  proxy.Store = db.get();
  ASSERT_TRUE((*opened)->Close());
}

INSTANTIATE_TEST_SUITE_P(Kills, SignOutCrash,
                         ::testing::Values(Kill{"WhileThePlatformIsAskedToEndIt", ""},
                                           Kill{"WhenTheWipeIsMarked", "marked"},
                                           Kill{"WhenTheWipesNewKeyIsKept", "next-key"},
                                           Kill{"BeforeTheWipeCommits", "resealed"},
                                           Kill{"WhenTheWipeHasCommitted", "committed"},
                                           Kill{"WhenTheNewKeyIsTheDataKey", "promoted"},
                                           Kill{"BeforeTheCompaction", "next-deleted"},
                                           Kill{"WhenTheWipeHasEnded", "compacted"}),
                         [](const ::testing::TestParamInfo<Kill>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace velkora::proxy
