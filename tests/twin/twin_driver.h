// The start-up's twin as a child process for the process tests: its stdin to
// write commands to, its stdout read as events, its stderr kept in a file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_home.h"

namespace velkora::twintest {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

using Home = testsupport::ProcessHome;

class Twin {
 public:
  Twin(const Home& home, std::map<std::string, std::string> extra = {}, std::string name = "twin")
      : err_(home.Root() / (name + ".err")) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::map<std::string, std::string> vars = home.Environment();
    vars["PATH"] = "/usr/bin:/bin";
    vars["ASAN_OPTIONS"] = "detect_leaks=1";
    for (auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> envText;
    for (auto& [k, v] : vars) envText.push_back(k + "=" + v);
    // Made before the fork: the child of a process with threads may only
    // make calls that take no lock (no allocation) until it executes.
    std::vector<char*> envp;
    for (auto& t : envText) envp.push_back(t.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VELKORA_TWIN), nullptr};
    const char* errPath = err_.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int e = ::open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
      ::execve(VELKORA_TWIN, argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Twin() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  Twin(const Twin&) = delete;
  Twin& operator=(const Twin&) = delete;

  void Send(const nlohmann::json& cmd) {
    std::string line = cmd.dump() + "\n";
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void EndInput() {
    ::close(in_);
    in_ = -1;
  }

  // The next event, or nullopt when the stream ended (or a minute passed,
  // which only a hung child takes).
  std::optional<nlohmann::json> Next() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return nlohmann::json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads events until one named `name` comes.
  std::optional<nlohmann::json> Await(std::string_view name) {
    while (auto e = Next()) {
      if ((*e)["event"] == name) return e;
    }
    return std::nullopt;
  }

  // One request of the page and its answer event (nullopt when the twin
  // ended first).
  std::optional<nlohmann::json> Fetch(std::string_view method, std::string_view target,
                                      std::string_view body = "",
                                      const std::map<std::string, std::string>& headers = {}) {
    nlohmann::json cmd = {{"cmd", "fetch"}, {"method", method}, {"target", target}};
    if (!body.empty()) {
      cmd["body"] = body;
      cmd["type"] = "application/json";
    }
    if (!headers.empty()) cmd["headers"] = headers;
    Send(cmd);
    return Await("fetched");
  }
  // The status route's document; null when it could not be had.
  nlohmann::json Status() {
    auto got = Fetch("GET", "/_desktop/status");
    if (!got || (*got)["status"] != 200) return nullptr;
    return nlohmann::json::parse((*got)["body"].get<std::string>(), nullptr, false);
  }

  // The exit status, or -signal.
  int Wait() {
    if (!status_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    return *status_;
  }
  void Kill() { Signal(SIGKILL); }
  void Signal(int signo) { ::kill(pid_, signo); }
  pid_t Pid() const { return pid_; }
  std::string Errors() const { return readFile(err_); }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

// The value of the answer field `name` in a "fetched" event, "" when absent.
inline std::string HeaderOf(const nlohmann::json& fetched, std::string_view name) {
  if (!fetched.contains("headers")) return "";
  for (const auto& field : fetched["headers"]) {
    const std::string n = field[0].get<std::string>();
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return field[1].get<std::string>();
    }
  }
  return "";
}

// Whether a sanitizer reported anything on the twin's error stream.
inline bool SanitizerSpoke(const std::string& errors) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error",
                           "WARNING: ThreadSanitizer"}) {
    if (errors.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velkora::twintest
