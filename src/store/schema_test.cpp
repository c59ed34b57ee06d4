/*
 * Opens stores on files in many states and checks what becomes of the schema: new files, files of
 * an older or newer version, files with broken counts and files that are no database. Fixtures are
 * made with a plain SQLite connection that is closed before the store opens the same path. The
 * results are then read from SQLite's own catalog, so the tests do not rely on the lists the store
 * keeps about itself. The last tests cover settings and the sealing of single cells.
 */
#include "store/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "seal/key.h"
#include "store/cells.h"
#include "store/store.h"
#include "store/testutil.h"

namespace velkora::store {
namespace {

using testing::TempDir;

const Context bg = Context::Background();

// One column as PRAGMA table_info gives it: name, type, not null, default, pk.
using Col = std::tuple<std::string, std::string, int, std::string, int>;

// An unknown table gives an empty list and no error, so a missing table shows up as a difference
// from the expected columns.
std::vector<Col> columnsOf(DB& db, const std::string& table) {
  std::vector<Col> out;
  auto r =
      db.Query(bg, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
               {table}, [&](const Row& row) -> Result<void> {
                 // A column without a default is shown as `-`. One whose default is the empty text
                 // is shown as `''`, since SQLite gives the default as it is written in SQL.
                 out.emplace_back(row.Text(0), row.Text(1), static_cast<int>(row.Int(2)),
                                  row.MaybeText(3).value_or("-"), static_cast<int>(row.Int(4)));
                 return Ok();
               });
  // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
  // The same holds for the other helpers here.
  EXPECT_TRUE(r) << r.error().Text();
  return out;
}

// Names that begin with `sqlite_` are SQLite's own: the table behind AUTOINCREMENT and the indexes
// made for keys and unique columns. Leaving them out keeps the lists to what the schema names
// itself.
std::vector<std::string> namesOf(DB& db, const std::string& type) {
  std::vector<std::string> out;
  auto r = db.Query(bg,
                    "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
                    "ORDER BY name",
                    {type}, [&](const Row& row) -> Result<void> {
                      out.push_back(row.Text(0));
                      return Ok();
                    });
  EXPECT_TRUE(r) << r.error().Text();
  return out;
}

// The columns of a named index, in order.
std::vector<std::string> indexColumns(DB& db, const std::string& index) {
  std::vector<std::string> out;
  auto r = db.Query(bg, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index},
                    [&](const Row& row) -> Result<void> {
                      out.push_back(row.Text(0));
                      return Ok();
                    });
  EXPECT_TRUE(r) << r.error().Text();
  return out;
}

// Gives an empty text for a name that does not exist, which the test of a failing step uses to
// show that a table is gone.
std::string sqlOf(DB& db, const std::string& name) {
  auto r = QueryText(db, bg, "SELECT sql FROM sqlite_master WHERE name = ?", {name});
  EXPECT_TRUE(r);
  return r && *r ? **r : "";
}

// Returns -1 when the value could not be read, which none of the expected versions equals.
std::int64_t userVersion(DB& db) {
  auto v = QueryInt(db, bg, "PRAGMA user_version");
  EXPECT_TRUE(v);
  return v && *v ? **v : -1;
}

// A raw connection for building fixtures the way another program would.
struct Raw {
  // Creates the file if there is none. Each use stands in a block of its own, so the connection is
  // closed before the store opens the path.
  explicit Raw(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Raw() { sqlite3_close(db); }
  // Runs all the statements in the text one after another, which lets a fixture set rows and the
  // version in one call.
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
    // `err` is still null after a success, and freeing null does nothing.
    sqlite3_free(err);
  }
  // Set to null before the constructor's body runs, so the handle has a known value when
  // `sqlite3_open` is called.
  sqlite3* db = nullptr;
};

// Returns null after noting the failure, so a caller that goes on to use the store must first
// assert that it has one.
std::unique_ptr<Store> mustOpen(const std::string& path, Store::Options opts = {}) {
  auto s = Store::Open(path, std::make_shared<testing::FakeSecrets>(), std::move(opts));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// A file that is no database names itself and tells the user the way out;
// other failures are named as they are.
TEST(Schema, AFileThatIsNoDatabaseSaysHowToStartAgain) {
  TempDir dir;
  const std::string path = dir.File("velkora.db");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The content has to be there and be wrong. SQLite takes a file of no bytes for a new, empty
    // database, and such a file would open.
    const std::string junk(8192, 'j');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto s = Store::Open(path, std::make_shared<testing::FakeSecrets>());
  ASSERT_FALSE(s);
  // Compared in full because the user reads this text and acts on it.
  EXPECT_EQ(s.error().Text(), "store " + path +
                                  ": file is not a database; move that file aside (rename it) "
                                  "and the next start begins a new store");
  // Moved aside, as the text says: a new store opens in its place.
  std::filesystem::rename(path, path + ".old");
  EXPECT_TRUE(mustOpen(path));

  // SQLite creates a missing file but not the folders above it. Here there is no file to move, so
  // the advice would mislead and must not appear.
  auto folder =
      Store::Open(dir.File("no/such/velkora.db"), std::make_shared<testing::FakeSecrets>());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text().find("move that file aside"), std::string::npos)
      << folder.error().Text();
}

// The expected table is written out by hand and not taken from the steps, so a change to a step
// has to be made here as well. In a row the third value is NOT NULL and the last is the place in
// the primary key: `session_id` and `question_id` of `given` carry 1 and 2. A single key column
// without its own NOT NULL shows 0.
TEST(Schema, NewFileHasEveryTableColumnAndIndex) {
  TempDir dir;
  auto s = mustOpen(dir.File("velkora.db"));
  ASSERT_TRUE(s);
  DB& db = s->Database();

  // Written from the tables of the file's documentation, column by column.
  const std::vector<std::pair<std::string, std::vector<Col>>> golden = {
      {"settings", {{"k", "TEXT", 0, "-", 1}, {"v", "TEXT", 1, "-", 0}}},
      {"cache",
       {{"key", "TEXT", 0, "-", 1},
        {"status", "INTEGER", 1, "200", 0},
        {"ctype", "TEXT", 1, "-", 0},
        {"etag", "TEXT", 1, "''", 0},
        {"body", "BLOB", 1, "-", 0},
        {"at", "INTEGER", 1, "-", 0},
        // Added by the part "cache": whether the answer was kept for nobody.
        {"nobody", "INTEGER", 1, "0", 0}}},
      {"downloads",
       {{"key", "TEXT", 0, "-", 1},
        {"kind", "TEXT", 1, "-", 0},
        {"ref_id", "INTEGER", 1, "-", 0},
        {"version", "INTEGER", 1, "-", 0},
        {"title", "TEXT", 1, "-", 0},
        {"subject_id", "INTEGER", 1, "-", 0},
        {"session_id", "INTEGER", 1, "-", 0},
        {"answers", "INTEGER", 1, "-", 0},
        {"questions", "INTEGER", 1, "-", 0},
        {"doc", "BLOB", 0, "-", 0},
        {"bytes", "INTEGER", 1, "-", 0},
        {"at", "INTEGER", 1, "-", 0}}},
      {"marking_keys",
       {{"session_id", "INTEGER", 1, "-", 1},
        {"question_id", "INTEGER", 1, "-", 2},
        {"qtype", "TEXT", 1, "-", 0},
        {"reveal", "BLOB", 1, "-", 0}}},
      {"given",
       {{"session_id", "INTEGER", 1, "-", 1},
        {"question_id", "INTEGER", 1, "-", 2},
        {"answer", "TEXT", 1, "-", 0},
        {"correct", "INTEGER", 0, "-", 0},
        {"reveal", "BLOB", 0, "-", 0},
        {"at", "INTEGER", 1, "-", 0}}},
      {"outbox",
       {{"id", "INTEGER", 0, "-", 1},
        {"kind", "TEXT", 1, "-", 0},
        {"method", "TEXT", 1, "-", 0},
        {"path", "TEXT", 1, "-", 0},
        {"body", "BLOB", 1, "-", 0},
        {"dedupe", "TEXT", 1, "-", 0},
        {"attempts", "INTEGER", 1, "0", 0},
        {"next_at", "INTEGER", 1, "-", 0},
        {"last_error", "TEXT", 1, "''", 0},
        {"refused", "INTEGER", 1, "0", 0},
        {"created_at", "INTEGER", 1, "-", 0}}},
      {"download_subjects",
       {{"key", "TEXT", 1, "-", 1},
        {"subject_id", "INTEGER", 1, "-", 2},
        {"questions", "INTEGER", 1, "-", 0}}},
      {"theory_questions",
       {{"question_id", "INTEGER", 0, "-", 1},
        {"subject_id", "INTEGER", 1, "-", 0},
        {"pos", "INTEGER", 1, "-", 0},
        {"kept", "INTEGER", 1, "-", 0},
        {"body", "BLOB", 1, "-", 0},
        {"at", "INTEGER", 1, "-", 0}}},
      {"theory_answers",
       {{"id", "TEXT", 0, "-", 1},
        {"question_id", "INTEGER", 1, "-", 0},
        {"subject_id", "INTEGER", 1, "-", 0},
        {"sent", "BLOB", 1, "-", 0},
        {"result", "BLOB", 0, "-", 0},
        {"at", "INTEGER", 1, "-", 0},
        {"marked_at", "INTEGER", 0, "-", 0}}},
      {"videos",
       {{"id", "INTEGER", 0, "-", 1},
        {"title", "TEXT", 1, "-", 0},
        {"height", "INTEGER", 1, "-", 0},
        {"bytes", "INTEGER", 1, "-", 0},
        {"seconds", "INTEGER", 1, "-", 0},
        {"captions", "TEXT", 1, "-", 0},
        {"done", "INTEGER", 1, "-", 0},
        {"at", "INTEGER", 1, "-", 0}}},
      {"pending_revokes",
       {{"id", "INTEGER", 0, "-", 1},
        {"base", "TEXT", 1, "-", 0},
        {"body", "BLOB", 1, "-", 0},
        {"at", "INTEGER", 1, "-", 0}}},
      {"video_positions",
       {{"video_id", "INTEGER", 0, "-", 1},
        {"body", "BLOB", 1, "-", 0},
        {"client_at", "INTEGER", 1, "-", 0}}},
  };

  // Gathers the names while the columns are compared, for the check below that there are no tables
  // beyond these.
  std::vector<std::string> tables;
  for (const auto& [table, cols] : golden) {
    tables.push_back(table);
    EXPECT_EQ(columnsOf(db, table), cols) << table;
  }
  // The expected tables stand in the order of the schema, while `namesOf` sorts by name.
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(namesOf(db, "table"), tables);

  EXPECT_EQ(namesOf(db, "index"),
            (std::vector<std::string>{"download_subjects_subject", "outbox_due",
                                      "theory_questions_subject"}));
  // The order of columns is checked too, since it decides which searches and sorts an index can
  // serve.
  EXPECT_EQ(indexColumns(db, "outbox_due"), (std::vector<std::string>{"refused", "next_at", "id"}));
  EXPECT_EQ(indexColumns(db, "download_subjects_subject"),
            (std::vector<std::string>{"subject_id"}));
  EXPECT_EQ(indexColumns(db, "theory_questions_subject"),
            (std::vector<std::string>{"subject_id", "kept", "pos"}));

  // The dedupe key is unique; the two numbered tables never give a number twice.
  auto unique = QueryInt(db, bg,
                         "SELECT count(*) FROM pragma_index_list('outbox') l "
                         "JOIN pragma_index_info(l.name) i "
                         "WHERE l.\"unique\" = 1 AND l.origin = 'u' AND i.name = 'dedupe'");
  // Origin `u` stands for an index that comes from a UNIQUE constraint, so a plain index on
  // `dedupe` would not count.
  ASSERT_TRUE(unique);
  EXPECT_EQ(unique->value_or(0), 1);
  for (const char* t : {"outbox", "pending_revokes"}) {
    // The column listing does not show AUTOINCREMENT, so the only place to look is the SQL of the
    // table.
    EXPECT_NE(sqlOf(db, t).find("AUTOINCREMENT"), std::string::npos) << t;
  }

  // The base has two steps, and each part has one, which is why its setting holds the text `1`.
  EXPECT_EQ(userVersion(db), 2);
  for (const char* p : {"schema.quenlo", "schema.revokes", "schema.videopos", "schema.cache"}) {
    auto v = s->Setting(bg, p);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "1") << p;
  }
}

