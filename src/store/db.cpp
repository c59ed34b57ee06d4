/*
 * Runs SQL on one shared SQLite connection and turns outcomes into Result values. Public DB calls
 * lock mu_ through take() and then enter exec, query or script; Tx calls enter the same three
 * directly, because the transaction already holds that lock. exec and query borrow a statement
 * from prepare(), bind, step, and hand it back through release() on success and failure alike.
 * Meanwhile a Watch ties the caller's context to SQLite's progress handler. A Tx keeps a plain
 * pointer to its DB, so it must end before the DB is destroyed.
 */
#include "store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace velkora::store {

namespace {

// How many virtual-machine steps run between two looks at the context.
constexpr int kProgressSteps = 1000;
// Prepared statements kept for reuse; the store's statements are a few dozen.
constexpr std::size_t kMaxCached = 128;

int onProgress(void* arg) {
  const auto* ctx = static_cast<const Context*>(arg);
  return ctx->Done() ? 1 : 0;
}

const Error errClosed("store: the database is closed");
const Error errHeld(
    "store: this thread already holds the database in a transaction; use the transaction");

// SQLite reports a full disk as "database or disk is full", and as "disk I/O
// error" when the write that found it full was its own file's: both say
// plainly what the user can mend.
constexpr std::string_view kDiskFull = "the disk is full";

// Codes arrive extended, with the primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778
// & 0xff gives 10, SQLITE_IOERR. For an I/O error the cause is in the saved system errno, which
// needs a connection to ask.
bool diskFull(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_FULL) return true;
  return (rc & 0xff) == SQLITE_IOERR && db != nullptr && sqlite3_system_errno(db) == ENOSPC;
}

// A file system gone read-only under an open database answers its writes
// with EROFS, which SQLite reports as "disk I/O error".
constexpr std::string_view kReadOnly = "the disk is read-only";

bool readOnly(sqlite3* db, int rc) {
  return (rc & 0xff) == SQLITE_IOERR && db != nullptr && sqlite3_system_errno(db) == EROFS;
}

// Call this before anything else runs on the connection, since sqlite3_errmsg and the system errno
// describe its latest failure. The code travels with the error, so callers need not match on the
// reworded text.
Error sqliteError(sqlite3* db, int rc) {
  std::string text = diskFull(db, rc)   ? std::string(kDiskFull)
                     : readOnly(db, rc) ? std::string(kReadOnly)
                     : db               ? sqlite3_errmsg(db)
                                        : sqlite3_errstr(rc);
  return Error::Typed(std::move(text), SQLiteCode{rc});
}

// The count is checked first because SQLite reads an unbound parameter as NULL, so a short list
// would otherwise run unnoticed. SQLITE_STATIC means no copy is made: the caller's memory must
// stay put until release() clears the bindings.
Result<void> bindAll(sqlite3* db, sqlite3_stmt* st, Args args) {
  int want = sqlite3_bind_parameter_count(st);
  if (static_cast<std::size_t>(want) != args.span().size()) {
    return Fail(
        Errorf("store: the statement takes %d arguments, %d were given", want, args.span().size()));
  }
  // A null pointer would bind NULL: empty values point at a byte of their own.
  static const char empty[1] = {0};
  int i = 1;
  for (const Arg& a : args.span()) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Null>) {
            return sqlite3_bind_null(st, i);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(st, i, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(st, i, v);
          } else if constexpr (std::is_same_v<V, Arg::TextRef>) {
            const char* p = v.s.empty() ? empty : v.s.data();
            return sqlite3_bind_text64(st, i, p, v.s.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            const void* p = v.b.empty() ? static_cast<const void*>(empty) : v.b.data();
            return sqlite3_bind_blob64(st, i, p, v.b.size(), SQLITE_STATIC);
          }
        },
        a.value());
    if (rc != SQLITE_OK) return Fail(sqliteError(db, rc));
    ++i;
  }
  return Ok();
}

}  // namespace

