// What the crash tests and the child processes they kill share: the child's
// start and end as the test sees it (its arguments and variables, its output
// read as it comes, a bound on every wait, how it ended), and the data key
// kept in files, a credential store that outlives each process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/secrets.h"

namespace velkora::testsupport {

// How a child ended, with everything it wrote.
struct Ended {
  int status = 0;         // as waitpid gives it
  bool byItself = false;  // false: it was killed by the test, or at the end of a bound
  std::string out;        // its standard output
  std::string err;        // its standard error

  bool Killed(int signal) const;
  bool Exited(int code) const;
  // Its output's whole lines; a line cut short by a kill is left out.
  std::vector<std::string> Lines() const;
  // "killed by signal 9", "exited with 1", with what it said on standard
  // error: for the message of a check on how it ended.
  std::string Describe() const;
};

// A child process started from `args` (args[0] is its path) with the test's
// environment, `env` ("NAME=value") set over it. What it writes is read on a
// thread of its own, so that a child never waits on a full pipe whatever the
// test waits for meanwhile. A child still running when this goes is killed.
class CrashChild {
 public:
  explicit CrashChild(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {});
  ~CrashChild();
  CrashChild(const CrashChild&) = delete;
  CrashChild& operator=(const CrashChild&) = delete;

  // False when it could not be started; StartError says why.
  bool Started() const { return pid_ > 0; }
  const std::string& StartError() const { return error_; }

  // Waits until `until` holds for its standard output so far, it has ended or
  // `bound` has passed; whether `until` held.
  bool AwaitOutput(std::chrono::milliseconds bound,
                   const std::function<bool(std::string_view out)>& until);
  // Waits until it has ended by itself, at most `bound`; whether it has.
  bool AwaitEnd(std::chrono::milliseconds bound);
  // Kills it with SIGKILL, unless it has ended, and tells how it ended.
  Ended Kill();
  // Waits for it to end by itself, at most `bound` (a bound for a failure
  // only), killing it then; tells how it ended.
  Ended Wait(std::chrono::milliseconds bound);

 private:
  void read(int out, int err, int ended);

  pid_t pid_ = -1;
  std::string error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // under mu_
  bool ended_ = false;     // under mu_: it has ended (not yet reaped)
  bool drained_ = false;   // under mu_: all it wrote is read
  std::thread reader_;
  bool reaped_ = false;
  Ended last_;
};

// The data key in a file of `dir`, so that a child and the test that reopens
// its store after the kill share it.
class FileSecrets final : public store::Secrets {
 public:
  explicit FileSecrets(std::string dir) : dir_(std::move(dir)) {}
  Result<void> Delete(std::string_view name) override;
  Result<std::string> Get(std::string_view name) override;
  Result<void> Set(std::string_view name, std::string_view value) override;

 private:
  std::string path(std::string_view name) const { return dir_ + "/secret-" + std::string(name); }
  std::string dir_;
};

}  // namespace velkora::testsupport
