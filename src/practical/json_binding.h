// The JSON binding of the question bank's records: each record lists its
// members once (key, whether it is left out when empty, the member), and one
// reader and one writer serve every record. Include from .cpp files only.
//
//   template <> const Members<Axis>& Binding<Axis>::Get() {
//     static const Members<Axis> m = {field("label", &Axis::Label), ...};
//     return m;
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "practical/list.h"

namespace velkora::practical::bind {

// The detail of a value of the wrong JSON type: where it was (member keys and
// [index] steps from the record read), what it was and what was wanted.
struct TypeError {
  std::string path;
  std::string got;
  std::string want;
};

Error typeError(const json::Json& v, std::string_view want);
// Puts `step` (a member key, or "[3]") in front of a type error's place;
// every other error passes unchanged.
Error at(const Error& e, std::string_view step);
// Whether a JSON key names the member `key`, without regard to case.
bool sameKey(std::string_view key, std::string_view got);

// Strict reading, for input that must hold nothing but what it names (a
// learner's answer). While a StrictReading lives on this thread, a record
// refuses a key that names none of its members, a null in place of a record
// that no optional holds (a list's element) and a null in place of a number; keys still match
// without regard to case, the later duplicate winning. Maps of texts keep
// their keys exactly as in lenient reading, and Any takes every value.
class StrictReading {
 public:
  StrictReading();
  ~StrictReading();
  StrictReading(const StrictReading&) = delete;
  StrictReading& operator=(const StrictReading&) = delete;

 private:
  bool was_;
};
bool strictReading();

// The error of a key that names no member, under strict reading.
Error unknownKey(std::string_view key);

// How one value type reads (into the value as it stands) and writes, and
// whether it counts as empty for members that are left out when empty.
template <class V>
struct Codec;

template <class T>
struct Member {
  std::string_view key;
  bool omit = false;
  std::function<Result<void>(T&, const json::Json&)> read;
  std::function<bool(const T&)> empty;
  std::function<json::Json(const T&)> write;
};

template <class T>
using Members = std::vector<Member<T>>;

// Specialised for every record: `static const Members<T>& Get();` and, for a
// record with a short form, `static std::string T::*Short();` naming the
// member that a plain JSON text fills.
template <class T>
struct Binding;

template <class T>
concept Bound = requires {
  { Binding<T>::Get() } -> std::same_as<const Members<T>&>;
};

enum Presence { kAlways, kOmit };

// One member bound to its JSON key.
template <class T, class V>
Member<T> field(std::string_view key, V T::*ptr, Presence p = kAlways) {
  return Member<T>{key, p == kOmit,
                   [ptr](T& r, const json::Json& v) { return Codec<V>::Read(r.*ptr, v); },
                   [ptr](const T& r) { return Codec<V>::Empty(r.*ptr); },
                   [ptr](const T& r) { return Codec<V>::Write(r.*ptr); }};
}

template <class T>
Result<void> readRecord(T& r, const json::Json& v) {
  if (v.is_null()) {
    if (strictReading()) return Fail(typeError(v, "an object"));
    return Ok();
  }
  if constexpr (requires { Binding<T>::Short(); }) {
    if (v.is_string()) {
      r = T{};
      r.*Binding<T>::Short() = v.template get<std::string>();
      return Ok();
    }
  }
  if (!v.is_object()) return Fail(typeError(v, "an object"));
  const Members<T>& members = Binding<T>::Get();
  const bool strict = strictReading();
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool known = false;
    for (const Member<T>& m : members) {
      if (!sameKey(m.key, it.key())) continue;
      known = true;
      if (auto done = m.read(r, it.value()); !done) return Fail(at(done.error(), m.key));
      break;
    }
    if (!known && strict) return Fail(unknownKey(it.key()));
  }
  return Ok();
}

template <class T>
json::Json writeRecord(const T& r) {
  json::Json out = json::Json::object();
  for (const Member<T>& m : Binding<T>::Get()) {
    if (m.omit && m.empty(r)) continue;
    out.emplace(std::string(m.key), m.write(r));
  }
  return out;
}

