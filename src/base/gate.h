// A way in that can be shut for good. Calls pass while it is open; Close shuts
// it and waits until every call that passed has left, so that what those calls
// use can be taken down right after it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace velkora {

class Gate {
 public:
  // Held while a call is inside; giving it back (destroying it) leaves.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }

   private:
    friend class Gate;
    explicit Pass(Gate* gate) : gate_(gate) {}
    Gate* gate_;
  };

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A pass while the gate is open; none once it has been shut.
  std::optional<Pass> Enter();
  // Shuts the gate and waits for every pass to come back. Never call it while
  // holding a pass of the same gate.
  void Close();
  bool Closed();

 private:
  void leave();

  std::mutex mu_;
  std::condition_variable left_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace velkora
