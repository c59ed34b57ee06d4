// Downloads kept for offline use, their questions per subject (held to the
// limit per subject) and the answer keys of the sessions started from them.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/format.h"
#include "store/cells.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::store {

namespace {

// The column order is a contract with readDownloads, which reads by position: a column put in the
// middle shifts the ones after it. The doc column is left out, so listing downloads does not load
// their documents. Callers append their own WHERE or ORDER BY.
constexpr const char* kSelectDownloads =
    "SELECT key, kind, ref_id, version, title, subject_id, session_id, answers, questions, "
    "bytes, at FROM downloads";

// The questions of a subject that downloads under other keys keep.
Result<std::int64_t> usedBy(Querier& q, const Context& ctx, std::int64_t subject,
                            std::string_view key) {
  // SUM over no rows is NULL in SQL, so COALESCE makes a subject that nobody else keeps count as
  // 0.
  auto n = QueryInt(q, ctx,
                    "SELECT COALESCE(SUM(questions), 0) FROM download_subjects "
                    "WHERE subject_id = ? AND key <> ?",
                    {subject, key});
  if (!n) return Fail(n.error());
  return n->value_or(0);
}

// Sums come back from the database as 64 bits. A value out of int's range stops at the nearest end
// instead of wrapping.
int clampInt(std::int64_t n) {
  return static_cast<int>(std::clamp<std::int64_t>(n, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// Checks the limit for every subject of the download, then replaces its counts.
// A download's own earlier counts never count against it.
Result<void> keepSubjectCounts(Querier& q, const Context& ctx, std::string_view key,
                               const std::map<std::int64_t, int>& counts) {
  // Every subject is checked before a row is touched. With 20 kept elsewhere, 30 more make 50 and
  // pass, while 31 make 51 and are refused. When several subjects are over, the refusal names the
  // one with the lowest id, since the map runs in id order.
  for (const auto& [subject, n] : counts) {
    if (n <= 0) continue;
    auto used = usedBy(q, ctx, subject, key);
    if (!used) return Fail(used.error());
    // Added as 64 bits, since a large n plus what is used could overflow an int.
    if (static_cast<std::int64_t>(n) + *used > kSubjectLimit) {
      return Fail(SubjectFullError{subject, clampInt(*used), n}.AsError());
    }
  }
  if (auto r = q.Exec(ctx, "DELETE FROM download_subjects WHERE key = ?", {key}); !r) {
    return Fail(r.error());
  }
  for (const auto& [subject, n] : counts) {
    // A row below 0 would lower the subject's sum and make room that isn't there, so such counts
    // are not written.
    if (n <= 0) continue;
    auto r =
        q.Exec(ctx, "INSERT INTO download_subjects (key, subject_id, questions) VALUES (?, ?, ?)",
               {key, subject, n});
    if (!r) return Fail(r.error());
  }
  return Ok();
}

// Fills the per-subject counts of the listed downloads.
Result<void> perSubject(DB& db, const Context& ctx, std::vector<Download>& list) {
  if (list.empty()) return Ok();
  std::unordered_map<std::string, Download*> byKey;
  for (Download& d : list) {
    d.PerSubject.clear();
    // The map points into the list, so the list must not grow or be reordered while the map is in
    // use.
    byKey.emplace(d.Key, &d);
  }
  // Reads the whole table in one query, also when the list holds a single download, and passes
  // over the rows of keys that are not listed.
  return db.Query(ctx, "SELECT key, subject_id, questions FROM download_subjects", {},
                  [&](const Row& row) -> Result<void> {
                    auto it = byKey.find(row.Text(0));
                    if (it != byKey.end()) {
                      it->second->PerSubject[row.Int(1)] = clampInt(row.Int(2));
                    }
                    return Ok();
                  });
}

// The common reader: every row of the select, each title opened. The row
// cursor is done before the counts are read, since the one connection runs one
// query at a time.
Result<std::vector<Download>> readDownloads(DB& db, const seal::Key& key, const Context& ctx,
                                            std::string_view sql, Args args) {
  std::vector<Download> list;
  auto r = db.Query(ctx, sql, args, [&](const Row& row) -> Result<void> {
    Download d;
    d.Key = row.Text(0);
    d.Kind = row.Text(1);
    d.RefID = row.Int(2);
    d.Version = static_cast<std::int32_t>(row.Int(3));
    // The table, key and column names must be the ones PutDownload sealed the title under. One
    // title that does not open fails the whole read; a cached answer in that state just counts as
    // not kept.
    auto title = openCell(key, "downloads", d.Key, "title", nonNil(row.Blob(4)));
    if (!title) return Fail(Errorf("download %s: %w", d.Key, title.error()));
    d.Title = textOf(*title);
    d.SubjectID = row.Int(5);
    d.SessionID = row.Int(6);
    d.Answers = row.Int(7) == 1;
    d.Questions = clampInt(row.Int(8));
    d.Bytes = row.Int(9);
    d.At = row.Int(10);
    list.push_back(std::move(d));
    return Ok();
  });
  if (!r) return Fail(r.error());
  if (auto p = perSubject(db, ctx, list); !p) return Fail(p.error());
  return list;
}

}  // namespace

Result<void> Store::PutDownload(const Context& ctx, const Download& download, const Bytes& document,
                                const std::vector<KeyRow>& keys) {
  std::map<std::int64_t, int> counts = download.PerSubject;
  // Counts given by the caller win. Without them, 30 questions of subject 7 become {7: 30}. A
  // lesson gets no such fallback, so its questions take no room unless it brings counts of its
  // own.
  if (counts.empty() && download.Kind != "lesson" && download.Questions > 0) {
    counts[download.SubjectID] = download.Questions;
  }

  // The key is had and every cell sealed before the transaction takes the connection.
  auto wk = KeyToWrite(ctx);
  if (!wk) return Fail(wk.error());
  const seal::Key* k = &wk->Key;
  Bytes title = sealCell(*k, "downloads", download.Key, "title", std::string_view(download.Title));
  std::optional<Bytes> doc;
  // An empty document stays an empty optional and is kept as NULL, not as a sealed cell of
  // nothing.
  if (!document.empty()) {
    doc = sealCell(*k, "downloads", download.Key, "doc", std::span<const std::uint8_t>(document));
  }
  std::vector<Bytes> reveals;
  reveals.reserve(keys.size());
  for (const KeyRow& row : keys) {
    // Pushed in the order of keys, because the insert loop below pairs reveals[i] with keys[i].
    reveals.push_back(sealCell(*k, "marking_keys", pair(download.SessionID, row.QuestionID),
                               "reveal", std::string_view(row.Reveal)));
  }

  return InTx(ctx, [&](Tx& tx) -> Result<void> {
    if (auto c = StillCurrent(*wk); !c) return c;
    // Checked inside the transaction, so that two downloads can't both take the same last room. It
    // comes before the other writes, and a refusal ends the transaction with the old row and its
    // answer keys still there.
    if (auto r = keepSubjectCounts(tx, ctx, download.Key, counts); !r) return r;

    // The answer keys of the session that this download replaces go; this runs
    // while the old row still names that session.
    auto old = QueryInt(tx, ctx, "SELECT session_id FROM downloads WHERE key = ?", {download.Key});
    if (!old) return Fail(old.error());
    // A download kept again under the same session keeps its answer keys. Going from session 100
    // to 200 drops those of 100.
    if (*old && **old != download.SessionID) {
      auto r = tx.Exec(ctx, "DELETE FROM marking_keys WHERE session_id = ?", {**old});
      if (!r) return Fail(r.error());
    }

    // On a conflict kind and ref_id keep their first values, as they are not in the update list;
    // the other columns take the new ones.
    auto put = tx.Exec(
        ctx,
        "INSERT INTO downloads (key, kind, ref_id, version, title, subject_id, session_id, "
        "answers, questions, doc, bytes, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (key) DO UPDATE SET version = excluded.version, title = excluded.title, "
        "subject_id = excluded.subject_id, session_id = excluded.session_id, "
        "answers = excluded.answers, questions = excluded.questions, doc = excluded.doc, "
        "bytes = excluded.bytes, at = excluded.at",
        {download.Key, download.Kind, download.RefID, download.Version, title, download.SubjectID,
         download.SessionID, download.Answers, download.Questions, doc, download.Bytes, Now()});
    if (!put) return Fail(put.error());

    // Keys given again replace their rows, and other keys of the same session stay. Keeping {2, 4}
    // over {1, 2} leaves 1, 2 and 4.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto r = tx.Exec(ctx,
                       "INSERT OR REPLACE INTO marking_keys (session_id, question_id, qtype, "
                       "reveal) VALUES (?, ?, ?, ?)",
                       {download.SessionID, keys[i].QuestionID, keys[i].Type, reveals[i]});
      if (!r) return Fail(r.error());
    }
    return Ok();
  });
}

Result<std::vector<Download>> Store::Downloads(const Context& ctx) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  // Newest first; downloads kept in the same millisecond list by key.
  return readDownloads(*db_, *k, ctx, std::string(kSelectDownloads) + " ORDER BY at DESC, key", {});
}

