#include "auth/tokens.h"
#include "auth/tokens_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "http/client.h"
#include "keychain/backend.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "support/platform.h"

namespace velkora::auth {
namespace {

using testsupport::Platform;
using testsupport::Reply;
using namespace std::chrono_literals;

constexpr std::string_view kService = "velkora-tokens-test";
constexpr std::int64_t kNow = 1'800'000'000;  // seconds

// The fake credential store, which can also refuse deletes alone while it
// still takes writes.
class Refusing final : public keychain::Backend {
 public:
  explicit Refusing(std::shared_ptr<keychain::FakeBackend> inner) : inner_(std::move(inner)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    return inner_->Read(service, entry);
  }
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    return inner_->Write(service, entry, value);
  }
  Result<void> Remove(std::string_view service, std::string_view entry) override {
    if (auto err = deletes.load()) return Fail(*err);
    return inner_->Remove(service, entry);
  }
  // Deletes fail with this from now on (none: they work again).
  std::atomic<std::shared_ptr<const Error>> deletes;

 private:
  std::shared_ptr<keychain::FakeBackend> inner_;
};

class TokensTest : public ::testing::Test {
 protected:
  Platform platform;
  std::shared_ptr<keychain::FakeBackend> backend = std::make_shared<keychain::FakeBackend>();
  std::shared_ptr<Refusing> refusing = std::make_shared<Refusing>(backend);
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  std::string base = platform.Base();
  std::unique_ptr<Tokens> tokens = make();

  std::unique_ptr<Tokens> make() {
    auto t = std::make_unique<Tokens>();
    t->Keys = keychain::Keychain::Open(std::string(kService), refusing);
    t->Account = "signin";
    t->Client = client;
    t->Base = [this] { return base; };
    t->Now = [] { return Tokens::TimePoint(std::chrono::seconds(kNow)); };
    return t;
  }
  void plant(const std::string& entry) { (void)backend->Write(kService, "signin", entry); }
  std::optional<std::string> stored() {
    return backend->Stored(keychain::Target(kService, "signin"));
  }
  // Signs in on the platform and keeps the pair as a sign-in answer would.
  Platform::Pair signIn() {
    auto pair = platform.SignIn();
    EXPECT_TRUE(tokens->Set(pair.access, pair.refresh));
    return pair;
  }
};

std::string demo(std::int64_t exp) {
  return testsupport::JWT(R"({"exp":)" + std::to_string(exp) + "}");
}

TEST_F(TokensTest, ReadsTheEntryOnce) {
  // {"exp": 1800000100}, whose middle part is written with and without padding.
  const std::string unpadded = "eyJhbGciOiJub25lIn0.eyJleHAiOiAxODAwMDAwMTAwfQ.c2ln";
  const std::string padded = "eyJhbGciOiJub25lIn0.eyJleHAiOiAxODAwMDAwMTAwfQ==.c2ln";
  struct Case {
    std::string name, entry;
    bool signedIn, demo;
    std::string access;
  };
  const Case cases[] = {
      {"signed in", R"({"refresh":"r1","access":"a1"})", true, false, "a1"},
      {"access alone", R"({"refresh":"","access":"a1"})", false, false, "a1"},
      {"live demo", R"({"refresh":"","access":")" + demo(kNow + 60) + R"(","demo":true})", true,
       true, demo(kNow + 60)},
      {"expired demo", R"({"access":")" + demo(kNow - 1) + R"(","demo":true})", false, false,
       demo(kNow - 1)},
      {"demo with no exp", R"({"access":")" + testsupport::JWT("{}") + R"(","demo":true})", false,
       false, testsupport::JWT("{}")},
      {"demo of two parts", R"({"access":"eyJleHAiOjE5MDAwMDAwMDB9.c2ln","demo":true})", false,
       false, "eyJleHAiOjE5MDAwMDAwMDB9.c2ln"},
      {"demo padded", R"({"access":")" + padded + R"(","demo":true})", false, false, padded},
      {"unreadable", "not json", false, false, ""},
      {"keys in other case", R"({"REFRESH":"r2","Access":"a2"})", true, false, "a2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.entry);
    auto t = make();
    EXPECT_EQ(t->SignedIn(), c.signedIn);
    EXPECT_EQ(t->Demo(), c.demo);
    EXPECT_EQ(t->Access(), c.access);
  }
  // The same token without the padding is a live demo.
  plant(R"({"access":")" + unpadded + R"(","demo":true})");
  EXPECT_TRUE(make()->Demo());
}

TEST_F(TokensTest, AnAccessTokenAloneIsNotKeptForNobody) {
  const int before = backend->Calls();
  ASSERT_TRUE(tokens->Set("a1", ""));
  EXPECT_EQ(tokens->Access(), "");
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(backend->Calls(), before + 1);  // the one read of the entry, no write
}

TEST_F(TokensTest, ANewPairOverADemoEndsTheDemo) {
  ASSERT_TRUE(tokens->SetDemo(demo(kNow + 60)));
  EXPECT_TRUE(tokens->Demo());
  ASSERT_TRUE(tokens->Set("a2", "r2"));
  EXPECT_FALSE(tokens->Demo());
  // The entry names the address the sign-in was made under.
  const std::string at = R"(,"base":")" + base + R"("})";
  EXPECT_EQ(stored(), R"({"refresh":"r2","access":"a2")" + at);
  ASSERT_TRUE(tokens->Set("a3", ""));
  EXPECT_EQ(stored(), R"({"refresh":"r2","access":"a3")" + at);
  ASSERT_TRUE(tokens->Clear());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(tokens->SignedIn());
}

TEST_F(TokensTest, RenewWithoutARefreshTokenAsksNobody) {
  auto r = tokens->Renew(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrSignedOut));
  EXPECT_EQ(platform.Count("/api/v1/auth/refresh"), 0u);
}

TEST_F(TokensTest, RenewKeepsTheNewPair) {
  const auto pair = signIn();
  auto r = tokens->Renew(Context::Background());
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_TRUE(platform.Valid(r.access));
  EXPECT_NE(r.access, pair.access);
  EXPECT_EQ(tokens->Access(), r.access);
  EXPECT_NE(tokens->RefreshToken(), pair.refresh);
  EXPECT_NE(stored()->find(tokens->RefreshToken()), std::string::npos);
  const auto calls = platform.CallsOf("/api/v1/auth/refresh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"refresh_token":")" + pair.refresh + "\"}");
  EXPECT_EQ(calls[0].header.Get("Authorization"), "");
  EXPECT_EQ(calls[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].header.Get("Accept"), "application/json");
}

