/*
 * Builds a tree of shared State nodes. A child points at its parent for value lookups, while
 * cancellation flows down through stop callbacks that pass one source's stop to the next. A
 * deadline sets no timer: it is copied down at creation and compared with the clock when asked, so
 * Sleep and Wait must apply it themselves. Signal adds a flag under a mutex, whose wait also ends
 * by token or deadline.
 */
#include "base/context.h"

#include <thread>

namespace velkora {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::shared_ptr<State> parent;  // for values only
  std::stop_source source{std::nostopstate};
  std::optional<std::stop_callback<std::function<void()>>> link;  // parent -> this
  std::optional<std::stop_callback<std::function<void()>>> also;  // a second source -> this
  std::optional<Clock::time_point> deadline;
  std::type_index value_type = typeid(void);
  std::shared_ptr<const void> value;
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

std::pair<Context, Context::Cancel> Context::child(std::optional<Clock::time_point> deadline,
                                                   std::stop_token also) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->source = std::stop_source();
  s->deadline = s_->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  if (s_->source.stop_possible()) {
    std::stop_source mine = s->source;
    // The callback owns a copy of the child's source, not its State, which would be an ownership
    // cycle. If the parent has already stopped, emplace runs it at once. Once the child's State is
    // gone, a token taken from it no longer hears the parent.
    s->link.emplace(s_->source.get_token(),
                    std::function<void()>([mine]() mutable { mine.request_stop(); }));
  }
  if (also.stop_possible()) {
    std::stop_source mine = s->source;
    s->also.emplace(std::move(also),
                    std::function<void()>([mine]() mutable { mine.request_stop(); }));
  }
  std::stop_source src = s->source;
  return {Context(s), [src]() mutable { src.request_stop(); }};
}

std::pair<Context, Context::Cancel> Context::WithCancel() const {
  return child(std::nullopt);
}

std::pair<Context, Context::Cancel> Context::WithCancel(std::stop_token also) const {
  return child(std::nullopt, std::move(also));
}

std::pair<Context, Context::Cancel> Context::WithDeadline(Clock::time_point deadline) const {
  return child(deadline);
}

std::pair<Context, Context::Cancel> Context::WithTimeout(Clock::duration timeout) const {
  return child(Clock::now() + timeout);
}

Context Context::WithoutCancel() const {
  // The default source has no stop state, so its token can never be stopped and children skip the
  // link to it.
  auto s = std::make_shared<State>();
  s->parent = s_;
  return Context(s);
}

Context Context::withValue(std::type_index type, std::shared_ptr<const void> value) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->value_type = type;
  s->value = std::move(value);
  // A value child shares its parent's cancellation and deadline.
  s->source = s_->source;
  s->deadline = s_->deadline;
  return Context(s);
}

const void* Context::value(std::type_index type) const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->value && s->value_type == type) return s->value.get();
  }
  return nullptr;
}

bool Context::Done() const {
  return Err().has_value();
}

std::optional<Error> Context::Err() const {
  // Cancellation is tested first, so a context both cancelled and past its deadline reports
  // ErrCanceled.
  if (s_->source.stop_requested()) return ErrCanceled;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

Result<void> Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return s_->deadline;
}

std::stop_token Context::Token() const {
  return s_->source.get_token();
}

bool Context::Sleep(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = Clock::now() + d;
  bool cut = false;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    cut = true;
  }
  std::stop_token token = Token();
  // The predicate never holds, so a spurious wake cannot shorten the sleep. Asked for 1 h with 5
  // ms left, it wakes at the deadline and cut makes the result false.
  cv.wait_until(lock, token, until, [] { return false; });
  if (token.stop_requested()) return false;
  return !cut;
}

bool Signal::Notify() {
  {
    std::scoped_lock lock(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  // Every waiter wakes, but the first to take the lock clears the flag and the others wait on.
  cv_.notify_all();
  return true;
}

bool Signal::TryTake() {
  std::scoped_lock lock(mu_);
  const bool was = pending_;
  pending_ = false;
  return was;
}

Signal::Woke Signal::Wait(const Context& ctx, Context::Clock::duration timeout) {
  auto until = Context::Clock::now() + timeout;
  const auto deadline = ctx.Deadline();
  // On a tie the deadline wins, so the caller gets Done, not TimedOut.
  const bool byDeadline = deadline && *deadline <= until;
  if (byDeadline) until = *deadline;
  std::stop_token token = ctx.Token();
  std::unique_lock lock(mu_);
  // A pending signal is taken and reported even when the token has already stopped.
  const bool got = cv_.wait_until(lock, token, until, [this] { return pending_; });
  if (got) {
    pending_ = false;
    return Woke::Signalled;
  }
  if (token.stop_requested() || byDeadline) return Woke::Done;
  return Woke::TimedOut;
}

}  // namespace velkora
