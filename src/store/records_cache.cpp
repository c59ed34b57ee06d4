// Kept answers of the platform, one per cache key.
#include "base/format.h"
#include "store/cells.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::store {

Result<void> Store::PutCache(const Context& ctx, std::string_view key, const Cached& answer) {
  int status = answer.Status == 0 ? 200 : answer.Status;
  auto k = KeyToWrite(ctx);
  if (!k) return Fail(k.error());
  // Sealed before the transaction takes the connection: bodies may be large.
  Bytes body = sealCell(k->Key, "cache", key, "body", std::span<const std::uint8_t>(answer.Body));
  return InTx(ctx, [&](Tx& tx) -> Result<void> {
    if (auto c = StillCurrent(*k); !c) return c;
    // A person's answer makes the row the person's. Nobody's answer never
    // replaces a person's: what a read with nobody signed in gets (a 404, a
    // public page) would take the place of what the person kept, and the row
    // stays as it is.
    auto r = tx.Exec(
        ctx,
        "INSERT INTO cache (key, status, ctype, etag, body, at, nobody) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (key) DO UPDATE SET status = excluded.status, "
        "ctype = excluded.ctype, etag = excluded.etag, body = excluded.body, "
        "at = excluded.at, nobody = excluded.nobody "
        "WHERE excluded.nobody = 0 OR cache.nobody = 1",
        {key, status, answer.ContentType, answer.ETag, body, Now(), answer.Nobodys ? 1 : 0});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<std::optional<Cached>> Store::Cache(const Context& ctx, std::string_view key) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  Cached c;
  std::optional<Bytes> sealed;
  auto found =
      db_->QueryRow(ctx, "SELECT status, ctype, etag, body, at, nobody FROM cache WHERE key = ?",
                    {key}, [&](const Row& row) -> Result<void> {
                      c.Status = static_cast<int>(row.Int(0));
                      c.ContentType = row.Text(1);
                      c.ETag = row.Text(2);
                      sealed = row.Blob(3);
                      c.At = row.Int(4);
                      c.Nobodys = row.Int(5) != 0;
                      return Ok();
                    });
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<Cached>();
  auto body = openCell(*k, "cache", key, "body", nonNil(sealed));
  // An answer that cannot be read counts as not kept.
  if (!body) return std::optional<Cached>();
  c.Body = std::move(*body);
  return std::optional<Cached>(std::move(c));
}

Result<bool> Store::HasCache(const Context& ctx, std::string_view key) {
  auto n = QueryInt(*db_, ctx, "SELECT COUNT(*) FROM cache WHERE key = ?", {key});
  if (!n) return Fail(n.error());
  return n->value_or(0) > 0;
}

}  // namespace velkora::store