TEST_F(TokensTest, ARefusedRefreshEndsTheSignIn) {
  signIn();
  platform.RefuseRefresh(true);
  auto r = tokens->Renew(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrSignedOut));
  EXPECT_EQ(r.access, "");
  EXPECT_FALSE(tokens->SignedIn());
  EXPECT_EQ(tokens->Access(), "");
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(TokensTest, AnswersThatGiveNoPairAreOffline) {
  struct Case {
    std::string name;
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {"no refresh token", Reply::JSON(200, R"({"access_token":"a9"})"),
       "offline: refresh answer unreadable"},
      {"not json", Reply::Text(200, "text/html", "<p>hi</p>"),
       "offline: refresh answer unreadable"},
      {"server error", Reply::Problem(500, "down"),
       "offline: refresh answered 500 Internal Server Error"},
      {"too many", Reply::Problem(429, "slow down"),
       "offline: refresh answered 429 Too Many Requests"},
  };
  const auto pair = signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.Script("POST", "/api/v1/auth/refresh",
                    [&](const testsupport::Call&) { return c.reply; });
    auto r = tokens->Renew(Context::Background());
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(ErrOffline));
    EXPECT_EQ(r.err->Text(), c.text);
    EXPECT_EQ(tokens->RefreshToken(), pair.refresh);
    EXPECT_EQ(tokens->Access(), pair.access);
  }
}

