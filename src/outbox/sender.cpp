// The sender: sending passes over the due rows and the loop that runs them.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "http/status.h"
#include "logging/logger.h"
#include "outbox/outbox.h"
#include "outbox/sending.h"
#include "store/store.h"

namespace velkora::outbox {
namespace {

using namespace std::chrono_literals;

// Kinds sent strictly in the order they were queued.
const std::set<std::string, std::less<>> inOrder{"message"};
// The kind whose rows to one path go together as one request.
constexpr std::string_view kAnswers = "answers";

constexpr std::string_view kUnreadable = "This could not be read on this computer.";
constexpr std::string_view kOffline = "offline";

constexpr std::string_view kCannotRecord =
    "the outbox cannot record what became of what it sent; it waits before sending again";
constexpr std::string_view kRecordsAgain = "the outbox records what became of what it sent again";

constexpr auto kFirstRetry = std::chrono::nanoseconds(5s);
constexpr int kMaxDoublings = 7;
constexpr auto kLongestRetry = std::chrono::nanoseconds(10min);

bool retryable(int status) {
  return status == 401 || status == 408 || status == 425 || status == 429 || status >= 500;
}

// The rows of a pass that sends everything it may: the due ones, those
// waiting out a retry delay, and those held behind an older row of an ordered
// kind (the pass sends that older row first). What is left waits on a lease.
std::string unleased() {
  std::string kinds;
  for (const auto& kind : inOrder) kinds += (kinds.empty() ? "'" : ", '") + kind + "'";
  return "refused = 0 AND (next_at <= ? OR attempts > 0 OR kind IN (" + kinds + "))";
}

}  // namespace

std::chrono::nanoseconds Outbox::Backoff(int attempts) const {
  const int doublings = std::clamp(attempts, 0, kMaxDoublings);
  const auto delay = std::min(kFirstRetry * (std::int64_t{1} << doublings), kLongestRetry);
  const double jitter = 0.8 + 0.4 * rnd_();
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(delay.count()) * jitter));
}

bool Outbox::passLock::lock(const Context& ctx) {
  std::unique_lock lock(mu_);
  const auto free = [this] { return !held_; };
  const std::stop_token token = ctx.Token();
  const auto deadline = ctx.Deadline();
  const bool got =
      deadline ? cv_.wait_until(lock, token, *deadline, free) : cv_.wait(lock, token, free);
  if (!got) return false;
  held_ = true;
  return true;
}

void Outbox::passLock::unlock() {
  {
    std::scoped_lock lock(mu_);
    held_ = false;
  }
  // Every waiter looks again: one woken just as its own context ended would
  // otherwise swallow the wake-up of the next.
  cv_.notify_all();
}

int Outbox::Flush(const Context& ctx) {
  return flush(ctx, false).sent;
}

int Outbox::FlushAll(const Context& ctx) {
  return flush(ctx, true).sent;
}

Outbox::Pass Outbox::flush(const Context& ctx, bool all) {
  if (!mu_.lock(ctx)) return Pass{};
  struct release {
    passLock& held;
    ~release() { held.unlock(); }
  } unlockAtEnd{mu_};
  const Pass pass = sendDue(ctx, all);
  report(pass);
  return pass;
}

Outbox::Pass Outbox::sendDue(const Context& ctx, bool all) {
  static const std::string kUnleased = unleased();
  const std::int64_t now = s_.Now();
  auto due = query(ctx, all ? kUnleased : "refused = 0 AND next_at <= ?", "id", {now});
  if (!due) {
    Pass failed;
    failed.readFailed = true;
    return failed;
  }
  keepHolds(*due);
  if (due->empty()) return Pass{};

  // A pass that sends everything before a sign-out sends the held rows too,
  // as it does those that wait out a retry delay.
  Group unreadable;
  Group readable;
  for (const Item& it : *due) {
    if (!all && held(it.ID, now)) continue;
    (it.unreadable ? unreadable : readable).push_back(&it);
  }
  Pass pass;
  if (!unreadable.empty()) refuse(ctx, pass, unreadable, kUnreadable);

  for (const Group& group : groups(readable)) {
    if (inOrder.contains(group.front()->Kind) && behind(ctx, pass, *group.front())) continue;
    const Outcome out = sendGroup(ctx, pass, group);
    pass.sent += out.sent;
    if (out.offline) {
      // A pass whose own context ended (a sign-out's bounded flush) learnt
      // nothing of the line: its rows stay due as they were.
      if (ctx.Done()) return pass;
      // Whatever this pass has not delivered or refused waits for the line.
      retry(ctx, pass, readable, kOffline);
      if (OnOffline) OnOffline();
      return pass;
    }
  }
  return pass;
}

