/*
 * Starts a child process with its standard output and error on pipes, gathers both on a reader
 * thread, and reports how the child ended. The reader appends to the output buffers and sets the
 * end flags under one mutex, waking the waiting calls through a condition variable. Killing joins
 * the reader first, then reaps the child, then copies the buffers, so the report holds all that
 * was gathered; later calls return that same report. The secrets kept in files are separate from
 * this and hold nothing in memory but their directory.
 */
#include "support/crash_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace velkora::testsupport {

namespace {

// How much of what a child said on standard error a failure message carries.
constexpr std::size_t kErrShown = 4096;

std::string nameOf(std::string_view var) {
  return std::string(var.substr(0, var.find('=')));
}

}  // namespace

bool Ended::Killed(int signal) const {
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

bool Ended::Exited(int code) const {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// With "one\ntwo\nthr" the start moves from 0 to 4 to 8, where no newline follows, so the result
// is "one" and "two".
std::vector<std::string> Ended::Lines() const {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(out.substr(from, nl - from));
  }
  return lines;
}

std::string Ended::Describe() const {
  std::string how;
  if (WIFSIGNALED(status)) {
    how = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
          strsignal(WTERMSIG(status)) + ")";
  } else if (WIFEXITED(status)) {
    how = "exited with " + std::to_string(WEXITSTATUS(status));
  } else {
    how = "ended with status " + std::to_string(status);
  }
  how += byItself ? ", by itself" : ", killed by the test";
  if (!err.empty()) {
    how += "; on standard error:\n";
    // Keeps the tail, where the last words before a crash are: of 5000 bytes, the final 4096 are
    // shown after "...".
    how += err.size() > kErrShown ? "..." + err.substr(err.size() - kErrShown) : err;
  }
  return how;
}

CrashChild::CrashChild(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  if (args.empty()) {
    error_ = "no program to start";
    return;
  }
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The test's variables, less those that `env` sets again.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    // Names are compared up to "=", so "HOME=/x" in `env` drops an inherited "HOME=/root" rather
    // than leaving two entries for one name.
    for (const std::string& v : env) replaced = replaced || nameOf(*e) == nameOf(v);
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& v : env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so the child keeps these two while the
  // pipe's own descriptors close at exec. The parent must close its write ends too, or the reader
  // would never see end of file.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so the message is made from `rc` and not from
  // errno.
  if (rc != 0) {
    error_ = "cannot start " + args[0] + ": " + std::strerror(rc);
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  pid_ = pid;
  // Its end as the kernel tells it; without one, the end of its output says it.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  reader_ = std::thread([this, o = out[0], e = err[0], ended] { read(o, e, ended); });
}

CrashChild::~CrashChild() {
  // Kill also joins the reader, and destroying a thread that is still joinable would end the whole
  // program.
  if (Started() && !reaped_) (void)Kill();
}

void CrashChild::read(int out, int err, int ended) {
  int fds[3] = {out, err, ended};
  std::string* into[2] = {&out_, &err_};
  char buf[65536];
  for (;;) {
    pollfd p[3];
    nfds_t n = 0;
    int which[3];
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) continue;
      p[n] = pollfd{fds[i], POLLIN, 0};
      which[n++] = i;
    }
    if (n == 0) break;
    // Once it has ended, what it wrote is in the pipes already: a process it
    // left behind holding them open does not keep the test waiting.
    const int ready = ::poll(p, n, fds[2] < 0 && ended >= 0 ? 0 : -1);
    if (ready == 0) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      const int i = which[k];
      if (i == 2) {
        ::close(fds[i]);
        fds[i] = -1;
        std::scoped_lock lock(mu_);
        ended_ = true;
        cv_.notify_all();
        continue;
      }
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // Zero bytes means every write end is closed; a read error ends this stream the same way.
      if (got <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      std::scoped_lock lock(mu_);
      into[i]->append(buf, static_cast<std::size_t>(got));
      cv_.notify_all();
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::scoped_lock lock(mu_);
  ended_ = true;
  drained_ = true;
  cv_.notify_all();
}

bool CrashChild::AwaitOutput(std::chrono::milliseconds bound,
                             const std::function<bool(std::string_view out)>& until) {
  std::unique_lock lock(mu_);
  // Waits on `drained_` and not `ended_`, since output may still be in the pipe after the child's
  // end. `until` runs with the mutex held, so it must not call back into a method that locks it.
  return cv_.wait_for(lock, bound, [&] { return until(out_) || drained_; }) && until(out_);
}

bool CrashChild::AwaitEnd(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return ended_; });
}

Ended CrashChild::Kill() {
  if (!Started() || reaped_) return last_;
  {
    std::scoped_lock lock(mu_);
    // Noted before the signal is sent, because the reader sets `ended_` after a kill as well.
    last_.byItself = ended_;
    // Not reaped yet, so the id is still this child's, alive or not.
    if (!ended_) ::kill(pid_, SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
  while (::waitpid(pid_, &last_.status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  std::scoped_lock lock(mu_);
  last_.out = out_;
  last_.err = err_;
  return last_;
}

Ended CrashChild::Wait(std::chrono::milliseconds bound) {
  (void)AwaitEnd(bound);
  return Kill();
}

Result<void> FileSecrets::Delete(std::string_view name) {
  // The result of remove is ignored, so deleting a name that has no file succeeds.
  std::remove(path(name).c_str());
  return Ok();
}

Result<std::string> FileSecrets::Get(std::string_view name) {
  std::ifstream in(path(name), std::ios::binary);
  if (!in) return Fail(store::ErrNotFound);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<void> FileSecrets::Set(std::string_view name, std::string_view value) {
  const std::string final = path(name);
  // The value is written beside the old file and renamed over it, so a process killed midway
  // leaves the old value or the new one under the final name, not half of one.
  const std::string tmp = final + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << value;
    out.flush();
    if (!out) return Fail("secrets: cannot write " + tmp);
  }
  ::chmod(tmp.c_str(), 0600);
  if (std::rename(tmp.c_str(), final.c_str()) != 0) return Fail("secrets: cannot rename");
  return Ok();
}

}  // namespace velkora::testsupport
