/*
 * Drives DB and Tx against real SQLite files and checks what callers rely on: connection settings,
 * NULL handling, whole transactions, locking between threads, cancellation, scripts, closing and
 * full disks. A database is declared after the temporary folder or small disk it sits in, so it is
 * closed before that object is destroyed. Stored values are mostly read back through QueryInt and
 * QueryText, which exercises those helpers too.
 */
#include "store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "store/testutil.h"
#include "support/small_disk.h"

namespace velkora::store {
namespace {

using testing::TempDir;
using testsupport::SmallDisk;

const Context bg = Context::Background();

// Uses EXPECT because ASSERT needs a function that returns void. Callers get null on failure and
// stop with an ASSERT of their own.
std::unique_ptr<DB> mustOpen(const std::string& path) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db) << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

// -1 marks a failed query and cannot match a real count. The table name is joined into the SQL
// because a parameter cannot stand for an identifier.
std::int64_t countRows(DB& db, const char* table) {
  auto n = QueryInt(db, bg, std::string("SELECT count(*) FROM ") + table);
  EXPECT_TRUE(n) << n.error().Text();
  return n && *n ? **n : -1;
}

TEST(DB, OpensWithItsConnectionSettingsAndPrivateFile) {
  TempDir dir;
  std::string path = dir.File("velkora.db");
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  struct Want {
    const char* pragma;
    std::string value;
  };
  // SQLite reports synchronous FULL as 2. The numeric settings compare as strings because
  // QueryText reads a number as its decimal text.
  for (const Want& w : {Want{"PRAGMA journal_mode", "wal"}, Want{"PRAGMA synchronous", "2"},
                        Want{"PRAGMA busy_timeout", "5000"}, Want{"PRAGMA foreign_keys", "1"}}) {
    auto v = QueryText(*db, bg, w.pragma);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->value_or(""), w.value) << w.pragma;
  }
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (x)"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DB, EmptyValuesAreNeverNullAndNullReadsAbsent) {
  TempDir dir;
  auto db = mustOpen(dir.File("v.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (n INTEGER, v)"));
  struct Case {
    int n;
    Arg arg;
    const char* type;
  };
  // Arg refers to these values without owning them, so they are named here and outlive the cases.
  const Bytes empty;
  const std::optional<Bytes> none;
  const std::optional<Bytes> some = Bytes{};
  const std::optional<std::int64_t> noInt;
  const Case cases[] = {
      {1, Arg(std::string_view()), "text"},
      {2, Arg(empty), "blob"},
      {3, Arg(none), "null"},
      {4, Arg(some), "blob"},
      {5, Arg(Null{}), "null"},
      {6, Arg(noInt), "null"},
      {7, Arg(std::int64_t{-3}), "integer"},
      {8, Arg(true), "integer"},
      {9, Arg(2.5), "real"},
  };
  for (const Case& c : cases) {
    // Column v has no declared type, so SQLite keeps the storage class that was bound, and typeof
    // shows what Arg chose.
    ASSERT_TRUE(db->Exec(bg, "INSERT INTO t VALUES (?, ?)", {c.n, c.arg}));
    auto t = QueryText(*db, bg, "SELECT typeof(v) FROM t WHERE n = ?", {c.n});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->value_or(""), c.type) << c.n;
  }
  // Reading: NULL is absent, an empty text or blob is present and empty, a
  // number reads as its text.
  auto read = [&](int n) {
    // A missing row would read as absent too, but the rows asked for below were all inserted
    // above.
    std::optional<Bytes> out;
    EXPECT_TRUE(
        db->QueryRow(bg, "SELECT v FROM t WHERE n = ?", {n}, [&](const Row& row) -> Result<void> {
          out = row.Blob(0);
          return Ok();
        }));
    return out;
  };
  EXPECT_EQ(read(1), std::optional<Bytes>(Bytes{}));
  EXPECT_EQ(read(2), std::optional<Bytes>(Bytes{}));
  EXPECT_EQ(read(3), std::nullopt);
  // The integer -3 is converted to text when read as a blob, which gives the two bytes '-' and
  // '3'.
  EXPECT_EQ(read(7), std::optional<Bytes>(Bytes{'-', '3'}));
}

