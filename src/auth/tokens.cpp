#include "auth/tokens.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <vector>

#include "auth/marks.h"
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
const Error ErrNotKnown("the keychain has not answered for the sign-in yet");
const Error ErrNotKept("the sign-in could not be kept on this computer");
const Error ErrFileLeft("the sign-in's file could not be removed");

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

const Error errKeychainLate("the keychain has not answered an earlier call yet");

// Ends the sign-in's entry: deleted, or, when the keychain refuses the
// delete, overwritten with an empty sign-in, which the next start reads as
// nobody signed in. The delete's error when neither went through.
Result<void> forgetIn(keychain::Keychain& keys, const std::string& account,
                      const keychain::Keychain::Late& late = nullptr) {
  auto deleted = keys.Delete(account, std::nullopt, late);
  if (deleted) return deleted;
  if (keys.Set(account, R"({"refresh":"","access":""})", std::nullopt, late)) return Ok();
  return deleted;
}

// Lets go of the tokens' lock, held by the caller, for a keychain call, and
// takes it again after: no use of the tokens waits on the keychain.
struct unlocked {
  std::timed_mutex& mu;
  explicit unlocked(std::timed_mutex& m) : mu(m) { mu.unlock(); }
  ~unlocked() { mu.lock(); }
  unlocked(const unlocked&) = delete;
  unlocked& operator=(const unlocked&) = delete;
};

// A member of `object` that is a text, or "" when it is missing or no text.
std::string textMember(const json::Json& object, std::string_view key) {
  const json::Json* v = json::Find(object, key);
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

}  // namespace

// The tokens' keychain calls, one at a time, each on a thread of its own that
// holds only what the call needs: a keychain that hangs then holds its caller
// alone, and the caller stops waiting once the close cuts the line (or at its
// own deadline). A call still on its way keeps the line busy, and a call asked
// for meanwhile fails at once: none overtakes it, so what the keychain ends up
// holding is what the last call that went through wrote, and what a late one
// did is tried again as owed.
struct Tokens::line {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  std::uint64_t cuts = 0;  // how many times the close cut the line
  // Once the close has cut the line, how long a call asked for afterwards
  // waits at most: the program's close still waits for its caller.
  std::optional<Clock::duration> bound;

  template <class T>
  static Result<T> call(const std::shared_ptr<line>& l, std::function<Result<T>()> fn,
                        std::optional<Clock::time_point> until = std::nullopt) {
    auto slot = std::make_shared<std::optional<Result<T>>>();
    std::uint64_t cuts = 0;
    {
      std::scoped_lock lock(l->mu);
      if (l->busy) return Fail(errKeychainLate);
      l->busy = true;
      cuts = l->cuts;
      if (!until && l->bound) until = Clock::now() + *l->bound;
    }
    std::thread([l, slot, fn = std::move(fn)] {
      Result<T> r = fn();
      {
        std::scoped_lock lock(l->mu);
        *slot = std::move(r);
        l->busy = false;
      }
      l->cv.notify_all();
    }).detach();
    std::unique_lock lock(l->mu);
    const auto answered = [&] { return slot->has_value() || (!until && l->cuts != cuts); };
    if (until) {
      l->cv.wait_until(lock, *until, answered);
    } else {
      l->cv.wait(lock, answered);
    }
    if (!slot->has_value()) return Fail(errKeychainLate);
    return std::move(**slot);
  }
  // The callers waiting now stop waiting, and those that come later wait at
  // most `after`.
  void Cut(Clock::duration after) {
    {
      std::scoped_lock lock(mu);
      ++cuts;
      bound = after;
    }
    cv.notify_all();
  }
};

// Filled on the threads of keychain changes whose callers gave up on them,
// before the entry's next call starts; emptied under the tokens' lock.
struct Tokens::mailbox {
  struct outcome {
    std::uint64_t change;
    std::string refresh;  // the refresh token the entry holds if it went through
    bool ok;
  };
  std::mutex mu;
  std::vector<outcome> got;
};

Tokens::Tokens() : line_(std::make_shared<line>()), late_(std::make_shared<mailbox>()) {}

