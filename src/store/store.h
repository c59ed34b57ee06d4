// The store: the one SQLite file that keeps what the desktop holds about its
// user, its schema and settings, and the data key that seals its sealed cells.
//
// How to add an operation:
//  - Get the data key first (DataKey), before any transaction: the key lock
//    comes before the connection, never the other way round. Seal and open
//    cells with sealCell/openCell (cells.h) under ad(table, row id, column).
//  - Run single statements on Database() (each takes the connection for itself)
//    or several in one transaction with InTx; inside it use only the Tx, never
//    Database() or another Store operation (the thread already holds the
//    connection: such a call fails with an error instead of waiting for itself).
//  - Row functions must not start another query on the Store; collect what you
//    need and query again after the first has returned.
//  - Times written by the store come from Now() (Unix milliseconds).
//  - Helpers that run either on the database or inside a transaction take a
//    Querier& (db.h).
//  - The kept records' operations are declared in the marked section below and
//    defined in their own files (records*.cpp); their types are in records.h.
//  - A new table joins through a Part (schema.h), so that migration, sealing at
//    rest and wipes cover it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "seal/key.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/secrets.h"

namespace velkora::logging {
class Logger;
}

namespace velkora::store {

// Records of the kept data (records.h).
struct Cached;
struct Download;
struct KeyRow;
struct Given;
struct TheoryQuestion;
struct TheoryAnswer;
struct Video;
struct VideoPosition;
struct Revoke;
struct SubjectCount;

// The error of a store that has no Secrets: "store: no keychain".
extern const Error errNoKeychain;
// "no keychain answered: the data key is out of reach".
extern const Error errKeyOutOfReach;
// "the data key was wiped while this was being written": a sealed write that
// took the key before a Wipe reached the database after it. Nothing is written.
extern const Error errStaleKey;
// "the last person's things are not forgotten yet": a Wipe did not go through
// (the file refused its writes), so the data key is given to nobody until it
// does. The error that carries it also wraps the cause (such as "the disk is
// full").
extern const Error errWipeOwed;
// "the data key is being settled, and the keychain has not answered yet": the
// key lock was held, by a settling or a wipe waiting for the keychain, past
// the caller's deadline or the store's bound (Options::keyWait).
extern const Error errKeyLate;

// A context value: what is written under it belongs to the kept data of this
// generation (Store::Generation when the platform request it answers was
// sent). Once a Wipe has started a newer generation such a write fails with
// errStaleKey and writes nothing, so an answer that arrives after a sign-out
// cannot put the signed-out person's things into the emptied store.
struct KeptFor {
  std::uint64_t Generation = 0;
};

// What a settling reports once: the kept data was wiped because its key was
// lost, and whether that wipe deleted any row.
struct LostFacts {
  bool lost = false;
  bool rows = false;
};

class Store {
 public:
  struct Options {
    // The schema parts, in registry order.
    std::vector<Part> parts = DefaultParts();
    // Where a failed compaction is reported; nowhere when absent.
    std::shared_ptr<logging::Logger> log;
    // Tests only; empty in the product. Called on the calling thread with the
    // name of each step as it is reached. A sealed write: "key-taken", between
    // its key and its transaction, with no lock held. A wipe, with the key
    // lock held (the hook must not call the store then): "marked" (the wipe
    // is recorded in the database), "next-key" (its new key is kept under
    // "datakey.next"), "resealed" (inside the transaction, before the
    // commit), "committed" and "compacted"; then, with no lock held,
    // "promoted" (the new key is the entry "datakey") and "next-deleted". A
    // settling that finishes a wipe cut short runs the same steps, from
    // "next-key" or "resealed" to "next-deleted", all with the lock held.
    // Settle's promotion runs "promoted" and "next-deleted" with no lock held.
    std::function<void(std::string_view step)> onStep;
    // How long a caller of the data key waits, at most, for a settling or a
    // wipe that holds the key lock (its own deadline, when sooner): the
    // keychain those wait for may hang.
    std::chrono::milliseconds keyWait = std::chrono::seconds(5);
  };

