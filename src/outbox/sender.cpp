// The sender: sending passes over the due rows and the loop that runs them.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "http/status.h"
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
  static const std::string kUnleased = unleased();
  auto due = query(ctx, all ? kUnleased : "refused = 0 AND next_at <= ?", "id", {s_.Now()});
  if (!due) return Pass{.sent = 0, .readFailed = true};
  if (due->empty()) return Pass{};

  Group unreadable;
  Group readable;
  for (const Item& it : *due) (it.unreadable ? unreadable : readable).push_back(&it);
  if (!unreadable.empty()) refuse(ctx, unreadable, kUnreadable);

  Pass pass;
  for (const Group& group : groups(readable)) {
    if (inOrder.contains(group.front()->Kind) && behind(ctx, *group.front())) continue;
    const Outcome out = sendGroup(ctx, group);
    pass.sent += out.sent;
    if (out.offline) {
      // A pass whose own context ended (a sign-out's bounded flush) learnt
      // nothing of the line: its rows stay due as they were.
      if (ctx.Done()) return pass;
      // Whatever this pass has not delivered or refused waits for the line.
      retry(ctx, readable, kOffline);
      if (OnOffline) OnOffline();
      return pass;
    }
  }
  return pass;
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

bool Outbox::behind(const Context& ctx, const Item& row) {
  auto older =
      store::QueryInt(s_.Database(), ctx,
                      "SELECT max(next_at) FROM outbox WHERE refused = 0 AND kind = ? AND id < ?",
                      {row.Kind, row.ID});
  if (!older || !*older) return false;
  (void)s_.Database().Exec(ctx, "UPDATE outbox SET next_at = ? WHERE id = ?",
                           {**older + 1, row.ID});
  return true;
}

Outbox::Outcome Outbox::sendGroup(const Context& ctx, const Group& group) {
  const Item& first = *group.front();
  std::string body = first.Body.value_or("");
  if (first.Kind == kAnswers) {
    std::vector<std::string_view> bodies;
    bodies.reserve(group.size());
    for (const Item* row : group) bodies.push_back(*row->Body);
    auto merged = mergeAnswers(bodies);
    if (!merged) {
      refuse(ctx, group, "unreadable: " + merged.error().Text());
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
    // A failed delete leaves the rows to go again, and their record with them.
    auto gone = each(ctx, group, "DELETE FROM outbox WHERE id = ?");
    if (!gone) return {};
    return Outcome{.sent = static_cast<int>(group.size()), .offline = false};
  }
  if (retryable(status)) {
    retry(ctx, group, http::StatusText(status));
    return {};
  }
  if (group.size() > 1) {
    Outcome sum;
    for (const Item* row : group) {
      const Outcome one = sendGroup(ctx, Group{row});
      sum.sent += one.sent;
      if (one.offline) {
        sum.offline = true;
        return sum;
      }
    }
    return sum;
  }
  refuse(ctx, group, problemDetail(status, reply->Body));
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

void Outbox::refuse(const Context& ctx, const Group& rows, std::string_view why) {
  (void)each(ctx, rows, "UPDATE outbox SET refused = 1, last_error = ? WHERE id = ?", why);
}

void Outbox::retry(const Context& ctx, const Group& rows, std::string_view why) {
  // One transaction for the lot: a pass that finds the line gone may retry
  // thousands of rows, and one commit is what keeps that quick.
  (void)s_.InTx(ctx, [&](store::Tx& tx) -> Result<void> {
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
}

std::chrono::milliseconds Outbox::untilNext(const Context& ctx) {
  std::chrono::milliseconds wait = kIdleWait;
  auto next =
      store::QueryInt(s_.Database(), ctx, "SELECT min(next_at) FROM outbox WHERE refused = 0");
  if (next && *next) wait = std::chrono::milliseconds(**next - s_.Now());
  return std::clamp(wait, kShortestWait, kLongestWait);
}

void Outbox::Run(const Context& ctx) {
  while (!ctx.Done()) {
    const Pass pass = flush(ctx, false);
    // Due rows that cannot be read (the data key out of reach) would be due
    // again at once; asking the credential store every few milliseconds for
    // as long as that lasts helps nobody, so wait as long as for an empty queue.
    const auto wait = pass.readFailed ? kLongestWait : untilNext(ctx);
    if (kick_.Wait(ctx, wait) == Signal::Woke::Done) return;
  }
}

}  // namespace velkora::outbox
