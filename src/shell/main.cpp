// velkora: the desktop program.
#include <cstdio>

#include "shell/run.h"
#include "shell/signals.h"

namespace {

// SIGINT and SIGTERM are held back from before the first constructor, the
// libraries' included, so that no moment of the start and no thread started
// in it lets one end the program on the spot; main hands them to the close.
void holdFromTheStart(int, char**, char**) {
  velkora::shell::HoldCloseSignalsEarly();
}
[[gnu::used, gnu::section(".preinit_array")]] void (*holdAtLoad)(int, char**,
                                                                 char**) = holdFromTheStart;

}  // namespace

int main() {
  // Before any thread of main's own exists: every thread started from here on
  // holds them back too, until the start listens for them.
  velkora::shell::HoldCloseSignals();
  auto done = velkora::shell::run();
  if (!done) {
    std::fprintf(stderr, "velkora: %s\n", done.error().Text().c_str());
    return 1;
  }
  return 0;
}
