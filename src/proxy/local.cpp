// The /_desktop/ route table and the routes it answers itself: status, sync,
// the downloads list, starting and removing downloads, page errors, the
// start-up handshake, opening outside and restarting into an update.
#include "proxy/local.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "auth/tokens.h"
#include "base/format.h"
#include "http/mux.h"
#include "json/json.h"
#include "logging/logger.h"
#include "navigation/guard.h"
#include "outbox/outbox.h"
#include "proxy/answers.h"
#include "proxy/downloads.h"
#include "proxy/proxy.h"
#include "proxy/status.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {
namespace {

// The most of a local route's body that is read; the web client sends a few
// bytes. A longer body reads as no body.
constexpr size_t kBodyLimit = 1 << 20;
// Page errors are read no further than this.
constexpr size_t kLogLimit = 8192;

// A decimal 64-bit integer, the whole text.
std::optional<std::int64_t> decimal(std::string_view s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// The body as one JSON value, nullopt when it does not read as one.
std::optional<json::Json> jsonOf(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The text member `key` of an object; "" when it is absent or no text.
std::string textMember(const json::Json& object, std::string_view key) {
  const json::Json* v = json::Find(object, key);
  if (v == nullptr) return {};
  auto s = json::ReadString(*v);
  return s ? *s : std::string();
}

// What a route that reads what the last person kept says while a wipe is
// owed: the store keeps it closed, and the error's own text means nothing to
// the learner.
// A full disk wants room, a read-only one wants to be writable again, and
// one that refuses for a cause not told wants either.
constexpr std::string_view kClosedText =
    "What the last person kept here is closed until this computer's storage takes writes "
    "again. Free some space on the disk, then try again.";
constexpr std::string_view kClosedReadOnlyText =
    "What the last person kept here is closed until this computer's storage takes writes "
    "again. The disk is read-only: make it writable again, then try again.";
constexpr std::string_view kClosedEitherText =
    "What the last person kept here is closed until this computer's storage takes writes "
    "again. Free some space on the disk, or make it writable again, then try again.";

// The text for the store's refusal by what it tells of its cause.
std::string_view closedText(const Error& err) {
  const std::string text = err.Text();
  const auto says = [&](std::string_view what) { return text.find(what) != std::string::npos; };
  if (says("read-only") || says("readonly")) return kClosedReadOnlyText;
  if (says("disk is full")) return kClosedText;
  return kClosedEitherText;
}

}  // namespace

bool Proxy::ownsKept(const Context& ctx) {
  // While the keychain has not answered for the sign-in nobody counts as
  // signed in, so a request then owns nothing here either.
  return forPerson(ctx);
}

void storeProblem(http::ResponseWriter& w, const Error& err) {
  if (err.Is(store::errWipeOwed)) return problem(w, 503, closedText(err));
  problem(w, 500, err.Text());
}

// The routes of this file, with what they read: the proxy and the hooks.
class localRoutes {
 public:
  localRoutes(Proxy& p, std::shared_ptr<const Hooks> hooks) : p(p), hooks(std::move(hooks)) {}

  void status(http::ResponseWriter& w, http::Request& r);
  void sync(http::ResponseWriter& w, http::Request& r);
  void downloads(http::ResponseWriter& w, http::Request& r);
  void startDownload(http::ResponseWriter& w, http::Request& r);
  void removeDownload(http::ResponseWriter& w, http::Request& r);
  void log(http::ResponseWriter& w, http::Request& r);
  void ready(http::ResponseWriter& w, http::Request& r);
  void open(http::ResponseWriter& w, http::Request& r);
  void restart(http::ResponseWriter& w, http::Request& r);

 private:
  Proxy& p;
  std::shared_ptr<const Hooks> hooks;
};

void localRoutes::status(http::ResponseWriter& w, http::Request& r) {
  Status s;
  s.Variant = hooks->Variant;
  s.Version = hooks->Version;
  // The writes waiting are the sign-in held's: anyone else counts none. The
  // status bar asks every few seconds: a count that fails shows as none.
  Proxy::requestSignIn under(p, r);
  if (p.ownsKept(r.ctx)) {
    if (auto counts = p.Outbox->Counts(r.ctx)) {
      s.Waiting = counts->Waiting;
      s.Refused = counts->Refused;
    }
  }
  s.Online = p.Online->Is();
  s.SignedIn = p.Tokens->SignedIn();
  s.Durable = hooks->Durable();
  s.DataReset = p.dataReset.load();
  if (hooks->Update) s.Update = hooks->Update();
  if (hooks->SchoolFinder) s.School = p.schoolJSON(r.ctx);
  writeJSON(w, 200, json::Json(s));
}

void localRoutes::sync(http::ResponseWriter& w, http::Request& r) {
  if (!p.Online->Is()) p.Online->Set(p.Reachable(r.ctx));
  if (p.Online->Is()) p.Outbox->Kick();
  w.WriteHeader(204);
}

void localRoutes::downloads(http::ResponseWriter& w, http::Request& r) {
  Proxy::requestSignIn under(p, r);
  auto items = p.Store->Downloads(r.ctx);
  if (!items) return storeProblem(w, items.error());
  auto subjects = p.Store->SubjectCounts(r.ctx);
  if (!subjects) return storeProblem(w, subjects.error());
  std::map<std::string, Job> jobs = p.DownloadJobs();
  // What is kept, and what is on its way, is the sign-in held's: anyone else
  // sees the list as it is with nothing kept.
  if (!p.ownsKept(r.ctx)) {
    items->clear();
    subjects->clear();
    jobs.clear();
  }
  // A map: its keys go out sorted.
  json::Json out = json::Json::object();
  out["items"] = json::Json::array();
  for (const auto& d : *items) out["items"].push_back(json::Json(d));
  out["jobs"] = JobsJSON(jobs);
  out["subject_limit"] = store::kSubjectLimit;
  out["subjects"] = json::Json::array();
  for (const auto& c : *subjects) out["subjects"].push_back(json::Json(c));
  writeJSON(w, 200, out);
}

void localRoutes::startDownload(http::ResponseWriter& w, http::Request& r) {
  // The id and the kind are looked at before the line, so that a wrong
  // address says so even offline.
  auto id = decimal(r.PathValue("id"));
  if (!id || *id <= 0) return problem(w, 404, "No such download.");
  std::string kind = r.PathValue("kind");
  if (kind != "pack" && kind != "subject" && kind != "lesson" && kind != "theory") {
    return problem(w, 404, "No such download.");
  }
  // What a download keeps is a person's, and nobody is there to own it. The
  // sign-in checked here is the one the download is started for: a sign-out
  // and another's sign-in before the start leave it nobody to belong to.
  Proxy::requestSignIn under(p, r);
  if (!p.forPerson(r.ctx)) return p.notSignedIn(w);
  if (!p.Online->Is()) {
    return offlineProblem(w, "You're offline. Download when you're connected.");
  }

  // A count beyond an int is outside every kind's range either way.
  int count = 0;
  if (auto body = r.ReadBody(kBodyLimit)) {
    if (auto v = jsonOf(*body); v && v->is_object()) {
      if (const json::Json* c = json::Find(*v, "count")) {
        if (auto n = json::ReadInt64(*c)) {
          count = static_cast<int>(std::clamp<std::int64_t>(
              *n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        }
      }
    }
  }

  if (kind == "subject" || kind == "theory") {
    auto settled = downloadCount(kind, count);
    if (!settled) return problem(w, 422, settled.error().Text());
    std::string key = kind + ":" + std::to_string(*id);
    if (auto room = p.roomFor(r.ctx, *id, key, *settled); !room) {
      const auto* full = room.error().As<store::SubjectFullError>();
      if (full == nullptr) return storeProblem(w, room.error());
      // The web client reads the subject from this document, which is not a
      // problem document of the usual form.
      json::Json doc = json::Json::object();
      doc["status"] = 409;
      doc["title"] = "Conflict";
      doc["detail"] = room.error().Text();
      doc["subject_id"] = *id;
      w.Header().Set("Content-Type", "application/problem+json");
      w.WriteHeader(409);
      (void)w.Write(json::Write(doc) + "\n");
      return;
    }
  }

  std::string key = p.StartDownload(kind, *id, count, r.ctx);
  // A sign-out between the check above and the start: nothing started.
  if (key.empty()) return Proxy::notSignedIn(w);
  json::Json out = json::Json::object();
  out["key"] = std::move(key);
  writeJSON(w, 202, out);
}

void localRoutes::removeDownload(http::ResponseWriter& w, http::Request& r) {
  std::string key = r.PathValue("key");
  // What is kept is the sign-in held's to remove, and nobody else's.
  Proxy::requestSignIn under(p, r);
  if (!p.ownsKept(r.ctx)) return p.notSignedIn(w);
  if (key.starts_with("theory:")) {
    std::int64_t subject = decimal(std::string_view(key).substr(7)).value_or(0);
    if (auto forgot = p.Store->ForgetTheoryDownload(r.ctx, subject); !forgot) {
      return storeProblem(w, forgot.error());
    }
  }
  if (auto removed = p.Store->RemoveDownload(r.ctx, key); !removed) {
    return storeProblem(w, removed.error());
  }
  w.WriteHeader(204);
}

void localRoutes::log(http::ResponseWriter& w, http::Request& r) {
  std::string kind, message, where;
  if (auto body = http::ReadAtMost(r.Body(), kLogLimit)) {
    if (auto v = jsonOf(*body); v && v->is_object()) {
      kind = textMember(*v, "kind");
      message = textMember(*v, "message");
      where = textMember(*v, "where");
    }
  }
  // The page's texts reach the log only as quoted attribute values, so no
  // line feed or "level=" in them can make a record of its own.
  p.log().Error("page error", {{"kind", kind}, {"message", message}, {"where", where}});
  w.WriteHeader(204);
}

void localRoutes::ready(http::ResponseWriter& w, http::Request&) {
  if (hooks->Ready) hooks->Ready();
  w.WriteHeader(204);
}

void localRoutes::open(http::ResponseWriter& w, http::Request& r) {
  auto body = r.ReadBody(kBodyLimit);
  if (!body) return problem(w, 400, "No address.");
  auto v = jsonOf(*body);
  std::string url;
  if (!v || !(v->is_object() || v->is_null())) return problem(w, 400, "No address.");
  if (v->is_object()) {
    if (const json::Json* u = json::Find(*v, "url"); u != nullptr && !u->is_null()) {
      auto s = json::ReadString(*u);
      if (!s) return problem(w, 400, "No address.");
      url = *s;
    }
  }
  auto normal = navigation::Outside(url);
  if (!normal) return problem(w, 400, "Only web and mail addresses open outside the app.");
  if (hooks->OpenURL) hooks->OpenURL(*normal);
  w.WriteHeader(204);
}

void localRoutes::restart(http::ResponseWriter& w, http::Request&) {
  if (!hooks->Restart) return problem(w, 404, "No update.");
  if (auto done = hooks->Restart(); !done) return problem(w, 409, done.error().Text());
  w.WriteHeader(204);
}

Result<std::shared_ptr<http::Handler>> Proxy::LocalHandler(Hooks hooks) {
  if (!hooks.Durable) return Fail("local routes: the hooks have no Durable");
  auto routes = std::make_shared<localRoutes>(*this, std::make_shared<const Hooks>(hooks));
  auto mux = std::make_shared<http::Mux>();
  auto route = [&](std::string_view pattern,
                   void (localRoutes::*fn)(http::ResponseWriter&, http::Request&)) {
    mux->HandleFunc(pattern, [routes, fn](http::ResponseWriter& w, http::Request& r) {
      ((*routes).*fn)(w, r);
    });
  };
  route("GET /_desktop/status", &localRoutes::status);
  route("POST /_desktop/sync", &localRoutes::sync);
  route("GET /_desktop/downloads", &localRoutes::downloads);
  route("POST /_desktop/downloads/{kind}/{id}", &localRoutes::startDownload);
  route("DELETE /_desktop/downloads/{key}", &localRoutes::removeDownload);
  mux->HandleFunc("GET /_desktop/media/",
                  [this](http::ResponseWriter& w, http::Request& r) { serveMedia(w, r); });
  mux->HandleFunc("GET /_desktop/remote/",
                  [this](http::ResponseWriter& w, http::Request& r) { serveRemote(w, r); });
  refusedRoutes(*mux);
  TheoryRoutes(*mux);
  VideoRoutes(*mux);
  if (hooks.SchoolFinder) SchoolRoutes(*mux, *hooks.SchoolFinder);
  route("POST /_desktop/log", &localRoutes::log);
  route("POST /_desktop/ready", &localRoutes::ready);
  route("POST /_desktop/open", &localRoutes::open);
  route("POST /_desktop/update/restart", &localRoutes::restart);
  // A route that did not register would answer 404 as if it did not exist.
  if (auto err = mux->Err()) return Fail(Errorf("local routes: %w", *err));
  return std::static_pointer_cast<http::Handler>(mux);
}

}  // namespace velkora::proxy
