/*
 * Runs one set of tests over four kinds of Keychain, two durable and two memory-only, then checks
 * on a fake back-end which calls a Keychain makes and when. For the shared tests, SetUp turns the
 * mode's world into an opener, opens a Keychain under a unique service and checks its durability
 * before the body starts. Bodies open further services through that same opener. Entries named
 * through entry() are deleted in TearDown, which matters for the Secret Service mode, where they
 * would outlive the process.
 */
#include "keychain/keychain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keychain/fake_backend.h"
#include "keychain/test_util.h"

namespace velkora::keychain {
namespace {

using Opener = std::function<std::shared_ptr<Keychain>(const std::string& service)>;

struct Mode {
  std::string name;
  // A fresh world per test: the openers share one back-end.
  std::function<Opener()> world;
  // What Durable() must answer for a service name short enough to be stored; a name of 512 bytes
  // gives false in every mode.
  bool durable;
};

// GoogleTest finds this by argument-dependent lookup and prints the mode's name instead of the
// struct's raw bytes.
void PrintTo(const Mode& m, std::ostream* os) {
  *os << m.name;
}

const Mode kModes[] = {
    {"FakeDurable",
     [] {
       // The opener holds the back-end, so two services opened in one test share it, and only
       // their names can keep their entries apart.
       auto backend = std::make_shared<FakeBackend>();
       return Opener([backend](const std::string& s) { return Keychain::Open(s, backend); });
     },
     true},
    {"FakeProbeFails",
     [] {
       auto backend = std::make_shared<FakeBackend>();
       // Set before the opener is handed out, because Open makes its look-up at once.
       backend->FailProbe(Error("credential manager is away"));
       return Opener([backend](const std::string& s) { return Keychain::Open(s, backend); });
     },
     false},
    {"NoBackend",
     [] { return Opener([](const std::string& s) { return Keychain::Open(s, nullptr); }); }, false},
    {"SecretService", [] { return Opener([](const std::string& s) { return Keychain::Open(s); }); },
     true},
};

class KeychainModeTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (GetParam().name == "SecretService") {
      RequireSecretService();
      // A fatal failure inside a helper leaves only the helper, so SetUp has to look for it and
      // return itself before it opens anything.
      if (HasFatalFailure()) return;
    }
    open_ = GetParam().world();
    service_ = UniqueService();
    kc_ = open(service_);
    ASSERT_EQ(kc_->Durable(), GetParam().durable);
  }
  void TearDown() override {
    // The result is dropped because this is only cleaning up; an entry the test already deleted is
    // no error.
    for (auto& [kc, entry] : used_) (void)kc->Delete(entry);
  }

  std::shared_ptr<Keychain> open(const std::string& service) { return open_(service); }
  // Remembers an entry to delete from the real keyring afterwards.
  std::string entry(std::shared_ptr<Keychain> kc, std::string name) {
    // The name is copied here, not moved, since it is returned next. Registering before the first
    // Set means an assertion that ends the test early still leaves the entry to TearDown.
    used_.emplace_back(std::move(kc), name);
    return name;
  }

  Opener open_;
  std::string service_;
  std::shared_ptr<Keychain> kc_;
  std::vector<std::pair<std::shared_ptr<Keychain>, std::string>> used_;
};

TEST_P(KeychainModeTest, SetGetAndDelete) {
  const std::string e = entry(kc_, "signin");
  auto missing = kc_->Get(e);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().Text(), "keychain: not found");

  ASSERT_TRUE(kc_->Set(e, R"({"access":"a1","refresh":"r1"})"));
  // A failed Get turns into "?", which no test stores, so it shows up as a mismatch.
  EXPECT_EQ(kc_->Get(e).value_or("?"), R"({"access":"a1","refresh":"r1"})");
  ASSERT_TRUE(kc_->Set(e, "second"));
  EXPECT_EQ(kc_->Get(e).value_or("?"), "second");

  ASSERT_TRUE(kc_->Delete(e));
  auto gone = kc_->Get(e);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
  // Deleting what is not there is no error.
  EXPECT_TRUE(kc_->Delete(e));
  EXPECT_TRUE(kc_->Delete(entry(kc_, "never-set")));
}

