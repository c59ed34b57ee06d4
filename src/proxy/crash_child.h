// What the proxy's crash children share: a proxy over the test's store file,
// holding a whole sign-in, with an outbox that sends through it and the line up.
// With VELKORA_CRASH_AT_WIPE_STEP set the child kills itself with SIGKILL at
// that step of the store's wipe.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "auth/tokens.h"
#include "http/client.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "outbox/outbox.h"
#include "proxy/proxy.h"
#include "store/store.h"
#include "support/crash_child.h"

namespace velkora::proxy::testing {

struct CrashChild {
  std::unique_ptr<store::Store> st;
  Proxy p;
  std::unique_ptr<outbox::Outbox> box;
};

// Opens the store at `db` with the file secrets in `secrets` and wires the
// proxy to it; null, said on stderr, when something cannot be had.
inline std::unique_ptr<CrashChild> OpenCrashChild(const char* db, const char* secrets,
                                                  const std::string& base, const char* access,
                                                  const char* refresh) {
  // A child asked to die at a step of the store's wipe kills itself there.
  store::Store::Options options;
  if (const char* at = std::getenv("VELKORA_CRASH_AT_WIPE_STEP"); at != nullptr && *at != '\0') {
    options.onStep = [at = std::string(at)](std::string_view step) {
      if (step == at) raise(SIGKILL);
    };
  }
  auto st = store::Store::Open(db, std::make_shared<testsupport::FileSecrets>(secrets),
                               std::move(options));
  if (!st) {
    std::fprintf(stderr, "child: %s\n", st.error().Text().c_str());
    return nullptr;
  }
  auto c = std::make_unique<CrashChild>();
  c->st = std::move(*st);
  auto client = std::make_shared<http::Client>();
  auto tokens = std::make_shared<auth::Tokens>();
  tokens->Keys =
      keychain::Keychain::Open("velkora-crash-child", std::make_shared<keychain::FakeBackend>());
  tokens->Account = "signin";
  tokens->Client = client;
  tokens->Base = [base] { return base; };
  // Both tokens: an access token alone is not taken without a sign-in to renew.
  if (!tokens->Set(access, refresh) || tokens->Access().empty()) {
    std::fprintf(stderr, "child: the sign-in was not taken\n");
    return nullptr;
  }
  Proxy& p = c->p;
  c->box = std::make_unique<outbox::Outbox>(
      *c->st, [&p](const Context& ctx, std::string_view m, std::string_view path,
                   std::string_view b) { return p.Send(ctx, m, path, b); });
  p.Base = [base] { return base; };
  p.Client = client;
  p.Tokens = tokens;
  p.Store = c->st.get();
  p.Outbox = c->box.get();
  p.Online = NewOnline();
  p.Online->Set(true);
  p.Log = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{});
  return c;
}

}  // namespace velkora::proxy::testing
