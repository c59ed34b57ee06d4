/*
 * Holds the SQL that builds the store's tables and the lists that tell other code which tables to
 * empty and which cells are sealed. The SQL runs as numbered steps, first those of the base and
 * then those of each part, and a file remembers how many it has had. The lists must agree with the
 * SQL: a sealed column or personal table added to a step has to be named in its list too. The
 * lists are built once and shared, while the joined ones are new copies.
 */
#include "store/schema.h"

namespace velkora::store {

namespace {

// A file that has had this step does not get it again, so a later change to the tables belongs in
// a new step. `dedupe` is unique because it also serves as the row's id text when the body is
// sealed.
constexpr const char* kStep1 = R"sql(
CREATE TABLE settings (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE cache (
  key TEXT PRIMARY KEY,
  status INTEGER NOT NULL DEFAULT 200,
  ctype TEXT NOT NULL,
  etag TEXT NOT NULL DEFAULT '',
  body BLOB NOT NULL,
  at INTEGER NOT NULL
);
CREATE TABLE downloads (
  key TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  ref_id INTEGER NOT NULL,
  version INTEGER NOT NULL,
  title TEXT NOT NULL,
  subject_id INTEGER NOT NULL,
  session_id INTEGER NOT NULL,
  answers INTEGER NOT NULL,
  questions INTEGER NOT NULL,
  doc BLOB,
  bytes INTEGER NOT NULL,
  at INTEGER NOT NULL
);
CREATE TABLE marking_keys (
  session_id INTEGER NOT NULL,
  question_id INTEGER NOT NULL,
  qtype TEXT NOT NULL,
  reveal BLOB NOT NULL,
  PRIMARY KEY (session_id, question_id)
);
CREATE TABLE given (
  session_id INTEGER NOT NULL,
  question_id INTEGER NOT NULL,
  answer TEXT NOT NULL,
  correct INTEGER,
  reveal BLOB,
  at INTEGER NOT NULL,
  PRIMARY KEY (session_id, question_id)
);
CREATE TABLE outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  body BLOB NOT NULL,
  dedupe TEXT NOT NULL UNIQUE,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL,
  last_error TEXT NOT NULL DEFAULT '',
  refused INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX outbox_due ON outbox (refused, next_at, id);
)sql";

// Fills the new table from downloads already kept, one row for each. Lessons and downloads without
// questions are left out.
constexpr const char* kStep2 = R"sql(
CREATE TABLE download_subjects (
  key TEXT NOT NULL,
  subject_id INTEGER NOT NULL,
  questions INTEGER NOT NULL,
  PRIMARY KEY (key, subject_id)
);
CREATE INDEX download_subjects_subject ON download_subjects (subject_id);
INSERT INTO download_subjects (key, subject_id, questions)
  SELECT key, subject_id, questions FROM downloads
  WHERE kind <> 'lesson' AND questions > 0;
)sql";

// `result` and `marked_at` may be NULL, so an answer can be kept before it is marked. The video
// title is a TEXT column that holds sealed bytes, which SQLite stores unchanged.
constexpr const char* kQuenlo1 = R"sql(
CREATE TABLE theory_questions (
  question_id INTEGER PRIMARY KEY,
  subject_id INTEGER NOT NULL,
  pos INTEGER NOT NULL,
  kept INTEGER NOT NULL,
  body BLOB NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX theory_questions_subject ON theory_questions (subject_id, kept, pos);
CREATE TABLE theory_answers (
  id TEXT PRIMARY KEY,
  question_id INTEGER NOT NULL,
  subject_id INTEGER NOT NULL,
  sent BLOB NOT NULL,
  result BLOB,
  at INTEGER NOT NULL,
  marked_at INTEGER
);
CREATE TABLE videos (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  height INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  seconds INTEGER NOT NULL,
  captions TEXT NOT NULL,
  done INTEGER NOT NULL,
  at INTEGER NOT NULL
);
)sql";

// AUTOINCREMENT keeps the number of a deleted row from being given again. The number is part of
// what the body is sealed to, so no later row can stand in the place of an earlier one.
constexpr const char* kRevokes1 = R"sql(
CREATE TABLE pending_revokes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  base TEXT NOT NULL,
  body BLOB NOT NULL,
  at INTEGER NOT NULL
);
)sql";

constexpr const char* kVideopos1 = R"sql(
CREATE TABLE video_positions (
  video_id INTEGER PRIMARY KEY,
  body BLOB NOT NULL,
  client_at INTEGER NOT NULL
);
)sql";

// Whose a kept answer is: 1 when it was read with nobody signed in. Rows kept
// before the column existed are a person's.
constexpr const char* kCache1 = R"sql(
ALTER TABLE cache ADD COLUMN nobody INTEGER NOT NULL DEFAULT 0;
)sql";

// The row id text of a session's question, as `pair` makes it.
constexpr const char* kPairID = "session_id || ':' || question_id";

}  // namespace

// The number of steps is also the version a fully migrated file carries, now 2. New steps go at
// the end, as a file's count says how many to skip.
const std::vector<std::string>& baseSteps() {
  static const std::vector<std::string> steps = {kStep1, kStep2};
  return steps;
}

// The id expression must give the very text used when the cell was sealed. For session 12 and
// question 9 it gives `12:9`, and the outbox goes by `dedupe`, not by its number.
const std::vector<SealedTable>& baseSealedTables() {
  static const std::vector<SealedTable> tables = {
      {"cache", "key", {"body"}},
      {"downloads", "key", {"title", "doc"}},
      {"marking_keys", kPairID, {"reveal"}},
      {"given", kPairID, {"answer", "reveal"}},
      {"outbox", "dedupe", {"body"}},
  };
  return tables;
}

// `settings` is not named, so this list leaves the part counts alone. `download_subjects` has no
// sealed cells but is emptied too.
const std::vector<std::string>& personTables() {
  static const std::vector<std::string> tables = {"cache", "downloads", "marking_keys",
                                                  "given", "outbox",    "download_subjects"};
  return tables;
}

// The name becomes part of a settings key, such as `schema.quenlo`. Under a new name a part would
// look as if none of its steps had run, and its CREATE TABLE would then fail on existing files.
const std::vector<Part>& DefaultParts() {
  static const std::vector<Part> parts = {
      {"quenlo",
       {kQuenlo1},
       {"theory_questions", "theory_answers", "videos"},
       {{"theory_questions", "question_id", {"body"}},
        {"theory_answers", "id", {"sent", "result"}},
        {"videos", "id", {"title"}}}},
      {"revokes", {kRevokes1}, {"pending_revokes"}, {{"pending_revokes", "id", {"body"}}}},
      {"videopos", {kVideopos1}, {"video_positions"}, {{"video_positions", "video_id", {"body"}}}},
      // Its tables are the base's: a wipe and the sealing cover them already.
      {"cache", {kCache1}, {}, {}},
  };
  return parts;
}

std::vector<SealedTable> allSealedTables(const std::vector<Part>& parts) {
  // A copy, so adding the parts leaves the shared base list as it was.
  std::vector<SealedTable> out = baseSealedTables();
  for (const Part& p : parts) out.insert(out.end(), p.sealed.begin(), p.sealed.end());
  return out;
}

// Holds the parts' tables only; a full wipe needs `personTables` as well.
std::vector<std::string> partTables(const std::vector<Part>& parts) {
  std::vector<std::string> out;
  for (const Part& p : parts) out.insert(out.end(), p.wipe.begin(), p.wipe.end());
  return out;
}

}  // namespace velkora::store
