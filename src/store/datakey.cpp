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

namespace {

const Error errKeyInTx("store: the data key was asked for inside a transaction");
// Sealing an older version's plain rows under a key that dies with the process
// would lose them at the next start: they wait for a credential store that keeps it.
const Error errOlderWaits(
    "no keychain answered: what an older version kept stays as it is until one does");

constexpr std::string_view kEntry = "datakey";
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

// The settings that are the person's own, which a wipe deletes.
constexpr const char* kPersonSettings = "k LIKE 'person.%'";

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

// The key the credential store holds; absent when it is missing or does not parse.
Result<std::optional<seal::Key>> readKey(Secrets& secrets) {
  auto text = secrets.Get(kEntry);
  if (!text) {
    if (text.error().Is(ErrNotFound)) return std::nullopt;
    return Fail(Errorf("the keychain: %w", text.error()));
  }
  auto key = seal::ParseKey(*text);
  if (!key) return std::nullopt;
  return std::optional<seal::Key>(*key);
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

Result<seal::Key> Store::dataKey(const Context& ctx, std::uint64_t* generation) {
  // The key lock comes before the connection: a thread inside a transaction
  // would wait here for a settling that waits for its connection.
  if (db_->HeldByThisThread()) return Fail(errKeyInTx);
  std::scoped_lock lock(keyMu_);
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
  auto key = readKey(*secrets_);
  if (!key) return Fail(key.error());
  bool durable = secrets_->Durable();
  if (!*key && !durable && !check->empty()) {
    auto memory = getSetting(*db_, ctx, kMemory);
    if (!memory) return Fail(memory.error());
    if (*memory != "1") return Fail(errKeyOutOfReach);
  }

  bool opens = *key && (check->empty() || checkOpens(**key, *check));
  if (!check->empty() && !opens) {
    // The key that sealed the data is gone: the rows and their check value go
    // together, and the loss is recorded before the compaction, whose failure
    // only postpones it.
    auto deleted = wipeRows(ctx);
    if (!deleted) return Fail(deleted.error());
    lost_.lost = true;
    if (*deleted) lost_.rows = true;
    (void)compactNow(ctx, false);
    check->clear();
  }

  if (!*key) {
    auto made = newKey(ctx, *db_);
    if (!made) return Fail(made.error());
    *key = *made;
  }
  if (check->empty()) {
    if (auto w = putSetting(*db_, ctx, kCheck, sealCheck(**key)); !w) return Fail(w.error());
  }
  if (auto r = unwrapStore(ctx, **key); !r) {
    return Fail(Errorf("repairing values sealed twice: %w", r.error()));
  }
  key_ = **key;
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
      auto d = tx.Exec(ctx, "DELETE FROM " + t);
      if (!d) return Fail(d.error());
      deleted += d->changes;
    }
    if (auto d = tx.Exec(ctx, std::string("DELETE FROM settings WHERE ") + kPersonSettings); !d) {
      return Fail(d.error());
    }
    // The check value goes only with the rows: a wipe cut short leaves it, and
    // the next settling, finding no key that opens it, finishes the wipe.
    if (auto d = tx.Exec(ctx, "DELETE FROM settings WHERE k = ?", {kCheck}); !d) {
      return Fail(d.error());
    }
    return putSetting(tx, ctx, kCompact, "1");
  });
  if (!r) return Fail(r.error());
  return deleted > 0;
}

Result<bool> Store::HoldsAnything(const Context& ctx) {
  for (const std::string& t : wipedTables()) {
    // A sign-in to end is nobody's things: it outlives wipes.
    if (t == "pending_revokes") continue;
    auto one = QueryInt(*db_, ctx, "SELECT 1 FROM " + t + " LIMIT 1");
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

Result<void> Store::forgetKey() {
  key_.reset();
  if (!secrets_) return Ok();
  return secrets_->Delete(kEntry);
}

Result<void> Store::Wipe(const Context& ctx) {
  if (db_->HeldByThisThread()) return Fail(errKeyInTx);
  // Held through the row deletion too, so that no settling runs between
  // forgetting the key and deleting the rows (it would find the check value
  // without its key and report a loss).
  std::scoped_lock lock(keyMu_);
  std::vector<Error> errs;
  if (auto f = forgetKey(); !f) errs.push_back(f.error());
  if (auto w = wipeRows(ctx); !w) {
    errs.push_back(w.error());
  } else if (auto c = compactNow(ctx, false); !c) {
    errs.push_back(c.error());
  }
  if (errs.empty()) return Ok();
  return Fail(Join(std::move(errs)));
}

}  // namespace velkora::store
