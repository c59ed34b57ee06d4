// JSON reading and writing on nlohmann/json, with the system's rules: keys
// matched without regard to case (the later duplicate wins), unknown keys
// passed over, strict integers, records in field order and maps in key order.
// Include this header from .cpp files only; headers use json/json_fwd.h.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "json/json_fwd.h"

namespace velkora::json {

// Nesting deeper than this is refused by Parse.
inline constexpr int kMaxDepth = 1000;

// Parses exactly one JSON value. Objects keep every member in input order,
// duplicates included, so that Find can let the later one win.
Result<Json> Parse(std::string_view text);

// The first JSON value of `text` and the offset just past it, for readers that
// decide themselves what may follow the value. The value is read as Parse
// reads it (same limits, same errors); what follows is not looked at.
struct First {
  Json value;
  std::size_t end = 0;
};
Result<First> ParseFirst(std::string_view text);

// The member of `object` whose key equals `key` without regard to case; the
// later one when several do; nullptr when none does or `object` is no object.
const Json* Find(const Json& object, std::string_view key);

// The kind of a value as messages name it: "null", "bool", "number", "string", "array", "object".
std::string_view KindOf(const Json& v);

// Strict readers of one value. An integer refuses 3.0, 1e2, texts and numbers
// out of the range of T.
Result<std::int64_t> ReadInt64(const Json& v);
Result<double> ReadFloat(const Json& v);
Result<std::string> ReadString(const Json& v);
Result<bool> ReadBool(const Json& v);

// The error of an integer that does not fit the member's type.
Error OutOfRange(const Json& v);

template <class T>
Result<T> ReadInt(const Json& v) {
  auto n = ReadInt64(v);
  if (!n) return Fail(n.error());
  if (!std::in_range<T>(*n)) return Fail(OutOfRange(v));
  return static_cast<T>(*n);
}

// Compact JSON text. Records (ordered_json) keep their field order, maps
// (SortedJson) their sorted keys. Floats take the shortest form that reads back
// the same (3 for 3.0, 1e+21, 1e-7); a NaN or an infinity is written null.
std::string Write(const Json& v);
std::string Write(const SortedJson& v);

// A text as a JSON string literal.
std::string Quote(std::string_view s);

}  // namespace velkora::json
