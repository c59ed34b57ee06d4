#include <array>
#include <string>

#include "auth/tokens.h"
#include "base/format.h"
#include "http/client.h"
#include "http/request.h"
#include "json/json.h"
#include "json/raw.h"
#include "logging/logger.h"
#include "proxy/answers.h"
#include "proxy/patterns.h"
#include "proxy/proxy.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The request headers of the web view that reach the platform.
constexpr std::array<std::string_view, 8> kRequestHeaders = {
    "Accept", "Content-Type", "If-None-Match", "If-Modified-Since",
    "Range",  "If-Range",     "X-Exam-Device", "Last-Event-ID"};

store::Bytes bytesOf(std::string_view s) {
  return store::Bytes(s.begin(), s.end());
}

// The "id" of a new session's answer, when it is a positive whole number.
std::optional<std::int64_t> sessionID(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Json* id = json::Find(*doc, "id");
  if (id == nullptr) return std::nullopt;
  auto n = json::ReadInt64(*id);
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

// Whether the road keeps or queues what this request writes: answers and
// their marks, a clock's pause, a school write.
bool keptForPerson(std::string_view method, std::string_view path, std::string_view body) {
  if (schoolWriteOf(method, path, body)) return true;
  return method == "POST" && (WholeID(answersPath, path) || Whole(clockPath, path));
}

}  // namespace

void Proxy::forward(http::ResponseWriter& w, http::Request& r) {
  // Without a school there is no platform to send to, and a failed send would
  // only take the line down for everybody.
  if (!Base || Base().empty()) {
    problem(w, 409, "Choose your school first.");
    return;
  }
  auto read = r.ReadBody(kMaxRequestBody);
  if (!read) {
    if (read.error().Is(http::ErrBodyTooLarge)) {
      problem(w, 413, "That is too large to send from the app.");
    } else {
      problem(w, 400, "The request could not be read.");
    }
    return;
  }
  std::string body = std::move(*read);
  // A sign-in's own request belongs to no sign-in yet: its answer makes one,
  // of the address the request goes to now.
  std::optional<requestSignIn> under;
  struct restore {
    http::Request& r;
    std::optional<Context> before;
    ~restore() {
      if (before) r.ctx = std::move(*before);
    }
  } sentHere{r, std::nullopt};
  if (!isSignInPath(r.path)) {
    under.emplace(*this, r);
    if (!under->live) {
      signedOut(w);
      return;
    }
  } else {
    sentHere.before = r.ctx;
    r.ctx = r.ctx.WithValue(sentTo{Base()});
  }
  if (r.method == "POST" && inSignInPaths(r.path)) body = asApp(r.path, std::move(body));
  body = withMessageKey(r.method, r.path, std::move(body));
  // The writes this road keeps or queues are a person's: with nobody signed
  // in they have nobody to belong to, and would reach the next learner.
  if (under && keptForPerson(r.method, r.path, body) && !forPerson(r.ctx)) return notSignedIn(w);

  if (auto write = schoolWriteOf(r.method, r.path, body)) {
    if (!Online->Is() || mustQueue(r.ctx, *write)) {
      queueSchoolWrite(w, r, *write, body);
      return;
    }
  }

  if (Online->Is()) {
    const Online::Time start = Online->Now();
    auto resp = do_(r.ctx, r, body);
    if (resp) {
      answer(w, r, body, *resp);
      resp->Close();
      return;
    }
    // A call that its sign-in's end cut short says nothing of the line.
    if (signInGone(r.ctx, &resp.error())) {
      signedOut(w);
      return;
    }
    // Whoever asked has gone: nothing to write, and nothing learnt of the line.
    if (r.ctx.Done()) return;
    Online->Failed(start);
  }
  offline(w, r, body);
}

std::string Proxy::asApp(std::string_view path, std::string body) {
  std::vector<json::raw::Change> changes{{"app", std::string("true")}};
  if (path != "/api/v1/auth/demo") changes.push_back({"device", json::Quote(Device)});
  // Anything but a JSON object (null included) goes as it came.
  auto rewritten = json::raw::Rewrite(body, changes);
  if (!rewritten) return body;
  return std::move(*rewritten);
}

