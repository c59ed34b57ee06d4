// Kept video serving: answers that name a finished video point at its local
// copy, the kept files are served from their sealed form with ranges, and the
// video routes list, size, start and remove kept videos.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "auth/tokens.h"
#include "http/content.h"
#include "http/mux.h"
#include "json/json.h"
#include "json/raw.h"
#include "proxy/answers.h"
#include "proxy/local.h"
#include "proxy/patterns.h"
#include "proxy/proxy.h"
#include "seal/file.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {

namespace {

using raw = json::raw::Value;

constexpr std::string_view kLocalPrefix = "/_desktop/video/";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A decimal 64-bit integer and nothing else: no sign of "+", no fraction, no exponent.
std::optional<std::int64_t> strictID(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty() || s.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

raw* member(raw& object, std::string_view key) {
  auto it = std::lower_bound(object.members.begin(), object.members.end(), key,
                             [](const raw::Member& m, std::string_view k) { return m.first < k; });
  return it != object.members.end() && it->first == key ? &it->second : nullptr;
}

void setMember(raw& object, std::string_view key, raw value) {
  auto it = std::lower_bound(object.members.begin(), object.members.end(), key,
                             [](const raw::Member& m, std::string_view k) { return m.first < k; });
  if (it != object.members.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    object.members.insert(it, raw::Member(std::string(key), std::move(value)));
  }
}

void removeMember(raw& object, std::string_view key) {
  std::erase_if(object.members, [&](const raw::Member& m) { return m.first == key; });
}

// A raw value made from JSON of our own.
raw rawOf(const json::Json& v) {
  auto decoded = json::raw::DecodeFirst(json::Write(v));
  return decoded ? std::move(*decoded) : raw();
}

std::string localAddress(std::int64_t id, std::string_view file) {
  return std::string(kLocalPrefix) + std::to_string(id) + "/" + std::string(file);
}

// The content type of a kept file by its extension; "" leaves it to sniffing.
std::string_view typeOf(std::string_view file) {
  const std::string_view last = file.substr(file.rfind('/') + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view ext = last.substr(dot);
  if (ext == ".ts") return "video/mp2t";
  if (ext == ".m4s" || ext == ".mp4") return "video/mp4";
  if (ext == ".vtt") return "text/vtt; charset=utf-8";
  if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
  return "";
}

// The plaintext of a sealed file as a body that can be read from anywhere.
class sealedBody final : public http::ReadSeeker {
 public:
  explicit sealedBody(seal::File& f) : f_(f) {}
  Result<size_t> Read(std::span<char> buf) override {
    return f_.Read(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
  }
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    return f_.Seek(offset, whence);
  }

 private:
  seal::File& f_;
};

}  // namespace

// Rewrites one video object in place when it names a finished kept video.
bool localVideo(raw& object, const std::map<std::int64_t, store::Video>& kept) {
  raw* id = member(object, "id");
  if (id == nullptr || id->kind != raw::Kind::Number) return false;
  auto n = strictID(id->raw);
  if (!n) return false;
  auto it = kept.find(*n);
  if (it == kept.end()) return false;
  const store::Video& v = it->second;
  json::Json tracks = json::Json::array();
  for (const std::string& lang : v.Captions) {
    json::Json t = json::Json::object();
    t["language"] = lang;
    t["url"] = localAddress(v.ID, "captions/" + lang + ".vtt");
    tracks.push_back(std::move(t));
  }
  setMember(object, "hls_url", raw::Text(localAddress(v.ID, "master.m3u8")));
  setMember(object, "playback", raw::Text("hls"));
  setMember(object, "hls_levels", rawOf(json::Json::array({v.Height})));
  setMember(object, "caption_tracks", rawOf(tracks));
  setMember(object, "player_url", raw::Text(""));
  removeMember(object, "original_url");
  removeMember(object, "links_expire_at");
  return true;
}

std::string Proxy::withLocalVideos(const Context& ctx, std::string_view path, std::string body) {
  const bool reading = Whole(readingPath, path);
  if (!reading && !Whole(videoPath, path)) return body;
  auto records = Store->Videos(ctx);
  // Which videos are kept here is the sign-in held's to see.
  if (!records || !ownsKept(ctx)) return body;
  std::map<std::int64_t, store::Video> kept;
  for (store::Video& v : *records) {
    if (v.Done) kept.emplace(v.ID, std::move(v));
  }
  if (kept.empty()) return body;
  if (!json::raw::Valid(body)) return body;
  auto doc = json::raw::DecodeFirst(body);
  if (!doc || doc->kind != raw::Kind::Object) return body;
  bool changed = false;
  if (reading) {
    raw* list = member(*doc, "videos");
    if (list == nullptr || list->kind != raw::Kind::Array) return body;
    for (const raw& item : list->items) {
      if (item.kind != raw::Kind::Object) return body;
    }
    for (raw& item : list->items) changed = localVideo(item, kept) || changed;
  } else {
    changed = localVideo(*doc, kept);
  }
  if (!changed) return body;
  return json::raw::Encode(*doc);
}

void Proxy::serveVideoFile(http::ResponseWriter& w, http::Request& r) {
  const auto id = strictID(r.PathValue("id"));
  const std::string file = r.PathValue("file");
  if (!id || VideoDir.empty() || !Whole(videoFile, file) || endsWith(file, ".part") ||
      endsWith(file, ".json")) {
    http::NotFound(w);
    return;
  }
  if (!videosSealed(r.ctx)) return;  // the request ended first: nobody to answer
  requestSignIn under(*this, r);
  auto key = Store->DataKey(r.ctx);
  if (!key) {
    http::NotFound(w);
    return;
  }
  // Only the files of a video that the store lists (kept, or being kept) are
  // served: what a wipe could not delete from the folder is nobody's now.
  // They are the sign-in held's: to anyone else no such video is kept.
  if (auto listed = Store->VideoByID(r.ctx, *id); !listed || !*listed || !ownsKept(r.ctx)) {
    http::NotFound(w);
    return;
  }
  const std::string path = videoDir(*id) + "/" + file;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    http::NotFound(w);
    return;
  }
  auto opened = key->OpenFile(path, videoName(*id, file));
  if (!opened) {
    http::NotFound(w);
    return;
  }
  struct closer {
    seal::File& f;
    ~closer() { (void)f.Close(); }
  } close{*opened};
  if (const std::string_view type = typeOf(file); !type.empty()) {
    w.Header().Set("Content-Type", type);
  }
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  const std::int64_t mod =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  sealedBody body(*opened);
  http::ServeContent(w, r, mod, body);
}

void Proxy::VideoRoutes(http::Mux& m) {
  m.HandleFunc("GET /_desktop/video/{id}/{file...}",
               [this](http::ResponseWriter& w, http::Request& r) { serveVideoFile(w, r); });

  m.HandleFunc("GET /_desktop/videos", [this](http::ResponseWriter& w, http::Request& r) {
    requestSignIn under(*this, r);
    auto records = Store->Videos(r.ctx);
    if (!records) {
      storeProblem(w, records.error());
      return;
    }
    auto running = videos.snapshot();
    // The kept videos and the ones on their way are the sign-in held's:
    // anyone else sees none.
    if (!ownsKept(r.ctx)) {
      records->clear();
      running.clear();
    }
    std::int64_t used = 0;
    json::Json items = json::Json::array();
    for (const store::Video& v : *records) {
      used += v.Bytes;
      items.push_back(v);
    }
    std::int64_t free = -1;
    if (!VideoDir.empty()) {
      (void)::mkdir(VideoDir.c_str(), 0700);
      if (auto f = videos.freeSpace(VideoDir)) free = *f;
    }
    json::Json jobs = json::Json::object();
    for (const auto& [key, job] : running) jobs[key] = VideoJobJSON(job);
    json::Json out = json::Json::object();
    out["free"] = free;
    out["items"] = std::move(items);
    out["jobs"] = std::move(jobs);
    out["used"] = used;
    writeJSON(w, 200, out);
  });

  m.HandleFunc("GET /_desktop/videos/{id}/size", [this](http::ResponseWriter& w, http::Request& r) {
    const auto id = strictID(r.PathValue("id"));
    if (!id) {
      problem(w, 404, "No such video.");
      return;
    }
    if (!Online->Is()) {
      offlineProblem(w, "You're offline.");
      return;
    }
    auto p = planVideo(r.ctx, *id);
    if (!p) {
      if (p.error().Is(errYoureOffline)) {
        offlineProblem(w, "You're offline.");
      } else {
        problem(w, 409, p.error().Text());
      }
      return;
    }
    json::Json out = json::Json::object();
    out["bytes"] = p->Estimate();
    out["height"] = p->variant.Height;
    writeJSON(w, 200, out);
  });

  m.HandleFunc("POST /_desktop/videos/{id}", [this](http::ResponseWriter& w, http::Request& r) {
    const auto id = strictID(r.PathValue("id"));
    if (!id || *id <= 0 || VideoDir.empty()) {
      problem(w, 404, "No such video.");
      return;
    }
    // A kept video is a person's, and nobody is there to own it. The sign-in
    // checked here is the one the video is started for.
    requestSignIn under(*this, r);
    if (!forPerson(r.ctx)) return notSignedIn(w);
    if (!Online->Is()) {
      offlineProblem(w, "You're offline. Download when you're connected.");
      return;
    }
    // A sign-out (and another's sign-in) since the check: nothing started.
    if (!StartVideo(*id, r.ctx)) return notSignedIn(w);
    json::Json out = json::Json::object();
    out["id"] = *id;
    writeJSON(w, 202, out);
  });

  m.HandleFunc("DELETE /_desktop/videos/{id}", [this](http::ResponseWriter& w, http::Request& r) {
    const auto id = strictID(r.PathValue("id"));
    if (!id || VideoDir.empty()) {
      problem(w, 404, "No such video.");
      return;
    }
    // A kept video is the sign-in held's to remove, and nobody else's.
    requestSignIn under(*this, r);
    if (!forPerson(r.ctx)) return notSignedIn(w);
    if (auto removed = RemoveVideo(r.ctx, *id); !removed) {
      storeProblem(w, removed.error());
      return;
    }
    w.WriteHeader(204);
  });
}

}  // namespace velkora::proxy
