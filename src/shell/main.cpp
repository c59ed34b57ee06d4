// velkora: the desktop program.
#include <cstdio>

#include "shell/run.h"

int main() {
  auto done = velkora::shell::run();
  if (!done) {
    std::fprintf(stderr, "velkora: %s\n", done.error().Text().c_str());
    return 1;
  }
  return 0;
}
