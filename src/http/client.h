// The shared HTTP client (libcurl underneath): one per process, used from many
// threads at once, reusing connections across requests. An answer's status and
// headers are known before its body, which is pulled in pieces; a failure to
// reach the server is one kind of error (ErrUnreachable), apart from any answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/body.h"
#include "http/headers.h"

namespace velkora::http {

// Found (Is) in every error of a request that did not get an answer: the name
// did not resolve, the connection was refused, reset or timed out, TLS failed,
// the answer's headers took too long, the server stopped reading the request's
// body, the answer's length or transfer coding cannot be trusted, or the body
// broke off.
extern const Error ErrUnreachable;

// The typed detail of an ErrUnreachable error (As<Unreachable>()).
struct Unreachable {
  enum class Cause { Resolve, Connect, TLS, Timeout, Broken };
  Cause cause;
  std::string host;    // the host (and port) that was asked for, never the path or query
  std::string reason;  // what went wrong, as the transport put it
};

// More than ten redirects in a row; the last answer was a redirect again.
extern const Error ErrTooManyRedirects;

// Proxies for outgoing requests, as the usual environment variables give them.
struct ProxySettings {
  std::string http;      // proxy for http:// addresses ("" for none)
  std::string https;     // proxy for https:// addresses ("" for none)
  std::string no_proxy;  // hosts reached directly: comma-separated names, domains, IPs, or "*"

  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each upper case first, then lower case.
  static ProxySettings FromEnvironment();
  // The proxy for `scheme` and `host` ("" to go direct). Loopback hosts always go direct.
  std::string For(std::string_view scheme, std::string_view host) const;
};

struct ClientOptions {
  using ms = std::chrono::milliseconds;
  ms connect_timeout{10'000};        // TCP connection, name lookup included
  ms tls_handshake_timeout{10'000};  // after the TCP connection
  // From the request sent to its answer's first header; also the longest a
  // request's body may go without the server taking any of it.
  ms header_timeout{15'000};
  ms keep_alive{30'000};    // TCP keep-alive period
  ms idle_timeout{90'000};  // idle connections are closed after this
  bool http2 = true;        // offered over TLS, HTTP/1.1 otherwise
  int max_redirects = 10;   // followed for GET and HEAD only
  ProxySettings proxy = ProxySettings::FromEnvironment();
  // Fixed name-to-address entries, each "host:port:address" (libcurl's resolve
  // form), used instead of name lookup: lets tests reach made-up host names
  // on loopback.
  std::vector<std::string> resolve;
};

// One outgoing request.
struct OutgoingRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// address
  Headers header;
  std::string body;
};

namespace detail {
class Transfer;
class Pool;
// Whether two addresses share one origin (scheme, host and port): a request's
// credentials follow a redirect only then.
bool SameOrigin(std::string_view from, std::string_view to);
}  // namespace detail

// An answer whose headers are in; the body follows as it is read. Reading to
// the end hands the connection back for the next request at once; destroying
// (or Close) before the end drops it. One thread reads a Response at a time;
// it may outlive the Client that made it.
class Response final : public Reader {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response() override;

  int Status() const { return status_; }
  const Headers& Header() const { return header_; }
  // The Content-Length that frames the body, or -1 when the answer has none;
  // 0 for a 204 or 304, which have no body. An answer whose length is
  // unreadable, or given beside a transfer coding, or whose transfer coding is
  // anything but chunked alone, is refused as ErrUnreachable.
  std::int64_t ContentLength() const { return content_length_; }
  // The address that answered, after any redirects.
  const std::string& URL() const { return url_; }

  // The next body bytes as they arrive (0 at the end). Errors are ErrUnreachable
  // (the body broke off) or the request context's error.
  Result<size_t> Read(std::span<char> buf) override;
  // Reads until the end or `n` bytes; ReadAll fails with ErrBodyTooLarge beyond `limit`.
  Result<std::string> ReadAtMost(size_t n) { return http::ReadAtMost(*this, n, expected()); }
  Result<std::string> ReadAll(size_t limit) { return http::ReadAll(*this, limit, expected()); }
  void Close();

 private:
  friend class Client;
  Response() = default;
  size_t expected() const { return content_length_ > 0 ? static_cast<size_t>(content_length_) : 0; }

  int status_ = 0;
  Headers header_;
  std::int64_t content_length_ = -1;
  std::string url_;
  std::unique_ptr<detail::Transfer> transfer_;
};

// Copies are cheap and share the connections and settings.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends the request and returns once the final answer's headers are in
  // (redirects of GET and HEAD followed). Any status is an answer, not an
  // error. Errors: ErrUnreachable (no answer), the context's error wrapped
  // (ErrCanceled, ErrDeadlineExceeded), ErrTooManyRedirects, or a plain error
  // for an address, method or header that cannot be sent. The context bounds
  // the whole exchange, body reading included: when it ends, the transfer
  // stops within milliseconds. Safe to call from many threads at once.
  //
  // Nothing is added that the caller did not ask for beyond what HTTP needs
  // (Host, Content-Length): no Accept-Encoding, no form Content-Type, no
  // "Expect: 100-continue".
  Result<Response> Do(const Context& ctx, OutgoingRequest req) const;
  Result<Response> Get(const Context& ctx, std::string url) const;

  // A copy that shares these connections but waits up to `timeout` for answer headers.
  Client WithHeaderTimeout(std::chrono::milliseconds timeout) const;

  // Closes every connection that is not carrying a request right now.
  void CloseIdleConnections() const;

  const ClientOptions& Options() const { return *options_; }

 private:
  Client(std::shared_ptr<detail::Pool> pool, std::shared_ptr<const ClientOptions> options)
      : pool_(std::move(pool)), options_(std::move(options)) {}
  Result<Response> once(const Context& ctx, const OutgoingRequest& req, std::string body) const;

  std::shared_ptr<detail::Pool> pool_;
  std::shared_ptr<const ClientOptions> options_;
};

}  // namespace velkora::http
