// The sign-in when the keychain fails: a read that fails is not "nobody", a
// write that fails is owed and tried again, and a sign-in's file records its
// ending where the keychain cannot.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/marks.h"
#include "auth/signin_machine.h"
#include "auth/tokens.h"
#include "http/client.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "support/hanging_keychain.h"
#include "support/platform.h"

namespace velkora::auth {
namespace {

namespace fs = std::filesystem;
using keychain::FaultyBackend;
using Op = keychain::FaultyBackend::Op;
using testsupport::Platform;

constexpr std::string_view kService = "velkora-known-test";
const Error kBusy("the keyring is busy");

class KnownTest : public ::testing::Test {
 protected:
  Platform platform;
  std::shared_ptr<keychain::FakeBackend> store = std::make_shared<keychain::FakeBackend>();
  std::shared_ptr<FaultyBackend> faulty = std::make_shared<FaultyBackend>(store);
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "velkora-known-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  std::shared_ptr<FolderMarks> marks = std::make_shared<FolderMarks>(root + "/signins");
  Tokens::TimePoint now = Tokens::TimePoint(std::chrono::seconds(1'800'000'000));

  ~KnownTest() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The tokens of one run of the program on this computer.
  std::unique_ptr<Tokens> run(std::shared_ptr<keychain::Backend> backend = nullptr) {
    auto t = std::make_unique<Tokens>();
    t->Keys = keychain::Keychain::Open(std::string(kService), backend ? backend : faulty);
    t->Account = "signin";
    t->Marks = marks;
    t->Client = client;
    t->Base = [this] { return platform.Base(); };
    t->Now = [this] { return now; };
    return t;
  }
  std::optional<std::string> entry() { return store->Stored(keychain::Target(kService, "signin")); }
  std::size_t files() {
    auto all = marks->All();
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
  Platform::Pair signIn(Tokens& t) {
    auto pair = platform.SignIn();
    EXPECT_TRUE(t.Set(pair.access, pair.refresh));
    return pair;
  }
};

// Files that exist and are made as they are asked for, but cannot be removed
// (a disk gone read-only).
class RemovalsFail final : public Marks {
 public:
  explicit RemovalsFail(std::shared_ptr<Marks> inner) : inner_(std::move(inner)) {}
  Result<void> Make(std::string_view id) override { return inner_->Make(id); }
  Result<void> Remove(std::string_view) override { return Fail("read-only file system"); }
  Result<bool> Has(std::string_view id) override { return inner_->Has(id); }
  Result<std::vector<std::string>> All() override { return inner_->All(); }

 private:
  std::shared_ptr<Marks> inner_;
};

TEST_F(KnownTest, AFirstReadThatFailsIsNotNobody) {
  Platform::Pair a;
  {
    auto first = run();
    a = signIn(*first);
  }
  ASSERT_TRUE(entry());
  ASSERT_EQ(files(), 1u);

  auto t = run();
  faulty->FailNth(Op::Read, 1, kBusy);
  EXPECT_FALSE(t->Known());
  const int reads = faulty->Calls(Op::Read);
  EXPECT_FALSE(t->SignedIn());
  EXPECT_EQ(t->Access(), "");
  // Nothing is refused, replaced or ended on the strength of that read.
  auto renewed = t->Renew(Context::Background());
  ASSERT_TRUE(renewed.err);
  EXPECT_TRUE(renewed.err->Is(ErrNotKnown));
  EXPECT_FALSE(renewed.err->Is(ErrSignedOut));
  EXPECT_EQ(platform.Renewals(), 0);
  // Before RetryEvery has passed the read is not tried again.
  EXPECT_FALSE(t->SignedIn());
  EXPECT_EQ(faulty->Calls(Op::Read), reads);

  // Once it has, the next use reads the entry: A is signed in within the run.
  now += t->RetryEvery;
  EXPECT_TRUE(t->SignedIn());
  EXPECT_TRUE(t->Known());
  EXPECT_EQ(t->RefreshToken(), a.refresh);
  EXPECT_EQ(t->Access(), a.access);
  EXPECT_EQ(files(), 1u);
}

TEST_F(KnownTest, NoSignInIsTakenReplacedOrEndedWhileTheKeychainIsSilent) {
  Platform::Pair a;
  {
    auto first = run();
    a = signIn(*first);
  }
  const auto before = entry();
  auto t = run();
  faulty->FailFrom(Op::Read, 1, kBusy);
  // A new sign-in would replace an entry never read: refused, and nothing of
  // it is held.
  auto b = platform.SignIn();
  auto set = t->Set(b.access, b.refresh);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(ErrNotKept));
  EXPECT_TRUE(set.error().Is(ErrNotKnown));
  EXPECT_FALSE(t->SetDemo("demo-token"));
  EXPECT_FALSE(t->SignedIn());
  // An ending takes nothing.
  Taken taken = t->Take();
  EXPECT_FALSE(taken.Known);
  EXPECT_EQ(taken.Pair.Refresh, "");
  EXPECT_EQ(entry(), before) << "the entry never read was changed";
  EXPECT_EQ(files(), 1u) << "the file of the sign-in never read was removed";
  // Settle reads it once the keychain answers.
  faulty->Clear();
  ASSERT_TRUE(t->Settle());
  EXPECT_TRUE(t->SignedIn());
  EXPECT_EQ(t->RefreshToken(), a.refresh);
}

TEST_F(KnownTest, APairTheKeychainRefusedIsOwedUntilItIsKept) {
  struct Road {
    std::string name;
    std::function<void(Tokens&)> keep;
  };
  // Each way in which the owed pair goes again: the next use once
  // RetryEvery has passed, a settling, the close.
  const Road roads[] = {
      {"the next use",
       [&](Tokens& tk) {
         (void)tk.Access();  // too soon: not tried
         EXPECT_TRUE(tk.Owed());
         now += tk.RetryEvery;
         (void)tk.Access();
       }},
      {"a settling", [](Tokens& tk) { EXPECT_TRUE(tk.Settle()); }},
      {"the close", [](Tokens& tk) { tk.Stop(); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto t = run();
    const auto a = signIn(*t);
    platform.Expire(a.access);
    // The platform swaps the pair; the keychain refuses that one write.
    faulty->FailNth(Op::Change, 1, kBusy);
    auto renewed = t->Renew(Context::Background());
    ASSERT_FALSE(renewed.access.empty());
    ASSERT_TRUE(renewed.err);  // the keeping failed; the token is good
    const std::string fresh = t->RefreshToken();
    ASSERT_NE(fresh, a.refresh);
    ASSERT_TRUE(entry());
    EXPECT_NE(entry()->find(a.refresh), std::string::npos) << "the keychain holds the old pair";
    EXPECT_TRUE(t->Owed());

    road.keep(*t);
    EXPECT_FALSE(t->Owed());
    ASSERT_TRUE(entry());
    EXPECT_NE(entry()->find(fresh), std::string::npos) << "the renewed pair was never kept";
    t.reset();
    // The next start renews with the pair the platform holds live.
    auto next = run();
    EXPECT_EQ(next->RefreshToken(), fresh);
    platform.Expire(next->Access());
    auto again = next->Renew(Context::Background());
    EXPECT_FALSE(again.err) << again.err->Text();
  }
}

TEST_F(KnownTest, AnEndingIsRecordedByTheSignInsFileWhereTheKeychainRefuses) {
  auto t = run();
  const auto a = signIn(*t);
  ASSERT_EQ(files(), 1u);
  // The keychain takes no change (its file lies on a full disk); removing
  // the sign-in's file needs no room.
  faulty->FailFrom(Op::Change, 1, kBusy);
  Taken taken = t->Take();
  EXPECT_TRUE(taken.Known);
  EXPECT_EQ(taken.Pair.Refresh, a.refresh);
  EXPECT_FALSE(taken.Left) << taken.Left->Text();
  EXPECT_FALSE(t->SignedIn());
  EXPECT_EQ(files(), 0u);
  EXPECT_NE(entry()->find(a.refresh), std::string::npos) << "the keychain still holds A";
  EXPECT_TRUE(t->Owed());
  t.reset();  // the close cannot take it out either

  // The next start finds A's entry without its file: A was ended here.
  faulty->Clear();
  auto next = run();
  EXPECT_FALSE(next->SignedIn());
  EXPECT_TRUE(next->Known());
  auto ended = next->EndedHere();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Pair.Refresh, a.refresh);
  EXPECT_EQ(ended->Pair.Access, a.access);
  // The entry stays until A is kept to be ended elsewhere.
  EXPECT_TRUE(entry());
  next->EndedKept(ended->ID);
  EXPECT_FALSE(entry());
  EXPECT_FALSE(next->EndedHere());
}

TEST_F(KnownTest, AnEndingNothingCouldRecordIsTold) {
  // Files that cannot be removed (a read-only disk) and a keychain that
  // takes no change: Left says so.
  auto t = run();
  t->Marks = std::make_shared<RemovalsFail>(marks);
  signIn(*t);
  faulty->FailFrom(Op::Change, 1, kBusy);
  Taken taken = t->Take();
  ASSERT_TRUE(taken.Left);
  EXPECT_TRUE(taken.Left->Is(kBusy));
  EXPECT_FALSE(t->SignedIn());
  EXPECT_TRUE(t->Owed());
  // Once they take changes again, the settling records it.
  faulty->Clear();
  t->Marks = marks;
  EXPECT_TRUE(t->Settle());
  EXPECT_FALSE(t->Owed());
  EXPECT_FALSE(entry());
  EXPECT_EQ(files(), 0u);
}

TEST_F(KnownTest, AMemoryKeychainSeesNobodyOnlyWhereNoSignInIsHeldHere) {
  // No sign-in file here: a run without a keychain lets a learner sign in
  // for the run, and makes no file for it.
  auto silent = run(nullptr);
  silent->Keys = keychain::Keychain::Open(std::string(kService), nullptr);
  EXPECT_TRUE(silent->Known());
  signIn(*silent);
  EXPECT_TRUE(silent->SignedIn());
  EXPECT_EQ(files(), 0u);
  silent.reset();

  // With a sign-in held in the durable keychain, a run that cannot reach it
  // does not know who is signed in, and takes no sign-in over it.
  {
    auto durable = run();
    signIn(*durable);
  }
  auto blind = run();
  blind->Keys = keychain::Keychain::Open(std::string(kService), nullptr);
  EXPECT_FALSE(blind->Known());
  EXPECT_FALSE(blind->SignedIn());
  auto b = platform.SignIn();
  EXPECT_FALSE(blind->Set(b.access, b.refresh));
  EXPECT_EQ(files(), 1u);
}

// An earlier version's sign-in has no file: a run that cannot reach the
// keychain knows of it only by what its learner kept here.
TEST_F(KnownTest, AMemoryKeychainSeesNobodyOnlyWhereNothingOfAPersonIsKept) {
  const auto a = platform.SignIn();
  ASSERT_TRUE(store->Write(kService, "signin",
                           R"({"refresh":")" + a.refresh + R"(","access":")" + a.access + R"("})"));
  ASSERT_EQ(files(), 0u);
  struct row {
    std::string name;
    std::function<Result<bool>()> holds;
    bool known;
  };
  const std::vector<row> rows = {
      {"writes or rows of a person are kept", [] { return Result<bool>(true); }, false},
      {"the store cannot tell", [] { return Result<bool>(Fail(Error("disk I/O error"))); }, false},
      {"nothing of anybody's is kept", [] { return Result<bool>(false); }, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto blind = run();
    blind->Keys = keychain::Keychain::Open(std::string(kService), nullptr);
    blind->HoldsAPersonsThings = r.holds;
    EXPECT_EQ(blind->Known(), r.known);
    EXPECT_FALSE(blind->SignedIn());
    if (r.known) continue;
    auto b = platform.SignIn();
    auto set = blind->Set(b.access, b.refresh);
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().Is(ErrNotKept));
    EXPECT_FALSE(blind->SignedIn());
  }
  EXPECT_NE(entry()->find(a.refresh), std::string::npos) << "A's entry was replaced";
}

TEST_F(KnownTest, AnEntryOfAnEarlierVersionIsHeldAndGetsAFile) {
  const auto a = platform.SignIn();
  ASSERT_TRUE(store->Write(kService, "signin",
                           R"({"refresh":")" + a.refresh + R"(","access":")" + a.access + R"("})"));
  auto t = run();
  EXPECT_TRUE(t->SignedIn());
  EXPECT_EQ(files(), 1u);
  ASSERT_TRUE(entry());
  EXPECT_NE(entry()->find(R"("id":)"), std::string::npos) << *entry();
  // Files of sign-ins the keychain no longer holds are spent by a read.
  ASSERT_TRUE(marks->Make(std::string(32, 'a')));
  auto next = run();
  EXPECT_TRUE(next->SignedIn());
  EXPECT_EQ(files(), 1u);
}

// A keychain whose changes hang while it is told to (a keyring waiting on its
// unlock prompt, or a Secret Service that does not answer), until let go.
class Hanging final : public keychain::Backend {
 public:
  explicit Hanging(std::shared_ptr<keychain::Backend> inner) : inner_(std::move(inner)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    return inner_->Read(service, entry);
  }
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    hangHere();
    return inner_->Write(service, entry, value);
  }
  Result<void> Remove(std::string_view service, std::string_view entry) override {
    hangHere();
    return inner_->Remove(service, entry);
  }
  void Hang() {
    std::scoped_lock lock(mu_);
    hanging_ = true;
  }
  void LetGo() {
    {
      std::scoped_lock lock(mu_);
      hanging_ = false;
    }
    cv_.notify_all();
  }
  // Until a change hangs; false when `bound` passed first (a failure bound).
  bool AwaitHung(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return hung_ > 0; });
  }

