// Answer keys of kept sessions and the answers given in them.
#include "base/format.h"
#include "store/cells.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::store {

namespace {

struct SealedGiven {
  Bytes answer;
  std::optional<Bytes> reveal;  // NULL when the answer has no reveal
};

SealedGiven sealGiven(const seal::Key& key, std::int64_t session, const Given& answer) {
  std::string id = pair(session, answer.QuestionID);
  SealedGiven out;
  out.answer = sealCell(key, "given", id, "answer", std::string_view(answer.Answer));
  if (!answer.Reveal.empty()) {
    out.reveal = sealCell(key, "given", id, "reveal", std::string_view(answer.Reveal));
  }
  return out;
}

// The given answers of a session, in the order they were first kept; only the
// one question's when `question` is set.
Result<std::vector<Given>> readGiven(Querier& db, const seal::Key& key, const Context& ctx,
                                     std::int64_t session, std::optional<std::int64_t> question) {
  std::vector<Given> out;
  auto onRow = [&](const Row& row) -> Result<void> {
    Given g;
    g.QuestionID = row.Int(0);
    std::string id = pair(session, g.QuestionID);
    auto answer = openCell(key, "given", id, "answer", nonNil(row.Blob(1)));
    if (!answer) return Fail(Errorf("answer %s: %w", id, answer.error()));
    auto reveal = openCell(key, "given", id, "reveal", row.Blob(3));
    if (!reveal) return Fail(Errorf("answer %s: %w", id, reveal.error()));
    g.Answer = textOf(*answer);
    if (auto c = row.MaybeInt(2)) g.Correct = *c == 1;
    if (*reveal) g.Reveal = textOf(**reveal);
    out.push_back(std::move(g));
    return Ok();
  };
  // Rows kept in the same millisecond keep the order in which they were inserted.
  Result<void> r = question ? db.Query(ctx,
                                       "SELECT question_id, answer, correct, reveal FROM given "
                                       "WHERE session_id = ? AND question_id = ?",
                                       {session, *question}, onRow)
                            : db.Query(ctx,
                                       "SELECT question_id, answer, correct, reveal FROM given "
                                       "WHERE session_id = ? ORDER BY at, rowid",
                                       {session}, onRow);
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace

Result<std::optional<KeyRow>> Store::Key(const Context& ctx, std::int64_t session,
                                         std::int64_t question) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  KeyRow row;
  std::optional<Bytes> sealed;
  auto found = db_->QueryRow(
      ctx, "SELECT qtype, reveal FROM marking_keys WHERE session_id = ? AND question_id = ?",
      {session, question}, [&](const Row& r) -> Result<void> {
        row.Type = r.Text(0);
        sealed = r.Blob(1);
        return Ok();
      });
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<KeyRow>();
  auto reveal = openCell(*k, "marking_keys", pair(session, question), "reveal", nonNil(sealed));
  // An answer key that cannot be read counts as no key.
  if (!reveal) return std::optional<KeyRow>();
  row.QuestionID = question;
  row.Reveal = textOf(*reveal);
  return std::optional<KeyRow>(std::move(row));
}

Result<Given> Store::PutGiven(const Context& ctx, std::int64_t session, const Given& answer) {
  return SealedWrite(ctx, [&](const seal::Key& k, Tx& tx) -> Result<Given> {
    SealedGiven cells = sealGiven(k, session, answer);
    // The first answer to a question stands, with its marking.
    auto r =
        tx.Exec(ctx,
                "INSERT INTO given (session_id, question_id, answer, correct, reveal, at) "
                "VALUES (?, ?, ?, ?, ?, ?) "
                "ON CONFLICT (session_id, question_id) DO NOTHING",
                {session, answer.QuestionID, cells.answer, answer.Correct, cells.reveal, Now()});
    if (!r) return Fail(r.error());
    // The row as it now stands: the earlier answer when there was one.
    auto kept = readGiven(tx, k, ctx, session, answer.QuestionID);
    if (!kept) return Fail(kept.error());
    if (kept->empty()) return answer;
    return std::move(kept->front());
  });
}

Result<Given> Store::ReplaceGiven(const Context& ctx, std::int64_t session, const Given& answer) {
  return SealedWrite(ctx, [&](const seal::Key& k, Tx& tx) -> Result<Given> {
    SealedGiven cells = sealGiven(k, session, answer);
    // The row keeps its place in the session's order.
    auto r =
        tx.Exec(ctx,
                "INSERT INTO given (session_id, question_id, answer, correct, reveal, at) "
                "VALUES (?, ?, ?, ?, ?, ?) "
                "ON CONFLICT (session_id, question_id) DO UPDATE SET "
                "answer = excluded.answer, correct = excluded.correct, reveal = excluded.reveal",
                {session, answer.QuestionID, cells.answer, answer.Correct, cells.reveal, Now()});
    if (!r) return Fail(r.error());
    return answer;
  });
}

Result<void> Store::ServerMark(const Context& ctx, std::int64_t session, const Given& marking) {
  return SealedWrite(ctx, [&](const seal::Key& k, Tx& tx) -> Result<void> {
    SealedGiven cells = sealGiven(k, session, marking);
    // The platform's mark replaces the computer's, an absent one included; its
    // reveal replaces the kept one only when it brought one. The answer stays.
    auto r =
        tx.Exec(ctx,
                "INSERT INTO given (session_id, question_id, answer, correct, reveal, at) "
                "VALUES (?, ?, ?, ?, ?, ?) "
                "ON CONFLICT (session_id, question_id) DO UPDATE SET "
                "correct = excluded.correct, "
                "reveal = COALESCE(excluded.reveal, given.reveal)",
                {session, marking.QuestionID, cells.answer, marking.Correct, cells.reveal, Now()});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<std::vector<Given>> Store::GivenIn(const Context& ctx, std::int64_t session) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  return readGiven(*db_, *k, ctx, session, std::nullopt);
}

}  // namespace velkora::store
