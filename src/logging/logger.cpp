#include "logging/logger.h"

#include <unistd.h>
#include <cerrno>
#include <exception>

#include "base/format.h"
#include "base/utf8.h"
#include "text/timefmt.h"

namespace velkora::logging {

Attr::Attr(std::string_view k, double d) : key(k), value(FormatFloat(d)) {}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdSink::Write(std::string_view record) {
  while (!record.empty()) {
    const ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    record.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Value(std::string_view v) {
  bool quote = v.empty();
  for (std::size_t i = 0; i < v.size() && !quote;) {
    const std::size_t start = i;
    const char32_t cp = utf8::Next(v, i);
    if (cp == ' ' || cp == '=' || cp == '"' || (cp == utf8::kInvalid && !utf8::ValidAt(v, start)) ||
        !utf8::IsPrint(cp)) {
      quote = true;
    }
  }
  return quote ? Quote(v) : std::string(v);
}

std::string Record(std::int64_t unixNs, Level level, std::string_view msg,
                   std::initializer_list<Attr> attrs) {
  std::string line = "time=";
  line += text::FormatLocalMillis(unixNs);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += Value(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += Value(a.key);
    line += '=';
    line += Value(a.value);
  }
  line += '\n';
  return line;
}

Logger::Logger(std::vector<std::shared_ptr<Sink>> sinks, std::shared_ptr<const Clock> clock,
               Level min)
    : sinks_(std::move(sinks)), clock_(std::move(clock)), min_(min) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < min_) return;
  const std::string line = Record(clock_->NowNs(), level, msg, attrs);
  std::scoped_lock lock(mu_);
  for (const auto& sink : sinks_) sink->Write(line);
}

const Error ErrUnexpected("stopped on an unexpected error");

std::optional<Error> RunCaught(Logger& log, std::string_view task,
                               const std::function<void()>& body) noexcept {
  std::exception_ptr thrown;
  try {
    body();
    return std::nullopt;
  } catch (...) {
    thrown = std::current_exception();
  }
  // Describing and logging need memory too, and what was thrown may well
  // have been that memory running out: whatever fails here still ends here.
  try {
    std::string what = "an exception of unknown type";
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Error err = Errorf("%s: %w: %s", task, ErrUnexpected, what);
    try {
      log.Error("a background task stopped on an unexpected error", {{"task", task}, {"err", err}});
    } catch (...) {
    }
    return err;
  } catch (...) {
    return ErrUnexpected;
  }
}

std::shared_ptr<Logger> Discard() {
  static const std::shared_ptr<Logger> none =
      std::make_shared<Logger>(std::vector<std::shared_ptr<Sink>>{});
  return none;
}

}  // namespace velkora::logging
