// Sign-ins still to be ended on the platform, and the last viewing position of
// each video.
#include "base/format.h"
#include "json/json.h"
#include "store/cells.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::store {

namespace {

std::string revokeBody(const Revoke& revoke) {
  json::Json body = json::Json::object();
  body["refresh"] = revoke.Refresh;
  body["access"] = revoke.Access;
  return json::Write(body);
}

// Reads the tokens of a kept body into `revoke`; keys match without regard to
// case and unknown keys are passed over.
Result<void> readRevokeBody(std::string_view text, Revoke& revoke) {
  auto body = json::Parse(text);
  if (!body) return Fail(body.error());
  if (!body->is_object()) {
    return Fail(Errorf("the tokens are a JSON %s, not an object", json::KindOf(*body)));
  }
  for (auto [name, field] :
       {std::pair{"refresh", &revoke.Refresh}, std::pair{"access", &revoke.Access}}) {
    const json::Json* v = json::Find(*body, name);
    if (!v || v->is_null()) continue;
    auto s = json::ReadString(*v);
    if (!s) return Fail(s.error());
    *field = std::move(*s);
  }
  return Ok();
}

Bytes sealRevoke(const seal::Key& key, std::int64_t id, const Revoke& revoke) {
  return sealCell(key, "pending_revokes", id64(id), "body", std::string_view(revokeBody(revoke)));
}

// Whether row `id` still holds the refresh token `refresh`, read inside the
// transaction that then writes it. A row that is gone, or whose body does not
// open with the current key or does not read, holds no pair anybody has.
Result<bool> holdsRefresh(const Context& ctx, Tx& tx, const seal::Key& key, std::int64_t id,
                          std::string_view refresh) {
  std::optional<Bytes> sealed;
  auto found = tx.QueryRow(ctx, "SELECT body FROM pending_revokes WHERE id = ?", {id},
                           [&](const Row& row) -> Result<void> {
                             sealed = row.Blob(0);
                             return Ok();
                           });
  if (!found) return Fail(found.error());
  if (!*found) return false;
  auto body = openCell(key, "pending_revokes", id64(id), "body", nonNil(sealed));
  if (!body) return false;
  Revoke now;
  if (!readRevokeBody(textOf(*body), now)) return false;
  return now.Refresh == refresh;
}

// How often a write of a sign-in to end takes the key again after a wipe
// landed between its key and its write.
constexpr int kRevokeTries = 4;

// A sign-in to end belongs to no generation: a wipe keeps the kept ones under
// its new key, so a write that a wipe overtook takes the new key and is made.
// Under a KeptFor value the write belongs to that value's generation and is
// tried once.
template <class F>
auto acrossWipes(const Context& ctx, F&& write) -> decltype(write()) {
  const bool ofAGeneration = ctx.Value<KeptFor>() != nullptr;
  for (int tries = 1;; ++tries) {
    auto r = write();
    if (r || ofAGeneration || tries == kRevokeTries || !r.error().Is(errStaleKey)) return r;
  }
}

}  // namespace

Result<std::int64_t> Store::AddRevoke(const Context& ctx, const Revoke& revoke) {
  return acrossWipes(ctx, [&] {
    // The body is sealed to the row's id, which is known only once the row is in.
    return SealedWrite(ctx, [&](const seal::Key& k, Tx& tx) -> Result<std::int64_t> {
      auto in = tx.Exec(ctx, "INSERT INTO pending_revokes (base, body, at) VALUES (?, ?, ?)",
                        {revoke.Base, Bytes{}, Now()});
      if (!in) return Fail(in.error());
      std::int64_t id = in->lastID;
      auto set = tx.Exec(ctx, "UPDATE pending_revokes SET body = ? WHERE id = ?",
                         {sealRevoke(k, id, revoke), id});
      if (!set) return Fail(set.error());
      return id;
    });
  });
}

