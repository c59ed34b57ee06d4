/*
 * Runs an http::Handler behind a cpp-httplib server on a loopback port, turning the handler's
 * pushed writes into the body that httplib pulls. Each request's handler runs on its own worker
 * thread, where pipeWriter puts the header and chunks into an exchange; httplib's thread takes
 * them out under the same mutex and condition variable. That thread waits for the header or the
 * end, then sends a finished answer as one body or streams the rest through a content provider.
 */
#include "support/serve.h"

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/context.h"
#include "http/request.h"
#include "support/sockets.h"

namespace velkora::testsupport {
namespace {

using namespace std::chrono_literals;

// What a handler has written so far, handed from its thread to the server's.
struct exchange {
  // The limit is checked before a chunk goes in: with 1048575 bytes queued, a write of 4096 still
  // passes and leaves 1052671, and the next one waits.
  static constexpr std::size_t kMaxQueued = 1 << 20;

  std::mutex mu;
  std::condition_variable cv;
  bool wrote = false;
  bool done = false;
  bool gone = false;
  int status = 200;
  http::Headers header;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  std::thread worker;

  void writeHeader(int s, const http::Headers& h) {
    std::scoped_lock lock(mu);
    // The first header wins, so pipeWriter can call this before each write and again at the end.
    if (wrote) return;
    wrote = true;
    status = s;
    header = h;
    cv.notify_all();
  }
  Result<void> write(std::string_view data) {
    std::unique_lock lock(mu);
    // A slow reader holds the handler back here; gone must also wake it, or the join in stop would
    // never return.
    cv.wait(lock, [&] { return queued < kMaxQueued || gone; });
    if (gone) return Fail("the reader has gone");
    chunks.emplace_back(data);
    queued += data.size();
    cv.notify_all();
    return Ok();
  }
  void finish() {
    std::scoped_lock lock(mu);
    done = true;
    cv.notify_all();
  }
  void leave() {
    std::scoped_lock lock(mu);
    gone = true;
    cv.notify_all();
  }
  // The next chunk; false once the handler has ended and all was taken.
  bool next(std::string& out) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !chunks.empty() || done || gone; });
    if (chunks.empty()) return false;
    out = std::move(chunks.front());
    chunks.pop_front();
    queued -= out.size();
    cv.notify_all();
    return true;
  }
};

// The header is copied into the exchange at the first WriteHeader or Write, so changes made
// through Header() after that are not sent.
class pipeWriter final : public http::ResponseWriter {
 public:
  explicit pipeWriter(std::shared_ptr<exchange> x) : x_(std::move(x)) {}
  http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override { x_->writeHeader(status, header_); }
  Result<void> Write(std::string_view data) override {
    WriteHeader(200);
    if (data.empty()) return Ok();
    return x_->write(data);
  }

 private:
  std::shared_ptr<exchange> x_;
  http::Headers header_;
};

}  // namespace

struct Served::Server {
  httplib::Server http;
};

Served::Served(std::shared_ptr<http::Handler> handler)
    : handler_(std::move(handler)), server_(std::make_unique<Server>()) {
  auto& svr = server_->http;
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    // The handler answers Range requests itself; left in place, the server
    // would cut its 206 body again by the same range (and answer an empty
    // 416 when the handler finished before the answer went out).
    const_cast<httplib::Request&>(req).ranges.clear();
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto made = http::NewRequest(req.method, req.target, req.body, ctx);
    if (!made) {
      res.status = 400;
      res.set_content(made.error().Text(), "text/plain");
      return;
    }
    made->host = req.get_header_value("Host");
    for (const auto& [name, value] : req.headers) made->header.Add(name, value);

    auto x = std::make_shared<exchange>();
    x->worker =
        std::thread([h = handler_, x, r = std::move(*made), head = req.method == "HEAD"]() mutable {
          pipeWriter w(x);
          if (head) {
            http::HeadWriter hw(w);
            h->ServeHTTP(hw, r);
          } else {
            h->ServeHTTP(w, r);
          }
          // Passes on the headers of a handler that set some but wrote nothing; it must come
          // before finish, which lets the server's thread read them.
          w.WriteHeader(200);
          x->finish();
        });
    bool ended;
    {
      std::unique_lock lock(x->mu);
      x->cv.wait(lock, [&] { return x->wrote || x->done; });
      // Once wrote is set, status and header no longer change, so they are read below without the
      // lock.
      ended = x->done;
    }
    res.status = x->status;
    std::string type;
    std::int64_t length = -1;
    for (const auto& [name, value] : x->header) {
      if (http::EqualFoldASCII(name, "Content-Type")) {
        type = value;
      } else if (http::EqualFoldASCII(name, "Content-Length")) {
        // A value that does not parse leaves length at -1, and the answer goes out chunked.
        std::from_chars(value.data(), value.data() + value.size(), length);
      } else {
        res.headers.emplace(name, value);
      }
    }
    if (ended) {
      // Answered whole before anything went out: send it as one body.
      x->worker.join();
      for (auto& chunk : x->chunks) res.body += chunk;
      if (!type.empty()) res.set_header("Content-Type", type);
      return;
    }
    // leave frees a handler blocked on a full queue and cancel signals one waiting on its context;
    // joining before them could wait forever.
    auto stop = [x, cancel](bool) {
      x->leave();
      cancel();
      if (x->worker.joinable()) x->worker.join();
    };
    if (length >= 0) {
      auto sent = std::make_shared<std::int64_t>(0);
      res.set_content_provider(
          static_cast<std::size_t>(length), type,
          [x, sent, length](std::size_t, std::size_t, httplib::DataSink& sink) {
            std::string chunk;
            if (!x->next(chunk)) return false;  // ended short of its length
            // With length 10, 8 bytes sent and a chunk of 5, room is 2 and the other 3 bytes are
            // dropped, so the body never exceeds the announced length.
            const auto room = static_cast<std::size_t>(length - *sent);
            if (chunk.size() > room) chunk.resize(room);
            *sent += static_cast<std::int64_t>(chunk.size());
            return sink.write(chunk.data(), chunk.size());
          },
          stop);
    } else {
      res.set_chunked_content_provider(
          type,
          [x](std::size_t, httplib::DataSink& sink) {
            std::string chunk;
            if (!x->next(chunk)) {
              sink.done();
              return true;
            }
            return sink.write(chunk.data(), chunk.size());
          },
          stop);
    }
    if (type.empty()) res.headers.erase("Content-Type");
  };
  // httplib routes HEAD through the GET handlers too, hence the check of the method in serve.
  svr.Get(".*", serve);
  svr.Post(".*", serve);
  svr.Put(".*", serve);
  svr.Patch(".*", serve);
  svr.Delete(".*", serve);
  svr.Options(".*", serve);
  port_ = svr.bind_to_any_port("127.0.0.1");
  // stop has no effect on a server that is not yet running, so the constructor returns only once
  // it is.
  thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(1ms);
}

Served::~Served() {
  server_->http.stop();
  // A reader's kept-alive connection would hold the stop until it times out.
  closeConnection(port_, 0);
  if (thread_.joinable()) thread_.join();
}

std::string Served::Base() const {
  return "http://" + Host();
}

std::string Served::Host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

}  // namespace velkora::testsupport
