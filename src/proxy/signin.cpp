// The sign-in that a platform request belongs to. Everything its answer
// writes, and every token it hands over, is taken only while that sign-in is
// still the one held: a wipe ends it, and with it every call made under it.
#include <mutex>
#include <stop_token>

#include "auth/tokens.h"
#include "http/request.h"
#include "proxy/answers.h"
#include "proxy/proxy.h"
#include "store/store.h"

namespace velkora::proxy {

const Error errSignInEnded("the sign-in this was sent under has ended");

namespace {

constexpr std::string_view kSignedOut = "Signed out. Sign in again.";

}  // namespace

std::optional<Proxy::underSignIn> Proxy::signedRequest(const Context& ctx) {
  if (ctx.Value<sentUnder>() != nullptr) return underSignIn{ctx, [] {}};
  // The order of the reads mirrors the wipe's (the sign-in ended first, then
  // its calls, then the kept rows), so that what is read together belongs to
  // one sign-in: a request that will carry the person's token is ended by
  // their wipe, and its writes fail once the rows are gone.
  std::stop_token ends;
  {
    std::scoped_lock lock(signInMu_);
    if (!signInStop_) signInStop_ = std::make_shared<std::stop_source>();
    ends = signInStop_->get_token();
  }
  const store::KeptFor* kept = ctx.Value<store::KeptFor>();
  const auto generation = [this] { return Store != nullptr ? Store->Generation() : 0; };
  for (;;) {
    const std::uint64_t before = generation();
    const std::uint64_t signIn = Tokens != nullptr ? Tokens->SignIn() : 0;
    if (generation() != before) continue;  // a wipe went by: read again
    // Rows read before a wipe belong to the sign-in that it ended.
    if (kept != nullptr && kept->Generation != before) return std::nullopt;
    auto [c, cancel] = ctx.WithValue(sentUnder{signIn})
                           .WithValue(store::KeptFor{before})
                           .WithCancel(std::move(ends));
    return underSignIn{std::move(c), std::move(cancel)};
  }
}

void Proxy::endCalls() {
  std::shared_ptr<std::stop_source> ended;
  {
    std::scoped_lock lock(signInMu_);
    ended = std::exchange(signInStop_, std::make_shared<std::stop_source>());
  }
  if (ended) ended->request_stop();
}

bool Proxy::signInGone(const Context& ctx, const Error* err) {
  if (err != nullptr && err->Is(errSignInEnded)) return true;
  const sentUnder* under = ctx.Value<sentUnder>();
  return under != nullptr && Tokens != nullptr && Tokens->SignIn() != under->signIn;
}

void Proxy::signedOut(http::ResponseWriter& w) {
  problem(w, 401, kSignedOut);
}

Proxy::requestSignIn::requestSignIn(Proxy& p, http::Request& r) : r_(r), before_(r.ctx) {
  if (auto under = p.signedRequest(r.ctx)) {
    r.ctx = std::move(under->ctx);
    end_ = std::move(under->end);
  } else {
    live = false;
  }
}

Proxy::requestSignIn::~requestSignIn() {
  if (end_) end_();
  r_.ctx = std::move(before_);
}

Context Proxy::afterSend(const outbox::Item& item) {
  const Context bg = Context::Background();
  if (!item.Generation) return bg;
  return bg.WithValue(store::KeptFor{*item.Generation});
}

void Proxy::takeNewToken(const Context& ctx, const std::string& fresh) {
  // A token for a sign-in that has ended since is nobody's now, and so is one
  // that answers a request sent under no sign-in.
  if (const sentUnder* under = ctx.Value<sentUnder>()) {
    (void)Tokens->SetAccessOf(under->signIn, fresh);
  }
}

bool Proxy::forPerson(const Context& ctx) {
  const sentUnder* under = ctx.Value<sentUnder>();
  return under != nullptr && Tokens != nullptr && Tokens->SignedInAs(under->signIn);
}

void Proxy::notSignedIn(http::ResponseWriter& w) {
  problem(w, 401, kNotSignedInText);
}

}  // namespace velkora::proxy
