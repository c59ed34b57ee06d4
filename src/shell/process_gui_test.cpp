// The real program on a display of its own (xvfb-run): started as a process
// with throwaway data, runtime and home folders, a Secret Service of its own
// and the proxies at a closed port, handed over to by a second launch, and
// closed by the window manager's delete message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/build.h"
#include "instance/lock.h"
#include "support/process_home.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace {

using namespace velkora;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A home with a Secret Service of its own: the program's entries in the
// credential store (its data key, its sign-in) are this home's alone, never
// those of a program that another test runs beside this one.
class Home : public testsupport::ProcessHome {
 public:
  Home() : ProcessHome(VELKORA_WITH_SERVICES) {}
};

// What the launching child does to SIGINT and SIGTERM just before it
// executes the program: lets them through (the program then has them as any
// process started from a shell does), or holds back one of them that it has
// already sent to itself, so that it waits for the program from its first
// instruction on.
enum class AtExec { Clear, PendingTerm, PendingInt };

// One launch of the program; its error stream kept in a file.
class Launch {
 public:
  Launch(const Home& home, const std::string& name, AtExec atExec = AtExec::Clear)
      : err_(home.Root() / (name + ".err")) {
    std::map<std::string, std::string> vars = home.Environment();
    vars.emplace("http_proxy", "http://127.0.0.1:9");
    vars.emplace("https_proxy", "http://127.0.0.1:9");
    // Not the run's session bus: the home names its own.
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "PATH", "LSAN_OPTIONS", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "GSETTINGS_BACKEND"}) {
      if (const char* v = std::getenv(keep)) vars.emplace(keep, v);
    }
    std::vector<std::string> text;
    for (auto& [k, v] : vars) text.push_back(k + "=" + v);
    // Made before the fork: the child of a process with threads may only
    // make calls that take no lock (no allocation) until it executes.
    std::vector<char*> envp;
    for (auto& t : text) envp.push_back(t.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VELKORA_PROGRAM), nullptr};
    const char* errPath = err_.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDWR);
      ::dup2(in, 0);
      ::dup2(in, 1);
      int e = ::open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
      sigset_t both;
      sigemptyset(&both);
      sigaddset(&both, SIGINT);
      sigaddset(&both, SIGTERM);
      ::sigprocmask(SIG_UNBLOCK, &both, nullptr);
      if (atExec != AtExec::Clear) {
        ::sigprocmask(SIG_BLOCK, &both, nullptr);
        ::raise(atExec == AtExec::PendingTerm ? SIGTERM : SIGINT);
      }
      ::execve(VELKORA_PROGRAM, argv, envp.data());
      ::_exit(127);
    }
  }
  ~Launch() {
    if (pid_ > 0 && status_ < -1000) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  std::string Errors() const { return readFile(err_); }
  // Waits (up to two minutes, which only a hung start takes) for `part` in
  // the error stream.
  bool Logged(std::string_view part) const {
    for (int i = 0; i < 6000; ++i) {
      if (Errors().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The exit status, or -signal.
  int Wait() {
    if (status_ < -1000) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    return status_;
  }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  int status_ = -10000;
};

// The visible windows of `pid`, as xdotool finds them (waiting until one is).
std::vector<unsigned long> windowsOf(pid_t pid) {
  const std::string cmd =
      "timeout 60 xdotool search --sync --onlyvisible --pid " + std::to_string(pid);
  std::vector<unsigned long> ids;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return ids;
  unsigned long id;
  while (std::fscanf(p, "%lu", &id) == 1) ids.push_back(id);
  ::pclose(p);
  return ids;
}

// What a window manager sends when the person closes the window.
bool sendDelete(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &e) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

TEST(ProcessGui, TheProgramKeepsToItsPagesHandsOverAndClosesWell) {
  Home home;
  Launch first(home, "first");
  ASSERT_TRUE(first.Logged("the window keeps to the app's own pages")) << first.Errors();

  Launch second(home, "second");
  EXPECT_EQ(second.Wait(), 0) << second.Errors();
  EXPECT_TRUE(first.Logged("another launch handed over: the window brought up")) << first.Errors();

  auto windows = windowsOf(first.Pid());
  ASSERT_FALSE(windows.empty()) << "no window of the program was found";
  for (auto w : windows) EXPECT_TRUE(sendDelete(w));
  EXPECT_EQ(first.Wait(), 0) << first.Errors();
  EXPECT_TRUE(fs::exists(home.DataFolder() / "velkora.db"));
  auto again = instance::Claim(home.DataFolder().string());
  EXPECT_TRUE(again) << "the lock was not released";
}

// Two programs at once, each on a fresh home of its own, as two process tests
// run side by side: each keeps a data key of its own in its home's Secret
// Service. Neither takes up the other's key at its start, nor changes it.
TEST(ProcessGui, ProgramsSideBySideKeepADataKeyEach) {
  const std::string service = config::installID(config::Load().value().Names(), "");
  Home firstHome, secondHome;
  EXPECT_NE(firstHome.Secrets()->Bus(), secondHome.Secrets()->Bus());
  Launch first(firstHome, "first");
  ASSERT_TRUE(first.Logged("the window keeps to the app's own pages")) << first.Errors();
  const std::string key = firstHome.Secrets()->Lookup(service, "datakey");
  ASSERT_FALSE(key.empty()) << "the first program kept no data key: " << first.Errors();

  // Its window is up only after the store has opened and settled its key.
  Launch second(secondHome, "second");
  ASSERT_TRUE(second.Logged("the window keeps to the app's own pages")) << second.Errors();
  const std::string secondKey = secondHome.Secrets()->Lookup(service, "datakey");
  EXPECT_FALSE(secondKey.empty()) << second.Errors();
  EXPECT_NE(secondKey, key) << "the second program took up the first one's data key";
  EXPECT_EQ(firstHome.Secrets()->Lookup(service, "datakey"), key);

  for (Launch* program : {&second, &first}) {
    ASSERT_EQ(::kill(program->Pid(), SIGTERM), 0);
    EXPECT_EQ(program->Wait(), 0) << program->Errors();
  }
}

// The end of a desktop session and Ctrl+C in a terminal close the program as
// the window's close does: status 0, the store closed and the lock let go,
// well within the bound, and no sanitizer report.
class ProcessGuiSignal : public ::testing::TestWithParam<int> {};

TEST_P(ProcessGuiSignal, ClosesAsTheWindowsCloseDoes) {
  Home home;
  Launch program(home, "program");
  ASSERT_TRUE(program.Logged("the window keeps to the app's own pages")) << program.Errors();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program.Pid(), GetParam()), 0);
  // The bound holds to run's end; the exit after it adds the sanitizer's
  // leak scan of the web view's heap, which a loaded machine makes long.
  EXPECT_TRUE(program.Logged("closed: the store is closed and the lock let go"));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(program.Wait(), 0) << program.Errors();
  const auto exited = std::chrono::steady_clock::now() - asked;
  using std::chrono::milliseconds;
  std::printf("[ close ] %s: run ended after %lld ms, the process after %lld ms\n",
              strsignal(GetParam()),
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()),
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(exited).count()));
  EXPECT_LT(took, std::chrono::seconds(2)) << program.Errors();
  const std::string errors = program.Errors();
  EXPECT_EQ(errors.find("ERROR: AddressSanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  EXPECT_NE(errors.find("closed at the system's request"), std::string::npos) << errors;
  auto again = instance::Claim(home.DataFolder().string());
  EXPECT_TRUE(again) << "the lock was not released";
}

// The signals the program holds back (SigBlk) and those it has a handler for
// (SigCgt), as the kernel shows them; 0 until it can be read.
struct Masks {
  unsigned long long blocked = 0, caught = 0;
};
Masks masksOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Masks m;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0) m.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigCgt:", 0) == 0) m.caught = std::stoull(line.substr(7), nullptr, 16);
  }
  return m;
}
constexpr unsigned long long bitOf(int signo) {
  return 1ULL << (signo - 1);
}