Result<bool> Store::UpdateRevoke(const Context& ctx, const Revoke& revoke,
                                 std::string_view ifRefresh) {
  // A wipe keeps the row's id, so the write after one lands on the same row.
  return acrossWipes(ctx, [&] {
    return SealedWrite(ctx, [&](const seal::Key& k, Tx& tx) -> Result<bool> {
      auto holds = holdsRefresh(ctx, tx, k, revoke.ID, ifRefresh);
      if (!holds) return Fail(holds.error());
      if (!*holds) return false;
      auto r = tx.Exec(ctx, "UPDATE pending_revokes SET body = ? WHERE id = ?",
                       {sealRevoke(k, revoke.ID, revoke), revoke.ID});
      if (!r) return Fail(r.error());
      return r->changes > 0;
    });
  });
}

Result<std::vector<Revoke>> Store::Revokes(const Context& ctx) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  std::vector<Revoke> out;
  auto r = db_->Query(ctx, "SELECT id, base, body FROM pending_revokes ORDER BY id", {},
                      [&](const Row& row) -> Result<void> {
                        Revoke rv;
                        rv.ID = row.Int(0);
                        rv.Base = row.Text(1);
                        auto body = openCell(*k, "pending_revokes", id64(rv.ID), "body",
                                             nonNil(row.Blob(2)));
                        if (!body)
                          return Fail(Errorf("sign-in to end %d: %w", rv.ID, body.error()));
                        if (auto t = readRevokeBody(textOf(*body), rv); !t) return t;
                        out.push_back(std::move(rv));
                        return Ok();
                      });
  if (!r) return Fail(r.error());
  return out;
}

Result<bool> Store::DeleteRevoke(const Context& ctx, std::int64_t id, std::string_view ifRefresh) {
  // The body is opened with a key that the transaction checks is still the
  // current one: a wipe that renews it in between makes the try stale, and
  // it is made again with the new key.
  return acrossWipes(ctx, [&] {
    return SealedWrite(ctx, [&](const seal::Key& k, Tx& tx) -> Result<bool> {
      auto holds = holdsRefresh(ctx, tx, k, id, ifRefresh);
      if (!holds) return Fail(holds.error());
      if (!*holds) return false;
      auto r = tx.Exec(ctx, "DELETE FROM pending_revokes WHERE id = ?", {id});
      if (!r) return Fail(r.error());
      return r->changes > 0;
    });
  });
}

Result<bool> Store::PutVideoPosition(const Context& ctx, const VideoPosition& position) {
  return SealedWrite(ctx, [&](const seal::Key& k, Tx& tx) -> Result<bool> {
    Bytes body = sealCell(k, "video_positions", id64(position.VideoID), "body",
                          std::string_view(position.Body));
    // The condition is part of the one statement, so two positions stored at
    // once end with the later client time whatever their order of arrival.
    auto r = tx.Exec(ctx,
                     "INSERT INTO video_positions (video_id, body, client_at) VALUES (?, ?, ?) "
                     "ON CONFLICT (video_id) DO UPDATE SET body = excluded.body, "
                     "client_at = excluded.client_at "
                     "WHERE excluded.client_at >= video_positions.client_at",
                     {position.VideoID, body, position.ClientAt});
    if (!r) return Fail(r.error());
    return r->changes > 0;
  });
}

Result<std::optional<VideoPosition>> Store::VideoPositionOf(const Context& ctx, std::int64_t id) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  VideoPosition p;
  p.VideoID = id;
  std::optional<Bytes> sealed;
  auto found = db_->QueryRow(ctx, "SELECT body, client_at FROM video_positions WHERE video_id = ?",
                             {id}, [&](const Row& row) -> Result<void> {
                               sealed = row.Blob(0);
                               p.ClientAt = row.Int(1);
                               return Ok();
                             });
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<VideoPosition>();
  auto body = openCell(*k, "video_positions", id64(id), "body", nonNil(sealed));
  if (!body) return Fail(Errorf("video position %d: %w", id, body.error()));
  p.Body = textOf(*body);
  return std::optional<VideoPosition>(std::move(p));
}

}  // namespace velkora::store