Result<http::Response> Proxy::do_(const Context& ctx, const http::Request& r,
                                  const std::string& body) {
  // Every send goes with a token of the sign-in the request belongs to, or
  // not at all.
  const sentUnder* under = ctx.Value<sentUnder>();
  const std::uint64_t signIn = under != nullptr ? under->signIn : Tokens->SignIn();
  const std::optional<std::string> token = Tokens->AccessOf(signIn);
  if (!token) return Fail(errSignInEnded);
  const sentTo* to = ctx.Value<sentTo>();
  const std::string base = to != nullptr ? to->base : (Base ? Base() : std::string());
  if (!token->empty() && !isSignInPath(r.path)) {
    // A token goes only to the address its sign-in was made under: at any
    // other the request is not its sign-in's to send.
    const std::optional<std::string> own = Tokens->BaseOf(signIn);
    if (!own) return Fail(errSignInEnded);
    if (*own != base) {
      log().Warn("a request of a sign-in made at another address was not sent");
      return Fail(errSignInEnded);
    }
  }
  auto resp = sendOnce(ctx, r, body, *token, base);
  if (!resp || resp->Status() != 401 || token->empty() || isSignInPath(r.path)) return resp;
  resp->Close();

  auth::Renewed renewed = renew(ctx, signIn);
  if (!renewed.err) return sendOnce(ctx, r, body, renewed.access, base);
  const Error& err = *renewed.err;
  if (!renewed.access.empty()) {
    // The new pair is good for this run even though it could not be kept.
    log().Warn("keeping the sign-in", {{"err", err}});
    return sendOnce(ctx, r, body, renewed.access, base);
  }
  // A sign-in that ended (its refused renewal wiped) or changed meanwhile
  // gives no token to send with: the request fails as the 401 it met, and
  // never goes with another's.
  if (err.Is(auth::ErrSignedOut) || err.Is(auth::ErrSignInChanged)) return Fail(errSignInEnded);
  return Fail(err);
}

Result<http::Response> Proxy::sendOnce(const Context& ctx, const http::Request& r,
                                       const std::string& body, const std::string& token,
                                       const std::string& base) {
  http::OutgoingRequest out;
  out.method = r.method;
  out.url = base + r.raw_path;
  if (!r.raw_query.empty()) out.url += "?" + r.raw_query;
  for (std::string_view name : kRequestHeaders) {
    std::string value = r.header.Get(name);
    if (!value.empty()) out.header.Set(name, value);
  }
  if (!token.empty() && !isSignInPath(r.path)) out.header.Set("Authorization", "Bearer " + token);
  out.body = body;
  return clientFor(r.path).Do(ctx, std::move(out));
}

