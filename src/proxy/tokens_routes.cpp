// The sign-in as the page sees it: the tokens taken out of the sign-in answers,
// the page's renewal and sign-out answered here, the wipe of what the person
// kept, and the ending of sign-ins on the platform now or once it answers.
#include <algorithm>
#include <cassert>
#include <mutex>
#include <string>

#include "auth/tokens.h"
#include "http/client.h"
#include "http/request.h"
#include "json/json.h"
#include "json/raw.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "proxy/answers.h"
#include "proxy/proxy.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {

const Error errNoAnswer("the server did not answer");

struct Proxy::revokeOutcome {
  bool ended = false;
  store::Revoke keep;
  std::optional<Error> err;
};

namespace {

using namespace std::chrono_literals;

constexpr auto kEndBound = 8s;
constexpr std::size_t kMaxSignOutAnswer = 1u << 20;

// One replay at a time in the process; never held together with the wipe lock.
std::mutex& replayLock() {
  static std::mutex mu;
  return mu;
}

// A member of an object that is a text, "" otherwise.
std::string textMember(std::string_view object, std::string_view key) {
  auto raw = json::raw::Member(object, key);
  if (!raw) return "";
  return json::raw::Unquote(*raw).value_or("");
}

void writeAccess(http::ResponseWriter& w, const std::string& access) {
  json::SortedJson doc = json::SortedJson::object();
  doc["access_token"] = access;
  doc["token_type"] = "bearer";
  writeJSON(w, 200, doc);
}

}  // namespace

std::mutex& Proxy::wipeLock() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string> Proxy::takeTokens(const Context& ctx, std::string_view path,
                                             std::string body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || body[first] != '{' || !json::raw::Valid(body)) return body;

  struct taken {
    std::string access;
    std::string refresh;
  };
  auto tokensOf = [](std::string_view object) {
    return taken{textMember(object, "access_token"), textMember(object, "refresh_token")};
  };
  const bool demo = path == "/api/v1/auth/demo";
  const taken outer = tokensOf(body);
  std::optional<std::string> innerObject;
  taken inner;
  if (auto member = json::raw::Member(body, "token"); member && member->starts_with("{")) {
    innerObject = std::string(*member);
    inner = tokensOf(*innerObject);
  }
  // Whether the answer makes a sign-in of its own, not only a new access
  // token for the one held.
  auto signsIn = [&](const taken& t) { return !t.access.empty() && (demo || !t.refresh.empty()); };

  // An access token alone belongs to the sign-in the request was sent under,
  // or to the one this answer makes; a request sent under nobody (a sign-in
  // path's) hands it to nobody.
  std::optional<std::uint64_t> owner;
  if (const sentUnder* under = ctx.Value<sentUnder>()) owner = under->signIn;
  // Keeps one object's tokens; true when its refresh token is to be taken out.
  auto take = [&](const taken& t) {
    if (t.access.empty()) return false;
    if (demo) {
      if (auto r = Tokens->SetDemo(t.access); !r) {
        log().Warn("keeping the demo session", {{"err", r.error()}});
      }
      return false;  // a demo's answer reaches the page as it came
    }
    if (t.refresh.empty()) {
      // One that has ended since keeps nothing.
      if (owner) (void)Tokens->SetAccessOf(*owner, t.access);
      return true;
    }
    if (auto r = Tokens->Set(t.access, t.refresh); !r) {
      log().Warn("keeping the sign-in", {{"err", r.error()}});
    }
    owner = Tokens->SignIn();
    return true;
  };
  bool tookOuter = false;
  bool tookInner = false;
  auto keep = [&] {
    tookOuter = take(outer);
    if (innerObject) tookInner = take(inner);
  };
  if (signsIn(outer) || (innerObject && signsIn(inner))) {
    if (!signInOver(ctx, keep)) {
      // The platform has made a sign-in that this computer does not hold:
      // it is ended there, so that nothing of it lives on unheld.
      const std::string at = Base ? Base() : std::string();
      if (!demo) {
        for (const taken* t : std::initializer_list<const taken*>{&outer, &inner}) {
          if (t->refresh.empty() || (t == &inner && inner.refresh == outer.refresh)) continue;
          KeepToEnd(at, auth::Held{.Access = t->access, .Refresh = t->refresh});
        }
      }
      return std::nullopt;
    }
  } else {
    keep();
  }

  std::vector<json::raw::Change> changes;
  if (tookOuter) changes.push_back({"refresh_token", std::nullopt});
  if (tookInner) {
    const std::vector<json::raw::Change> drop{{"refresh_token", std::nullopt}};
    auto rewritten = json::raw::Rewrite(*innerObject, drop);
    if (!rewritten) return body;
    changes.push_back({"token", std::move(*rewritten)});
  }
  if (changes.empty()) return body;
  auto rewritten = json::raw::Rewrite(body, changes);
  if (!rewritten) return body;
  return std::move(*rewritten);
}

