/*
 * Wraps functions as handlers, gives the in-memory and the body-dropping writer their fallback to
 * status 200, and builds plain-text answers on any writer.
 */
#include "http/handler.h"

#include <string>

namespace velkora::http {

namespace {
class funcHandler final : public Handler {
 public:
  explicit funcHandler(HandlerFunc f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  HandlerFunc f_;
};
}  // namespace

std::shared_ptr<Handler> MakeHandler(HandlerFunc f) {
  return std::make_shared<funcHandler>(std::move(f));
}

void Recorder::WriteHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  code_ = status;
  snapshot_ = header_;
}

Result<void> Recorder::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  body_.append(data);
  return Ok();
}

Result<void> HeadWriter::Write(std::string_view) {
  // Set here and not in WriteHeader, so after WriteHeader(404) the first Write still passes 200
  // on; the inner writer has to ignore that second status.
  if (!wrote_) {
    wrote_ = true;
    inner_.WriteHeader(200);
  }
  return Ok();
}

void WriteText(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  // A length set earlier would describe another body.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) {
  WriteText(w, "404 page not found", 404);
}

}  // namespace velkora::http
