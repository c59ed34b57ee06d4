#include "json/json.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "json/raw.h"

namespace velkora::json {
namespace {

// Builds an ordered value that keeps duplicate keys, so that readers can
// decide which one wins.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json root;
  std::string error;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(number_integer_t n) { return put(Json(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(Json(n)); }
  bool number_float(number_float_t d, const string_t& raw) {
    if (!std::isfinite(d)) {
      error = Sprintf("json: number %s is out of range", raw);
      return false;
    }
    return put(Json(d));
  }
  bool string(string_t& s) { return put(Json(std::move(s))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        *stack_.back()->get_ptr<Json::object_t*>());
    members.emplace_back(std::move(k), nullptr);
    pending_ = &members.back().second;
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) {
      std::string what = ex.what();
      // nlohmann prefixes "[json.exception.parse_error.101] parse error at ..."
      const auto bracket = what.find("] ");
      if (bracket != std::string::npos) what = what.substr(bracket + 2);
      error = Sprintf("json: %s (offset %d)", what, pos);
    }
    return false;
  }

 private:
  Json* slot() {
    if (stack_.empty()) return &root;
    Json* top = stack_.back();
    if (top->is_array()) {
      top->get_ptr<Json::array_t*>()->emplace_back(nullptr);
      return &top->get_ptr<Json::array_t*>()->back();
    }
    return pending_;
  }
  bool put(Json v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Json v) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error = Sprintf("json: nested more than %d deep", kMaxDepth);
      return false;
    }
    Json* at = slot();
    *at = std::move(v);
    stack_.push_back(at);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
};

void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = utf8::Next(s, i);
    if (cp == utf8::kInvalid && !utf8::ValidAt(s, start)) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

void writeFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // 1e-07 becomes 1e-7, as JSON writers commonly print it.
    const auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) {
      s.erase(e + 2, 1);
    }
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

template <class J>
void writeValue(std::string& out, const J& root) {
  // An explicit stack keeps deep values off the call stack.
  struct Frame {
    const J* value;
    typename J::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  auto emitScalar = [&out](const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        out += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        out += std::to_string(v.template get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(v.template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        writeFloat(out, v.template get<double>());
        break;
      case nlohmann::json::value_t::string:
        writeString(out, *v.template get_ptr<const typename J::string_t*>());
        break;
      default:
        out += "null";
        break;
    }
  };
  auto enter = [&](const J& v) {
    if (v.is_object() || v.is_array()) {
      out += v.is_object() ? '{' : '[';
      stack.push_back({&v, v.cbegin(), true});
    } else {
      emitScalar(v);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.value->cend()) {
      out += f.value->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    auto it = f.it++;
    if (f.value->is_object()) {
      writeString(out, it.key());
      out += ':';
    }
    enter(*it);  // may grow the stack: `f` is not used after this
  }
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  Builder b;
  const bool ok =
      Json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok) return Fail(b.error.empty() ? std::string("json: not a valid value") : b.error);
  return std::move(b.root);
}

Result<First> ParseFirst(std::string_view text) {
  // The raw scan finds the end without building anything and without
  // recursing; the value up to there is then read by the one parser.
  const auto end = raw::ValueEnd(text);
  if (!end) {
    auto whole = Parse(text);
    if (!whole) return Fail(whole.error());
    return Fail(std::string("json: not a valid value"));
  }
  auto v = Parse(text.substr(0, *end));
  if (!v) return Fail(v.error());
  return First{std::move(*v), *end};
}

const Json* Find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key || utf8::EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string_view KindOf(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error OutOfRange(const Json& v) {
  return Errorf("json: number %s does not fit the member", Write(v));
}

Result<std::int64_t> ReadInt64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(OutOfRange(v));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) return Fail(Errorf("json: number %s is not an integer", Write(v)));
  return Fail(Errorf("json: cannot read %s as an integer", KindOf(v)));
}

Result<double> ReadFloat(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return Fail(Errorf("json: cannot read %s as a number", KindOf(v)));
}

Result<std::string> ReadString(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return Fail(Errorf("json: cannot read %s as a string", KindOf(v)));
}

Result<bool> ReadBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return Fail(Errorf("json: cannot read %s as a bool", KindOf(v)));
}

std::string Write(const Json& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string Write(const SortedJson& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  writeString(out, s);
  return out;
}

}  // namespace velkora::json
