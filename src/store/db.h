// The store's one SQLite connection behind a thin RAII wrapper: bound
// arguments, rows, scripts and transactions. The connection is also the
// store's lock: a statement holds it while it runs, a transaction holds it from
// BEGIN to COMMIT or ROLLBACK, so no statement of another thread can ever land
// inside somebody else's transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velkora::store {

using Bytes = std::vector<std::uint8_t>;

// Binds SQL NULL.
struct Null {};

// One bound argument. It refers to the caller's text or bytes, which must live
// for the call that binds it (a temporary in the argument list does).
// Absent optionals bind NULL; an empty text or byte list binds an empty value,
// never NULL.
class Arg {
 public:
  struct TextRef {
    std::string_view s;
  };
  struct BlobRef {
    std::span<const std::uint8_t> b;
  };
  using Value = std::variant<Null, std::int64_t, double, TextRef, BlobRef>;

  Arg(Null) : v_(Null{}) {}
  Arg(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T n)
      : v_(static_cast<std::int64_t>(n)) {}
  Arg(double d) : v_(d) {}
  Arg(const char* s) : v_(TextRef{s}) {}
  Arg(std::string_view s) : v_(TextRef{s}) {}
  Arg(const std::string& s) : v_(TextRef{s}) {}
  Arg(std::span<const std::uint8_t> b) : v_(BlobRef{b}) {}
  Arg(const Bytes& b) : v_(BlobRef{b}) {}
  Arg(const std::optional<Bytes>& b) : v_(b ? Value(BlobRef{*b}) : Value(Null{})) {}
  Arg(const std::optional<std::string>& s) : v_(s ? Value(TextRef{*s}) : Value(Null{})) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Arg(const std::optional<T>& n)
      : v_(n ? Value(static_cast<std::int64_t>(*n)) : Value(Null{})) {}
  Arg(const std::optional<bool>& b) : v_(b ? Value(std::int64_t{*b ? 1 : 0}) : Value(Null{})) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// The arguments of one statement: `{a, b, c}` at the call, or a span.
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Arg> list) : s_(list.begin(), list.size()) {}
  Args(std::span<const Arg> list) : s_(list) {}
  Args(const std::vector<Arg>& list) : s_(list) {}
  std::span<const Arg> span() const { return s_; }

 private:
  std::span<const Arg> s_;
};

// The current row of a running query; valid only inside the row function.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int Columns() const;
  // The column's name as the statement gives it.
  std::string Name(int i) const;
  // The storage class of the value in the column.
  enum class Type { Null, Integer, Real, Text, Blob };
  Type TypeOf(int i) const;
  bool IsNull(int i) const;
  // NULL reads as 0.
  std::int64_t Int(int i) const;
  double Float(int i) const;
  // NULL reads as the empty text; a number as its decimal text.
  std::string Text(int i) const;
  // NULL reads as absent.
  std::optional<std::string> MaybeText(int i) const;
  std::optional<std::int64_t> MaybeInt(int i) const;
  // NULL reads as absent, bytes as they are, a text as its bytes and any other
  // value as its printed text; an empty value is present and empty.
  std::optional<Bytes> Blob(int i) const;

 private:
  sqlite3_stmt* st_;
};

// What a statement did.
struct ExecResult {
  std::int64_t changes = 0;  // rows inserted, changed or deleted
  std::int64_t lastID = 0;   // rowid of the last inserted row on the connection
};

// A row function; an error stops the query and is its result.
using RowFn = std::function<Result<void>(const Row&)>;

// Runs statements either on the database (each statement takes the connection
// for itself) or inside an open transaction (which already holds it). Every
// call checks the caller's context before it runs, and the context's end
// interrupts a statement under way.
class Querier {
 public:
  virtual ~Querier() = default;
  // One statement; rows it gives are passed over.
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Args args = {}) = 0;
  // One query; `fn` sees every row in order.
  virtual Result<void> Query(const Context& ctx, std::string_view sql, Args args,
                             const RowFn& fn) = 0;
  // Only the first row; gives false when there was none.
  virtual Result<bool> QueryRow(const Context& ctx, std::string_view sql, Args args,
                                const RowFn& fn) = 0;
  // Several statements separated by semicolons, none with arguments.
  virtual Result<void> ExecScript(const Context& ctx, std::string_view sql) = 0;
};