void Proxy::answer(http::ResponseWriter& w, http::Request& r, const std::string& body,
                   http::Response& resp) {
  const Context& ctx = r.ctx;
  // The answer of a sign-in that ended meanwhile is nobody's now: neither kept
  // nor shown to the page, which may be the next person's.
  if (signInGone(ctx, nullptr)) {
    signedOut(w);
    return;
  }
  if (std::string fresh = resp.Header().Get("X-New-Token"); !fresh.empty()) {
    takeNewToken(ctx, fresh);
  }
  const std::string type = resp.Header().Get("Content-Type");
  const int status = resp.Status();
  if (startsWith(type, "text/event-stream")) {
    copyHeaders(w, resp.Header());
    w.WriteHeader(status);
    streamMediaViaApp(w, resp);
    return;
  }
  if (resp.ContentLength() > static_cast<std::int64_t>(kMaxHeldAnswer)) {
    copyHeaders(w, resp.Header());
    w.WriteHeader(status);
    stream(w, resp);
    return;
  }
  auto read = resp.ReadAtMost(kMaxHeldAnswer + 1);
  if (!read) {
    if (signInGone(ctx, nullptr)) {
      signedOut(w);
      return;
    }
    // A body cut short because its request ended says nothing of the line.
    if (ctx.Done()) return;
    Online->Set(false);
    offline(w, r, body);
    return;
  }
  std::string got = std::move(*read);
  if (got.size() > kMaxHeldAnswer) {
    copyHeaders(w, resp.Header());
    w.WriteHeader(status);
    if (w.Write(got)) stream(w, resp);
    return;
  }

  if (startsWith(r.path, "/api/v1/auth/") && type.find("json") != std::string::npos) {
    auto taken = takeTokens(ctx, r.path, std::move(got));
    if (!taken) {
      problem(w, 503, taken.error().Text());
      return;
    }
    got = std::move(*taken);
  }
  const bool ok = status >= 200 && status <= 299;
  // What a request of nobody reads is nobody's: kept for any request to be
  // shown, and no person's things that a start or a sign-in must forget.
  const bool person = forPerson(ctx);
  if (r.method == "GET" && (status == 200 || status == 404) && cacheable(r.path, type)) {
    if (Whole(readingPath, r.path)) got = localPictures(ctx, std::move(got));
    store::Cached kept{.Status = status,
                       .ContentType = type,
                       .ETag = resp.Header().Get("ETag"),
                       .Body = bytesOf(got),
                       .At = 0,
                       .Nobodys = !person};
    (void)Store->PutCache(ctx, cacheKey(r), kept);
    if (status == 200) got = withWaiting(ctx, r, std::move(got));
  } else if (r.method == "POST" && ok) {
    // A new session is a person's: with nobody to belong to it is not kept.
    if (r.path == "/api/v1/quenlo/sessions") {
      if (auto id = sessionID(got); id && person) {
        store::Cached kept{
            .Status = 0, .ContentType = type, .ETag = "", .Body = bytesOf(got), .At = 0};
        (void)Store->PutCache(ctx, Sprintf("/api/v1/quenlo/sessions/%d", *id), kept);
      }
    } else if (auto session = WholeID(answersPath, r.path)) {
      keepServerMarks(ctx, *session, body, got);
    }
  }
  if (r.method == "GET" && ok) {
    got = withLocalVideos(ctx, r.path, std::move(got));
    if (ctx.Value<ownCall>() == nullptr) got = withMediaViaApp(std::move(got));
  }
  copyHeaders(w, resp.Header());
  w.Header().Set("Content-Length", std::to_string(got.size()));
  w.WriteHeader(status);
  (void)w.Write(got);
}

Result<outbox::Reply> Proxy::Send(const Context& ctx, std::string_view method,
                                  std::string_view path, std::string_view body) {
  auto req = http::NewRequest(method, path, std::string(body), ctx);
  if (!req) {
    // A request that cannot even be made will never go: the platform's own
    // word for that is a 400, which the outbox refuses instead of retrying.
    http::Recorder rec;
    problem(rec, 400, req.error().Text());
    return outbox::Reply{.Status = 400, .Body = rec.Body()};
  }
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Accept", "application/json");
  // The rows of a pass go only under the sign-in they were kept for, and the
  // wipe that ends it ends their send.
  auto under = signedRequest(ctx);
  auto signedOutReply = [] {
    http::Recorder rec;
    signedOut(rec);
    return outbox::Reply{.Status = 401, .Body = rec.Body()};
  };
  if (!under) return signedOutReply();
  struct ending {
    Context::Cancel end;
    ~ending() { end(); }
  } endAtReturn{under->end};
  // A sign-in whose renewal was refused holds no token any more: its rows
  // wait for its wipe, and never go under nobody's name.
  if (!forPerson(under->ctx)) return signedOutReply();
  auto resp = do_(under->ctx, *req, std::string(body));
  if (!resp && signInGone(under->ctx, &resp.error())) return signedOutReply();
  if (!resp) return Fail(resp.error());
  auto reply = resp->ReadAtMost(kMaxHeldAnswer);
  if (!reply && signInGone(under->ctx, nullptr)) return signedOutReply();
  if (!reply) return Fail(reply.error());
  Online->Set(true);
  return outbox::Reply{.Status = resp->Status(), .Body = std::move(*reply)};
}

}  // namespace velkora::proxy
