// velkora: the desktop program.
#include <cstdio>

#include "shell/run.h"
#include "shell/signals.h"

int main() {
  // Before anything else, and before any thread exists: every thread started
  // from here on holds them back too, so that a close asked for in the first
  // moments waits for the start to reach it instead of ending the program.
  velkora::shell::HoldCloseSignals();
  auto done = velkora::shell::run();
  if (!done) {
    std::fprintf(stderr, "velkora: %s\n", done.error().Text().c_str());
    return 1;
  }
  return 0;
}
