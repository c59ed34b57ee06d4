// Remote media through the app: the media addresses of video records are
// rewritten into addresses on the app's own origin, which the proxy serves by
// fetching from the remembered origin with a fixed set of protective headers.
#include <curl/curl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "http/client.h"
#include "http/request.h"
#include "json/raw.h"
#include "proxy/answers.h"
#include "proxy/downloads.h"
#include "proxy/event_lines.h"
#include "proxy/proxy.h"
#include "proxy/web_address.h"

namespace velkora::proxy {

namespace {

constexpr std::string_view kRemotePrefix = "/_desktop/remote/";

struct CurlURLFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using curlURL = std::unique_ptr<CURLU, CurlURLFree>;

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

// The length is not among them: the web view is told the one that framed
// the body as the client read it, never a header's text.
constexpr const char* kCopied[] = {"Content-Type", "Content-Range", "Accept-Ranges", "ETag",
                                   "Last-Modified"};

void remoteOffline(http::ResponseWriter& w) {
  offlineProblem(w, "You're offline. Download the video to watch it offline.");
}

// Whether `a` and `b` hold the same bytes: told at once for the origins of
// media, which are mostly 8 to 24 bytes long and differ near their ends.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() < 8 || a.size() > 24) return a == b;
  auto word = [](std::string_view t, std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + at, sizeof w);
    return w;
  };
  const std::size_t mid = a.size() / 2 - 4, last = a.size() - 8;
  return ((word(a, 0) ^ word(b, 0)) | (word(a, mid) ^ word(b, mid)) |
          (word(a, last) ^ word(b, last))) == 0;
}

// The identifiers of the origins that one body names: most bodies name a
// handful of origins, each many times over, and each is asked for once.
// `remembered` false: the identifiers are only worked out, and `remotes`
// learns the origins at Remember, once the body is known to name them.
class originIDs {
 public:
  originIDs(remotes& all, bool remembered) : all_(all), remembered_(remembered) {}

  void append(std::string& out, std::string_view origin) {
    // The addresses of one record mostly share their origin.
    if (last_ < few_.size() && sameText(few_[last_].first, origin)) {
      out += few_[last_].second;
      return;
    }
    for (std::size_t i = 0; i < few_.size(); ++i) {
      if (few_[i].first == origin) {
        last_ = i;
        out += few_[i].second;
        return;
      }
    }
    std::string o(origin);
    if (auto it = many_.find(o); it != many_.end()) {
      out += it->second;
      return;
    }
    std::string id;
    if (remembered_) {
      id = all_.add(o);
    } else if (auto known = all_.idOf(o)) {
      // An origin handed out before needs no digest worked out again.
      id = std::move(*known);
    } else {
      id = digestHex(o, 8);
    }
    out += id;
    if (few_.size() < kFew) {
      last_ = few_.size();
      few_.emplace_back(std::move(o), std::move(id));
    } else {
      many_.emplace(std::move(o), std::move(id));
    }
  }

  // Hands every origin worked out to `remotes`.
  void Remember() {
    for (const auto& [o, id] : few_) all_.add(o);
    for (const auto& [o, id] : many_) all_.add(o);
  }

 private:
  static constexpr std::size_t kFew = 16;
  remotes& all_;
  bool remembered_;
  std::vector<std::pair<std::string, std::string>> few_;
  std::size_t last_ = 0;  // the one of few_ named last
  std::unordered_map<std::string, std::string> many_;
};

// Writes the local media address of `address` into `out`; false when the
// address has none and stays as it is.
bool localAddress(std::string_view address, originIDs& ids, std::string& out) {
  auto write = [&](std::string_view origin, std::string_view path, std::string_view query) {
    out.assign(kRemotePrefix);
    ids.append(out, origin);
    out += path;
    if (!query.empty()) {
      out += '?';
      out += query;
    }
  };
  if (auto plain = ReadPlainWebAddress(address)) {
    write(plain->origin, plain->path, plain->query);
    return true;
  }
  auto full = ReadWebAddressByCurl(address);
  if (!full) return false;
  write(full->origin, full->path, full->query);
  return true;
}

// The decoded text of a string literal, as the value tree decodes it.
std::optional<std::string_view> textOf(std::string_view literal, std::string& decoded) {
  if (literal.find('\\') == std::string_view::npos) return literal.substr(1, literal.size() - 2);
  auto text = json::raw::Unquote(literal);
  if (!text) return std::nullopt;
  decoded = std::move(*text);
  return decoded;
}

// The members that name media, for the one-pass rewrite: "hls_url" and
// "original_url" holding a text, and the text "url" of an object in a
// "caption_tracks" list. Elements of that list and members of its objects
// are not searched further; anything else is searched at any depth.
class mediaRules final : public json::raw::Rules {
 public:
  enum : int { quiet, search, replace, captions, track };

  explicit mediaRules(originIDs& ids) : ids_(ids) {}

  int State(int parent, const std::string_view* key, json::raw::Value::Kind kind) override {
    using Kind = json::raw::Value::Kind;
    switch (parent) {
      case search:
        if (key != nullptr && (*key == "hls_url" || *key == "original_url")) {
          return kind == Kind::String ? replace : search;
        }
        if (key != nullptr && *key == "caption_tracks" && kind == Kind::Array) return captions;
        return search;
      case captions:
        return kind == Kind::Object ? track : quiet;
      case track:
        return *key == "url" && kind == Kind::String ? replace : quiet;
      default:
        return quiet;
    }
  }

  bool Text(int state, std::string_view literal, std::string& local) override {
    if (state != replace) return false;
    auto text = textOf(literal, decoded_);
    if (!text) return false;
    return localAddress(*text, ids_, local) && local != *text;
  }

 private:
  originIDs& ids_;
  std::string decoded_;
};

// Rewrites the media members of `root` in place, as mediaRules does; whether
// anything changed.
bool rewriteTree(json::raw::Value& root, originIDs& ids) {
  using Kind = json::raw::Value::Kind;
  bool changed = false;
  std::string local, decoded;
  auto replace = [&](json::raw::Value& v) {
    if (v.kind != Kind::String) return false;
    auto text = textOf(v.raw, decoded);
    if (!text) return false;
    if (!localAddress(*text, ids, local) || local == *text) return true;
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

std::optional<std::string> remotes::idOf(std::string_view origin) {
  std::shared_lock lock(mu_);
  if (auto it = idOf_.find(origin); it != idOf_.end()) return it->second;
  return std::nullopt;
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
  originIDs ids(remote, true);
  std::string out;
  if (!localAddress(address, ids, out)) return address;
  return out;
}

std::string Proxy::withMediaViaApp(std::string body) {
  if (!mightNameMedia(body)) return body;
  // Local addresses are about as long as the ones they replace.
  const std::size_t room = body.size() + body.size() / 16;
  {
    originIDs ids(remote, false);
    mediaRules rules(ids);
    auto once = json::raw::RewriteSorted(body, rules, mediaRules::search, room);
    if (!once) return body;
    if (!once->droppedChange) {
      if (!once->changed) return body;
      ids.Remember();
      return std::move(once->text);
    }
  }
  // A member put out by a later one of the same key named media: only the
  // value tree tells which origins the answer really names.
  auto value = json::raw::DecodeFirst(body);
  if (!value) return body;
  originIDs ids(remote, true);
  if (!rewriteTree(*value, ids)) return body;
  return json::raw::Encode(*value, room);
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
  if (resp->ContentLength() >= 0) {
    w.Header().Set("Content-Length", std::to_string(resp->ContentLength()));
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
