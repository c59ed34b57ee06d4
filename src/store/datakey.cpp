// Settling the data key, sealing at rest, the repair of values sealed twice,
// and the wipe of the kept data.
#include <functional>
#include <set>

#include "base/format.h"
#include "logging/logger.h"
#include "store/cells.h"
#include "store/store.h"
#include "text/encoding.h"

namespace velkora::store {

const Error ErrNotFound("keychain: not found");
const Error errNoKeychain("store: no keychain");
const Error errKeyOutOfReach("no keychain answered: the data key is out of reach");
const Error errStaleKey("the data key was wiped while this was being written");
const Error errWipeOwed("the last person's things are not forgotten yet");
const Error errKeyLate("the data key is being settled, and the keychain has not answered yet");

namespace {

const Error errKeyInTx("store: the data key was asked for inside a transaction");
// Sealing an older version's plain rows under a key that dies with the process
// would lose them at the next start: they wait for a credential store that keeps it.
const Error errOlderWaits(
    "no keychain answered: what an older version kept stays as it is until one does");

constexpr std::string_view kEntry = "datakey";
// The new key of a wipe under way, until it becomes the entry kEntry.
constexpr std::string_view kNext = "datakey.next";
// Sealed with the key under the associated data "seal.check", it proves the key.
constexpr std::string_view kCheckPhrase = "velkora data key";
static_assert(kCheckPhrase.size() == 16);
constexpr std::string_view kCheckAD = "seal.check";

constexpr std::string_view kVersion = "seal.version";
constexpr std::string_view kCheck = "seal.check";
constexpr std::string_view kMemory = "seal.memory";
constexpr std::string_view kRepaired = "seal.repaired";
// "1" while a compaction is owed: after a sealing pass that changed rows and
// after a wipe, until one has succeeded.
constexpr std::string_view kCompact = "seal.compact";
// "1" from the start of a wipe to the commit of its transaction: a settling
// that finds it finishes the wipe.
constexpr std::string_view kWiping = "seal.wiping";

// The table whose rows a wipe keeps: a sign-in still to be ended is nobody's
// things, and ending it on the platform must outlive the wipe.
constexpr std::string_view kKeptTable = "pending_revokes";

// The settings that are the person's own, which a wipe deletes.
constexpr const char* kPersonSettings = "k LIKE 'person.%'";

// The table of kept answers, whose rows kept for nobody (read with nobody
// signed in) are nobody's things: a wipe deletes them, but they neither make
// the store hold anything of a person nor count as lost with a key.
constexpr std::string_view kCacheTable = "cache";
constexpr const char* kNobodysRows = "nobody = 1";

// Takes the database's write lock before anything is read.
constexpr const char* kTakeWriteLock = "UPDATE settings SET v = v WHERE k = 'seal.version'";

std::string sealCheck(const seal::Key& key) {
  return text::Base64Encode(key.Seal(kCheckAD, bytesOf(kCheckPhrase)));
}

bool checkOpens(const seal::Key& key, std::string_view check) {
  auto raw = text::Base64Decode(check);
  if (!raw) return false;
  auto plain = key.Open(kCheckAD, *raw);
  return plain && textOf(*plain) == kCheckPhrase;
}

// An entry of the credential store: its text and the key it parses to.
struct Held {
  std::string text;
  std::optional<seal::Key> key;  // absent when the text does not parse
};

// Absent when the entry is missing.
Result<std::optional<Held>> readEntry(Secrets& secrets, std::string_view name) {
  auto text = secrets.Get(name);
  if (!text) {
    if (text.error().Is(ErrNotFound)) return std::nullopt;
    return Fail(Errorf("the keychain: %w", text.error()));
  }
  Held held{.text = std::move(*text), .key = std::nullopt};
  if (auto key = seal::ParseKey(held.text)) held.key = *key;
  return std::optional<Held>(std::move(held));
}

// The key the credential store holds; absent when it is missing or does not parse.
Result<std::optional<seal::Key>> readKey(Secrets& secrets) {
  auto held = readEntry(secrets, kEntry);
  if (!held) return Fail(held.error());
  if (!*held) return std::nullopt;
  return (*held)->key;
}

// A cell's new value, or absent when it stays as it was.
using CellFn = std::function<std::optional<Bytes>(const std::string& ad, const Bytes& value)>;

std::string joined(const std::vector<std::string>& cols, std::string_view sep,
                   std::string_view suffix) {
  std::string out;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) out += sep;
    out += cols[i];
    out += suffix;
  }
  return out;
}