// Starts from a file that has had the first base step only, so opening it must run the second one
// over rows that already exist.
TEST(Schema, VersionOneFileGetsItsSubjectCounts) {
  TempDir dir;
  std::string path = dir.File("old.db");
  {
    Raw raw(path);
    // Uses the real first step and not a copy of it, so the old file has just the tables that step
    // makes.
    raw.exec(baseSteps()[0]);
    // One row for each way the filter can go: a pack and a theory download with questions, a
    // lesson with questions, and a subject download with none. The version set at the end matters:
    // at 0 the store would run the first step again and fail on tables that exist.
    raw.exec(
        "INSERT INTO downloads (key, kind, ref_id, version, title, subject_id, session_id, "
        "answers, questions, doc, bytes, at) VALUES "
        "('pack:1', 'pack', 1, 1, 't', 7, 0, 0, 12, NULL, 10, 1),"
        "('lesson:2', 'lesson', 2, 1, 't', 7, 0, 0, 5, NULL, 10, 1),"
        "('subject:3', 'subject', 3, 1, 't', 8, 0, 0, 0, NULL, 10, 1),"
        "('theory:4', 'theory', 4, 1, 't', 9, 0, 0, 3, NULL, 10, 1);"
        "PRAGMA user_version = 1;");
  }
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> rows;
  auto r = s->Database().Query(bg,
                               "SELECT key, subject_id, questions FROM download_subjects "
                               "ORDER BY key",
                               {}, [&](const Row& row) -> Result<void> {
                                 rows.emplace_back(row.Text(0), row.Int(1), row.Int(2));
                                 return Ok();
                               });
  ASSERT_TRUE(r);
  // Four downloads give two rows. The lesson is dropped for its kind despite its 5 questions, and
  // `subject:3` for having 0.
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
                      {"pack:1", 7, 12}, {"theory:4", 9, 3}}));
  EXPECT_EQ(userVersion(s->Database()), 2);
}