void Proxy::refresh(http::ResponseWriter& w, http::Request& r) {
  if (!Tokens->SignedIn()) return notSignedIn(w);
  if (Tokens->Demo()) {
    writeAccess(w, Tokens->Access());
    return;
  }
  auth::Renewed renewed{.access = "", .err = auth::ErrOffline};
  if (Online->Is()) renewed = renew(r.ctx, Tokens->SignIn());
  if (!renewed.err) {
    writeAccess(w, renewed.access);
    return;
  }
  const Error& err = *renewed.err;
  if (!renewed.access.empty()) {
    // The new pair works for this run; only its keeping failed.
    log().Warn("renewing the sign-in", {{"err", err}});
    writeAccess(w, renewed.access);
    return;
  }
  // A request that went away during the renewal learnt nothing of the line.
  if (r.ctx.Done()) return;
  if (err.Is(auth::ErrSignedOut)) {
    problem(w, 401, "That sign-in has expired. Sign in again.");
    return;
  }
  if (err.Is(auth::ErrSignInChanged)) {
    problem(w, 401, "Signed out. Sign in again.");
    return;
  }
  if (!err.Is(auth::ErrOffline)) log().Warn("renewing the sign-in", {{"err", err}});
  Online->Set(false);
  writeAccess(w, Tokens->Access());
}

void Proxy::logout(http::ResponseWriter& w, http::Request& r) {
  logoutOf(w, r.ctx, Tokens->SignIn());
}

void Proxy::logoutOf(http::ResponseWriter& w, const Context& ctx, std::uint64_t signIn) {
  {
    auto [bounded, cancel] = ctx.WithTimeout(kEndBound);
    sendWaiting(bounded, signIn);
    cancel();
  }
  signOut(ctx, signIn);
  w.WriteHeader(204);
}

void Proxy::sendWaiting(const Context& ctx, std::uint64_t signIn) {
  // Only that sign-in's own writes go, under its own token: once it has ended
  // or been replaced they are not its to send any more.
  if (Outbox == nullptr || !Tokens->SignedInAs(signIn)) return;
  if (!Online->Is()) {
    // The line may have come back since the last probe tick; with writes
    // about to be forgotten that is worth a look of its own now.
    auto counts = Outbox->Counts(ctx);
    if (!counts || counts->Waiting == 0 || !Reachable(ctx)) return;
    Online->Set(true);
  }
  // Rows waiting out a retry delay go too: after the wipe there is no retry.
  (void)Outbox->FlushAll(ctx);
}

store::Revoke Proxy::heldSignIn() {
  return store::Revoke{.ID = 0,
                       .Base = Base ? Base() : std::string(),
                       .Refresh = Tokens->RefreshToken(),
                       .Access = Tokens->Access()};
}

std::optional<store::Revoke> Proxy::endHeld(const std::unique_lock<std::mutex>& turn) {
  // Kept before anything is forgotten or asked: a kill at any later step
  // leaves it kept, and a later start ends it.
  std::optional<store::Revoke> kept;
  if (store::Revoke held = heldSignIn(); !held.Refresh.empty() && !held.Base.empty()) {
    kept = keepToEnd(std::move(held));
  }
  const auth::Held cleared = wipe(turn);
  // A renewal that landed between the two swapped the pair: the new one is
  // the one that lives on the platform, and the one in hand from now on.
  if (kept && !cleared.Refresh.empty() && cleared.Refresh != kept->Refresh) {
    const std::string old = kept->Refresh;
    (void)takeInHand(cleared.Refresh);
    store::Revoke now = *kept;
    now.Refresh = cleared.Refresh;
    now.Access = cleared.Access;
    keepRenewed(*kept, now);
    letGo(old);
  }
  return kept;
}