void Outbox::report(const Pass& pass) {
  if (pass.unrecorded) {
    if (refusing_) return;
    refusing_ = true;
    if (Log) Log->Warn(kCannotRecord, {{"error", *pass.unrecorded}});
    return;
  }
  if (!pass.recorded || !refusing_) return;
  refusing_ = false;
  if (Log) Log->Info(kRecordsAgain);
}

std::vector<Outbox::Group> Outbox::groups(const Group& rows) const {
  std::vector<Group> out;
  std::map<std::string_view, std::size_t> open;  // path → its open answers group
  for (const Item* row : rows) {
    if (row->Kind == kAnswers) {
      auto it = open.find(row->Path);
      if (it != open.end() && out[it->second].size() < kMaxAnswers) {
        out[it->second].push_back(row);
        continue;
      }
      open[row->Path] = out.size();
    }
    out.push_back(Group{row});
  }
  return out;
}

bool Outbox::behind(const Context& ctx, Pass& pass, const Item& row) {
  // An older row falls due when its stored time comes, or its hold ends.
  std::optional<std::int64_t> older;
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // id, next_at
  auto read = s_.Database().Query(
      ctx, "SELECT id, next_at FROM outbox WHERE refused = 0 AND kind = ? AND id < ?",
      {row.Kind, row.ID}, [&](const store::Row& r) -> Result<void> {
        rows.emplace_back(r.Int(0), r.Int(1));
        return Ok();
      });
  if (!read) return false;
  for (const auto& [id, nextAt] : rows) {
    older = std::max({older.value_or(nextAt), nextAt, holdEnd(id)});
  }
  if (!older) return false;
  auto moved =
      s_.Database().Exec(ctx, "UPDATE outbox SET next_at = ? WHERE id = ?", {*older + 1, row.ID});
  Result<void> written = Ok();
  if (!moved) written = Fail(moved.error());
  settle(ctx, pass, Group{&row}, written);
  return true;
}

Outbox::Outcome Outbox::sendGroup(const Context& ctx, Pass& pass, const Group& group) {
  const Item& first = *group.front();
  std::string body = first.Body.value_or("");
  if (first.Kind == kAnswers) {
    std::vector<std::string_view> bodies;
    bodies.reserve(group.size());
    for (const Item* row : group) bodies.push_back(*row->Body);
    auto merged = mergeAnswers(bodies);
    if (!merged) {
      refuse(ctx, pass, group, "unreadable: " + merged.error().Text());
      return {};
    }
    body = std::move(*merged);
  }

  const Context sending = first.Generation ? ctx.WithValue(store::KeptFor{*first.Generation}) : ctx;
  auto reply = send_(sending, first.Method, first.Path, body);
  if (!reply) return Outcome{.sent = 0, .offline = true};

  const int status = reply->Status;
  if (status >= 200 && status <= 299) {
    // What the platform took is recorded first and removed second: a process
    // killed between the two still holds the rows and sends them again (the
    // platform takes a repeated request as one), where the other order would
    // lose the record with nothing left to bring it back.
    if (OnSent) {
      for (const Item* row : group) OnSent(*row, reply->Body);
    }
    // A failed delete leaves the rows to go again, and their record with
    // them, once their hold ends.
    auto gone = each(ctx, group, "DELETE FROM outbox WHERE id = ?");
    settle(ctx, pass, group, gone);
    if (!gone) return {};
    return Outcome{.sent = static_cast<int>(group.size()), .offline = false};
  }
  if (retryable(status)) {
    retry(ctx, pass, group, http::StatusText(status));
    return {};
  }
  if (group.size() > 1) {
    Outcome sum;
    for (const Item* row : group) {
      const Outcome one = sendGroup(ctx, pass, Group{row});
      sum.sent += one.sent;
      if (one.offline) {
        sum.offline = true;
        return sum;
      }
    }
    return sum;
  }
  refuse(ctx, pass, group, problemDetail(status, reply->Body));
  return {};
}

Result<void> Outbox::each(const Context& ctx, const Group& rows, std::string_view sql,
                          std::optional<std::string_view> text) {
  return s_.InTx(ctx, [&](store::Tx& tx) -> Result<void> {
    for (const Item* row : rows) {
      auto r = text ? tx.Exec(ctx, sql, {*text, row->ID}) : tx.Exec(ctx, sql, {row->ID});
      if (!r) return Fail(r.error());
    }
    return Ok();
  });
}

void Outbox::refuse(const Context& ctx, Pass& pass, const Group& rows, std::string_view why) {
  settle(ctx, pass, rows,
         each(ctx, rows, "UPDATE outbox SET refused = 1, last_error = ? WHERE id = ?", why));
}

