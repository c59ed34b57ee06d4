// Start to page-ready of the real program against a bare GTK window whose
// WebKitGTK view loads the same built-in web client through a minimal scheme
// handler (bare_window), in turn on one X server: the program should take at
// most 1.3 times the bare window's time.
//
// Each launch is timed from just before the process is started to the line
// its error stream gives when the first page has finished loading: the
// program's "the window keeps to the app's own pages", the bare window's
// "page-ready". The program's start-up line gives how long the store took to
// open and the proxy's Startup took; their shares of the program's time are
// the counters store_share and startup_share. Both processes get the same
// throwaway data, runtime and home folders, the proxies at a closed port on
// 127.0.0.1 so that nothing leaves the machine, and the in-memory settings
// back-end. Every window is closed as a window manager closes it, so that the
// next warm start finds the store as a user's second start does.
//
// fresh:0 starts both on homes already used once (the usual start); fresh:1
// on new homes each time (a first start: a new store, a new data key, a new
// web view profile). The order of the two alternates from one run to the next.
//
// Runs under xvfb-run -a, or starts its own Xvfb on a free display when
// DISPLAY is not set. In the sanitizer build give both processes the GUI leak
// list, matched without symbols (bench/CMakeLists.txt says why):
// LSAN_OPTIONS=suppressions=src/shell/gui_lsan.supp:symbolize=0.
//
// Measured on the shared 8-core build machine (optimised build, 6 runs of
// each, several repetitions, load 5 to 13): warm starts 1.04 to 1.14 times
// the bare window (1.1 to 1.4 s against 1.1 to 1.3 s when the machine is
// quiet), first starts 1.02 to 1.13 times. Of the program's time the store's
// opening is 0.2 to 0.3 % (3 to 10 ms) on a warm start and 1 to 3 % (20 to
// 110 ms, the new file and its schema) on a first one; Startup is 0.7 to
// 1.4 % (10 to 50 ms) warm and 0.2 to 0.6 % first. before_window_ms (0.75
// to 0.85 s at load 13) is mostly loading the GTK and WebKit libraries, which the bare
// window loads too; of the program's own work there the largest parts are
// the update state's rewrite with fsync at every start (10 to 150 ms on this
// disk, even when nothing changed) and, without a session bus, the
// keychain's try at starting one. The web view's start and the page load
// take most of either's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "once.h"
#include "support/process_home.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using Home = velkora::testsupport::ProcessHome;

constexpr std::string_view kProgramReady = "the window keeps to the app's own pages";
constexpr std::string_view kBareReady = "page-ready";
constexpr std::string_view kProgramStarted = "the store is open and the data key settled";
// What the program logs once its window, its store and its lock are gone,
// and what the bare window says once its window is gone.
constexpr std::string_view kProgramClosed = "closed: the store is closed and the lock let go";
constexpr std::string_view kBareClosed = "window-closed";
constexpr auto kReadyWithin = std::chrono::seconds(60);
// From the close asked for to the closed line.
constexpr auto kCloseWithin = std::chrono::seconds(10);
// From the closed line to the process's end: the libraries' teardown and, in
// the sanitizer build, the leak check, which stops every thread and reads
// the whole heap of a WebKit process. On this machine under a full suite
// that took from under a second to more than ten; a process still there a
// minute after its own close has hung.
constexpr auto kEndWithin = std::chrono::seconds(60);

std::string display;

// ---- The X server ----