// A close asked for at any moment from the program's start, before its
// window is up, ends it as a close: status 0, the store closed and the lock
// let go. The moments are made, not timed: a signal already waiting when the
// program starts; one sent while the program is stopped as soon as it holds
// them back (before, or just after, it can listen); one sent while it is
// stopped once it listens.
enum class Moment { AtExec, WhenHeld, WhenListening };
struct EarlyClose {
  std::string name;
  int signo;
  Moment moment;
};

class ProcessGuiEarlySignal : public ::testing::TestWithParam<EarlyClose> {};

TEST_P(ProcessGuiEarlySignal, EndsAsACloseWithoutTheWindow) {
  const EarlyClose& c = GetParam();
  Home home;
  const AtExec atExec = c.moment != Moment::AtExec ? AtExec::Clear
                        : c.signo == SIGTERM       ? AtExec::PendingTerm
                                                   : AtExec::PendingInt;
  Launch program(home, "program", atExec);
  const unsigned long long both = bitOf(SIGINT) | bitOf(SIGTERM);
  if (c.moment != Moment::AtExec) {
    // Polled without a pause: the program is stopped the moment the kernel
    // shows what is asked for, and the signal goes to a stopped process.
    bool reached = false;
    // A bound for a failing test only.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!reached && std::chrono::steady_clock::now() < giveUp) {
      const Masks m = masksOf(program.Pid());
      // Held: the main thread holds both back. Listening: it has let them
      // through again, to the handler that asks for the close.
      reached = c.moment == Moment::WhenHeld ? (m.blocked & both) == both
                                             : (m.caught & both) == both && (m.blocked & both) == 0;
    }
    ASSERT_TRUE(reached) << program.Errors();
    ASSERT_EQ(::kill(program.Pid(), SIGSTOP), 0);
    const Masks m = masksOf(program.Pid());
    std::printf("[ moment ] stopped with the signals %s\n",
                (m.blocked & both) == both ? "held back" : "let through to the close");
    ASSERT_EQ(::kill(program.Pid(), c.signo), 0);
    ASSERT_EQ(::kill(program.Pid(), SIGCONT), 0);
  }
  // Bounded, for a program that never hears the signal and stays open.
  ASSERT_TRUE(program.Logged("closed: the store is closed and the lock let go"))
      << program.Errors();
  EXPECT_EQ(program.Wait(), 0) << program.Errors();
  const std::string errors = program.Errors();
  EXPECT_NE(errors.find("closed at the system's request"), std::string::npos) << errors;
  EXPECT_NE(errors.find("closed: the store is closed and the lock let go"), std::string::npos)
      << errors;
  if (c.moment == Moment::AtExec) {
    // Taken as soon as the program listens, which it does before anything of
    // the window is made.
    EXPECT_EQ(errors.find("the window keeps to the app's own pages"), std::string::npos) << errors;
  }
  EXPECT_EQ(errors.find("ERROR: AddressSanitizer"), std::string::npos) << errors;
  auto again = instance::Claim(home.DataFolder().string());
  EXPECT_TRUE(again) << "the lock was not released";
}

INSTANTIATE_TEST_SUITE_P(Moments, ProcessGuiEarlySignal,
                         ::testing::Values(EarlyClose{"TermAtExec", SIGTERM, Moment::AtExec},
                                           EarlyClose{"IntAtExec", SIGINT, Moment::AtExec},
                                           EarlyClose{"TermWhenHeld", SIGTERM, Moment::WhenHeld},
                                           EarlyClose{"IntWhenHeld", SIGINT, Moment::WhenHeld},
                                           EarlyClose{"TermWhenListening", SIGTERM,
                                                      Moment::WhenListening}),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Signals, ProcessGuiSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

}  // namespace
