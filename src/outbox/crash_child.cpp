// The child of the crash test: queues requests as fast as it can while its
// sending loop delivers them to the test's loopback server, and reports every
// request whose queueing returned, one key a line on its standard output,
// until the test kills it.
//
// Given a stop point ("before" or "after") and a count N, it also records
// every delivery in the store from its after-send hook (the setting "sent."
// and the key) and kills itself with SIGKILL at the Nth delivery, just before
// or just after recording it, having reported "stop" and that key.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>

#include "outbox/crash_support.h"
#include "outbox/outbox.h"
#include "store/store.h"
#include "support/crash_child.h"

using namespace velkora;

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: %s DB SECRETS-DIR PORT ROUND [before|after N]\n", argv[0]);
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
  const std::string db = argv[1];
  const std::string secretsDir = argv[2];
  const int port = std::atoi(argv[3]);
  const std::string round = argv[4];

  auto st = store::Store::Open(db, std::make_shared<testsupport::FileSecrets>(secretsDir));
  if (!st) {
    std::fprintf(stderr, "child: %s\n", st.error().Text().c_str());
    return 1;
  }
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  outbox::Sender send = [&](const Context&, std::string_view, std::string_view path,
                            std::string_view body) -> Result<outbox::Reply> {
    auto res = client.Post(std::string(path).c_str(), body.data(), body.size(), "application/json");
    if (!res) return Fail("child: " + httplib::to_string(res.error()));
    return outbox::Reply{res->status, res->body};
  };
  outbox::Outbox box(**st, send);
  if (argc == 7) {
    const std::string point = argv[5];
    const long stopAt = std::atol(argv[6]);
    box.OnSent = [&st, point, stopAt, delivered = 0L](const outbox::Item& it,
                                                      std::string_view) mutable {
      const bool stop = ++delivered == stopAt;
      if (stop) {
        const std::string line = "stop " + it.Dedupe + "\n";
        if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
        if (point == "before") raise(SIGKILL);
      }
      if (auto r = (*st)->SetSetting(Context::Background(), "sent." + it.Dedupe, "1"); !r) {
        std::fprintf(stderr, "child: %s\n", r.error().Text().c_str());
        _exit(1);
      }
      if (stop) raise(SIGKILL);
    };
  }
  std::thread loop([&] { box.Run(Context::Background()); });
  loop.detach();

  const Context ctx = Context::Background();
  for (long i = 0;; ++i) {
    const std::string key = "r" + round + ":" + std::to_string(i);
    const char* kind = i % 7 == 3 ? "message" : "answers";
    const std::string path =
        i % 7 == 3 ? "/api/messages" : "/api/s/" + std::to_string(i % 2) + "/answers";
    auto r = box.Put(ctx, kind, "POST", path, outbox::testing::CrashBody(kind, key), key, false);
    if (!r) {
      std::fprintf(stderr, "child: %s\n", r.error().Text().c_str());
      return 1;
    }
    const std::string line = key + " " + kind + "\n";
    if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}