// Walks a table one row at a time: every rowid is read first, so that only the
// ids are held, and only rows with a changed cell are written back.
Result<bool> eachRow(const Context& ctx, Querier& q, const SealedTable& t, const CellFn& fn) {
  std::vector<std::int64_t> ids;
  auto all = q.Query(ctx, "SELECT rowid FROM " + t.table, {}, [&](const Row& row) -> Result<void> {
    ids.push_back(row.Int(0));
    return Ok();
  });
  if (!all) return Fail(Errorf("%s: %w", t.table, all.error()));

  const std::string select =
      "SELECT " + t.id + ", " + joined(t.cols, ", ", "") + " FROM " + t.table + " WHERE rowid = ?";
  const std::string update =
      "UPDATE " + t.table + " SET " + joined(t.cols, ", ", " = ?") + " WHERE rowid = ?";
  bool changed = false;
  std::vector<std::optional<Bytes>> values(t.cols.size());
  for (std::int64_t id : ids) {
    std::string rowID;
    auto found = q.QueryRow(ctx, select, {id}, [&](const Row& row) -> Result<void> {
      rowID = row.Text(0);
      for (std::size_t i = 0; i < t.cols.size(); ++i) values[i] = row.Blob(static_cast<int>(i) + 1);
      return Ok();
    });
    if (!found) return Fail(Errorf("%s: %w", t.table, found.error()));
    if (!*found) continue;  // gone since the ids were read
    bool rowChanged = false;
    for (std::size_t i = 0; i < t.cols.size(); ++i) {
      if (!values[i]) continue;
      if (auto next = fn(ad(t.table, rowID, t.cols[i]), *values[i])) {
        values[i] = std::move(next);
        rowChanged = true;
      }
    }
    if (!rowChanged) continue;
    std::vector<Arg> args(values.begin(), values.end());
    args.emplace_back(id);
    if (auto r = q.Exec(ctx, update, args); !r) return Fail(Errorf("%s: %w", t.table, r.error()));
    changed = true;
  }
  return changed;
}

// Opens a value as long as what it opens to opens again: the value sealed once.
Bytes sealedOnce(const seal::Key& key, const std::string& adText, const Bytes& value) {
  Bytes current = value;
  for (;;) {
    auto once = key.Open(adText, current);
    if (!once) break;
    if (!key.Open(adText, *once)) break;
    current = std::move(*once);
  }
  return current;
}

// Outbox requests refused because their bodies did not open wait again once
// their bodies were repaired.
Result<void> retryRepairedRequests(const Context& ctx, Tx& tx, const std::set<std::string>& ads) {
  if (ads.empty()) return Ok();
  std::vector<std::int64_t> ids;
  auto r = tx.Query(ctx, "SELECT id, dedupe FROM outbox WHERE refused = 1", {},
                    [&](const Row& row) -> Result<void> {
                      if (ads.contains(OutboxAD(row.Text(1)))) ids.push_back(row.Int(0));
                      return Ok();
                    });
  if (!r) return r;
  for (std::int64_t id : ids) {
    auto u = tx.Exec(ctx,
                     "UPDATE outbox SET refused = 0, attempts = 0, next_at = 0, last_error = '' "
                     "WHERE id = ?",
                     {id});
    if (!u) return Fail(u.error());
  }
  return Ok();
}

// Seals every sealed cell of a kept table again, from `from` to `to`, where it
// lies: same rows, same ids. A row with a cell that `from` does not open is
// readable with no key the store has, and goes.
Result<void> resealRows(const Context& ctx, Tx& tx, const SealedTable& t, const seal::Key& from,
                        const seal::Key& to) {
  std::vector<std::int64_t> ids;
  auto all = tx.Query(ctx, "SELECT rowid FROM " + t.table, {}, [&](const Row& row) -> Result<void> {
    ids.push_back(row.Int(0));
    return Ok();
  });
  if (!all) return Fail(Errorf("%s: %w", t.table, all.error()));
  const std::string select =
      "SELECT " + t.id + ", " + joined(t.cols, ", ", "") + " FROM " + t.table + " WHERE rowid = ?";
  const std::string update =
      "UPDATE " + t.table + " SET " + joined(t.cols, ", ", " = ?") + " WHERE rowid = ?";
  const std::string drop = "DELETE FROM " + t.table + " WHERE rowid = ?";
  std::vector<std::optional<Bytes>> values(t.cols.size());
  for (std::int64_t id : ids) {
    std::string rowID;
    auto found = tx.QueryRow(ctx, select, {id}, [&](const Row& row) -> Result<void> {
      rowID = row.Text(0);
      for (std::size_t i = 0; i < t.cols.size(); ++i) values[i] = row.Blob(static_cast<int>(i) + 1);
      return Ok();
    });
    if (!found) return Fail(Errorf("%s: %w", t.table, found.error()));
    if (!*found) continue;
    bool readable = true;
    for (std::size_t i = 0; i < t.cols.size() && readable; ++i) {
      if (!values[i]) continue;
      const std::string adText = ad(t.table, rowID, t.cols[i]);
      auto plain = from.Open(adText, *values[i]);
      if (!plain) {
        readable = false;
        break;
      }
      values[i] = to.Seal(adText, *plain);
    }
    if (!readable) {
      if (auto d = tx.Exec(ctx, drop, {id}); !d) return Fail(Errorf("%s: %w", t.table, d.error()));
      continue;
    }
    std::vector<Arg> args(values.begin(), values.end());
    args.emplace_back(id);
    if (auto u = tx.Exec(ctx, update, args); !u) {
      return Fail(Errorf("%s: %w", t.table, u.error()));
    }
  }
  return Ok();
}

}  // namespace

