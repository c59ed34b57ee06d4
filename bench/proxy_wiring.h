// The proxy benchmarks' common wiring: a proxy and its tokens pointed at the
// loopback platform over one client and one store, and signed in there.
#pragma once

#include <memory>
#include <string>

#include "auth/tokens.h"
#include "http/client.h"
#include "keychain/keychain.h"
#include "proxy/proxy.h"
#include "store/store.h"
#include "support/platform.h"

namespace velkora::bench {

// Wires `p` and `tokens` to the platform and signs in; the access token.
inline std::string WireToPlatform(testsupport::Platform& platform, proxy::Proxy& p,
                                  const std::shared_ptr<auth::Tokens>& tokens,
                                  const std::shared_ptr<keychain::Keychain>& keys,
                                  const std::shared_ptr<http::Client>& client, store::Store* db) {
  auto base = [b = platform.Base()] { return b; };
  tokens->Keys = keys;
  tokens->Account = "signin";
  tokens->Client = client;
  tokens->Base = base;
  p.Base = base;
  p.Client = client;
  p.Tokens = tokens;
  p.Store = db;
  p.Online = proxy::NewOnline();
  const auto pair = platform.SignIn();
  (void)tokens->Set(pair.access, pair.refresh);
  return pair.access;
}

}  // namespace velkora::bench