// A connection has a single progress handler, so a nested statement replaces the outer one's. The
// destructor puts outer_ back, or removes the handler when there was none; scopes must therefore
// close in reverse order, as locals do.
class DB::Watch {
 public:
  Watch(DB* db, const Context& ctx) : db_(db), outer_(db->watching_) { set(&ctx); }
  ~Watch() { set(outer_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  void set(const Context* ctx) {
    db_->watching_ = ctx;
    if (ctx) {
      sqlite3_progress_handler(db_->db_, kProgressSteps, onProgress, const_cast<Context*>(ctx));
    } else {
      sqlite3_progress_handler(db_->db_, 0, nullptr, nullptr);
    }
  }
  DB* db_;
  const Context* outer_;
};

// ---- Row ----

int Row::Columns() const {
  return sqlite3_column_count(st_);
}

std::string Row::Name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? std::string(n) : std::string();
}

Row::Type Row::TypeOf(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      return Type::Integer;
    case SQLITE_FLOAT:
      return Type::Real;
    case SQLITE_TEXT:
      return Type::Text;
    case SQLITE_BLOB:
      return Type::Blob;
    default:
      return Type::Null;
  }
}

bool Row::IsNull(int i) const {
  return sqlite3_column_type(st_, i) == SQLITE_NULL;
}
std::int64_t Row::Int(int i) const {
  return sqlite3_column_int64(st_, i);
}
double Row::Float(int i) const {
  return sqlite3_column_double(st_, i);
}

// The text is fetched before its length: sqlite3_column_text may convert the value, and
// sqlite3_column_bytes then counts the converted form. Passing the length keeps a zero byte inside
// the text.
std::string Row::Text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
}

std::optional<std::string> Row::MaybeText(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

std::optional<std::int64_t> Row::MaybeInt(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

std::optional<Bytes> Row::Blob(int i) const {
  if (IsNull(i)) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(st_, i));
  if (!p || n == 0) return Bytes{};
  return Bytes(p, p + n);
}

// ---- helpers ----

Result<std::optional<std::int64_t>> QueryInt(Querier& q, const Context& ctx, std::string_view sql,
                                             Args args) {
  // The row is valid only inside the row function, so the value is copied out there. With no row
  // the function never runs and this stays absent.
  std::optional<std::int64_t> out;
  auto r = q.QueryRow(ctx, sql, args, [&](const Row& row) -> Result<void> {
    out = row.MaybeInt(0);
    return Ok();
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<std::optional<std::string>> QueryText(Querier& q, const Context& ctx, std::string_view sql,
                                             Args args) {
  std::optional<std::string> out;
  auto r = q.QueryRow(ctx, sql, args, [&](const Row& row) -> Result<void> {
    out = row.MaybeText(0);
    return Ok();
  });
  if (!r) return Fail(r.error());
  return out;
}

std::optional<int> SQLiteCodeOf(const Error& err) {
  if (const auto* c = err.As<SQLiteCode>()) return c->code;
  return std::nullopt;
}

// ---- DB ----

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  // The file holds what is kept about the user: only its owner reads it.
  // SQLite gives its -wal and -shm files the mode of the database file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(
        Error(errno == ENOSPC ? std::string(kDiskFull) : std::string(std::strerror(errno))));
  }
  ::close(fd);

  // A path that begins "file:" would be read as a URI by a library built to
  // take them; a relative one is kept a plain file name.
  std::string name = path.rfind("file:", 0) == 0 ? "./" + path : path;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      name.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(raw, rc);
    sqlite3_close_v2(raw);
    return Fail(e);
  }
  // From here the DB owns the handle, so the early returns below close it through the destructor.
  std::unique_ptr<DB> db(new DB(raw, path));
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 1);
  Context bg = Context::Background();
  auto mode = QueryText(*db, bg, "PRAGMA journal_mode = WAL");
  if (!mode) return Fail(mode.error());
  if (!*mode || *mode != "wal") {
    return Fail(Errorf("store: the database would not use write-ahead logging (journal mode %s)",
                       mode->value_or("")));
  }
  // Neither setting is stored in the file, so both are made on each open.
  for (const char* pragma : {"PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
    if (auto r = db->Exec(bg, pragma); !r) return Fail(r.error());
  }
  return db;
}

DB::~DB() {
  (void)Close();
}

// Waits for mu_, so another thread's statement or transaction finishes first. Cached statements
// are finalized before sqlite3_close, which refuses while one is left. db_ ends null on both
// outcomes, which is what take() tests and what lets a second call succeed.
Result<void> DB::Close() {
  std::unique_lock lock(mu_);
  if (!db_) return Ok();
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.st);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(db_, rc);
    sqlite3_close_v2(db_);  // closes once the last statement is gone
    db_ = nullptr;
    return Fail(e);
  }
  db_ = nullptr;
  return Ok();
}