store::Revoke Proxy::keepToEnd(store::Revoke rv) {
  rv.ID = 0;
  // In hand before its row exists, so that no replay asks for it meanwhile.
  (void)takeInHand(rv.Refresh);
  auto id = Store->AddRevoke(Context::Background(), rv);
  if (!id) {
    // Still ended now when the line allows, and kept where the store is not.
    keepUnkept(rv, id.error());
    return rv;
  }
  rv.ID = *id;
  return rv;
}

void Proxy::keepRenewed(store::Revoke& rv, store::Revoke now) {
  const Context bg = Context::Background();
  if (rv.ID != 0) {
    // Only while the row still holds the pair that was renewed: one that an
    // ending renewed meanwhile is not overwritten.
    auto wrote = Store->UpdateRevoke(bg, now, rv.Refresh);
    if (wrote && *wrote) {
      rv = std::move(now);
      return;
    }
    // The renewed pair lives on the platform: it is never dropped unended.
    now.ID = 0;
    if (auto id = Store->AddRevoke(bg, now); id) {
      now.ID = *id;
    } else {
      keepUnkept(now, id.error());
    }
    rv = std::move(now);
    return;
  }
  now.ID = 0;
  settleUnkept(rv.Refresh, now);
  rv = std::move(now);
}

void Proxy::KeepToEnd(const std::string& base, const auth::Held& pair) {
  if (base.empty() || pair.Refresh.empty()) return;
  endLater(keepToEnd(
      store::Revoke{.ID = 0, .Base = base, .Refresh = pair.Refresh, .Access = pair.Access}));
}

void Proxy::endLater(store::Revoke kept) {
  const std::string refresh = kept.Refresh;
  // A proxy that has stopped leaves it kept, for a later start.
  if (!background([this, kept](const Context& bg) { endKept(bg, kept); })) letGo(refresh);
}

void Proxy::signOut(const Context& ctx, std::uint64_t signIn) {
  std::optional<store::Revoke> kept;
  {
    std::unique_lock turn(wipeLock());
    // Ended already (its wipe has run) or replaced by a later sign-in, which
    // is not this sign-out's to end.
    if (Tokens->SignIn() != signIn) return;
    kept = endHeld(turn);
  }
  if (kept) endKept(ctx, *kept);
}

bool Proxy::signInOver(const Context& ctx, const std::function<void()>& keep) {
  // What the sign-in held until now still has waiting goes first, under its
  // own token, as at a sign-out. Outside the wipe lock: a refused renewal on
  // the way wipes.
  {
    auto [bounded, cancel] = ctx.WithTimeout(kEndBound);
    sendWaiting(bounded, Tokens->SignIn());
    cancel();
  }
  std::optional<store::Revoke> kept;
  bool taken = false;
  {
    // Held until the new sign-in is kept: no wipe runs between the two.
    std::unique_lock turn(wipeLock());
    if (!holdsNobodysThings()) kept = endHeld(turn);
    // A wipe that could not go through may have left the last person's
    // things in the store: one more try, and no sign-in is kept over them.
    if (Store->WipeOwed()) (void)Store->FinishWipe(Context::Background());
    taken = !Store->WipeOwed();
    if (taken) {
      keep();
    } else {
      log().Error("a sign-in was refused: what the last person kept cannot be forgotten yet");
    }
  }
  // The earlier sign-in is kept to be ended on the platform; it is ended now
  // when the line allows, or by a later replay.
  if (kept) endLater(*kept);
  return taken;
}

bool Proxy::holdsNobodysThings() {
  // Wiped since, and nobody signed in after: nothing of a person is kept
  // while nobody is signed in.
  if (wipedThrough_ && Tokens->SignIn() == *wipedThrough_) return true;
  // A sign-in held, live or not, is ended whatever it kept.
  if (Tokens->SignedIn() || !Tokens->RefreshToken().empty()) return false;
  // A sign-in that ended without a wipe (a refused renewal whose wipe is
  // still to come, or one cut short in an earlier run) may have left things.
  auto any = Store->HoldsAnything(Context::Background());
  return any && !*any;
}

