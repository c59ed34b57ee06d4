/*
 * Writes the answers the proxy gives without the platform, relays headers and bodies from it, and
 * judges requests by method, path and header. The writers set their headers first, then the
 * status, then the body, because a header set after the status is too late to be sent. fromTheApp
 * leans on originHost, which parses with libcurl, and on mediaType. The functions share no
 * changing state: each works from its arguments and the constants.
 */
#include "proxy/answers.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <vector>

#include "http/status.h"
#include "json/json.h"

namespace velkora::proxy {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// An allow-list: copyHeaders asks for these names and no others, so a Set-Cookie or Content-Length
// from the platform does not pass through it.
constexpr std::array<std::string_view, 11> kAnswerHeaders = {
    "Content-Type",          "ETag",
    "Cache-Control",         "Content-Range",
    "Accept-Ranges",         "Date",
    "Content-Disposition",   "Last-Modified",
    "Retry-After",           "Content-Security-Policy",
    "X-Content-Type-Options"};

struct CurlURLFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// libcurl allocates the part, so it is copied and then freed with curl_free. With flags of 0 a
// default port is not filled in: a URL that writes no port gives nullopt for it.
std::optional<std::string> urlPart(CURLU* h, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The host and port of an Origin as it names them; absent when it does not
// parse or names no host.
std::optional<std::string> originHost(const std::string& origin) {
  std::unique_ptr<CURLU, CurlURLFree> h(curl_url());
  if (!h) return std::nullopt;
  // The flag lets schemes libcurl has no handler for parse too; without it an origin with a custom
  // scheme would be refused here.
  if (curl_url_set(h.get(), CURLUPART_URL, origin.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto host = urlPart(h.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  if (auto port = urlPart(h.get(), CURLUPART_PORT)) return *host + ":" + *port;
  return host;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void problem(http::ResponseWriter& w, int status, std::string_view detail) {
  json::SortedJson doc = json::SortedJson::object();
  doc["$schema"] = "desktop:/schemas/ErrorModel.json";
  doc["detail"] = std::string(detail);
  doc["status"] = status;
  doc["title"] = std::string(http::StatusText(status));
  w.Header().Set("Content-Type", "application/problem+json");
  w.WriteHeader(status);
  (void)w.Write(json::Write(doc) + "\n");
}

// The marker goes in before problem sends the status. Proxy::call looks for it to tell being
// offline from other failures.
void offlineProblem(http::ResponseWriter& w, std::string_view detail) {
  w.Header().Set(kOfflineHeader, "1");
  problem(w, 503, detail);
}

void writeJSON(http::ResponseWriter& w, int status, const json::Json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json::Write(value) + "\n");
}

void writeJSON(http::ResponseWriter& w, int status, const json::SortedJson& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json::Write(value) + "\n");
}

void copyHeaders(http::ResponseWriter& w, const http::Headers& from) {
  for (std::string_view name : kAnswerHeaders) {
    std::string value = from.Get(name);
    if (!value.empty()) w.Header().Set(name, value);
  }
}

void stream(http::ResponseWriter& w, http::Reader& r) {
  std::vector<char> buf(kStreamChunk);
  for (;;) {
    auto n = r.Read(buf);
    // A broken read ends the copy just as the end of the body does.
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    w.Flush();
  }
}

// The type test finds "json" anywhere, so "application/problem+json" counts as well.
bool cacheable(std::string_view path, std::string_view contentType) {
  if (startsWith(path, "/api/v1/auth/signin/") || startsWith(path, "/api/v1/auth/demo")) {
    return false;
  }
  return contentType.find("json") != std::string_view::npos || startsWith(contentType, "image/");
}

std::string mediaType(std::string_view contentType) {
  std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  const auto slash = type.find('/');
  // Both sides of the slash must be non-empty. A second slash fails the token test below, so
  // "a/b/c" gives "", while "Text/HTML; charset=utf-8" gives "text/html".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return "";
  std::string out;
  for (std::size_t i = 0; i < type.size(); ++i) {
    const unsigned char c = type[i];
    if (i != slash && !isTokenChar(c)) return "";
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return out;
}

// Other methods must pass two tests: an Origin, when sent, has to name the request's own host and
// port, and the request needs a mark that a plain HTML form cannot give it, unless it goes to one
// of two desktop paths.
bool fromTheApp(const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  const std::string origin = r.header.Get("Origin");
  if (!origin.empty()) {
    // The Origin "null" has no scheme, so it does not parse and the request is refused.
    auto host = originHost(origin);
    if (!host || *host != r.host) return false;
  }
  if (r.path == "/_desktop/log" || r.path == "/_desktop/e2e/result") return true;
  if (mediaType(r.header.Get("Content-Type")) == "application/json") return true;
  return startsWith(r.path, "/api/") && !r.header.Get("Authorization").empty();
}

std::string cacheKey(const http::Request& r) {
  if (r.raw_query.empty()) return r.path;
  return r.path + "?" + r.raw_query;
}

bool isSignInPath(std::string_view path) {
  return startsWith(path, "/api/v1/auth/signin/") || path == "/api/v1/auth/demo";
}

bool inSignInPaths(std::string_view path) {
  return path == "/api/v1/auth/signin/start" || path == "/api/v1/auth/signin/join" ||
         path == "/api/v1/auth/signin/reset" || path == "/api/v1/auth/demo";
}

}  // namespace velkora::proxy
