// An HTTP request as a handler inside the process sees it: the web view's
// requests, the proxy's own in-process calls and tests all arrive in this form.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/body.h"
#include "http/headers.h"

namespace velkora::http {

class Request {
 public:
  std::string method;     // "GET", "POST", ... as sent (methods are case-sensitive)
  std::string target;     // the request target exactly as sent: "/api/x%20y?a=1"
  std::string raw_path;   // the path of the target, still escaped: "/api/x%20y"
  std::string path;       // the path percent-decoded: "/api/x y"
  std::string raw_query;  // what follows "?", undecoded, without the "?"; "" when none
  std::string host;       // the host (and port) the request was addressed to
  Headers header;
  Context ctx = Context::Background();  // ends when whoever asked gives up

  // The body; never null (an empty body reads as ended at once). It can be
  // read once: whole with ReadBody, or in pieces through Body().
  Reader& Body() { return *body_; }
  void SetBody(std::unique_ptr<Reader> body);
  void SetBody(std::string body);
  // Reads the whole body, failing with ErrBodyTooLarge beyond `limit` bytes.
  Result<std::string> ReadBody(size_t limit);

  // The value a router took for the wildcard `{name}` (percent-decoded), or
  // "" when the matched pattern has no such wildcard.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

 private:
  std::unique_ptr<Reader> body_ = std::make_unique<StringReader>(std::string());
  std::map<std::string, std::string, std::less<>> path_values_;
};

// Makes a request from a method and a target: an origin-form target ("/p?q")
// or an absolute address ("http://host/p?q", which also sets the host). The
// method must be an HTTP token and the path must decode; anything else is an
// error and no request.
Result<Request> NewRequest(std::string_view method, std::string_view target, std::string body = {},
                           Context ctx = Context::Background());

// Decodes %XX escapes of a path ("+" stays "+"); a broken escape is an error.
Result<std::string> PathUnescape(std::string_view s);

// Whether `s` is a non-empty HTTP token (the form of a method or a header name).
bool IsToken(std::string_view s);

}  // namespace velkora::http
