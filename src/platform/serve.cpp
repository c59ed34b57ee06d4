/*
 * Runs a handler behind a writer that remembers whether an answer has begun, so that an exception
 * can still become a 500 while nothing has gone out.
 */
#include "platform/serve.h"

#include <exception>

namespace velkora::platform::detail {

namespace {
// Notes whether a status went out, for the answer to a handler that throws.
class Watching final : public http::ResponseWriter {
 public:
  explicit Watching(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Set before the inner call, so that a call which throws halfway still counts as an answer
    // begun.
    wrote_ = true;
    inner_.WriteHeader(status);
  }
  Result<void> Write(std::string_view data) override {
    wrote_ = true;
    return inner_.Write(data);
  }
  void Flush() override { inner_.Flush(); }
  bool Wrote() const { return wrote_; }

 private:
  http::ResponseWriter& inner_;
  bool wrote_ = false;
};
}  // namespace

void Serve(http::Handler* handler, http::ResponseWriter& w, http::Request& r) {
  if (handler == nullptr) {
    http::NotFound(w);
    return;
  }
  Watching watching(w);
  try {
    if (r.method == "HEAD") {
      http::HeadWriter head(watching);
      handler->ServeHTTP(head, r);
    } else {
      handler->ServeHTTP(watching, r);
    }
  } catch (const std::exception&) {
    // A second status cannot follow one already sent, so then the exception ends here and the
    // answer stays as far as it got.
    if (!watching.Wrote()) http::WriteText(w, "500 internal server error", 500);
  }
}

}  // namespace velkora::platform::detail