TEST(DB, TransactionsCommitOrRollBackWhole) {
  TempDir dir;
  auto db = mustOpen(dir.File("t.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (x INTEGER PRIMARY KEY)"));

  auto ok = db->InTx(bg, [&](Tx& tx) -> Result<std::int64_t> {
    auto r = tx.Exec(bg, "INSERT INTO t VALUES (1)");
    if (!r) return Fail(r.error());
    return r->lastID;
  });
  ASSERT_TRUE(ok);
  // x is an INTEGER PRIMARY KEY and so is the rowid itself, which makes lastID 1.
  EXPECT_EQ(*ok, 1);

  const Error mine("stop here");
  auto failed = db->InTx(bg, [&](Tx& tx) -> Result<void> {
    if (auto r = tx.Exec(bg, "INSERT INTO t VALUES (2)"); !r) return Fail(r.error());
    return Fail(mine);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(mine));

  {
    auto tx = db->Begin(bg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO t VALUES (3)"));
    // Dropped without a commit: rolled back.
  }
  // A failing statement in a transaction leaves the earlier ones to the caller.
  auto dup = db->InTx(bg, [&](Tx& tx) -> Result<void> {
    if (auto r = tx.Exec(bg, "INSERT INTO t VALUES (4)"); !r) return Fail(r.error());
    // The duplicate key undoes this statement alone. Row 4 stays pending until the returned error
    // makes InTx roll back.
    auto r = tx.Exec(bg, "INSERT INTO t VALUES (1)");
    if (!r) return Fail(r.error());
    return Ok();
  });
  ASSERT_FALSE(dup);
  EXPECT_TRUE(SQLiteCodeOf(dup.error()).has_value());
  // Row 1 alone is left: 2 went with the returned error, 3 with the dropped Tx and 4 with the
  // duplicate.
  EXPECT_EQ(countRows(*db, "t"), 1);
}

TEST(DB, AStatementNeverLandsInAnotherThreadsTransaction) {
  TempDir dir;
  auto db = mustOpen(dir.File("c.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (x INTEGER)"));
  auto tx = db->Begin(bg);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(bg, "INSERT INTO t VALUES (1)"));
  // This insert waits in take() for the mutex the transaction holds. The sleep gives the thread
  // time to get there before the rollback lets it through.
  std::jthread other([&] { EXPECT_TRUE(db->Exec(bg, "INSERT INTO t VALUES (2)")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(tx->Rollback());
  other.join();
  // Had the other thread's insert run inside the transaction, it would be gone too.
  auto text = QueryText(*db, bg, "SELECT group_concat(x) FROM t");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->value_or(""), "2");
}

TEST(DB, TheHoldingThreadIsRefusedInsteadOfWaitingForItself) {
  TempDir dir;
  auto db = mustOpen(dir.File("h.db"));
  ASSERT_TRUE(db);
  auto r = db->InTx(bg, [&](Tx& tx) -> Result<void> {
    EXPECT_TRUE(db->HeldByThisThread());
    // take() refuses this because owner_ is the calling thread; without that test the call would
    // lock a mutex its own thread already holds.
    auto inner = db->Exec(bg, "SELECT 1");
    if (inner) return Fail("a statement ran beside its own thread's transaction");
    if (auto own = tx.Exec(bg, "SELECT 1"); !own) return Fail(own.error());
    return Ok();
  });
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(db->HeldByThisThread());
  EXPECT_TRUE(db->Exec(bg, "SELECT 1"));
}

TEST(DB, ContextIsCheckedAndEndsALongStatement) {
  TempDir dir;
  auto db = mustOpen(dir.File("x.db"));
  ASSERT_TRUE(db);
  auto [ended, cancel] = bg.WithCancel();
  cancel();
  // The context check refuses this before the SQL is compiled, so the query below fails for want
  // of table t.
  auto r = db->Exec(ended, "CREATE TABLE t (x)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_FALSE(QueryInt(*db, bg, "SELECT count(*) FROM t"));  // it never ran

  auto [soon, stop] = bg.WithTimeout(std::chrono::milliseconds(50));
  // The recursion has no end and count(*) gives no row before it, so one sqlite3_step would run
  // for ever. The progress handler stops it once the 50 ms are over, and failOf gives the
  // deadline's error in place of SQLITE_INTERRUPT.
  auto endless = QueryInt(*db, soon,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                          "SELECT count(*) FROM n");
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().Is(ErrDeadlineExceeded)) << endless.error().Text();
  // The connection is fine afterwards.
  EXPECT_TRUE(db->Exec(bg, "CREATE TABLE t (x)"));
}

TEST(DB, ScriptsRunEveryStatementAndStopAtTheFirstFailure) {
  TempDir dir;
  auto db = mustOpen(dir.File("s.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->ExecScript(bg,
                             "CREATE TABLE a (x); -- a note\nCREATE TABLE b (y);\n"
                             "INSERT INTO a VALUES (1); INSERT INTO b VALUES (2);"));
  EXPECT_EQ(countRows(*db, "a"), 1);
  EXPECT_EQ(countRows(*db, "b"), 1);
  auto bad = db->ExecScript(bg,
                            "INSERT INTO a VALUES (2); INSERT INTO nowhere VALUES (3); "
                            "INSERT INTO a VALUES (4);");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("nowhere"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(countRows(*db, "a"), 2);  // outside a transaction the first insert stays
  EXPECT_FALSE(db->ExecScript(bg, "INSERT INTO a VALUES (?)"));
}

TEST(DB, ArgumentsAndRowsAreChecked) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (x, y)"));
  // bindAll refuses the short list before the first step, so nothing is inserted.
  auto missing = db->Exec(bg, "INSERT INTO t VALUES (?, ?)", {1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "store: the statement takes 2 arguments, 1 were given");
  EXPECT_EQ(countRows(*db, "t"), 0);

  // The row function must not run, as its error would become the result. Success holding false
  // means there was no row.
  auto none = db->QueryRow(bg, "SELECT x FROM t", {},
                           [](const Row&) -> Result<void> { return Fail("no row to see"); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(db->Exec(bg, "INSERT INTO t VALUES (1, 'a'), (2, 'b')"));
  const Error stop("enough");
  int seen = 0;
  auto stopped = db->Query(bg, "SELECT x FROM t ORDER BY x", {}, [&](const Row&) -> Result<void> {
    ++seen;
    return Fail(stop);
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(stop));
  EXPECT_EQ(seen, 1);
  // The statement is reusable after it was stopped.
  std::vector<std::string> ys;
  // The same text brings back the cached statement. It was stopped at its first row and starts
  // over because release() reset it.
  ASSERT_TRUE(db->Query(bg, "SELECT x FROM t ORDER BY x", {}, [&](const Row& row) -> Result<void> {
    ys.push_back(row.Text(0));
    return Ok();
  }));
  EXPECT_EQ(ys, (std::vector<std::string>{"1", "2"}));
  auto changed = db->Exec(bg, "UPDATE t SET y = 'c'");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->changes, 2);
}

TEST(DB, ClosedDatabaseRefusesStatements) {
  TempDir dir;
  auto db = mustOpen(dir.File("z.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(bg, "SELECT 1"));
  ASSERT_TRUE(db->Close());
  // The second Close finds db_ null and succeeds at once, while Exec and Begin are refused in
  // take().
  EXPECT_TRUE(db->Close());
  EXPECT_FALSE(db->Exec(bg, "SELECT 1"));
  EXPECT_FALSE(db->Begin(bg));
}

// SQLite's own words for a full disk are "database or disk is full", or
// "disk I/O error" when its write met the full disk: both read as what the
// user can mend, with the code still there for callers.
TEST(DB, AFullDiskIsSaidPlainly) {
  const std::string blob(16 * 1024, 'x');
  // 1000 rows of 16 KiB come to about 15.6 MiB, well above both limits below: 16 pages are at most
  // 1 MiB even at SQLite's largest page size of 65536 bytes, and the small disk is given 256 *
  // 1024.
  auto fill = [&](DB& db) -> Result<void> {
    if (auto r = db.Exec(bg, "CREATE TABLE t (v BLOB)"); !r) return Fail(r.error());
    for (int i = 0; i < 1000; ++i) {
      if (auto r = db.Exec(bg, "INSERT INTO t VALUES (?)", {blob}); !r) return Fail(r.error());
    }
    return Ok();
  };
  {
    // A cap on the file's pages: SQLITE_FULL, with no root needed.
    TempDir dir;
    auto db = mustOpen(dir.File("capped.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(bg, "PRAGMA max_page_count = 16"));
    auto r = fill(*db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "the disk is full");
    EXPECT_EQ(SQLiteCodeOf(r.error()).value_or(0) & 0xff, SQLITE_FULL);
  }
  SmallDisk disk(256 * 1024);
  // The capped case has already run by now, so without a mount only the real full disk goes
  // untested.
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs could be mounted here (needs root)";
  auto db = mustOpen(disk.File("velkora.db"));
  ASSERT_TRUE(db);
  auto r = fill(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the disk is full");
  const int code = SQLiteCodeOf(r.error()).value_or(0) & 0xff;
  // Which code comes back depends on the write that met the full disk; the text is the same for
  // both.
  EXPECT_TRUE(code == SQLITE_FULL || code == SQLITE_IOERR) << code;
}

TEST(DB, OpenFailsForAFolderThatIsNotThere) {
  TempDir dir;
  // O_CREAT makes a file but not its folders, so ::open fails before SQLite is involved.
  EXPECT_FALSE(DB::Open(dir.File("no/such/file.db")));
}

}  // namespace
}  // namespace velkora::store
