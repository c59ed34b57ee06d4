/*
 * Reads the operating system's wall and steady clocks and builds a locked random source.
 * DefaultClock creates its clock on the first call, and later callers share it.
 */
#include "base/clock.h"

#include <mutex>
#include <random>

namespace velkora {

std::int64_t SystemClock::NowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::NowNs() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

Clock::Monotonic SystemClock::Steady() const {
  return std::chrono::steady_clock::now();
}

const std::shared_ptr<const Clock>& DefaultClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Random SystemRandom() {
  struct Source {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
    std::uniform_real_distribution<double> dist{0.0, 1.0};
  };
  auto src = std::make_shared<Source>();
  // Copies of the returned function share one generator through src, so the lock must cover each
  // draw.
  return [src] {
    std::scoped_lock lock(src->mu);
    return src->dist(src->gen);
  };
}

}  // namespace velkora
