/*
 * Opens the database file, brings its schema up to date and serves the settings and the clock.
 * Open runs the base steps first and the parts' steps second, because each part's count of applied
 * steps is read from the settings table, which must exist by then. Both loops commit a step
 * together with its new count, so an Open that fails midway is resumed by the next one at the step
 * that failed.
 */
#include "store/store.h"

#include <sqlite3.h>

#include <charconv>

#include "base/format.h"
#include "logging/logger.h"

namespace velkora::store {

namespace {

// A count of applied steps as a setting keeps it: a decimal integer, 0 or more.
Result<std::int64_t> parseCount(std::string_view text) {
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  // The whole text must be the number: "12x" stops before the x, "-1" parses but is negative, and
  // empty or overflowing text sets ec.
  if (ec != std::errc() || p != end || n < 0) {
    return Fail(Errorf("%q is not a count of applied steps", text));
  }
  return n;
}

}  // namespace

Result<std::string> getSetting(Querier& q, const Context& ctx, std::string_view key) {
  auto v = QueryText(q, ctx, "SELECT v FROM settings WHERE k = ?", {key});
  if (!v) return Fail(v.error());
  // A missing row and a stored empty text look the same to the caller.
  return v->value_or("");
}

Result<void> putSetting(Querier& q, const Context& ctx, std::string_view key,
                        std::string_view value) {
  auto r = q.Exec(ctx,
                  "INSERT INTO settings (k, v) VALUES (?, ?) "
                  "ON CONFLICT (k) DO UPDATE SET v = excluded.v",
                  {key, value});
  if (!r) return Fail(r.error());
  return Ok();
}

Store::Store(std::unique_ptr<DB> db, std::shared_ptr<Secrets> secrets, Options options)
    : db_(std::move(db)),
      clock_(DefaultClock()),
      secrets_(std::move(secrets)),
      options_(std::move(options)) {
  if (!options_.log) options_.log = logging::Discard();
}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::string& path,
                                           std::shared_ptr<Secrets> secrets) {
  return Open(path, std::move(secrets), Options{});
}

namespace {

// A file that SQLite cannot read as a database: the user can move it aside,
// and the next start begins a new store beside it.
Error openFailure(const std::string& path, const Error& err) {
  const auto code = SQLiteCodeOf(err);
  // The low byte of an extended SQLite code is its primary code: 267 & 0xff is 11, SQLITE_CORRUPT.
  if (code && ((*code & 0xff) == SQLITE_NOTADB || (*code & 0xff) == SQLITE_CORRUPT)) {
    return Errorf(
        "store %s: %w; move that file aside (rename it) and the next start begins a new "
        "store",
        path, err);
  }
  return Errorf("store %s: %w", path, err);
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path,
                                           std::shared_ptr<Secrets> secrets, Options options) {
  auto db = DB::Open(path);
  if (!db) return Fail(openFailure(path, db.error()));
  std::unique_ptr<Store> s(new Store(std::move(*db), std::move(secrets), std::move(options)));
  Context bg = Context::Background();
  // SQLite may put off reading the file until the first statement, so a file that is no database
  // can first fail here; hence the same openFailure as above.
  if (auto r = s->migrate(bg); !r) {
    (void)s->Close();
    return Fail(openFailure(path, r.error()));
  }
  if (auto r = s->migrateParts(bg); !r) {
    (void)s->Close();
    return Fail(Errorf("store %s: %w", path, r.error()));
  }
  return s;
}

Result<void> Store::Close() {
  return db_->Close();
}

std::int64_t Store::Now() const {
  return clock_.load()->NowMs();
}

void Store::SetClock(std::shared_ptr<const Clock> clock) {
  // Null brings back the default clock, so Now always has one to call.
  clock_.store(clock ? std::move(clock) : DefaultClock());
}

Result<std::string> Store::Setting(const Context& ctx, std::string_view key) {
  return getSetting(*db_, ctx, key);
}

Result<void> Store::SetSetting(const Context& ctx, std::string_view key, std::string_view value) {
  return putSetting(*db_, ctx, key, value);
}

Result<void> Store::migrate(const Context& ctx) {
  auto version = QueryInt(*db_, ctx, "PRAGMA user_version");
  if (!version) return Fail(version.error());
  std::int64_t applied = version->value_or(0);
  // The header's version is a signed number; a negative one was not written by
  // this schema and would index before its first step.
  if (applied < 0) return Fail(Errorf("schema: version %d is not a count of steps", applied));
  const auto& steps = baseSteps();
  // With 3 of 5 steps applied, i runs over 3 and 4 and the versions written are 4 and 5. A version
  // at or past the number of steps runs nothing.
  for (auto i = static_cast<std::size_t>(applied); i < steps.size(); ++i) {
    int n = static_cast<int>(i) + 1;
    auto r = db_->InTx(ctx, [&](Tx& tx) -> Result<void> {
      if (auto s = tx.ExecScript(ctx, steps[i]); !s) {
        return Fail(Errorf("schema %d: %w", n, s.error()));
      }
      if (auto u = tx.Exec(ctx, Sprintf("PRAGMA user_version = %d", n)); !u) {
        return Fail(u.error());
      }
      return Ok();
    });
    if (!r) return r;
  }
  return Ok();
}

Result<void> Store::migrateParts(const Context& ctx) {
  for (const Part& part : options_.parts) {
    // The count is found by the part's name alone: under a changed name it would read as empty and
    // the steps would run again from the first.
    std::string key = "schema." + part.name;
    auto text = getSetting(*db_, ctx, key);
    if (!text) return Fail(text.error());
    std::int64_t applied = 0;
    // Empty means that no step has run yet; parseCount would refuse it.
    if (!text->empty()) {
      auto n = parseCount(*text);
      if (!n) return Fail(Errorf("%s: %w", key, n.error()));
      applied = *n;
    }
    for (auto i = static_cast<std::size_t>(applied); i < part.steps.size(); ++i) {
      int n = static_cast<int>(i) + 1;
      auto r = db_->InTx(ctx, [&](Tx& tx) -> Result<void> {
        if (auto s = tx.ExecScript(ctx, part.steps[i]); !s) {
          return Fail(Errorf("%s %d: %w", part.name, n, s.error()));
        }
        // Written through tx, since this thread already holds the connection and the count must
        // commit with its step.
        return putSetting(tx, ctx, key, std::to_string(n));
      });
      if (!r) return r;
    }
  }
  return Ok();
}

}  // namespace velkora::store