// An Xvfb of our own, on the display it picks itself.
class Xvfb {
 public:
  bool Start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    name_ = ":" + number;
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The top-level windows whose _NET_WM_PID is `pid`, each sent what a window
// manager sends when the person closes it. False when none was found.
bool closeWindowsOf(pid_t pid) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool sent = false;
  if (XQueryTree(d, root, &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* value = nullptr;
      if (XGetWindowProperty(d, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                             &items, &after, &value) == Success &&
          value != nullptr) {
        if (items == 1 && format == 32 &&
            *reinterpret_cast<unsigned long*>(value) == static_cast<unsigned long>(pid)) {
          XEvent e{};
          e.xclient.type = ClientMessage;
          e.xclient.window = children[i];
          e.xclient.message_type = protocols;
          e.xclient.format = 32;
          e.xclient.data.l[0] = static_cast<long>(del);
          e.xclient.data.l[1] = CurrentTime;
          sent = XSendEvent(d, children[i], False, NoEventMask, &e) != 0 || sent;
        }
        XFree(value);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

// ---- One launch ----

struct Timed {
  double seconds = 0;
  // When the program's start-up line came: all it does before the window.
  double beforeWindow = 0;
  std::string errors;  // the error stream up to the ready line
};

std::map<std::string, std::string> environmentOf(const Home& home) {
  std::map<std::string, std::string> vars = home.Environment();
  vars.emplace("http_proxy", "http://127.0.0.1:9");
  vars.emplace("https_proxy", "http://127.0.0.1:9");
  vars.emplace("DISPLAY", display);
  vars.emplace("GSETTINGS_BACKEND", "memory");
  for (const char* keep : {"XAUTHORITY", "PATH", "LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) vars.emplace(keep, v);
  }
  return vars;
}

// Appends what `fd` (non-blocking) holds now to `into`; false once it has ended.
bool readAvailable(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      into.append(buf, static_cast<size_t>(r));
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return r < 0 && errno == EAGAIN;
    }
  }
}

// Starts `program` in a process group of its own, waits for `ready` in its
// error stream, then closes its window, waits for `closed` in the stream and
// for the process to end. The error text on failure.
std::optional<std::string> launch(const char* program, const Home& home, std::string_view ready,
                                  std::string_view closed, Timed& out) {
  std::vector<std::string> text;
  for (auto& [k, v] : environmentOf(home)) text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& t : text) envp.push_back(t.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);

  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(fds[1], 2);
    char* argv[] = {const_cast<char*>(program), nullptr};
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(fds[1]);

  std::optional<std::string> failed;
  std::string got;
  bool seen = false;
  while (!seen) {
    auto left = kReadyWithin - (Clock::now() - start);
    if (left <= Clock::duration::zero()) {
      failed = "no page-ready within a minute";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(
        &p, 1,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r <= 0) {
      failed = "ended before the page was ready";
      break;
    }
    got.append(buf, static_cast<size_t>(r));
    if (out.beforeWindow == 0 && got.find(kProgramStarted) != std::string::npos) {
      out.beforeWindow = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (got.find(ready) != std::string::npos) {
      out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      seen = true;
    }
  }
  out.errors = got;
  if (failed) *failed += ": " + got;

  // Closed as a person closes it; killed only when it does not go. The
  // stream is read on while it closes: a process that wrote more than the
  // pipe holds (a sanitizer's report as it exits) would wait on it for ever,
  // and what it said after the page was ready is part of any failure.
  int status = 0;
  bool ended = false;
  std::string after;
  (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  if (seen) {
    const auto closing = Clock::now();
    bool sent = false, open = true;
    // When the close was asked for and when the program said it had closed,
    // in ms after `closing`: a failure says which part took the time.
    long sentAt = -1, closedAt = -1;
    const auto since = [&] {
      return static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing).count());
    };
    const auto inTime = [&] {
      if (closedAt < 0) return Clock::now() - closing < kCloseWithin;
      return Clock::now() - closing < std::chrono::milliseconds(closedAt) + kEndWithin;
    };
    while (!ended && inTime()) {
      if (!sent && (sent = closeWindowsOf(pid))) sentAt = since();
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (ended) break;
      if (open) {
        pollfd p{fds[0], POLLIN, 0};
        (void)::poll(&p, 1, 10);
        open = readAvailable(fds[0], after);
        if (closedAt < 0 && after.find(closed) != std::string::npos) closedAt = since();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!ended && !failed) {
      failed = std::string(closedAt < 0 ? "the window did not close"
                                        : "the process did not end after its close") +
               " (close asked for at " + std::to_string(sentAt) + " ms, the closed line at " +
               std::to_string(closedAt) + " ms, not ended at " + std::to_string(since()) +
               " ms): " + after;
    }
  }
  ::kill(-pid, SIGKILL);
  if (!ended) ::waitpid(pid, &status, 0);
  // The web view's own processes, which came to us when the program ended.
  while (::waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
  }
  (void)readAvailable(fds[0], after);
  ::close(fds[0]);
  if (!failed && ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    failed = "did not end well: status " + std::to_string(status) + ": " + got + after;
  }
  return failed;
}

// The number after `key=` in the program's start-up line, 0 when absent.
double attribute(const std::string& errors, std::string_view key) {
  std::string k = " " + std::string(key) + "=";
  auto at = errors.find(k);
  if (at == std::string::npos) return 0;
  return std::strtod(errors.c_str() + at + k.size(), nullptr);
}

void BM_StartToPageReady(benchmark::State& state) {
  const bool fresh = state.range(0) == 1;
  std::unique_ptr<Home> programHome, bareHome;
  Timed scratch;
  // Each with a Secret Service of its own: the program's data key is its
  // home's alone, never one that a program of another test kept or wipes.
  auto newHomes = [&] {
    programHome = std::make_unique<Home>(VELKORA_WITH_SERVICES);
    bareHome = std::make_unique<Home>(VELKORA_WITH_SERVICES);
  };
  if (!fresh) {
    newHomes();
    // Once unmeasured each, so that both start on homes already used.
    for (auto failed :
         {launch(VELKORA_PROGRAM, *programHome, kProgramReady, kProgramClosed, scratch),
          launch(BARE_WINDOW, *bareHome, kBareReady, kBareClosed, scratch)}) {
      if (failed) {
        state.SkipWithError(failed->c_str());
        return;
      }
    }
  }

  double program = 0, bare = 0, store = 0, startup = 0, beforeWindow = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    if (fresh) newHomes();
    Timed p, b;
    std::optional<std::string> failed;
    auto runProgram = [&] {
      return launch(VELKORA_PROGRAM, *programHome, kProgramReady, kProgramClosed, p);
    };
    auto runBare = [&] { return launch(BARE_WINDOW, *bareHome, kBareReady, kBareClosed, b); };
    if (runs % 2 == 0) {
      failed = runProgram();
      if (!failed) failed = runBare();
    } else {
      failed = runBare();
      if (!failed) failed = runProgram();
    }
    if (failed) {
      static std::string why;
      why = *failed;
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(p.seconds);
    program += p.seconds;
    bare += b.seconds;
    beforeWindow += p.beforeWindow;
    store += attribute(p.errors, "store_us") / 1e6;
    startup += attribute(p.errors, "startup_us") / 1e6;
    ++runs;
  }
  if (runs == 0 || bare <= 0) return;
  state.counters["program_ms"] = program * 1e3 / runs;
  state.counters["bare_ms"] = bare * 1e3 / runs;
  state.counters["ratio"] = program / bare;
  state.counters["store_ms"] = store * 1e3 / runs;
  state.counters["startup_ms"] = startup * 1e3 / runs;
  state.counters["store_share"] = store / program;
  state.counters["startup_share"] = startup / program;
  state.counters["before_window_ms"] = beforeWindow * 1e3 / runs;
}
BENCHMARK(BM_StartToPageReady)
    ->ArgName("fresh")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(velkora::bench::Runs(6))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The web view's processes outlive a closed program for a moment; as its
  // subreaper we reap them, so that none runs on into the next launch.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::unique_ptr<Xvfb> own;
  if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') {
    display = d;
  } else {
    own = std::make_unique<Xvfb>();
    if (!own->Start()) {
      std::fputs("startup_bench: Xvfb did not start\n", stderr);
      return 1;
    }
    display = own->Name();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
