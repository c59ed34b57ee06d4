// Kept pictures of readings: every picture a reading names gets a local
// address under /_desktop/media/, the proxy keeps where it comes from, and
// keeps the picture itself the first time it is asked for while online.
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/request.h"
#include "json/json.h"
#include "json/raw.h"
#include "proxy/answers.h"
#include "proxy/downloads.h"
#include "proxy/proxy.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {

namespace {

constexpr std::string_view kMediaPrefix = "/_desktop/media/";
constexpr std::size_t kMaxPicture = 12u << 20;
constexpr std::string_view kSandbox = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Whether an address is absolute http or https, the only ones fetched.
bool webAddress(std::string_view a) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  };
  return startsWith(lower(a.substr(0, 8)), "https://") ||
         startsWith(lower(a.substr(0, 7)), "http://");
}

void notKeptAnswer(http::ResponseWriter& w) {
  http::WriteText(w, "not kept", 404);
}

}  // namespace

std::string mediaID(std::string_view name, std::string_view address) {
  std::string text(name);
  text += '\0';
  text += address;
  return digestHex(text, 12);
}

std::string Proxy::localPictures(const Context& ctx, std::string body) {
  auto images = json::raw::Member(body, "images");
  if (!images) return body;
  auto map = json::Parse(*images);
  if (!map || !map->is_object() || map->empty()) return body;
  json::SortedJson local = json::SortedJson::object();
  for (const auto& [name, address] : map->items()) {
    if (!address.is_string()) return body;
  }
  // Where the pictures of a reading read by nobody come from is nobody's.
  const bool nobodys = !forPerson(ctx);
  for (const auto& [name, address] : map->items()) {
    const auto& a = address.get_ref<const std::string&>();
    const std::string id = mediaID(name, a);
    store::Cached origin{.Status = 0,
                         .ContentType = "text/plain",
                         .ETag = "",
                         .Body = store::Bytes(a.begin(), a.end()),
                         .At = 0,
                         .Nobodys = nobodys};
    (void)Store->PutCache(ctx, "mediaurl:" + id, origin);
    local[name] = std::string(kMediaPrefix) + id;
  }
  const json::raw::Change change{.key = "images", .value = json::Write(local)};
  auto rewritten = json::raw::Rewrite(body, std::span(&change, 1));
  if (!rewritten) return body;
  return std::move(*rewritten);
}

void Proxy::serveMedia(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  if (startsWith(rest, kMediaPrefix)) rest.remove_prefix(kMediaPrefix.size());
  const std::string id(rest);
  // A picture fetched now is kept for the sign-in held now: a wipe ends its
  // fetch, and once that sign-in is wiped it is not kept.
  requestSignIn under(*this, r);
  if (!under.live) return notKeptAnswer(w);
  auto serveKept = [&]() {
    auto kept = Store->Cache(r.ctx, "media:" + id);
    if (!kept || !*kept) return false;
    const store::Cached& c = **kept;
    // A person's picture is not shown to nobody.
    if (!c.Nobodys && !forPerson(r.ctx)) return false;
    w.Header().Set("Content-Type", c.ContentType);
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Content-Security-Policy", std::string(kSandbox));
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    (void)w.Write(std::string_view(reinterpret_cast<const char*>(c.Body.data()), c.Body.size()));
    return true;
  };
  if (serveKept()) return;
  if (!keepMedia(r.ctx, id) || !serveKept()) notKeptAnswer(w);
}

Result<void> Proxy::keepMedia(const Context& ctx, const std::string& id) {
  if (auto has = Store->HasCache(ctx, "media:" + id); has && *has) return Ok();
  auto origin = Store->Cache(ctx, "mediaurl:" + id);
  if (!origin || !*origin || !Online->Is()) return Fail(notKept);
  // Where a person's picture comes from counts as not kept for nobody.
  const bool person = forPerson(ctx);
  if (!(*origin)->Nobodys && !person) return Fail(notKept);
  const auto& b = (*origin)->Body;
  const std::string address(b.begin(), b.end());
  if (!webAddress(address)) return Fail(notKept);
  // The picture's host is not the platform: its failures say nothing of the
  // line, and it gets neither the token nor any header of the proxy's own.
  auto resp = Client->Get(ctx, address);
  if (!resp) return Fail(resp.error());
  struct closer {
    http::Response& r;
    ~closer() { r.Close(); }
  } close{*resp};
  if (resp->Status() != 200 ||
      !startsWith(mediaType(resp->Header().Get("Content-Type")), "image/")) {
    return Fail(notKept);
  }
  auto bytes = resp->ReadAtMost(kMaxPicture + 1);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > kMaxPicture) return Fail(notKept);
  store::Cached picture{.Status = 0,
                        .ContentType = resp->Header().Get("Content-Type"),
                        .ETag = "",
                        .Body = store::Bytes(bytes->begin(), bytes->end()),
                        .At = 0,
                        .Nobodys = !person};
  return Store->PutCache(ctx, "media:" + id, picture);
}

}  // namespace velkora::proxy