 private:
  void hangHere() {
    std::unique_lock lock(mu_);
    if (!hanging_) return;
    ++hung_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hanging_; });
    --hung_;
  }
  std::shared_ptr<keychain::Backend> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hanging_ = false;
  int hung_ = 0;
};

TEST_F(KnownTest, AtTheCloseASignInWhoseRefreshTokenTheKeychainHoldsIsNotEnded) {
  // The keychain refuses every change from some point until after the close
  // (a locked keyring), and what it refused leaves the refresh token it
  // holds as it was: that entry brings the learner back at the next start,
  // so the sign-in is not one that nothing here holds.
  struct Case {
    std::string name;
    std::function<void(std::unique_ptr<Tokens>&, Platform::Pair&)> refused;
  };
  const Case cases[] = {
      {"an access token handed over by an answer",
       [this](std::unique_ptr<Tokens>& t, Platform::Pair& a) {
         t = run();
         a = signIn(*t);
         faulty->FailFrom(Op::Change, 1, kBusy);
         EXPECT_FALSE(t->SetAccessOf(t->SignIn(), "a-fresh-access-token"));
       }},
      {"an access token alone in a sign-in path's answer",
       [this](std::unique_ptr<Tokens>& t, Platform::Pair& a) {
         t = run();
         a = signIn(*t);
         faulty->FailFrom(Op::Change, 1, kBusy);
         EXPECT_FALSE(t->Set("a-fresh-access-token", ""));
       }},
      {"the id given to an earlier version's entry",
       [this](std::unique_ptr<Tokens>& t, Platform::Pair& a) {
         a = platform.SignIn();
         ASSERT_TRUE(
             store->Write(kService, "signin",
                          R"({"refresh":")" + a.refresh + R"(","access":")" + a.access + R"("})"));
         faulty->FailFrom(Op::Change, 1, kBusy);
         t = run();
         EXPECT_TRUE(t->SignedIn());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Tokens> t;
    Platform::Pair a;
    c.refused(t, a);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Owed());
    ASSERT_NE(entry()->find(a.refresh), std::string::npos)
        << "the keychain holds A's refresh token";
    std::vector<Held> ended;
    t->Unkept = [&](const std::string&, const Held& pair) { ended.push_back(pair); };
    t->Stop();  // the keychain still refuses
    for (const Held& pair : ended) {
      EXPECT_NE(pair.Refresh, a.refresh)
          << "A's sign-in was handed over to be ended on the platform, though the keychain "
             "holds its refresh token and the next start signs A in with it";
    }
    t.reset();
    faulty->Clear();
    auto next = run();
    EXPECT_TRUE(next->SignedIn());
    EXPECT_EQ(next->RefreshToken(), a.refresh);
    next.reset();
    ASSERT_TRUE(store->Remove(kService, "signin"));
    std::error_code ec;
    fs::remove_all(root + "/signins", ec);
  }
}

TEST_F(KnownTest, ASignOutOverAnEntryFoundEndedIsRecordedOrTold) {
  // A's sign-out was recorded by A's file alone: the keychain kept A's entry.
  {
    auto first = run();
    signIn(*first);
    faulty->FailFrom(Op::Change, 1, kBusy);
    ASSERT_FALSE(first->Take().Left);
  }
  faulty->Clear();
  // The next start finds A ended. Before A is kept to be ended elsewhere
  // (the store refuses, say), B's sign-in is refused: B's entry would take
  // the place of A's, the only record of A's ending.
  auto t = run();
  const auto ended = t->EndedHere();
  ASSERT_TRUE(ended);
  const auto refused = platform.SignIn();
  auto set = t->Set(refused.access, refused.refresh);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(ErrNotKept));
  ASSERT_NE(entry()->find(ended->Pair.Refresh), std::string::npos)
      << "the record of A's ending went";
  // Once A is kept to be ended, B signs in over it.
  t->EndedKept(ended->ID);
  const auto b = signIn(*t);
  ASSERT_NE(entry()->find(b.refresh), std::string::npos);
  // B signs out on a disk that has gone read-only: B's file stays.
  t->Marks = std::make_shared<RemovalsFail>(marks);
  Taken taken = t->Take();
  EXPECT_EQ(taken.Pair.Refresh, b.refresh);
  t.reset();
  auto next = run();
  // Either the ending went through, or the sign-out is told that it did not.
  EXPECT_TRUE(taken.Left || !next->SignedIn())
      << "B's sign-out was reported as done, and B is signed in at the next start";
  EXPECT_TRUE(taken.Left || next->RefreshToken() != b.refresh);
}