// A file written by a later build may have more steps than this one knows. Opening it must neither
// fail nor undo or repeat anything.
TEST(Schema, NewerFileOpensUnchanged) {
  TempDir dir;
  std::string path = dir.File("newer.db");
  // The store lives only for this statement, so the file is complete and closed before the raw
  // connection changes it.
  ASSERT_TRUE(mustOpen(path));
  {
    Raw raw(path);
    // Puts the base one step ahead, 3 against 2, and one part one step ahead, 2 against 1, and
    // adds a table this build does not know.
    raw.exec(
        "PRAGMA user_version = 3; UPDATE settings SET v = '2' WHERE k = 'schema.quenlo';"
        "CREATE TABLE later (x)");
  }
  // Lists the whole catalog and all settings, so any table, index or count that opening touched
  // would show. SQLite's automatic indexes have no SQL, and joining a NULL would make their whole
  // line NULL, hence the `ifnull`.
  auto dump = [&](DB& db) {
    std::vector<std::string> out;
    EXPECT_TRUE(db.Query(bg,
                         "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM "
                         "sqlite_master ORDER BY name",
                         {}, [&](const Row& row) -> Result<void> {
                           out.push_back(row.Text(0));
                           return Ok();
                         }));
    EXPECT_TRUE(db.Query(bg, "SELECT k || '=' || v FROM settings ORDER BY k", {},
                         [&](const Row& row) -> Result<void> {
                           out.push_back(row.Text(0));
                           return Ok();
                         }));
    return out;
  };
  std::vector<std::string> before;
  {
    // Read through a plain `DB` in its own block, so the state is taken before the store has seen
    // the changed file.
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    before = dump(**db);
  }
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(dump(s->Database()), before);
  EXPECT_EQ(userVersion(s->Database()), 3);
}