Result<std::optional<Download>> Store::DownloadByKey(const Context& ctx, std::string_view key) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  auto list = readDownloads(*db_, *k, ctx, std::string(kSelectDownloads) + " WHERE key = ?", {key});
  if (!list) return Fail(list.error());
  // An unknown key is a success without a value, so callers must tell it apart from an error.
  if (list->empty()) return std::optional<Download>();
  return std::optional<Download>(std::move(list->front()));
}

Result<void> Store::RemoveDownload(const Context& ctx, std::string_view key) {
  return InTx(ctx, [&](Tx& tx) -> Result<void> {
    // Has to run first: the subquery finds the session through the downloads row, which the next
    // statement deletes. With an unknown key all three statements match nothing and the result is
    // still Ok. Given answers are left alone.
    if (auto r = tx.Exec(ctx,
                         "DELETE FROM marking_keys WHERE session_id IN "
                         "(SELECT session_id FROM downloads WHERE key = ?)",
                         {key});
        !r) {
      return Fail(r.error());
    }
    if (auto r = tx.Exec(ctx, "DELETE FROM downloads WHERE key = ?", {key}); !r) {
      return Fail(r.error());
    }
    if (auto r = tx.Exec(ctx, "DELETE FROM download_subjects WHERE key = ?", {key}); !r) {
      return Fail(r.error());
    }
    return Ok();
  });
}

Result<std::vector<SubjectCount>> Store::SubjectCounts(const Context& ctx) {
  std::vector<SubjectCount> out;
  // Needs no data key, since counts are kept unsealed. A subject without kept questions has no
  // entry here, not one of 0.
  auto r = db_->Query(ctx,
                      "SELECT subject_id, SUM(questions) FROM download_subjects "
                      "GROUP BY subject_id ORDER BY subject_id",
                      {}, [&](const Row& row) -> Result<void> {
                        out.push_back({row.Int(0), clampInt(row.Int(1))});
                        return Ok();
                      });
  if (!r) return Fail(r.error());
  return out;
}

Result<int> Store::Room(const Context& ctx, std::int64_t subject, std::string_view key) {
  auto used = usedBy(*db_, ctx, subject, key);
  if (!used) return Fail(used.error());
  // With 45 used the room is 5; with 85 used it is 0, not -35. The answer can be out of date by
  // the time a download is kept, which is why PutDownload checks the limit again in its own
  // transaction.
  return clampInt(std::max<std::int64_t>(0, kSubjectLimit - *used));
}

}  // namespace velkora::store
