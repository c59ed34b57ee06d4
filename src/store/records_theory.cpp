// Theory questions (seen online or downloaded, in the download's order) and
// theory answers with the platform's marking.
#include "base/format.h"
#include "store/cells.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::store {

namespace {

// Table, id and column are passed along with the body, and openTheoryQuestion must name the same
// three to open the cell.
Bytes sealTheoryQuestion(const seal::Key& key, std::int64_t id, std::string_view body) {
  return sealCell(key, "theory_questions", id64(id), "body", body);
}

Result<std::string> openTheoryQuestion(const seal::Key& key, std::int64_t id,
                                       const std::optional<Bytes>& cell) {
  auto body = openCell(key, "theory_questions", id64(id), "body", nonNil(cell));
  if (!body) return Fail(Errorf("theory question %d: %w", id, body.error()));
  return textOf(*body);
}

// Opens a theory answer's result; NULL opens to absent.
Result<std::optional<std::string>> openResult(const seal::Key& key, const std::string& id,
                                              const std::optional<Bytes>& cell) {
  auto result = openCell(key, "theory_answers", id, "result", cell);
  if (!result) return Fail(Errorf("theory answer %s: %w", id, result.error()));
  // An answer not yet marked stops here. A result that opens to empty text is returned as present
  // and empty instead.
  if (!*result) return std::optional<std::string>();
  return std::optional<std::string>(textOf(**result));
}

}  // namespace

