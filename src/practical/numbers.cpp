#include "practical/numbers.h"

#include <cmath>
#include <unordered_set>

#include "base/decimal.h"
#include "base/format.h"
#include "base/utf8.h"

namespace velkora::practical {
namespace {

constexpr std::string_view kMinusSign = "\u2212";
constexpr int kMaxAccepted = 20;
constexpr int kMaxAcceptedChars = 200;

std::string replaceMinus(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i, kMinusSign.size()) == kMinusSign) {
      out += '-';
      i += kMinusSign.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool isDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Scans a run of digits that may hold single underscores between two digits,
// appending the digits to `out`. Gives the number of digits, or -1 when an
// underscore stands anywhere else.
int digits(std::string_view s, std::size_t& i, bool hex, std::string& out) {
  int n = 0;
  while (i < s.size()) {
    if (isDigit(s[i], hex)) {
      out += s[i++];
      ++n;
    } else if (s[i] == '_') {
      if (n == 0 || i + 1 >= s.size() || !isDigit(s[i + 1], hex)) return -1;
      ++i;
    } else {
      break;
    }
  }
  return n;
}

// The literal without its underscores when `s` is a whole floating-point
// literal: a sign, decimal digits with at most one point and an optional
// exponent, or "0x" hexadecimal digits with a point and a required binary
// exponent "p". Words for infinity and not-a-number are not literals.
std::optional<std::string> literal(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    out += "0x";
    i += 2;
  }
  int whole = digits(s, i, hex, out);
  if (whole < 0) return std::nullopt;
  int fraction = 0;
  if (i < s.size() && s[i] == '.') {
    out += s[i++];
    fraction = digits(s, i, hex, out);
    if (fraction < 0) return std::nullopt;
  }
  if (whole + fraction == 0) return std::nullopt;
  const bool hasExponent =
      i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'));
  if (hasExponent) {
    out += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
    if (digits(s, i, false, out) <= 0) return std::nullopt;
  } else if (hex) {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::string_view trimUnit(std::string_view s, std::string_view unit) {
  if (s.size() >= unit.size() && s.substr(s.size() - unit.size()) == unit) {
    s.remove_suffix(unit.size());
  }
  return utf8::Trim(s);
}

}  // namespace

std::optional<double> ParseNumber(std::string_view text, std::string_view unit) {
  const std::string minus = replaceMinus(text);
  std::string_view s = utf8::Trim(minus);
  // A unit is compared as the learner would type it, with the same minus
  // reading as the value: "m s−1" is cut from "5 m s−1" and from "5 m s-1".
  std::string unitRead;
  if (!unit.empty()) {
    unitRead = replaceMinus(unit);
    s = trimUnit(s, unitRead);
  }
  std::string compact;
  compact.reserve(s.size());
  for (char c : s) {
    if (c != ' ') compact += c;
  }
  if (compact.empty()) return std::nullopt;
  const auto lit = literal(compact);
  if (!lit) return std::nullopt;
  // Correctly rounded whatever the process's locale says about decimal
  // points; an underflow gives 0 or a subnormal, an overflow no number.
  const auto d = decimal::Parse(*lit);
  if (!d || !finite(*d)) return std::nullopt;
  return d;
}

bool withinNumber(double x, double expected, double tolerance) {
  return std::fabs(x - expected) <= tolerance + 1e-9 * std::max(1.0, std::fabs(expected));
}

bool within(std::string_view text, std::string_view unit, double expected, double tolerance) {
  const auto x = ParseNumber(text, unit);
  return x && withinNumber(*x, expected, tolerance);
}

bool finite(double d) {
  return std::isfinite(d);
}

bool between(double x, double lo, double hi) {
  return finite(x) && lo <= x && x <= hi;
}

double halfDown(std::int64_t marks, std::int64_t right, std::int64_t of) {
  const double product = static_cast<double>(marks) * static_cast<double>(right);
  const double share = product / static_cast<double>(of);
  return 0.5 * std::floor(2 * share + 1e-9);
}

std::string textKey(std::string_view text, std::string_view match, std::string_view spaces) {
  const std::string_view t = utf8::Trim(text);
  std::string key;
  if (spaces == "ignore" || spaces == "collapse") {
    const bool collapse = spaces == "collapse";
    key.reserve(t.size());
    bool inSpace = false;
    for (std::size_t i = 0; i < t.size();) {
      const std::size_t start = i;
      const char32_t cp = utf8::Next(t, i);
      if (utf8::IsSpace(cp)) {
        inSpace = true;
        continue;
      }
      if (inSpace && collapse) key += ' ';
      inSpace = false;
      key.append(t.substr(start, i - start));
    }
  } else {
    key.assign(t);
  }
  if (match == "ignore_case") return utf8::Lower(key);
  return key;
}

bool SameText(std::string_view text, std::span<const std::string> accepted, std::string_view match,
              std::string_view spaces) {
  const std::string key = textKey(text, match, spaces);
  if (key.empty()) return false;
  for (const std::string& a : accepted) {
    if (textKey(a, match, spaces) == key) return true;
  }
  return false;
}

Result<void> validateTextMatch(std::string_view name, bool inText, std::string_view match,
                               std::string_view spaces) {
  if (!inText) {
    if (!match.empty() || !spaces.empty()) {
      return Fail(Errorf("%s is not answered in text, so it has no match or spaces", name));
    }
    return Ok();
  }
  if (match != "exact" && match != "ignore_case") {
    return Fail(Errorf("%s: say how its text is matched: match is exact or ignore_case", name));
  }
  if (!spaces.empty() && spaces != "collapse" && spaces != "ignore") {
    return Fail(Errorf("%s: spaces is collapse, ignore or left out", name));
  }
  return Ok();
}

Result<void> validateAccept(std::string_view name, std::span<const std::string> accepted,
                            std::string_view match, std::string_view spaces) {
  if (accepted.empty() || accepted.size() > static_cast<std::size_t>(kMaxAccepted)) {
    return Fail(Errorf("%s accepts 1 to %d answers", name, kMaxAccepted));
  }
  std::unordered_set<std::string> seen;
  seen.reserve(accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    std::string key = textKey(accepted[i], match, spaces);
    if (key.empty() || utf8::Count(accepted[i]) > static_cast<std::size_t>(kMaxAcceptedChars)) {
      return Fail(Errorf("%s, accepted answer %d must be 1 to %d characters", name, i + 1,
                         kMaxAcceptedChars));
    }
    if (!seen.insert(std::move(key)).second) {
      return Fail(Errorf("%s, accepted answer %d is the same as another once matched (%s)", name,
                         i + 1, match));
    }
  }
  return Ok();
}

}  // namespace velkora::practical