Result<seal::Key> Store::DataKey(const Context& ctx) {
  return dataKey(ctx);
}

Result<void> Store::Unlock(const Context& ctx) {
  auto k = dataKey(ctx);
  if (!k) return Fail(k.error());
  return Ok();
}

LostFacts Store::Lost() {
  std::scoped_lock lock(keyMu_);
  return std::exchange(lost_, LostFacts{});
}

void Store::BeforeForgettingALostKey(std::function<Result<void>()> record) {
  std::scoped_lock lock(keyMu_);
  beforeLoss_ = std::move(record);
}

Result<seal::Key> Store::dataKey(const Context& ctx, std::uint64_t* generation) {
  // The key lock comes before the connection: a thread inside a transaction
  // would wait here for a settling that waits for its connection.
  if (db_->HeldByThisThread()) return Fail(errKeyInTx);
  // The lock may be held by a settling or a wipe waiting for the keychain:
  // a caller waits for it at most its own deadline, or the store's bound.
  auto until = std::chrono::steady_clock::now() + options_.keyWait;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::unique_lock lock(keyMu_, std::defer_lock);
  if (!lock.try_lock_until(until)) return Fail(errKeyLate);
  // While the last person's rows may still be there, no key is given out:
  // every settling first tries the wipe again.
  if (owed_) {
    if (auto f = finishOwed(ctx); !f) return Fail(f.error());
  }
  // A refused promotion is not tried here: a keychain that hangs instead of
  // refusing would hold every sealed read and write for its whole time-out.
  // Settle tries it, off the request path.
  auto key = settleKey(ctx);
  // Read under the same lock as the key, which a Wipe holds while it bumps it.
  if (key && generation != nullptr) *generation = generation_.load();
  return key;
}

Result<Store::WriteKey> Store::KeyToWrite(const Context& ctx) {
  std::uint64_t generation = 0;
  auto key = dataKey(ctx, &generation);
  if (!key) return Fail(key.error());
  if (const KeptFor* kept = ctx.Value<KeptFor>(); kept && kept->Generation != generation) {
    return Fail(errStaleKey);
  }
  return WriteKey{.Key = *key, .Generation = generation};
}

Result<void> Store::StillCurrent(const WriteKey& key) const {
  if (generation_.load() != key.Generation) return Fail(errStaleKey);
  return Ok();
}

