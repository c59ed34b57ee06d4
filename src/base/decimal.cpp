#include "base/decimal.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace velkora::decimal {
namespace {

bool isDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// The shape of a checked literal, enough to tell an overflow from an
// underflow when the conversion reports the value out of range.
struct Shape {
  bool negative = false;
  bool hex = false;
  std::size_t mantissa = 0;  // where the digits begin
  std::size_t end = 0;       // one past the mantissa (point included)
  bool exponentNegative = false;
  bool exponentHuge = false;
  std::int64_t exponent = 0;
};

std::optional<Shape> shape(std::string_view s) {
  Shape sh;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sh.negative = s[i++] == '-';
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    sh.hex = true;
    i += 2;
  }
  sh.mantissa = i;
  int digits = 0;
  while (i < s.size() && isDigit(s[i], sh.hex)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i], sh.hex)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  sh.end = i;
  const bool marked =
      i < s.size() && (sh.hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'));
  if (marked) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) sh.exponentNegative = s[i++] == '-';
    int expDigits = 0;
    while (i < s.size() && isDigit(s[i], false)) {
      if (sh.exponent > 100000000) {
        sh.exponentHuge = true;
      } else {
        sh.exponent = sh.exponent * 10 + (s[i] - '0');
      }
      ++i, ++expDigits;
    }
    if (expDigits == 0) return std::nullopt;
  } else if (sh.hex) {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return sh;
}

// Whether a literal that converts out of range is too large (rather than too
// small): its magnitude's order, the place of its first non-zero digit
// against the point plus the exponent, is above zero. Both limits lie hundreds
// of orders from zero, so this rough order decides without doubt.
bool tooLarge(std::string_view s, const Shape& sh) {
  std::int64_t order = 0;
  bool seenPoint = false, seenDigit = false;
  std::int64_t before = 0, leadingFraction = 0;
  for (std::size_t i = sh.mantissa; i < sh.end; ++i) {
    if (s[i] == '.') {
      seenPoint = true;
      continue;
    }
    if (!seenDigit && s[i] != '0') seenDigit = true;
    if (!seenPoint && seenDigit) ++before;
    if (seenPoint && !seenDigit) ++leadingFraction;
  }
  if (!seenDigit) return false;
  const std::int64_t unit = sh.hex ? 4 : 1;  // hex digits count four binary places
  order = before > 0 ? before * unit : -leadingFraction * unit;
  if (sh.exponentHuge) return !sh.exponentNegative;
  order += sh.exponentNegative ? -sh.exponent : sh.exponent;
  return order > 0;
}

}  // namespace

std::optional<double> Parse(std::string_view text) {
  const auto sh = shape(text);
  if (!sh) return std::nullopt;
  // from_chars reads neither a leading "+" nor the "0x" prefix.
  std::size_t from = text.size() > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (sh->hex) from += 2;
  const char* first = text.data() + from;
  const char* last = text.data() + text.size();
  double v = 0;
  const auto r = std::from_chars(first, last, v,
                                 sh->hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    v = tooLarge(text, *sh) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return std::nullopt;
  }
  return sh->negative ? -v : v;
}

}  // namespace velkora::decimal