void Tokens::Cut() {
  line_->Cut(CloseGrace / 2);
  if (Keys) Keys->Cut(CloseGrace / 2);
}

void Tokens::reconcile() {
  std::vector<mailbox::outcome> got;
  {
    std::scoped_lock lock(late_->mu);
    got.swap(late_->got);
  }
  for (const mailbox::outcome& o : got) {
    if (!o.ok) continue;  // owed already, since its caller gave up
    keptRefresh_ = o.refresh;
    if (o.change == changes_) unsaved_ = false;
  }
}

Tokens::~Tokens() {
  endRenewal();
}

void Tokens::Stop() {
  endRenewal();
  closeSettle();
}

void Tokens::endRenewal() {
  const auto until = std::chrono::steady_clock::now() + CloseGrace;
  std::shared_ptr<renewal> flight;
  {
    // A keychain call that hangs holds the lock: it is cut once the grace
    // has run out.
    std::unique_lock lock(mu_, until);
    if (!lock.owns_lock()) {
      Cut();
      lock.lock();
    }
    stopped_ = true;
    flight = renewal_;
  }
  // The platform may have swapped the pair already: the call's answer is
  // what keeps the sign-in alive at the next start.
  if (flight) {
    auto [grace, endGrace] = Context::Background().WithDeadline(until);
    (void)await(grace, *flight);
    endGrace();
  }
  cut_.request_stop();
  Cut();
  std::jthread worker;
  {
    std::scoped_lock lock(mu_);
    worker = std::move(worker_);
  }
  // Joined outside the lock: the call's end takes it.
}

void Tokens::closeSettle() {
  // What the keychain is owed is tried on the line, with copies of what it
  // needs, so that a keychain that hangs cannot hold the close past its
  // grace: the try is then left to end with the process. The lock is held
  // throughout, so that no request's call meets it on the line.
  struct owed {
    std::shared_ptr<keychain::Keychain> keys;
    std::shared_ptr<auth::Marks> marks;
    std::string account;
    std::optional<std::string> write;  // the entry's text; absent: the entry goes
    std::string mark;                  // a file to make
    std::vector<std::string> unmarks;  // files to remove
    bool entry = false;                // the entry is owed
  };
  auto job = std::make_shared<owed>();
  Held pair;  // the pair that goes unkept when the keychain does not take it
  std::unique_lock lock(mu_);
  reconcile();
  if (closed_ || !known_ || Keys == nullptr) return;
  closed_ = true;
  job->keys = Keys;
  job->marks = Marks;
  job->account = Account;
  job->unmarks = staleMarks_;
  if (needsMark()) job->mark = cur_.ID;
  const bool someone = signedIn() || cur_.Demo;
  // An entry found ended stays: it is the only record of that ending until
  // it is kept elsewhere (EndedKept).
  if (unsaved_ && !ended_) {
    job->entry = true;
    if (someone) job->write = entryText(!job->mark.empty());
  }
  // Only a refresh token the keychain does not hold is held by nothing there
  // at the next start: it goes to Unkept, with its sign-in's file when it
  // has one, unless the keychain takes it now.
  if (unsaved_ && someone && cur_.Refresh != keptRefresh_) {
    const bool filed = Marks != nullptr && Keys->Durable() && !cur_.ID.empty();
    pair = Held{.Access = cur_.Access,
                .Refresh = cur_.Refresh,
                .ID = filed ? cur_.ID : std::string(),
                .Over = keptRefresh_,
                .Base = cur_.Base};
  }
  // Handed over with the address its sign-in was made under.
  const std::string base = cur_.Base;
  const auto unkept = [&] {
    if (!pair.Refresh.empty() && Unkept) Unkept(base, pair);
  };
  if (!job->entry && job->mark.empty() && job->unmarks.empty()) {
    lock.unlock();
    unkept();
    return;
  }
  struct outcome {
    bool entry = false, mark = false;
    std::vector<std::string> unmarked;
  };
  // Half the grace: the renewal's own wait has had the rest.
  auto got = line::call<outcome>(
      line_,
      [job]() -> Result<outcome> {
        outcome o;
        if (!job->mark.empty() && job->marks) o.mark = bool(job->marks->Make(job->mark));
        if (job->entry && (job->mark.empty() || o.mark)) {
          if (job->write) {
            o.entry = bool(job->keys->Set(job->account, *job->write));
          } else {
            o.entry = bool(forgetIn(*job->keys, job->account));
          }
        }
        for (const std::string& id : job->unmarks) {
          if (job->marks && job->marks->Remove(id)) o.unmarked.push_back(id);
        }
        return o;
      },
      std::chrono::steady_clock::now() + CloseGrace / 2);
  const outcome o = got ? *got : outcome{};
  if (o.mark) marked_ = true;
  if (o.entry) unsaved_ = false;
  std::erase_if(staleMarks_, [&](const std::string& id) {
    return std::find(o.unmarked.begin(), o.unmarked.end(), id) != o.unmarked.end();
  });
  lock.unlock();
  // A pair the keychain never took is held by nothing there once the
  // program ends; it lives on the platform, and the sign-in with it.
  if (!o.entry) unkept();
}