void Outbox::retry(const Context& ctx, Pass& pass, const Group& rows, std::string_view why) {
  // One transaction for the lot: a pass that finds the line gone may retry
  // thousands of rows, and one commit is what keeps that quick.
  auto written = s_.InTx(ctx, [&](store::Tx& tx) -> Result<void> {
    for (const Item* row : rows) {
      auto attempts = store::QueryInt(
          tx, ctx, "SELECT attempts FROM outbox WHERE id = ? AND refused = 0", {row->ID});
      if (!attempts) return Fail(attempts.error());
      if (!*attempts) continue;  // gone, or refused in the meantime
      const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
          Backoff(static_cast<int>(**attempts)));
      auto r = tx.Exec(ctx,
                       "UPDATE outbox SET attempts = attempts + 1, next_at = ?, last_error = ? "
                       "WHERE id = ?",
                       {s_.Now() + delay.count(), why, row->ID});
      if (!r) return Fail(r.error());
    }
    return Ok();
  });
  settle(ctx, pass, rows, written, why == kOffline);
}

void Outbox::settle(const Context& ctx, Pass& pass, const Group& rows, const Result<void>& written,
                    bool offline) {
  if (written) {
    pass.recorded = true;
    std::scoped_lock lock(heldMu_);
    for (const Item* row : rows) held_.erase(row->ID);
    return;
  }
  // A write cut short by the pass's own end says nothing of the store.
  if (ctx.Done()) return;
  if (!pass.unrecorded) pass.unrecorded = written.error();
  hold(rows, offline);
}

void Outbox::hold(const Group& rows, bool offline) {
  const std::int64_t now = s_.Now();
  std::scoped_lock lock(heldMu_);
  for (const Item* row : rows) {
    Hold& h = held_[row->ID];
    if (h.until > now) continue;  // held already, by this pass or an earlier one
    // Each hold as long as the delay after one more failed try: the store
    // may take writes again at any time, but trying every few seconds for
    // as long as a disk stays full helps nobody.
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(Backoff(row->Attempts + h.times));
    h.until = now + wait.count();
    h.times += 1;
    h.offline = offline;
  }
}

void Outbox::keepHolds(const std::vector<Item>& rows) {
  std::set<std::int64_t> ids;
  for (const Item& it : rows) ids.insert(it.ID);
  std::scoped_lock lock(heldMu_);
  std::erase_if(held_, [&](const auto& entry) { return !ids.contains(entry.first); });
}

bool Outbox::held(std::int64_t id, std::int64_t now) {
  return holdEnd(id) > now;
}

std::int64_t Outbox::holdEnd(std::int64_t id) {
  std::scoped_lock lock(heldMu_);
  auto it = held_.find(id);
  return it == held_.end() ? 0 : it->second.until;
}

std::chrono::milliseconds Outbox::NextWait(const Context& ctx) {
  const std::int64_t now = s_.Now();
  std::map<std::int64_t, std::int64_t> holds;  // id → end, of the holds still on
  {
    std::scoped_lock lock(heldMu_);
    for (const auto& [id, h] : held_) {
      if (h.until > now) holds.emplace(id, h.until);
    }
  }
  std::int64_t next = now + kIdleWait.count();
  if (holds.empty()) {
    auto first =
        store::QueryInt(s_.Database(), ctx, "SELECT min(next_at) FROM outbox WHERE refused = 0");
    if (first && *first) next = **first;
  } else {
    // A held row is due on disk, but falls due for the loop when its hold ends.
    for (const auto& [id, until] : holds) next = std::min(next, until);
    (void)s_.Database().Query(ctx,
                              "SELECT id, next_at FROM outbox WHERE refused = 0 AND next_at < ?",
                              {next}, [&](const store::Row& r) -> Result<void> {
                                if (!holds.contains(r.Int(0))) next = std::min(next, r.Int(1));
                                return Ok();
                              });
  }
  return std::clamp(std::chrono::milliseconds(next - now), kShortestWait, kLongestWait);
}

void Outbox::Run(const Context& ctx) {
  while (!ctx.Done()) {
    const Pass pass = flush(ctx, false);
    // Due rows that cannot be read (the data key out of reach) would be due
    // again at once; asking the credential store every few milliseconds for
    // as long as that lasts helps nobody, so wait as long as for an empty queue.
    const auto wait = pass.readFailed ? kLongestWait : NextWait(ctx);
    if (kick_.Wait(ctx, wait) == Signal::Woke::Done) return;
  }
}

}  // namespace velkora::outbox
