// A request-scoped context: cancellation, an optional deadline and a few typed
// values, handed down to every long call (HTTP, downloads, waits, statements).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace velkora {

// The error of a context that was cancelled.
extern const Error ErrCanceled;
// The error of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using Cancel = std::function<void()>;

  // A context that never ends and holds no values.
  static Context Background();

  // A child that ends when this one ends or when the returned function is called.
  std::pair<Context, Cancel> WithCancel() const;
  // The same, and it also ends when `also` is asked to stop: a request's own
  // context that must end as well with the life of what serves it.
  std::pair<Context, Cancel> WithCancel(std::stop_token also) const;
  // A child that also ends at `deadline` (the earlier of its own and the parent's).
  std::pair<Context, Cancel> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, Cancel> WithTimeout(Clock::duration timeout) const;
  // A child that keeps this context's values but neither its cancellation nor
  // its deadline: for work that must finish once begun.
  Context WithoutCancel() const;

  // A child that carries `value`, found again by its type.
  template <class T>
  Context WithValue(T value) const {
    return withValue(typeid(T), std::make_shared<const T>(std::move(value)));
  }
  // The nearest value of type T, or nullptr.
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(value(typeid(T)));
  }

  // Whether the context has ended; Err says why (ErrCanceled or ErrDeadlineExceeded).
  bool Done() const;
  std::optional<Error> Err() const;
  // Ok while the context lives, its error once it has ended.
  Result<void> Check() const;

  std::optional<Clock::time_point> Deadline() const;
  // Requested when the context is cancelled (not when only its deadline passes:
  // waits also look at Deadline()).
  std::stop_token Token() const;

  // Sleeps for `d` or until the context ends; false when it ended first.
  bool Sleep(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context withValue(std::type_index type, std::shared_ptr<const void> value) const;
  const void* value(std::type_index type) const;
  std::pair<Context, Cancel> child(std::optional<Clock::time_point> deadline,
                                   std::stop_token also = {}) const;

  std::shared_ptr<State> s_;
};

// A one-slot wake-up signal: Notify never blocks, and several notifications
// before a wait count as one.
class Signal {
 public:
  // Leaves a signal in the slot; returns false when one was already waiting.
  bool Notify();
  // Takes the waiting signal, if any, without blocking.
  bool TryTake();

  enum class Woke { Signalled, TimedOut, Done };
  // Waits until a signal arrives (taking it), `timeout` passes or `ctx` ends.
  Woke Wait(const Context& ctx, Context::Clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace velkora