// The second step does two things that work and a third that fails. All of that step must be
// undone together, while the first step, already counted, stays.
TEST(Schema, FailingPartStepRollsBackAndKeepsEarlierSteps) {
  TempDir dir;
  std::string path = dir.File("part.db");
  Store::Options opts;
  opts.parts.push_back({"extra",
                        {"CREATE TABLE extra_a (x INTEGER)",
                         "CREATE TABLE extra_b (y INTEGER); INSERT INTO extra_a VALUES (1); "
                         "INSERT INTO no_such_table VALUES (2)"},
                        {},
                        {}});
  auto s = Store::Open(path, nullptr, opts);
  ASSERT_FALSE(s);
  // `rfind` with position 0 looks for a match at the start only, so this checks how the text
  // begins and leaves SQLite's own words open. The number in it counts steps from 1.
  EXPECT_EQ(s.error().Text().rfind("store " + path + ": extra 2: ", 0), 0u) << s.error().Text();

  // Reopened with the parts of this build only, the file shows step 1 kept and
  // step 2 gone with its count.
  auto again = mustOpen(path);
  ASSERT_TRUE(again);
  DB& db = again->Database();
  // Twelve known tables and `extra_a` make 13, so `extra_b` cannot be among them.
  EXPECT_EQ(namesOf(db, "table").size(), 13u);  // the twelve tables and extra_a
  auto rows = QueryInt(db, bg, "SELECT count(*) FROM extra_a");
  ASSERT_TRUE(rows) << rows.error().Text();
  // The table is from the first step, but the row was put in by the second and went with it.
  EXPECT_EQ(rows->value_or(-1), 0);
  EXPECT_TRUE(sqlOf(db, "extra_b").empty());
  auto count = again->Setting(bg, "schema.extra");
  ASSERT_TRUE(count);
  // Still 1, so an open with a repaired part would go on at its second step and not make `extra_a`
  // again.
  EXPECT_EQ(*count, "1");
}