TEST_F(KnownTest, TheCloseEndsWithinItsBoundWhileTheKeychainHangs) {
  // A failure bound only: the close's own bound is one and a half graces.
  constexpr auto kFailureBound = std::chrono::seconds(10);
  struct Case {
    std::string name;
    // Leaves a call of the tokens hanging in the keychain, on `busy`.
    std::function<void(Tokens&, std::jthread& busy)> hang;
  };
  auto hanging = std::make_shared<Hanging>(faulty);
  const Case cases[] = {
      {"the keeping of a renewal's new pair",
       [&](Tokens& t, std::jthread& busy) {
         platform.Expire(t.Access());
         hanging->Hang();
         busy = std::jthread([&t] { (void)t.Renew(Context::Background()); });
       }},
      {"a request trying an owed change again",
       [&](Tokens& t, std::jthread& busy) {
         faulty->FailNth(Op::Change, 1, kBusy);
         EXPECT_FALSE(t.SetAccessOf(t.SignIn(), "a-fresh-access-token"));
         hanging->Hang();
         now += t.RetryEvery;
         busy = std::jthread([&t] { (void)t.Access(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = run(hanging);
    t->CloseGrace = std::chrono::milliseconds(100);
    signIn(*t);
    std::jthread busy;
    c.hang(*t, busy);
    ASSERT_TRUE(hanging->AwaitHung(kFailureBound));
    auto stopping = std::async(std::launch::async, [&] { t->Stop(); });
    const bool inBound = stopping.wait_for(kFailureBound) == std::future_status::ready;
    hanging->LetGo();
    stopping.wait();
    if (busy.joinable()) busy.join();
    EXPECT_TRUE(inBound) << "the close waited for a keychain that hangs";
  }
}

TEST_F(KnownTest, ACallAfterTheTokensCloseEndsWithinItsBoundWhileTheKeychainHangs) {
  // A failure bound only: the call's own bound is half a grace.
  constexpr auto kFailureBound = std::chrono::seconds(10);
  auto hanging = std::make_shared<Hanging>(faulty);
  auto t = run(hanging);
  t->CloseGrace = std::chrono::milliseconds(100);
  signIn(*t);
  // Nothing is owed: the tokens' close asks nothing of the keychain.
  t->Stop();
  // The proxy's requests end after the tokens' close, and the program's
  // close waits for them: one of them hands over a fresh access token just
  // as the keyring stops answering.
  hanging->Hang();
  std::promise<void> returned;
  auto back = returned.get_future();
  std::jthread request([&] {
    (void)t->SetAccessOf(t->SignIn(), "a-fresh-access-token");
    returned.set_value();
  });
  ASSERT_TRUE(hanging->AwaitHung(kFailureBound));
  const bool inBound = back.wait_for(kFailureBound) == std::future_status::ready;
  hanging->LetGo();
  request.join();
  EXPECT_TRUE(inBound) << "a call after the close waited for a keychain that hangs, and the "
                          "program's close with it";
}

// Whether `done` comes true before `bound` (a failure bound only): for what
// a thread of the keychain's does last, which nothing else waits on.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(KnownTest, AKeychainCallThatHangsHoldsOnlyItsOwnCaller) {
  // A failure bound only: nothing below waits for time to pass.
  constexpr auto kFailureBound = std::chrono::seconds(10);
  using HangOp = testsupport::HangingKeychain::Op;
  struct Case {
    std::string name;
    // Starts, on `busy`, a use of the tokens whose keychain change hangs.
    std::function<void(Tokens&, std::jthread& busy)> hang;
  };
  const Case cases[] = {
      {"a page's answer hands over a fresh access token",
       [](Tokens& t, std::jthread& busy) {
         busy = std::jthread([&t] { (void)t.SetAccessOf(t.SignIn(), "a-fresh-access-token"); });
       }},
      {"a renewal keeps its new pair",
       [this](Tokens& t, std::jthread& busy) {
         platform.Expire(t.Access());
         busy = std::jthread([&t] { (void)t.Renew(Context::Background()); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hanging = std::make_shared<testsupport::HangingKeychain>(faulty);
    auto t = run(hanging);
    // Only what this test does ends the keychain's wait.
    t->Keys->SetBound(std::chrono::hours(1));
    const auto a = signIn(*t);
    hanging->Hang(HangOp::Change, "signin");
    std::jthread busy;
    c.hang(*t, busy);
    ASSERT_TRUE(hanging->AwaitHung(1, kFailureBound));
    // Another page reads meanwhile.
    auto reading = std::async(std::launch::async, [&] {
      return std::pair{t->SignedIn(), t->RefreshToken()};
    });
    const bool answered = reading.wait_for(kFailureBound) == std::future_status::ready;
    EXPECT_TRUE(answered) << "another request waited for the keychain's call";
    // The keychain is cut, as the program's close does first: the call's
    // own caller stops waiting too.
    t->Cut();
    busy.join();
    EXPECT_TRUE(t->Owed()) << "a change the keychain never answered is not owed";
    hanging->LetGo();
    if (answered) {
      const auto [signedIn, refresh] = reading.get();
      EXPECT_TRUE(signedIn);
      EXPECT_NE(refresh, "");
    }
    // The change went through after its caller gave up: the tokens learn of
    // it, and owe nothing more.
    EXPECT_TRUE(eventually([&] { return !t->Owed(); }, kFailureBound))
        << "a change that went through late is still owed";
    EXPECT_NE(entry()->find(t->RefreshToken()), std::string::npos);
    (void)a;
    t.reset();
    ASSERT_TRUE(store->Remove(kService, "signin"));
    std::error_code ec;
    fs::remove_all(root + "/signins", ec);
  }
}

TEST_F(KnownTest, AKeychainCallThatHangsEndsAtItsBoundAndIsOwed) {
  constexpr auto kFailureBound = std::chrono::seconds(10);
  using HangOp = testsupport::HangingKeychain::Op;
  auto hanging = std::make_shared<testsupport::HangingKeychain>(faulty);
  auto t = run(hanging);
  signIn(*t);
  // The bound passes while the change hangs.
  t->Keys->SetBound(std::chrono::milliseconds(20));
  hanging->Hang(HangOp::Change, "signin");
  auto set = t->SetAccessOf(t->SignIn(), "a-fresh-access-token");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(keychain::ErrLate)) << set.error().Text();
  EXPECT_TRUE(t->Owed());
  EXPECT_EQ(t->Access(), "a-fresh-access-token") << "the token is good for this run";
  // Another change meanwhile does not queue behind the one stuck: it fails
  // at once, and is owed in its turn.
  EXPECT_FALSE(t->SetAccessOf(t->SignIn(), "a-fresher-access-token"));
  // The first change reaches the back-end in its own time (its caller may
  // have given up before its thread ran); the second one never does.
  ASSERT_TRUE(hanging->AwaitHung(1, kFailureBound));
  EXPECT_EQ(hanging->Hung(), 1);
  hanging->LetGo();
  // The first change went through late; the second is still owed, and the
  // next settling keeps it.
  ASSERT_TRUE(hanging->AwaitAnswered(1, kFailureBound));
  EXPECT_TRUE(t->Owed());
  t->Keys->SetBound(std::chrono::seconds(5));
  EXPECT_TRUE(eventually([&] { return bool(t->Settle()); }, kFailureBound));
  EXPECT_FALSE(t->Owed());
  EXPECT_NE(entry()->find("a-fresher-access-token"), std::string::npos);
}

TEST_F(KnownTest, AReadOnItsWayFindsTheSignInNotKnownAtOnce) {
  constexpr auto kFailureBound = std::chrono::seconds(10);
  using HangOp = testsupport::HangingKeychain::Op;
  {
    auto first = run();
    signIn(*first);
  }
  auto hanging = std::make_shared<testsupport::HangingKeychain>(faulty);
  hanging->Hang(HangOp::Read, "signin");
  auto t = run(hanging);
  t->Keys->SetBound(std::chrono::hours(1));
  std::jthread reading([&] { (void)t->SignedIn(); });
  ASSERT_TRUE(hanging->AwaitHung(1, kFailureBound));
  auto other = std::async(std::launch::async, [&] { return t->Known(); });
  ASSERT_EQ(other.wait_for(kFailureBound), std::future_status::ready)
      << "a use waited for the read on its way";
  EXPECT_FALSE(other.get());
  hanging->LetGo();
  reading.join();
  EXPECT_TRUE(t->Known());
  EXPECT_TRUE(t->SignedIn());
}

TEST_F(KnownTest, ASignInMovedFromMemoryOutlivesAKillBeforeItsFile) {
  // The keychain's first look-up fails: the run begins memory-only, and B
  // signs in for it (no sign-in file is here).
  store->FailProbe(kBusy);
  auto t = run();
  ASSERT_FALSE(t->Keys->Durable());
  const auto b = signIn(*t);
  // The keychain answers at the probe's tick: what the run kept in memory
  // moves to it. The program is killed before the tokens hear of the move.
  store->FailProbe(std::nullopt);
  ASSERT_TRUE(t->Keys->Reprobe().durable);
  t.reset();
  // B never signed out.
  auto next = run();
  EXPECT_FALSE(next->EndedHere()) << "B's sign-in was taken as one ended here";
  EXPECT_TRUE(next->SignedIn());
  EXPECT_EQ(next->RefreshToken(), b.refresh);
}

// Two settlings at once: the first one's read after the move fails (the
// other's call holds the line), and the second one hears of the move again.
TEST_F(KnownTest, TheNoteThatTheEntryWasReplacedUnseenOutlivesAReadThatFails) {
  const auto a = platform.SignIn();
  ASSERT_TRUE(store->Write(kService, "signin",
                           R"({"refresh":")" + a.refresh + R"(","access":")" + a.access + R"("})"));
  // The run begins memory-only on a computer that keeps nothing of anybody's:
  // B signs in for the run over the entry it cannot see, and signs out.
  store->FailProbe(kBusy);
  auto t = run();
  ASSERT_FALSE(t->Keys->Durable());
  signIn(*t);
  ASSERT_TRUE(t->Clear());
  store->FailProbe(std::nullopt);
  ASSERT_TRUE(t->Keys->Reprobe().durable);
  faulty->FailNth(Op::Read, 1, kBusy);
  t->Moved();
  EXPECT_FALSE(t->Known());
  t->Moved();
  // A's entry was replaced by this run: it is ended, not held again.
  EXPECT_FALSE(t->SignedIn()) << "the entry this run replaced unseen is signed in again";
  auto ended = t->EndedHere();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Pair.Refresh, a.refresh);
}

// Files that cannot be made while `failing` is set (the folder is in the
// way); the rest as the inner ones.
class MakesFail final : public Marks {
 public:
  explicit MakesFail(std::shared_ptr<Marks> inner) : inner_(std::move(inner)) {}
  Result<void> Make(std::string_view id) override {
    if (failing) return Fail("sign-in files: not a folder");
    return inner_->Make(id);
  }
  Result<void> Remove(std::string_view id) override { return inner_->Remove(id); }
  Result<bool> Has(std::string_view id) override { return inner_->Has(id); }
  Result<std::vector<std::string>> All() override { return inner_->All(); }
  bool failing = false;

 private:
  std::shared_ptr<Marks> inner_;
};

TEST_F(KnownTest, AnEntryKeptAfterTheMoveBeforeItsFileNamesNone) {
  struct Case {
    std::string name;
    // What keeps B's entry again once it has moved, before its file is made.
    std::function<void(Tokens&, const Platform::Pair&)> keep;
  };
  const std::vector<Case> cases = {
      {"a fresh access token",
       [](Tokens& t, const Platform::Pair&) {
         EXPECT_TRUE(t.SetAccessOf(t.SignIn(), "a-fresh-access-token"));
       }},
      {"a renewal",
       [this](Tokens& t, const Platform::Pair& b) {
         platform.Expire(b.access);
         auto renewed = t.Renew(Context::Background());
         EXPECT_FALSE(renewed.err) << renewed.err->Text();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run begins memory-only, and B signs in for it.
    store->FailProbe(kBusy);
    auto t = run();
    auto files = std::make_shared<MakesFail>(marks);
    t->Marks = files;
    ASSERT_FALSE(t->Keys->Durable());
    const auto b = signIn(*t);
    // The keychain answers at the probe's tick, and B's entry moves to it;
    // B's file cannot be made yet.
    store->FailProbe(std::nullopt);
    files->failing = true;
    ASSERT_TRUE(t->Keys->Reprobe().durable);
    t->Moved();
    c.keep(*t, b);
    ASSERT_TRUE(entry());
    EXPECT_EQ(entry()->find(R"("id")"), std::string::npos) << "the entry names a file not made";
    // A kill.
    t.reset();
    auto next = run();
    EXPECT_FALSE(next->EndedHere()) << "B's sign-in was taken as one ended here";
    EXPECT_TRUE(next->SignedIn());
    next.reset();
    (void)store->Remove(kService, "signin");
    std::error_code ec;
    fs::remove_all(root + "/signins", ec);
  }
}

// A pair that the keychain had not taken by the close (a renewal's, or a new
// sign-in's) is handed back at the next start: it belongs to the sign-in
// held then for as long as that sign-in's file is there and the keychain
// holds nothing that came after it.
TEST_F(KnownTest, APairKeptAtTheCloseComesBackToItsSignInOnly) {
  struct Case {
    std::string name;
    // The runs before the start: gives the pair Unkept was handed at the
    // close, and the refresh token that is to be held at the start.
    std::function<std::pair<Held, std::string>()> before;
    Adopted first;  // what the first Adopt tells
    // Whether the sign-in held at the start replaced one found ended here.
    bool endsReplaced = false;
  };
  // A signs in, and the keychain refuses every change from A's renewal on
  // until after the close: the platform has retired the pair it holds.
  const auto renewalRefused = [this] {
    Held unkept;
    auto t = run();
    signIn(*t);
    faulty->FailFrom(Op::Change, 1, kBusy);
    EXPECT_FALSE(t->Renew(Context::Background()).access.empty());
    t->Unkept = [&](const std::string&, const Held& pair) { unkept = pair; };
    t->Stop();
    faulty->Clear();
    return unkept;
  };
  const std::vector<Case> cases = {
      {"a renewed pair the keychain refused",
       [&] {
         Held p = renewalRefused();
         return std::pair{p, p.Refresh};
       },
       Adopted::Kept},
      {"a new sign-in over nobody that the keychain refused",
       [&] {
         Held unkept;
         auto t = run();
         faulty->FailFrom(Op::Change, 1, kBusy);
         const auto b = platform.SignIn();
         EXPECT_FALSE(t->Set(b.access, b.refresh));
         t->Unkept = [&](const std::string&, const Held& pair) { unkept = pair; };
         t->Stop();
         faulty->Clear();
         return std::pair{unkept, b.refresh};
       },
       Adopted::Kept},
      {"a new sign-in over A that the keychain refused, A's entry left",
       [&] {
         Held unkept;
         auto t = run();
         signIn(*t);
         faulty->FailFrom(Op::Change, 1, kBusy);
         (void)t->Take();
         const auto b = platform.SignIn();
         EXPECT_FALSE(t->Set(b.access, b.refresh));
         t->Unkept = [&](const std::string&, const Held& pair) { unkept = pair; };
         t->Stop();
         faulty->Clear();
         return std::pair{unkept, b.refresh};
       },
       // A's entry is the only record of A's ending until it is kept.
       Adopted::Held, true},
      {"a pair whose sign-in ended since (its file gone)",
       [&] {
         Held p = renewalRefused();
         EXPECT_TRUE(marks->Remove(p.ID));
         return std::pair{p, std::string()};
       },
       Adopted::Ended},
      {"a pair of A while the keychain holds a later sign-in, A's file left",
       [&] {
         Held p = renewalRefused();
         std::string c;
         {
           auto t = run();
           c = signIn(*t).refresh;
         }
         EXPECT_TRUE(marks->Make(p.ID));
         return std::pair{p, c};
       },
       Adopted::Ended},
      {"a pair of A while the keychain holds a later pair of A",
       [&] {
         Held p = renewalRefused();
         EXPECT_TRUE(store->Write(
             kService, "signin", R"({"refresh":"later","access":"later","id":")" + p.ID + R"("})"));
         return std::pair{p, std::string("later")};
       },
       Adopted::Kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pair, held] = c.before();
    ASSERT_FALSE(pair.Refresh.empty()) << "nothing was handed over at the close";
    ASSERT_FALSE(pair.ID.empty());
    auto t = run();
    // Handed back before the first read, and again: the same outcome.
    EXPECT_EQ(t->Adopt(pair), c.first);
    EXPECT_EQ(t->RefreshToken(), held);
    if (c.endsReplaced) {
      auto ended = t->EndedHere();
      ASSERT_TRUE(ended);
      EXPECT_NE(ended->Pair.Refresh, held);
      EXPECT_EQ(entry()->find(held), std::string::npos)
          << "the entry that records an ending was overwritten before it was kept";
      t->EndedKept(ended->ID);
      EXPECT_EQ(t->Adopt(pair), Adopted::Kept);
    } else {
      EXPECT_EQ(t->Adopt(pair), c.first);
    }
    if (!held.empty()) {
      EXPECT_NE(entry().value_or("").find(held), std::string::npos)
          << "the keychain does not hold the sign-in held";
    }
    t.reset();
    // The next start holds the same, from the keychain alone.
    auto next = run();
    EXPECT_EQ(next->RefreshToken(), held);
    next.reset();
    (void)store->Remove(kService, "signin");
    std::error_code ec;
    fs::remove_all(root + "/signins", ec);
  }
}

TEST_F(KnownTest, APairKeptAtTheCloseWaitsForTheKeychainsFirstAnswer) {
  Held unkept;
  {
    auto t = run();
    signIn(*t);
    faulty->FailFrom(Op::Change, 1, kBusy);
    ASSERT_FALSE(t->Renew(Context::Background()).access.empty());
    t->Unkept = [&](const std::string&, const Held& pair) { unkept = pair; };
    t->Stop();
    faulty->Clear();
  }
  ASSERT_FALSE(unkept.Refresh.empty());
  auto t = run();
  faulty->FailNth(Op::Read, 1, kBusy);
  EXPECT_EQ(t->Adopt(unkept), Adopted::NotKnown);
  EXPECT_FALSE(t->SignedIn());
  // The read of a later use takes it in.
  now += t->RetryEvery;
  EXPECT_TRUE(t->SignedIn());
  EXPECT_EQ(t->RefreshToken(), unkept.Refresh);
  EXPECT_EQ(t->Adopt(unkept), Adopted::Kept);
}

// The sign-in held moves through its states as the machine says, and its
// invariants hold after every move, also where a disk or the keychain
// refuses a step.
TEST_F(KnownTest, EveryMoveOfTheSignInHeldKeepsItsInvariants) {
  auto makes = std::make_shared<MakesFail>(marks);
  struct Step {
    std::string what;
    std::function<void(Tokens&)> move;
    HeldState after;
  };
  struct Road {
    std::string name;
    std::function<void()> before;  // the computer as the road finds it, once the keychain is open
    std::vector<Step> steps;
  };
  Platform::Pair a;
  const auto signInA = [&](Tokens& t) { a = signIn(t); };
  const std::vector<Road> roads = {
      {"a sign-in and a sign-out",
       [] {},
       {{"the first use", [](Tokens& t) { (void)t.Known(); }, HeldState::Nobody},
        {"a sign-in", signInA, HeldState::Held},
        {"the sign-out's first step", [](Tokens& t) { EXPECT_TRUE(t.Unmark(t.SignIn())); },
         HeldState::Ending},
        {"the sign-out", [](Tokens& t) { EXPECT_FALSE(t.Take().Left); }, HeldState::Nobody}}},
      {"a read that fails, then answers",
       [this] { faulty->FailNth(Op::Read, 1, kBusy); },
       {{"the first use", [](Tokens& t) { (void)t.Known(); }, HeldState::NotKnown},
        {"a settling", [](Tokens& t) { (void)t.Settle(); }, HeldState::Nobody}}},
      {"an ending kept by the entry alone",
       [] {},
       {{"a sign-in", signInA, HeldState::Held},
        {"a sign-out that leaves the entry", [](Tokens& t) { (void)t.Take(false); },
         HeldState::EndedHere},
        {"its ending kept elsewhere",
         [](Tokens& t) {
           auto ended = t.EndedHere();
           ASSERT_TRUE(ended);
           t.EndedKept(ended->ID);
         },
         HeldState::Nobody}}},
      {"an earlier version's entry whose file the disk refuses",
       [this, makes] {
         ASSERT_TRUE(faulty->Write(kService, "signin", R"({"refresh":"r-old","access":"a-old"})"));
         makes->failing = true;
       },
       {{"the first use", [](Tokens& t) { (void)t.Known(); }, HeldState::Held},
        {"the disk takes it again, and a settling",
         [makes](Tokens& t) {
           makes->failing = false;
           EXPECT_TRUE(t.Settle());
         },
         HeldState::Held}}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    store = std::make_shared<keychain::FakeBackend>();
    faulty = std::make_shared<FaultyBackend>(store);
    makes->failing = false;
    for (const std::string& id : marks->All().value_or(std::vector<std::string>{})) {
      ASSERT_TRUE(marks->Remove(id));
    }
    auto t = run();
    t->Marks = makes;
    road.before();
    for (const Step& step : road.steps) {
      SCOPED_TRACE(step.what);
      step.move(*t);
      EXPECT_EQ(NameOf(StateOf(*t)), NameOf(step.after));
      for (const std::string& broken : BrokenInvariants(*t)) ADD_FAILURE() << broken;
    }
  }
  // The earlier version's entry names its file once the disk took it.
  auto text = entry();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"id\""), std::string::npos) << *text;
  EXPECT_EQ(files(), 1u);
}

}  // namespace
}  // namespace velkora::auth
