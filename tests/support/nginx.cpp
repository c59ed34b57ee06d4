/*
 * Runs a private nginx for tests on a loopback port, with its configuration, logs and temporary
 * files in a folder of its own, and offers the file helpers that the tests share. Start writes a
 * configuration, forks nginx and polls until it listens, trying another port if the first was
 * taken. After that, tests and server meet through files: the log readers poll what nginx writes,
 * and Revoke drops a marker that the configuration looks for. The destructor stops the process
 * before the folder goes.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/format.h"

namespace velkora::testsupport {

// mkdtemp writes the final name over the X's in place, hence a modifiable string. An empty TMPDIR
// counts as unset.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velkora-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw for a file that cannot be removed, which
  // matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

// A missing file reads as empty. Start and lines count on this while nginx has not created its
// files yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Follows links, so a link whose target is missing does not exist here.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The bytes depend on the seed and position alone: equal arguments give equal bytes, and a shorter
// pattern is the beginning of a longer one with the same seed.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

namespace {

std::string nginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// A port that was free a moment ago; nginx may still lose it to someone else,
// and then the start is tried again with another.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  // The port stays 0, which asks the system to pick a free one; getsockname then tells which. A
  // result of 0 means that no port was found.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

std::string config(const std::string& dir, const std::string& root, int port) {
  std::string user = ::geteuid() == 0 ? "user root;\n" : "";
  // The arguments follow the placeholders: the user line, ten times the folder, the port, three
  // times the root, then folder and root for each token route. Under /v/abc/, a segment answers
  // 403 once the file revoked/abc exists, while a playlist (.m3u8) is still served. /slowv/ does
  // the same at 64 KiB a second.
  return Sprintf(
      "master_process off;\n"
      "%s"
      "pid %s/nginx.pid;\n"
      "error_log %s/error.log warn;\n"
      "events { worker_connections 256; }\n"
      "http {\n"
      "  log_format asked escape=none '$status \"$http_range\" \"$http_if_range\"';\n"
      "  access_log %s/access.log asked;\n"
      "  log_format paths escape=none '$request_method $request_uri $status';\n"
      "  access_log %s/paths.log paths;\n"
      "  log_format ranges escape=none '$request_uri $status \"$http_range\"';\n"
      "  access_log %s/ranges.log ranges;\n"
      "  sendfile on;\n"
      "  client_body_temp_path %s/body;\n"
      "  proxy_temp_path %s/proxy;\n"
      "  fastcgi_temp_path %s/fastcgi;\n"
      "  uwsgi_temp_path %s/uwsgi;\n"
      "  scgi_temp_path %s/scgi;\n"
      "  default_type application/octet-stream;\n"
      "  server {\n"
      "    listen 127.0.0.1:%d;\n"
      "    root %s;\n"
      "    location /lm/ { alias %s/; etag off; }\n"
      "    location /slow/ { alias %s/; limit_rate 64k; }\n"
      "    location ~ ^/v/(?<tok>[^/]+)/(?<rest>.*)$ {\n"
      "      set $t $tok; set $f $rest; set $deny \"\";\n"
      "      if (-f %s/revoked/$t) { set $deny 1; }\n"
      "      if ($f ~ \\.m3u8$) { set $deny \"\"; }\n"
      "      if ($deny) { return 403; }\n"
      "      alias %s/$f;\n"
      "    }\n"
      "    location ~ ^/slowv/(?<tok>[^/]+)/(?<rest>.*)$ {\n"
      "      set $t $tok; set $f $rest; set $deny \"\";\n"
      "      if (-f %s/revoked/$t) { set $deny 1; }\n"
      "      if ($f ~ \\.m3u8$) { set $deny \"\"; }\n"
      "      if ($deny) { return 403; }\n"
      "      limit_rate 64k;\n"
      "      alias %s/$f;\n"
      "    }\n"
      "  }\n"
      "}\n",
      user, dir, dir, dir, dir, dir, dir, dir, dir, dir, dir, port, root, root, root, dir, root,
      dir, root);
}

}  // namespace

Result<std::unique_ptr<Nginx>> Nginx::Start(const std::string& root) {
  std::string bin = nginxBinary();
  if (bin.empty()) return Fail("nginx is not installed (scripts/install-deps.sh installs it)");
  std::unique_ptr<Nginx> n(new Nginx());
  n->dir_ = std::make_unique<TempDir>();
  const std::string dir = n->dir_->Path();
  std::string lastLog;
  // Up to eight ports are tried, with the configuration written anew for each.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int port = freePort();
    if (port == 0) return Fail("no free loopback port");
    std::filesystem::create_directories(dir + "/revoked");
    std::string conf = dir + "/nginx.conf";
    WriteFile(conf, config(dir, root, port));
    std::string errLog = dir + "/error.log";
    // nginx stays in the foreground, so the forked pid is the server itself and can be waited for
    // and signalled.
    std::string g = "daemon off;";
    std::vector<std::string> args = {bin, "-p", dir, "-c", conf, "-e", errLog, "-g", g};
    // Built before the fork: allocating memory in the child could block forever on a lock that
    // another thread held at that moment.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = dir + "/stderr.log";
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return Fail(Errorf("cannot start nginx: %s", std::strerror(errno)));
    if (pid == 0) {
      // Only system calls between fork and exec: the test process has threads.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // A test that crashes or is killed never runs the destructor; nginx
      // must not outlive it. (Tied to this thread, which runs the test.)
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no signal will ever come; a changed parent
      // pid reveals that.
      if (::getppid() != parent) ::_exit(127);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    // The text must match whole, so a pid file left by an earlier attempt does not pass for this
    // one.
    const std::string pidText = std::to_string(pid) + "\n";

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // WNOHANG returns at once while nginx runs. A match means that the child has been reaped, so
      // it must not be killed or waited for again below.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      // Someone else may hold the port while nginx still retries to bind it;
      // nginx writes its pid file only once it listens.
      if (ReadFile(dir + "/nginx.pid") == pidText && accepts(port)) {
        // Set on success alone, so an attempt that failed leaves no pid here for the destructor to
        // signal.
        n->pid_ = pid;
        n->port_ = port;
        return n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    lastLog = ReadFile(errLog) + ReadFile(out);
    // Another port helps only against a port conflict. A log without these words, as after a
    // configuration error, ends the attempts.
    if (lastLog.find("Address already in use") == std::string::npos) break;
  }
  return Fail(Errorf("nginx did not start: %s", lastLog));
}

// Waiting for the exit also keeps the order: the members, and the folder with them, are destroyed
// after this body, when nginx no longer writes there.
Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> Nginx::Asked(std::size_t want) const {
  return lines("access.log", want);
}

std::vector<std::string> Nginx::Paths(std::size_t want) const {
  return lines("paths.log", want);
}

std::vector<std::string> Nginx::Ranges(std::size_t want) const {
  return lines("ranges.log", want);
}

// Takes effect without a reload, because the configuration tests for the marker file at each
// request.
void Nginx::Revoke(std::string_view token) {
  WriteFile(dir_->Path() + "/revoked/" + std::string(token), "");
}

// nginx logs a request when it has finished with it, which can be after the client has its answer,
// so the file is read again for up to five seconds. The result may hold more lines than wanted, or
// fewer once the time is up; with 0 wanted, it is what the first read finds.
std::vector<std::string> Nginx::lines(const char* log, std::size_t want) const {
  std::vector<std::string> lines;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    lines.clear();
    std::istringstream in(ReadFile(dir_->Path() + "/" + log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return lines;
}

// The path must start with a slash, as nothing is put between it and the port.
std::string Nginx::URL(std::string_view path) const {
  return Sprintf("http://127.0.0.1:%d%s", port_, path);
}

}  // namespace velkora::testsupport
