// Serves any http::Handler (the proxy, one of its route tables) on 127.0.0.1,
// for tests that need a real reader of its answers: curl, a media player, a
// second process. Each Write of the handler goes out at once, so a Flush is
// seen by the reader as soon as the handler makes it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "http/handler.h"

namespace velkora::testsupport {

class Served {
 public:
  explicit Served(std::shared_ptr<http::Handler> handler);
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // "http://127.0.0.1:<port>" and "127.0.0.1:<port>".
  std::string Base() const;
  std::string Host() const;

  struct Server;

 private:
  std::shared_ptr<http::Handler> handler_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace velkora::testsupport
