#include "keychain/keychain.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/format.h"

namespace velkora::keychain {

// Never destroyed: a call still on its way on a thread of its own (a
// back-end that hangs past the close) may hand them back, or wrap them, while
// the program's own objects are destroyed at its exit.
const Error& ErrNotFound = *new Error("keychain: not found");
const Error& ErrLate = *new Error("keychain: no answer in time");

// Each call to the back-end runs on a thread of its own that holds only what
// the call needs, so that a back-end that hangs holds its thread alone: the
// caller stops waiting at its bound, or when the close cuts the line. The
// calls to one entry go one at a time: what the entry ends up holding is
// what the last call that went through wrote.
struct Keychain::line {
  explicit line(Clock::duration b) : bound(b) {}
  struct lane {
    bool busy = false;  // a call to the entry is on its way
    bool late = false;  // and its caller has given up on it
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, lane, std::less<>> lanes;
  Clock::duration bound;
  std::uint64_t cuts = 0;
  std::optional<Clock::duration> afterCut;
};

namespace {

template <class T>
struct answer {
  std::optional<Result<T>> got;
  bool abandoned = false;  // the caller stopped waiting
};

Error late(std::string_view entry) {
  return Errorf("%w: the keychain has not answered for %q", ErrLate, entry);
}

// The moment of the innermost Within on this thread (see Within).
thread_local std::optional<Keychain::Clock::time_point> callerUntil;

}  // namespace

Within::Within(std::optional<std::chrono::steady_clock::time_point> until) : outer_(callerUntil) {
  if (until && (!callerUntil || *until < *callerUntil)) callerUntil = until;
}

Within::~Within() {
  callerUntil = outer_;
}

template <class T>
Result<T> Keychain::call(std::string_view entry, std::function<Result<T>()> fn,
                         std::optional<Clock::time_point> until,
                         std::function<void(const Result<T>&)> onLate) const {
  const std::shared_ptr<line> l = line_;
  std::unique_lock lock(l->mu);
  const std::uint64_t cuts = l->cuts;
  const auto now = Clock::now();
  Clock::time_point end = until ? *until : now + l->bound;
  if (l->afterCut) end = std::min(end, now + *l->afterCut);
  if (callerUntil) end = std::min(end, *callerUntil);
  // Nobody waits for a call whose moment has passed: it is not made.
  if (end <= now) return Fail(late(entry));
  auto at = l->lanes.find(entry);
  if (at == l->lanes.end()) at = l->lanes.emplace(std::string(entry), line::lane{}).first;
  line::lane* lane = &at->second;
  // A call that has not answered for its own caller has the back-end stuck:
  // this one would only queue behind it.
  if (lane->busy && lane->late) return Fail(late(entry));
  const auto cut = [&] { return l->cuts != cuts; };
  l->cv.wait_until(lock, end, [&] { return !lane->busy || cut(); });
  if (lane->busy || cut()) return Fail(late(entry));
  lane->busy = true;
  auto slot = std::make_shared<answer<T>>();
  std::thread([l, lane, slot, fn = std::move(fn), onLate = std::move(onLate)] {
    Result<T> r = fn();
    bool abandoned = false;
    {
      std::scoped_lock done(l->mu);
      abandoned = slot->abandoned;
      if (!abandoned) slot->got = r;
    }
    // Told before the entry's next call can start, so that what a caller
    // learns of the entry comes in the order the back-end answered.
    if (abandoned && onLate) onLate(r);
    {
      std::scoped_lock done(l->mu);
      lane->busy = false;
      lane->late = false;
    }
    l->cv.notify_all();
  }).detach();
  l->cv.wait_until(lock, end, [&] { return slot->got.has_value() || cut(); });
  if (!slot->got) {
    slot->abandoned = true;
    lane->late = true;
    return Fail(late(entry));
  }
  return std::move(*slot->got);
}

void Keychain::SetBound(Clock::duration bound) {
  std::scoped_lock lock(line_->mu);
  line_->bound = bound;
}

Keychain::Clock::duration Keychain::Bound() const {
  std::scoped_lock lock(line_->mu);
  return line_->bound;
}

void Keychain::Cut(Clock::duration after) {
  {
    std::scoped_lock lock(line_->mu);
    ++line_->cuts;
    line_->afterCut = after;
  }
  line_->cv.notify_all();
}

std::string Target(std::string_view service, std::string_view entry) {
  std::string t;
  t.reserve(service.size() + 1 + entry.size());
  t.append(service);
  t.push_back(':');
  t.append(entry);
  return t;
}

std::shared_ptr<Keychain> Keychain::Open(std::string service) {
  return Open(std::move(service), PlatformBackend());
}

std::shared_ptr<Keychain> Keychain::Open(std::string service, std::shared_ptr<Backend> backend,
                                         Clock::duration bound) {
  return std::shared_ptr<Keychain>(new Keychain(std::move(service), std::move(backend), bound));
}

Keychain::Keychain(std::string service, std::shared_ptr<Backend> backend, Clock::duration bound)
    : service_(std::move(service)),
      backend_(std::move(backend)),
      line_(std::make_shared<line>(bound)),
      durable_(probe()) {}

// Only an answer to one look-up, found or missing, makes the Keychain
// durable: at Open, and again at each Reprobe of a memory-only one.
bool Keychain::probe() const {
  if (!backend_ || !checkService()) return false;
  auto got = call<std::string>(
      "probe", [b = backend_, s = service_] { return b->Read(s, "probe"); }, std::nullopt, nullptr);
  return got.has_value() || got.error().Is(ErrNotFound);
}

Result<void> Keychain::checkService() const {
  if (service_.size() >= kMaxService) {
    return Fail(Errorf("keychain: a service name of %d bytes is too long (at most %d)",
                       service_.size(), kMaxService - 1));
  }
  return Ok();
}

Result<void> Keychain::checkValue(std::string_view value) const {
  if (value.size() > kMaxValue) {
    return Fail(Errorf("keychain: a value of %d bytes is more than the %d a credential holds",
                       value.size(), kMaxValue));
  }
  return Ok();
}

Result<std::string> Keychain::Get(std::string_view entry,
                                  std::optional<Clock::time_point> until) const {
  if (!durable_.load()) {
    std::scoped_lock lock(mu_);
    if (!durable_.load()) {
      auto it = memory_.find(entry);
      if (it == memory_.end()) return Fail(ErrNotFound);
      return it->second;
    }
  }
  if (auto ok = checkService(); !ok) return Fail(ok.error());
  return call<std::string>(
      entry, [b = backend_, s = service_, e = std::string(entry)] { return b->Read(s, e); }, until,
      nullptr);
}

Result<void> Keychain::Set(std::string_view entry, std::string_view value,
                           std::optional<Clock::time_point> until, Late late) {
  if (!durable_.load()) {
    std::scoped_lock lock(mu_);
    if (!durable_.load()) {
      memory_.insert_or_assign(std::string(entry), std::string(value));
      return Ok();
    }
  }
  if (auto ok = checkService(); !ok) return ok;
  if (auto ok = checkValue(value); !ok) return ok;
  return call<void>(
      entry,
      [b = backend_, s = service_, e = std::string(entry), v = std::string(value)] {
        return b->Write(s, e, v);
      },
      until, std::move(late));
}

Result<void> Keychain::Delete(std::string_view entry, std::optional<Clock::time_point> until,
                              Late late) {
  if (!durable_.load()) {
    std::scoped_lock lock(mu_);
    if (!durable_.load()) {
      if (auto it = memory_.find(entry); it != memory_.end()) memory_.erase(it);
      return Ok();
    }
  }
  if (auto ok = checkService(); !ok) return ok;
  // A missing entry is no error, for a late caller too.
  return call<void>(
      entry,
      [b = backend_, s = service_, e = std::string(entry)]() -> Result<void> {
        auto gone = b->Remove(s, e);
        if (!gone && gone.error().Is(ErrNotFound)) return Ok();
        return gone;
      },
      until, std::move(late));
}

namespace {

Keychain::Moved durableNow() {
  Keychain::Moved moved;
  moved.durable = true;
  return moved;
}

Keychain::Moved stillInMemory(Error err) {
  Keychain::Moved moved;
  moved.err = std::move(err);
  return moved;
}

}  // namespace

Keychain::Moved Keychain::Reprobe() {
  if (durable_.load()) return durableNow();
  if (!backend_) return Moved{};
  if (auto ok = checkService(); !ok) return stillInMemory(ok.error());
  auto got = call<std::string>(
      "probe", [b = backend_, s = service_] { return b->Read(s, "probe"); }, std::nullopt, nullptr);
  if (!got && !got.error().Is(ErrNotFound)) {
    return stillInMemory(Errorf("keychain: the back-end still does not answer: %w", got.error()));
  }
  std::scoped_lock lock(mu_);
  // Another Reprobe may have moved the entries while this one looked.
  if (durable_.load()) return durableNow();
  Moved moved;
  if (auto ok = move(moved); !ok) {
    moved.err = ok.error();
    return moved;
  }
  memory_.clear();
  durable_.store(true);
  moved.durable = true;
  moved.mine = true;
  return moved;
}

Result<void> Keychain::move(Moved& moved) {
  // A value the back-end would refuse stops the move before it writes
  // anything.
  for (const auto& [entry, value] : memory_) {
    if (auto ok = checkValue(value); !ok) {
      return Fail(
          Errorf("keychain: the entry %q cannot move to the back-end: %w", entry, ok.error()));
    }
  }
  // One bound for the whole move: the calls of the run wait for it.
  const auto until = Clock::now() + Bound();
  for (const auto& [entry, value] : memory_) {
    auto old = call<std::string>(
        entry, [b = backend_, s = service_, e = entry] { return b->Read(s, e); }, until, nullptr);
    if (!old && !old.error().Is(ErrNotFound)) {
      return Fail(Errorf("keychain: reading the entry %q before moving it to the back-end: %w",
                         entry, old.error()));
    }
    auto written = call<void>(
        entry, [b = backend_, s = service_, e = entry, v = value] { return b->Write(s, e, v); },
        until, nullptr);
    if (auto ok = written; !ok) {
      return Fail(Errorf("keychain: moving the entry %q to the back-end: %w", entry, ok.error()));
    }
    // Only once it is written over: a value the write did not replace is
    // still the back-end's, and the next move reports it.
    if (old && *old != value) moved.displaced.emplace_back(entry, std::move(*old));
  }
  return Ok();
}

}  // namespace velkora::keychain
