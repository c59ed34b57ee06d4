// The evaluator's steps as coroutines whose frames live on the heap and whose
// pending work waits on an explicit stack: a step that needs another's value
// pushes it and returns to the one loop that runs the stack, so the C++ stack
// stays flat however deep formulas and chains of cells go.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace velkora::sheet::detail {

template <class T>
class Task {
 public:
  struct promise_type {
    T value{};
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    // The evaluator throws nothing of its own; running out of memory ends
    // the process as it would anywhere else.
    void unhandled_exception() noexcept { std::terminate(); }
  };

  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  std::coroutine_handle<promise_type> handle() const { return h_; }
  T take() { return std::move(h_.promise().value); }

 private:
  void reset() {
    if (h_) h_.destroy();
    h_ = {};
  }
  std::coroutine_handle<promise_type> h_;
};

// The stack of pending steps and the loop that runs it.
class Driver {
 public:
  template <class T>
  T run(Task<T>& t) {
    const std::size_t base = stack_.size();
    stack_.push_back(t.handle());
    while (stack_.size() > base) {
      const std::coroutine_handle<> h = stack_.back();
      h.resume();
      if (h.done()) stack_.pop_back();
    }
    return t.take();
  }
  void push(std::coroutine_handle<> h) { stack_.push_back(h); }

 private:
  std::vector<std::coroutine_handle<>> stack_;
};

// A value that is either known at once (a leaf, a memoised cell) or must be
// worked out by a step: co_await gives it either way, and only a step that
// really runs costs a frame.
template <class T>
struct [[nodiscard]] Await {
  Driver* driver = nullptr;
  std::optional<T> ready;
  Task<T> task;

  static Await now(T v) {
    Await a;
    a.ready.emplace(std::move(v));
    return a;
  }
  static Await later(Driver* d, Task<T> t) {
    Await a;
    a.driver = d;
    a.task = std::move(t);
    return a;
  }

  bool await_ready() const noexcept { return ready.has_value(); }
  void await_suspend(std::coroutine_handle<>) { driver->push(task.handle()); }
  T await_resume() {
    if (ready) return std::move(*ready);
    return task.take();
  }

  // Outside any step: the value, running the step to its end if needed.
  T get(Driver& d) {
    if (ready) return std::move(*ready);
    return d.run(task);
  }
};

}  // namespace velkora::sheet::detail
