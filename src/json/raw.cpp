#include "json/raw.h"

#include <map>
#include <vector>

#include "base/utf8.h"
#include "json/json.h"

namespace velkora::json::raw {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The end of the string literal that starts at s[i] ('"'), or npos.
std::size_t scanString(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::string_view::npos;
      const char e = s[i + 1];
      if (e == 'u') {
        if (i + 6 > s.size()) return std::string_view::npos;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          if (!isHex(s[k])) return std::string_view::npos;
        }
        i += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return std::string_view::npos;
      }
      i += 2;
      continue;
    }
    ++i;
  }
  return std::string_view::npos;
}

std::size_t scanNumber(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && isDigit(s[i])) ++i;
  } else {
    return std::string_view::npos;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return std::string_view::npos;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return std::string_view::npos;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i;
}

std::size_t scanWord(std::string_view s, std::size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word ? i + word.size() : std::string_view::npos;
}

// Scans one value starting at s[i] (no leading white space) and returns its
// end, or npos. When `out` is given, the value is appended to it compacted.
std::size_t scanValue(std::string_view s, std::size_t i, std::string* out) {
  // Each open container is one byte on this stack: '{' or '['.
  std::vector<char> open;
  auto emit = [out, s](std::size_t from, std::size_t to) {
    if (out) out->append(s.substr(from, to - from));
  };
  enum class Want { Value, AfterValue };
  Want want = Want::Value;
  while (true) {
    if (want == Want::Value) {
      if (i >= s.size()) return std::string_view::npos;
      const char c = s[i];
      std::size_t end;
      if (c == '{' || c == '[') {
        emit(i, i + 1);
        open.push_back(c);
        i = skipSpace(s, i + 1);
        if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
          emit(i, i + 1);
          open.pop_back();
          ++i;
          want = Want::AfterValue;
          continue;
        }
        if (c == '{') {
          if (i >= s.size() || s[i] != '"') return std::string_view::npos;
          end = scanString(s, i);
          if (end == std::string_view::npos) return end;
          emit(i, end);
          i = skipSpace(s, end);
          if (i >= s.size() || s[i] != ':') return std::string_view::npos;
          emit(i, i + 1);
          i = skipSpace(s, i + 1);
        }
        continue;
      }
      if (c == '"') {
        end = scanString(s, i);
      } else if (c == '-' || isDigit(c)) {
        end = scanNumber(s, i);
      } else if (c == 't') {
        end = scanWord(s, i, "true");
      } else if (c == 'f') {
        end = scanWord(s, i, "false");
      } else if (c == 'n') {
        end = scanWord(s, i, "null");
      } else {
        return std::string_view::npos;
      }
      if (end == std::string_view::npos) return end;
      emit(i, end);
      i = end;
      want = Want::AfterValue;
      continue;
    }
    if (open.empty()) return i;
    i = skipSpace(s, i);
    if (i >= s.size()) return std::string_view::npos;
    const char close = open.back() == '{' ? '}' : ']';
    if (s[i] == close) {
      emit(i, i + 1);
      open.pop_back();
      ++i;
      continue;
    }
    if (s[i] != ',') return std::string_view::npos;
    emit(i, i + 1);
    i = skipSpace(s, i + 1);
    if (open.back() == '{') {
      if (i >= s.size() || s[i] != '"') return std::string_view::npos;
      const std::size_t end = scanString(s, i);
      if (end == std::string_view::npos) return end;
      emit(i, end);
      i = skipSpace(s, end);
      if (i >= s.size() || s[i] != ':') return std::string_view::npos;
      emit(i, i + 1);
      i = skipSpace(s, i + 1);
    }
    want = Want::Value;
  }
}

struct RawMember {
  std::string_view key;  // the literal, quotes included
  std::string_view value;
};

// The top-level members of an object, in order; absent when `text` is not
// exactly one object.
std::optional<std::vector<RawMember>> members(std::string_view text) {
  std::size_t i = skipSpace(text, 0);
  const std::size_t start = i;
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  const std::size_t end = scanValue(text, start, nullptr);
  if (end == std::string_view::npos || skipSpace(text, end) != text.size()) return std::nullopt;
  std::vector<RawMember> out;
  i = skipSpace(text, i + 1);
  if (text[i] == '}') return out;
  while (true) {
    const std::size_t keyEnd = scanString(text, i);
    const std::string_view key = text.substr(i, keyEnd - i);
    i = skipSpace(text, skipSpace(text, keyEnd) + 1);
    const std::size_t valueEnd = scanValue(text, i, nullptr);
    out.push_back({key, text.substr(i, valueEnd - i)});
    i = skipSpace(text, valueEnd);
    if (text[i] == '}') return out;
    i = skipSpace(text, i + 1);
  }
}

}  // namespace

bool Valid(std::string_view text) {
  const std::size_t i = skipSpace(text, 0);
  const std::size_t end = scanValue(text, i, nullptr);
  return end != std::string_view::npos && skipSpace(text, end) == text.size();
}

std::optional<std::size_t> ValueEnd(std::string_view text) {
  const std::size_t end = scanValue(text, skipSpace(text, 0), nullptr);
  if (end == std::string_view::npos) return std::nullopt;
  return end;
}

std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t i = skipSpace(text, 0);
  const std::size_t end = scanValue(text, i, &out);
  if (end == std::string_view::npos || skipSpace(text, end) != text.size()) {
    return std::string(text);
  }
  return out;
}

std::optional<std::string> Unquote(std::string_view literal) {
  if (literal.empty() || literal[0] != '"' || scanString(literal, 0) != literal.size()) {
    return std::nullopt;
  }
  auto parsed = Parse(literal);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

std::optional<std::string_view> Member(std::string_view text, std::string_view key) {
  auto list = members(text);
  if (!list) return std::nullopt;
  std::optional<std::string_view> found;
  for (const auto& m : *list) {
    auto k = Unquote(m.key);
    if (k && (*k == key || utf8::EqualFold(*k, key))) found = m.value;
  }
  return found;
}

std::optional<std::vector<std::string_view>> Elements(std::string_view text) {
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  const std::size_t end = scanValue(text, i, nullptr);
  if (end == std::string_view::npos || skipSpace(text, end) != text.size()) return std::nullopt;
  std::vector<std::string_view> out;
  i = skipSpace(text, i + 1);
  if (text[i] == ']') return out;
  while (true) {
    const std::size_t valueEnd = scanValue(text, i, nullptr);
    out.push_back(text.substr(i, valueEnd - i));
    i = skipSpace(text, valueEnd);
    if (text[i] == ']') return out;
    i = skipSpace(text, i + 1);
  }
}

Result<std::string> Rewrite(std::string_view text, std::span<const Change> changes) {
  auto list = members(text);
  if (!list) return Fail("json: the body is not a JSON object");
  std::map<std::string, std::string> out;
  for (const auto& m : *list) {
    auto k = Unquote(m.key);
    if (!k) return Fail("json: the body is not a JSON object");
    out[*k] = Compact(m.value);
  }
  for (const auto& c : changes) {
    if (!c.value) {
      out.erase(c.key);
      continue;
    }
    if (!Valid(*c.value)) return Fail("json: a new member is not valid JSON");
    out[c.key] = Compact(*c.value);
  }
  std::string result = "{";
  bool first = true;
  for (const auto& [k, v] : out) {
    if (!first) result += ',';
    first = false;
    result += Quote(k);
    result += ':';
    result += v;
  }
  result += '}';
  return result;
}

}  // namespace velkora::json::raw