template <Bound T>
struct Codec<T> {
  static Result<void> Read(T& r, const json::Json& v) { return readRecord(r, v); }
  static json::Json Write(const T& r) { return writeRecord(r); }
  // A record itself is never empty; only an absent optional one is.
  static bool Empty(const T&) { return false; }
};

template <>
struct Codec<std::string> {
  static Result<void> Read(std::string& s, const json::Json& v);
  static json::Json Write(const std::string& s);
  static bool Empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<double> {
  static Result<void> Read(double& d, const json::Json& v);
  static json::Json Write(double d);
  static bool Empty(double d) { return d == 0; }
};

template <>
struct Codec<std::int64_t> {
  static Result<void> Read(std::int64_t& n, const json::Json& v);
  static json::Json Write(std::int64_t n);
  static bool Empty(std::int64_t n) { return n == 0; }
};

template <>
struct Codec<bool> {
  static Result<void> Read(bool& b, const json::Json& v);
  static json::Json Write(bool b);
  static bool Empty(bool b) { return !b; }
};

template <>
struct Codec<Any> {
  static Result<void> Read(Any& a, const json::Json& v);
  static json::Json Write(const Any& a);
  static bool Empty(const Any& a) { return a.IsNull(); }
};

// A map of texts, written with its keys in sorted order; an object read into
// it adds to what it holds.
template <>
struct Codec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  static Result<void> Read(Map& m, const json::Json& v);
  static json::Json Write(const Map& m);
  static bool Empty(const Map& m) { return m.empty(); }
};

// Null makes it absent; anything else is read into the value, made first when absent.
template <class V>
struct OptionalCodec {
  static Result<void> Read(std::optional<V>& o, const json::Json& v) {
    if (v.is_null()) {
      o.reset();
      return Ok();
    }
    if (!o) o.emplace();
    return Codec<V>::Read(*o, v);
  }
  static json::Json Write(const std::optional<V>& o) {
    if (!o) return json::Json(nullptr);
    return Codec<V>::Write(*o);
  }
  static bool Empty(const std::optional<V>& o) { return !o.has_value(); }
};

template <class V>
struct Codec<std::optional<V>> : OptionalCodec<V> {};

// A map that can also be absent (written null). Left out when empty, absent
// or there with no entries alike, as any empty map is.
template <>
struct Codec<std::optional<std::map<std::string, std::string>>>
    : OptionalCodec<std::map<std::string, std::string>> {
  static bool Empty(const std::optional<std::map<std::string, std::string>>& o) {
    return !o || o->empty();
  }
};

// Null makes it absent; a JSON list replaces it, each element read into a fresh value.
template <class V>
struct Codec<List<V>> {
  static Result<void> Read(List<V>& l, const json::Json& v) {
    if (v.is_null()) {
      l.Reset();
      return Ok();
    }
    if (!v.is_array()) return Fail(typeError(v, "a list"));
    List<V> out = List<V>::Empty();
    out.reserve(v.size());
    std::size_t i = 0;
    for (const json::Json& item : v) {
      V e{};
      if (auto done = Codec<V>::Read(e, item); !done) {
        return Fail(at(done.error(), "[" + std::to_string(i) + "]"));
      }
      out.push_back(std::move(e));
      ++i;
    }
    l = std::move(out);
    return Ok();
  }
  static json::Json Write(const List<V>& l) {
    if (l.Absent()) return json::Json(nullptr);
    json::Json out = json::Json::array();
    for (const V& e : l) out.push_back(Codec<V>::Write(e));
    return out;
  }
  static bool Empty(const List<V>& l) { return l.empty(); }
};

template <class T>
Result<T> fromText(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  T r{};
  if (auto done = Codec<T>::Read(r, *v); !done) return Fail(done.error());
  return r;
}

}  // namespace velkora::practical::bind