Result<seal::Key> Store::settleKey(const Context& ctx) {
  if (key_) return *key_;
  if (!secrets_) return Fail(errNoKeychain);

  (void)compactNow(ctx, true);

  auto version = getSetting(*db_, ctx, kVersion);
  if (!version) return Fail(version.error());
  if (*version != "1") {
    if (!secrets_->Durable()) {
      auto held = readKey(*secrets_);
      if (!held) return Fail(held.error());
      if (!*held) {
        auto any = anySealedRow(ctx);
        if (!any) return Fail(any.error());
        if (*any) return Fail(errOlderWaits);
      }
    }
    auto sealed = sealStore(ctx);
    if (!sealed) return Fail(Errorf("sealing what an older version kept: %w", sealed.error()));
    if (*sealed) {
      key_ = **sealed;
      return *key_;
    }
  }

  auto check = getSetting(*db_, ctx, kCheck);
  if (!check) return Fail(check.error());
  auto wiping = getSetting(*db_, ctx, kWiping);
  if (!wiping) return Fail(wiping.error());
  auto held = readEntry(*secrets_, kEntry);
  if (!held) return Fail(held.error());
  auto next = readEntry(*secrets_, kNext);
  if (!next) return Fail(next.error());
  std::optional<seal::Key> key = *held ? (*held)->key : std::nullopt;
  // A next key that opens the check value: its wipe committed, and only the
  // promotion was left (or it was done and the next entry was left behind).
  const bool committed =
      *next && (*next)->key && !check->empty() && checkOpens(*(*next)->key, *check);
  bool durable = secrets_->Durable();
  if (!key && !committed && !durable && !check->empty()) {
    auto memory = getSetting(*db_, ctx, kMemory);
    if (!memory) return Fail(memory.error());
    if (*memory != "1") return Fail(errKeyOutOfReach);
  }

  if (committed) {
    // The next key is current whether or not the keychain takes it as its
    // entry now; until it does, it stays where the next start finds it.
    std::vector<Error> errs;
    if (!*held || (*held)->text != (*next)->text) {
      if (auto p = promote((*next)->text, errs); !p) promotionRefused((*next)->text, p.error());
    } else if (auto d = dropNext(); !d) {
      errs.push_back(d.error());
    }
    for (const Error& e : errs) options_.log->Warn("settling the data key", {{"err", e}});
    key = (*next)->key;
    next->reset();
  }
  if (*wiping == "1" && key && !check->empty() && checkOpens(*key, *check)) {
    // A wipe cut short before its commit goes to its end now, with the next
    // key it kept when there is one. It is no loss: nothing is reported.
    std::optional<std::string> nextText;
    if (*next) nextText = (*next)->text;
    std::vector<Error> errs;
    auto now = carryWipe(ctx, *key, nextText, errs);
    if (!now) return Fail(owe(ctx, *key, nextText, Errorf("finishing a wipe: %w", now.error())));
    for (const Error& e : errs) options_.log->Warn("finishing a wipe", {{"err", e}});
    (void)compactNow(ctx, false);
    key = *now;
    auto renewed = getSetting(*db_, ctx, kCheck);
    if (!renewed) return Fail(renewed.error());
    *check = *renewed;
  } else {
    // No wipe to finish: a next entry is one of another file's, or one whose
    // key is lost (the loss below deletes every row, and the mark with them).
    if (*next) {
      if (auto d = dropNext(); !d)
        options_.log->Warn("settling the data key", {{"err", d.error()}});
    }
    if (*wiping == "1" && check->empty()) {
      // A mark with no check value has nothing sealed to finish, and must not
      // outlive the check value written below.
      if (auto d = db_->Exec(ctx, "DELETE FROM settings WHERE k = ?", {kWiping}); !d) {
        return Fail(d.error());
      }
    }
  }

  bool opens = key && (check->empty() || checkOpens(*key, *check));
  if (!check->empty() && !opens) {
    // The key that sealed the data is gone: the rows and their check value go
    // together, and the loss is recorded before the compaction, whose failure
    // only postpones it. What must end with the data is recorded first: once
    // the check value is gone, no later settling can tell of the loss.
    if (beforeLoss_) {
      if (auto r = beforeLoss_(); !r) {
        return Fail(Errorf("recording what ends with the lost data key: %w", r.error()));
      }
    }
    auto deleted = wipeRows(ctx);
    if (!deleted) return Fail(deleted.error());
    lost_.lost = true;
    if (*deleted) lost_.rows = true;
    (void)compactNow(ctx, false);
    check->clear();
  }

  if (!key) {
    auto made = newKey(ctx, *db_);
    if (!made) return Fail(made.error());
    key = *made;
  }
  if (check->empty()) {
    if (auto w = putSetting(*db_, ctx, kCheck, sealCheck(*key)); !w) return Fail(w.error());
  }
  if (auto r = unwrapStore(ctx, *key); !r) {
    return Fail(Errorf("repairing values sealed twice: %w", r.error()));
  }
  key_ = *key;
  return *key_;
}

Result<seal::Key> Store::newKey(const Context& ctx, Querier& q) {
  auto text = seal::Generate();
  if (!text) return Fail(text.error());
  auto key = seal::ParseKey(*text);
  if (!key) return Fail(key.error());
  if (auto s = secrets_->Set(kEntry, *text); !s) return Fail(Errorf("the keychain: %w", s.error()));
  if (auto m = putSetting(q, ctx, kMemory, secrets_->Durable() ? "" : "1"); !m) {
    return Fail(m.error());
  }
  return *key;
}

Result<bool> Store::anySealedRow(const Context& ctx) {
  for (const SealedTable& t : allSealedTables(options_.parts)) {
    auto one = QueryInt(*db_, ctx, "SELECT 1 FROM " + t.table + " LIMIT 1");
    if (!one) return Fail(one.error());
    if (*one) return true;
  }
  return false;
}

