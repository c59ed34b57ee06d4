/*
 * Converts single values between JSON and C++ for the record reader and writer, and builds the
 * errors they answer. A type error starts with an empty path, and the callers it passes on its way
 * out put their steps in front with at, so the path grows from the inside outwards. Strictness is
 * a flag of the thread that StrictReading sets, which lets it reach nested values without a
 * parameter. A null leaves a text, a bool or a map as it stood, so defaults survive it, while Any
 * takes null as a value.
 */
#include "practical/json_binding.h"

#include "base/format.h"
#include "base/utf8.h"

namespace velkora::practical::bind {
namespace {

// The text is made before t is moved into the error. The detail travels with it so that at can
// build a new text for a longer path.
Error typed(TypeError t) {
  std::string text = t.path.empty()
                         ? Sprintf("json: cannot read %s as %s", t.got, t.want)
                         : Sprintf("json: cannot read %s at %s as %s", t.got, t.path, t.want);
  return Error::Typed(std::move(text), std::move(t));
}

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

thread_local bool strict = false;

}  // namespace

// Remembers the earlier state, so that when a nested StrictReading ends the outer one is still in
// force.
StrictReading::StrictReading() : was_(strict) {
  strict = true;
}
StrictReading::~StrictReading() {
  strict = was_;
}
bool strictReading() {
  return strict;
}

Error unknownKey(std::string_view key) {
  return Errorf("json: unknown key %s", json::Quote(key));
}

Error typeError(const json::Json& v, std::string_view want) {
  return typed(TypeError{"", std::string(json::KindOf(v)), std::string(want)});
}

// Reading "x" in the third element of "rows" gives "x", then "[2].x", then "rows[2].x": a dot goes
// in front of a key but not in front of an index.
Error at(const Error& e, std::string_view step) {
  const TypeError* t = e.As<TypeError>();
  if (t == nullptr) return e;
  TypeError moved = *t;
  std::string path(step);
  if (!moved.path.empty()) {
    if (moved.path.front() != '[') path += '.';
    path += moved.path;
  }
  moved.path = std::move(path);
  return typed(std::move(moved));
}

// Only `got` is lowered, so `key` must be given in lower case: "mode" matches "MODE", but a member
// key "Mode" would match no ASCII spelling. The folding below is kept for keys with non-ASCII
// bytes, whose length can differ from the key's.
bool sameKey(std::string_view key, std::string_view got) {
  if (key.size() == got.size()) {
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) same = lowerASCII(got[i]) == key[i];
    if (same) return true;
  }
  // Keys are ASCII; a key with other letters can still fold to one (the
  // Kelvin sign to k, the long s to s).
  for (char c : got) {
    if (static_cast<unsigned char>(c) >= 0x80) return utf8::EqualFold(key, got);
  }
  return false;
}

Result<void> Codec<std::string>::Read(std::string& s, const json::Json& v) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(typeError(v, "a text"));
  s = v.get<std::string>();
  return Ok();
}
json::Json Codec<std::string>::Write(const std::string& s) {
  return json::Json(s);
}

Result<void> Codec<double>::Read(double& d, const json::Json& v) {
  // Under strict reading a null falls through to the next check and becomes a type error.
  if (v.is_null() && !strict) return Ok();
  if (!v.is_number()) return Fail(typeError(v, "a number"));
  d = v.get<double>();
  return Ok();
}
json::Json Codec<double>::Write(double d) {
  return json::Json(d);
}

Result<void> Codec<std::int64_t>::Read(std::int64_t& n, const json::Json& v) {
  if (v.is_null()) return Ok();
  auto read = json::ReadInt64(v);
  if (!read) return Fail(typeError(v, "an integer"));
  n = *read;
  return Ok();
}
json::Json Codec<std::int64_t>::Write(std::int64_t n) {
  return json::Json(n);
}

Result<void> Codec<bool>::Read(bool& b, const json::Json& v) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Fail(typeError(v, "true or false"));
  b = v.get<bool>();
  return Ok();
}
json::Json Codec<bool>::Write(bool b) {
  return json::Json(b);
}

Result<void> Codec<Any>::Read(Any& a, const json::Json& v) {
  if (v.is_null()) {
    a = Any::Null();
  } else if (v.is_boolean()) {
    a = Any::Bool(v.get<bool>());
  } else if (v.is_number()) {
    a = Any::Number(v.get<double>());
  } else if (v.is_string()) {
    a = Any::Text(v.get<std::string>());
  } else {
    // A list or an object is kept as its JSON text, and Write parses it back. Starting from a
    // fresh Any clears what an earlier value left in the other fields.
    a = Any{};
    a.kind = Any::Kind::Raw;
    a.text = json::Write(v);
  }
  return Ok();
}
json::Json Codec<Any>::Write(const Any& a) {
  switch (a.kind) {
    case Any::Kind::Null:
      return json::Json(nullptr);
    case Any::Kind::Bool:
      return json::Json(a.boolean);
    case Any::Kind::Number:
      return json::Json(a.number);
    case Any::Kind::Text:
      return json::Json(a.text);
    case Any::Kind::Raw: {
      auto v = json::Parse(a.text);
      // Text that does not parse is written as null, since Write has no way to answer an error.
      return v ? std::move(*v) : json::Json(nullptr);
    }
  }
  return json::Json(nullptr);
}

Result<void> Codec<std::map<std::string, std::string>>::Read(Map& m, const json::Json& v) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(typeError(v, "an object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Fresh for every key, so {"a": null} stores an empty text under "a" even if the map held
    // another one. When a value fails, the keys read before it stay in the map.
    std::string text;
    if (auto done = Codec<std::string>::Read(text, it.value()); !done) {
      return Fail(at(done.error(), it.key()));
    }
    m[it.key()] = std::move(text);
  }
  return Ok();
}
json::Json Codec<std::map<std::string, std::string>>::Write(const Map& m) {
  json::Json out = json::Json::object();
  for (const auto& [k, text] : m) out.emplace(k, text);
  return out;
}

}  // namespace velkora::practical::bind
