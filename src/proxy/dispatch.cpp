#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "http/request.h"
#include "http/status.h"
#include "json/json.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "proxy/answers.h"
#include "proxy/endings.h"
#include "proxy/proxy.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {

const Error errYoureOffline("You're offline.");

namespace {

using namespace std::chrono_literals;

// What the close gives to ending on the platform the sign-ins that nothing
// here keeps: with the tokens' own grace it stays within the close's bound.
constexpr auto kCloseEndBound = 400ms;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Where the single sign-on's sign-out lands: straight back to the sign-in page.
constexpr std::string_view kSignedOutPage =
    "<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=/login?signed_out=1\">"
    "<script>location.replace('/login?signed_out=1')</script>";

}  // namespace

Proxy::Proxy() {
  std::tie(life_, endLife_) = Context::Background().WithCancel();
}

Proxy::~Proxy() {
  Stop();
}

void Proxy::Stop() {
  endLife_();
  // No request may be on its way when the tasks are joined: a request can
  // start one.
  gate_.Close();
  std::vector<task> tasks;
  {
    std::scoped_lock lock(tasksMu_);
    tasksClosed_ = true;
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
  jobs.close();
  videos.close();
  // Once, at the close: the sign-ins to end that the store could not keep go
  // into it now when it takes them, so that the next start ends them; one
  // that nothing here keeps for good (the store and the keychain refuse) is
  // ended on the platform now, within a bound of the close's own.
  if (!closeTried_.exchange(true) && Store != nullptr && Tokens != nullptr) {
    keepHeldAtClose();
    auto [bounded, cancel] = Context::Background().WithTimeout(kCloseEndBound);
    // A run whose keychain lives in memory keeps nothing for the next start:
    // endForTheRunAtClose ends its sign-ins to end instead.
    for (const store::Revoke& rv : endingsInMemory() ? std::vector<store::Revoke>{} : unkept()) {
      // Its slot is left for the next start: the keychain may not answer.
      if (Store->AddRevoke(Context::Background(), rv)) {
        settleUnkept(rv.Refresh, std::nullopt, false);
      } else if (!keptForGood(rv.Refresh) && Online->Is() && !bounded.Done() &&
                 takeInHand(rv.Refresh)) {
        const revokeOutcome out = endOne(bounded, rv);
        if (out.ended) {
          log().Info(
              "a sign-in to end that nothing here could keep was ended on the server at "
              "the close");
        } else {
          log().Error(
              "a sign-in to end that nothing here could keep is not ended on the server; it "
              "stays signed in there",
              {{"err", out.err.value_or(errNoAnswer)}});
        }
        letGo(rv.Refresh);
      }
    }
    endForTheRunAtClose(bounded);
    cancel();
  }
}

void Proxy::EndLife() {
  endLife_();
}

logging::Logger& Proxy::log() {
  if (Log) return *Log;
  static const std::shared_ptr<logging::Logger> none = logging::Discard();
  return *none;
}

void Proxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto pass = gate_.Enter();
  if (!pass) {
    problem(w, 503, "The app is closing.");
    return;
  }
  // The request ends when its asker gives up or when the proxy stops,
  // whichever comes first.
  Context asked = r.ctx;
  auto [ctx, cancel] = asked.WithCancel(life_.Token());
  r.ctx = ctx;
  // The keychain calls made on the request's behalf end by its deadline.
  keychain::Within within(ctx.Deadline());
  // A data key that answers late is read by the first request that needs it:
  // the endings it kept from reading go before anything is served with it.
  // The app's own pages need no key.
  const bool ownPage = !startsWith(r.path, "/api/") && !startsWith(r.path, "/_desktop/");
  if (!ownPage && !settleLateKeyFirst(ctx)) {
    problem(w, 503, kKeyLateText);
  } else {
    serve(w, r);
  }
  r.ctx = std::move(asked);
  cancel();
}

void Proxy::serve(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.path;
  if (!fromTheApp(r)) {
    log().Warn("refused a change from another origin", {{"method", r.method},
                                                        {"path", path},
                                                        {"origin", r.header.Get("Origin")},
                                                        {"type", r.header.Get("Content-Type")},
                                                        {"host", r.host}});
    problem(w, 403, "Only the app's own pages may do that.");
    return;
  }
  if (startsWith(path, "/_desktop/")) {
    if (Local) {
      Local->ServeHTTP(w, r);
    } else {
      http::NotFound(w);
    }
    return;
  }
  if (r.method == "POST" && path == "/api/v1/auth/refresh") return refresh(w, r);
  if (r.method == "POST" && path == "/api/v1/auth/logout") return logout(w, r);
  if (path == "/api/v1/auth/sso/logout") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(kSignedOutPage);
    return;
  }
  // The theory and position roads keep what their answers bring: they go
  // under the sign-in held now from their start (forward does the same).
  if (startsWith(path, "/api/v1/quenlo/theory/") || startsWith(path, "/api/v1/videos/")) {
    requestSignIn under(*this, r);
    if (!under.live) return signedOut(w);
    if (startsWith(path, "/api/v1/quenlo/theory/") && theory(w, r)) return;
    if (startsWith(path, "/api/v1/videos/") && Base && !Base().empty() && videoPosition(w, r)) {
      return;
    }
  }
  const bool api = startsWith(path, "/api/");
  if (api && (!Base || Base().empty())) {
    problem(w, 409, "Choose your school first.");
    return;
  }
  if (api) return forward(w, r);
  if (App) {
    App->ServeHTTP(w, r);
  } else {
    http::NotFound(w);
  }
}

Result<std::string> Proxy::call(const Context& ctx, std::string_view method,
                                std::string_view target, const json::Json* body) {
  std::string text;
  if (body != nullptr) text = json::Write(*body);
  auto req = http::NewRequest(method, target, std::move(text), ctx.WithValue(ownCall{}));
  if (!req) return Fail(req.error());
  req->header.Set("Accept", "application/json");
  if (body != nullptr) req->header.Set("Content-Type", "application/json");

  http::Recorder rec;
  forward(rec, *req);

  if (!rec.ResultHeader().Get(kOfflineHeader).empty()) return Fail(errYoureOffline);
  // The road writes nothing for a request whose context ended; that is the
  // context's end, not an empty answer.
  if (!rec.WroteHeader() && rec.Body().empty()) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  const int status = rec.Code();
  if (status >= 200 && status <= 299) return rec.Body();
  std::string detail;
  if (auto doc = json::Parse(rec.Body()); doc && doc->is_object()) {
    if (const json::Json* d = json::Find(*doc, "detail"); d != nullptr && d->is_string()) {
      detail = d->get<std::string>();
    }
  }
  if (detail.empty()) detail = std::string(http::StatusText(status));
  return Fail(Error(detail));
}

}  // namespace velkora::proxy