TEST_P(KeychainModeTest, EmptyValueIsPresent) {
  const std::string e = entry(kc_, "empty");
  ASSERT_TRUE(kc_->Set(e, ""));
  auto got = kc_->Get(e);
  // Presence is checked on its own: an empty value and a missing entry must not be confused.
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "");
}

TEST_P(KeychainModeTest, EntriesAndServicesAreApart) {
  auto other = open(UniqueService());
  const std::string a = entry(kc_, "datakey");
  const std::string b = entry(kc_, "signin");
  // Called only to register the second service's entry for deletion; its name equals a.
  entry(other, "datakey");
  ASSERT_TRUE(kc_->Set(a, "key of one"));
  ASSERT_TRUE(kc_->Set(b, "sign-in of one"));
  ASSERT_TRUE(other->Set(a, "key of two"));
  EXPECT_EQ(kc_->Get(a).value_or("?"), "key of one");
  EXPECT_EQ(kc_->Get(b).value_or("?"), "sign-in of one");
  EXPECT_EQ(other->Get(a).value_or("?"), "key of two");
  EXPECT_FALSE(other->Get(b));
  ASSERT_TRUE(kc_->Delete(a));
  EXPECT_EQ(other->Get(a).value_or("?"), "key of two");
}

TEST_P(KeychainModeTest, ValueSizeLimitInDurableMode) {
  const std::string e = entry(kc_, "big");
  ASSERT_TRUE(kc_->Set(e, "earlier"));
  struct Case {
    std::size_t size;
    bool durableKeeps;  // memory keeps every size
  };
  // In durable mode 2560 bytes replace "earlier", 2561 and 10000 are refused so those 2560 bytes
  // are read back twice more, and 0 then leaves an empty value. In memory each size replaces the
  // one before.
  const Case cases[] = {{2560, true}, {2561, false}, {10000, false}, {0, true}};
  std::string expected = "earlier";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string value(c.size, 'v');
    auto set = kc_->Set(e, value);
    const bool kept = !kc_->Durable() || c.durableKeeps;
    EXPECT_EQ(set.has_value(), kept);
    if (kept) expected = value;
    // A refused value leaves the earlier one in place.
    EXPECT_EQ(kc_->Get(e).value_or("?"), expected);
  }
}

TEST_P(KeychainModeTest, ServiceNameOfFiveHundredTwelveBytesIsNeverDurable) {
  const std::string prefix = UniqueService();
  // Padded to exactly 511 bytes, the longest name accepted. The prefix must be shorter than that,
  // or the unsigned subtraction wraps.
  auto fits = open(prefix + std::string(511 - prefix.size(), 's'));
  auto tooLong = open(prefix + std::string(512 - prefix.size(), 's'));
  EXPECT_EQ(fits->Durable(), GetParam().durable);
  EXPECT_FALSE(tooLong->Durable());
  const std::string e = entry(fits, "datakey");
  ASSERT_TRUE(fits->Set(e, "k"));
  EXPECT_EQ(fits->Get(e).value_or("?"), "k");
  // Memory-only, it still keeps entries for the run.
  ASSERT_TRUE(tooLong->Set("datakey", "k2"));
  EXPECT_EQ(tooLong->Get("datakey").value_or("?"), "k2");
}

TEST_P(KeychainModeTest, ManyThreadsAtOnce) {
  const int threads = 4, rounds = GetParam().name == "SecretService" ? 3 : 50;
  std::atomic<int> failures{0};
  std::vector<std::string> names;
  // Registered before the threads start, since used_ has no lock; the threads then only read
  // names.
  for (int t = 0; t < threads; ++t) names.push_back(entry(kc_, "thread-" + std::to_string(t)));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const std::string v = std::to_string(t) + ":" + std::to_string(i);
        if (!kc_->Set(names[static_cast<std::size_t>(t)], v)) ++failures;
        // Each thread has an entry of its own, so it must read back exactly what it just wrote,
        // such as "2:7" for thread 2 in round 7.
        if (kc_->Get(names[static_cast<std::size_t>(t)]).value_or("") != v) ++failures;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, KeychainModeTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return info.param.name; });

