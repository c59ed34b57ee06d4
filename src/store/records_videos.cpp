// Records of lesson videos kept on the computer.
#include "base/format.h"
#include "json/json.h"
#include "store/cells.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::store {

namespace {

// `readVideos` takes the columns by their position, so a change of order here needs the same
// change there. The text ends after the table name because the callers add their own WHERE or
// ORDER BY.
constexpr const char* kSelectVideos =
    "SELECT id, title, height, bytes, seconds, captions, done, at FROM videos";

// Starting from an array matters for an empty list, which is then written as `[]` and not as
// `null`.
std::string captionsText(const std::vector<std::string>& captions) {
  json::Json list = json::Json::array();
  for (const auto& c : captions) list.push_back(c);
  return json::Write(list);
}

// The caption languages kept; a text that is not a list of texts gives none.
std::vector<std::string> readCaptions(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // One wrong item discards those already read: `["en",3]` gives no captions, not `en` alone.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Serves both the list and the single read. The first title that does not open stops the query
// with an error naming its video.
Result<std::vector<Video>> readVideos(DB& db, const seal::Key& key, const Context& ctx,
                                      std::string_view sql, Args args) {
  std::vector<Video> out;
  auto r = db.Query(ctx, sql, args, [&](const Row& row) -> Result<void> {
    Video v;
    // Read before the title, since opening that cell needs the row's id.
    v.ID = row.Int(0);
    // A NULL title becomes empty bytes and is still handed to `openCell` as a cell to open.
    auto title = openCell(key, "videos", id64(v.ID), "title", nonNil(row.Blob(1)));
    if (!title) return Fail(Errorf("video %d: %w", v.ID, title.error()));
    v.Title = textOf(*title);
    v.Height = static_cast<int>(row.Int(2));
    v.Bytes = row.Int(3);
    v.Seconds = static_cast<int>(row.Int(4));
    v.Captions = readCaptions(row.Text(5));
    v.Done = row.Int(6) == 1;
    v.At = row.Int(7);
    out.push_back(std::move(v));
    return Ok();
  });
  // Videos gathered before the failure are dropped, so a caller never gets a partial list.
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace

Result<void> Store::PutVideo(const Context& ctx, const Video& video) {
  std::string captions = captionsText(video.Captions);
  return SealedWrite(ctx, [&](const seal::Key& k, Tx& tx) -> Result<void> {
    // Table, id and column must be the same here as in `readVideos`, or the title could not be
    // opened again.
    Bytes title = sealCell(k, "videos", id64(video.ID), "title", std::string_view(video.Title));
    // Writing a known id updates its row. The time is the store's own, and `video.At` is ignored,
    // so a rewrite moves the video to the front of the list.
    auto r = tx.Exec(
        ctx,
        "INSERT INTO videos (id, title, height, bytes, seconds, captions, done, at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET title = excluded.title, "
        "height = excluded.height, bytes = excluded.bytes, "
        "seconds = excluded.seconds, captions = excluded.captions, "
        "done = excluded.done, at = excluded.at",
        {video.ID, title, video.Height, video.Bytes, video.Seconds, captions, video.Done, Now()});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<std::vector<Video>> Store::Videos(const Context& ctx) {
  // Asked for before the query, so a missing key is an error even when no videos are kept.
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  // Most recently written first; videos written in the same millisecond by id.
  return readVideos(*db_, *k, ctx, std::string(kSelectVideos) + " ORDER BY at DESC, id", {});
}

Result<std::optional<Video>> Store::VideoByID(const Context& ctx, std::int64_t id) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  auto list = readVideos(*db_, *k, ctx, std::string(kSelectVideos) + " WHERE id = ?", {id});
  if (!list) return Fail(list.error());
  // The id is the primary key, so the list has one video at most.
  if (list->empty()) return std::optional<Video>();
  return std::optional<Video>(std::move(list->front()));
}

Result<void> Store::RemoveVideo(const Context& ctx, std::int64_t id) {
  // Needs no data key, and an unknown id deletes nothing without an error.
  auto r = db_->Exec(ctx, "DELETE FROM videos WHERE id = ?", {id});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace velkora::store
