// Message formatting with the verbs the system's texts are written in:
// %s %d %q %v %g %e %f %x %c %w and %%, with flags, width and precision.
// Texts are pasted as they stand: Sprintf("store %s: %w", path, err).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace velkora {

// One argument of Sprintf; built implicitly from texts, numbers, flags,
// errors and lists of those.
class FmtArg {
 public:
  using List = std::vector<FmtArg>;
  using Value = std::variant<std::monostate, std::string_view, std::int64_t, std::uint64_t, double,
                             bool, const Error*, List>;

  FmtArg(const char* s) : v_(std::string_view(s)) {}
  FmtArg(std::string_view s) : v_(s) {}
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(char c) = delete;  // ambiguous between a letter and a number: pass a text or int
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg(T n)
      : v_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T n) : v_(static_cast<std::uint64_t>(n)) {}
  template <std::floating_point T>
  FmtArg(T d) : v_(static_cast<double>(d)) {}
  FmtArg(const Error& e) : v_(&e) {}
  template <class T>
  FmtArg(const std::vector<T>& list) : v_(List(list.begin(), list.end())) {}
  template <class T>
  FmtArg(std::span<const T> list) : v_(List(list.begin(), list.end())) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats with the given arguments; errors given to %w are collected in `wrapped`.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// An error whose text is the formatted message; every error given to %w stays
// reachable through Is and As.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  std::vector<Error> wrapped;
  std::string text = FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)), &wrapped);
  if (wrapped.empty()) return Error(std::move(text));
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

// The text in double quotes with Go-style escapes (%q).
std::string Quote(std::string_view s);

// The fewest digits that read back as the same 64-bit float, in exponent form
// below 0.0001 and from a million up (%v and %g); infinities as +Inf and -Inf.
std::string FormatFloat(double d);

// A float with `precision` decimals (%.Nf).
std::string FormatFixed(double d, int precision);

}  // namespace velkora
