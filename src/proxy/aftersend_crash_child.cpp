// The child of the after-send crash test: a proxy and its outbox over the
// test's store file run one sending pass, and the process kills itself with
// SIGKILL at the delivery of the first item of the kind it was given, just
// before or just after the proxy's after-send step for it, so that the kill
// lands exactly between the platform's 2xx and the item's removal.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "auth/tokens.h"
#include "http/client.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "outbox/crash_support.h"
#include "outbox/outbox.h"
#include "proxy/proxy.h"
#include "store/store.h"

using namespace velkora;

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s DB SECRETS-DIR BASE ACCESS REFRESH KIND before|after\n",
                 argv[0]);
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
  const std::string base = argv[3];
  const std::string kind = argv[6];
  const std::string point = argv[7];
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
  if (!tokens->Set(argv[4], argv[5]) || tokens->Access().empty()) return 1;
  outbox::Outbox box(**st, [&p](const Context& c, std::string_view m, std::string_view path,
                                std::string_view b) { return p.Send(c, m, path, b); });
  box.OnSent = [&](const outbox::Item& item, std::string_view reply) {
    const bool stop = item.Kind == kind;
    if (stop && point == "before") raise(SIGKILL);
    p.OnSent(item, reply);
    if (stop) raise(SIGKILL);
  };
  p.Base = [base] { return base; };
  p.Client = client;
  p.Tokens = tokens;
  p.Store = st->get();
  p.Outbox = &box;
  p.Online = proxy::NewOnline();
  p.Online->Set(true);
  p.Log = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{});

  const int sent = box.Flush(Context::Background());
  // Reached only when nothing of that kind was delivered.
  std::fprintf(stderr, "child: the pass ended with %d sent\n", sent);
  return 3;
}
