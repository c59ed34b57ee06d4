// The Secret Service back-end against a real gnome-keyring: what one process
// writes, another reads; a keyring that is missing or locked, or a bus that
// is not there, makes an opening Keychain memory-only.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "keychain/keychain.h"
#include "keychain/test_util.h"

namespace velkora::keychain {
namespace {

const std::string kChild = KEYCHAIN_CHILD;

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireSecretService();
    if (HasFatalFailure()) return;
    service_ = UniqueService();
    kc_ = Keychain::Open(service_);
    ASSERT_TRUE(kc_->Durable()) << "the Secret Service of scripts/with-services.sh did not answer";
  }
  void TearDown() override {
    if (kc_) {
      (void)kc_->Delete("signin");
      (void)kc_->Delete("datakey");
    }
  }

  std::string service_;
  std::shared_ptr<Keychain> kc_;
};

TEST_F(SecretServiceTest, WhatOneProcessWritesAnotherReads) {
  ASSERT_TRUE(kc_->Set("signin", R"({"access":"a","refresh":"r"})"));
  auto child = RunChild({kChild, "get", service_, "signin"});
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, R"({"access":"a","refresh":"r"})");

  // Found by its attributes by another client altogether.
  auto tool = RunChild({"secret-tool", "lookup", "service", service_, "entry", "signin"});
  EXPECT_EQ(tool.status, 0);
  EXPECT_EQ(tool.out, R"({"access":"a","refresh":"r"})");

  child = RunChild({kChild, "set", service_, "datakey", "c2VjcmV0IGtleSBieXRlcw=="});
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(kc_->Get("datakey").value_or("?"), "c2VjcmV0IGtleSBieXRlcw==");
  // Set replaces rather than adds a second item.
  child = RunChild({kChild, "set", service_, "datakey", "bmV3"});
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(kc_->Get("datakey").value_or("?"), "bmV3");

  child = RunChild({kChild, "delete", service_, "datakey"});
  ASSERT_EQ(child.status, 0);
  auto gone = kc_->Get("datakey");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
  child = RunChild({kChild, "get", service_, "datakey"});
  EXPECT_EQ(child.status, 3);
  EXPECT_EQ(RunChild({kChild, "durable", service_}).out, "durable");
}

class NoSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keychain-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `script` in a private session bus of its own, with a fresh HOME.
  ChildResult inPrivateSession(const std::string& script) {
    return RunChild({"dbus-run-session", "--", "bash", "-c", script},
                    {{"HOME", dir_},
                     {"XDG_RUNTIME_DIR", dir_ + "/run"},
                     {"XDG_DATA_HOME", dir_ + "/share"},
                     {"DISPLAY", ""},
                     {"GNOME_KEYRING_CONTROL", ""},
                     {"DBUS_SESSION_BUS_ADDRESS", ""}});
  }

  std::string dir_;
};

TEST_F(NoSecretServiceTest, NoBusMeansMemoryOnly) {
  auto r =
      RunChild({kChild, "durable", UniqueService()},
               {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/no-bus"}, {"DISPLAY", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "memory");
}

TEST_F(NoSecretServiceTest, LockedKeyringMeansMemoryOnly) {
  // Durable while unlocked, memory-only once locked.
  const std::string service = UniqueService();
  const std::string script =
      "printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && " +
      kChild + " durable " + service + " && " +
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock "
      "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null && "
      "exec " +
      kChild + " durable " + service;
  auto r = inPrivateSession(script);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "durablememory");
}

TEST_F(NoSecretServiceTest, KeyringNeverUnlockedMeansMemoryOnly) {
  // A Secret Service with no login keyring made: no default keyring to use.
  const std::string script =
      "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 && exec " + kChild +
      " durable " + UniqueService();
  auto r = inPrivateSession(script);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "memory");
}

}  // namespace
}  // namespace velkora::keychain
