/*
 * Turns a method and a target string into a Request, and keeps a Request's body and wildcard
 * values. NewRequest checks the method with IsToken, takes scheme and host off an absolute
 * address, cuts away fragment and query, and decodes the remaining path with PathUnescape. A
 * failed check returns before the body and context are attached, so a caller gets a complete
 * Request or an error. Wildcard values are stored later through SetPathValue.
 */
#include "http/request.h"

#include "base/format.h"

namespace velkora::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  // Bytes are taken as unsigned, so those above 0x7F reach the default case and are refused.
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string: "%4" at the end gives -1 and fails, while "%3A"
    // gives 3 * 16 + 10 = 58, a colon.
    int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Fail(Errorf("http: invalid escape %q in path", std::string(s.substr(i, 3))));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits, so decoding is a single pass: "%2541" becomes "%41" and is not decoded
    // again.
    i += 2;
  }
  return out;
}

void Request::SetBody(std::unique_ptr<Reader> body) {
  // A null reader becomes an empty one, because Body() and ReadBody dereference body_ without a
  // check.
  body_ = body ? std::move(body) : std::make_unique<StringReader>(std::string());
}

void Request::SetBody(std::string body) {
  body_ = std::make_unique<StringReader>(std::move(body));
}

Result<std::string> Request::ReadBody(size_t limit) {
  return ReadAll(*body_, limit);
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? std::string() : it->second;
}

void Request::SetPathValue(std::string_view name, std::string value) {
  path_values_.insert_or_assign(std::string(name), std::move(value));
}

Result<Request> NewRequest(std::string_view method, std::string_view target, std::string body,
                           Context ctx) {
  if (!IsToken(method)) return Fail(Errorf("http: invalid method %q", std::string(method)));
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  std::string_view rest = target;
  bool rootless = false;
  if (size_t colon = rest.find("://"); colon != std::string_view::npos && rest[0] != '/') {
    std::string_view scheme = rest.substr(0, colon);
    if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) {
      return Fail(Errorf("http: unsupported address %q", std::string(target)));
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?#");
    r.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // "http://host" and "http://host?q" ask for the root.
    rootless = rest.empty() || rest[0] != '/';
  }
  // The fragment goes before the query is looked for, so the "?" in "/p#a?b" starts no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(rest.substr(q + 1));
  r.raw_path = rootless ? std::string(1, '/') : std::string(rawPath);
  if (r.raw_path.empty() || r.raw_path[0] != '/') {
    return Fail(Errorf("http: invalid request target %q", std::string(target)));
  }
  // Checks the escaped form: a raw space is refused, but "%20" passes and decodes to one. With a
  // signed char, bytes from 0x80 up would be negative and refused too.
  for (unsigned char c : r.raw_path) {
    if (c <= ' ' || c == 0x7f) {
      return Fail(Errorf("http: invalid request target %q", std::string(target)));
    }
  }
  auto decoded = PathUnescape(r.raw_path);
  if (!decoded) return Fail(decoded.error());
  r.path = std::move(*decoded);
  r.SetBody(std::move(body));
  r.ctx = std::move(ctx);
  return r;
}

}  // namespace velkora::http