auth::Held Proxy::wipe(const std::unique_lock<std::mutex>& turn) {
  assert(turn.owns_lock() && turn.mutex() == &wipeLock());
  (void)turn;
  // The wipe's own writes go into the store it leaves behind: its context
  // carries no kept generation of the request that started it, and does not
  // end with that request.
  const Context lasting = Context::Background();
  auth::Taken taken = Tokens->Take();
  if (taken.Left) {
    log().Error("taking the sign-in out of the keychain", {{"err", *taken.Left}});
    if (!taken.Pair.Refresh.empty()) markEndHeld(taken.Pair.Refresh);
  }
  if (memoryOnly_.load()) {
    // This run's keychain lives in memory: a sign-in that a durable one
    // still holds from an earlier run is ended too, at the next start that
    // reaches it.
    markEndHeld("");
  }
  // Taken as clean by a later sign-in only once the store's wipe went through.
  wipedThrough_.reset();
  const std::uint64_t nobody = Tokens->SignIn();
  // After the sign-in is gone, so that a call that still took its token is
  // one of those ended here; before the rows go, so that nothing it would
  // write is still on its way in.
  endCalls();
  dataReset = false;
  if (Outbox != nullptr) {
    if (auto counts = Outbox->Counts(lasting); counts && counts->Waiting > 0) {
      log().Warn("forgetting writes that never reached the server", {{"count", counts->Waiting}});
    }
  }
  // The sign-ins still to be ended stay, in their rows, through every step.
  if (auto r = Store->Wipe(lasting); !r) {
    log().Error("forgetting the person's things", {{"err", r.error()}});
  }
  if (Store->WipeOwed()) {
    // The store gives out nothing of the person meanwhile, and tries again.
    log().Error(
        "what the person kept stays closed until it can be forgotten; no sign-in is kept until "
        "then");
  } else {
    wipedThrough_ = nobody;
  }
  forgetVideos();
  jobs.forget();
  if (Wiped) Wiped();
  return std::move(taken.Pair);
}

void Proxy::wipeFor(std::uint64_t signIn) {
  std::unique_lock turn(wipeLock());
  // Ended and wiped already (by another waiter of the same renewal), or
  // replaced by a later sign-in whose things are not this one's to forget.
  if (Tokens->SignIn() != signIn) return;
  wipe(turn);
}

auth::Renewed Proxy::renew(const Context& ctx, std::uint64_t signIn) {
  auth::Renewed renewed = Tokens->Renew(ctx, signIn);
  if (!renewed.err) return renewed;
  if (renewed.err->Is(auth::ErrSignedOut)) {
    wipeFor(signIn);
    return renewed;
  }
  const std::optional<Error> gone = ctx.Err();
  if (!gone || !renewed.err->Is(*gone)) return renewed;
  // The caller went away while the renewal ran: its outcome still counts, so
  // a refused sign-in is wiped even when nobody is left to wait for it. One
  // task waits for a sign-in's renewal, however many callers leave it.
  {
    std::scoped_lock lock(awaitingMu_);
    if (!awaiting_.insert(signIn).second) return renewed;
  }
  background([this, signIn](const Context& bg) {
    auth::Renewed outcome = Tokens->AwaitRenewal(bg, signIn);
    {
      std::scoped_lock lock(awaitingMu_);
      awaiting_.erase(signIn);
    }
    if (outcome.err && outcome.err->Is(auth::ErrSignedOut)) wipeFor(signIn);
  });
  return renewed;
}

bool Proxy::takeInHand(const std::string& refresh) {
  std::scoped_lock lock(inHandMu_);
  return inHand_.insert(refresh).second;
}

void Proxy::letGo(const std::string& refresh) {
  std::scoped_lock lock(inHandMu_);
  inHand_.erase(refresh);
}

void Proxy::endKept(const Context& ctx, store::Revoke rv) {
  struct lettingGo {
    Proxy& p;
    const std::string refresh;
    ~lettingGo() { p.letGo(refresh); }
  } held{*this, rv.Refresh};
  // Its first keeping failed: one more try before anything else.
  if (rv.ID == 0) {
    if (auto id = Store->AddRevoke(Context::Background(), rv); id) {
      settleUnkept(rv.Refresh, std::nullopt);
      rv.ID = *id;
    }
  }
  if (!Online->Is()) return;  // it waits for a later replay
  const Context lasting = ctx.WithoutCancel();
  // The page that asked may go away meanwhile, but the app's close ends the
  // wait: the sign-in stays kept and is ended at a later start.
  auto [living, endLiving] = lasting.WithCancel(life_.Token());
  revokeOutcome out = endOne(living, rv);
  endLiving();
  if (!out.ended) {
    log().Info("the sign-in will be ended on the server when it can be reached",
               {{"err", out.err.value_or(errNoAnswer)}});
  }
}

