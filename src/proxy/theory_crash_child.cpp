// The child of the theory and sign-out crash tests: a proxy over the test's
// store file that serves one POST of the page (a theory answer for marking, a
// sign-out); it is killed with SIGKILL on its way, by the test while the
// platform holds the request, or by itself at a step of the store's wipe.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "http/handler.h"
#include "http/request.h"
#include "outbox/outbox.h"
#include "proxy/crash_child.h"
#include "proxy/proxy.h"

using namespace velkora;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s DB SECRETS-DIR BASE ACCESS REFRESH PATH\n", argv[0]);
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
  const std::string base = argv[3];
  auto child = proxy::testing::OpenCrashChild(argv[1], argv[2], base, argv[4], argv[5]);
  if (!child) return 1;
  proxy::Proxy& p = child->p;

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