// The owner test comes before the lock, since locking a std::mutex twice from one thread is
// undefined. owner_ is read without mu_ and so is atomic; a thread's id is stored only by that
// thread, so no other can cause a false match. db_ is tested under the lock because Close may have
// run during the wait.
Result<std::unique_lock<std::mutex>> DB::take() {
  if (HeldByThisThread()) return Fail(errHeld);
  std::unique_lock lock(mu_);
  if (!db_) return Fail(errClosed);
  return lock;
}

Error DB::fail(int rc) const {
  return sqliteError(db_, rc);
}

// An interrupt becomes the context's own error, so callers can tell a cancellation from a
// deadline. If the context has not ended, it stays an SQLite error.
Error DB::failOf(const Context& ctx, int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto e = ctx.Err()) return *e;
  }
  return fail(rc);
}

// A free cached statement is marked busy and reused. If the same text is already running, as when
// a row function repeats its query, a separate one-off is compiled, because a statement has just
// one position. New texts are cached while there is room: the 128th goes in at size 127, the 129th
// becomes a one-off. Entries stay until Close.
Result<DB::Stmt> DB::prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Stmt{it->second.st, &it->second.busy};
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return Fail(fail(rc));
  if (!st) return Fail(Error("store: the statement is empty"));
  if (it == cache_.end() && cache_.size() < kMaxCached) {
    auto& e = cache_[std::string(sql)];
    e.st = st;
    e.busy = true;
    // This pointer survives later insertions: an unordered_map may rehash, but its elements do not
    // move.
    return Stmt{st, &e.busy};
  }
  return Stmt{st, nullptr};
}

// Resetting rewinds the statement for its next user, and clearing the bindings drops the pointers
// into the caller's memory. The busy flag falls last, once the statement is ready for reuse.
void DB::release(Stmt s) {
  if (!s.st) return;
  if (s.busy) {
    sqlite3_reset(s.st);
    sqlite3_clear_bindings(s.st);
    *s.busy = false;
  } else {
    sqlite3_finalize(s.st);
  }
}

Result<ExecResult> DB::exec(const Context& ctx, std::string_view sql, Args args) {
  if (auto c = ctx.Check(); !c) return Fail(c.error());
  auto s = prepare(sql);
  if (!s) return Fail(s.error());
  Watch watch(this, ctx);
  auto b = bindAll(db_, s->st, args);
  if (!b) {
    release(*s);
    return Fail(b.error());
  }
  int rc;
  while ((rc = sqlite3_step(s->st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    // The error is built before release makes further calls on the connection.
    Error e = failOf(ctx, rc);
    release(*s);
    return Fail(e);
  }
  // Both numbers belong to the connection, so they are read before another statement can change
  // them. A SELECT alters neither and shows what an earlier write left.
  ExecResult out{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  release(*s);
  return out;
}

Result<bool> DB::query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn,
                       bool firstOnly) {
  if (auto c = ctx.Check(); !c) return Fail(c.error());
  auto s = prepare(sql);
  if (!s) return Fail(s.error());
  Watch watch(this, ctx);
  if (auto b = bindAll(db_, s->st, args); !b) {
    release(*s);
    return Fail(b.error());
  }
  bool any = false;
  int rc;
  while ((rc = sqlite3_step(s->st)) == SQLITE_ROW) {
    any = true;
    if (auto r = fn(Row(s->st)); !r) {
      release(*s);
      return Fail(r.error());
    }
    if (firstOnly) {
      // The last step returned SQLITE_ROW, which the test below would take for a failure; this
      // marks the early stop as success.
      rc = SQLITE_DONE;
      break;
    }
  }
  if (rc != SQLITE_DONE) {
    Error e = failOf(ctx, rc);
    release(*s);
    return Fail(e);
  }
  release(*s);
  return any;
}

// Each statement is compiled after the one before has run, because compiling looks up the tables
// it names: an INSERT into a table the script creates would fail if compiled up front. The script
// opens no transaction itself, so work done before a failure stays unless the caller rolls back.
Result<void> DB::script(const Context& ctx, std::string_view sql) {
  if (auto c = ctx.Check(); !c) return Fail(c.error());
  Watch watch(this, ctx);
  std::string text(sql);
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) return Fail(failOf(ctx, rc));
    p = tail;
    if (!st) continue;  // white space or a comment
    if (sqlite3_bind_parameter_count(st) != 0) {
      sqlite3_finalize(st);
      return Fail(Error("store: a script statement takes arguments"));
    }
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return Fail(failOf(ctx, rc));
  }
  return Ok();
}

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view sql, Args args) {
  auto lock = take();
  if (!lock) return Fail(lock.error());
  return exec(ctx, sql, args);
}

