/*
 * Exercises the HTTP client over real loopback sockets: a library server gives well-formed
 * answers, and hand-made ports stay silent, refuse, or answer just once. A typical test registers
 * handlers, starts the server, then calls a client built from direct(), whose proxy settings are
 * empty. Handlers run on the server's threads, so what they record is guarded by a mutex, and
 * gates let a test decide when a held handler goes on. Recorded remote ports stand for
 * connections, which is how reuse and closing are observed. The closing tests cover the choice of
 * a proxy, from environment variables and from settings built in place.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/env_var.h"

namespace velkora::http {
namespace {

using namespace std::chrono_literals;

// A real server on a free loopback port, serving on its own thread.
class TestServer {
 public:
  // Binding already happens here, so handlers and URL() can use the port before Start(). The high
  // request limit keeps the server from ending a kept connection in the middle of a test that
  // counts connections.
  TestServer() {
    svr.set_keep_alive_max_count(1000);
    svr.set_tcp_nodelay(true);
    port = svr.bind_to_any_port("127.0.0.1");
  }
  // Handlers are registered before this call, because the serving thread reads the handler tables
  // from then on. The loop returns only once the server runs: stop() acts on a running server, and
  // the destructor's join depends on it.
  void Start() {
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Stops first, since the join ends only when listen_after_bind() returns. A server that was
  // never started has no thread to join.
  ~TestServer() {
    svr.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  httplib::Server svr;
  int port = 0;

 private:
  std::thread thread_;
};

// Holds a server handler until the test lets it go (or a safety time passes,
// so that a failing test cannot hang the server's shutdown).
class Gate {
 public:
  // The flag changes under the lock, so a waiter cannot check it and then miss the notification. A
  // gate stays open: later waits return at once.
  void Open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false only when ten seconds pass with the gate still closed. The predicate covers an
  // Open() that came before the wait, as well as spurious wakeups.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A loopback port that accepts connections (the kernel completes them) and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname()
    // below reads back the choice, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Nothing calls accept(), so connections wait in this queue of 16. A client can connect and
    // send its request, but no byte comes back.
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

// A loopback port that refuses connections: bound, so no other test can take
// it meanwhile, but not listening.
class RefusingPort {
 public:
  // Without listen() the kernel turns a connection attempt away at once, so the client meets a
  // refusal and not a timeout. The socket stays open for the object's life to keep the port taken.
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

// Empty proxy settings keep proxy variables on the machine running the tests from having a say in
// the results.
ClientOptions direct() {
  ClientOptions o;
  o.proxy = ProxySettings{};
  return o;
}

// The whole body of a GET, or the error's text.
std::string fetch(const Client& c, const std::string& url) {
  // A failed request and a failed read both end up in the returned string, so a comparison with
  // the expected body prints the error when it does not match. Bodies are limited to 1 MiB.
  auto r = c.Get(Context::Background(), url);
  if (!r) return r.error().Text();
  auto body = r->ReadAll(1 << 20);
  return body ? *body : body.error().Text();
}

// Makes a single Read of up to 4096 bytes and returns just what it delivered. An empty string also
// stands for a failed read, which is recorded as a test failure without ending the test.
std::string readSome(Response& r) {
  char buf[4096];
  auto n = r.Read(buf);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
  return n ? std::string(buf, *n) : std::string();
}

TEST(Client, HeadersArriveBeforeTheBodyAndChunksStream) {
  TestServer s;
  Gate second, last;
  // The handler stops at a gate before each chunk. The test opens a gate only after checking what
  // must arrive without it: the headers before the first gate, "one" before the second.
  s.svr.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Kind", "stream");
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      second.Wait();
      sink.write("one", 3);
      last.Wait();
      sink.write("two", 3);
      sink.done();
      return true;
    });
  });
  s.Start();
  Client c(direct());
  // The server holds the body back: Do must still return with the headers.
  auto r = c.Get(Context::Background(), s.URL("/stream"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Status(), 200);
  // Asked for in another case than it was sent in: header names match regardless of case.
  EXPECT_EQ(r->Header().Get("x-kind"), "stream");
  EXPECT_EQ(r->Header().Get("Content-Type"), "text/plain");
  // A chunked answer carries no Content-Length, and -1 stands for the unknown length.
  EXPECT_EQ(r->ContentLength(), -1);
  second.Open();
  // The first chunk is readable while the server still holds the second.
  EXPECT_EQ(readSome(*r), "one");
  last.Open();
  // Continues where the single read stopped, so only the second chunk is left.
  auto rest = r->ReadAll(1024);
  ASSERT_TRUE(rest.has_value()) << rest.error().Text();
  EXPECT_EQ(*rest, "two");
}

TEST(Client, SendsMethodHeadersAndBodyAsGiven) {
  TestServer s;
  std::mutex mu;
  std::vector<std::string> seen;
  // Flattens each request into one line. A missing header reads as empty, so a value the client
  // added on its own shows up in the comparison.
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mu);
    seen.push_back(req.method + " " + req.path + " body=" + req.body +
                   " type=" + req.get_header_value("Content-Type") +
                   " x=" + req.get_header_value("X-Exam-Device") +
                   " enc=" + req.get_header_value("Accept-Encoding") +
                   " expect=" + req.get_header_value("Expect"));
    res.status = 201;
    res.set_content("ok", "text/plain");
  };
  s.svr.Post("/p", record);
  s.svr.Put("/p", record);
  s.svr.Delete("/p", record);
  s.svr.Patch("/p", record);
  s.Start();
  Client c(direct());
  struct Case {
    std::string method, body, type, want;
  };
  // An empty type means that no Content-Type is set. An empty want marks the 2 MiB body, which is
  // checked by length alone, so that a mismatch does not print megabytes.
  const std::vector<Case> cases = {
      {"POST", "{\"a\":1}", "application/json",
       "POST /p body={\"a\":1} type=application/json x=dev enc= expect="},
      // No form type is made up for a body sent without one.
      {"POST", "raw", "", "POST /p body=raw type= x=dev enc= expect="},
      {"PUT", std::string(2 << 20, 'z'), "application/octet-stream", ""},
      {"DELETE", "", "", "DELETE /p body= type= x=dev enc= expect="},
      {"PATCH", "p", "text/plain", "PATCH /p body=p type=text/plain x=dev enc= expect="},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    OutgoingRequest req;
    req.method = k.method;
    req.url = s.URL("/p");
    req.body = k.body;
    if (!k.type.empty()) req.header.Set("Content-Type", k.type);
    req.header.Set("X-Exam-Device", "dev");
    auto r = c.Do(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Status(), 201);
    EXPECT_EQ(r->ReadAll(100).value_or("<error>"), "ok");
    // The handler records before it answers and the requests run one after another, so once the
    // answer is read, the last entry belongs to this case.
    std::scoped_lock lock(mu);
    ASSERT_FALSE(seen.empty());
    if (!k.want.empty()) {
      EXPECT_EQ(seen.back(), k.want);
    } else {
      // Adds up the fixed start, the 2,097,152 body bytes and the fixed tail: a lost body byte or
      // an unexpected Expect value would change the sum.
      EXPECT_EQ(seen.back().size(), std::string("PUT /p body=").size() + k.body.size() +
                                        std::string(" type=application/octet-stream x=dev enc= "
                                                    "expect=")
                                            .size());
    }
  }
  // The line break would end the X-Evil line and start a header of its own on the wire, so the
  // request has to fail instead of being sent.
  OutgoingRequest bad;
  bad.url = s.URL("/p");
  bad.header.Set("X-Evil", "a\r\nInjected: 1");
  EXPECT_FALSE(c.Do(Context::Background(), bad).has_value());
}

TEST(Client, BodiesArriveAsSentWithoutDecompression) {
  TestServer s;
  std::mutex mu;
  std::string asked;
  s.svr.Get("/gz", [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mu);
    asked = "accept=" + req.get_header_value("Accept") +
            " encoding=" + req.get_header_value("Accept-Encoding");
    res.set_header("Content-Encoding", "gzip");
    // 18 bytes: the two that open a gzip stream and 16 characters of plain text. A client that
    // tried to unpack them would fail or change them.
    res.set_content("\x1f\x8b not really gzip", "application/octet-stream");
  });
  s.Start();
  Client c(direct());
  auto r = c.Get(Context::Background(), s.URL("/gz"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Header().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(r->ContentLength(), 18);
  EXPECT_EQ(r->ReadAll(100).value_or("<error>"), "\x1f\x8b not really gzip");
  std::scoped_lock lock(mu);
  EXPECT_EQ(asked, "accept= encoding=");  // nothing the caller did not ask for
}

TEST(Client, BodyLimit) {
  TestServer s;
  s.svr.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
  });
  s.Start();
  Client c(direct());
  {
    auto r = c.Get(Context::Background(), s.URL("/big"));
    ASSERT_TRUE(r.has_value());
    // One byte less than the body's 1,048,576. Going over the limit is an error, not a shortened
    // body.
    auto body = r->ReadAll((1 << 20) - 1);
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(body.error().Is(ErrBodyTooLarge));
  }
  {
    auto r = c.Get(Context::Background(), s.URL("/big"));
    ASSERT_TRUE(r.has_value());
    // The limit is inclusive: a body of just this size is returned whole.
    auto body = r->ReadAll(1 << 20);
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_EQ(body->size(), 1u << 20);
  }
  {
    // Reading one byte past a limit tells "exactly" from "more" without holding the rest.
    auto r = c.Get(Context::Background(), s.URL("/big"));
    ASSERT_TRUE(r.has_value());
    // Unlike ReadAll, this stops at its limit without an error, although 1,047,575 bytes are still
    // to come.
    auto head = r->ReadAtMost(1001);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->size(), 1001u);
  }
}

// 512 KiB of digits, more than the client buffers ahead of its reader.
const std::string& bigBody() {
  // Built once and then shared by the test and the server's threads. The digit at offset i is i %
  // 10, so the body starts with 0123456789 and its last byte, at 524,287, is 7; bytes left over
  // from another answer would break the pattern.
  static const std::string body = [] {
    std::string b;
    for (int i = 0; b.size() < (512u << 10); ++i) b.push_back(static_cast<char>('0' + i % 10));
    return b;
  }();
  return body;
}

TEST(Client, ReusesConnectionsAndClosesIdleOnes) {
  TestServer s;
  std::mutex mu;
  // Requests on one connection come from the same client port and a new connection gets another,
  // so the size of this set counts the connections made.
  std::set<int> ports;
  s.svr.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mu);
    ports.insert(req.remote_port);
    res.set_content("x", "text/plain");
  });
  s.svr.Get("/big", [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mu);
    ports.insert(req.remote_port);
    res.set_content(bigBody(), "text/plain");
  });
  s.Start();
  auto connections = [&] {
    std::scoped_lock lock(mu);
    return ports.size();
  };
  Client c(direct());
  for (int i = 0; i < 5; ++i) {
    auto r = c.Get(Context::Background(), s.URL("/n"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Reading the answer to its end is what frees its connection for the next round of the loop.
    EXPECT_EQ(r->ReadAll(10).value_or("<error>"), "x");
  }
  EXPECT_EQ(connections(), 1u);

  // A derived copy shares the connections.
  Client slow = c.WithHeaderTimeout(120s);
  EXPECT_EQ(fetch(slow, s.URL("/n")), "x");
  EXPECT_EQ(connections(), 1u);

  // The one kept connection goes away here, so the next request has to open a second.
  c.CloseIdleConnections();
  EXPECT_EQ(fetch(c, s.URL("/n")), "x");
  EXPECT_EQ(connections(), 2u);

  // An answer dropped before its end (here on the kept connection) takes its
  // connection with it, and the next answer is read whole and unmixed from a new one.
  {
    auto part = c.Get(Context::Background(), s.URL("/big"));
    ASSERT_TRUE(part.has_value());
    // Only 10 of the 524,288 bytes are taken; the rest is still due when the block ends and the
    // response is destroyed.
    EXPECT_EQ(part->ReadAtMost(10).value_or(""), "0123456789");
  }
  auto whole = c.Get(Context::Background(), s.URL("/big"));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->ReadAll(1 << 20).value_or(""), bigBody());
  // The second connection went with the dropped answer, so the whole body came over a third.
  EXPECT_EQ(connections(), 3u);

  // Many threads at once: each request finds a free connection or makes one,
  // and the connections are kept for the next round.
  auto round = [&] {
    // Each of the four threads makes its ten requests one at a time, so no more than four are
    // under way at once and a clean round counts 40 good answers.
    std::vector<std::thread> ts;
    std::atomic<int> ok = 0;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto r = c.Get(Context::Background(), s.URL("/n"));
          if (r && r->ReadAll(10).value_or("") == "x") ++ok;
        }
      });
    }
    for (auto& t : ts) t.join();
    return ok.load();
  };
  size_t before = connections();
  EXPECT_EQ(round(), 40);
  size_t afterFirst = connections();
  // Only an upper bound can be checked: how far the threads overlap is up to the scheduler, so a
  // round may open anything from no connection to one per thread.
  EXPECT_LE(afterFirst, before + 4u);
  EXPECT_EQ(round(), 40);
  EXPECT_LE(connections(), afterFirst + 4u);
}

TEST(Client, IdleConnectionsCloseAfterTheirTime) {
  TestServer s;
  std::mutex mu;
  std::set<int> ports;
  s.svr.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mu);
    ports.insert(req.remote_port);
    res.set_content("x", "text/plain");
  });
  s.Start();
  ClientOptions o = direct();
  o.idle_timeout = 50ms;
  Client c(o);
  ASSERT_EQ(fetch(c, s.URL("/n")), "x");
  // Six times the idle timeout, so the kept connection is well past its time when the second
  // request comes. That request needs a new one, hence two ports below.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(fetch(c, s.URL("/n")), "x");
  std::scoped_lock lock(mu);
  EXPECT_EQ(ports.size(), 2u);
}

// Answers one request on one connection, keeps it open, and reports whether
// the client closed it within a safety time.
class OneAnswerServer {
 public:
  // The thread starts last, because serve() uses the listening socket from its first line.
  OneAnswerServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing, as serve() may still be polling the socket. If no client ever connected,
  // the join lasts until the first poll gives up after ten seconds.
  ~OneAnswerServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  // Waits for the server's end: true when the client closed the connection.
  bool ClientClosed() {
    // The join also makes the plain bool readable here: the serving thread writes it and has ended
    // before this thread looks.
    if (thread_.joinable()) thread_.join();
    return closed_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  int port = 0;

 private:
  // Waits up to ten seconds for something to take from the socket: a connection, data, or the
  // peer's close, which poll() reports as readable too.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10'000) == 1;
  }
  void serve() {
    if (!readable(fd_)) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[1024];
    // Collects input up to the blank line that ends the headers. Searching all of it, and not just
    // the latest piece, finds an ending split over two reads.
    while (in.find("\r\n\r\n") == std::string::npos && readable(c)) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    // Content-Length tells the client that the answer is complete after one byte, so it can keep
    // the connection instead of waiting for its end.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
    // MSG_NOSIGNAL turns a write to a vanished client into an error; otherwise the signal would
    // end the whole test process.
    if (send(c, answer.data(), answer.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(answer.size())) {
      // An orderly close makes recv() return 0. Further data gives more than 0, and ten silent
      // seconds make readable() false, so neither counts as closed.
      closed_ = readable(c) && recv(c, buf, sizeof buf, 0) == 0;
    }
    close(c);
  }

  int fd_ = -1;
  bool closed_ = false;
  std::thread thread_;
};

TEST(Client, IdleConnectionsAreClosedWithoutAnotherRequest) {
  {
    OneAnswerServer s;
    ClientOptions o = direct();
    o.idle_timeout = 100ms;
    Client c(o);
    EXPECT_EQ(fetch(c, s.URL()), "x");
    // The client is still alive while this waits, so the close has to come from the idle timeout
    // and not from the client's destructor.
    EXPECT_TRUE(s.ClientClosed());
  }
  {
    OneAnswerServer s;
    // The default idle time of 90 seconds is far longer than the server's ten-second wait, so only
    // the explicit call below can close the connection in time.
    Client c(direct());
    EXPECT_EQ(fetch(c, s.URL()), "x");
    c.CloseIdleConnections();
    EXPECT_TRUE(s.ClientClosed());
  }
}

TEST(Client, ABodyThatBreaksOffIsUnreachable) {
  TestServer s;
  s.svr.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Promises 100,000 bytes but delivers 1,000: the second call comes with offset 1000 and gives
    // up.
    res.set_content_provider(100000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drops the connection
                               sink.write(std::string(1000, 'c').data(), 1000);
                               return true;
                             });
  });
  s.Start();
  Client c(direct());
  auto r = c.Get(Context::Background(), s.URL("/cut"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The headers arrived whole, so the request itself succeeds and reports the promised length; the
  // break shows only while reading.
  EXPECT_EQ(r->ContentLength(), 100000);
  // The limit lies above the promised length, so the failure cannot be about the body's size.
  auto body = r->ReadAll(1 << 20);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().Is(ErrUnreachable)) << body.error().Text();
  ASSERT_NE(body.error().As<Unreachable>(), nullptr);
  EXPECT_EQ(body.error().As<Unreachable>()->cause, Unreachable::Cause::Broken);
}

TEST(Client, HeaderTimeoutFiresOnASilentServer) {
  SilentPort silent;
  ClientOptions o = direct();
  // The connection is made at once, so this time runs out while waiting for headers, and the
  // connect timeout plays no part.
  o.header_timeout = 200ms;
  Client c(o);
  auto start = std::chrono::steady_clock::now();
  auto r = c.Get(Context::Background(), "http://127.0.0.1:" + std::to_string(silent.port) + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrUnreachable)) << r.error().Text();
  const Unreachable* u = r.error().As<Unreachable>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->cause, Unreachable::Cause::Timeout);
  // The host in the error includes the port.
  EXPECT_EQ(u->host, "127.0.0.1:" + std::to_string(silent.port));
  // Lies below the default header timeout of 15 seconds, so a client that ignored the option would
  // fail here, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Client, TLSHandshakeTimeoutFiresOnASilentServer) {
  SilentPort silent;
  ClientOptions o = direct();
  o.tls_handshake_timeout = 200ms;
  Client c(o);
  // The https scheme makes the client start a TLS handshake on a connection where no reply comes,
  // so the handshake's own timeout is the one that runs out.
  auto r = c.Get(Context::Background(), "https://127.0.0.1:" + std::to_string(silent.port) + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrUnreachable)) << r.error().Text();
  ASSERT_NE(r.error().As<Unreachable>(), nullptr);
  EXPECT_EQ(r.error().As<Unreachable>()->cause, Unreachable::Cause::Timeout);
  // The cause is the same Timeout as for late headers; the text is what tells the two waits apart.
  EXPECT_NE(r.error().Text().find("TLS"), std::string::npos) << r.error().Text();
}

TEST(Client, DerivedCopyWaitsLongerForHeaders) {
  TestServer s;
  s.svr.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // 600 ms lies between the two header timeouts, 150 ms and 30 s, so the first client gives up
    // and the derived copy gets the answer.
    std::this_thread::sleep_for(600ms);
    res.set_content("marked", "text/plain");
  });
  s.Start();
  ClientOptions o = direct();
  o.header_timeout = 150ms;
  Client c(o);
  auto quick = c.Get(Context::Background(), s.URL("/slow"));
  ASSERT_FALSE(quick.has_value());
  EXPECT_TRUE(quick.error().Is(ErrUnreachable));

  Client slow = c.WithHeaderTimeout(30s);
  EXPECT_EQ(slow.Options().header_timeout, 30s);
  // Deriving a copy leaves the client it came from unchanged.
  EXPECT_EQ(c.Options().header_timeout, 150ms);
  auto r = slow.Get(Context::Background(), s.URL("/slow"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ReadAll(100).value_or("<error>"), "marked");
}

TEST(Client, DefaultSettings) {
  ClientOptions o;
  // Other tests lean on some of these defaults: the redirect test on ten hops, the explicit idle
  // close on a time longer than its server waits.
  EXPECT_EQ(o.connect_timeout, 10s);
  EXPECT_EQ(o.tls_handshake_timeout, 10s);
  EXPECT_EQ(o.header_timeout, 15s);
  EXPECT_EQ(o.keep_alive, 30s);
  EXPECT_EQ(o.idle_timeout, 90s);
  EXPECT_TRUE(o.http2);
  EXPECT_EQ(o.max_redirects, 10);
}

TEST(Client, CancellationStopsATransferMidBody) {
  TestServer s;
  Gate never;
  s.svr.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // The offset counts the bytes sent so far. The first call sends five; the next, at offset 5,
      // blocks at the gate and keeps the connection open without data.
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      never.Wait();
      return false;
    });
  });
  s.Start();
  Client c(direct());
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto r = c.Get(ctx, s.URL("/hang"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(readSome(*r), "first");
  // Cancels from a second thread after 50 ms, to reach the Read below while it is blocked.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  char buf[100];
  auto n = r->Read(buf);
  auto took = std::chrono::steady_clock::now() - start;
  // The join and the opened gate come before the assertions: a failed ASSERT leaves the test, and
  // destroying a thread not yet joined would end the process. The gate frees the handler, so the
  // server's shutdown need not wait for it.
  canceller.join();
  never.Open();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrCanceled)) << n.error().Text();
  // A cancellation is the caller's own doing and must not look like a server that cannot be
  // reached.
  EXPECT_FALSE(n.error().Is(ErrUnreachable));
  EXPECT_LT(took, 900ms);  // woken by the cancellation, not by a poll interval
  // Later reads keep failing the same way.
  EXPECT_FALSE(r->Read(buf).has_value());
}

TEST(Client, CancellationStopsABodyThatKeepsArriving) {
  // A fast server with far more body than the client reads ahead: after the
  // first piece the socket fills, so bytes are always there to be read.
  constexpr size_t kTotal = 256u << 20;
  TestServer s;
  // The server waits on a reader that stopped reading, rather than give up first.
  s.svr.set_write_timeout(60, 0);
  std::mutex mu;
  std::set<int> ports;
  Gate cut;
  s.svr.Get("/flood", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::scoped_lock lock(mu);
      ports.insert(req.remote_port);
    }
    res.set_content_provider(kTotal, "application/octet-stream",
                             [&](size_t, size_t length, httplib::DataSink& sink) {
                               static const std::string piece(64 << 10, 'f');
                               // The piece is cut to what is still due, so the last write does not
                               // run past the announced total.
                               bool ok = sink.write(piece.data(), std::min(length, piece.size()));
                               // A failed write is how the server learns that the connection has
                               // ended; the gate passes this on to the test.
                               if (!ok) cut.Open();
                               return ok;
                             });
  });
  s.svr.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mu);
    ports.insert(req.remote_port);
    res.set_content("x", "text/plain");
  });
  s.Start();
  Client c(direct());
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto r = c.Get(ctx, s.URL("/flood"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(readSome(*r).empty());
  std::this_thread::sleep_for(20ms);  // lets the socket and the read-ahead fill
  // Bytes are waiting at this moment, so the Read below shows whether the cancellation takes
  // precedence over data that is ready.
  cancel();
  char buf[4096];
  auto n = r->Read(buf);
  // The message is built only when the assertion fails, that is, when n holds a count to print.
  ASSERT_FALSE(n.has_value()) << "read " << *n << " bytes after the cancellation";
  EXPECT_TRUE(n.error().Is(ErrCanceled)) << n.error().Text();
  EXPECT_FALSE(n.error().Is(ErrUnreachable));
  EXPECT_FALSE(r->Read(buf).has_value());
  // The transfer has stopped, not merely paused: the server sees the
  // connection end while the answer is still held.
  EXPECT_TRUE(cut.Wait());
  // Comes after the check on the gate, so it cannot be what ended the server's writing.
  r->Close();
  // The cut-off answer's connection is not handed to the next request.
  EXPECT_EQ(fetch(c, s.URL("/n")), "x");
  std::scoped_lock lock(mu);
  // One port for the flood and a different one for the small request after it.
  EXPECT_EQ(ports.size(), 2u);
}

TEST(Client, CancellationAndDeadlineBeforeTheAnswer) {
  SilentPort silent;
  // The port never answers and the header timeout is the default 15 seconds, so the context is
  // what ends these calls first.
  Client c(direct());
  std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto r = c.Get(ctx, url);
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Text();
  }
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
    auto r = c.Get(ctx, url);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Text();
    // A deadline of the caller's context is kept apart from the client's own timeouts, which do
    // count as unreachable.
    EXPECT_FALSE(r.error().Is(ErrUnreachable));
    cancel();
  }
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    // Cancelled before the request is made: it has to fail at once with the same error as one
    // cancelled on its way.
    cancel();
    auto r = c.Get(ctx, url);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrCanceled));
  }
}

TEST(Client, RefusedPortIsUnreachable) {
  Client c(direct());
  RefusingPort refusing;
  auto r = c.Get(Context::Background(),
                 "http://127.0.0.1:" + std::to_string(refusing.port) + "/x?token=s");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrUnreachable)) << r.error().Text();
  ASSERT_NE(r.error().As<Unreachable>(), nullptr);
  // The port is bound but not listening, so the failure belongs to connecting and not to a timeout
  // or a broken transfer.
  EXPECT_EQ(r.error().As<Unreachable>()->cause, Unreachable::Cause::Connect);
  // The error names the host, not the path or query, which may carry tokens.
  EXPECT_EQ(r.error().Text().find("token"), std::string::npos);
}

TEST(Client, BadAddressesAreNotUnreachable) {
  Client c(direct());
  // In turn: no address, a scheme other than http and https, text that is no URL, and a port
  // without a host. The fault lies in the address itself, so the error must not suggest an
  // unreachable host.
  for (std::string url : {"", "ftp://127.0.0.1/x", "not an address", "http://:80/x"}) {
    SCOPED_TRACE(url);
    auto r = c.Get(Context::Background(), url);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Is(ErrUnreachable));
  }
}

TEST(Client, RedirectsOfGetAndHeadAreFollowedUpToTen) {
  TestServer s;
  std::mutex mu;
  std::vector<std::string> auth;
  // Each hop leads to the next lower number and 0 ends the chain, so /hop/N takes N redirects.
  // From 3 the answers are 302 to 2, 307 to 1, 302 to 0, then the text.
  s.svr.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("landed", "text/plain");
      return;
    }
    res.status = n % 2 ? 302 : 307;
    res.set_header("Location", "/hop/" + std::to_string(n - 1));
  });
  s.svr.Post("/hop/1", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/hop/0");
  });
  s.svr.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://localhost:" + std::to_string(s.port) + "/who");
  });
  s.svr.Get("/near", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/who");
  });
  s.svr.Get("/who", [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mu);
    auth.push_back(req.get_header_value("Authorization"));
    res.set_content("who", "text/plain");
  });
  s.Start();
  Client c(direct());

  auto ten = c.Get(Context::Background(), s.URL("/hop/10"));
  ASSERT_TRUE(ten.has_value()) << ten.error().Text();
  EXPECT_EQ(ten->Status(), 200);
  EXPECT_EQ(ten->ReadAll(100).value_or("<error>"), "landed");
  // The response reports the address that finally answered, not the one first asked for.
  EXPECT_EQ(ten->URL(), s.URL("/hop/0"));

  OutgoingRequest head;
  head.method = "HEAD";
  head.url = s.URL("/hop/3");
  // The server library lets its GET handlers answer HEAD as well, so the same chain applies here.
  auto h = c.Do(Context::Background(), head);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Status(), 200);

  // One redirect more than the default of ten: after ten the client is at /hop/1, whose answer
  // would be the eleventh.
  auto eleven = c.Get(Context::Background(), s.URL("/hop/11"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_TRUE(eleven.error().Is(ErrTooManyRedirects));
  EXPECT_EQ(eleven.error().Text().find("/hop"), std::string::npos) << eleven.error().Text();
  EXPECT_FALSE(eleven.error().Is(ErrUnreachable));

  OutgoingRequest post;
  post.method = "POST";
  post.url = s.URL("/hop/1");
  post.body = "{}";
  auto p = c.Do(Context::Background(), post);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Status(), 303);  // only GET and HEAD are followed
  EXPECT_EQ(p->Header().Get("Location"), "/hop/0");

  // The order matters: the handler appends one entry per request, so the same-host case comes
  // first in the list compared below.
  for (const char* path : {"/near", "/away"}) {
    OutgoingRequest req;
    req.url = s.URL(path);
    req.header.Set("Authorization", "Bearer secret");
    auto r = c.Do(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->ReadAll(100).value_or("<error>"), "who");
  }
  std::scoped_lock lock(mu);
  // The token follows a redirect on the same host, not one to another host.
  EXPECT_EQ(auth, (std::vector<std::string>{"Bearer secret", ""}));
}

using velkora::testsupport::EnvVar;

TEST(Client, RequestsGoThroughTheProxyNamedInHTTP_PROXY) {
  TestServer proxy;
  std::mutex mu;
  std::string target, host;
  // A proxy is sent the absolute URL in the request line, so the pattern accepts anything and the
  // raw target is kept for comparison.
  proxy.svr.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mu);
    target = req.target;
    host = req.get_header_value("Host");
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  // Both spellings of each variable are set, so the machine's own values take no part. This has to
  // happen before the client is built.
  EnvVar lower("http_proxy", "");
  EnvVar upper("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port));
  EnvVar none("NO_PROXY", "");
  EnvVar none2("no_proxy", "");
  Client c;  // reads the environment
  EXPECT_EQ(c.Options().proxy.http, "http://127.0.0.1:" + std::to_string(proxy.port));
  // Names under .invalid do not resolve, so this answer can only have come through the proxy,
  // which receives the name as it stands.
  auto r = c.Get(Context::Background(), "http://platform.invalid/api/v1/site?x=1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ReadAll(100).value_or("<error>"), "via proxy");
  std::scoped_lock lock(mu);
  EXPECT_EQ(target, "http://platform.invalid/api/v1/site?x=1");
  // The Host header names the site asked for and not the proxy.
  EXPECT_EQ(host, "platform.invalid");
}

TEST(ProxySettings, ChoosesByScheme) {
  {
    // For http the upper-case variable is empty and the lower-case one is used; for https both are
    // set and upper case wins.
    EnvVar a("HTTP_PROXY", "");
    EnvVar b("http_proxy", "http://lower:1");
    EnvVar c("HTTPS_PROXY", "http://upper:2");
    EnvVar d("https_proxy", "http://lower:2");
    EnvVar e("NO_PROXY", "");
    EnvVar f("no_proxy", ".internal,10.0.0.1, exact.host");
    ProxySettings p = ProxySettings::FromEnvironment();
    EXPECT_EQ(p.http, "http://lower:1");
    EXPECT_EQ(p.https, "http://upper:2");
    EXPECT_EQ(p.no_proxy, ".internal,10.0.0.1, exact.host");
  }
  ProxySettings p{"http://p:1", "http://p:2", ".internal,10.0.0.1, exact.host"};
  struct Case {
    std::string scheme, host, want;
  };
  // An empty want means a direct connection. The scheme's case and the host's port make no
  // difference. The entry .internal covers internal and names below it but not xinternal;
  // exact.host, without a dot, covers its subdomains too. Loopback hosts go direct although the
  // list does not name them.
  const std::vector<Case> cases = {
      {"http", "api.example", "http://p:1"},
      {"https", "api.example:443", "http://p:2"},
      {"HTTPS", "API.example", "http://p:2"},
      {"http", "a.internal", ""},
      {"http", "internal", ""},
      {"http", "xinternal", "http://p:1"},
      {"http", "10.0.0.1:8080", ""},
      {"https", "exact.host", ""},
      {"https", "sub.exact.host", ""},
      {"http", "127.0.0.1:9", ""},
      {"http", "localhost", ""},
      {"http", "[::1]:80", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.scheme + " " + k.host);
    EXPECT_EQ(p.For(k.scheme, k.host), k.want);
  }
  // Without a proxy for the scheme the result is empty, and a lone * sends every host direct.
  EXPECT_EQ((ProxySettings{"", "", ""}.For("http", "api.example")), "");
  EXPECT_EQ((ProxySettings{"http://p:1", "", "*"}.For("http", "api.example")), "");
}

}  // namespace
}  // namespace velkora::http
