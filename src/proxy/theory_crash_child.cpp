// The child of the theory crash test: a proxy over the test's store file that
// sends one theory answer for marking; the test kills it with SIGKILL while
// the platform holds the marking.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "auth/tokens.h"
#include "http/client.h"
#include "http/handler.h"
#include "http/request.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "outbox/crash_support.h"
#include "outbox/outbox.h"
#include "proxy/proxy.h"
#include "store/store.h"

using namespace velkora;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s DB SECRETS-DIR BASE ACCESS REFRESH PATH\n", argv[0]);
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
  const std::string base = argv[3];
  auto st = store::Store::Open(argv[1], std::make_shared<outbox::testing::FileSecrets>(argv[2]));
  if (!st) {
    std::fprintf(stderr, "child: %s\n", st.error().Text().c_str());
    return 1;
  }
  proxy::Proxy p;
  auto client = std::make_shared<http::Client>();
  auto tokens = std::make_shared<auth::Tokens>();
  tokens->Keys =
      keychain::Keychain::Open("velkora-crash-child", std::make_shared<keychain::FakeBackend>());
  tokens->Account = "signin";
  tokens->Client = client;
  tokens->Base = [base] { return base; };
  // Both tokens: an access token alone is not taken without a sign-in to renew.
  if (!tokens->Set(argv[4], argv[5]) || tokens->Access().empty()) return 1;
  outbox::Outbox box(**st, [&p](const Context& c, std::string_view m, std::string_view path,
                                std::string_view b) { return p.Send(c, m, path, b); });
  p.Base = [base] { return base; };
  p.Client = client;
  p.Tokens = tokens;
  p.Store = st->get();
  p.Outbox = &box;
  p.Online = proxy::NewOnline();
  p.Online->Set(true);
  p.Log = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{});

  auto r = http::NewRequest("POST", argv[6], R"({"answer": "Light scatters."})");
  if (!r) return 1;
  r->host = "app.velkora";
  r->header.Set("Content-Type", "application/json");
  http::Recorder rec;
  p.ServeHTTP(rec, *r);
  // Reached only when the test failed to kill it in time.
  std::fprintf(stderr, "child: answered %d\n", rec.Code());
  return 3;
}
