// Helpers of the keychain tests: unique service names, the check that a real
// Secret Service is there, and running a second process.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace velkora::keychain {

// A service name no other test (or earlier run) uses.
inline std::string UniqueService() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return "velkora-test-" + std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" +
         std::to_string(counter++);
}

// The tests of the real Secret Service run inside scripts/with-services.sh;
// without it they fail rather than pass unseen, and they never write to a
// keyring of the desktop session they were started from. A fatal failure:
// callers return at once when HasFatalFailure().
inline void RequireSecretService() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* marker = std::getenv("VELKORA_SERVICES");
  if (bus == nullptr || *bus == '\0' || marker == nullptr || std::string(marker) != "up") {
    FAIL() << "not in the private session of scripts/with-services.sh: run the tests with it, "
              "which starts a throwaway Secret Service";
  }
}

struct ChildResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
};

// Runs argv[0] (found on PATH) with the environment changed by `env` (an
// empty value removes the variable) and gives its exit status and output.
inline ChildResult RunChild(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (!env.contains(key)) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) envs.push_back(k + "=" + v);
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ChildResult result;
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace velkora::keychain
