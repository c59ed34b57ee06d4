// Test helper for tests that start the program (or its twin) as a process: a
// throwaway home with its data, runtime and home folders, and the variables
// that point a child at them and keep its requests on this machine; and, for
// a program that talks to the system's credential store, a Secret Service of
// the home's own.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/build.h"

extern char** environ;

namespace velkora::testsupport {

// A Secret Service for one home alone: a private D-Bus session with an
// unlocked throwaway keyring, started by scripts/with-services.sh and kept up
// for as long as this object lives. The programs started against it share
// their credential store with no other test's program, whatever runs beside
// them: a fresh store makes a data key of its own instead of taking up one
// that another home's program kept, and nothing another program writes,
// wipes or clears as leftovers reaches its entries.
class SecretService {
 public:
  // `withServices` is the path of scripts/with-services.sh.
  explicit SecretService(const std::string& withServices) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    // The session's command says where its bus is and then waits for its
    // input to end, which our end's close (or this process's end) brings.
    std::vector<std::string> argv = {
        "bash", withServices, "sh", "-c",
        R"(printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null)"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = spawn(argv, actions, environ, pid_);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // Until the line ends, or the script ends without one.
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') bus_.push_back(c);
  }
  ~SecretService() {
    ::close(in_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // The address of its session bus; empty when it did not come up.
  const std::string& Bus() const { return bus_; }

  // The secret this Secret Service keeps for `entry` of the credential store
  // named `service`, as a second process (secret-tool) finds it; empty when
  // there is none.
  std::string Lookup(std::string_view service, std::string_view entry) const {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0) vars.emplace_back(*e);
    }
    vars.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc = spawn(
        {"secret-tool", "lookup", "service", std::string(service), "entry", std::string(entry)},
        actions, envp.data(), pid);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string secret;
    char buf[512];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      secret.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    return secret;
  }

 private:
  static int spawn(std::vector<std::string> argv, const posix_spawn_file_actions_t& actions,
                   char* const* envp, pid_t& pid) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    return ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp);
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string bus_;
};

class ProcessHome {
 public:
  // A home without a Secret Service: its environment names no session bus.
  ProcessHome() : ProcessHome(std::unique_ptr<SecretService>()) {}
  // A home with a Secret Service of its own (`withServices` is the path of
  // scripts/with-services.sh); stops the test at once when it does not come up.
  explicit ProcessHome(const std::string& withServices)
      : ProcessHome(std::make_unique<SecretService>(withServices)) {
    if (secrets_->Bus().empty()) {
      std::fprintf(stderr, "process home: its own Secret Service did not come up\n");
      std::abort();
    }
  }
  ~ProcessHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ProcessHome(const ProcessHome&) = delete;
  ProcessHome& operator=(const ProcessHome&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  // The compiled build's data folder inside the home.
  std::filesystem::path DataFolder() const {
    return root_ / "data" / config::Load().value().Names().ID;
  }
  // The home's own Secret Service; null for a home without one.
  const SecretService* Secrets() const { return secrets_.get(); }
  // LOCALAPPDATA, XDG_RUNTIME_DIR and HOME in the home, the proxies at a
  // closed port on 127.0.0.1, so that no request leaves the machine, and the
  // session bus of the home's own Secret Service when it has one.
  std::map<std::string, std::string> Environment() const {
    std::map<std::string, std::string> vars = {
        {"LOCALAPPDATA", (root_ / "data").string()}, {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"HOME", (root_ / "home").string()},         {"HTTP_PROXY", "http://127.0.0.1:9"},
        {"HTTPS_PROXY", "http://127.0.0.1:9"},
    };
    if (secrets_) vars.emplace("DBUS_SESSION_BUS_ADDRESS", secrets_->Bus());
    return vars;
  }

 private:
  explicit ProcessHome(std::unique_ptr<SecretService> secrets) : secrets_(std::move(secrets)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkora-process-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    for (const char* d : {"data", "run", "home"}) std::filesystem::create_directories(root_ / d);
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }

  std::filesystem::path root_;
  std::unique_ptr<SecretService> secrets_;
};

}  // namespace velkora::testsupport