Result<std::optional<seal::Key>> Store::sealStore(const Context& ctx) {
  std::optional<seal::Key> out;
  bool changed = false;
  auto r = db_->InTx(ctx, [&](Tx& tx) -> Result<void> {
    if (auto w = tx.Exec(ctx, kTakeWriteLock); !w) return Fail(w.error());
    auto version = getSetting(tx, ctx, kVersion);
    if (!version) return Fail(version.error());
    if (*version == "1") return Ok();  // another process sealed it meanwhile

    auto held = readKey(*secrets_);
    if (!held) return Fail(held.error());
    std::optional<seal::Key> key = *held;
    if (!key) {
      auto made = newKey(ctx, tx);
      if (!made) return Fail(made.error());
      key = *made;
    }
    const seal::Key& k = *key;
    CellFn sealFn = [&](const std::string& adText, const Bytes& value) -> std::optional<Bytes> {
      if (k.Open(adText, value)) return std::nullopt;
      return k.Seal(adText, value);
    };
    for (const SealedTable& t : allSealedTables(options_.parts)) {
      auto c = eachRow(ctx, tx, t, sealFn);
      if (!c) return Fail(c.error());
      changed = changed || *c;
    }
    for (auto [name, value] :
         {std::pair{kVersion, std::string("1")}, std::pair{kRepaired, std::string("1")},
          std::pair{kCheck, sealCheck(k)}}) {
      if (auto w = putSetting(tx, ctx, name, value); !w) return w;
    }
    if (changed) {
      if (auto w = putSetting(tx, ctx, kCompact, "1"); !w) return w;
    }
    out = key;
    return Ok();
  });
  if (!r) return Fail(r.error());
  if (changed) (void)compactNow(ctx, false);
  return out;
}

Result<void> Store::unwrapStore(const Context& ctx, const seal::Key& key) {
  auto repaired = getSetting(*db_, ctx, kRepaired);
  if (!repaired) return Fail(repaired.error());
  if (*repaired == "1") return Ok();
  return db_->InTx(ctx, [&](Tx& tx) -> Result<void> {
    if (auto w = tx.Exec(ctx, kTakeWriteLock); !w) return Fail(w.error());
    std::set<std::string> ads;
    CellFn repairFn = [&](const std::string& adText, const Bytes& value) -> std::optional<Bytes> {
      Bytes once = sealedOnce(key, adText, value);
      if (once.size() == value.size()) return std::nullopt;
      ads.insert(adText);
      return once;
    };
    for (const SealedTable& t : allSealedTables(options_.parts)) {
      if (auto c = eachRow(ctx, tx, t, repairFn); !c) return Fail(c.error());
    }
    if (auto r = retryRepairedRequests(ctx, tx, ads); !r) return r;
    return putSetting(tx, ctx, kRepaired, "1");
  });
}

std::vector<std::string> Store::wipedTables() const {
  std::vector<std::string> tables = personTables();
  for (auto& t : partTables(options_.parts)) tables.push_back(t);
  return tables;
}

Result<bool> Store::wipeRows(const Context& ctx) {
  const std::vector<std::string> tables = wipedTables();
  std::int64_t deleted = 0;
  auto r = db_->InTx(ctx, [&](Tx& tx) -> Result<void> {
    // Writes that took the key before this point fail from now on, whether or
    // not this transaction commits: their key is already forgotten.
    generation_.fetch_add(1);
    for (const std::string& t : tables) {
      // Nobody's answers go too, but their loss is nobody's.
      if (t == kCacheTable) {
        auto d = tx.Exec(ctx, "DELETE FROM " + t + " WHERE " + kNobodysRows);
        if (!d) return Fail(d.error());
      }
      auto d = tx.Exec(ctx, "DELETE FROM " + t);
      if (!d) return Fail(d.error());
      deleted += d->changes;
    }
    if (auto d = tx.Exec(ctx, std::string("DELETE FROM settings WHERE ") + kPersonSettings); !d) {
      return Fail(d.error());
    }
    // The check value goes only with the rows: a wipe cut short leaves it, and
    // the next settling, finding no key that opens it, finishes the wipe. A
    // wipe's mark goes with them: there is nothing left for it to finish.
    for (std::string_view k : {kCheck, kWiping}) {
      if (auto d = tx.Exec(ctx, "DELETE FROM settings WHERE k = ?", {k}); !d) {
        return Fail(d.error());
      }
    }
    return putSetting(tx, ctx, kCompact, "1");
  });
  if (!r) return Fail(r.error());
  return deleted > 0;
}