Result<void> DB::Query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  auto lock = take();
  if (!lock) return Fail(lock.error());
  auto r = query(ctx, sql, args, fn, false);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> DB::QueryRow(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  auto lock = take();
  if (!lock) return Fail(lock.error());
  return query(ctx, sql, args, fn, true);
}

Result<void> DB::ExecScript(const Context& ctx, std::string_view sql) {
  auto lock = take();
  if (!lock) return Fail(lock.error());
  return script(ctx, sql);
}

// If BEGIN fails, the lock is released on return and owner_ was never set. If it succeeds, the
// lock moves into the Tx and stays held after this call.
Result<Tx> DB::Begin(const Context& ctx) {
  auto lock = take();
  if (!lock) return Fail(lock.error());
  if (auto r = exec(ctx, "BEGIN IMMEDIATE", {}); !r) return Fail(r.error());
  owner_.store(std::this_thread::get_id());
  return Tx(this, std::move(*lock));
}

// ---- Tx ----

Tx::Tx(Tx&& other) noexcept : db_(other.db_), lock_(std::move(other.lock_)) {
  // The moved-from Tx has nothing left to end, so its destructor leaves the transaction open.
  other.db_ = nullptr;
}

Tx::~Tx() {
  (void)Rollback();
}

Result<void> Tx::open() const {
  if (!db_ || !lock_.owns_lock()) return Fail(Error("store: the transaction has ended"));
  return Ok();
}

// A failed COMMIT can leave SQLite's transaction open, for instance on a deferred foreign key
// violation; autocommit 0 shows that. The Tx gives up the connection whatever the outcome, so the
// transaction is undone first, and the commit's error is the one returned.
Result<void> Tx::end(const char* sql) {
  if (auto o = open(); !o) return o;
  // Ending is never interrupted: it runs under a context of its own.
  auto r = db_->exec(Context::Background(), sql, {});
  if (!r && std::strcmp(sql, "COMMIT") == 0 && sqlite3_get_autocommit(db_->db_) == 0) {
    // The commit failed and the transaction is still open: undo it.
    (void)db_->exec(Context::Background(), "ROLLBACK", {});
  }
  // Cleared before unlocking: afterwards another thread could Begin and store its own id, which
  // this line would then wipe.
  db_->owner_.store(std::thread::id{});
  lock_.unlock();
  db_ = nullptr;
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> Tx::Commit() {
  return end("COMMIT");
}

Result<void> Tx::Rollback() {
  if (!db_ || !lock_.owns_lock()) return Ok();
  // A failed statement may already have rolled SQLite's transaction back.
  if (sqlite3_get_autocommit(db_->db_) != 0) {
    // A full disk is one such failure. ROLLBACK would then fail for want of a transaction, so just
    // the ownership and the lock are given up, in the same order as in end().
    db_->owner_.store(std::thread::id{});
    lock_.unlock();
    db_ = nullptr;
    return Ok();
  }
  return end("ROLLBACK");
}

// Goes to DB::exec, as the public DB::Exec would refuse this thread for holding the transaction.
Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, Args args) {
  if (auto o = open(); !o) return Fail(o.error());
  return db_->exec(ctx, sql, args);
}

Result<void> Tx::Query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  if (auto o = open(); !o) return o;
  auto r = db_->query(ctx, sql, args, fn, false);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> Tx::QueryRow(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  if (auto o = open(); !o) return Fail(o.error());
  return db_->query(ctx, sql, args, fn, true);
}

Result<void> Tx::ExecScript(const Context& ctx, std::string_view sql) {
  if (auto o = open(); !o) return o;
  return db_->script(ctx, sql);
}

}  // namespace velkora::store
