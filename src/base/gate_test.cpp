#include "base/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velkora {
namespace {

TEST(Gate, CloseWaitsForEveryPassAndLetsNoneInAfter) {
  Gate gate;
  auto first = gate.Enter();
  auto second = gate.Enter();
  ASSERT_TRUE(first && second);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.Close();
    closed = true;
  });
  // Closed() turns true under the lock before Close starts waiting.
  while (!gate.Closed()) std::this_thread::yield();
  EXPECT_FALSE(gate.Enter()) << "no pass once the gate is shut";
  first.reset();
  EXPECT_FALSE(closed) << "one pass is still out";
  second.reset();
  closer.join();
  EXPECT_TRUE(closed);
  gate.Close();  // again: nothing is inside, it returns at once
  EXPECT_FALSE(gate.Enter());
}

TEST(Gate, AMovedPassLeavesOnce) {
  Gate gate;
  {
    auto pass = gate.Enter();
    ASSERT_TRUE(pass);
    Gate::Pass moved = std::move(*pass);
    pass.reset();  // the emptied pass gives nothing back
  }
  gate.Close();  // would wait for ever if a leave had been lost or doubled below zero
  EXPECT_TRUE(gate.Closed());
}

}  // namespace
}  // namespace velkora
