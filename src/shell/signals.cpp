#include "shell/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace velkora::shell {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
// The byte that ends the watcher; any other byte is a signal's number.
constexpr unsigned char kEnd = 0;

// The one slot a signal handler can reach: the write end of the watcher's pipe.
std::atomic<int> wakeFd{-1};

extern "C" void onSignal(int signo) {
  const int saved = errno;
  const int fd = wakeFd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(fd, &b, 1);  // a full pipe already holds a close
  }
  errno = saved;
}

extern "C" void onLateSignal(int) {}

sigset_t closeSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

void HoldCloseSignalsEarly() noexcept {
  // The kernel's signal set is one 64-bit word: the first word of sigset_t.
  std::uint64_t set = 0;
  for (int s : kSignals) set |= std::uint64_t{1} << (s - 1);
  (void)::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, nullptr, sizeof set);
}

void HoldCloseSignals() {
  const sigset_t set = closeSignals();
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (int s : kSignals) {
    struct sigaction sa {};
    sa.sa_handler = onLateSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(s, &sa, nullptr);
  }
}

CloseOnSignals::CloseOnSignals(std::function<void(int)> close) : close_(std::move(close)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  (void)::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  int expected = -1;
  if (!wakeFd.compare_exchange_strong(expected, pipe_[1])) return;  // another one lives
  for (int i = 0; i < 2; ++i) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &sa, &earlier_[i]);
  }
  installed_ = true;
  watcher_ = std::thread([this] {
    for (;;) {
      pollfd p{.fd = pipe_[0], .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char b = kEnd;
      const ssize_t n = ::read(pipe_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kEnd) return;
      if (close_) close_(b);
    }
  });
  // Last, with the watcher there to hear it: a signal held back until now is
  // handled at once.
  const sigset_t set = closeSignals();
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, &earlierMask_);
}

CloseOnSignals::~CloseOnSignals() {
  if (installed_) {
    sigset_t held;
    sigemptyset(&held);
    for (int s : kSignals) {
      if (sigismember(&earlierMask_, s) == 1) sigaddset(&held, s);
    }
    (void)::pthread_sigmask(SIG_BLOCK, &held, nullptr);
    for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &earlier_[i], nullptr);
    wakeFd = -1;
    const unsigned char end = kEnd;
    // Blocking for this one byte: the watcher drains the pipe.
    (void)::fcntl(pipe_[1], F_SETFL, 0);
    (void)!::write(pipe_[1], &end, 1);
    watcher_.join();
  }
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace velkora::shell
