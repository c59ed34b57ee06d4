// The outbox: the write-behind queue of API requests that must not be lost,
// kept as rows of the store's outbox table with sealed bodies, and the sender
// that delivers them (grouping answers, keeping messages in order, retrying
// with a growing delay, refusing what the platform refuses).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

namespace velkora::store {
class Store;
}  // namespace velkora::store

namespace velkora::logging {
class Logger;
}  // namespace velkora::logging

namespace velkora::outbox {

// One queued request, waiting or refused, as a row was read.
struct Item {
  std::int64_t ID = 0;  // grows in the order rows were inserted
  std::string Kind;
  std::string Method;
  std::string Path;
  std::optional<std::string> Body;  // opened; absent when it did not open
  std::string Dedupe;
  int Attempts = 0;
  std::string LastError;
  bool Refused = false;
  std::int64_t CreatedAt = 0;  // Unix milliseconds of the store's clock
  // The store's key generation when the row was read: the row belongs to the
  // sign-in of that generation, and a send or an after-send step of it must
  // not outlive that sign-in's wipe. Absent for an item made by hand.
  std::optional<std::uint64_t> Generation;

 private:
  friend class Outbox;
  bool unreadable = false;  // the body did not open with the data key
};

// A platform's answer to one request, whatever its status.
struct Reply {
  int Status = 0;
  std::string Body;
};

// Sends one request (context, method, path, body). An error means that the
// request did not reach the platform.
using Sender = std::function<Result<Reply>(const Context&, std::string_view method,
                                           std::string_view path, std::string_view body)>;

// Merges a new request body into the one still waiting under the same key.
// It runs inside the store's transaction, so it must not use the store.
using Merge = std::function<Result<std::string>(std::string_view old, std::string_view fresh)>;

// Counts of the table: rows still to be sent (due, leased and retrying alike)
// and rows the platform refused.
struct Tally {
  std::int64_t Waiting = 0;
  std::int64_t Refused = 0;
};

class Outbox {
 public:
  // Timings of the sender.
  static constexpr std::chrono::milliseconds kIdleWait{60'000};
  static constexpr std::chrono::milliseconds kShortestWait{50};
  static constexpr std::chrono::milliseconds kLongestWait{60'000};
  static constexpr std::size_t kMaxAnswers = 300;

  // The outbox of `s`, sending through `send`. The jitter comes from the
  // process's random source.
  Outbox(store::Store& s, Sender send);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Called for every request that went, with the row as the pass read it and
  // the reply that carried it, before the row is deleted: a process killed in
  // between sends the row again and calls this again for it, so what it
  // records must come out the same however often it runs for one row. A hook
  // that could not record may put the row again under its key with replace:
  // the new row outlives the pass's delete. The Sender gets the rows'
  // generation as a store::KeptFor value of its context. Set before Run
  // starts; runs under the pass's lock and must not start a pass.
  std::function<void(const Item&, std::string_view reply)> OnSent;
  // Called once at the end of a pass that found the platform out of reach.
  std::function<void()> OnOffline;
  // Where the outbox says, once for each stretch of it, that the store does
  // not take what a pass must record (a full or read-only disk). Nowhere when
  // absent. Set before Run starts.
  std::shared_ptr<logging::Logger> Log;

  // Replaces the jitter source (tests give a fixed one). Set before Run starts.
  void SetRandom(Random rnd) { rnd_ = std::move(rnd); }

  // Queues a request under `dedupe`: with `replace` a row of that key (waiting
  // or refused) gives way to the new one, else the new one is dropped.
  Result<void> Put(const Context& ctx, std::string_view kind, std::string_view method,
                   std::string_view path, std::string_view body, std::string_view dedupe,
                   bool replace);
  // Queues a request held back for `lease`; an existing row of the key stays.
  // Does not wake the sender.
  Result<void> PutLeased(const Context& ctx, std::string_view kind, std::string_view method,
                         std::string_view path, std::string_view body, std::string_view dedupe,
                         std::chrono::milliseconds lease);
  // Queues a request merged into the waiting one of the same key (when there
  // is one and it opens). A failed merge leaves the table as it was.
  Result<void> PutMerged(const Context& ctx, std::string_view kind, std::string_view method,
                         std::string_view path, std::string_view body, std::string_view dedupe,
                         const Merge& merge);

  // Makes the row of `dedupe` due at once and wakes the sender.
  Result<void> Release(const Context& ctx, std::string_view dedupe);
  // Deletes the row of `dedupe`, whatever its state.
  Result<void> Remove(const Context& ctx, std::string_view dedupe);
  // Deletes the row `id` only when it was refused.
  Result<void> Forget(const Context& ctx, std::int64_t id);
  // Makes every row that waits because the line was lost due at once, and
  // wakes the sender. Errors are ignored; a row whose wait for the line could
  // not be recorded is let go from its hold all the same.
  void Reconnected(const Context& ctx);
  // Wakes the sender; never blocks.
  void Kick();

  // Waiting rows whose dedupe key begins with `prefix`, in id order, leased
  // and due alike; rows whose bodies do not open are left out.
  Result<std::vector<Item>> WaitingFor(const Context& ctx, std::string_view prefix);
  // Waiting rows whose path begins with `prefix` (compared exactly), in id
  // order; rows whose bodies do not open are left out.
  Result<std::vector<Item>> Waiting(const Context& ctx, std::string_view prefix);
  // Refused rows, newest first, those whose bodies do not open included.
  Result<std::vector<Item>> RefusedItems(const Context& ctx);
  // The last error of every refused row, by dedupe key.
  Result<std::map<std::string, std::string>> RefusedWhy(const Context& ctx);
  // Waiting and refused rows, from one statement; needs no data key.
  Result<Tally> Counts(const Context& ctx);

  // The body as compact JSON, or unchanged when it is not one JSON value.
  static std::string Compact(std::string_view body);

  // The sending loop: a pass, then a wait for the next due row, a wake-up or
  // the end of `ctx`, which ends it.
  void Run(const Context& ctx);
  // One sending pass; gives the number of rows that the platform took.
  int Flush(const Context& ctx);
  // One pass over every waiting row, also those still waiting out a retry
  // delay, for a sign-out that is about to forget them. Leased rows stay out:
  // whoever holds the lease is sending them itself.
  int FlushAll(const Context& ctx);
  // The delay before the next try of a request that failed `attempts` times.
  std::chrono::nanoseconds Backoff(int attempts) const;
  // How long the loop waits after a pass when nothing wakes it: until the
  // next row falls due, a held row at the end of its hold, within the
  // shortest and the longest wait.
  std::chrono::milliseconds NextWait(const Context& ctx);

 private:
  struct Pass {
    int sent = 0;
    bool readFailed = false;          // the due rows could not be read
    bool recorded = false;            // a write of what became of a row went through
    std::optional<Error> unrecorded;  // the first such write that failed
  };
  // A row whose outcome (taken, refused, to be tried again) the store did not
  // take. It stays due on disk, so it waits out this hold in memory instead:
  // sent again at once, a request the platform took would go many times a
  // second for as long as the disk is full.
  struct Hold {
    std::int64_t until = 0;  // store time (Unix milliseconds) it ends
    int times = 0;           // holds in a row, each one longer
    bool offline = false;    // it waits for the line
  };
  struct Outcome {
    int sent = 0;
    bool offline = false;
  };
  using Group = std::vector<const Item*>;

  // Held through a whole pass. A pass waits for the one under way only as
  // long as its own context lives, so that a sign-out's bounded pass, or one
  // whose window is closing, is not held by a slow pass of the loop.
  class passLock {
   public:
    bool lock(const Context& ctx);
    void unlock();

   private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool held_ = false;
  };

  Result<void> insert(const Context& ctx, std::string_view verb, std::string_view kind,
                      std::string_view method, std::string_view path, std::string_view body,
                      std::string_view dedupe, std::optional<std::chrono::milliseconds> lease);
  Result<std::vector<Item>> query(const Context& ctx, std::string_view where,
                                  std::string_view order, store::Args args);
  Result<std::vector<Item>> readableQuery(const Context& ctx, std::string_view where,
                                          store::Args args);

  Pass flush(const Context& ctx, bool all);
  Pass sendDue(const Context& ctx, bool all);
  void report(const Pass& pass);
  std::vector<Group> groups(const Group& rows) const;
  bool behind(const Context& ctx, Pass& pass, const Item& row);
  Outcome sendGroup(const Context& ctx, Pass& pass, const Group& group);
  // Runs `sql` once per row (bound to `text`, when given, and the row's id) in
  // one transaction.
  Result<void> each(const Context& ctx, const Group& rows, std::string_view sql,
                    std::optional<std::string_view> text = std::nullopt);
  void refuse(const Context& ctx, Pass& pass, const Group& rows, std::string_view why);
  void retry(const Context& ctx, Pass& pass, const Group& rows, std::string_view why);
  // Notes what became of the write of `rows`' outcome: a write that went
  // through ends their holds, one that failed holds them.
  void settle(const Context& ctx, Pass& pass, const Group& rows, const Result<void>& written,
              bool offline = false);
  void hold(const Group& rows, bool offline);
  // Keeps only the holds of rows among `rows`: the others are gone, refused
  // or no longer due.
  void keepHolds(const std::vector<Item>& rows);
  bool held(std::int64_t id, std::int64_t now);
  std::int64_t holdEnd(std::int64_t id);

  store::Store& s_;
  Sender send_;
  Signal kick_;
  passLock mu_;
  Random rnd_;
  std::mutex heldMu_;                  // guards held_; never held while the store is used
  std::map<std::int64_t, Hold> held_;  // by row id
  // A pass could not record, and none has recorded since; under the pass lock.
  bool refusing_ = false;
};

}  // namespace velkora::outbox
