// The child of the after-send crash test: a proxy and its outbox over the
// test's store file run one sending pass, and the process kills itself with
// SIGKILL at the delivery of the first item of the kind it was given, just
// before or just after the proxy's after-send step for it, so that the kill
// lands exactly between the platform's 2xx and the item's removal.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "outbox/outbox.h"
#include "proxy/crash_child.h"
#include "proxy/proxy.h"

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
  auto child = proxy::testing::OpenCrashChild(argv[1], argv[2], base, argv[4], argv[5]);
  if (!child) return 1;
  proxy::Proxy& p = child->p;
  outbox::Outbox& box = *child->box;
  box.OnSent = [&](const outbox::Item& item, std::string_view reply) {
    const bool stop = item.Kind == kind;
    if (stop && point == "before") raise(SIGKILL);
    p.OnSent(item, reply);
    if (stop) raise(SIGKILL);
  };

  const int sent = box.Flush(Context::Background());
  // Reached only when nothing of that kind was delivered.
  std::fprintf(stderr, "child: the pass ended with %d sent\n", sent);
  return 3;
}