// The first column of the first row as an integer or text; absent when there
// is no row or the value is NULL.
Result<std::optional<std::int64_t>> QueryInt(Querier& q, const Context& ctx, std::string_view sql,
                                             Args args = {});
Result<std::optional<std::string>> QueryText(Querier& q, const Context& ctx, std::string_view sql,
                                             Args args = {});

// The SQLite result code of a failed statement, when the error came from one.
struct SQLiteCode {
  int code;  // extended result code
};
std::optional<int> SQLiteCodeOf(const Error& err);

class Tx;

class DB final : public Querier {
 public:
  // Opens or creates the file (0600) with write-ahead logging, synchronous FULL,
  // a busy timeout of 5000 ms and foreign keys on.
  static Result<std::unique_ptr<DB>> Open(const std::string& path);
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection; later calls fail. Safe to call twice.
  Result<void> Close();
  const std::string& Path() const { return path_; }

  // Begins a transaction that holds the connection until it is committed,
  // rolled back or destroyed (which rolls back). It takes the write lock at
  // once (BEGIN IMMEDIATE), so a transaction never fails halfway for a lock.
  Result<Tx> Begin(const Context& ctx);

  // Runs `fn` in a transaction: commits when it succeeds, rolls back and gives
  // its error unchanged when it fails.
  template <class F>
  auto InTx(const Context& ctx, F&& fn) -> decltype(fn(std::declval<Tx&>()));

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Args args = {}) override;
  Result<void> Query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) override;
  Result<bool> QueryRow(const Context& ctx, std::string_view sql, Args args,
                        const RowFn& fn) override;
  Result<void> ExecScript(const Context& ctx, std::string_view sql) override;

  // Whether the calling thread holds the connection (in a transaction).
  bool HeldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  friend class Tx;
  DB(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  // Takes the connection for one call; refuses a thread that already holds it
  // in a transaction, which would otherwise wait for itself for ever.
  Result<std::unique_lock<std::mutex>> take();

  // The work of each call, on a connection already held.
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, Args args);
  Result<bool> query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn,
                     bool firstOnly);
  Result<void> script(const Context& ctx, std::string_view sql);

  // A prepared statement, reused from the cache when it is free.
  struct Stmt {
    sqlite3_stmt* st = nullptr;
    bool* busy = nullptr;  // the cache entry's flag; null for a one-off statement
  };
  Result<Stmt> prepare(std::string_view sql);
  void release(Stmt s);
  Error fail(int rc) const;
  Error failOf(const Context& ctx, int rc) const;

  // Lets the caller's context interrupt the statements it runs; a nested
  // statement (a write from inside a row function) restores the outer one's.
  class Watch;
  const Context* watching_ = nullptr;

  sqlite3* db_;
  std::string path_;
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  // Prepared statements by their text, reused while the connection is held.
  struct Entry {
    sqlite3_stmt* st = nullptr;
    bool busy = false;
  };
  std::unordered_map<std::string, Entry> cache_;
};

// An open transaction; it owns the connection until it ends.
class Tx final : public Querier {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() override;

  Result<void> Commit();
  // Rolls back; a transaction that already ended is left alone.
  Result<void> Rollback();

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Args args = {}) override;
  Result<void> Query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) override;
  Result<bool> QueryRow(const Context& ctx, std::string_view sql, Args args,
                        const RowFn& fn) override;
  Result<void> ExecScript(const Context& ctx, std::string_view sql) override;

 private:
  friend class DB;
  Tx(DB* db, std::unique_lock<std::mutex> lock) : db_(db), lock_(std::move(lock)) {}
  Result<void> end(const char* sql);
  Result<void> open() const;

  DB* db_;
  std::unique_lock<std::mutex> lock_;
};

template <class F>
auto DB::InTx(const Context& ctx, F&& fn) -> decltype(fn(std::declval<Tx&>())) {
  auto tx = Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto r = fn(*tx);
  if (!r) return r;  // the transaction rolls back as it goes
  if (auto c = tx->Commit(); !c) return std::unexpected(c.error());
  return r;
}

}  // namespace velkora::store