// Inserts a question as seen only (pos 0, kept 0), or refreshes one that is already there. The
// update names just body and at, so a question downloaded at pos 2 with kept 1 still has both
// afterwards, and question.SubjectID counts only for a new row.
Result<void> Store::SeeTheoryQuestion(const Context& ctx, const TheoryQuestion& question) {
  return SealedWrite(ctx, [&](const seal::Key& k, Tx& tx) -> Result<void> {
    Bytes body = sealTheoryQuestion(k, question.ID, question.Body);
    // A downloaded question seen again online keeps its subject and its place.
    auto r = tx.Exec(ctx,
                     "INSERT INTO theory_questions (question_id, subject_id, pos, kept, body, at) "
                     "VALUES (?, ?, 0, 0, ?, ?) "
                     "ON CONFLICT (question_id) DO UPDATE SET body = excluded.body, "
                     "at = excluded.at",
                     {question.ID, question.SubjectID, body, Now()});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// Replaces the subject's download in one transaction: all its marks are cleared, then the listed
// questions are marked and numbered. After a download of 7, 3, 9, a new one of 3, 5 puts 3 at pos
// 1 and 5 at pos 2, while 7 and 9 keep their bodies with kept 0.
Result<void> Store::KeepTheoryQuestions(const Context& ctx, std::int64_t subject,
                                        const std::vector<TheoryQuestion>& questions) {
  auto k = KeyToWrite(ctx);
  if (!k) return Fail(k.error());
  std::vector<Bytes> bodies;
  bodies.reserve(questions.size());
  for (const TheoryQuestion& q : questions) {
    // Sealing is done before the transaction starts. bodies[i] belongs to questions[i], so both
    // must keep the same order and length.
    bodies.push_back(sealTheoryQuestion(k->Key, q.ID, q.Body));
  }
  std::int64_t now = Now();
  return InTx(ctx, [&](Tx& tx) -> Result<void> {
    // The key was taken outside the transaction, so it is checked again inside, before the first
    // statement. Without this, a wipe in between could leave rows sealed under a key the store has
    // given up.
    if (auto c = StillCurrent(*k); !c) return c;
    // This has to run before the inserts, or it would clear the marks they set. With an empty list
    // it is the only write, and the subject ends with no download.
    if (auto r =
            tx.Exec(ctx, "UPDATE theory_questions SET kept = 0 WHERE subject_id = ?", {subject});
        !r) {
      return Fail(r.error());
    }
    // Places start at 1. An id listed twice hits the conflict clause the second time, so the later
    // body and place win. A question held under another subject moves to this one and leaves that
    // subject's download.
    for (std::size_t i = 0; i < questions.size(); ++i) {
      // Filed under the download's subject, whatever the question itself names.
      auto r =
          tx.Exec(ctx,
                  "INSERT INTO theory_questions (question_id, subject_id, pos, kept, body, at) "
                  "VALUES (?, ?, ?, 1, ?, ?) "
                  "ON CONFLICT (question_id) DO UPDATE SET subject_id = excluded.subject_id, "
                  "pos = excluded.pos, kept = 1, body = excluded.body, at = excluded.at",
                  {questions[i].ID, subject, static_cast<std::int64_t>(i + 1), bodies[i], now});
      if (!r) return Fail(r.error());
    }
    return Ok();
  });
}

// Filters on kept because a forgotten question still has its old pos. A single body that does not
// open fails the whole list rather than being left out.
Result<std::vector<TheoryQuestion>> Store::KeptTheoryQuestions(const Context& ctx,
                                                               std::int64_t subject) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  std::vector<TheoryQuestion> out;
  auto r = db_->Query(ctx,
                      "SELECT question_id, subject_id, body FROM theory_questions "
                      "WHERE subject_id = ? AND kept = 1 ORDER BY pos, question_id",
                      {subject}, [&](const Row& row) -> Result<void> {
                        TheoryQuestion q;
                        // The id is read first because opening the body depends on it.
                        q.ID = row.Int(0);
                        q.SubjectID = row.Int(1);
                        auto body = openTheoryQuestion(*k, q.ID, row.Blob(2));
                        if (!body) return Fail(body.error());
                        q.Body = std::move(*body);
                        out.push_back(std::move(q));
                        return Ok();
                      });
  if (!r) return Fail(r.error());
  return out;
}

// Finds a question whether downloaded or only seen. An unknown id is a success with an empty
// optional; a body that does not open is an error.
Result<std::optional<TheoryQuestion>> Store::TheoryQuestionByID(const Context& ctx,
                                                                std::int64_t id) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  TheoryQuestion q;
  q.ID = id;
  std::optional<Bytes> sealed;
  auto found =
      db_->QueryRow(ctx, "SELECT subject_id, body FROM theory_questions WHERE question_id = ?",
                    {id}, [&](const Row& row) -> Result<void> {
                      q.SubjectID = row.Int(0);
                      sealed = row.Blob(1);
                      return Ok();
                    });
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<TheoryQuestion>();
  // The cell is opened after the query, once it is known that a row was found.
  auto body = openTheoryQuestion(*k, id, sealed);
  if (!body) return Fail(body.error());
  q.Body = std::move(*body);
  return std::optional<TheoryQuestion>(std::move(q));
}

// Clears only the mark, so bodies stay readable by id. No cell is sealed, so no key is needed, and
// a subject without questions is a success too.
Result<void> Store::ForgetTheoryDownload(const Context& ctx, std::int64_t subject) {
  auto r = db_->Exec(ctx, "UPDATE theory_questions SET kept = 0 WHERE subject_id = ?", {subject});
  if (!r) return Fail(r.error());
  return Ok();
}

// Stores the answer unmarked and stamps it with the store's own time; the At, Result and MarkedAt
// of the argument are ignored. A second answer under a known id changes nothing, yet the call
// still succeeds.
Result<void> Store::PutTheoryAnswer(const Context& ctx, const TheoryAnswer& answer) {
  return SealedWrite(ctx, [&](const seal::Key& k, Tx& tx) -> Result<void> {
    // An absent Sent is sealed as empty text. The view points into the temporary made by value_or,
    // which lives only to the end of this statement.
    Bytes sent = sealCell(k, "theory_answers", answer.ID, "sent",
                          std::string_view(answer.Sent.value_or("")));
    // The first answer kept under an id stands.
    auto r = tx.Exec(ctx,
                     "INSERT INTO theory_answers (id, question_id, subject_id, sent, at) "
                     "VALUES (?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
                     {answer.ID, answer.QuestionID, answer.SubjectID, sent, Now()});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// The result and its time are set in one statement, and the IS NULL condition guards both. An
// unknown id or an answer already marked matches no row, and the caller gets a success either way.
Result<void> Store::TheoryMarked(const Context& ctx, std::string_view id, std::string_view result) {
  return SealedWrite(ctx, [&](const seal::Key& k, Tx& tx) -> Result<void> {
    Bytes sealed = sealCell(k, "theory_answers", id, "result", result);
    // The first marking stands.
    auto r = tx.Exec(ctx,
                     "UPDATE theory_answers SET result = ?, marked_at = ? "
                     "WHERE id = ? AND result IS NULL",
                     {sealed, Now(), id});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// Dropping an id that is not there succeeds, so the call can be repeated.
Result<void> Store::DropTheoryAnswer(const Context& ctx, std::string_view id) {
  auto r = db_->Exec(ctx, "DELETE FROM theory_answers WHERE id = ?", {id});
  if (!r) return Fail(r.error());
  return Ok();
}

// Lists by the time the answer was stored, not marked, with the id settling ties. The sent column
// is not read, so Sent stays absent in each entry; TheoryAnswerByID fills it. One result that does
// not open fails the whole list.
Result<std::vector<TheoryAnswer>> Store::TheoryAnswers(const Context& ctx) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  std::vector<TheoryAnswer> out;
  auto r = db_->Query(ctx,
                      "SELECT id, question_id, subject_id, result, at, marked_at "
                      "FROM theory_answers ORDER BY at DESC, id",
                      {}, [&](const Row& row) -> Result<void> {
                        TheoryAnswer a;
                        a.ID = row.Text(0);
                        a.QuestionID = row.Int(1);
                        a.SubjectID = row.Int(2);
                        auto result = openResult(*k, a.ID, row.Blob(3));
                        if (!result) return Fail(result.error());
                        a.Result = std::move(*result);
                        a.At = row.Int(4);
                        a.MarkedAt = row.MaybeInt(5);
                        out.push_back(std::move(a));
                        return Ok();
                      });
  if (!r) return Fail(r.error());
  return out;
}

Result<std::optional<TheoryAnswer>> Store::TheoryAnswerByID(const Context& ctx,
                                                            std::string_view id) {
  auto k = DataKey(ctx);
  if (!k) return Fail(k.error());
  TheoryAnswer a;
  a.ID = std::string(id);
  std::optional<Bytes> sent, result;
  auto found = db_->QueryRow(ctx,
                             "SELECT question_id, subject_id, sent, result, at, marked_at "
                             "FROM theory_answers WHERE id = ?",
                             {id}, [&](const Row& row) -> Result<void> {
                               a.QuestionID = row.Int(0);
                               a.SubjectID = row.Int(1);
                               sent = row.Blob(2);
                               result = row.Blob(3);
                               a.At = row.Int(4);
                               a.MarkedAt = row.MaybeInt(5);
                               return Ok();
                             });
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<TheoryAnswer>();
  // Unlike result, sent is written with every new answer, so it is opened as a required cell and
  // NULL is not treated as absent.
  auto s = openCell(*k, "theory_answers", a.ID, "sent", nonNil(sent));
  if (!s) return Fail(Errorf("theory answer %s: %w", a.ID, s.error()));
  a.Sent = textOf(*s);
  auto res = openResult(*k, a.ID, result);
  if (!res) return Fail(res.error());
  a.Result = std::move(*res);
  return std::optional<TheoryAnswer>(std::move(a));
}

}  // namespace velkora::store