Proxy::revokeOutcome Proxy::endOne(const Context& ctx, const store::Revoke& rv) {
  auto [bounded, cancel] = ctx.WithTimeout(kEndBound);
  revokeOutcome out = revoke(bounded, rv);
  cancel();
  // Its row keeps its id through a wipe, so the outcome reaches it whenever
  // the wipe ran; it acts on the row only while the row still holds the pair
  // that was ended here.
  const Context bg = ctx.WithoutCancel();
  if (out.ended) {
    if (rv.ID != 0) {
      (void)Store->DeleteRevoke(bg, rv.ID, rv.Refresh);
    } else {
      settleUnkept(rv.Refresh, std::nullopt);
    }
    return out;
  }
  if (out.keep.Refresh != rv.Refresh || out.keep.Access != rv.Access) {
    store::Revoke where = rv;
    keepRenewed(where, out.keep);
  }
  return out;
}

// ---- Sign-ins to end that the store could not keep

std::string Proxy::unkeptEntry() const {
  return Tokens->Account + ".to-end";
}

void Proxy::keepUnkept(const store::Revoke& rv, const Error& why) {
  std::scoped_lock lock(unkeptMu_);
  store::Revoke one = rv;
  one.ID = 0;
  std::erase_if(unkept_, [&](const store::Revoke& u) { return u.Refresh == one.Refresh; });
  unkept_.push_back(std::move(one));
  const bool lasting = Tokens->Keys != nullptr && Tokens->Keys->Durable() && saveUnkept();
  log().Error(
      "keeping the sign-in to end on the server",
      {{"err", why},
       {"kept", lasting ? "in the keychain until it is ended" : "in memory for this run only"}});
}

void Proxy::settleUnkept(const std::string& refresh, const std::optional<store::Revoke>& now) {
  std::scoped_lock lock(unkeptMu_);
  auto at = std::find_if(unkept_.begin(), unkept_.end(),
                         [&](const store::Revoke& u) { return u.Refresh == refresh; });
  if (at == unkept_.end()) {
    if (!now) return;
    unkept_.push_back(*now);
  } else if (now) {
    *at = *now;
  } else {
    unkept_.erase(at);
  }
  if (!saveUnkept() && now) {
    log().Warn("the renewed sign-in to end is kept in memory for this run only");
  }
}

std::vector<store::Revoke> Proxy::unkept() {
  std::scoped_lock lock(unkeptMu_);
  return unkept_;
}

bool Proxy::saveUnkept() {
  if (Tokens->Keys == nullptr) return false;
  if (unkept_.empty()) return bool(Tokens->Keys->Delete(unkeptEntry()));
  json::Json list = json::Json::array();
  for (const store::Revoke& u : unkept_) {
    json::Json one = json::Json::object();
    one["base"] = u.Base;
    one["refresh"] = u.Refresh;
    one["access"] = u.Access;
    list.push_back(std::move(one));
  }
  return bool(Tokens->Keys->Set(unkeptEntry(), json::Write(list)));
}

void Proxy::loadUnkept() {
  if (Tokens->Keys == nullptr) return;
  auto text = Tokens->Keys->Get(unkeptEntry());
  if (!text) return;
  auto list = json::Parse(*text);
  if (!list || !list->is_array()) return;
  std::scoped_lock lock(unkeptMu_);
  for (const json::Json& one : *list) {
    if (!one.is_object()) continue;
    store::Revoke rv;
    for (auto [name, field] : {std::pair{"base", &rv.Base}, std::pair{"refresh", &rv.Refresh},
                               std::pair{"access", &rv.Access}}) {
      if (const json::Json* v = json::Find(one, name); v && v->is_string()) {
        *field = v->get<std::string>();
      }
    }
    if (rv.Base.empty() || rv.Refresh.empty()) continue;
    if (std::none_of(unkept_.begin(), unkept_.end(),
                     [&](const store::Revoke& u) { return u.Refresh == rv.Refresh; })) {
      unkept_.push_back(std::move(rv));
    }
  }
}

