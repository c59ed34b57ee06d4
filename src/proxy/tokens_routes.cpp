// The sign-in as the page sees it: the tokens taken out of the sign-in answers,
// the page's renewal and sign-out answered here, the wipe of what the person
// kept, and the ending of sign-ins on the platform now or once it answers.
#include <algorithm>
#include <cassert>
#include <charconv>
#include <mutex>
#include <set>
#include <string>

#include "auth/tokens.h"
#include "http/client.h"
#include "http/request.h"
#include "json/json.h"
#include "json/raw.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "proxy/answers.h"
#include "proxy/endings.h"
#include "proxy/proxy.h"
#include "proxy/school.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {

const Error errNoAnswer("the server did not answer");

namespace {

using namespace std::chrono_literals;

constexpr auto kEndBound = 8s;
constexpr std::size_t kMaxSignOutAnswer = 1u << 20;
// The keychain entries of sign-ins to end that the store could not keep, one
// each: enough for every sign-in of a stretch of refusing stores.
constexpr int kSlots = 8;

const Error errKeptForTheRun(
    "the keychain lives in memory in this run: the sign-in to end is kept in memory with it");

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

Result<std::string> Proxy::takeTokens(const Context& ctx, std::string_view path, std::string body) {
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
  // A sign-in is of the address its request went to.
  const sentTo* to = ctx.Value<sentTo>();
  const std::string at = to != nullptr ? to->base : (Base ? Base() : std::string());
  // The refusal's text when the tokens did not take the sign-in.
  std::optional<std::string_view> refused;
  auto kept = [&](const Result<void>& r, std::string_view what) {
    if (r) return true;
    if (r.error().Is(auth::ErrNotKept)) {
      refused = r.error().Is(auth::ErrNotKnown) ? kKeychainSilentText : kSignInUnkeptText;
      log().Warn("a sign-in was refused: it could not be kept on this computer",
                 {{"err", r.error()}});
      return false;
    }
    log().Warn(what, {{"err", r.error()}});
    return true;
  };
  // Keeps one object's tokens; true when its refresh token is to be taken out.
  auto take = [&](const taken& t) {
    if (t.access.empty() || refused) return false;
    if (demo) {
      (void)kept(Tokens->SetDemo(t.access, at), "keeping the demo session");
      return false;  // a demo's answer reaches the page as it came
    }
    if (t.refresh.empty()) {
      // One that has ended since keeps nothing.
      if (owner) (void)Tokens->SetAccessOf(*owner, t.access);
      return true;
    }
    if (kept(Tokens->Set(t.access, t.refresh, at), "keeping the sign-in")) {
      owner = Tokens->SignIn();
    }
    return true;
  };
  bool tookOuter = false;
  bool tookInner = false;
  auto keep = [&]() -> std::optional<std::string_view> {
    tookOuter = take(outer);
    if (innerObject) tookInner = take(inner);
    return refused;
  };
  // A sign-in made at an address that is no longer the one in force (the
  // school changed while its request was on its way) is not taken: held, it
  // would be asked for at the new one. It is ended where it was made.
  const bool elsewhere = to != nullptr && to->base != (Base ? Base() : std::string());
  if (signsIn(outer) || (innerObject && signsIn(inner))) {
    std::optional<std::string_view> no;
    if (elsewhere) {
      no = kSignInOfAnotherSchoolText;
      log().Warn("a sign-in was refused: the school changed while it was made");
    } else {
      no = signInOver(ctx, keep);
    }
    if (no) {
      // The platform has made a sign-in that this computer does not hold:
      // it is ended there, so that nothing of it lives on unheld.
      if (!demo) {
        for (const taken* t : std::initializer_list<const taken*>{&outer, &inner}) {
          if (t->refresh.empty() || (t == &inner && inner.refresh == outer.refresh)) continue;
          KeepToEnd(at, auth::Held{.Access = t->access, .Refresh = t->refresh});
        }
      }
      return Fail(Error(std::string(*no)));
    }
  } else {
    (void)keep();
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
  const ending out = signOut(ctx, signIn);
  if (out.silent) {
    problem(w, 503, kSignOutKeychainSilentText);
    return;
  }
  if (!out.recorded) {
    // Nothing here could take the ending: the next start would bring the
    // sign-in back, which the learner is told instead of a sign-out.
    problem(w, 503, kSignOutUnrecordedText);
    return;
  }
  // Signed out here either way, so the page is told so with a 200; what is
  // not done yet is the detail it shows.
  if (out.closed || out.forTheRun) {
    std::string detail;
    if (out.forTheRun) detail = kSignOutForTheRunText;
    if (out.closed) detail += (detail.empty() ? "" : " ") + std::string(kSignedOutClosedText);
    json::SortedJson doc = json::SortedJson::object();
    doc["detail"] = detail;
    writeJSON(w, 200, doc);
    return;
  }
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
  // Ended where it was made, whatever address is in force by now.
  return store::Revoke{.ID = 0,
                       .Base = Tokens->BaseOf(Tokens->SignIn()).value_or(std::string()),
                       .Refresh = Tokens->RefreshToken(),
                       .Access = Tokens->Access()};
}

Proxy::ending Proxy::endHeld(const std::unique_lock<std::mutex>& turn) {
  ending out;
  // What the keychain has not answered for is nobody's to end: an ending on
  // the strength of a failed read would lose the learner's waiting writes.
  if (!Tokens->Known()) {
    out.silent = true;
    return out;
  }
  // Its file goes first: removing it needs no room, and from then on a later
  // start knows that this sign-in ended, whichever step a kill or a fault
  // cuts short after it.
  (void)Tokens->Unmark(Tokens->SignIn());
  // Kept before anything is forgotten or asked: a kill at any later step
  // leaves it kept, and a later start ends it.
  bool forGood = true;
  if (store::Revoke held = heldSignIn(); !held.Refresh.empty() && !held.Base.empty()) {
    if (std::optional<store::Revoke> already = keptAs(held.Refresh)) {
      // Kept to be ended already (an ending cut short): that one is ended.
      (void)takeInHand(already->Refresh);
      out.kept = std::move(*already);
    } else {
      out.kept = keepToEnd(std::move(held));
    }
    forGood = out.kept->ID != 0 || keptForGood(out.kept->Refresh);
  }
  // Kept only in memory, its entry stays in the keychain as its record, its
  // file gone: a later start finds it ended and ends it.
  const auth::Taken taken = wipe(turn, forGood);
  out.recorded = !taken.Left || (out.kept && forGood);
  out.closed = Store->WipeOwed();
  const auth::Held& cleared = taken.Pair;
  // A renewal that landed between the two swapped the pair: the new one is
  // the one that lives on the platform, and the one in hand from now on.
  if (out.kept && !cleared.Refresh.empty() && cleared.Refresh != out.kept->Refresh) {
    const std::string old = out.kept->Refresh;
    (void)takeInHand(cleared.Refresh);
    store::Revoke now = *out.kept;
    now.Refresh = cleared.Refresh;
    now.Access = cleared.Access;
    keepRenewed(*out.kept, now);
    letGo(old);
  }
  return out;
}

store::Revoke Proxy::keepToEnd(store::Revoke rv) {
  rv.ID = 0;
  // In hand before its row exists, so that no replay asks for it meanwhile.
  (void)takeInHand(rv.Refresh);
  auto id = storeUnkept(Context::Background(), rv);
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

void Proxy::KeepAtClose(const std::string& base, const auth::Held& pair) {
  if (base.empty() || pair.Refresh.empty()) return;
  std::scoped_lock lock(unkeptMu_);
  // The sign-in held lives on with it: not an ending.
  if (!pair.ID.empty()) {
    heldAtClose_ = heldPair{.base = base,
                            .access = pair.Access,
                            .refresh = pair.Refresh,
                            .id = pair.ID,
                            .over = pair.Over};
    return;
  }
  if (std::any_of(unkept_.begin(), unkept_.end(),
                  [&](const unkeptOne& u) { return u.rv.Refresh == pair.Refresh; })) {
    return;
  }
  unkept_.push_back(unkeptOne{
      .rv = store::Revoke{.ID = 0, .Base = base, .Refresh = pair.Refresh, .Access = pair.Access},
      .slot = -1});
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

Proxy::ending Proxy::signOut(const Context& ctx, std::uint64_t signIn) {
  ending out;
  {
    std::unique_lock turn(wipeLock());
    // Ended already (its wipe has run) or replaced by a later sign-in, which
    // is not this sign-out's to end.
    if (Tokens->SignIn() != signIn) return out;
    out = endHeld(turn);
  }
  // A run whose keychain lives in memory keeps the ending only until the
  // close: it is not a completed sign-out until the platform has ended it.
  if (out.kept && !endKept(ctx, *out.kept)) out.forTheRun = endsForTheRun();
  // A pair kept for it at an earlier close goes with it.
  settleHeld(ctx);
  return out;
}

std::optional<std::string_view> Proxy::signInOver(
    const Context& ctx, const std::function<std::optional<std::string_view>()>& keep) {
  // What an earlier step left owed goes first: an entry whose sign-in was
  // ended here is kept to be ended before a new sign-in takes its place.
  Settle(ctx, true);
  // What the sign-in held until now still has waiting goes first, under its
  // own token, as at a sign-out. Outside the wipe lock: a refused renewal on
  // the way wipes.
  {
    auto [bounded, cancel] = ctx.WithTimeout(kEndBound);
    sendWaiting(bounded, Tokens->SignIn());
    cancel();
  }
  std::optional<store::Revoke> kept;
  std::optional<std::string_view> refused;
  {
    // Held until the new sign-in is kept: no wipe runs between the two.
    std::unique_lock turn(wipeLock());
    if (!Tokens->Known()) {
      // The entry it would replace was never read: it is neither ended nor
      // overwritten, and the learner's waiting writes stay.
      refused = kKeychainSilentText;
    } else {
      if (!holdsNobodysThings()) kept = endHeld(turn).kept;
      // A wipe that could not go through may have left the last person's
      // things in the store: one more try, and no sign-in is kept over them.
      if (Store->WipeOwed()) (void)Store->FinishWipe(Context::Background());
      if (Store->WipeOwed()) {
        refused = kStorageRefusesText;
        log().Error("a sign-in was refused: what the last person kept cannot be forgotten yet");
      } else {
        refused = keep();
      }
    }
  }
  // The earlier sign-in is kept to be ended on the platform; it is ended now
  // when the line allows, or by a later replay.
  if (kept) endLater(*kept);
  settleHeld(ctx);
  return refused;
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

auth::Taken Proxy::wipe(const std::unique_lock<std::mutex>& turn, bool entryToo) {
  assert(turn.owns_lock() && turn.mutex() == &wipeLock());
  (void)turn;
  // The wipe's own writes go into the store it leaves behind: its context
  // carries no kept generation of the request that started it, and does not
  // end with that request.
  const Context lasting = Context::Background();
  auth::Taken taken = Tokens->Take(entryToo);
  if (taken.Left && taken.Known) {
    // Owed: tried again at every settling and at the close. An entry left
    // on purpose was never asked to go: only its file failed.
    log().Error(taken.Left->Is(auth::ErrFileLeft) ? "removing the sign-in's file"
                                                  : "taking the sign-in out of the keychain",
                {{"err", *taken.Left}});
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
    if (Store->WipeOwed()) {
      log().Error("forgetting the person's things", {{"err", r.error()}});
    } else {
      // The rows are gone; only what follows them (the renewed key's keeping,
      // the compaction) is left, and the store tries it again itself.
      log().Warn("the person's things are forgotten; finishing the wipe is left for later",
                 {{"err", r.error()}});
    }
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
  return taken;
}

void Proxy::wipeFor(std::uint64_t signIn) {
  std::unique_lock turn(wipeLock());
  // Only a sign-in the keychain answered for is wiped.
  if (!Tokens->Known()) return;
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

bool Proxy::endedThere(const std::string& refresh) {
  std::scoped_lock lock(inHandMu_);
  return endedThere_.contains(refresh);
}

bool Proxy::endKept(const Context& ctx, store::Revoke rv) {
  lettingGo held{*this, rv.Refresh};
  // Its first keeping failed: one more try before anything else.
  if (rv.ID == 0) {
    if (auto id = storeUnkept(Context::Background(), rv)) rv.ID = *id;
  }
  if (!Online->Is()) return false;  // it waits for a later replay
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
  return out.ended;
}

bool Proxy::endsForTheRun() {
  if (!endingsInMemory()) return false;
  if (!unkept().empty()) return true;
  auto rows = Store->Revokes(Context::Background());
  return rows && !rows->empty();
}

void Proxy::endForTheRunAtClose(const Context& bounded) {
  if (!endingsInMemory()) return;
  std::vector<store::Revoke> all;
  // The sign-in held first: it is live on the platform, and nothing of this
  // run tells a later start of it. A demo has nothing to end.
  if (Tokens->Known()) {
    if (store::Revoke held = heldSignIn(); !held.Refresh.empty() && !held.Base.empty()) {
      all.push_back(std::move(held));
    }
  }
  if (auto rows = Store->Revokes(Context::Background())) {
    for (store::Revoke& rv : *rows) all.push_back(std::move(rv));
  }
  for (const store::Revoke& rv : unkept()) all.push_back(rv);
  std::set<std::string> seen;
  for (const store::Revoke& rv : all) {
    if (!seen.insert(rv.Refresh).second) continue;
    if (!Online->Is() || bounded.Done()) {
      log().Warn(
          "a sign-in of this run, whose keychain lived in memory, is not ended on the server: the "
          "server cannot be reached at the close");
      return;
    }
    // A replay or a sign-out ending it now has it in hand.
    if (!takeInHand(rv.Refresh)) continue;
    lettingGo inHand{*this, rv.Refresh};
    const revokeOutcome out = revoke(bounded, rv);
    if (out.ended) {
      log().Info(
          "a sign-in of this run, whose keychain lived in memory, was ended on the server "
          "at the close");
    } else {
      log().Warn(
          "a sign-in of this run, whose keychain lived in memory, is not ended on the server",
          {{"err", out.err.value_or(errNoAnswer)}});
    }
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
    {
      std::scoped_lock lock(inHandMu_);
      endedThere_.insert(rv.Refresh);
    }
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

namespace {

// The list entry of an earlier version, read once and then deleted.
std::string legacyEntry(const std::string& account) {
  return account + ".to-end";
}

std::optional<store::Revoke> revokeOf(const json::Json& one) {
  if (!one.is_object()) return std::nullopt;
  store::Revoke rv;
  for (auto [name, field] : {std::pair{"base", &rv.Base}, std::pair{"refresh", &rv.Refresh},
                             std::pair{"access", &rv.Access}}) {
    if (const json::Json* v = json::Find(one, name); v && v->is_string()) {
      *field = v->get<std::string>();
    }
  }
  if (rv.Base.empty() || rv.Refresh.empty()) return std::nullopt;
  return rv;
}

}  // namespace

std::string Proxy::slotEntry(int slot) const {
  return Tokens->Account + ".to-end." + std::to_string(slot);
}

std::string Proxy::slotsEntry() const {
  return Tokens->Account + ".to-end.slots";
}

namespace {

// What a slot holds: one sign-in to end.
std::string slotText(const store::Revoke& rv) {
  json::Json doc = json::Json::object();
  doc["base"] = rv.Base;
  doc["refresh"] = rv.Refresh;
  doc["access"] = rv.Access;
  return json::Write(doc);
}

}  // namespace

bool Proxy::toSlot(const std::string& refresh,
                   std::optional<std::chrono::steady_clock::time_point> until) {
  const auto& keys = Tokens->Keys;
  if (keys == nullptr || !keys->Durable()) return false;
  // Found by its refresh token until a slot is reserved for it, by that slot
  // from then on: a renewal meanwhile changes the token, never the slot.
  int slot = -1;
  std::vector<bool> passed(kSlots, false);  // slots read in this call that are not free
  bool inUseAsked = false;                  // the entry of the slots in use was read in this call
  // Bounded: each round reads one slot, reads or raises the count of the
  // slots in use, or writes the one reserved.
  for (int round = 0; round < 2 * kSlots + 4; ++round) {
    int at = -1;
    bool read = false;
    bool readInUse = false;
    bool raise = false;
    std::string text;
    {
      std::scoped_lock lock(unkeptMu_);
      slotRead_.resize(kSlots, false);
      slotTaken_.resize(kSlots, false);
      slotBusy_.resize(kSlots, false);
      auto it = std::find_if(unkept_.begin(), unkept_.end(), [&](const unkeptOne& u) {
        return slot >= 0 ? u.slot == slot : u.rv.Refresh == refresh;
      });
      // Ended, or kept by the store, meanwhile: its slot is owed a deletion.
      if (it == unkept_.end()) return false;
      if (it->written) return true;
      if (it->slot >= 0) {
        // A call to its slot is on its way: the caller that made it writes
        // this pair too once the keychain has answered.
        if (slotBusy_[it->slot]) return false;
        at = slot = it->slot;
      } else {
        for (int i = 0; i < kSlots && at < 0; ++i) {
          if (slotBusy_[i] || slotTaken_[i] || passed[i]) continue;
          if (std::find(slotsOwed_.begin(), slotsOwed_.end(), i) != slotsOwed_.end()) continue;
          at = i;
        }
        if (at < 0) return false;
        // A slot the keychain has not answered for may hold one already:
        // only one it says is empty is taken. Once taken it stays this
        // one's whatever its write comes to: a write that did not answer
        // may still go through, and no other sign-in's may land after it.
        read = !slotRead_[at];
        if (!read) {
          it->slot = slot = at;
          slotTaken_[at] = true;
        }
      }
      // A slot is written only where a later start reads it: the count of
      // the slots in use covers it first.
      if (!read && !it->covered &&
          (inUseKnown_ == inUseKnown::No || (inUseKnown_ == inUseKnown::Counted && at >= inUse_))) {
        if (inUseBusy_) return false;
        if (inUseKnown_ == inUseKnown::No) {
          if (inUseAsked) return false;  // not known: the next settling asks again
          readInUse = inUseAsked = true;
        } else {
          raise = inUseBusy_ = true;
        }
      }
      if (!read) text = slotText(it->rv);
      if (!readInUse && !raise) {
        slotBusy_[at] = true;
        if (!read) it->covered = true;
      }
    }
    if (readInUse) {
      readSlotsInUse(until);
      continue;
    }
    if (raise) {
      auto counted = keys->Set(slotsEntry(), std::to_string(at + 1), until);
      std::scoped_lock lock(unkeptMu_);
      inUseBusy_ = false;
      // Refused, or no answer in time: the slot stays reserved for it, and
      // the next settling raises the count again.
      if (!counted) return false;
      if (inUse_ <= at) {
        inUse_ = at + 1;
        inUseWritten_ = true;
      }
      continue;
    }
    if (read) {
      auto there = keys->Get(slotEntry(at), until);
      std::scoped_lock lock(unkeptMu_);
      slotBusy_[at] = false;
      // One that holds something is loadUnkept's to read; one that did not
      // answer is not known, and never taken as free.
      if (!there && there.error().Is(keychain::ErrNotFound)) {
        slotRead_[at] = true;
      } else {
        passed[at] = true;
      }
      continue;
    }
    auto wrote = keys->Set(slotEntry(at), text, until);
    std::scoped_lock lock(unkeptMu_);
    slotBusy_[at] = false;
    auto it = std::find_if(unkept_.begin(), unkept_.end(),
                           [&](const unkeptOne& u) { return u.slot == at; });
    if (it == unkept_.end()) return false;
    // Refused, or no answer in time: the slot stays reserved for it, and the
    // next settling writes it again.
    if (!wrote) return false;
    if (slotText(it->rv) == text) {
      it->written = true;
      return true;
    }
    // Renewed while the write was on its way: the new pair goes too.
  }
  return false;
}

void Proxy::deleteOwedSlots(std::optional<std::chrono::steady_clock::time_point> until) {
  const auto& keys = Tokens->Keys;
  if (keys == nullptr || !keys->Durable()) return;
  std::vector<int> tried;
  for (;;) {
    int slot = -1;
    {
      std::scoped_lock lock(unkeptMu_);
      slotRead_.resize(kSlots, false);
      slotBusy_.resize(kSlots, false);
      for (int s : slotsOwed_) {
        if (slotBusy_[s] || std::find(tried.begin(), tried.end(), s) != tried.end()) continue;
        slot = s;
        break;
      }
      if (slot < 0) return;
      slotBusy_[slot] = true;
    }
    tried.push_back(slot);
    auto gone = keys->Delete(slotEntry(slot), until);
    std::scoped_lock lock(unkeptMu_);
    slotBusy_[slot] = false;
    // One that did not answer stays owed, and is never taken as free.
    if (gone) {
      std::erase(slotsOwed_, slot);
      slotRead_[slot] = true;
    }
  }
}

void Proxy::readSlotsInUse(std::optional<std::chrono::steady_clock::time_point> until) {
  const auto& keys = Tokens->Keys;
  if (keys == nullptr || !keys->Durable()) return;
  {
    std::scoped_lock lock(unkeptMu_);
    if (inUseKnown_ != inUseKnown::No || inUseBusy_) return;
    inUseBusy_ = true;
  }
  auto text = keys->Get(slotsEntry(), until);
  std::scoped_lock lock(unkeptMu_);
  inUseBusy_ = false;
  if (!text) {
    // None: an earlier version's slots, or none ever used; every slot is
    // read, and the settling writes the count. A failed read is not known.
    if (text.error().Is(keychain::ErrNotFound)) inUseKnown_ = inUseKnown::Absent;
    return;
  }
  int count = -1;
  const char* end = text->data() + text->size();
  if (auto [ptr, ec] = std::from_chars(text->data(), end, count);
      ec != std::errc() || ptr != end || count < 0 || count > kSlots) {
    // One that says nothing it can be taken at: as if there were none.
    inUseKnown_ = inUseKnown::Absent;
    return;
  }
  inUseKnown_ = inUseKnown::Counted;
  inUse_ = count;
  inUseWritten_ = true;
  // The slots past the count hold nothing: they need no read.
  slotRead_.resize(kSlots, false);
  slotTaken_.resize(kSlots, false);
  slotBusy_.resize(kSlots, false);
  for (int i = count; i < kSlots; ++i) {
    if (!slotTaken_[i] && !slotBusy_[i]) slotRead_[i] = true;
  }
}

void Proxy::settleSlotsInUse(std::optional<std::chrono::steady_clock::time_point> until) {
  const auto& keys = Tokens->Keys;
  if (keys == nullptr || !keys->Durable()) return;
  int count = 0;
  {
    std::scoped_lock lock(unkeptMu_);
    if (inUseKnown_ == inUseKnown::No || inUseBusy_) return;
    slotRead_.resize(kSlots, false);
    slotTaken_.resize(kSlots, false);
    slotBusy_.resize(kSlots, false);
    // Past the last slot that holds one, may hold one, or is owed a deletion.
    for (int i = kSlots - 1; i >= 0 && count == 0; --i) {
      const bool owed = std::find(slotsOwed_.begin(), slotsOwed_.end(), i) != slotsOwed_.end();
      if (!slotRead_[i] || slotTaken_[i] || slotBusy_[i] || owed) count = i + 1;
    }
    if (inUseKnown_ == inUseKnown::Absent) {
      if (count == kSlots) return;  // a start reads them all either way
    } else if (count == inUse_ && inUseWritten_) {
      return;
    }
    // Lowered before the keychain answers: whether it takes the change or
    // not, no slot at or above it is written meanwhile.
    if (inUseKnown_ == inUseKnown::Absent || count < inUse_) {
      inUseKnown_ = inUseKnown::Counted;
      inUse_ = count;
    }
    inUseWritten_ = false;
    inUseBusy_ = true;
  }
  auto counted = keys->Set(slotsEntry(), std::to_string(count), until);
  std::scoped_lock lock(unkeptMu_);
  inUseBusy_ = false;
  if (!counted) return;  // owed: the next settling writes it again
  if (inUse_ <= count) {
    inUse_ = count;
    inUseWritten_ = true;
  }
}

void Proxy::keepUnkept(const store::Revoke& rv, const Error& why) {
  {
    std::scoped_lock lock(unkeptMu_);
    auto at = std::find_if(unkept_.begin(), unkept_.end(),
                           [&](const unkeptOne& u) { return u.rv.Refresh == rv.Refresh; });
    if (at == unkept_.end()) at = unkept_.insert(unkept_.end(), unkeptOne{});
    store::Revoke now = rv;
    now.ID = 0;
    if (slotText(at->rv) != slotText(now)) at->written = false;
    at->rv = std::move(now);
  }
  const bool lasting = toSlot(rv.Refresh);
  log().Error(
      "keeping the sign-in to end on the server",
      {{"err", why},
       {"kept", lasting ? "in the keychain until it is ended" : "in memory for this run only"}});
}

void Proxy::settleUnkept(const std::string& refresh, const std::optional<store::Revoke>& now,
                         bool keychainToo) {
  bool owes = false;
  {
    std::scoped_lock lock(unkeptMu_);
    auto at = std::find_if(unkept_.begin(), unkept_.end(),
                           [&](const unkeptOne& u) { return u.rv.Refresh == refresh; });
    if (at == unkept_.end()) {
      if (!now) return;
      at = unkept_.insert(unkept_.end(), unkeptOne{});
    }
    if (now) {
      store::Revoke next = *now;
      next.ID = 0;
      // Its slot holds the pair that was renewed: written again below.
      if (slotText(at->rv) != slotText(next)) at->written = false;
      at->rv = std::move(next);
    } else {
      // A slot reserved for it may hold it, written or not.
      if (at->slot >= 0 && keychainToo) {
        slotTaken_[at->slot] = false;
        slotsOwed_.push_back(at->slot);
        owes = true;
      }
      unkept_.erase(at);
    }
  }
  if (now) {
    if (!toSlot(now->Refresh)) {
      log().Warn("the renewed sign-in to end is kept in memory for this run only");
    }
    return;
  }
  if (owes) deleteOwedSlots();
}

std::vector<store::Revoke> Proxy::unkept() {
  std::scoped_lock lock(unkeptMu_);
  std::vector<store::Revoke> out;
  for (const unkeptOne& u : unkept_) out.push_back(u.rv);
  return out;
}

std::optional<store::Revoke> Proxy::keptAs(const std::string& refresh) {
  if (auto rows = Store->Revokes(Context::Background())) {
    for (const store::Revoke& rv : *rows) {
      if (rv.Refresh == refresh) return rv;
    }
  }
  std::scoped_lock lock(unkeptMu_);
  for (const unkeptOne& u : unkept_) {
    if (u.rv.Refresh == refresh) return u.rv;
  }
  return std::nullopt;
}

bool Proxy::keptForGood(const std::string& refresh) {
  {
    std::scoped_lock lock(unkeptMu_);
    for (const unkeptOne& u : unkept_) {
      if (u.rv.Refresh == refresh && u.written) return true;
    }
  }
  auto rows = Store->Revokes(Context::Background());
  if (!rows) return false;
  return std::any_of(rows->begin(), rows->end(),
                     [&](const store::Revoke& rv) { return rv.Refresh == refresh; });
}

void Proxy::loadUnkept(std::optional<std::chrono::steady_clock::time_point> until) {
  const auto& keys = Tokens->Keys;
  if (keys == nullptr || !keys->Durable()) return;
  // The count of the slots in use first: the slots past it need no read.
  readSlotsInUse(until);
  // unkeptMu_ held.
  auto add = [&](store::Revoke rv, int slot) {
    if (std::any_of(unkept_.begin(), unkept_.end(),
                    [&](const unkeptOne& u) { return u.rv.Refresh == rv.Refresh; })) {
      return false;
    }
    unkept_.push_back(
        unkeptOne{.rv = std::move(rv), .slot = slot, .written = slot >= 0, .covered = slot >= 0});
    return true;
  };
  // One slot at a time, the lock let go while the keychain answers.
  bool dropped = false;
  for (int i = 0; i < kSlots; ++i) {
    {
      std::scoped_lock lock(unkeptMu_);
      slotRead_.resize(kSlots, false);
      slotTaken_.resize(kSlots, false);
      slotBusy_.resize(kSlots, false);
      if (slotRead_[i] || slotBusy_[i]) continue;
      slotBusy_[i] = true;
    }
    auto text = keys->Get(slotEntry(i), until);
    std::scoped_lock lock(unkeptMu_);
    slotBusy_[i] = false;
    if (!text && !text.error().Is(keychain::ErrNotFound)) continue;  // not known yet
    slotRead_[i] = true;
    if (!text) continue;
    auto doc = json::Parse(*text);
    std::optional<store::Revoke> rv = doc ? revokeOf(*doc) : std::nullopt;
    if (!rv || !add(std::move(*rv), i)) {
      // Nothing to end in it (or the same one as another slot's): free again.
      slotsOwed_.push_back(i);
      dropped = true;
      continue;
    }
    slotTaken_[i] = true;
  }
  if (dropped) deleteOwedSlots(until);
  // An earlier version kept them all in one list: each moves to a slot of
  // its own (or the store), and the list goes.
  // Read once: a list whose deletion is refused is not read into the store
  // again after its sign-ins went there.
  {
    std::scoped_lock lock(unkeptMu_);
    if (legacyRead_ || legacyBusy_) return;
    legacyBusy_ = true;
  }
  auto listed = keys->Get(legacyEntry(Tokens->Account), until);
  std::scoped_lock lock(unkeptMu_);
  legacyBusy_ = false;
  if (!listed) {
    legacyRead_ = listed.error().Is(keychain::ErrNotFound);
    *legacyKnown_ = legacyRead_;
    return;
  }
  legacyRead_ = true;
  legacyOwed_ = true;
  if (auto list = json::Parse(*listed); list && list->is_array()) {
    for (const json::Json& one : *list) {
      if (auto rv = revokeOf(one)) add(std::move(*rv), -1);
    }
  }
  *legacyKnown_ = true;
}

bool Proxy::endingsInMemory() {
  const auto& keys = Tokens->Keys;
  return keys != nullptr && !keys->Durable();
}

Result<std::int64_t> Proxy::storeUnkept(const Context& ctx, const store::Revoke& rv) {
  // A row would add nothing to what memory keeps, as its key dies with the
  // run; and a wipe the store owes would hide it from the run that must end
  // it. Once the keychain answers, the settling keeps it in the store.
  if (endingsInMemory()) return Fail(errKeptForTheRun);
  auto id = Store->AddRevoke(ctx, rv);
  if (id) settleUnkept(rv.Refresh, std::nullopt);
  return id;
}

void Proxy::keepUnkeptAgain(const Context& ctx) {
  // A request's settling (a sign-in's) waits for the keychain at most its
  // own deadline: what did not answer by then is owed, as a refusal is.
  const auto until = ctx.Deadline();
  loadUnkept(until);
  const Context lasting = ctx.WithoutCancel();
  for (const store::Revoke& rv : unkept()) {
    // A replay or a sign-out ending it now has it in hand.
    if (!takeInHand(rv.Refresh)) continue;
    if (!storeUnkept(lasting, rv)) (void)toSlot(rv.Refresh, until);
    letGo(rv.Refresh);
  }
  const auto& keys = Tokens->Keys;
  if (keys == nullptr || !keys->Durable()) return;
  deleteOwedSlots(until);
  settleSlotsInUse(until);
  // The list may name the sign-in of the keychain's own entry (an earlier
  // version's sign-out cut short). Until the keychain has let go of that
  // entry, or holds it as one of this version that names its file, the list
  // is what tells the next start that the sign-in ended: it goes once the
  // tokens owe the keychain nothing and hold no entry found ended.
  if (Tokens->Owed() || Tokens->EndedHere()) return;
  {
    std::scoped_lock lock(unkeptMu_);
    if (!legacyOwed_ || legacyBusy_ ||
        std::any_of(unkept_.begin(), unkept_.end(),
                    [](const unkeptOne& u) { return !u.written; })) {
      return;
    }
    legacyBusy_ = true;
  }
  auto gone = keys->Delete(legacyEntry(Tokens->Account), until);
  std::scoped_lock lock(unkeptMu_);
  legacyBusy_ = false;
  if (gone) legacyOwed_ = false;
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
  // The sign-in held is never ended by a replay: one that is to be ended is
  // ended as a sign-out ends it, and its row then goes at the next replay.
  // Until the keychain has answered the sign-in held is not known, so the
  // replay waits for it.
  if (!Tokens->Known()) {
    replayOwed_ = true;
    return;
  }
  const std::string held = Tokens->RefreshToken();
  bool heldIsKept = false;
  {
    std::scoped_lock lock(replayLock());
    const auto replay = [&]() {
      // The ones the store could not keep go into it now when it takes them,
      // and are ended from where they are when it does not.
      for (const store::Revoke& rv : unkept()) {
        if (!held.empty() && rv.Refresh == held) {
          heldIsKept = true;
          continue;
        }
        if (!takeInHand(rv.Refresh)) continue;
        lettingGo inHand{*this, rv.Refresh};
        if (storeUnkept(ctx.WithoutCancel(), rv)) continue;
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
        if (!held.empty() && rv.Refresh == held) {
          heldIsKept = true;
          continue;
        }
        // A sign-out that is ending this one right now has it in hand.
        if (!takeInHand(rv.Refresh)) continue;
        lettingGo inHand{*this, rv.Refresh};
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
    };
    replay();
  }
  // Outside the replay's lock: the ending takes the wipe's.
  if (heldIsKept) settleEndings();
}

}  // namespace velkora::proxy
