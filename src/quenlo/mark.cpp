/*
 * Decides whether a learner's answer is right. Mark picks the rule by question type: choices
 * compare as trimmed text, while blanks are brought to normal form by blank and held against each
 * accepted alternative. There sameNumber reads both sides with number and compares their values
 * through near, and plain text equality decides only when a side is no number. blank has to run
 * before number, which knows the hyphen but not the Unicode minus sign.
 */
#include "quenlo/mark.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "base/utf8.h"

namespace velkora::quenlo {
namespace {

// Takes 5, 5., 5.25 and .5, but neither a lone point nor an exponent.
const re2::RE2 plainNumber(R"(^[+-]?(\d+\.?\d*|\.\d+)$)");
// Only the numerator may carry a sign. The inner groups do not capture, so the match yields
// exactly two texts.
const re2::RE2 fraction(R"(^([+-]?(?:\d+\.?\d*|\.\d+))/(\d+\.?\d*|\.\d+)$)");

// Symbols such as $, = and + are absent, so they stop the removal at the start of a text.
constexpr std::string_view kASCIIPunct = "!\"#%&'()*,-./:;?@[\\]_{}";

// A code point with its byte offset and length, so that text is cut between characters.
struct cp {
  char32_t c;
  std::size_t at;
  std::size_t len;
};

std::vector<cp> decode(std::string_view s) {
  std::vector<cp> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = utf8::Next(s, i);
    out.push_back({c, at, i - at});
  }
  return out;
}

// A decimal text read as a double, correctly rounded. Absent when it does not
// read or is too large; a value too small for a double reads as zero.
std::optional<double> readFloat(std::string_view s) {
  bool negative = false;
  // from_chars does not accept a leading plus, so the sign is taken off here.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range is an overflow when the whole part is not zero.
    const std::string_view whole = s.substr(0, s.find('.'));
    // 400 nines have a non-zero whole part and are an overflow; 0.00…1 has a zero one and is an
    // underflow.
    if (whole.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    v = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::string withoutCommas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ',') out += c;
  }
  return out;
}

}  // namespace

// The margin grows with b, the accepted value, but never drops below 1e-9: at 1e10 it is 10.
bool near(double a, double b) {
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

bool startsNumber(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.starts_with('.')) text.remove_prefix(1);
  return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

std::string blank(std::string_view text) {
  // Words at white space, joined with one space.
  std::string joined;
  {
    std::string word;
    for (const cp& c : decode(text)) {
      if (utf8::IsSpace(c.c)) {
        if (!word.empty()) {
          if (!joined.empty()) joined += ' ';
          joined += word;
          word.clear();
        }
        continue;
      }
      word.append(text.substr(c.at, c.len));
    }
    if (!word.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
  }
  std::string s = utf8::Lower(joined);

  // Punctuation and white space off the end.
  {
    // Decoded anew, because lower case can change byte lengths.
    const std::vector<cp> cps = decode(s);
    std::size_t keep = cps.size();
    while (keep > 0) {
      const char32_t c = cps[keep - 1].c;
      if (!u_ispunct(static_cast<UChar32>(c)) && !utf8::IsSpace(c)) break;
      --keep;
    }
    s.resize(keep == 0 ? 0 : cps[keep - 1].at + cps[keep - 1].len);
  }

  // ASCII punctuation and spaces off the start, short of a number.
  std::size_t from = 0;
  while (from < s.size()) {
    const char c = s[from];
    const std::string_view rest = std::string_view(s).substr(from);
    // Tested before the removal, since the hyphen and point are also punctuation: .5 keeps its
    // point, ...abc loses all three.
    if ((c == '+' || c == '-' || c == '.') && startsNumber(rest)) break;
    if (c == ' ' || kASCIIPunct.find(c) != std::string_view::npos) {
      ++from;
      continue;
    }
    break;
  }
  s.erase(0, from);

  constexpr std::string_view kMinus = "\u2212";
  if (const auto at = s.find(kMinus); at != std::string::npos) s.replace(at, kMinus.size(), "-");
  return s;
}

Number number(std::string_view text) {
  const std::string s = withoutCommas(text);
  if (re2::RE2::FullMatch(s, plainNumber)) {
    auto v = readFloat(s);
    if (!v) return {};
    return Number{.plain = true, .is = true, .value = *v};
  }
  std::string num, den;
  if (re2::RE2::FullMatch(s, fraction, &num, &den)) {
    auto n = readFloat(num);
    auto d = readFloat(den);
    // A zero divisor makes the text no number, so it is compared as text.
    if (!n || !d || *d == 0) return {};
    return Number{.plain = false, .is = true, .value = *n / *d};
  }
  return {};
}

Same sameNumber(std::string_view learner, std::string_view accepted) {
  const Number a = number(learner);
  const Number b = number(accepted);
  if (!a.is || !b.is) return {};
  if (near(a.value, b.value)) return {.equal = true, .numbers = true};
  if (a.plain) {
    std::string s = withoutCommas(learner);
    // The sign must not count towards the length tested below.
    s.erase(0, s.find_first_not_of("+-"));
    const auto point = s.find('.');
    // The allowance needs five characters with the point: 0.333 has them, 0.33 does not.
    if (s.size() >= 5 && point != std::string::npos) {
      const double p = std::pow(10.0, static_cast<double>(s.size() - point - 1));
      // For 3.14159 and three decimals, p is 1000: cutting gives 3.141, rounding 3.142, and both
      // are accepted.
      if (near(a.value, std::trunc(b.value * p) / p)) return {.equal = true, .numbers = true};
      return {.equal = near(a.value, std::round(b.value * p) / p), .numbers = true};
    }
  }
  return {.equal = false, .numbers = true};
}

bool Mark(std::string_view answer, const Question& q) {
  if (q.Type == "mcq" || q.Type == "true_false") return utf8::Trim(answer) == q.CorrectAnswer;
  if (q.Type != "fill_blank") return false;
  const std::string a = blank(answer);
  std::string_view rest = q.CorrectAnswer;
  for (;;) {
    const auto bar = rest.find('|');
    const std::string b = blank(rest.substr(0, bar));
    // Empty alternatives are skipped, so an empty answer never matches one.
    if (!b.empty()) {
      const Same same = sameNumber(a, b);
      // Two numbers are settled by value alone; text is not tried after them.
      if (same.numbers) {
        if (same.equal) return true;
      } else if (a == b) {
        return true;
      }
    }
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

}  // namespace velkora::quenlo
