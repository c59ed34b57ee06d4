// The queue's operations: putting, changing, removing and listing rows.
#include <span>

#include "json/raw.h"
#include "outbox/outbox.h"
#include "store/cells.h"
#include "store/store.h"

namespace velkora::outbox {
namespace {

// query() reads these cells by position, 0 for id up to 9 for created_at, so a column added or
// moved here must be moved there too.
constexpr std::string_view kColumns =
    "id, kind, method, path, body, dedupe, attempts, last_error, refused, created_at";

// The result is a view into `s`, not a copy, so the text must outlive its use.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An exact byte-wise prefix test of a column against the one bound argument:
// unlike LIKE it treats '_' and '%' as themselves and keeps case, and unlike a
// range bound it holds for every character that may follow the prefix.
std::string startsWith(std::string_view column) {
  // The numbered ?1 lets both uses share the single bound argument. Casting to BLOB makes length
  // and substr count bytes: "theory:" compares the first 7 bytes of the cell. An empty prefix
  // compares two empty blobs and so matches every row.
  return "substr(CAST(" + std::string(column) +
         " AS BLOB), 1, length(CAST(?1 AS BLOB))) = " + "CAST(?1 AS BLOB)";
}

}  // namespace

Outbox::Outbox(store::Store& s, Sender send)
    : s_(s), send_(std::move(send)), rnd_(SystemRandom()) {}

// Text that is not one JSON value comes back as it was. The putting methods below do not call
// this; they seal the body they are given.
std::string Outbox::Compact(std::string_view body) {
  return json::raw::Compact(body);
}

void Outbox::Kick() {
  kick_.Notify();
}

Result<void> Outbox::insert(const Context& ctx, std::string_view verb, std::string_view kind,
                            std::string_view method, std::string_view path, std::string_view body,
                            std::string_view dedupe,
                            std::optional<std::chrono::milliseconds> lease) {
  // The verb decides what happens when the dedupe key is already queued. The columns not named
  // here start at the table's defaults, which is how a replaced row loses its attempts, error and
  // refusal.
  const std::string sql = std::string(verb) +
                          " INTO outbox (kind, method, path, body, dedupe, next_at, created_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?)";
  return s_.SealedWrite(ctx, [&](const seal::Key& key, store::Tx& tx) -> Result<void> {
    // The dedupe key is sealed in as associated data, so a body opens only beside its own key.
    // Changing a row's dedupe without sealing the body again would make it unreadable.
    const store::Bytes sealed = key.Seal(store::OutboxAD(dedupe), bytes(body));
    const std::int64_t now = s_.Now();
    // Without a lease next_at is 0 and the row is due at once. A lease of 180 s taken at
    // 1'700'000'000'000 gives 1'700'000'180'000.
    auto r = tx.Exec(ctx, sql,
                     {kind, method, path, sealed, dedupe, lease ? now + lease->count() : 0, now});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// With `replace` the old row, waiting or refused, gives way to a new one. Without it an existing
// row stays untouched, even a refused one, and the call still succeeds, so success does not mean
// that this body was queued.
Result<void> Outbox::Put(const Context& ctx, std::string_view kind, std::string_view method,
                         std::string_view path, std::string_view body, std::string_view dedupe,
                         bool replace) {
  auto r = insert(ctx, replace ? "INSERT OR REPLACE" : "INSERT OR IGNORE", kind, method, path, body,
                  dedupe, std::nullopt);
  if (!r) return r;
  Kick();
  return Ok();
}

// There is no Kick, since the new row is not due until its lease ends or Release is called. A key
// already queued keeps its row and its first lease.
Result<void> Outbox::PutLeased(const Context& ctx, std::string_view kind, std::string_view method,
                               std::string_view path, std::string_view body,
                               std::string_view dedupe, std::chrono::milliseconds lease) {
  return insert(ctx, "INSERT OR IGNORE", kind, method, path, body, dedupe, lease);
}

// The read, the merge and the rewrite share one write, so no other write can slip in between them.
// `merge` therefore runs while this thread holds the database and must not call back into the
// store. If it fails, the lambda returns before the delete and the old row stays.
Result<void> Outbox::PutMerged(const Context& ctx, std::string_view kind, std::string_view method,
                               std::string_view path, std::string_view body,
                               std::string_view dedupe, const Merge& merge) {
  const std::string ad = store::OutboxAD(dedupe);
  auto r = s_.SealedWrite(ctx, [&](const seal::Key& k, store::Tx& tx) -> Result<void> {
    const seal::Key* key = &k;
    std::optional<store::Bytes> old;
    // Only a waiting row is merged. A refused one is not found here and is dropped by the delete
    // below.
    auto found = tx.QueryRow(ctx, "SELECT body FROM outbox WHERE dedupe = ? AND refused = 0",
                             {dedupe}, [&](const store::Row& row) -> Result<void> {
                               old = row.Blob(0);
                               return Ok();
                             });
    if (!found) return Fail(found.error());
    std::string queued(body);
    if (old) {
      // An old body that does not open is no error: `queued` stays the new body alone, and the
      // unreadable row is replaced.
      if (auto plain = key->Open(ad, *old)) {
        auto merged = merge(store::textOf(*plain), body);
        if (!merged) return Fail(merged.error());
        queued = std::move(*merged);
      }
    }
    // The delete takes the row whatever its state and frees the dedupe key for the insert, which
    // then starts afresh with a new id and no attempts.
    if (auto d = tx.Exec(ctx, "DELETE FROM outbox WHERE dedupe = ?", {dedupe}); !d) {
      return Fail(d.error());
    }
    const store::Bytes sealed = key->Seal(ad, bytes(queued));
    const std::int64_t now = s_.Now();
    auto in = tx.Exec(ctx,
                      "INSERT INTO outbox (kind, method, path, body, dedupe, next_at, created_at) "
                      "VALUES (?, ?, ?, ?, ?, 0, ?)",
                      {kind, method, path, sealed, dedupe, now});
    if (!in) return Fail(in.error());
    return Ok();
  });
  if (!r) return r;
  Kick();
  return Ok();
}

// Any wait ends here, not only a lease: next_at is cleared whatever set it. A key that is not
// queued is no error.
Result<void> Outbox::Release(const Context& ctx, std::string_view dedupe) {
  auto r = s_.Database().Exec(ctx, "UPDATE outbox SET next_at = 0 WHERE dedupe = ?", {dedupe});
  if (!r) return Fail(r.error());
  Kick();
  return Ok();
}

Result<void> Outbox::Remove(const Context& ctx, std::string_view dedupe) {
  auto r = s_.Database().Exec(ctx, "DELETE FROM outbox WHERE dedupe = ?", {dedupe});
  if (!r) return Fail(r.error());
  return Ok();
}

// The test of `refused` guards waiting rows: given the id of one, the call deletes nothing and
// still succeeds.
Result<void> Outbox::Forget(const Context& ctx, std::int64_t id) {
  auto r = s_.Database().Exec(ctx, "DELETE FROM outbox WHERE id = ? AND refused = 1", {id});
  if (!r) return Fail(r.error());
  return Ok();
}

void Outbox::Reconnected(const Context& ctx) {
  {
    // Waits for the line live in two places: in held_, for outcomes the table could not take, and
    // in the table itself. Both must be ended, or a held row would sit out its time although the
    // line is back. Holds and rows that wait for another reason keep their time.
    std::scoped_lock lock(heldMu_);
    for (auto& [id, h] : held_) {
      if (h.offline) h.until = 0;
    }
  }
  (void)s_.Database().Exec(
      ctx, "UPDATE outbox SET next_at = 0 WHERE refused = 0 AND last_error = 'offline'");
  Kick();
}

// `where` and `order` are pasted into the SQL as they stand, so they must be built from fixed
// text; values go through `args`. Without the data key the whole call fails.
Result<std::vector<Item>> Outbox::query(const Context& ctx, std::string_view where,
                                        std::string_view order, store::Args args) {
  // The generation is read with the key, before the rows: rows that a wipe
  // deletes after this are never sent under a later sign-in.
  auto key = s_.KeyToWrite(ctx);
  if (!key) return Fail(key.error());
  const std::string sql = "SELECT " + std::string(kColumns) + " FROM outbox WHERE " +
                          std::string(where) + " ORDER BY " + std::string(order);
  std::vector<Item> items;
  auto r = s_.Database().Query(ctx, sql, args, [&](const store::Row& row) -> Result<void> {
    Item it;
    it.ID = row.Int(0);
    it.Kind = row.Text(1);
    it.Method = row.Text(2);
    it.Path = row.Text(3);
    const std::optional<store::Bytes> sealed = row.Blob(4);
    it.Dedupe = row.Text(5);
    it.Attempts = static_cast<int>(row.Int(6));
    it.LastError = row.Text(7);
    it.Refused = row.Int(8) == 1;
    it.CreatedAt = row.Int(9);
    it.Generation = key->Generation;
    // A body that does not open does not fail the list. The item is kept with `unreadable` set and
    // Body unset, which differs from an empty body that was opened.
    auto plain = key->Key.Open(store::OutboxAD(it.Dedupe), store::nonNil(sealed));
    if (plain) {
      it.Body = store::textOf(*plain);
    } else {
      it.unreadable = true;
    }
    items.push_back(std::move(it));
    return Ok();
  });
  if (!r) return Fail(r.error());
  return items;
}

// Rows come oldest first by id. Unreadable ones are dropped, so callers find a Body in each item.
Result<std::vector<Item>> Outbox::readableQuery(const Context& ctx, std::string_view where,
                                                store::Args args) {
  auto items = query(ctx, where, "id", args);
  if (!items) return items;
  std::erase_if(*items, [](const Item& it) { return it.unreadable; });
  return items;
}

// next_at is not looked at, so rows under a lease or between tries are listed too.
Result<std::vector<Item>> Outbox::WaitingFor(const Context& ctx, std::string_view prefix) {
  return readableQuery(ctx, "refused = 0 AND " + startsWith("dedupe"), {prefix});
}

Result<std::vector<Item>> Outbox::Waiting(const Context& ctx, std::string_view prefix) {
  return readableQuery(ctx, "refused = 0 AND " + startsWith("path"), {prefix});
}

// Newest first, and unreadable rows stay in, so Body may be unset here.
Result<std::vector<Item>> Outbox::RefusedItems(const Context& ctx) {
  return query(ctx, "refused = 1", "id DESC", {});
}

// Only unsealed columns are read, so this does not ask for the data key.
Result<std::map<std::string, std::string>> Outbox::RefusedWhy(const Context& ctx) {
  std::map<std::string, std::string> why;
  auto r = s_.Database().Query(ctx, "SELECT dedupe, last_error FROM outbox WHERE refused = 1", {},
                               [&](const store::Row& row) -> Result<void> {
                                 why[row.Text(0)] = row.Text(1);
                                 return Ok();
                               });
  if (!r) return Fail(r.error());
  return why;
}

// Rows are counted without opening them, so the waiting count includes unreadable ones and can be
// larger than what Waiting lists.
Result<Tally> Outbox::Counts(const Context& ctx) {
  Tally t;
  auto r = s_.Database().QueryRow(
      ctx,
      "SELECT count(*) FILTER (WHERE refused = 0), count(*) FILTER (WHERE refused = 1) "
      "FROM outbox",
      {}, [&](const store::Row& row) -> Result<void> {
        t.Waiting = row.Int(0);
        t.Refused = row.Int(1);
        return Ok();
      });
  if (!r) return Fail(r.error());
  return t;
}

}  // namespace velkora::outbox