Result<bool> Store::HoldsAnything(const Context& ctx) {
  for (const std::string& t : wipedTables()) {
    // A sign-in to end is nobody's things: it outlives wipes.
    if (t == kKeptTable) continue;
    // So is an answer kept for nobody.
    const std::string which =
        t == kCacheTable ? std::string(" WHERE NOT (") + kNobodysRows + ")" : std::string();
    auto one = QueryInt(*db_, ctx, "SELECT 1 FROM " + t + which + " LIMIT 1");
    if (!one) return Fail(one.error());
    if (*one) return true;
  }
  auto person = QueryInt(
      *db_, ctx, std::string("SELECT 1 FROM settings WHERE ") + kPersonSettings + " LIMIT 1");
  if (!person) return Fail(person.error());
  return person->has_value();
}

Result<void> Store::compact(const Context& ctx) {
  if (auto v = db_->Exec(ctx, "VACUUM"); !v) return Fail(v.error());
  std::int64_t busy = 0;
  auto c = db_->QueryRow(ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {},
                         [&](const Row& row) -> Result<void> {
                           busy = row.Int(0);
                           return Ok();
                         });
  if (!c) return Fail(c.error());
  if (busy != 0) return Fail(Error("the write-ahead log could not be emptied: the file is busy"));
  return Ok();
}

Result<void> Store::compactNow(const Context& ctx, bool onlyWhenOwed) {
  if (onlyWhenOwed) {
    auto owed = getSetting(*db_, ctx, kCompact);
    if (!owed) return Fail(owed.error());
    if (*owed != "1") return Ok();
  }
  if (auto c = compact(ctx); !c) {
    options_.log->Warn("the database could not be compacted; it is tried again at the next start",
                       {{"err", c.error()}});
    return c;
  }
  // Only a compaction that succeeded pays what is owed.
  (void)db_->Exec(ctx, "DELETE FROM settings WHERE k = ?", {kCompact});
  return Ok();
}

Result<void> Store::wipeKeeping(const Context& ctx, const seal::Key* from, const seal::Key* to) {
  std::vector<std::string> tables = wipedTables();
  std::erase(tables, kKeptTable);
  std::optional<SealedTable> kept;
  for (const SealedTable& t : allSealedTables(options_.parts)) {
    if (t.table == kKeptTable) kept = t;
  }
  const bool renew = from != nullptr && to != nullptr;
  return db_->InTx(ctx, [&](Tx& tx) -> Result<void> {
    // Writes that took the key before this point fail from now on, whether or
    // not this transaction commits.
    generation_.fetch_add(1);
    for (const std::string& t : tables) {
      if (auto d = tx.Exec(ctx, "DELETE FROM " + t); !d) return Fail(d.error());
    }
    if (auto d = tx.Exec(ctx, std::string("DELETE FROM settings WHERE ") + kPersonSettings); !d) {
      return Fail(d.error());
    }
    if (renew) {
      if (kept) {
        if (auto r = resealRows(ctx, tx, *kept, *from, *to); !r) return r;
      }
      for (auto [name, value] : {std::pair{kCheck, sealCheck(*to)},
                                 std::pair{kMemory, std::string(secrets_->Durable() ? "" : "1")}}) {
        if (auto w = putSetting(tx, ctx, name, value); !w) return w;
      }
    }
    if (auto d = tx.Exec(ctx, "DELETE FROM settings WHERE k = ?", {kWiping}); !d) {
      return Fail(d.error());
    }
    if (auto w = putSetting(tx, ctx, kCompact, "1"); !w) return w;
    if (renew) step("resealed");
    return Ok();
  });
}

Result<void> Store::dropNext() {
  if (auto d = secrets_->Delete(kNext); !d) {
    // Left behind it does no harm: it equals the current key, and the next
    // settling deletes it.
    return Fail(Errorf("the data key's next entry could not be deleted: %w", d.error()));
  }
  return Ok();
}

Result<void> Store::promote(const std::string& keyText, std::vector<Error>& errs) {
  if (auto s = secrets_->Set(kEntry, keyText); !s) {
    return Fail(Errorf("the keychain: %w", s.error()));
  }
  promotion_.reset();
  step("promoted");
  if (auto d = dropNext(); !d) errs.push_back(d.error());
  step("next-deleted");
  return Ok();
}

void Store::promotionRefused(const std::string& keyText, const Error& err) {
  if (!promotion_ || promotion_->keyText != keyText) {
    options_.log->Warn(
        "the keychain did not take the renewed data key; it is used all the same, kept under its "
        "next entry, and offered to the keychain again later",
        {{"err", err}});
  }
  promotion_ = Promotion{.keyText = keyText};
}

