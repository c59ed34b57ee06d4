// The credential store: a few named secrets of one install (the sign-in and
// the data key), kept by the platform's credential store, or in memory while
// that store does not answer: from the opening until a Reprobe finds it.
// Every call that reaches the platform's store is bounded here: a real one
// hangs on an unlock prompt or a service that does not answer, and no caller
// waits on it longer than its bound.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "keychain/backend.h"

namespace velkora::keychain {

// A credential holds at most this many bytes of value.
inline constexpr std::size_t kMaxValue = 2560;
// A service name must be shorter than this.
inline constexpr std::size_t kMaxService = 512;

// How long a call waits for the back-end by default: an unlock prompt or a
// Secret Service that does not answer on D-Bus holds its caller no longer.
inline constexpr std::chrono::seconds kBound{5};

// A call that did not answer within its bound: "keychain: no answer in time".
// One that was on its way may still go through later (see Late).
extern const Error& ErrLate;

// While one lives on a thread, every keychain call made on that thread waits
// at most until `until` as well, whatever its own moment or bound: laid once
// where a request enters, with the request's deadline, it makes each call made
// on the request's behalf, however deep in the tokens or the store, end by
// that deadline, so that the request answers from what it has. Nested ones
// keep the earliest moment; an absent one changes nothing. Work handed to
// another thread (a renewal's keeping, a task) is no longer the request's own,
// and keeps the keychain's bound.
class Within {
 public:
  explicit Within(std::optional<std::chrono::steady_clock::time_point> until);
  ~Within();
  Within(const Within&) = delete;
  Within& operator=(const Within&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

// Safe for use from many threads. Whether entries outlive the process is
// decided by Open, and may change once, from memory to durable, by a Reprobe
// that finds the back-end answering; a durable Keychain stays durable.
class Keychain {
 public:
  // Opens the store of `service` on the platform's back-end. Never fails: when
  // the back-end does not answer one look-up of the entry "probe" (a missing
  // one is an answer), the Keychain keeps its entries in memory until a
  // Reprobe moves them.
  static std::shared_ptr<Keychain> Open(std::string service);
  // The same on a given back-end; a null back-end gives a memory-only Keychain.
  // `bound` is what a call waits at most when its caller names no moment,
  // the look-up at the opening included (see SetBound).
  static std::shared_ptr<Keychain> Open(std::string service, std::shared_ptr<Backend> backend,
                                        std::chrono::steady_clock::duration bound = kBound);

  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  using Clock = std::chrono::steady_clock;
  // Told, on the call's own thread, how a change whose caller stopped waiting
  // (ErrLate) ended once the back-end answered after all, before the entry's
  // next call starts. Never called for a change that never reached the
  // back-end.
  using Late = std::function<void(const Result<void>&)>;

  // Calls to one entry reach the back-end one at a time, so that none
  // overtakes another on its way. Each waits, for its
  // turn and its answer, until `until` (absent: Bound from now), or until
  // Cut; then it gives ErrLate. One asked for while an earlier call to the
  // same entry is still on its way after its caller gave up fails at once
  // with ErrLate, and never reaches the back-end. A Within on the caller's
  // thread ends the wait at its moment too.

  // The entry's value; ErrNotFound when it is missing, else the back-end's
  // failure as it is.
  Result<std::string> Get(std::string_view entry,
                          std::optional<Clock::time_point> until = std::nullopt) const;
  // In durable mode a value over 2560 bytes (or a service name of 512 bytes
  // or more) is refused before the back-end is asked, and the earlier value
  // stays. In memory it never fails.
  Result<void> Set(std::string_view entry, std::string_view value,
                   std::optional<Clock::time_point> until = std::nullopt, Late late = nullptr);
  // A missing entry is no error.
  Result<void> Delete(std::string_view entry, std::optional<Clock::time_point> until = std::nullopt,
                      Late late = nullptr);
  // How long a call waits for the back-end when its caller names no moment.
  void SetBound(Clock::duration bound);
  Clock::duration Bound() const;
  // The program's close: the calls waiting for the back-end now stop waiting
  // (ErrLate), and those asked for afterwards wait at most `after`.
  void Cut(Clock::duration after);
  // True when entries go to the platform's store and outlive the process.
  bool Durable() const { return durable_.load(); }
  const std::string& Service() const { return service_; }

  struct Moved {
    bool durable = false;  // the Keychain keeps its entries in the back-end now
    // This call made the move; false when the Keychain was durable already
    // (from Open, or moved by another call), so that one move is acted on once.
    bool mine = false;
    // Entries whose back-end value the move replaced with the one kept in memory: name and
    // the back-end's old value (only entries that existed there with another value).
    std::vector<std::pair<std::string, std::string>> displaced;
    std::optional<Error> err;  // why it is still memory-only, when it is
  };
  // Looks for the back-end of a memory-only Keychain again: one look-up of
  // "probe", as at Open. When it answers, every entry kept in memory is
  // written to the back-end (in name order, over what the back-end holds
  // under that name) and the Keychain is durable from then on; the calls made
  // meanwhile wait for the move and then go to the back-end. A failed
  // look-up, read or write (or a value or service name that Set would refuse)
  // leaves it memory-only with its entries in memory, and a later Reprobe
  // starts the move again; what was displaced before the failure is reported
  // all the same, since the back-end no longer holds it. Entries deleted
  // while in memory are not deleted from the back-end. A durable Keychain
  // answers at once, a Keychain with no back-end answers memory-only with no
  // error; neither calls a back-end.
  Moved Reprobe();

 private:
  Keychain(std::string service, std::shared_ptr<Backend> backend, Clock::duration bound);
  bool probe() const;
  // Runs `fn` against the back-end within the bound (see Get).
  template <class T>
  Result<T> call(std::string_view entry, std::function<Result<T>()> fn,
                 std::optional<Clock::time_point> until,
                 std::function<void(const Result<T>&)> late) const;
  Result<void> checkService() const;
  Result<void> checkValue(std::string_view value) const;
  // Writes the memory's entries to the back-end (mu_ held).
  Result<void> move(Moved& moved);

  const std::string service_;
  const std::shared_ptr<Backend> backend_;
  // Where the back-end's calls wait (keychain.cpp); shared with the threads
  // of the calls, which may outlive the Keychain.
  struct line;
  const std::shared_ptr<line> line_;
  // Guards memory_ and the change of durable_: a memory-mode call looks at
  // durable_ again once it holds it, so none lands in the memory a move has
  // emptied.
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> memory_;
  std::atomic<bool> durable_;
};

}  // namespace velkora::keychain