Tokens::TimePoint Tokens::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

bool Tokens::due(bool now) {
  return now || !tried_ || this->now() - lastTry_ >= RetryEvery;
}

void Tokens::load(bool now) {
  reconcile();
  if (known_ || !due(now)) return;
  read();
}

bool Tokens::needsMark() const {
  return Marks != nullptr && Keys->Durable() && !cur_.ID.empty() &&
         (!cur_.Refresh.empty() || cur_.Demo) && !marked_ && !unmarked_;
}

bool Tokens::Unmark(std::uint64_t signIn) {
  std::scoped_lock lock(mu_);
  if (!known_ || gen_ != signIn || !marked_) return false;
  if (!unmark(cur_.ID)) return false;
  marked_ = false;
  unmarked_ = true;
  return true;
}

void Tokens::read() {
  auto failed = [this] {
    tried_ = true;
    lastTry_ = now();
  };
  // One read at a time: a use while it is on its way finds the sign-in not
  // known at once.
  if (reading_) return;
  const bool durable = Keys->Durable();
  const std::uint64_t moves = moves_;
  saved got;
  Result<std::string> text = std::string();
  reading_ = true;
  // The address in force, for an entry that names none: read outside the
  // lock too, since it is the store's.
  std::string inForce;
  bool earlierRead = true;
  {
    unlocked free(mu_);
    if (EarlierEndingsRead) earlierRead = EarlierEndingsRead();
    text = Keys->Get(Account);
    if (Base) inForce = Base();
  }
  reading_ = false;
  // Another read answered meanwhile, or the keychain moved: this one is stale.
  if (known_ || moves != moves_) return;
  if (!text) {
    if (!text.error().Is(keychain::ErrNotFound)) return failed();
    // A keychain that lives in memory for the run cannot see a sign-in that
    // the durable one keeps: while anything here says one is held, who is
    // signed in is not known.
    if (!durable && !nobodyHere()) return failed();
  } else if (auto doc = json::Parse(*text); doc && doc->is_object()) {
    got.Refresh = textMember(*doc, "refresh");
    got.Access = textMember(*doc, "access");
    const json::Json* demo = json::Find(*doc, "demo");
    got.Demo = demo != nullptr && demo->is_boolean() && demo->get<bool>();
    got.ID = textMember(*doc, "id");
    got.Base = textMember(*doc, "base");
  }
  // An entry of an earlier version names no address: its sign-in was made
  // under the one in force, since nothing changes the school without ending
  // the sign-in first.
  if ((!got.Refresh.empty() || got.Demo) && got.Base.empty()) got.Base = inForce;
  const std::string inEntry = got.Refresh;
  const bool nobodyInEntry = got.Refresh.empty() && !got.Demo;
  // The entry's sign-in was ended here: the entry is all that is left of it
  // until it is kept to be ended (a demo's has nothing to end, and goes).
  const auto endIt = [&] {
    if (!got.Refresh.empty()) {
      ended_ = Ended{.Pair = Held{.Access = got.Access, .Refresh = got.Refresh},
                     .ID = got.ID,
                     .Base = got.Base};
    } else {
      unsaved_ = true;
    }
    got = saved{};
  };
  if (endUnseen_ && (!got.Refresh.empty() || got.Demo)) endIt();
  endUnseen_ = false;
  const bool someone = !got.Refresh.empty() || got.Demo;
  bool marked = false;
  if (durable && Marks != nullptr && someone) {
    if (!got.ID.empty()) {
      auto has = Marks->Has(got.ID);
      if (!has) return failed();
      marked = *has;
      if (!marked) endIt();  // its file went at its ending
    } else if (!earlierRead) {
      // An earlier version's entry, while its list of sign-ins to end has
      // not been read: it may name this very sign-in, whose sign-out was cut
      // short. Held now, it would be given a file and never ended.
      return failed();
    } else if (auto id = NewSignInID(); id) {
      // An entry of an earlier version: its sign-in is held, and gets a
      // file. One the disk refuses is owed: the entry names it only once it
      // is there, so a kill meanwhile still finds an earlier version's entry.
      got.ID = *id;
      marked = bool(Marks->Make(*id));
      unsaved_ = true;
    }
  }
  // A pair the keychain had not taken at the last close (Adopt) belongs to
  // the sign-in held then, as long as its file is there: the keychain holds
  // that sign-in, or the pair or the sign-in that it replaced, or nobody. A
  // sign-in the keychain holds in its place has ended; any other one came
  // after it.
  if (adopt_ && durable && Marks != nullptr && !adopt_->ID.empty() && !adopt_->Refresh.empty()) {
    auto has = Marks->Has(adopt_->ID);
    if (!has) return failed();
    const bool over = !adopt_->Over.empty() && inEntry == adopt_->Over;
    if (*has && got.ID == adopt_->ID) {
      if (over) {
        got.Refresh = adopt_->Refresh;
        got.Access = adopt_->Access;
        got.Demo = false;
        unsaved_ = true;
      }
    } else if (*has && (nobodyInEntry || over)) {
      if (!got.Refresh.empty() || got.Demo) endIt();
      got = saved{.Refresh = adopt_->Refresh,
                  .Access = adopt_->Access,
                  .Demo = false,
                  .ID = adopt_->ID,
                  .Base = adopt_->Base.empty() ? inForce : adopt_->Base};
      marked = true;
      unsaved_ = true;
    }
  }
  adopt_.reset();
  known_ = true;
  keptRefresh_ = inEntry;
  cur_ = std::move(got);
  marked_ = marked;
  unmarked_ = false;
  if (durable && Marks != nullptr) {
    // The files of sign-ins that the keychain no longer holds are spent.
    if (auto all = Marks->All()) {
      for (const std::string& id : *all) {
        if (id != cur_.ID) (void)unmark(id);
      }
    }
  }
  if (unsaved_) (void)save();
}