TEST(Schema, UnreadablePartCountFailsOpen) {
  // A count is plain digits and nothing else. Several of these would pass a lenient number reader:
  // ` 1` and `+1` as 1, `1.5` and `1e0` by stopping at the first odd character. The last has
  // twenty digits and is larger than a 64-bit number can hold.
  for (const char* bad : {"x", "-1", "1.5", " 1", "+1", "1e0", "99999999999999999999"}) {
    // A new folder for each value, so no text is tried on a file that an earlier one has changed.
    TempDir dir;
    std::string path = dir.File("count.db");
    ASSERT_TRUE(mustOpen(path));
    {
      Raw raw(path);
      raw.exec(std::string("UPDATE settings SET v = '") + bad + "' WHERE k = 'schema.revokes'");
    }
    auto s = Store::Open(path, nullptr);
    ASSERT_FALSE(s) << bad;
    // The error names the setting, which tells a maintainer which part's count is wrong.
    EXPECT_EQ(s.error().Text().rfind("store " + path + ": schema.revokes: ", 0), 0u)
        << s.error().Text();
  }
}

// SQLite keeps this version as a signed number, so a file can really carry -1. It must not be
// taken for a new file or used to pick a step.
TEST(Schema, NegativeUserVersionFailsOpen) {
  TempDir dir;
  std::string path = dir.File("neg.db");
  {
    Raw raw(path);
    raw.exec("PRAGMA user_version = -1");
  }
  auto s = Store::Open(path, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("store " + path + ": schema: ", 0), 0u) << s.error().Text();
}