  // Opens (creating it when missing) the file at `path` and brings its schema
  // up to date. Errors read "store <path>: <cause>". `secrets` may be absent;
  // nothing sealed can then be read or written.
  static Result<std::unique_ptr<Store>> Open(const std::string& path,
                                             std::shared_ptr<Secrets> secrets);
  static Result<std::unique_ptr<Store>> Open(const std::string& path,
                                             std::shared_ptr<Secrets> secrets, Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database.
  Result<void> Close();

  // The store's clock, in Unix milliseconds: the system time unless SetClock
  // replaced it.
  std::int64_t Now() const;
  void SetClock(std::shared_ptr<const Clock> clock);

  // The one connection. The outbox runs its statements on it directly.
  DB& Database() { return *db_; }

  // Runs `fn(Tx&)` in one transaction: committed when it succeeds, rolled back
  // with its error unchanged when it fails.
  template <class F>
  auto InTx(const Context& ctx, F&& fn) {
    return db_->InTx(ctx, std::forward<F>(fn));
  }

  // Settings: an absent key reads as the empty text with no error.
  Result<std::string> Setting(const Context& ctx, std::string_view key);
  Result<void> SetSetting(const Context& ctx, std::string_view key, std::string_view value);

  // The data key, settled on first use (datakey.cpp); shared by every thread
  // and kept until Wipe. While a wipe is owed (WipeOwed) every call tries it
  // again first, and fails with errWipeOwed while it still does not go
  // through.
  Result<seal::Key> DataKey(const Context& ctx);
  // Settles the key and gives only the error.
  Result<void> Unlock(const Context& ctx);
  // Whether a settling wiped the kept data for a lost key (and deleted rows);
  // cleared by reading, so that it is reported once.
  LostFacts Lost();
  // What a settling that finds the key of the kept data gone runs first,
  // before the rows and the check value go (after that, nothing tells a
  // later settling of the loss): it records what must end with that data.
  // Its failure fails the settling with nothing deleted, so that the next
  // one finds the loss again. Called with the key lock held and no
  // transaction open: it must not call the store. Absent: nothing runs.
  void BeforeForgettingALostKey(std::function<Result<void>()> record);
  // Deletes every kept row of a person and the person's settings and renews
  // the data key. The sign-ins still to be ended are kept with their ids,
  // sealed again under the new key; every step is kept on disk, so a wipe cut
  // short (by a kill, a failure) is finished by the next settling and loses
  // none of them. When the data key is out of reach or the keychain does not
  // take a new one, the person's rows go all the same and the sign-ins stay
  // under the key that sealed them, and the error says so. The wipe runs
  // without the context's cancellation: once begun it goes to its end.
  //
  // A wipe that cannot delete the rows (the file refuses its writes) fails
  // closed: the data key is forgotten and the generation moves on, so that
  // nothing of the person is read, written or sent any more; the wipe is owed
  // (WipeOwed), recorded in the file when the file takes that much, and tried
  // again by every settling and by FinishWipe until it goes through. Its error
  // then Is errWipeOwed. What fails after the rows are gone (the keychain's
  // promotion of the new key, the deletion of its next entry, the compaction)
  // is in the error too, but owes nothing: when the keychain does not take the
  // new key as its entry, the store uses it all the same and keeps it under
  // "datakey.next", whence Settle, a later wipe or the next start promotes it.
  Result<void> Wipe(const Context& ctx);
  // Tries a wipe that is owed again (and, first, a promotion of the data key
  // that the keychain refused, as Settle does). Ok when no wipe is owed or it
  // now went through; else errWipeOwed with the cause.
  Result<void> FinishWipe(const Context& ctx);
  // What the store owes, tried again off the request path (the proxy calls it
  // at every settling: its probe ticks and the close). First a promotion of
  // the data key that the keychain refused, with no lock held while the
  // keychain answers, so that a keychain that hangs holds up no sealed read or
  // write (its refusal was logged when it first came, and is not this call's
  // error); then a wipe that is owed, as FinishWipe; then, with a key settled
  // and a durable keychain, a key made while the keychain lived in memory is
  // marked as kept durably ("seal.memory" emptied). Ok when nothing is owed
  // any more; else the owed wipe's error (errWipeOwed) or the setting's.
  Result<void> Settle(const Context& ctx);
  // Whether the person's rows may still be there because a wipe did not go
  // through (one of this run's, or one cut short that a settling could not
  // finish). Safe from any thread.
  bool WipeOwed() const { return wipeOwed_.load(); }
  // Whether anything of a person is kept: a row of the tables that Wipe
  // empties, other than the sign-ins still to be ended and the answers kept
  // for nobody (Cached::Nobodys), or a person's setting.
  Result<bool> HoldsAnything(const Context& ctx);

  // The data key of a sealed write, with the key generation it belongs to.
  // A Wipe starts a new generation in the transaction that deletes the rows,
  // so a write that took the key just before a wipe cannot commit after it
  // under the forgotten key (its rows would then open with no key).
  struct WriteKey {
    seal::Key Key;
    std::uint64_t Generation = 0;
  };
  // Under a KeptFor value the write keeps that value's generation, and fails
  // at once when it is no longer the current one.
  Result<WriteKey> KeyToWrite(const Context& ctx);
  // The current key generation, for a KeptFor value.
  std::uint64_t Generation() const { return generation_.load(); }
  // Inside the write's transaction, before it writes: errStaleKey when a Wipe
  // has forgotten the key since it was taken. The one connection orders the
  // two, so a write that passes commits before the wipe deletes.
  Result<void> StillCurrent(const WriteKey& key) const;
  // A sealed write in one transaction: `fn(key, tx)` runs only while the key
  // it is given is still the current one.
  template <class F>
  auto SealedWrite(const Context& ctx, F&& fn)
      -> decltype(fn(std::declval<const seal::Key&>(), std::declval<Tx&>()));

  // ---- Kept records: declared here, defined in records*.cpp with the types of
  // records.h. This section belongs to the kept records' code, which may add
  // to it and change it. ----

  // Kept answers and downloads.
  Result<void> PutCache(const Context& ctx, std::string_view key, const Cached& answer);
  Result<std::optional<Cached>> Cache(const Context& ctx, std::string_view key);
  Result<bool> HasCache(const Context& ctx, std::string_view key);
  Result<void> PutDownload(const Context& ctx, const Download& download, const Bytes& document,
                           const std::vector<KeyRow>& keys);
  Result<std::vector<Download>> Downloads(const Context& ctx);
  Result<std::optional<Download>> DownloadByKey(const Context& ctx, std::string_view key);
  Result<void> RemoveDownload(const Context& ctx, std::string_view key);
  Result<std::vector<SubjectCount>> SubjectCounts(const Context& ctx);
  Result<int> Room(const Context& ctx, std::int64_t subject, std::string_view key);

  // Answer keys and given answers.
  Result<std::optional<KeyRow>> Key(const Context& ctx, std::int64_t session,
                                    std::int64_t question);
  Result<Given> PutGiven(const Context& ctx, std::int64_t session, const Given& answer);
  // Keeps the answer in place of any earlier one, with its own marking (or
  // none), for sessions where the newest answer is the one that counts.
  Result<Given> ReplaceGiven(const Context& ctx, std::int64_t session, const Given& answer);
  Result<void> ServerMark(const Context& ctx, std::int64_t session, const Given& marking);
  Result<std::vector<Given>> GivenIn(const Context& ctx, std::int64_t session);

  // Theory records.
  Result<void> SeeTheoryQuestion(const Context& ctx, const TheoryQuestion& question);
  Result<void> KeepTheoryQuestions(const Context& ctx, std::int64_t subject,
                                   const std::vector<TheoryQuestion>& questions);
  Result<std::vector<TheoryQuestion>> KeptTheoryQuestions(const Context& ctx, std::int64_t subject);
  Result<std::optional<TheoryQuestion>> TheoryQuestionByID(const Context& ctx, std::int64_t id);
  Result<void> ForgetTheoryDownload(const Context& ctx, std::int64_t subject);
  Result<void> PutTheoryAnswer(const Context& ctx, const TheoryAnswer& answer);
  Result<void> TheoryMarked(const Context& ctx, std::string_view id, std::string_view result);
  Result<void> DropTheoryAnswer(const Context& ctx, std::string_view id);
  Result<std::vector<TheoryAnswer>> TheoryAnswers(const Context& ctx);
  Result<std::optional<TheoryAnswer>> TheoryAnswerByID(const Context& ctx, std::string_view id);

  // Kept videos.
  Result<void> PutVideo(const Context& ctx, const Video& video);
  Result<std::vector<Video>> Videos(const Context& ctx);
  Result<std::optional<Video>> VideoByID(const Context& ctx, std::int64_t id);
  Result<void> RemoveVideo(const Context& ctx, std::int64_t id);

  // Pending sign-outs and viewing positions.
  // Gives the new row's id.
  Result<std::int64_t> AddRevoke(const Context& ctx, const Revoke& revoke);
  // Writes `revoke`'s tokens into row revoke.ID only while that row still
  // holds the refresh token `ifRefresh` (read in the same transaction), so
  // that an ending working from an older reading never overwrites a pair that
  // another ending renewed meanwhile. Gives whether it wrote.
  Result<bool> UpdateRevoke(const Context& ctx, const Revoke& revoke, std::string_view ifRefresh);
  Result<std::vector<Revoke>> Revokes(const Context& ctx);
  // Deletes row `id` only while it still holds the refresh token `ifRefresh`;
  // a row whose body does not open stays. Gives whether it deleted.
  Result<bool> DeleteRevoke(const Context& ctx, std::int64_t id, std::string_view ifRefresh);
  Result<bool> PutVideoPosition(const Context& ctx, const VideoPosition& position);
  Result<std::optional<VideoPosition>> VideoPositionOf(const Context& ctx, std::int64_t id);

  // ---- end of the kept records' section ----

 private:
  Store(std::unique_ptr<DB> db, std::shared_ptr<Secrets> secrets, Options options);

  Result<void> migrate(const Context& ctx);
  Result<void> migrateParts(const Context& ctx);

  // datakey.cpp
  Result<seal::Key> dataKey(const Context& ctx, std::uint64_t* generation = nullptr);
  Result<seal::Key> settleKey(const Context& ctx);  // keyMu_ held
  Result<seal::Key> newKey(const Context& ctx, Querier& q);
  // A wipe's work from its mark on (keyMu_ held): the next key (the one kept
  // under "datakey.next" when `nextText` parses, else a new one, whose text
  // is then given back in `nextText`), the one transaction from `from` to it,
  // and its promotion to "datakey". Gives the key that is current afterwards;
  // it fails only when the rows are still there. What did not keep the wipe
  // from its end (a keychain that refused the new key or its promotion, a
  // next entry left behind) goes into `errs`.
  // `promoteLater`: the promotion is left owed (promotion_) for the caller to
  // offer with the lock let go.
  Result<seal::Key> carryWipe(const Context& ctx, const seal::Key& from,
                              std::optional<std::string>& nextText, std::vector<Error>& errs,
                              bool promoteLater = false);
  // The wipe's one transaction. With both keys the kept rows are sealed again
  // from `from` to `to` and the check value becomes `to`'s; without them the
  // kept rows and the check value stay as they are.
  Result<void> wipeKeeping(const Context& ctx, const seal::Key* from, const seal::Key* to);
  // A whole wipe (keyMu_ held), first or owed: fails, with errWipeOwed, only
  // when the person's rows may still be there, and the wipe is then owed.
  // What failed after the rows went goes into `errs`.
  Result<void> wipeLocked(const Context& ctx, std::vector<Error>& errs, bool promoteLater = false);
  // Leaves the store closed after a wipe that did not go through (keyMu_
  // held), and gives the error that says so.
  Error owe(const Context& ctx, const std::optional<seal::Key>& from,
            const std::optional<std::string>& nextText, const Error& cause);
  // Tries an owed wipe again (keyMu_ held); the same outcome as FinishWipe.
  Result<void> finishOwed(const Context& ctx);
  // Makes `keyText` the keychain's entry and deletes the next entry, whose
  // failure goes into `errs`.
  Result<void> promote(const std::string& keyText, std::vector<Error>& errs);
  // Records a promotion that the keychain refused (keyMu_ held), logged once.
  void promotionRefused(const std::string& keyText, const Error& err);
  // Offers an owed promotion to the keychain with keyMu_ taken only to read
  // and to apply it (Wipe, Settle, FinishWipe). `again`: one refused before,
  // whose taking is logged. Ok when nothing is owed, another caller is
  // offering it, or the keychain took it; else the keychain's error. The
  // next entry's deletion that fails goes into `errs` when given, else to the
  // log.
  Result<void> promoteUnlocked(bool again, std::vector<Error>* errs = nullptr);
  // Empties "seal.memory" once the settled key lives in a durable keychain
  // (keyMu_ held).
  Result<void> keyIsDurable(const Context& ctx);
  Result<void> dropNext();
  void step(std::string_view name) const {
    if (options_.onStep) options_.onStep(name);
  }
  Result<std::optional<seal::Key>> sealStore(const Context& ctx);
  Result<void> unwrapStore(const Context& ctx, const seal::Key& key);
  // The tables whose rows a wipe deletes.
  std::vector<std::string> wipedTables() const;
  Result<bool> wipeRows(const Context& ctx);
  Result<void> compact(const Context& ctx);
  // Compacts and clears the "compaction owed" mark; a failure is logged and
  // the mark stays for the next start.
  Result<void> compactNow(const Context& ctx, bool onlyWhenOwed);
  Result<bool> anySealedRow(const Context& ctx);

  std::unique_ptr<DB> db_;
  std::atomic<std::shared_ptr<const Clock>> clock_;
  std::shared_ptr<Secrets> secrets_;
  Options options_;

  // A wipe that did not go through, until it does.
  struct Owed {
    std::optional<seal::Key> from;        // the key that sealed the kept rows, never given out
    std::optional<std::string> nextText;  // the next key already kept under "datakey.next"
    Error cause;
  };
  // A wipe's new key that the keychain has not taken as its entry yet.
  struct Promotion {
    std::string keyText;
  };

  // Guards key_, lost_, beforeLoss_, owed_, promotion_ and promoting_; taken before the
  // connection, never after. Callers of the data key wait for it at most
  // their bound (dataKey).
  std::timed_mutex keyMu_;
  std::optional<seal::Key> key_;
  LostFacts lost_;
  std::function<Result<void>()> beforeLoss_;  // guarded by keyMu_
  std::optional<Owed> owed_;
  std::atomic<bool> wipeOwed_{false};  // whether owed_ is set, for WipeOwed
  std::optional<Promotion> promotion_;
  // Whether promoteUnlocked is waiting for the keychain; while it is, no wipe
  // renews the key.
  bool promoting_ = false;
  // Bumped by every deletion of the kept rows; see WriteKey.
  std::atomic<std::uint64_t> generation_{0};
};

template <class F>
auto Store::SealedWrite(const Context& ctx, F&& fn)
    -> decltype(fn(std::declval<const seal::Key&>(), std::declval<Tx&>())) {
  auto k = KeyToWrite(ctx);
  if (!k) return std::unexpected(k.error());
  step("key-taken");
  return db_->InTx(ctx, [&](Tx& tx) -> decltype(fn(k->Key, tx)) {
    if (auto c = StillCurrent(*k); !c) return std::unexpected(c.error());
    return fn(k->Key, tx);
  });
}

// Settings read and written on the database or inside a transaction.
Result<std::string> getSetting(Querier& q, const Context& ctx, std::string_view key);
Result<void> putSetting(Querier& q, const Context& ctx, std::string_view key,
                        std::string_view value);

}  // namespace velkora::store