Proxy::revokeOutcome Proxy::revoke(const Context& ctx, const store::Revoke& rv) {
  revokeOutcome out{.ended = false, .keep = rv, .err = std::nullopt};
  const std::string logoutURL = rv.Base + "/api/v1/auth/logout";
  const std::string refreshURL = rv.Base + "/api/v1/auth/refresh";

  auto ask = [&](const std::string& refresh) {
    json::Json body = json::Json::object();
    body["refresh_token"] = refresh;
    return body;
  };

  auto [status, err] = post(ctx, logoutURL, rv.Access, ask(rv.Refresh));
  if (err) {
    out.err = err;
    return out;
  }
  if (status >= 200 && status <= 299) {
    out.ended = true;
    return out;
  }
  if (status != 401) {
    if (status >= 400 && status <= 499 && status != 429) {
      out.ended = true;
    } else {
      out.err = errNoAnswer;
    }
    return out;
  }

  json::Json renewed;
  auto [rstatus, rerr] = post(ctx, refreshURL, "", ask(rv.Refresh), &renewed);
  if (rerr) {
    out.err = rerr;
    return out;
  }
  if (rstatus == 401) {
    out.ended = true;
    return out;
  }
  std::string access, refresh;
  if (rstatus == 200 && renewed.is_object()) {
    if (const json::Json* a = json::Find(renewed, "access_token"); a && a->is_string()) {
      access = a->get<std::string>();
    }
    if (const json::Json* f = json::Find(renewed, "refresh_token"); f && f->is_string()) {
      refresh = f->get<std::string>();
    }
  }
  if (access.empty() || refresh.empty()) {
    out.err = errNoAnswer;
    return out;
  }
  out.keep.Access = access;
  out.keep.Refresh = refresh;

  auto [lstatus, lerr] = post(ctx, logoutURL, access, ask(refresh));
  if (lerr) {
    out.err = lerr;
    return out;
  }
  if (lstatus >= 200 && lstatus <= 299) {
    out.ended = true;
    return out;
  }
  out.err = errNoAnswer;
  return out;
}

std::pair<int, std::optional<Error>> Proxy::post(const Context& ctx, const std::string& url,
                                                 const std::string& access, const json::Json& body,
                                                 json::Json* target) {
  http::OutgoingRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  if (!access.empty()) req.header.Set("Authorization", "Bearer " + access);
  req.body = json::Write(body);
  auto resp = Client->Do(ctx, std::move(req));
  if (!resp) return {0, resp.error()};
  const int status = resp->Status();
  auto read = resp->ReadAtMost(kMaxSignOutAnswer);
  resp->Close();
  if (target != nullptr && status == 200) {
    if (!read) return {0, errNoAnswer};
    auto doc = json::Parse(*read);
    if (!doc) return {0, errNoAnswer};
    *target = std::move(*doc);
  }
  return {status, std::nullopt};
}

void Proxy::RevokePending(const Context& ctx) {
  if (!Online->Is()) return;
  std::scoped_lock lock(replayLock());
  struct lettingGo {
    Proxy& p;
    const std::string refresh;
    ~lettingGo() { p.letGo(refresh); }
  };
  // The ones the store could not keep go into it now when it takes them,
  // and are ended from where they are when it does not.
  for (const store::Revoke& rv : unkept()) {
    if (!takeInHand(rv.Refresh)) continue;
    lettingGo held{*this, rv.Refresh};
    if (auto id = Store->AddRevoke(ctx.WithoutCancel(), rv); id) {
      settleUnkept(rv.Refresh, std::nullopt);
      continue;
    }
    revokeOutcome out = endOne(ctx, rv);
    if (!out.ended) {
      log().Info("ending a sign-in on the server: not yet",
                 {{"err", out.err.value_or(errNoAnswer)}});
      return;
    }
    log().Info("a sign-in from before was ended on the server");
  }
  auto kept = Store->Revokes(ctx);
  if (!kept || kept->empty()) return;
  for (const store::Revoke& rv : *kept) {
    // A sign-out that is ending this one right now has it in hand.
    if (!takeInHand(rv.Refresh)) continue;
    lettingGo held{*this, rv.Refresh};
    revokeOutcome out = endOne(ctx, rv);
    if (out.ended) {
      log().Info("a sign-in from before was ended on the server");
      continue;
    }
    if (out.keep.Refresh == rv.Refresh && out.keep.Access == rv.Access) {
      log().Info("ending a sign-in on the server: not yet",
                 {{"err", out.err.value_or(errNoAnswer)}});
    }
    return;
  }
}

}  // namespace velkora::proxy
