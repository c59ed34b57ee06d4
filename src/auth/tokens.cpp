#include "auth/tokens.h"

#include <limits>
#include <vector>

#include "base/format.h"
#include "http/client.h"
#include "http/status.h"
#include "json/json.h"
#include "keychain/keychain.h"
#include "text/encoding.h"

namespace velkora::auth {

const Error ErrSignedOut("signed out");
const Error ErrOffline("offline");
const Error ErrSignInChanged("the sign-in changed while it was being renewed");

namespace {

constexpr std::size_t kMaxRefreshAnswer = 1 << 20;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A member of `object` that is a text, or "" when it is missing or no text.
std::string textMember(const json::Json& object, std::string_view key) {
  const json::Json* v = json::Find(object, key);
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

}  // namespace

Tokens::~Tokens() {
  Stop();
}

void Tokens::Stop() {
  std::shared_ptr<renewal> flight;
  {
    std::scoped_lock lock(mu_);
    stopped_ = true;
    flight = renewal_;
  }
  // The platform may have swapped the pair already: the call's answer is
  // what keeps the sign-in alive at the next start.
  if (flight) {
    auto [grace, endGrace] = Context::Background().WithTimeout(CloseGrace);
    (void)await(grace, *flight);
    endGrace();
  }
  cut_.request_stop();
  std::jthread worker;
  {
    std::scoped_lock lock(mu_);
    worker = std::move(worker_);
  }
  // Joined outside the lock: the call's end takes it.
}

Tokens::TimePoint Tokens::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

void Tokens::load() {
  if (loaded_) return;
  loaded_ = true;
  auto text = Keys->Get(Account);
  if (!text) return;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return;
  cur_.Refresh = textMember(*doc, "refresh");
  cur_.Access = textMember(*doc, "access");
  const json::Json* demo = json::Find(*doc, "demo");
  cur_.Demo = demo != nullptr && demo->is_boolean() && demo->get<bool>();
}

Result<void> Tokens::forget() {
  auto deleted = Keys->Delete(Account);
  if (deleted) return deleted;
  // A keychain that refuses a delete may still take a write, and an empty
  // sign-in read at the next start is nobody signed in.
  if (Keys->Set(Account, R"({"refresh":"","access":""})")) return Ok();
  return deleted;
}

Result<void> Tokens::save() {
  if (cur_.Refresh.empty() && !cur_.Demo) return Keys->Delete(Account);
  json::Json doc = json::Json::object();
  doc["refresh"] = cur_.Refresh;
  doc["access"] = cur_.Access;
  if (cur_.Demo) doc["demo"] = true;
  return Keys->Set(Account, json::Write(doc));
}

std::optional<Tokens::TimePoint> Tokens::expiry(std::string_view token) {
  const auto parts = split(token, '.');
  if (parts.size() != 3) return std::nullopt;
  auto claims = text::Base64URLDecode(parts[1]);
  if (!claims) return std::nullopt;
  auto doc =
      json::Parse(std::string_view(reinterpret_cast<const char*>(claims->data()), claims->size()));
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Json* exp = json::Find(*doc, "exp");
  if (exp == nullptr) return std::nullopt;
  auto secs = json::ReadInt64(*exp);
  if (!secs || *secs == 0) return std::nullopt;
  // Beyond what the clock can hold: never in this program's lifetime either way.
  using namespace std::chrono;
  constexpr auto most = duration_cast<seconds>(TimePoint::duration::max()).count() - 1;
  if (*secs >= most) return TimePoint::max();
  if (*secs <= -most) return TimePoint::min();
  return TimePoint(duration_cast<TimePoint::duration>(seconds(*secs)));
}

bool Tokens::demoLive() {
  if (!cur_.Demo || cur_.Access.empty()) return false;
  const auto until = expiry(cur_.Access);
  return until && now() < *until;
}

bool Tokens::SignedIn() {
  std::scoped_lock lock(mu_);
  load();
  return !cur_.Refresh.empty() || demoLive();
}

bool Tokens::Demo() {
  std::scoped_lock lock(mu_);
  load();
  return demoLive();
}

std::string Tokens::Access() {
  std::scoped_lock lock(mu_);
  load();
  return cur_.Access;
}

std::string Tokens::RefreshToken() {
  std::scoped_lock lock(mu_);
  load();
  return cur_.Refresh;
}

Result<void> Tokens::Set(std::string_view access, std::string_view refresh) {
  std::scoped_lock lock(mu_);
  load();
  if (refresh.empty() && cur_.Refresh.empty() && !cur_.Demo) return Ok();
  cur_.Access = access;
  if (!refresh.empty()) {
    cur_.Refresh = refresh;
    cur_.Demo = false;
    ++gen_;
  }
  return save();
}

Result<void> Tokens::SetDemo(std::string_view access) {
  std::scoped_lock lock(mu_);
  loaded_ = true;
  cur_ = saved{.Refresh = "", .Access = std::string(access), .Demo = true};
  ++gen_;
  return save();
}

Result<void> Tokens::Clear() {
  std::scoped_lock lock(mu_);
  loaded_ = true;
  cur_ = saved{};
  ++gen_;
  return Keys->Delete(Account);
}

Taken Tokens::Take() {
  std::scoped_lock lock(mu_);
  load();
  Taken taken{.Pair = Held{.Access = cur_.Access, .Refresh = cur_.Refresh}, .Left = std::nullopt};
  cur_ = saved{};
  ++gen_;
  if (auto gone = forget(); !gone) taken.Left = gone.error();
  return taken;
}

bool Tokens::SignedInAs(std::uint64_t signIn) {
  std::scoped_lock lock(mu_);
  load();
  return gen_ == signIn && (!cur_.Refresh.empty() || demoLive());
}

std::uint64_t Tokens::SignIn() {
  std::scoped_lock lock(mu_);
  load();
  return gen_;
}

std::optional<std::string> Tokens::AccessOf(std::uint64_t signIn) {
  std::scoped_lock lock(mu_);
  load();
  if (gen_ != signIn) return std::nullopt;
  return cur_.Access;
}

Result<void> Tokens::SetAccessOf(std::uint64_t signIn, std::string_view access) {
  std::scoped_lock lock(mu_);
  load();
  if (gen_ != signIn) return Fail(ErrSignInChanged);
  if (cur_.Refresh.empty() && !cur_.Demo) return Ok();
  cur_.Access = access;
  return save();
}

Renewed Tokens::Renew(const Context& ctx) {
  return Renew(ctx, SignIn());
}

Renewed Tokens::Renew(const Context& ctx, std::uint64_t signIn) {
  for (;;) {
    std::shared_ptr<renewal> flight;
    {
      std::scoped_lock lock(mu_);
      load();
      if (gen_ != signIn) return Renewed{.access = "", .err = ErrSignInChanged};
      if (renewal_) {
        flight = renewal_;
      } else {
        if (cur_.Refresh.empty()) return Renewed{.access = "", .err = ErrSignedOut};
        if (stopped_ || Life.Done()) return Renewed{.access = "", .err = ErrOffline};
        flight = std::make_shared<renewal>();
        flight->gen = gen_;
        renewal_ = flight;
        // The previous flight has ended (renewal_ was cleared), so its thread
        // is at most signalling its waiters and never takes mu_ again.
        if (worker_.joinable()) worker_.join();
        auto [cuttable, endCuttable] = ctx.WithoutCancel().WithCancel(cut_.get_token());
        auto [callCtx, cancel] = cuttable.WithTimeout(ExchangeTimeout);
        worker_ = std::jthread([this, flight, gen = gen_, refresh = cur_.Refresh,
                                callCtx = std::move(callCtx), cancel = std::move(cancel),
                                endCuttable = std::move(endCuttable)] {
          const std::string base = Base ? Base() : std::string();
          Renewed result = finish(gen, base, exchange(callCtx, base, refresh));
          cancel();
          endCuttable();
          {
            std::scoped_lock l(flight->mu);
            flight->result = std::move(result);
            flight->done = true;
          }
          flight->cv.notify_all();
        });
      }
    }

    auto got = await(ctx, *flight);
    if (!got) return Renewed{.access = "", .err = ctx.Err().value_or(ErrCanceled)};
    if (flight->gen == signIn) return *got;
    // The renewal of an earlier sign-in, which kept nothing: this one's own
    // renewal starts now.
  }
}

std::optional<Renewed> Tokens::await(const Context& ctx, renewal& flight) {
  std::unique_lock l(flight.mu);
  ++flight.waiters;
  flight.cv.notify_all();
  const auto ended = [&] { return flight.done; };
  bool done;
  if (auto deadline = ctx.Deadline()) {
    done = flight.cv.wait_until(l, ctx.Token(), *deadline, ended);
  } else {
    done = flight.cv.wait(l, ctx.Token(), ended);
  }
  --flight.waiters;
  if (!done) return std::nullopt;
  return flight.result;
}

Renewed Tokens::AwaitRenewal(const Context& ctx, std::uint64_t signIn) {
  std::shared_ptr<renewal> flight;
  {
    std::scoped_lock lock(mu_);
    load();
    if (gen_ != signIn) return Renewed{.access = "", .err = ErrSignInChanged};
    if (renewal_ && renewal_->gen == signIn) flight = renewal_;
  }
  if (flight) {
    auto got = await(ctx, *flight);
    if (!got) return Renewed{.access = "", .err = ctx.Err().value_or(ErrCanceled)};
    return *got;
  }
  std::scoped_lock lock(mu_);
  if (gen_ != signIn) return Renewed{.access = "", .err = ErrSignInChanged};
  if (refused_ == signIn) return Renewed{.access = "", .err = ErrSignedOut};
  return Renewed{.access = cur_.Access, .err = std::nullopt};
}

Renewed Tokens::finish(std::uint64_t gen, const std::string& base, Result<pair> got) {
  std::unique_lock lock(mu_);
  Renewed result;
  if (gen != gen_) {
    result.err = ErrSignInChanged;
    // The platform has swapped the ended sign-in's pair for this one, which
    // lives there until it is ended in its turn. Handed over outside the
    // lock but before the flight ends, so that a renewal asked for meanwhile
    // waits for this one as it always does.
    if (got && Orphaned) {
      const auto orphaned = Orphaned;
      lock.unlock();
      orphaned(base, Held{.Access = got->access, .Refresh = got->refresh});
      lock.lock();
    }
  } else if (!got) {
    if (got.error().Is(ErrSignedOut)) {
      cur_ = saved{};
      refused_ = gen;
      // Nobody to tell when neither the delete nor the overwrite goes
      // through: the sign-in has ended in memory, and the next start's
      // renewal is refused again.
      (void)forget();
    }
    result.err = got.error();
  } else {
    cur_ = saved{.Refresh = got->refresh, .Access = got->access, .Demo = false};
    result.access = got->access;
    if (auto kept = save(); !kept) result.err = Errorf("keychain: %w", kept.error());
  }
  renewal_ = nullptr;
  return result;
}

Result<Tokens::pair> Tokens::exchange(const Context& ctx, const std::string& base,
                                      const std::string& refresh) {
  if (base.empty() || !Client) return Fail(ErrOffline);
  http::OutgoingRequest req;
  req.method = "POST";
  req.url = base + "/api/v1/auth/refresh";
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  json::Json body = json::Json::object();
  body["refresh_token"] = refresh;
  req.body = json::Write(body);
  auto resp = Client->Do(ctx, std::move(req));
  if (!resp) return Fail(ErrOffline);
  auto text = resp->ReadAtMost(kMaxRefreshAnswer);
  const int status = resp->Status();
  resp->Close();
  if (status == 401) return Fail(ErrSignedOut);
  if (status != 200) {
    return Fail(Errorf("%w: refresh answered %s", ErrOffline,
                       Sprintf("%d %s", status, http::StatusText(status))));
  }
  if (text) {
    auto doc = json::Parse(*text);
    if (doc && doc->is_object()) {
      pair p{.access = textMember(*doc, "access_token"),
             .refresh = textMember(*doc, "refresh_token")};
      if (!p.access.empty() && !p.refresh.empty()) return p;
    }
  }
  return Fail(Errorf("%w: refresh answer unreadable", ErrOffline));
}

}  // namespace velkora::auth
