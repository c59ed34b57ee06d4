// Injectable time and randomness, so that back-off, expiry and kept times are
// tested without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velkora {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Wall time in Unix milliseconds.
  virtual std::int64_t NowMs() const = 0;
  // Wall time in Unix nanoseconds.
  virtual std::int64_t NowNs() const { return NowMs() * 1'000'000; }
  // A clock that only moves forward, for intervals.
  virtual Monotonic Steady() const = 0;
};

// The computer's clocks.
class SystemClock final : public Clock {
 public:
  std::int64_t NowMs() const override;
  std::int64_t NowNs() const override;
  Monotonic Steady() const override;
};

// The process's one system clock.
const std::shared_ptr<const Clock>& DefaultClock();

// A clock that tests set and move by hand; both readings move together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t startMs = 1'700'000'000'000) : ms_(startMs) {}
  std::int64_t NowMs() const override { return ms_.load(); }
  Monotonic Steady() const override { return Monotonic(std::chrono::milliseconds(ms_.load())); }
  void Set(std::int64_t ms) { ms_.store(ms); }
  void Advance(std::chrono::milliseconds d) { ms_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> ms_;
};

// A source of uniform random numbers in [0, 1).
using Random = std::function<double()>;

// A thread-safe random source seeded from the operating system.
Random SystemRandom();

}  // namespace velkora
