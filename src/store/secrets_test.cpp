/*
 * Runs SecretsFrom over three inner values: a keychain on a fake backend, a keychain given no
 * backend, and a bare struct whose Get fails. The first two also go into Store::Open and Unlock,
 * which shows how the store settles its data key through the adapter.
 */
#include "store/secrets.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "store/store.h"
#include "store/testutil.h"

namespace velkora::store {
namespace {

const Context bg = Context::Background();

TEST(Secrets, TheKeychainKeepsTheDataKeyAcrossStarts) {
  testing::TempDir dir;
  std::string path = dir.File("velkora.db");
  auto backend = std::make_shared<keychain::FakeBackend>();
  std::string first;
  {
    auto kc = keychain::Keychain::Open("velkora-test", backend);
    ASSERT_TRUE(kc->Durable());
    auto s = Store::Open(path, SecretsFrom(kc, keychain::ErrNotFound));
    ASSERT_TRUE(s) << s.error().Text();
    // The missing entry reads as no key, not as a failure of the keychain.
    ASSERT_TRUE((*s)->Unlock(bg));
    auto stored = backend->Stored("velkora-test:datakey");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 44u);
    first = *stored;
    EXPECT_EQ(*(*s)->Setting(bg, "seal.memory"), "");
  }
  // The first store and keychain are gone by now, so only the file and the backend carry over, as
  // after a restart.
  auto kc = keychain::Keychain::Open("velkora-test", backend);
  auto s = Store::Open(path, SecretsFrom(kc, keychain::ErrNotFound));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Unlock(bg));
  // Unchanged text shows that the second Unlock took up the kept key instead of storing another.
  EXPECT_EQ(backend->Stored("velkora-test:datakey"), first);
  EXPECT_FALSE((*s)->Lost().lost);
}

TEST(Secrets, AKeychainInMemoryIsNotDurable) {
  testing::TempDir dir;
  auto kc = keychain::Keychain::Open("velkora-test", nullptr);
  ASSERT_FALSE(kc->Durable());
  auto secrets = SecretsFrom(kc, keychain::ErrNotFound);
  EXPECT_FALSE(secrets->Durable());
  auto missing = secrets->Get("datakey");
  ASSERT_FALSE(missing);
  // Get wraps the keychain's error together with the store's own, so the chain answers to both.
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_TRUE(missing.error().Is(keychain::ErrNotFound));

  auto s = Store::Open(dir.File("velkora.db"), secrets);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Unlock(bg));
  EXPECT_EQ(*(*s)->Setting(bg, "seal.memory"), "1");
}

// A value with no Durable of its own counts as durable.
struct Plain {
  // This is not the not-found error handed to SecretsFrom, so Get passes it on unwrapped.
  Result<std::string> Get(std::string_view) { return Fail(Error("down")); }
  Result<void> Set(std::string_view, std::string_view) { return Ok(); }
  Result<void> Delete(std::string_view) { return Ok(); }
};

TEST(Secrets, WithoutDurableCountsAsDurableAndOtherFailuresStayFailures) {
  auto secrets = SecretsFrom(std::make_shared<Plain>(), keychain::ErrNotFound);
  EXPECT_TRUE(secrets->Durable());
  auto r = secrets->Get("datakey");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrNotFound));
}

}  // namespace
}  // namespace velkora::store