TEST_F(TokensTest, AStoppedPlatformOrNoBaseIsOffline) {
  // A sign-in made while no address was in force has nowhere to renew, even
  // once one is.
  base = "";
  signIn();
  base = platform.Base();
  auto r = tokens->Renew(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(*r.err == ErrOffline);
  EXPECT_EQ(platform.Renewals(), 0);
  signIn();
  platform.Stop();
  r = tokens->Renew(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(*r.err == ErrOffline);
  EXPECT_TRUE(tokens->SignedIn());
}

// A sign-in is the platform's it was made at: once another address is in
// force (another school chosen), its renewals, the pair a renewal brings
// after it ended and the pair the close could not keep still go to its own
// address, and its refresh token never reaches the other one. An entry of an
// earlier version, which names no address, takes the one in force when it is
// first read.
TEST_F(TokensTest, ASignInRenewsAndEndsAtTheAddressItWasMadeUnder) {
  Platform other;
  struct Case {
    std::string name;
    // Makes the sign-in under `base` and gives the tokens that hold it.
    std::function<std::unique_ptr<Tokens>(const Platform::Pair&)> hold;
  };
  const std::vector<Case> cases = {
      {"made here",
       [&](const Platform::Pair& p) {
         auto t = make();
         EXPECT_TRUE(t->Set(p.access, p.refresh));
         return t;
       }},
      {"read from an entry of this version",
       [&](const Platform::Pair& p) {
         {
           auto t = make();
           EXPECT_TRUE(t->Set(p.access, p.refresh));
         }
         const auto entry = stored();
         EXPECT_TRUE(entry &&
                     entry->find(R"("base":")" + platform.Base() + R"(")") != std::string::npos)
             << entry.value_or("no entry");
         // The next start reads it while another address is in force.
         base = other.Base();
         return make();
       }},
      {"read from an entry of an earlier version",
       [&](const Platform::Pair& p) {
         plant(R"({"refresh":")" + p.refresh + R"(","access":")" + p.access + R"("})");
         auto t = make();
         EXPECT_TRUE(t->SignedIn());
         return t;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base = platform.Base();
    const auto a = platform.SignIn();
    const int renewals = platform.Renewals();
    std::unique_ptr<Tokens> t = c.hold(a);
    std::vector<std::string> orphanedAt, unkeptAt;
    t->Orphaned = [&](const std::string& at, const Held&) { orphanedAt.push_back(at); };
    t->Unkept = [&](const std::string& at, const Held&) { unkeptAt.push_back(at); };
    // Another school is chosen.
    base = other.Base();
    ASSERT_EQ(t->BaseOf(t->SignIn()), platform.Base());
    auto r = t->Renew(Context::Background());
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(platform.Renewals(), renewals + 1);
    EXPECT_EQ(platform.AccountOf(r.access), a.account);
    // A renewal that comes back after its sign-in ended is handed over with
    // its own address.
    auto gate = platform.HoldAnswer("/api/v1/auth/refresh");
    Renewed late;
    std::thread renewing([&] { late = t->Renew(Context::Background()); });
    ASSERT_TRUE(gate->AwaitWaiting(1));
    const auto b = platform.SignIn();
    ASSERT_TRUE(t->Set(b.access, b.refresh, platform.Base()));
    platform.Release("/api/v1/auth/refresh");
    renewing.join();
    EXPECT_EQ(orphanedAt, std::vector<std::string>{platform.Base()});
    // A pair the keychain never took goes at the close with its address too.
    refusing->deletes.store(nullptr);
    backend->FailAll(Error("the keyring is locked"));
    r = t->Renew(Context::Background());
    ASSERT_TRUE(r.err);
    t->Stop();
    backend->FailAll(std::nullopt);
    EXPECT_EQ(unkeptAt, std::vector<std::string>{platform.Base()});
    EXPECT_TRUE(other.Calls().empty()) << "a sign-in's token went to another address";
  }
}

TEST_F(TokensTest, APairThatCannotBeSavedIsStillGiven) {
  signIn();
  backend->FailAll(Error("the keyring is locked"));
  auto r = tokens->Renew(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "keychain: the keyring is locked");
  EXPECT_TRUE(platform.Valid(r.access));
  EXPECT_EQ(tokens->Access(), r.access);
}

TEST_F(TokensTest, ASignOutDuringARenewalDropsItsResult) {
  signIn();
  auto gate = platform.Hold("/api/v1/auth/refresh");
  Renewed r;
  std::thread t([&] { r = tokens->Renew(Context::Background()); });
  ASSERT_TRUE(gate->AwaitWaiting(1));
  ASSERT_TRUE(tokens->Clear());
  gate->Open();
  t.join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrSignInChanged));
  EXPECT_EQ(r.access, "");
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(tokens->SignedIn());
}

// The platform swaps a pair as it renews it: a renewal that comes back after
// its sign-in ended hands the pair it brings over to be ended there, never
// keeps it, and a renewal of the sign-in still held hands nothing over.
TEST_F(TokensTest, ARenewedPairWhoseSignInEndedMeanwhileIsHandedOver) {
  struct handed {
    std::string base;
    Held pair;
  };
  std::mutex mu;
  std::vector<handed> over;
  tokens->Orphaned = [&](const std::string& base, const Held& pair) {
    std::scoped_lock lock(mu);
    over.push_back({base, pair});
  };
  struct Case {
    std::string name;
    std::function<void()> change;  // while the platform holds the renewal's answer
    bool ended;
  };
  const std::vector<Case> cases = {
      {"nothing changes", [] {}, false},
      {"signed out", [&] { ASSERT_TRUE(tokens->Clear()); }, true},
      {"taken to be ended", [&] { (void)tokens->Take(); }, true},
      {"another sign-in", [&] { signIn(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = signIn();
    over.clear();
    auto gate = platform.HoldAnswer("/api/v1/auth/refresh");
    Renewed r;
    std::thread t([&] { r = tokens->Renew(Context::Background()); });
    ASSERT_TRUE(gate->AwaitWaiting(1));
    c.change();
    platform.Release("/api/v1/auth/refresh");
    t.join();
    std::scoped_lock lock(mu);
    if (!c.ended) {
      ASSERT_FALSE(r.err) << r.err->Text();
      EXPECT_TRUE(over.empty());
      EXPECT_EQ(tokens->Access(), r.access);
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(ErrSignInChanged));
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].base, platform.Base());
    EXPECT_EQ(platform.AccountOf(over[0].pair.Access), a.account);
    EXPECT_EQ(platform.AccountOf(over[0].pair.Refresh), a.account);
    EXPECT_NE(over[0].pair.Refresh, a.refresh) << "the old pair, not the renewed one";
    EXPECT_TRUE(platform.Valid(over[0].pair.Access));
    EXPECT_NE(tokens->RefreshToken(), over[0].pair.Refresh) << "an ended sign-in's pair was kept";
  }
}

// Stop waits for the renewal on its way and its hand-over, and starts none
// after it.
TEST_F(TokensTest, StopWaitsForTheRenewalOnItsWayAndStartsNoneAfter) {
  const auto a = signIn();
  std::atomic<int> handed{0};
  tokens->Orphaned = [&](const std::string&, const Held&) { ++handed; };
  auto gate = platform.HoldAnswer("/api/v1/auth/refresh");
  Renewed r;
  std::thread t([&] { r = tokens->Renew(Context::Background()); });
  ASSERT_TRUE(gate->AwaitWaiting(1));
  ASSERT_TRUE(tokens->Clear());
  std::thread stopping([&] { tokens->Stop(); });
  platform.Release("/api/v1/auth/refresh");
  stopping.join();
  EXPECT_EQ(handed.load(), 1) << "Stop returned before the renewal's hand-over";
  t.join();
  signIn();
  const int renewals = platform.Renewals();
  auto after = tokens->Renew(Context::Background());
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(after.err->Is(ErrOffline));
  EXPECT_EQ(platform.Renewals(), renewals) << "a refresh call after Stop";
  (void)a;
}

// Take ends the sign-in as Clear does, and gives the pair it held.
TEST_F(TokensTest, TakeGivesThePairItEnds) {
  const auto a = signIn();
  const std::uint64_t ofA = tokens->SignIn();
  EXPECT_TRUE(tokens->SignedInAs(ofA));
  const Taken taken = tokens->Take();
  EXPECT_EQ(taken.Pair.Access, a.access);
  EXPECT_EQ(taken.Pair.Refresh, a.refresh);
  EXPECT_EQ(taken.Left, std::nullopt);
  EXPECT_FALSE(tokens->SignedIn());
  EXPECT_FALSE(tokens->SignedInAs(ofA));
  EXPECT_FALSE(tokens->SignedInAs(tokens->SignIn())) << "nobody is signed in";
  EXPECT_EQ(stored(), std::nullopt);
  const Taken none = tokens->Take();
  EXPECT_EQ(none.Pair.Refresh, "");
  EXPECT_EQ(none.Left, std::nullopt);
}

// An ending (a sign-out's Take, or a renewal the platform refused) ends the
// sign-in in memory whatever the keychain does, and in the keychain too
// wherever it takes a delete or, failing that, a write: the next start finds
// nobody signed in. Take tells when neither went through, since the sign-in
// then comes back at the next start.
TEST_F(TokensTest, AnEndingThatTheKeychainRefusesIsToldOrWrittenOver) {
  const Error fault("the keyring is locked");
  enum class Ending { Take, RefusedRenewal };
  enum class Fault { None, Deletes, All };
  struct Case {
    std::string name;
    Ending ending;
    Fault fault;
    bool comesBack;  // the next start finds the sign-in
  };
  const std::vector<Case> cases = {
      {"taken", Ending::Take, Fault::None, false},
      {"taken, deletes refused", Ending::Take, Fault::Deletes, false},
      {"taken, everything refused", Ending::Take, Fault::All, true},
      {"refused renewal", Ending::RefusedRenewal, Fault::None, false},
      {"refused renewal, deletes refused", Ending::RefusedRenewal, Fault::Deletes, false},
      {"refused renewal, everything refused", Ending::RefusedRenewal, Fault::All, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = signIn();
    const auto before = stored();
    if (c.fault == Fault::Deletes) refusing->deletes = std::make_shared<const Error>(fault);
    if (c.fault == Fault::All) backend->FailAll(fault);
    if (c.ending == Ending::Take) {
      const Taken taken = tokens->Take();
      EXPECT_EQ(taken.Pair.Access, a.access);
      EXPECT_EQ(taken.Pair.Refresh, a.refresh);
      if (c.comesBack) {
        EXPECT_TRUE(taken.Left) << "a sign-in that comes back was taken as ended";
        if (taken.Left) {
          EXPECT_TRUE(taken.Left->Is(fault)) << taken.Left->Text();
        }
      } else {
        EXPECT_EQ(taken.Left, std::nullopt) << taken.Left->Text();
      }
    } else {
      platform.RefuseRefresh(true);
      auto r = tokens->Renew(Context::Background());
      platform.RefuseRefresh(false);
      EXPECT_TRUE(r.err && r.err->Is(ErrSignedOut));
    }
    EXPECT_FALSE(tokens->SignedIn());
    EXPECT_EQ(tokens->RefreshToken(), "");
    refusing->deletes = std::shared_ptr<const Error>();
    backend->FailAll(std::nullopt);

    auto next = make();
    if (c.comesBack) {
      EXPECT_EQ(stored(), before);
      EXPECT_EQ(next->RefreshToken(), a.refresh);
    } else {
      EXPECT_FALSE(next->SignedIn()) << "the ended sign-in came back: " << stored().value_or("");
      EXPECT_EQ(next->RefreshToken(), "");
      EXPECT_EQ(next->Access(), "");
    }
    ASSERT_TRUE(tokens->Clear());
  }
}

TEST_F(TokensTest, WhatASignInIsHandedStaysWithThatSignIn) {
  const auto a = signIn();
  const std::uint64_t ofA = tokens->SignIn();
  EXPECT_EQ(tokens->AccessOf(ofA), a.access);
  // A renewal is the same sign-in; an access token alone too.
  ASSERT_FALSE(tokens->Renew(Context::Background(), ofA).err);
  EXPECT_EQ(tokens->SignIn(), ofA);
  ASSERT_TRUE(tokens->SetAccessOf(ofA, "access-handed-to-a"));
  EXPECT_EQ(tokens->Access(), "access-handed-to-a");

  // Whatever ends it or replaces it makes a new one, and what is handed to
  // the old one is nobody's.
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"signed out", [&] { ASSERT_TRUE(tokens->Clear()); }},
      {"another sign-in", [&] { signIn(); }},
      {"a demo", [&] { ASSERT_TRUE(tokens->SetDemo(demo(kNow + 600))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn();
    const std::uint64_t before = tokens->SignIn();
    c.change();
    const std::string held = tokens->Access();
    EXPECT_NE(tokens->SignIn(), before);
    EXPECT_EQ(tokens->AccessOf(before), std::nullopt);
    auto set = tokens->SetAccessOf(before, "access-for-the-old-one");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().Is(ErrSignInChanged));
    EXPECT_EQ(tokens->Access(), held);
    const int renewals = platform.Renewals();
    auto r = tokens->Renew(Context::Background(), before);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(ErrSignInChanged));
    EXPECT_EQ(platform.Renewals(), renewals) << "no refresh call for an ended sign-in";
    EXPECT_EQ(tokens->Access(), held);
  }
}

TEST_F(TokensTest, ARenewalOfAnEarlierSignInIsNotSharedWithTheNextOne) {
  const auto a = signIn();
  auto gate = platform.HoldAnswer("/api/v1/auth/refresh");
  Renewed ofA;
  std::thread t([&] { ofA = tokens->Renew(Context::Background()); });
  ASSERT_TRUE(gate->AwaitWaiting(1));
  ASSERT_TRUE(tokens->Clear());
  const auto b = signIn();
  Renewed ofB;
  std::thread u([&] { ofB = tokens->Renew(Context::Background(), tokens->SignIn()); });
  ASSERT_TRUE(TokensPeer::AwaitWaiters(*tokens, 2)) << "B waits for A's renewal to end";
  platform.Release("/api/v1/auth/refresh");
  t.join();
  u.join();
  ASSERT_TRUE(ofA.err);
  EXPECT_TRUE(ofA.err->Is(ErrSignInChanged));
  ASSERT_FALSE(ofB.err) << ofB.err->Text();
  EXPECT_EQ(platform.AccountOf(ofB.access), b.account);
  EXPECT_EQ(platform.AccountOf(tokens->Access()), b.account);
  EXPECT_EQ(platform.AccountOf(tokens->RefreshToken()), b.account);
  EXPECT_NE(b.account, a.account);
}

// At the close the platform may already have swapped the pair of a renewal
// on its way: its answer is then the only live pair. The end of the tokens'
// life (the window's close) leaves the call running, and Stop lets it end
// within its grace and keeps what it brings; a call still running when the
// grace has passed is cut, and the pair held before stays.
TEST_F(TokensTest, AtTheCloseARenewalOnItsWayEndsWithinTheGraceAndItsPairIsKept) {
  struct Case {
    std::string name;
    bool answers;  // the platform lets its answer go while Stop waits
    std::chrono::milliseconds grace;
  };
  // The grace of the answering row is a failure bound only.
  const Case cases[] = {
      {"answered within the grace", true, 30s},
      {"never answered", false, 100ms},
  };
  // A client and a call that would wait longer than the held answer: only
  // Stop can end the call early.
  http::ClientOptions patient;
  patient.header_timeout = 10min;
  client = std::make_shared<http::Client>(patient);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tokens = make();
    tokens->ExchangeTimeout = 10min;
    tokens->CloseGrace = c.grace;
    const auto pair = signIn();
    const auto before = stored();
    auto [life, end] = Context::Background().WithCancel();
    tokens->Life = life;
    auto gate = platform.HoldAnswer("/api/v1/auth/refresh");
    Renewed r;
    std::jthread t([&] { r = tokens->Renew(Context::Background()); });
    ASSERT_TRUE(gate->AwaitWaiting(1));
    end();
    std::jthread stopping([&] { tokens->Stop(); });
    // Stop waits beside the renewal's own asker.
    ASSERT_TRUE(TokensPeer::AwaitWaiters(*tokens, 2)) << "the end of the life cut the call";
    if (c.answers) platform.Release("/api/v1/auth/refresh");
    stopping.join();
    t.join();
    if (!c.answers) {
      EXPECT_EQ(gate->Waiting(), 1u) << "Stop waited for the platform's answer";
      platform.Release("/api/v1/auth/refresh");
    }
    const int renewals = platform.Renewals();
    auto after = tokens->Renew(Context::Background());
    ASSERT_TRUE(after.err);
    EXPECT_TRUE(after.err->Is(ErrOffline)) << after.err->Text();
    EXPECT_EQ(platform.Renewals(), renewals) << "a refresh call after Stop";
    tokens.reset();
    auto next = make();
    if (!c.answers) {
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(r.err->Is(ErrOffline)) << r.err->Text();
      EXPECT_EQ(stored(), before);
      EXPECT_EQ(next->RefreshToken(), pair.refresh);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_NE(r.access, pair.access);
    // The next start holds the renewed pair, which the platform renews again.
    EXPECT_EQ(next->Access(), r.access);
    EXPECT_NE(next->RefreshToken(), pair.refresh);
    EXPECT_EQ(platform.AccountOf(next->RefreshToken()), pair.account);
    auto again = next->Renew(Context::Background());
    ASSERT_FALSE(again.err) << again.err->Text();
    EXPECT_EQ(platform.AccountOf(again.access), pair.account);
  }
}

TEST_F(TokensTest, ConcurrentRenewalsShareOneCallAndEachWaitsUnderItsOwnContext) {
  signIn();
  auto gate = platform.Hold("/api/v1/auth/refresh");
  // The first caller gives up while the call runs; the call goes on for the rest.
  auto [first, cancelFirst] = Context::Background().WithCancel();
  Renewed firstResult;
  std::thread starter([&, c = first] { firstResult = tokens->Renew(c); });
  ASSERT_TRUE(gate->AwaitWaiting(1));
  constexpr int kWaiters = 8;
  std::vector<Renewed> results(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] { results[i] = tokens->Renew(Context::Background()); });
  }
  ASSERT_TRUE(TokensPeer::AwaitWaiters(*tokens, kWaiters + 1));
  cancelFirst();
  starter.join();
  ASSERT_TRUE(firstResult.err);
  EXPECT_TRUE(firstResult.err->Is(ErrCanceled));
  gate->Open();
  for (auto& w : waiters) w.join();
  for (const auto& r : results) {
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.access, results[0].access);
  }
  EXPECT_TRUE(platform.Valid(results[0].access));
  EXPECT_EQ(platform.Count("/api/v1/auth/refresh"), 1u);
  EXPECT_EQ(tokens->Access(), results[0].access);
}

