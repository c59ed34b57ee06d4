// SIGINT and SIGTERM while a CloseOnSignals lives: each becomes a call of its
// close on the watcher's thread, and the actions from before come back after.
#include "shell/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velkora::shell {
namespace {

using namespace std::chrono_literals;

struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> signals;

  void Add(int s) {
    {
      std::scoped_lock lock(mu);
      signals.push_back(s);
    }
    cv.notify_all();
  }
  bool AwaitCount(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return signals.size() >= n; });
  }
};

void (*handlerOf(int signo))(int) {
  struct sigaction now {};
  ::sigaction(signo, nullptr, &now);
  return now.sa_handler;
}

TEST(CloseOnSignals, EachSignalCallsTheCloseAndTheEarlierActionsComeBack) {
  // Ignored before: were the handler left in place, a later SIGTERM would
  // find it; were the default back, it would end this test program.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldInt {
  }, oldTerm{};
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGTERM, &ignore, &oldTerm);

  Heard heard;
  {
    CloseOnSignals closing([&](int s) { heard.Add(s); });
    EXPECT_NE(handlerOf(SIGTERM), SIG_IGN);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(heard.AwaitCount(1));
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_TRUE(heard.AwaitCount(2));
    // A second one at a time is refused: the handler has one slot.
    Heard other;
    CloseOnSignals second([&](int s) { other.Add(s); });
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(heard.AwaitCount(3));
    std::scoped_lock lock(other.mu);
    EXPECT_TRUE(other.signals.empty());
  }
  {
    std::scoped_lock lock(heard.mu);
    EXPECT_EQ(heard.signals, (std::vector<int>{SIGTERM, SIGINT, SIGTERM}));
  }
  EXPECT_EQ(handlerOf(SIGTERM), SIG_IGN);
  EXPECT_EQ(handlerOf(SIGINT), SIG_IGN);
  ASSERT_EQ(::raise(SIGTERM), 0);  // ignored: nothing is heard any more
  {
    std::scoped_lock lock(heard.mu);
    EXPECT_EQ(heard.signals.size(), 3u);
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
}

// In a process of its own, as the program's start: signals that come before
// anything listens wait for the CloseOnSignals, and one after it has ended
// changes nothing. Each step that goes wrong ends the child with its own code.
TEST(HoldCloseSignals, ASignalBeforeTheCloseWaitsForItAndOneAfterItChangesNothing) {
  EXPECT_EXIT(
      {
        // The bare system call at load, then main's part.
        HoldCloseSignalsEarly();
        sigset_t early;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &early);
        if (sigismember(&early, SIGTERM) != 1 || sigismember(&early, SIGINT) != 1) ::_exit(9);
        HoldCloseSignals();
        if (::raise(SIGTERM) != 0 || ::raise(SIGINT) != 0) ::_exit(2);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        if (sigismember(&pending, SIGTERM) != 1 || sigismember(&pending, SIGINT) != 1) ::_exit(3);
        Heard heard;
        {
          CloseOnSignals closing([&](int s) { heard.Add(s); });
          if (!heard.AwaitCount(2)) ::_exit(4);
          // Taken over: a new one is heard too.
          if (::raise(SIGTERM) != 0 || !heard.AwaitCount(3)) ::_exit(5);
        }
        // Held back again and harmless: the process lives on.
        if (::raise(SIGTERM) != 0 || ::raise(SIGINT) != 0) ::_exit(6);
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        if (sigismember(&mask, SIGTERM) != 1) ::_exit(7);
        std::scoped_lock lock(heard.mu);
        std::vector<int> first(heard.signals.begin(), heard.signals.begin() + 2);
        std::sort(first.begin(), first.end());
        if (first != std::vector<int>{SIGINT, SIGTERM} || heard.signals.size() != 3) ::_exit(8);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velkora::shell