Result<seal::Key> Store::carryWipe(const Context& ctx, const seal::Key& from,
                                   std::optional<std::string>& nextText, std::vector<Error>& errs,
                                   bool promoteLater) {
  std::optional<Held> next;
  if (nextText) {
    if (auto k = seal::ParseKey(*nextText)) next = Held{.text = *nextText, .key = *k};
  }
  if (!next) {
    std::optional<Error> refused;
    if (promotion_ || promoting_) {
      // The next entry holds the current key, which the keychain has not
      // taken as its entry yet: a new next key would take its only place.
      refused = Error("the keychain has not taken the last renewed key as its entry yet");
    } else {
      auto text = seal::Generate();
      if (!text) return Fail(text.error());
      auto key = seal::ParseKey(*text);
      if (!key) return Fail(key.error());
      if (auto s = secrets_->Set(kNext, *text); !s) {
        refused = Errorf("the keychain: %w", s.error());
      } else {
        nextText = *text;
        next = Held{.text = std::move(*text), .key = *key};
        step("next-key");
      }
    }
    if (refused) {
      // The keychain does not take a new key: the person's rows go all the
      // same, and the sign-ins to end stay under the key that sealed them.
      errs.push_back(Errorf("the data key was not renewed: %w", *refused));
      if (auto w = wipeKeeping(ctx, nullptr, nullptr); !w) return Fail(w.error());
      return from;
    }
  }
  if (auto w = wipeKeeping(ctx, &from, &*next->key); !w) return Fail(w.error());
  step("committed");
  // Once the commit is in, the new key opens the check value: it is the
  // current key whatever the keychain says, and a settling that finds it
  // under kNext only promotes it.
  if (promoteLater) {
    // Owed until the keychain takes it: the caller offers it with the key
    // lock let go, and until then no wipe renews the key again.
    promotion_ = Promotion{.keyText = next->text};
    return *next->key;
  }
  if (auto p = promote(next->text, errs); !p) {
    promotionRefused(next->text, p.error());
    errs.push_back(
        Errorf("the renewed data key stays under its next entry until the keychain takes it: %w",
               p.error()));
  }
  return *next->key;
}

Error Store::owe(const Context& ctx, const std::optional<seal::Key>& from,
                 const std::optional<std::string>& nextText, const Error& cause) {
  // The old key is given to nobody from now on, and what took it before (a
  // write under way, an outbox row read under it) is stale: nothing of the
  // person is read, written or sent until the wipe goes through.
  key_.reset();
  generation_.fetch_add(1);
  owed_ = Owed{.from = from, .nextText = nextText, .cause = cause};
  wipeOwed_.store(true);
  // The mark is what tells the next start to finish the wipe. When the file
  // does not take even that, the rows still count as somebody's things, and
  // a start with nobody signed in wipes them before it serves any.
  (void)putSetting(*db_, ctx, kWiping, "1");
  return Errorf("%w: %w", errWipeOwed, cause);
}

Result<void> Store::wipeLocked(const Context& ctx, std::vector<Error>& errs, bool promoteLater) {
  // A refused promotion was offered again by the caller first (Wipe, Settle,
  // FinishWipe): only a key that is the keychain's entry is renewed. A
  // settling on the request path does not: it waits for no keychain call.
  std::optional<seal::Key> from;
  std::optional<std::string> nextText;
  if (owed_) {
    from = owed_->from;
    nextText = owed_->nextText;
  }
  if (!from && secrets_) {
    auto k = settleKey(ctx);
    if (k) {
      from = *k;
    } else if (owed_ && owed_->from) {
      // The settling found a wipe cut short, and could not finish it either.
      from = owed_->from;
      nextText = owed_->nextText;
    } else {
      errs.push_back(
          Errorf("the sign-ins to end stay sealed under the data key, which is out of reach: %w",
                 k.error()));
    }
  }
  if (!from) {
    // No key to renew (none settles, or there is no keychain): the person's
    // rows go, and the sign-ins to end stay as they are for the key that
    // sealed them.
    if (auto w = wipeKeeping(ctx, nullptr, nullptr); !w) {
      return Fail(owe(ctx, std::nullopt, std::nullopt, w.error()));
    }
    owed_.reset();
    wipeOwed_.store(false);
    if (auto c = compactNow(ctx, false); !c) errs.push_back(c.error());
    return Ok();
  }

  // From the mark on, a wipe cut short is finished by the next settling.
  if (auto m = putSetting(*db_, ctx, kWiping, "1"); !m) {
    return Fail(owe(ctx, from, nextText, m.error()));
  }
  step("marked");
  auto now = carryWipe(ctx, *from, nextText, errs, promoteLater);
  if (!now) return Fail(owe(ctx, from, nextText, now.error()));
  owed_.reset();
  wipeOwed_.store(false);
  key_ = *now;
  if (auto c = compactNow(ctx, false); !c) errs.push_back(c.error());
  step("compacted");
  return Ok();
}