bool Tokens::nobodyHere() {
  if (Marks != nullptr) {
    auto all = Marks->All();
    if (!all || !all->empty()) return false;
  }
  // An earlier version's sign-in has no file: what it kept (writes waiting,
  // rows) is what tells of it.
  if (HoldsAPersonsThings) {
    auto any = HoldsAPersonsThings();
    if (!any || *any) return false;
  }
  return true;
}

Result<void> Tokens::unmark(const std::string& id) {
  if (Marks == nullptr || id.empty()) return Ok();
  auto r = Marks->Remove(id);
  if (!r) {
    if (std::find(staleMarks_.begin(), staleMarks_.end(), id) == staleMarks_.end()) {
      staleMarks_.push_back(id);
    }
    return r;
  }
  std::erase(staleMarks_, id);
  return Ok();
}

Result<std::string> Tokens::newSignIn() {
  load(true);
  if (!known_) return Fail(Errorf("%w: %w", ErrNotKept, ErrNotKnown));
  // The entry is the only record of a sign-in ended here until EndedKept: a
  // new one written over it would leave that sign-in alive on the platform
  // with nothing here to end it.
  if (ended_) {
    return Fail(Errorf("%w: a sign-in ended here is not kept to be ended yet", ErrNotKept));
  }
  auto id = NewSignInID();
  if (!id) return Fail(Errorf("%w: %w", ErrNotKept, id.error()));
  if (Marks != nullptr && Keys->Durable()) {
    if (auto m = Marks->Make(*id); !m) return Fail(Errorf("%w: %w", ErrNotKept, m.error()));
  }
  // The sign-in it replaces ends here.
  if (!cur_.ID.empty()) (void)unmark(cur_.ID);
  if (!Keys->Durable()) replacedUnseen_ = true;
  return id;
}

