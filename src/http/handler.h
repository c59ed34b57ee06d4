// Handlers and the writer they answer through. Whatever carries requests into
// the process (the web view's bridge, an in-process call, a test) gives the
// handler a ResponseWriter; a Recorder is the one that keeps the answer in memory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"
#include "http/request.h"

namespace velkora::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's headers; changes after the status was written have no effect.
  virtual Headers& Header() = 0;
  // Writes the status and the headers as they stand. Only the first call
  // counts; a Write before any call writes 200.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; an error means the reader has gone and later writes are pointless.
  virtual Result<void> Write(std::string_view data) = 0;
  // Pushes what was written so far to the reader (event streams, large bodies).
  // Writers that cannot flush do nothing.
  virtual void Flush() {}
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers the request completely; runs on the caller's thread, many at once.
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// A Handler made from a function.
std::shared_ptr<Handler> MakeHandler(HandlerFunc f);

// Keeps the whole answer in memory: for in-process calls and tests. The status
// is 200 until a handler writes another one.
class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  void Flush() override { flushed_ = true; }

  int Code() const { return code_; }
  // The headers as they stood when the status was written (the live ones
  // while nothing was written yet).
  const Headers& ResultHeader() const { return wrote_ ? snapshot_ : header_; }
  const std::string& Body() const { return body_; }
  bool WroteHeader() const { return wrote_; }
  bool Flushed() const { return flushed_; }

 private:
  Headers header_;
  Headers snapshot_;
  int code_ = 200;
  bool wrote_ = false;
  bool flushed_ = false;
  std::string body_;
};

// Passes everything to `inner` but the body: a writer for answering HEAD,
// where the handler writes as for GET and the body is dropped. Whatever
// carries a HEAD request into the process hands its handler one of these, so
// that no body is sent for HEAD whichever handler answers.
class HeadWriter final : public ResponseWriter {
 public:
  explicit HeadWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  Result<void> Write(std::string_view) override;
  void Flush() override { inner_.Flush(); }

 private:
  ResponseWriter& inner_;
  bool wrote_ = false;
};

// A plain-text answer: Content-Type text/plain; charset=utf-8, nosniff, the
// status, then the text and a line feed.
void WriteText(ResponseWriter& w, std::string_view text, int status);

// The plain-text 404 "404 page not found".
void NotFound(ResponseWriter& w);

}  // namespace velkora::http