Result<void> Store::finishOwed(const Context& ctx) {
  // Once begun it goes to its end, as every wipe does.
  std::vector<Error> errs;
  if (auto w = wipeLocked(ctx.WithoutCancel(), errs); !w) return w;
  options_.log->Info("the wipe that was owed went through");
  for (const Error& e : errs) options_.log->Warn("finishing a wipe", {{"err", e}});
  return Ok();
}

Result<void> Store::Wipe(const Context& ctx) {
  if (db_->HeldByThisThread()) return Fail(errKeyInTx);
  // Once begun a wipe goes to its end: a caller that goes away meanwhile
  // would leave it to the next settling.
  const Context lasting = ctx.WithoutCancel();
  // A refused promotion is offered again first, with no lock held while the
  // keychain answers: only a key that is the keychain's entry is renewed.
  (void)promoteUnlocked(true);
  std::vector<Error> errs;
  bool renewed = false;
  {
    // Held from the mark to the commit: no settling runs between its steps,
    // and no sealed write takes a key until the new one is current.
    std::scoped_lock lock(keyMu_);
    const bool owedBefore = promotion_.has_value();
    if (auto w = wipeLocked(lasting, errs, true); !w) errs.push_back(w.error());
    renewed = !owedBefore && promotion_.has_value();
  }
  // The renewed key is current from its commit on, kept under the next
  // entry; the keychain takes it as its entry with no lock held, so that no
  // sealed read or write waits for the keychain meanwhile.
  if (renewed) {
    if (auto p = promoteUnlocked(false, &errs); !p) {
      options_.log->Warn(
          "the keychain did not take the renewed data key; it is used all the same, kept under its "
          "next entry, and offered to the keychain again later",
          {{"err", p.error()}});
      errs.push_back(
          Errorf("the renewed data key stays under its next entry until the keychain takes it: %w",
                 p.error()));
    }
  }
  if (errs.empty()) return Ok();
  return Fail(Join(std::move(errs)));
}

Result<void> Store::FinishWipe(const Context& ctx) {
  if (db_->HeldByThisThread()) return Fail(errKeyInTx);
  (void)promoteUnlocked(true);
  std::scoped_lock lock(keyMu_);
  if (!owed_) return Ok();
  return finishOwed(ctx);
}

Result<void> Store::Settle(const Context& ctx) {
  if (db_->HeldByThisThread()) return Fail(errKeyInTx);
  (void)promoteUnlocked(true);
  std::scoped_lock lock(keyMu_);
  if (owed_) {
    if (auto f = finishOwed(ctx); !f) return f;
  }
  return keyIsDurable(ctx);
}

Result<void> Store::promoteUnlocked(bool again, std::vector<Error>* errs) {
  std::string keyText;
  {
    std::scoped_lock lock(keyMu_);
    // Nothing owed, or another caller is offering it right now.
    if (!promotion_ || !secrets_ || promoting_) return Ok();
    // While it is out, no wipe renews the key (carryWipe) and no other try
    // goes: the entry written and the next entry deleted are still this
    // key's when the keychain answers.
    promoting_ = true;
    keyText = promotion_->keyText;
  }
  // The keychain may take its whole time-out to answer: no sealed read or
  // write waits for it meanwhile.
  auto set = secrets_->Set(kEntry, keyText);
  if (!set) {
    // The refusal was logged when it first came; the key stays in use.
    std::scoped_lock lock(keyMu_);
    promoting_ = false;
    return Fail(Errorf("the keychain: %w", set.error()));
  }
  step("promoted");
  {
    // A settling that read the entry before it changed reads the next entry
    // before it goes: the two are read under the key lock, which this waits
    // for.
    std::scoped_lock lock(keyMu_);
    if (promotion_ && promotion_->keyText == keyText) promotion_.reset();
  }
  auto dropped = dropNext();
  step("next-deleted");
  std::scoped_lock lock(keyMu_);
  promoting_ = false;
  if (again) options_.log->Info("the keychain took the renewed data key");
  if (!dropped) {
    if (errs != nullptr) {
      errs->push_back(dropped.error());
    } else {
      options_.log->Warn("settling the data key", {{"err", dropped.error()}});
    }
  }
  return Ok();
}

Result<void> Store::keyIsDurable(const Context& ctx) {
  // A key made while the keychain lived in memory, which the keychain now
  // keeps durably: its loss is no longer what every run without a keychain
  // expects, and must not wipe.
  if (!key_ || !secrets_ || !secrets_->Durable()) return Ok();
  auto memory = getSetting(*db_, ctx, kMemory);
  if (!memory) return Fail(memory.error());
  if (*memory != "1") return Ok();
  return putSetting(*db_, ctx, kMemory, "");
}

}  // namespace velkora::store