Result<void> Tokens::settle(bool now) {
  load(now);
  if (!known_) return Fail(ErrNotKnown);
  if (!unsaved_ && staleMarks_.empty() && !needsMark()) return Ok();
  if (!due(now)) return Fail(Error("the keychain has not taken the sign-in's last change yet"));
  std::vector<Error> errs;
  if (needsMark()) {
    if (auto m = Marks->Make(cur_.ID); m) {
      marked_ = true;
    } else {
      errs.push_back(m.error());
    }
  }
  // A sign-in's entry is kept only once its file is there.
  if (unsaved_ && !needsMark()) {
    if (auto k = save(); !k) errs.push_back(k.error());
  }
  for (const std::string& id : std::vector<std::string>(staleMarks_)) {
    if (auto r = unmark(id); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return Ok();
  tried_ = true;
  lastTry_ = this->now();
  return Fail(Join(std::move(errs)));
}

Result<void> Tokens::Settle() {
  std::scoped_lock lock(mu_);
  return settle(true);
}

bool Tokens::Known() {
  std::scoped_lock lock(mu_);
  load();
  return known_;
}

bool Tokens::Owed() {
  std::scoped_lock lock(mu_);
  reconcile();
  return !known_ || unsaved_ || !staleMarks_.empty() || needsMark();
}

std::optional<Ended> Tokens::EndedHere() {
  std::scoped_lock lock(mu_);
  load();
  return ended_;
}

void Tokens::EndedKept(std::string_view id) {
  std::scoped_lock lock(mu_);
  if (!ended_ || ended_->ID != id) return;
  ended_.reset();
  if (cur_.Refresh.empty() && !cur_.Demo) {
    unsaved_ = true;
    (void)save();
  } else if (unsaved_) {
    (void)save();  // the sign-in held over it
  }
}

Adopted Tokens::Adopt(const Held& pair) {
  std::scoped_lock lock(mu_);
  // Taken in by the read, whenever the keychain answers for the entry.
  if (!known_) adopt_ = pair;
  load(true);
  if (!known_) return Adopted::NotKnown;
  return adopted(pair);
}

Adopted Tokens::adopted(const Held& pair) {
  if (pair.ID.empty() || pair.Refresh.empty() || cur_.ID != pair.ID || cur_.Refresh.empty()) {
    return Adopted::Ended;
  }
  if (cur_.Refresh == pair.Over && !pair.Over.empty() && !renewal_ && !unmarked_) {
    // The entry was read before the pair came back (a data key that answered
    // late): it holds the pair that this one replaced, which the platform
    // has retired. The same sign-in, renewed.
    cur_.Refresh = pair.Refresh;
    cur_.Access = pair.Access;
    (void)save();
  }
  if (cur_.Refresh != pair.Refresh) {
    // The old pair while a renewal is on its way: asked again later.
    if (cur_.Refresh == pair.Over) return Adopted::Held;
    // A later pair of the sign-in: the renewal that made it retired this one.
    return Adopted::Kept;
  }
  return !unsaved_ && keptRefresh_ == pair.Refresh ? Adopted::Kept : Adopted::Held;
}

std::string Tokens::entryText(bool fileMade) const {
  json::Json doc = json::Json::object();
  doc["refresh"] = cur_.Refresh;
  doc["access"] = cur_.Access;
  if (cur_.Demo) doc["demo"] = true;
  // Read by this version only: an earlier one takes the members it knows.
  if (!cur_.Base.empty()) doc["base"] = cur_.Base;
  // An entry names a file only once the file is there: one kept in memory
  // names none (the run makes none), and one moved to the durable keychain
  // and kept again before its file is made then counts as an earlier
  // version's, held, rather than as one whose file went at its end.
  if (!cur_.ID.empty() && Marks != nullptr && Keys->Durable() &&
      (marked_ || unmarked_ || fileMade)) {
    doc["id"] = cur_.ID;
  }
  return json::Write(doc);
}

Result<void> Tokens::save() {
  const bool forget = cur_.Refresh.empty() && !cur_.Demo;
  // An entry found ended stays until its sign-in is kept to be ended: it is
  // the only record of it. A sign-in held over it (Adopt) is kept after.
  if (!forget && ended_) {
    unsaved_ = true;
    return Fail(Error("the keychain's entry records a sign-in ended here that is not kept yet"));
  }
  if (forget && ended_) {
    unsaved_ = false;
    return Ok();
  }
  const std::uint64_t change = ++changes_;
  const std::string refresh = cur_.Refresh;
  const std::string text = forget ? std::string() : entryText();
  const keychain::Keychain::Late late = [box = late_, change, refresh](const Result<void>& r) {
    std::scoped_lock lock(box->mu);
    box->got.push_back(mailbox::outcome{.change = change, .refresh = refresh, .ok = bool(r)});
  };
  // Until the keychain answers it does not hold cur_.
  unsaved_ = true;
  Result<void> r = Ok();
  {
    unlocked free(mu_);
    r = forget ? forgetIn(*Keys, Account, late) : Keys->Set(Account, text, std::nullopt, late);
  }
  // What answered late went before this call: this one's answer comes last.
  reconcile();
  if (r) keptRefresh_ = refresh;
  // Kept before its file was made, the entry names none: it is kept again
  // once the file is there.
  if (change == changes_) unsaved_ = !r || needsMark();
  if (!r) {
    tried_ = true;
    lastTry_ = now();
  }
  return r;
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

bool Tokens::signedIn() {
  return !cur_.Refresh.empty() || demoLive();
}

bool Tokens::SignedIn() {
  std::scoped_lock lock(mu_);
  load();
  return signedIn();
}

bool Tokens::Demo() {
  std::scoped_lock lock(mu_);
  load();
  return demoLive();
}

std::string Tokens::Access() {
  std::scoped_lock lock(mu_);
  (void)settle(false);
  return cur_.Access;
}

std::string Tokens::RefreshToken() {
  std::scoped_lock lock(mu_);
  load();
  return cur_.Refresh;
}

Result<void> Tokens::Set(std::string_view access, std::string_view refresh,
                         std::optional<std::string> at) {
  std::scoped_lock lock(mu_);
  load();
  if (refresh.empty()) {
    if (cur_.Refresh.empty() && !cur_.Demo) return Ok();
    cur_.Access = access;
    return save();
  }
  auto id = newSignIn();
  if (!id) return Fail(id.error());
  cur_ = saved{.Refresh = std::string(refresh),
               .Access = std::string(access),
               .Demo = false,
               .ID = *id,
               .Base = at ? std::move(*at) : (Base ? Base() : std::string())};
  marked_ = Marks != nullptr && Keys->Durable();
  unmarked_ = false;
  ++gen_;
  return save();
}

Result<void> Tokens::SetDemo(std::string_view access, std::optional<std::string> at) {
  std::scoped_lock lock(mu_);
  auto id = newSignIn();
  if (!id) return Fail(id.error());
  cur_ = saved{.Refresh = "",
               .Access = std::string(access),
               .Demo = true,
               .ID = *id,
               .Base = at ? std::move(*at) : (Base ? Base() : std::string())};
  marked_ = Marks != nullptr && Keys->Durable();
  unmarked_ = false;
  ++gen_;
  return save();
}

Result<void> Tokens::Clear() {
  Taken taken = Take();
  if (!taken.Known) return Fail(ErrNotKnown);
  if (taken.Left) return Fail(*taken.Left);
  return Ok();
}

Taken Tokens::Take(bool entryToo) {
  std::scoped_lock lock(mu_);
  load(true);
  ++gen_;
  if (!known_) return Taken{.Pair = {}, .Left = ErrNotKnown, .Known = false};
  Taken taken{.Pair = Held{.Access = cur_.Access, .Refresh = cur_.Refresh}, .Left = std::nullopt};
  if (!Keys->Durable()) replacedUnseen_ = true;
  const saved was = cur_;
  const bool marked = marked_;
  const bool early = unmarked_;
  cur_ = saved{};
  marked_ = false;
  unmarked_ = false;
  // The file first: its removal needs no room, and records the ending when
  // the keychain's own file cannot take the change.
  std::optional<Error> fileLeft;
  if (!early && marked) {
    if (auto r = unmark(was.ID); !r) fileLeft = r.error();
  }
  const bool unmarked = early || (marked && !fileLeft);
  if (!entryToo && !was.Refresh.empty() && (marked || early)) {
    // The entry records one ending only: that of a sign-in found ended, not
    // kept yet, which the sign-in held was taken in over (Adopt).
    if (ended_) {
      taken.Left = Error("the keychain's entry records the ending of another sign-in");
      return taken;
    }
    ended_ = Ended{.Pair = taken.Pair, .ID = was.ID, .Base = was.Base};
    if (!unmarked) taken.Left = Errorf("%w: %w", ErrFileLeft, *fileLeft);
    return taken;
  }
  if (auto gone = save(); !gone && !unmarked) taken.Left = gone.error();
  return taken;
}

void Tokens::Moved() {
  std::scoped_lock lock(mu_);
  ++moves_;
  if (cur_.Refresh.empty() && !cur_.Demo && !ended_) {
    // What the durable keychain holds is read now. When this run signed
    // somebody in or out meanwhile, that was over it, unseen: it is ended.
    known_ = false;
    tried_ = false;
    // Kept until a read has acted on it: a second settling that hears of
    // the move while the first one's read failed does not clear it.
    endUnseen_ = endUnseen_ || replacedUnseen_;
  } else if ((!cur_.Refresh.empty() || cur_.Demo) && !cur_.ID.empty() && Marks != nullptr) {
    unsaved_ = true;  // its entry names its file once the file is there
  }
  replacedUnseen_ = false;
  (void)settle(true);
}

bool Tokens::SignedInAs(std::uint64_t signIn) {
  std::scoped_lock lock(mu_);
  load();
  return gen_ == signIn && signedIn();
}

std::uint64_t Tokens::SignIn() {
  std::scoped_lock lock(mu_);
  load();
  return gen_;
}

std::optional<std::string> Tokens::AccessOf(std::uint64_t signIn) {
  std::scoped_lock lock(mu_);
  (void)settle(false);
  if (gen_ != signIn) return std::nullopt;
  return cur_.Access;
}

std::optional<std::string> Tokens::BaseOf(std::uint64_t signIn) {
  std::scoped_lock lock(mu_);
  load();
  if (gen_ != signIn) return std::nullopt;
  if (cur_.Refresh.empty() && !cur_.Demo) return std::string();
  return cur_.Base;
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
      // A keychain that has not answered says nothing of the sign-in: no
      // renewal is refused, and nothing is wiped, on the strength of it.
      if (!known_) return Renewed{.access = "", .err = ErrNotKnown};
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
        // To the address the sign-in was made under, whatever is in force
        // by now: its refresh token is that platform's, and no other's.
        worker_ = std::jthread([this, flight, gen = gen_, refresh = cur_.Refresh, base = cur_.Base,
                                callCtx = std::move(callCtx), cancel = std::move(cancel),
                                endCuttable = std::move(endCuttable)] {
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
      const std::string id = cur_.ID;
      const bool marked = marked_;
      cur_ = saved{};
      marked_ = false;
      unmarked_ = false;
      refused_ = gen;
      // What does not go through is owed; meanwhile the sign-in has ended in
      // memory, and the next start's renewal is refused again.
      if (marked) (void)unmark(id);
      (void)save();
    }
    result.err = got.error();
  } else {
    cur_ = saved{.Refresh = got->refresh,
                 .Access = got->access,
                 .Demo = false,
                 .ID = cur_.ID,
                 .Base = cur_.Base};
    result.access = got->access;
    // A pair the keychain did not take is owed: the platform has retired the
    // one it holds.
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