// ---- What the fake shows about the back-end calls ----

TEST(KeychainProbeTest, TheProbeDecidesOnceAtOpening) {
  auto backend = std::make_shared<FakeBackend>();
  auto kc = Keychain::Open("S", backend);
  EXPECT_TRUE(kc->Durable());
  EXPECT_EQ(backend->ProbeReads(), 1);
  ASSERT_TRUE(kc->Set("signin", "v"));
  EXPECT_EQ(kc->Get("signin").value_or("?"), "v");
  EXPECT_TRUE(kc->Delete("signin"));
  EXPECT_EQ(backend->ProbeReads(), 1);
  // A present probe is an answer too.
  ASSERT_TRUE(backend->Write("T", "probe", "x"));
  EXPECT_TRUE(Keychain::Open("T", backend)->Durable());
}

TEST(KeychainProbeTest, AFailedProbeMakesItMemoryOnlyUntilAReprobe) {
  auto backend = std::make_shared<FakeBackend>();
  backend->FailProbe(Error("the credential manager does not answer"));
  auto kc = Keychain::Open("S", backend);
  EXPECT_FALSE(kc->Durable());
  const int calls = backend->Calls();
  // The one call is the failed look-up of Open.
  EXPECT_EQ(calls, 1);
  // The store answering later changes nothing by itself: only a Reprobe
  // looks again.
  backend->FailProbe(std::nullopt);
  ASSERT_TRUE(kc->Set("signin", "v"));
  EXPECT_EQ(kc->Get("signin").value_or("?"), "v");
  EXPECT_FALSE(kc->Durable());
  // An unchanged count shows that Set and Get stayed in memory although the back-end would answer
  // now.
  EXPECT_EQ(backend->Calls(), calls);
  EXPECT_FALSE(backend->Stored("S:signin"));
}

TEST(KeychainProbeTest, LaterFailuresOfADurableStoreAreGivenAsTheyAre) {
  auto backend = std::make_shared<FakeBackend>();
  auto kc = Keychain::Open("S", backend);
  ASSERT_TRUE(kc->Durable());
  ASSERT_TRUE(kc->Set("datakey", "k"));
  const Error down("access denied");
  backend->FailAll(down);
  auto got = kc->Get("datakey");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(down));
  // A denied read must not pass for a missing entry, or a caller could create a new key over one
  // that still exists.
  EXPECT_FALSE(got.error().Is(ErrNotFound));
  auto set = kc->Set("datakey", "k2");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(down));
  auto del = kc->Delete("datakey");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(down));
  // No fall-back to memory: the store's value is what comes back afterwards.
  backend->FailAll(std::nullopt);
  EXPECT_TRUE(kc->Durable());
  // Still "k": neither the failed Set of "k2" nor the failed Delete took effect.
  EXPECT_EQ(kc->Get("datakey").value_or("?"), "k");
}

TEST(KeychainProbeTest, RefusedValuesNeverReachTheStore) {
  auto backend = std::make_shared<FakeBackend>();
  auto kc = Keychain::Open("S", backend);
  // Counted after Open, so its look-up does not blur the comparison below.
  const int calls = backend->Calls();
  auto r = kc->Set("signin", std::string(2561, 'x'));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrNotFound));
  EXPECT_EQ(backend->Calls(), calls);
}

TEST(KeychainProbeTest, CredentialsAreNamedServiceColonEntry) {
  EXPECT_EQ(Target("S", "signin"), "S:signin");
  auto backend = std::make_shared<FakeBackend>();
  auto kc = Keychain::Open("velkora.Quenlo", backend);
  ASSERT_TRUE(kc->Set("datakey", "abc"));
  // Stored takes the joined name, which shows that the dot in the service name is kept as it is.
  EXPECT_EQ(backend->Stored("velkora.Quenlo:datakey").value_or("?"), "abc");
}

}  // namespace
}  // namespace velkora::keychain