// The parent folders do not exist, so SQLite cannot create the file, and the path in the error
// shows which one was meant.
TEST(Schema, OpenFailureNamesThePath) {
  TempDir dir;
  std::string path = dir.File("missing/folder/velkora.db");
  auto s = Store::Open(path, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("store " + path + ": ", 0), 0u) << s.error().Text();
}

// A setting never written reads as empty text without an error, so a caller cannot tell it from
// one set to empty.
TEST(Settings, AbsentIsEmptyAndSetReplaces) {
  TempDir dir;
  auto s = mustOpen(dir.File("settings.db"));
  ASSERT_TRUE(s);
  auto none = s->Setting(bg, "school");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(s->SetSetting(bg, "school", "first"));
  ASSERT_TRUE(s->SetSetting(bg, "school", "second"));
  auto v = s->Setting(bg, "school");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "second");
  // Reading alone would not show a second row under the same name; the count does.
  auto n = QueryInt(s->Database(), bg, "SELECT count(*) FROM settings WHERE k = 'school'");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value_or(0), 1);
}

// The three parts are joined by zero bytes. The length is given because a text made from a plain
// literal would end at the first zero: `pending_revokes`, `7` and `body` are 15, 1 and 4
// characters, and two zeros make 22. The literals are split after the first zero because `\0`
// followed by the digits 12 would be read as a single character.
TEST(Cells, AssociatedDataTexts) {
  EXPECT_EQ(ad("pending_revokes", id64(7), "body"), std::string("pending_revokes\0"
                                                                "7\0body",
                                                                22));
  EXPECT_EQ(ad("given", pair(12, 9), "reveal"), std::string("given\0"
                                                            "12:9\0reveal",
                                                            17));
  // 6, 9 and 4 characters and two zeros make 21. The middle part is the dedupe text, in line with
  // the id expression listed for the outbox.
  EXPECT_EQ(OutboxAD("answers:5"), std::string("outbox\0answers:5\0body", 21));
  EXPECT_EQ(id64(-42), "-42");
  // Absent bytes become empty ones, while bytes that are there pass through unchanged.
  EXPECT_EQ(nonNil(std::nullopt), Bytes{});
  EXPECT_EQ(nonNil(Bytes{1, 2}), (Bytes{1, 2}));
}

// Key, table and column stay the same and only the row id changes from a to b, which is enough to
// keep the cell shut.
TEST(Cells, SealedCellOpensOnlyInItsPlace) {
  auto text = seal::Generate();
  ASSERT_TRUE(text);
  auto key = seal::ParseKey(*text);
  ASSERT_TRUE(key);
  Bytes sealed = sealCell(*key, "cache", "a", "body", std::string_view("hello"));
  auto opened = openCell(*key, "cache", "a", "body", sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(textOf(*opened), "hello");
  auto elsewhere = openCell(*key, "cache", "b", "body", sealed);
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().Is(seal::errUnreadable));
  // An absent cell is not an unreadable one: nothing goes in, nothing comes out, and there is no
  // error.
  auto absent = openCell(*key, "given", "1:2", "reveal", std::optional<Bytes>());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // Sealing nothing gives nothing, so a NULL column stays NULL and can be told from a sealed empty
  // text.
  EXPECT_FALSE(sealCell(*key, "given", "1:2", "reveal", std::optional<Bytes>()).has_value());
}

}  // namespace
}  // namespace velkora::store