// A renewal whose every asker has gone still ends one way or another, and
// whoever must act on it learns how, without a refresh call of its own.
TEST_F(TokensTest, TheOutcomeOfARenewalOutlivesItsAskers) {
  struct Case {
    std::string name;
    bool refuse = false;
    bool signOutMeanwhile = false;
  };
  const std::vector<Case> cases = {
      {"refused", true, false},
      {"renewed", false, false},
      {"signed out meanwhile", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pair = signIn();
    const std::uint64_t signedIn = tokens->SignIn();
    platform.RefuseRefresh(c.refuse);
    auto gate = platform.Hold("/api/v1/auth/refresh");
    auto [asked, giveUp] = Context::Background().WithCancel();
    Renewed first;
    std::thread asker([&, ctx = asked] { first = tokens->Renew(ctx, signedIn); });
    ASSERT_TRUE(gate->AwaitWaiting(1));
    giveUp();
    asker.join();
    ASSERT_TRUE(first.err);
    EXPECT_TRUE(first.err->Is(ErrCanceled));

    // Waited for while it runs...
    Renewed outcome;
    std::thread follower([&] { outcome = tokens->AwaitRenewal(Context::Background(), signedIn); });
    ASSERT_TRUE(TokensPeer::AwaitWaiters(*tokens, 1));
    if (c.signOutMeanwhile) {
      ASSERT_TRUE(tokens->Clear());
    }
    platform.Release("/api/v1/auth/refresh");
    follower.join();
    // ...and asked after it ended: the same answer, and no second call.
    const Renewed later = tokens->AwaitRenewal(Context::Background(), signedIn);
    EXPECT_EQ(platform.Count("/api/v1/auth/refresh"), 1u);
    for (const Renewed& r : {outcome, later}) {
      if (c.refuse) {
        ASSERT_TRUE(r.err);
        EXPECT_TRUE(r.err->Is(ErrSignedOut)) << r.err->Text();
        EXPECT_FALSE(tokens->SignedIn());
      } else if (c.signOutMeanwhile) {
        ASSERT_TRUE(r.err);
        EXPECT_TRUE(r.err->Is(ErrSignInChanged)) << r.err->Text();
      } else {
        ASSERT_FALSE(r.err) << r.err->Text();
        EXPECT_NE(r.access, pair.access);
        EXPECT_EQ(platform.AccountOf(r.access), pair.account);
        EXPECT_EQ(tokens->Access(), r.access);
      }
    }
    platform.ClearLog();
    platform.RefuseRefresh(false);
    ASSERT_TRUE(tokens->Clear());
  }

  // With no renewal on its way it waits for nothing and asks nobody.
  signIn();
  const Renewed none = tokens->AwaitRenewal(Context::Background(), tokens->SignIn());
  ASSERT_FALSE(none.err) << none.err->Text();
  EXPECT_EQ(none.access, tokens->Access());
  EXPECT_EQ(platform.Count("/api/v1/auth/refresh"), 0u);
}

}  // namespace
}  // namespace velkora::auth
