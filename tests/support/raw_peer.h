// Test helper: a hostile HTTP peer on a raw loopback socket. Each accepted
// connection runs a script of the test's own (send a status line and go
// silent, trickle headers, answer twice...), so that a client can be tried
// against answers no well-behaved server library would send. The peer also
// keeps every request head it read, to show what a client really sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkora::testsupport {

class RawPeer {
 public:
  // One accepted connection, as its script sees it.
  class Conn {
   public:
    Conn(int fd, RawPeer& peer) : fd_(fd), peer_(peer) {}

    // Reads one request: its head up to the blank line, then as many body
    // bytes as its Content-Length names. Empty when the client closed or the
    // peer is stopping. The head (and body) are recorded with the peer.
    std::string ReadRequest() {
      for (;;) {
        size_t end = in_.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::string head = in_.substr(0, end + 4);
          size_t need = contentLength(head);
          while (in_.size() < end + 4 + need) {
            if (!fill()) return {};
          }
          std::string request = in_.substr(0, end + 4 + need);
          in_.erase(0, end + 4 + need);
          peer_.record(request);
          return request;
        }
        if (!fill()) return {};
      }
    }

    // Reads one request's head, up to the blank line, and records it; its
    // body is left unread, for Discard or for no one.
    std::string ReadHead() {
      for (;;) {
        size_t end = in_.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::string head = in_.substr(0, end + 4);
          in_.erase(0, end + 4);
          peer_.record(head);
          return head;
        }
        if (!fill()) return {};
      }
    }

    // Reads and drops the next `n` bytes; false when the client closed or
    // the peer stopped first.
    bool Discard(size_t n) {
      for (;;) {
        size_t k = std::min(n, in_.size());
        in_.erase(0, k);
        n -= k;
        if (n == 0) return true;
        if (!fill()) return false;
      }
    }

    // Keeps at most about `bytes` unread on this side, so that a client's
    // sends stall soon after the script stops reading.
    void LimitReceiveBuffer(int bytes) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    // Waits, reading nothing, until the peer stops.
    void Hold() {
      while (!peer_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Sends all of `data`; false once the client has gone or the peer stops.
    bool Send(std::string_view data) {
      while (!data.empty()) {
        if (peer_.stopping()) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }

    // Waits up to `d` (less when the peer stops); false when the client
    // closed its side meanwhile or the peer is stopping.
    bool Pause(std::chrono::milliseconds d) {
      auto until = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < until) {
        if (peer_.stopping()) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char c;
          ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
          if (n > 0) {
            // Bytes of a next request: keep them for ReadRequest.
            if (!fill()) return false;
          }
        }
      }
      return !peer_.stopping();
    }

    // Waits until the client closes the connection (or the peer stops).
    void AwaitClose() {
      while (Pause(std::chrono::milliseconds(1000))) {
      }
    }

    // Sends `line` again every `every` until the client goes or the peer stops.
    void Repeat(std::string_view line, std::chrono::milliseconds every) {
      while (Send(line) && Pause(every)) {
      }
    }

   private:
    static size_t contentLength(const std::string& head) {
      std::string lower(head);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t at = lower.find("\r\ncontent-length:");
      if (at == std::string::npos) return 0;
      return static_cast<size_t>(std::strtoul(head.c_str() + at + 17, nullptr, 10));
    }

    bool fill() {
      char buf[4096];
      for (;;) {
        if (peer_.stopping()) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r <= 0) continue;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
        return true;
      }
    }

    int fd_;
    RawPeer& peer_;
    std::string in_;
  };

  using Script = std::function<void(Conn&)>;

  // Listens on a free loopback port; every connection runs `script` on a
  // thread of its own and is closed when the script returns.
  explicit RawPeer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

  int Port() const { return port_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Every request read so far, head and body, in the order read.
  std::vector<std::string> Requests() const {
    std::scoped_lock lock(mu_);
    return requests_;
  }
  // How many connections were accepted.
  int Accepted() const { return accepted_.load(); }

 private:
  bool stopping() const { return stop_.load(); }
  void record(const std::string& request) {
    std::scoped_lock lock(mu_);
    requests_.push_back(request);
  }

  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      conns_.emplace_back([this, c] {
        Conn conn(c, *this);
        script_(conn);
        ::close(c);
      });
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, joined after it
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace velkora::testsupport
