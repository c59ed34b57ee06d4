// Remote media through the app: the media addresses of video records are
// rewritten into addresses on the app's own origin, which the proxy serves by
// fetching from the remembered origin with a fixed set of protective headers.
#include <curl/curl.h>

#include <memory>

#include "http/client.h"
#include "http/request.h"
#include "json/raw.h"
#include "proxy/answers.h"
#include "proxy/downloads.h"
#include "proxy/event_lines.h"
#include "proxy/proxy.h"

namespace velkora::proxy {

namespace {

constexpr std::string_view kRemotePrefix = "/_desktop/remote/";

struct CurlURLFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using curlURL = std::unique_ptr<CURLU, CurlURLFree>;

std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

curlURL parse(const std::string& address) {
  curlURL h(curl_url());
  if (!h) return h;
  if (curl_url_set(h.get(), CURLUPART_URL, address.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    h.reset();
  }
  return h;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr const char* kCopied[] = {"Content-Type",  "Content-Length", "Content-Range",
                                   "Accept-Ranges", "ETag",           "Last-Modified"};

void remoteOffline(http::ResponseWriter& w) {
  offlineProblem(w, "You're offline. Download the video to watch it offline.");
}

// Rewrites the media members of `root` in place; whether anything changed.
template <class Via>
bool rewriteTree(json::raw::Value& root, Via via) {
  using Kind = json::raw::Value::Kind;
  bool changed = false;
  auto replace = [&](json::raw::Value& v) {
    auto text = v.Str();
    if (!text) return false;
    std::string local = via(*text);
    if (local == *text) return true;
    v = json::raw::Value::Text(local);
    changed = true;
    return true;
  };
  std::vector<json::raw::Value*> todo{&root};
  while (!todo.empty()) {
    json::raw::Value* v = todo.back();
    todo.pop_back();
    if (v->kind == Kind::Array) {
      for (auto& item : v->items) todo.push_back(&item);
      continue;
    }
    if (v->kind != Kind::Object) continue;
    for (auto& [key, value] : v->members) {
      if (key == "hls_url" || key == "original_url") {
        if (!replace(value)) todo.push_back(&value);
      } else if (key == "caption_tracks" && value.kind == Kind::Array) {
        for (auto& track : value.items) {
          if (track.kind != Kind::Object) continue;
          for (auto& [name, url] : track.members) {
            if (name == "url") replace(url);
          }
        }
      } else {
        todo.push_back(&value);
      }
    }
  }
  return changed;
}

}  // namespace

std::string remotes::add(const std::string& origin) {
  // Most answers name origins already handed out: those need neither the
  // digest nor the write lock that every request thread would queue on.
  {
    std::shared_lock lock(mu_);
    if (auto it = idOf_.find(origin); it != idOf_.end()) return it->second;
  }
  std::string id = digestHex(origin, 8);
  std::unique_lock lock(mu_);
  byID_[id] = origin;
  idOf_[origin] = id;
  return id;
}

std::optional<std::string> remotes::origin(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

bool mightNameMedia(std::string_view bytes) {
  return bytes.find("\"hls_url\"") != std::string_view::npos ||
         bytes.find("\"original_url\"") != std::string_view::npos;
}

std::string Proxy::viaApp(const std::string& address) {
  curlURL h = parse(address);
  if (!h) return address;
  auto scheme = part(h.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return address;
  auto host = part(h.get(), CURLUPART_HOST);
  if (!host || host->empty()) return address;
  if (part(h.get(), CURLUPART_USER) || part(h.get(), CURLUPART_PASSWORD)) return address;
  std::string origin = *scheme + "://" + *host;
  if (auto port = part(h.get(), CURLUPART_PORT)) origin += ":" + *port;
  std::string path = part(h.get(), CURLUPART_PATH).value_or("");
  // An empty path is the root: the local address always has one.
  if (path.empty()) path = "/";
  std::string out = std::string(kRemotePrefix) + remote.add(origin) + path;
  if (auto query = part(h.get(), CURLUPART_QUERY); query && !query->empty()) out += "?" + *query;
  return out;
}

std::string Proxy::withMediaViaApp(std::string body) {
  if (!mightNameMedia(body)) return body;
  auto value = json::raw::DecodeFirst(body);
  if (!value) return body;
  if (!rewriteTree(*value, [this](const std::string& a) { return viaApp(a); })) return body;
  // Local addresses are about as long as the ones they replace.
  return json::raw::Encode(*value, body.size() + body.size() / 8);
}

void Proxy::streamMediaViaApp(http::ResponseWriter& w, http::Reader& body) {
  StreamLines(w, body, [this](std::string_view line, std::string& scratch) -> std::string_view {
    if (!startsWith(line, "data:") || !mightNameMedia(line.substr(5))) return line;
    const std::string trimmed(trimSpace(line.substr(5)));
    std::string rewritten = withMediaViaApp(trimmed);
    if (rewritten == trimmed) return line;
    scratch = "data: " + rewritten + "\n";
    return scratch;
  });
}

void Proxy::serveRemote(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.raw_path;
  if (startsWith(rest, kRemotePrefix)) rest.remove_prefix(kRemotePrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return http::NotFound(w);
  auto origin = remote.origin(std::string(rest.substr(0, slash)));
  if (!origin) return http::NotFound(w);
  if (!Online->Is()) return remoteOffline(w);

  http::OutgoingRequest out;
  out.method = r.method;
  out.url = *origin + "/" + std::string(rest.substr(slash + 1));
  if (!r.raw_query.empty()) out.url += "?" + r.raw_query;
  if (!parse(out.url)) return http::NotFound(w);
  for (const char* name : {"Range", "If-Range", "Accept"}) {
    if (std::string v = r.header.Get(name); !v.empty()) out.header.Set(name, v);
  }
  auto resp = Client->Do(r.ctx, std::move(out));
  if (!resp) {
    if (r.ctx.Done()) return;
    // The media's host is not the platform: its failure leaves the line as it is.
    return remoteOffline(w);
  }
  for (const char* name : kCopied) {
    if (std::string v = resp->Header().Get(name); !v.empty()) w.Header().Set(name, v);
  }
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  w.WriteHeader(resp->Status());
  if (r.method != "HEAD") stream(w, *resp);
  resp->Close();
}

}  // namespace velkora::proxy
