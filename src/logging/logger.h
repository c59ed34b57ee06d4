// The structured log: one record a line, "time=... level=... msg=..." and then
// key=value attributes, written whole to every sink under one lock.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velkora::logging {

enum class Level { Debug, Info, Warn, Error };

std::string_view LevelName(Level level);

// One attribute of a record. Errors are written as their text, flags as true
// or false, numbers in their shortest form.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.Text()) {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view k, T n)
      : key(k), value(std::to_string(n)) {}
  Attr(std::string_view k, double d);

  std::string key;
  std::string value;
};

// Where records go; each record reaches Write whole, with its line feed.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view record) = 0;
};

// Writes to a file descriptor with one write call a record (retried only for
// what a short write left).
class FdSink final : public Sink {
 public:
  // The descriptor is closed with the sink when `owned`.
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  void Write(std::string_view record) override;

 private:
  int fd_;
  bool owned_;
};

// The value as a record writes it: bare, or quoted with escapes when it is
// empty or holds a blank, "=", a double quote or a character that does not print.
std::string Value(std::string_view v);

// The whole line of one record, line feed included.
std::string Record(std::int64_t unixNs, Level level, std::string_view msg,
                   std::initializer_list<Attr> attrs);

class Logger {
 public:
  explicit Logger(std::vector<std::shared_ptr<Sink>> sinks,
                  std::shared_ptr<const Clock> clock = DefaultClock(), Level min = Level::Info);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Error, msg, attrs);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Sink>> sinks_;
  std::shared_ptr<const Clock> clock_;
  Level min_;
};

// A logger that writes nowhere, for code whose caller gives none.
std::shared_ptr<Logger> Discard();

// "stopped on an unexpected error": in the chain of what RunCaught gives.
extern const Error ErrUnexpected;

// Runs the body of a background thread. An exception that leaves `body` goes
// no further: it is logged as an error naming `task`, and given back as an
// error ("download: stopped on an unexpected error: std::bad_alloc"), so that
// the thread can carry on or end cleanly instead of ending the process.
// Nothing when `body` returned.
std::optional<Error> RunCaught(Logger& log, std::string_view task,
                               const std::function<void()>& body) noexcept;

}  // namespace velkora::logging
